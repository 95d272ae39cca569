// Text helpers of the platform: placeholders, percent-encoding, GB2312, hex, MAC texts
// and MAC arithmetic.
#include "platform/util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the text and MAC helpers, mostly with tables of inputs and expected results, followed by
// null, empty or oversized cases. str_replace, url_encode and encode_chinese return a new text
// that the caller must free; text_ptr does so through free_deleter even when an ASSERT leaves the
// test early. hex_to_str and the MAC converters write into the caller's buffer, so their tests
// prefill it to see what was touched.
struct free_deleter {
    void operator()(char *p) const { free(p); }
};
using text_ptr = std::unique_ptr<char, free_deleter>;

TEST(StrReplace, ReplacesEveryOccurrenceIntoANewText)
{
    const struct {
        const char *text, *placeholder, *value, *expected;
    } cases[] = {
        {"code $$CODE$$ ok", "$$CODE$$", "1234", "code 1234 ok"},
        {"$$CODE$$", "$$CODE$$", "", ""},
        {"$$CODE$$$$CODE$$", "$$CODE$$", "7", "77"},
        {"no placeholder", "$$CODE$$", "1", "no placeholder"},
        {"", "$$CODE$$", "1", ""},
        // The value is not searched again, so a value holding the placeholder is safe.
        {"a $$X$$ b", "$$X$$", "$$X$$$$X$$", "a $$X$$$$X$$ b"},
        {"tel=$$PHONENUM$$&m=$$CODE$$", "$$PHONENUM$$", "%2B86", "tel=%2B86&m=$$CODE$$"},
    };
    for (const auto &c : cases) {
        text_ptr out(str_replace(c.text, c.placeholder, c.value));
        ASSERT_NE(out, nullptr) << c.text;
        EXPECT_STREQ(out.get(), c.expected) << c.text;
        // Even an unchanged text must come back as a new allocation: the caller frees the result,
        // and c.text is a literal.
        EXPECT_NE(out.get(), c.text);
    }
    // An empty placeholder is refused like a null argument, while an empty value is valid and
    // simply removes the placeholder.
    EXPECT_EQ(str_replace("x", "", "y"), nullptr);
    EXPECT_EQ(str_replace(nullptr, "a", "b"), nullptr);
    EXPECT_EQ(str_replace("a", "a", nullptr), nullptr);
}

TEST(UrlEncode, KeepsUnreservedAndEncodesEveryOtherByte)
{
    // A blank becomes %20, not a plus sign, and bytes above 0x7f are encoded one by one with
    // upper-case digits.
    const struct {
        const char *text, *expected;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"+86 138&x=1/2?#%", "%2B86%20138%26x%3D1%2F2%3F%23%25"},
        {"http://1.2.3.4:80/x", "http%3A%2F%2F1.2.3.4%3A80%2Fx"},
        {"\xc3\xa9\xff", "%C3%A9%FF"},
        {"", ""},
    };
    for (const auto &c : cases) {
        text_ptr out(url_encode(c.text));
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out.get(), c.expected) << c.text;
    }
    EXPECT_EQ(url_encode(nullptr), nullptr);
}

std::string bytes_to_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The unsigned type matters: where char is signed, 0xd1 would be negative and c >> 4 would
    // index before digits.
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

TEST(EncodeChinese, MatchesGb2312ReferenceBytes)
{
    std::ifstream in(std::string(TEST_DATA_DIR) + "/gb2312.txt");
    ASSERT_TRUE(in) << "missing tests/data/gb2312.txt";
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Splitting at the last blank lets the text itself contain blanks; the expected hex after
        // it must be lower case, as bytes_to_hex writes it.
        size_t gap = line.rfind(' ');
        ASSERT_NE(gap, std::string::npos) << line;
        std::string utf8 = line.substr(0, gap), expected = line.substr(gap + 1);
        text_ptr out(encode_chinese("gb2312", utf8.c_str()));
        ASSERT_NE(out, nullptr) << utf8;
        EXPECT_EQ(bytes_to_hex(out.get()), expected) << utf8;
        checked++;
    }
    // Keeps the test from passing on a file with nothing to compare; a new reference line means
    // raising this count.
    EXPECT_EQ(checked, 3);
}

