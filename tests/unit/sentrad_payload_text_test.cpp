// Texts from bus payloads: which address texts pass, and the log form of a payload.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "sentrad/payload_text.h"

namespace {

TEST(PayloadText, OnlyDottedAddressesPass)
{
    for (const char *good : {"192.168.0.1", "0.0.0.0", "255.255.255.255", "9.9.9.7"})
        EXPECT_TRUE(ip_text_valid(good)) << good;
    for (const char *bad : {"", "9.9.9.7,op=99", "192.168.0.256", "192.168.0", "192.168.0.1.2", " 192.168.0.1",
                            "192.168.0.1 ", "0x7f.0.0.1", "192.168.000.001", "1.2.3.4~5", "fe80::1"})
        EXPECT_FALSE(ip_text_valid(bad)) << bad;
    EXPECT_FALSE(ip_text_valid(nullptr));

    for (const char *good : {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff", "02-00-00-00-00-17"})
        EXPECT_TRUE(mac_text_valid(good)) << good;
    for (const char *bad : {"", "bb,op=77,x=1", "AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00", "AA:BB:CC:DD:EE:F",
                            "AA:BB:CC-DD:EE:FF", "GG:BB:CC:DD:EE:FF", "XXX"})
        EXPECT_FALSE(mac_text_valid(bad)) << bad;
    EXPECT_FALSE(mac_text_valid(nullptr));
}

TEST(PayloadText, LogFormIsOneReadableLine)
{
    const struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {"plain text ~ with tildes", "plain text ~ with tildes"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b[2Jesc\x7f\x01", "\\x1B[2Jesc\\x7F\\x01"},
        // Whole UTF-8 characters stay; broken, overlong and surrogate forms and C1
        // controls are bytes.
        {"\xe4\xb8\xad\xe6\x96\x87 caf\xc3\xa9 \xf0\x9f\x98\x80", "\xe4\xb8\xad\xe6\x96\x87 caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"\xff\xfe", "\\xFF\\xFE"},
        {"\xc3", "\\xC3"},
        {"\xe4\xb8", "\\xE4\\xB8"},
        {"\xc0\xaf", "\\xC0\\xAF"},
        {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"\xc2\x85", "\\xC2\\x85"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[256];
        EXPECT_STREQ(log_text(c.text, out, sizeof out), c.shown) << c.text;
    }
    char out[8];
    EXPECT_STREQ(log_text(nullptr, out, sizeof out), "");
}

// A full buffer cuts at a whole character or escape, never inside one.
TEST(PayloadText, LogFormIsCutAtAWholeCharacter)
{
    char out[6];
    EXPECT_STREQ(log_text("abcdefgh", out, sizeof out), "abcde");
    EXPECT_STREQ(log_text("abc\n", out, sizeof out), "abc\\n");
    EXPECT_STREQ(log_text("abcd\n", out, sizeof out), "abcd");
    EXPECT_STREQ(log_text("ab\x01", out, sizeof out), "ab");
    EXPECT_STREQ(log_text("abc\xe4\xb8\xad", out, sizeof out), "abc");
    char one[1];
    EXPECT_STREQ(log_text("abc", one, sizeof one), "");
}

} // namespace
