// The log form of a text from outside, shared by both daemons: one readable line.
#include <string.h>

#include <gtest/gtest.h>

#include "common/log_text.h"

namespace {

TEST(LogText, OneReadableLine)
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
        {"\xc2\x9b" "31m", "\\xC2\\x9B31m"}, // a terminal's CSI
        {"\xc2\xa0", "\xc2\xa0"},              // the first character past C1
        {"\x80", "\\x80"},
        {"\xe2\x9cx", "\\xE2\\x9Cx"},
        // A received command that would start a line of its own.
        {"test\r\n\033[1;40;36m[VEK] 0001 main", "test\\r\\n\\x1B[1;40;36m[VEK] 0001 main"},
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
TEST(LogText, CutAtAWholeCharacter)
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
