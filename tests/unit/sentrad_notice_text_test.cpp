// The text fields of the local notices: only what would break the notice's URL is
// percent-encoded, so a web server that takes the text literally still finds it.
#include <string>

#include <gtest/gtest.h>

#include "sentrad/notify.h"

namespace {

TEST(NoticeText, OnlyWhatBreaksTheUrlIsEncoded)
{
    const struct {
        const char *text, *field;
    } cases[] = {
        {"req:17/a=b,c", "req:17/a=b,c"},
        {"w1abc", "w1abc"},
        {"http://x.y/?a=1;b=2~c", "http://x.y/?a=1;b=2~c"},
        {"a b", "a%20b"},
        {"a&b#c%d+e", "a%26b%23c%25d%2Be"},
        {"line\r\nend\t\x01", "line%0D%0Aend%09%01"},
        {"\x7f\xc3\xa9", "%7F%C3%A9"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(notice_field(c.text), c.field) << c.text;
    EXPECT_EQ(notice_field(nullptr), "");
}

} // namespace
