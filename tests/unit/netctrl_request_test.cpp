// What the rate-control and connection-limit modules take from a bus payload, and how
// their book keeps, replaces and evicts rules.
#include <gtest/gtest.h>

#include <string>

#include "devsim/netctrl/module.h"
#include "devsim/netctrl/nft_limits.h"
#include "devsim/netctrl/request.h"
#include "devsim/netctrl/rule_book.h"

namespace {

using namespace netctrl;

// Sends the text with its terminating NUL counted by default, a byte std::string::size() leaves
// out but c_str() guarantees. The reason for a refusal is dropped here, so tests that check it
// call parse_request themselves.
bool parse(module_topic topic, const std::string &text, request &out, bool with_nul = true)
{
    std::string why;
    return parse_request(topic, text.c_str(), text.size() + (with_nul ? 1 : 0), out, why);
}

TEST(NetctrlRequest, RateRules)
{
    // Accepted rows show what is normalised: a lower-case MAC comes out in upper case and op=04
    // reads as 4. 10000000 is the highest rate taken and 10000001 is refused, while negatives pass
    // down to the lowest int. That one is written -2147483647 - 1 because 2147483648 does not fit
    // an int.
    const struct {
        const char *payload;
        bool ok;
        const char *mac;
        int up, down;
    } cases[] = {
        {"op=4,string_info=02:6e:00:00:00:64~1000~8000", true, "02:6E:00:00:00:64", 1000, 8000},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~0~0", true, "AA:BB:CC:DD:EE:FF", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~-1~10000000", true, "AA:BB:CC:DD:EE:FF", -1, 10000000},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~-2147483648~5", true, "AA:BB:CC:DD:EE:FF", -2147483647 - 1, 5},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~10000001~0", false, "", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~2147483648~0", false, "", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~1000", false, "", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~1~2~3", false, "", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:F~1~2", false, "", 0, 0},
        {"op=4,string_info=AA-BB-CC-DD-EE-FF~1~2", false, "", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FG~1~2", false, "", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~+1~2", false, "", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~ 1~2", false, "", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~1~2 ", false, "", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~~2", false, "", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~1~-", false, "", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~1~0x10", false, "", 0, 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF\";flush ruleset~1~2", false, "", 0, 0},
        {"op=5,string_info=AA:BB:CC:DD:EE:FF~1~2", false, "", 0, 0},
        {"op=04,string_info=AA:BB:CC:DD:EE:FF~1~2", true, "AA:BB:CC:DD:EE:FF", 1, 2},
        {"op=4,order=3", false, "", 0, 0},
        {"op=4", false, "", 0, 0},
        {"op=4,string_info=", false, "", 0, 0},
        {"op=", false, "", 0, 0},
        {"", false, "", 0, 0},
        {"op=-4,string_info=AA:BB:CC:DD:EE:FF~1~2", false, "", 0, 0},
    };
    for (const auto &c : cases) {
        // A fresh request for each row, so that values left by the row before cannot make a
        // comparison pass.
        request r;
        EXPECT_EQ(parse(module_topic::tc, c.payload, r), c.ok) << c.payload;
        // The mac, up and down columns of a refused row are only fillers, so they are not
        // compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(r.kind, request_kind::rate) << c.payload;
        EXPECT_EQ(r.mac, c.mac) << c.payload;
        EXPECT_EQ(r.up, c.up) << c.payload;
        EXPECT_EQ(r.down, c.down) << c.payload;
    }
}