TEST(EncodeChinese, RefusesWhatCannotBeConverted)
{
    // A failed conversion gives null, not a partial text; empty input is no failure and gives an
    // empty text.
    EXPECT_EQ(encode_chinese("gb2312", "\xff\xfe bad utf-8"), nullptr);
    EXPECT_EQ(encode_chinese("gb2312", "\xf0\x9f\x98\x80"), nullptr); // an emoji GB2312 lacks
    EXPECT_EQ(encode_chinese("no-such-charset", "abc"), nullptr);
    text_ptr empty(encode_chinese("GB2312", ""));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
    // Longer than the conversion's internal chunk.
    std::string long_text;
    for (int i = 0; i < 300; i++)
        long_text += "\xe9\xaa\x8c"; // 验 = d1e9
    text_ptr out(encode_chinese("gb2312", long_text.c_str()));
    ASSERT_NE(out, nullptr);
    // Each three-byte UTF-8 character becomes two bytes, so 900 bytes give 600; loss at a chunk
    // boundary would change the length.
    EXPECT_EQ(strlen(out.get()), 600u);
    EXPECT_EQ(bytes_to_hex(std::string(out.get(), 4)), "d1e9d1e9");
}

TEST(HexToStr, DecodesPairsWithinTheBuffer)
{
    // The result counts decoded bytes without the terminator: size 6 holds all five, size 5 holds
    // four, size 1 only the terminator. Malformed hex gives -1 and an empty text.
    const struct {
        const char *hex;
        size_t size;
        int result;
        const char *expected;
    } cases[] = {
        {"48656c6c6f", 16, 5, "Hello"},
        {"48656C6c6F", 16, 5, "Hello"},
        {"", 16, 0, ""},
        {"48656c6c6f", 6, 5, "Hello"}, // exactly fits with its terminator
        {"48656c6c6f", 5, 4, "Hell"},  // cut, still terminated
        {"48656c6c6f", 1, 0, ""},
        {"4865f", 16, -1, ""},  // odd length
        {"48zz", 16, -1, ""},   // not hex
        {"48 65", 16, -1, ""},  // blank inside
        {"0x48", 16, -1, ""},
    };
    for (const auto &c : cases) {
        char out[16];
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(hex_to_str(c.hex, out, c.size), c.result) << c.hex << " size " << c.size;
        EXPECT_STREQ(out, c.expected) << c.hex << " size " << c.size;
        // Nothing past the given size was touched.
        for (size_t i = c.size; i < sizeof(out); i++)
            EXPECT_EQ(out[i], 'X') << c.hex << " byte " << i;
    }
    char out[4];
    EXPECT_EQ(hex_to_str(nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(hex_to_str("41", nullptr, 4), -1);
    EXPECT_EQ(hex_to_str("41", out, 0), -1);
}

TEST(StrCase, ChangesAsciiLettersInPlace)
{
    char topic[] = "api.PPPOE_Server-1";
    EXPECT_EQ(str_to_lower(topic), topic);
    EXPECT_STREQ(topic, "api.pppoe_server-1");
    char mac[] = "aa:bb:cc:0d:e1:ff";
    EXPECT_EQ(str_to_upper(mac), mac);
    EXPECT_STREQ(mac, "AA:BB:CC:0D:E1:FF");
    EXPECT_EQ(str_to_lower(nullptr), nullptr);
}

TEST(MacText, AcceptsSixPairsWithOneKindOfSeparatorOnly)
{
    const unsigned char expected[6] = {0xaa, 0xbb, 0xcc, 0x01, 0x02, 0xff};
    const char *valid[] = {"aa:bb:cc:01:02:ff", "AA:BB:CC:01:02:FF", "Aa:bB:cC:01:02:fF", "aa-bb-cc-01-02-ff"};
    for (const char *text : valid) {
        unsigned char mac[6] = {0};
        EXPECT_NE(mac_str_to_bin(text, mac), 0) << text;
        EXPECT_EQ(memcmp(mac, expected, 6), 0) << text;
    }
    // Several entries have the right length of 17 and fail only on their layout, such as
    // a:bb:cc:01:02:fff. The pair +f would pass a strtol-style parse, which accepts a sign.
    const char *invalid[] = {
        "",
        "aa:bb:cc:01:02",        // five pairs
        "aa:bb:cc:01:02:ff:00",  // seven
        "aa:bb:cc:01:02:f",      // short last pair
        "aa:bb:cc:01:02:ff ",    // trailing blank
        " aa:bb:cc:01:02:ff",    // leading blank
        "aa:bb-cc:01:02:ff",     // mixed separators
        "aa.bb.cc.01.02.ff",
        "aabbcc0102ff",
        "gg:bb:cc:01:02:ff",
        "a:bb:cc:01:02:fff",
        "aa:bb:cc:01:02:+f",
        "aa::bb:cc:01:02:f",
    };
    for (const char *text : invalid) {
        // Known values catch a parser that stores pairs before checking the whole text: with mixed
        // separators, aa would already be in the first byte.
        unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(mac_str_to_bin(text, mac), 0) << "'" << text << "'";
        const unsigned char untouched[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(memcmp(mac, untouched, 6), 0) << text;
    }
    unsigned char mac[6];
    EXPECT_EQ(mac_str_to_bin(nullptr, mac), 0);
}

TEST(MacText, FormatsUpperCaseColonText)
{
    const unsigned char mac[6] = {0x0a, 0xbc, 0x00, 0xff, 0x12, 0x9e};
    char text[18];
    EXPECT_EQ(mac_bin_to_str(mac, text, sizeof(text)), text);
    EXPECT_STREQ(text, "0A:BC:00:FF:12:9E");
    // Round trip through the parser.
    unsigned char back[6];
    ASSERT_NE(mac_str_to_bin(text, back), 0);
    EXPECT_EQ(memcmp(back, mac, 6), 0);
    // Six pairs and five colons need 18 bytes with the terminator. One byte less is refused with
    // null and an empty text, not a cut address.
    char small[17];
    memset(small, 'X', sizeof(small));
    EXPECT_EQ(mac_bin_to_str(mac, small, sizeof(small)), nullptr);
    EXPECT_STREQ(small, "");
}

TEST(MacIncrease, AddsOneAtTheIndexAndCarriesLeftwards)
{
    // A byte that passes 0xff becomes 0 and carries into its left neighbour, so at index 5 the
    // tail 22 ff ff ff turns into 23 00 00 00. A carry out of byte 0 is dropped.
    const struct {
        unsigned char in[6];
        int index;
        unsigned char out[6];
    } cases[] = {
        {{0, 0x11, 0x22, 0x33, 0x44, 0x55}, 5, {0, 0x11, 0x22, 0x33, 0x44, 0x56}},
        {{0, 0x11, 0x22, 0x33, 0x44, 0xff}, 5, {0, 0x11, 0x22, 0x33, 0x45, 0x00}},
        {{0, 0x11, 0x22, 0xff, 0xff, 0xff}, 5, {0, 0x11, 0x23, 0x00, 0x00, 0x00}},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 5, {0, 0, 0, 0, 0, 0}}, // wraps like a counter
        {{0, 0x11, 0x22, 0x33, 0xff, 0x55}, 4, {0, 0x11, 0x22, 0x34, 0x00, 0x55}}, // later bytes kept
        {{0xfe, 0xff, 0, 0, 0, 0x07}, 1, {0xff, 0x00, 0, 0, 0, 0x07}},
        {{1, 2, 3, 4, 5, 6}, 6, {1, 2, 3, 4, 5, 6}},  // out of range: unchanged
        {{1, 2, 3, 4, 5, 6}, -1, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto &c : cases) {
        unsigned char mac[6];
        memcpy(mac, c.in, 6);
        ifaddrs_mac_increase(mac, c.index);
        char got[18], want[18];
        mac_bin_to_str(mac, got, sizeof(got));
        mac_bin_to_str(c.out, want, sizeof(want));
        EXPECT_STREQ(got, want) << "index " << c.index;
    }
}

TEST(InterfaceAddr, LoopbackHasItsAddressAndUnknownHasNone)
{
    EXPECT_EQ(ifaddrs_get_interface_addr("lo"), htonl(0x7f000001));
    EXPECT_EQ(ifaddrs_get_interface_addr("no-such-if0"), 0u);
    EXPECT_EQ(ifaddrs_get_interface_addr(nullptr), 0u);
}

} // namespace
