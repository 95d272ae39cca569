// The portal web server's texts: notices from the daemons, form bodies, login fields and
// payloads, the neighbour table, page slots and the captive-portal document.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "portal_web/captive.h"
#include "portal_web/login.h"
#include "platform/host/neighbours.h"
#include "portal_web/pages.h"
#include "portal_web/text.h"
#include "tables/account.h"

namespace {

using namespace portal_web;

TEST(PortalWebText, PercentDecodingKeepsWhatIsNotAnEscape)
{
    // The texts are std::string because "%00x" decodes to a NUL and an "x". The expected value
    // gives its length of 2, since building it from the literal alone would stop at the NUL.
    struct {
        std::string in;
        bool plus_is_space;
        std::string out;
    } cases[] = {
        {"a%20b", false, "a b"},
        {"a+b", false, "a+b"}, // a notice: "+" is a plus
        {"a+b", true, "a b"},  // a form: "+" is a blank
        {"%2B8613%7e", false, "+8613~"},
        {"100%", false, "100%"},   // a "%" at the end
        {"%4", false, "%4"},       // one digit only
        {"%zz%41", false, "%zzA"}, // not hexadecimal, then a good one
        {"%00x", false, std::string("\0x", 2)},
        {"", false, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.out) << c.in;
}

TEST(PortalWebText, NoticesWithAndWithoutEncoding)
{
    notice_t n;
    // As sentrad sends them today (fields raw) and with the free fields percent-encoded.
    ASSERT_TRUE(parse_notice("/goform/localMsg?msg=portal.auth.result&data=0~w1abc", &n));
    EXPECT_EQ(n.msg, "portal.auth.result");
    EXPECT_EQ(n.fields, (std::vector<std::string>{"0", "w1abc"}));
    // Only the raw "~" separates fields. Decoding first would turn %7E into another separator and
    // give three fields, and %26 into an "&" that ends the data value early.
    ASSERT_TRUE(parse_notice("/goform/localMsg?msg=portal.auth.result&data=3~a%20b%26c%7Ed", &n));
    EXPECT_EQ(n.fields, (std::vector<std::string>{"3", "a b&c~d"})) << "split first, then decode";
    ASSERT_TRUE(parse_notice("/goform/localMsg?msg=auth.sms.result&data=+8613800000000~0~w2", &n));
    EXPECT_EQ(n.fields[0], "+8613800000000") << "a raw plus stays a plus";
    ASSERT_TRUE(parse_notice("/goform/localMsg?msg=auth.sms.result&data=%2B86138~1~w2", &n));
    EXPECT_EQ(n.fields[0], "+86138");
    // The "~" at the end yields a second, empty field, so a sender with nothing to add still
    // delivers two fields.
    ASSERT_TRUE(parse_notice("/goform/localMsg?data=6~&msg=portal.auth.result", &n)) << "keys in any order";
    EXPECT_EQ(n.fields, (std::vector<std::string>{"6", ""}));

    // Both keys must be present and msg must not be empty; a right query under another path is
    // refused too.
    for (const char *bad : {"/goform/localMsg", "/goform/localMsg?data=0~x", "/goform/localMsg?msg=&data=0",
                            "/goform/localMsg?msg=portal.auth.result", "/other?msg=a&data=b", ""})
        EXPECT_FALSE(parse_notice(bad, &n)) << bad;
}

TEST(PortalWebText, ResultNotices)
{
    notice_t n;
    auth_result_t auth;
    sms_result_t sms;
    ASSERT_TRUE(parse_notice("/goform/localMsg?msg=portal.auth.result&data=7~tok", &n));
    ASSERT_TRUE(parse_auth_result(n, &auth));
    EXPECT_EQ(auth.code, 7);
    EXPECT_EQ(auth.extra, "tok");
    EXPECT_FALSE(parse_sms_result(n, &sms)) << "another notice";
    // Without the extra information (a request that could not be split that far).
    ASSERT_TRUE(parse_notice("/goform/localMsg?msg=portal.auth.result&data=3", &n));
    ASSERT_TRUE(parse_auth_result(n, &auth));
    EXPECT_EQ(auth.extra, "");
    // A code is plain decimal digits, so letters, a sign, a hex prefix, an empty field and four
    // digits are all refused.
    for (const char *bad : {"x~tok", "-1~tok", "1234~tok", "~tok", "0x1~tok"}) {
        // The notice itself has to parse, so that the refusal on the next line can only come from
        // the code.
        ASSERT_TRUE(parse_notice(std::string("/goform/localMsg?msg=portal.auth.result&data=") + bad, &n));
        EXPECT_FALSE(parse_auth_result(n, &auth)) << bad;
    }
    ASSERT_TRUE(parse_notice("/goform/localMsg?msg=auth.sms.result&data=13800000000~2~w9", &n));
    ASSERT_TRUE(parse_sms_result(n, &sms));
    EXPECT_EQ(sms.phone, "13800000000");
    EXPECT_EQ(sms.result, 2);
    EXPECT_EQ(sms.extra, "w9");
    ASSERT_TRUE(parse_notice("/goform/localMsg?msg=auth.sms.result&data=138", &n));
    EXPECT_FALSE(parse_sms_result(n, &sms)) << "no result field";
}

TEST(PortalWebText, PairsAndTargets)
{
    // The empty piece between the two "&" is dropped, "x" without "=" becomes a pair with an empty
    // value, and only the first "=" splits, so y keeps "1=2". That leaves three pairs.
    target_t t = split_target("/portal?url=http%3A%2F%2Fa%2F&&x&y=1=2");
    EXPECT_EQ(t.path, "/portal");
    ASSERT_EQ(t.query.size(), 3u);
    EXPECT_EQ(*find_pair(t.query, "url"), "http%3A%2F%2Fa%2F") << "pairs stay undecoded";
    EXPECT_EQ(*find_pair(t.query, "x"), "");
    EXPECT_EQ(*find_pair(t.query, "y"), "1=2");
    // A missing name gives a null pointer, while "x" above gives an empty text. Callers must check
    // the pointer before using it.
    EXPECT_EQ(find_pair(t.query, "z"), nullptr);
    EXPECT_TRUE(split_target("/").query.empty());

    // The form is split at the raw "&" and "=" first and decoded afterwards, so the password
    // p%26w%3D comes out whole as "p&w=".
    pairs_t form = decode_form("name=a+b%21&password=p%26w%3D&name=second");
    EXPECT_EQ(form_value(form, "name"), "a b!") << "the first of a name counts";
    EXPECT_EQ(form_value(form, "password"), "p&w=");
    // Unlike find_pair, form_value cannot tell a missing field from an empty one.
    EXPECT_EQ(form_value(form, "none"), "");
}

TEST(PortalWebText, EscapesAndLinks)
{
    EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(percent_encode("http://a/b?c=d e"), "http%3A%2F%2Fa%2Fb%3Fc%3Dd%20e");
    for (const char *ok : {"http://example.com/", "https://a.b/c?d=e", "http://10.0.0.1:8080"})
        EXPECT_TRUE(continue_url_ok(ok)) << ok;
    // A link needs http or https and a host after it. Blanks and line breaks are refused as well:
    // a CR LF placed in a response header would start a new header line.
    for (const char *bad : {"javascript:alert(1)", "http://", "http:///x", "ftp://a/", "http://a/ b",
                            "http://a/\r\nX: y", "//a/", "data:text/html,x", ""})
        EXPECT_FALSE(continue_url_ok(bad)) << bad;
    EXPECT_FALSE(continue_url_ok("http://a/" + std::string(1100, 'x'))) << "too long";
}

TEST(PortalWebLogin, PagesByWebAuthType)
{
    EXPECT_EQ(login_page_of(1), login_page::password);
    EXPECT_EQ(login_page_of(2), login_page::onekey);
    EXPECT_EQ(login_page_of(3), login_page::sms);
    EXPECT_EQ(login_page_of(4), login_page::email);
    // Unknown types fall back to the password page, so each number yields a page.
    for (int other : {0, 5, -1, 99})
        EXPECT_EQ(login_page_of(other), login_page::password) << other;
    EXPECT_STREQ(login_page_file(login_page::sms), "login_sms.html");
}

TEST(PortalWebLogin, CredentialsOfEachPage)
{
    // The two long names mark the bound: 32 characters pass and 33 do not. A phone number is
    // digits with an optional leading "+", and neither a lone "+" nor 17 digits will do. The
    // one-key page gives "-" for both fields whatever the form holds.
    struct {
        login_page page;
        const char *form;
        bool ok;
        const char *name;
        const char *password;
    } cases[] = {
        {login_page::password, "name=demo&password=demo1234", true, "demo", "demo1234"},
        {login_page::password, "name=demo", false, "", ""},
        {login_page::password, "name=&password=x", false, "", ""},
        {login_page::password, "name=a%7Eb&password=x", false, "", ""},  // "~" splits the request
        {login_page::password, "name=a%0Ab&password=x", false, "", ""},  // control character
        {login_page::password, "name=123456789012345678901234567890123&password=x", false, "", ""},
        {login_page::password, "name=12345678901234567890123456789012&password=x", true,
         "12345678901234567890123456789012", "x"},
        {login_page::onekey, "", true, "-", "-"},
        {login_page::onekey, "name=ignored", true, "-", "-"},
        {login_page::sms, "phone=%2B8613800000000&code=1234", true, "+8613800000000", "1234"},
        {login_page::sms, "phone=138&code=", false, "", ""},
        {login_page::sms, "phone=12a4&code=1", false, "", ""},
        {login_page::sms, "phone=%2B&code=1", false, "", ""},
        {login_page::sms, "phone=12345678901234567&code=1", false, "", ""},
        {login_page::email, "email=a%40b.c&password=pw", true, "a@b.c", "pw"},
        {login_page::email, "email=ab.c&password=pw", false, "", ""},
    };
    for (const auto &c : cases) {
        credentials_t cred;
        std::string why;
        bool ok = credentials_of(c.page, decode_form(c.form), &cred, &why);
        EXPECT_EQ(ok, c.ok) << c.form;
        // The fields are compared only when acceptance was both expected and given. A refusal must
        // always come with a reason, whichever row it is.
        if (ok && c.ok) {
            EXPECT_EQ(cred.name, c.name) << c.form;
            EXPECT_EQ(cred.password, c.password) << c.form;
        } else if (!ok) {
            EXPECT_FALSE(why.empty()) << "the guest is told why: " << c.form;
        }
    }
}

TEST(PortalWebLogin, BusPayloads)
{
    // The fields are told apart only by their place between the "~" signs. The token comes last in
    // a login request but first in an SMS request.
    EXPECT_EQ(auth_request({"demo", "pw"}, "02:00:00:00:00:17", "192.168.0.17", "w1f"),
              "demo~pw~02:00:00:00:00:17~192.168.0.17~w1f");
    EXPECT_EQ(sms_request("w2a", "+86138"), "w2a~+86138");
}

TEST(PortalWebNeighbours, CompleteEntriesOnTheBridgeOnly)
{
    // Bit 0x2 of the flags marks a complete entry. 0x6 is that bit plus 0x4 for a permanent one,
    // so the bit has to be tested and not the whole value compared with 0x2. The heading and the
    // garbage line must be passed over.
    const char *table =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.0.17     0x1         0x2         02:00:00:00:00:17     *        br0\n"
        "192.168.0.18     0x1         0x0         00:00:00:00:00:00     *        br0\n"
        "192.168.0.19     0x1         0x2         02:00:00:00:00:19     *        wan0\n"
        "192.168.0.20     0x1         0x6         02:00:00:00:00:20     *        br0\n"
        "garbage\n";
    EXPECT_EQ(host::mac_in_arp_table(table, "192.168.0.17", "br0"), "02:00:00:00:00:17");
    EXPECT_EQ(host::mac_in_arp_table(table, "192.168.0.18", "br0"), "") << "incomplete";
    EXPECT_EQ(host::mac_in_arp_table(table, "192.168.0.19", "br0"), "") << "another interface";
    EXPECT_EQ(host::mac_in_arp_table(table, "192.168.0.20", "br0"), "02:00:00:00:00:20") << "a permanent entry";
    // This address is the beginning of the four in the table, so a search by prefix would wrongly
    // find 192.168.0.17.
    EXPECT_EQ(host::mac_in_arp_table(table, "192.168.0.1", "br0"), "");
    EXPECT_EQ(host::mac_in_arp_table("", "192.168.0.17", "br0"), "");
}

TEST(PortalWebPages, SlotsAreFilledEscaped)
{
    slots_t slots{{"url", "http://a/?x=\"><script>"}, {"message", "Hi & bye"}};
    // Escaping the quote keeps the value inside its attribute. A slot with no value, such as
    // {{unknown}}, is replaced by nothing.
    EXPECT_EQ(fill_slots("<input value=\"{{url}}\"><p>{{message}}</p>{{unknown}}", slots),
              "<input value=\"http://a/?x=&quot;&gt;&lt;script&gt;\"><p>Hi &amp; bye</p>");
    EXPECT_EQ(fill_slots("{{message", slots), "{{message") << "an open slot stays";
    // The text is filled in one pass. Going over inserted values again would let a guest's input
    // name slots of its own, or never end with a value like this one.
    EXPECT_EQ(fill_slots("{{url}}{{url}}", {{"url", "{{url}}"}}), "{{url}}{{url}}") << "values are not filled again";
}

TEST(PortalWebPages, EveryResultHasItsMessage)
{
    std::set<std::string> seen;
    // "(code" belongs to the text for unknown results, so its absence shows that each code from 0
    // to 7 has a message of its own.
    for (int code = 0; code <= 7; code++) {
        std::string m = auth_result_message(code);
        EXPECT_EQ(m.find("(code"), std::string::npos) << code << ": " << m;
        seen.insert(m);
    }
    EXPECT_EQ(seen.size(), 8u) << "one message per result";
    EXPECT_NE(auth_result_message(42).find("42"), std::string::npos);
    for (int result = 0; result <= 2; result++)
        EXPECT_EQ(sms_result_message(result).find("code ("), std::string::npos) << result;
    EXPECT_NE(sms_result_message(9).find("9"), std::string::npos);
}

TEST(PortalWebPages, FolderServesPlainNamesOnly)
{
    page_folder folder(TEST_DATA_DIR);
    std::string content;
    // Names that climb out of the folder, absolute paths, hidden files and the empty name are all
    // refused.
    for (const char *bad : {"../CMakeLists.txt", "/etc/passwd", ".hidden", ""})
        EXPECT_FALSE(folder.read(bad, &content)) << bad;
    page_folder www(SOURCE_DIR "/webroot/portal");
    for (const char *page : {"login_password.html", "login_onekey.html", "login_sms.html", "login_email.html",
                             "result.html", "off.html", "portal.css"}) {
        ASSERT_TRUE(www.read(page, &content)) << page;
        // A guest who is not logged in may have no way to reach other hosts. The check is a plain
        // text search, so even a comment with a web address in one of these files fails it.
        EXPECT_EQ(content.find("http"), std::string::npos) << page << " uses no outside asset";
    }
}

TEST(PortalWebCaptive, DocumentAndBudget)
{
    // Only the portal address is set: a new state is captive by default and leaves
    // seconds-remaining out of the document.
    captive_state_t held;
    held.portal_url = "http://192.168.0.254/portal";
    EXPECT_EQ(captive_json(held), R"({"captive":true,"user-portal-url":"http://192.168.0.254/portal"})" "\n")
        << "one line, ending in a newline";
    captive_state_t online = held;
    online.captive = false;
    online.seconds_remaining = 3000;
    EXPECT_EQ(captive_json(online),
              R"({"captive":false,"user-portal-url":"http://192.168.0.254/portal","seconds-remaining":3000})" "\n");

    db_val_t account[AUTH_ACCT_COL_NUM] = {};
    account[AUTH_ACCT_COL_PERIOD_TYPE].i = AUTH_ACCT_PERIOD_TYPE_PERIOD;
    account[AUTH_ACCT_COL_PERIOD].s = "2";
    account[AUTH_ACCT_COL_USED_TIME].i = 600;
    // The period is text and counts hours: 2 gives 7200 seconds. Of these 600 are used and 100
    // more have passed since the last check at 1000, which leaves 6500.
    EXPECT_EQ(seconds_left(account, 1000, 1100), 7200 - 600 - 100);
    EXPECT_EQ(seconds_left(account, 1000, 900), 7200 - 600) << "a clock before the last check charges nothing";
    account[AUTH_ACCT_COL_USED_TIME].i = 8000;
    EXPECT_EQ(seconds_left(account, 1000, 1000), 0) << "never below 0";
    account[AUTH_ACCT_COL_PERIOD_TYPE].i = AUTH_ACCT_PERIOD_TYPE_FOREVER;
    // -1 means that no countdown applies, for accounts without end and for those with an expiry
    // alike. It must not be confused with 0, a period that is used up.
    EXPECT_EQ(seconds_left(account, 1000, 1000), -1);
    account[AUTH_ACCT_COL_PERIOD_TYPE].i = AUTH_ACCT_PERIOD_TYPE_EXPIRY;
    EXPECT_EQ(seconds_left(account, 1000, 1000), -1);
}

} // namespace