TEST(NetctrlRequest, ConnectionLimits)
{
    // Each op has its own shape: 10 needs an address and a limit from 0 to 65535, 11 an address
    // alone, and 12 no string_info at all. The last row is a good request for the tc topic and is
    // refused here, so the topic decides which ops count. In refused rows the kind only fills the
    // column.
    const struct {
        const char *payload;
        bool ok;
        request_kind kind;
        const char *ip;
        int limit;
    } cases[] = {
        {"op=10,string_info=192.168.0.20~200", true, request_kind::conn_add, "192.168.0.20", 200},
        {"op=10,string_info=192.168.0.20~0", true, request_kind::conn_add, "192.168.0.20", 0},
        {"op=10,string_info=192.168.0.20~65535", true, request_kind::conn_add, "192.168.0.20", 65535},
        {"op=10,string_info=192.168.0.20~65536", false, request_kind::conn_add, "", 0},
        {"op=10,string_info=192.168.0.20~-1", false, request_kind::conn_add, "", 0},
        {"op=10,string_info=192.168.0.20", false, request_kind::conn_add, "", 0},
        {"op=10,string_info=192.168.0.256~20", false, request_kind::conn_add, "", 0},
        {"op=10,string_info=192.168.0~20", false, request_kind::conn_add, "", 0},
        {"op=10,string_info=01.2.3.4~20", false, request_kind::conn_add, "", 0},
        {"op=10,string_info=1.2.3.4 ~20", false, request_kind::conn_add, "", 0},
        {"op=10,string_info=fe80::1~20", false, request_kind::conn_add, "", 0},
        {"op=11,string_info=192.168.0.20", true, request_kind::conn_del, "192.168.0.20", 0},
        {"op=11,string_info=192.168.0.20~5", false, request_kind::conn_del, "", 0},
        {"op=11", false, request_kind::conn_del, "", 0},
        {"op=12", true, request_kind::conn_clear, "", 0},
        {"op=12,string_info=1.2.3.4", false, request_kind::conn_clear, "", 0},
        {"op=9", false, request_kind::conn_clear, "", 0},
        {"op=13", false, request_kind::conn_clear, "", 0},
        {"op=4,string_info=AA:BB:CC:DD:EE:FF~1~2", false, request_kind::conn_clear, "", 0},
    };
    for (const auto &c : cases) {
        request r;
        EXPECT_EQ(parse(module_topic::connect_limit, c.payload, r), c.ok) << c.payload;
        if (!c.ok)
            continue;
        EXPECT_EQ(r.kind, c.kind) << c.payload;
        EXPECT_EQ(r.ip, c.ip) << c.payload;
        EXPECT_EQ(r.limit, c.limit) << c.payload;
    }
}

TEST(NetctrlRequest, PayloadBytes)
{
    request r;
    std::string why;
    // Without its NUL, as a sender may publish it.
    EXPECT_TRUE(parse(module_topic::connect_limit, "op=12", r, false));
    // sizeof gives 12: five characters, the inner NUL, five more and the closing NUL. A parser
    // that stopped at the first NUL would see a valid op=12, so the refusal shows that the whole
    // size is examined.
    const char inner[] = "op=12\0op=11";
    EXPECT_FALSE(parse_request(module_topic::connect_limit, inner, sizeof inner, r, why));
    EXPECT_FALSE(parse_request(module_topic::connect_limit, nullptr, 0, r, why));
    // The prefix is 18 characters long, so this payload has exactly 1023 before its NUL. It is
    // refused for its address, not its length, which proves that 1023 is still allowed.
    std::string longest = "op=11,string_info=" + std::string(1023 - 18, 'x');
    EXPECT_FALSE(parse_request(module_topic::connect_limit, longest.c_str(), longest.size() + 1, r, why));
    EXPECT_EQ(why, "not an IPv4 address");
    // One character more, 1024, and the reason changes although the address is just as bad: the
    // length is checked before the content.
    std::string too_long = longest + "x";
    EXPECT_FALSE(parse_request(module_topic::connect_limit, too_long.c_str(), too_long.size() + 1, r, why));
    EXPECT_EQ(why, "longer than 1023 characters");
}

TEST(NetctrlRuleBook, ANewRuleReplacesTheOldAndNegativeKeepsADirection)
{
    rule_book book;
    // set_rate returns the changes it made, each with the rate before and after. An empty list
    // means the rule in force stays as it is.
    std::vector<rate_change> c = book.set_rate("02:6E:00:00:00:64", 1000, 8000);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].before.none());
    EXPECT_EQ(c[0].after, (rate{1000, 8000}));
    // The -1 keeps the 1000 already set for up and only down is replaced, so the stored rule
    // becomes 1000 and 500 and not -1 and 500.
    c = book.set_rate("02:6E:00:00:00:64", -1, 500);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].before, (rate{1000, 8000}));
    EXPECT_EQ(c[0].after, (rate{1000, 500}));
    EXPECT_TRUE(book.set_rate("02:6E:00:00:00:64", 1000, -7).empty()) << "the rule in force changes nothing";
    // Two zeros leave nothing limited, so the rule is removed. The removal is still reported, as a
    // change whose after is none().
    c = book.set_rate("02:6E:00:00:00:64", 0, 0);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].after.none());
    EXPECT_EQ(book.rates().size(), 0u) << "an unlimited rule is not kept";
    EXPECT_TRUE(book.set_rate("02:6E:00:00:00:65", -1, -1).empty()) << "negative on no rule: unlimited";
}

