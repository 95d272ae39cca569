// Splitting received texts into words, and removing line ends.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vek/vek.h"

namespace {

std::vector<std::string> split(const std::string &text, int *count_out = nullptr)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char *words[VEK_MAX_WORDS + 1] = {nullptr};
    int count = getArgv(buf.data(), words);
    if (count_out)
        *count_out = count;
    EXPECT_EQ(nullptr, words[VEK_MAX_WORDS]) << "nothing stored past the array";
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(words[i]);
    return out;
}

TEST(VekWords, SplitsAtBlanksOnly)
{
    const struct {
        const char *text;
        std::vector<std::string> words;
    } cases[] = {
        {"nvram  set   SSID abc", {"nvram", "set", "SSID", "abc"}},
        {"a \"b c\" d", {"a", "\"b c\"", "d"}},
        {"x\"y z\"w q", {"x\"y z\"w", "q"}},
        {" lead", {"", "lead"}},
        {"trail   ", {"trail"}},
        {"tab\tstays word", {"tab\tstays", "word"}},
        {"", {}},
        {"one", {"one"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.words, split(c.text)) << "'" << c.text << "'";
}

TEST(VekWords, UnmatchedQuoteGivesNoWords)
{
    int count = -1;
    split("nvram set SSID \"abc", &count);
    EXPECT_EQ(0, count);

    // The channel then leaves no word for the dispatcher either.
    char text[] = "Vorla_mfg \"default";
    char *words[VEK_MAX_WORDS];
    EXPECT_EQ(0, vek_split_command(text, words));
    for (char *w : words)
        EXPECT_EQ(nullptr, w);
}

TEST(VekWords, AtMost32WordsTheRestIgnored)
{
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += std::string(1, (char)('A' + i)) + " ";
    std::vector<std::string> words = split(text);
    ASSERT_EQ(32u, words.size());
    EXPECT_EQ("A", words.front());
    EXPECT_EQ(std::string(1, 'A' + 31), words.back());
}

TEST(VekWords, QcaTextsAreNotSplit)
{
    const char *cases[] = {"qca anything else", "qcat", "qca", "qca \"unmatched"};
    for (const char *c : cases) {
        char text[64];
        snprintf(text, sizeof(text), "%s", c);
        char *words[VEK_MAX_WORDS];
        memset(words, 0x5A, sizeof(words));
        ASSERT_EQ(2, vek_split_command(text, words)) << c;
        EXPECT_STREQ("qca", words[0]);
        EXPECT_STREQ(c, words[1]) << "the whole text, unchanged";
        EXPECT_EQ(words[1], text);
        for (int i = 2; i < VEK_MAX_WORDS; ++i)
            EXPECT_EQ(nullptr, words[i]);
    }
    char text[] = "qc a";
    char *words[VEK_MAX_WORDS];
    EXPECT_EQ(2, vek_split_command(text, words));
    EXPECT_STREQ("qc", words[0]);
    EXPECT_STREQ("a", words[1]);
}

TEST(VekWords, DelNewLineChars)
{
    const struct {
        const char *text;
        int size;
        const char *expected;
    } cases[] = {
        {"a\r\nb\nc\rd", 16, "abc\rd"},
        {"\n\n\r\n", 16, ""},
        {"abcdef", 4, "abc"},  // cut to size - 1
        {"ab\r\ncd", 3, "ab"}, // the LF after the examined CR is not seen
        {"abc\r", 16, "abc\r"},
    };
    for (const auto &c : cases) {
        char buf[32];
        memset(buf, 'Z', sizeof(buf));
        memcpy(buf, c.text, strlen(c.text) + 1);
        vekDelNewLineChars(buf, c.size);
        EXPECT_STREQ(c.expected, buf) << "'" << c.text << "' size " << c.size;
        for (int i = (int)strlen(c.expected); i < c.size; ++i)
            EXPECT_EQ('\0', buf[i]) << "cleared over size bytes";
        if (c.size < (int)strlen(c.text)) {
            EXPECT_EQ(c.text[c.size], buf[c.size]) << "nothing past size touched";
        }
    }
    char keep[] = "x\ny";
    vekDelNewLineChars(keep, 0);
    EXPECT_STREQ("x\ny", keep);
    vekDelNewLineChars(nullptr, 8);

    // The largest size, with no terminator inside it.
    std::vector<char> big(VEK_TEXT_SIZE + 1, 'q');
    big[10] = '\n';
    vekDelNewLineChars(big.data(), VEK_TEXT_SIZE);
    EXPECT_EQ((size_t)VEK_TEXT_SIZE - 1, strlen(big.data()));
}

} // namespace