TEST(NetctrlRuleBook, TheRuleWithTheOldestRequestIsEvicted)
{
    // Room for three rate rules and two connection limits, small enough for the fourth rate and
    // the third limit to evict.
    rule_book book(3, 2);
    book.set_rate("A", 1, 1);
    book.set_rate("B", 2, 2);
    book.set_rate("C", 3, 3);
    // Setting A again moves it behind B and C, so the order by last request is B, C, A and the
    // next new rule pushes out B, not A.
    book.set_rate("A", 4, 4); // A's request is now the newest
    std::vector<rate_change> c = book.set_rate("D", 5, 5);
    // The eviction is listed before the new rule, so a caller applying the changes in order never
    // holds more than three rules.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].mac, "B");
    EXPECT_TRUE(c[0].after.none());
    EXPECT_EQ(c[1].mac, "D");
    std::vector<std::string> kept;
    // each() visits the rules from the oldest request to the newest, which makes the eviction
    // order visible here.
    book.rates().each([&](const std::string &mac, const rate &) { kept.push_back(mac); });
    EXPECT_EQ(kept, (std::vector<std::string>{"C", "A", "D"}));
    // A request for a kept rule evicts nothing, even one that changes nothing.
    EXPECT_TRUE(book.set_rate("C", 3, 3).empty());
    EXPECT_EQ(book.rates().size(), 3u);

    book.set_limit("1.1.1.1", 20);
    book.set_limit("1.1.1.2", 20);
    std::vector<conn_change> l = book.set_limit("1.1.1.3", 30);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].ip, "1.1.1.1");
    EXPECT_EQ(l[0].after, 0);
    EXPECT_EQ(book.users_of_limit(20), 1u);
    EXPECT_EQ(book.users_of_limit(30), 1u);
}

TEST(NetctrlRuleBook, LimitsAreSetDeletedAndCleared)
{
    rule_book book;
    EXPECT_EQ(book.set_limit("192.168.0.20", 20).size(), 1u);
    EXPECT_EQ(book.set_limit("192.168.0.21", 20).size(), 1u);
    EXPECT_EQ(book.users_of_limit(20), 2u);
    // Changing an address from 20 to 5 must take it off the count for 20 as well as add it to the
    // one for 5. Otherwise the old limit would seem to be in use still.
    std::vector<conn_change> c = book.set_limit("192.168.0.20", 5);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].before, 20);
    EXPECT_EQ(c[0].after, 5);
    EXPECT_EQ(book.users_of_limit(20), 1u);
    EXPECT_TRUE(book.set_limit("192.168.0.20", 5).empty());
    EXPECT_EQ(book.set_limit("192.168.0.21", 0).size(), 1u) << "a limit of 0 removes it";
    EXPECT_EQ(book.users_of_limit(20), 0u);
    EXPECT_TRUE(book.del_limit("192.168.0.99").empty());
    book.set_limit("192.168.0.22", 7);
    c = book.clear_limits();
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(book.limits().size(), 0u);
    EXPECT_EQ(book.users_of_limit(5), 0u);
}

TEST(NetctrlModule, BadRequestsAreLoggedOnceAndIgnored)
{
    std::vector<std::string> lines;
    module m([&](const std::string &line) { lines.push_back(line); }); // not loaded: keeps only
    // The two stray bytes follow the last number, so the rate is what gets refused. The log line
    // must show them as \x01 and \xff in text, not as raw bytes.
    const char bad[] = "op=4,string_info=02:6e:00:00:00:64~1~2\x01\xff";
    m.on_message(module_topic::tc, bad, sizeof bad);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "netctrl: ignored a request on api.tc (a rate is a whole number of kbit/s): "
                        "\"op=4,string_info=02:6e:00:00:00:64~1~2\\x01\\xff\"");
    const char good[] = "op=4,string_info=02:6e:00:00:00:64~1~2";
    m.on_message(module_topic::tc, good, sizeof good);
    // Still one line: an accepted request logs nothing here, and its rule reaches the book
    // although the module is not loaded.
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(m.book().rates().get("02:6E:00:00:00:64", rate()), (rate{1, 2}));
    // Text over 64 characters is cut there and marked with three dots, which bounds the length of
    // a log line.
    EXPECT_EQ(printable(std::string(100, 'a').c_str(), 100), std::string(64, 'a') + "...");
    // The name is the direction letter, an underscore and the MAC in lower case without its
    // colons.
    EXPECT_EQ(bucket_name('d', "02:6E:00:00:00:64"), "d_026e00000064");
}

} // namespace
