// The on-line users: log-on and log-off reports, kicks by interface, type, account and
// user name, the rebuild of the kernel portal from a replicated table, and the timer's
// charging and expiry on a shifted uptime.
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/host/sim_clock.h"
#include "platform/util.h"
#include "sentrad/acct_list.h"
#include "sentrad/adapter.h"
#include "sentrad/online.h"
#include "tests/support/sentrad_core.h"

namespace {

using sentrad_test::account_t;
using sentrad_test::lines_t;
using sentrad_test::logged;
using sentrad_test::online_t;

const char REPLICATED[] = "mesh.sync.table /var/mem.db~auth-online<NUL>";
const char NOTICE[] = "mesh/out/auth.update.online.users";

std::string add_user(const char *ip) { return std::string(R"(km_portal_add_auth_user {"Ip":")") + ip + R"(","Temp":false})"; }
std::string del_user(const char *ip) { return std::string(R"(km_portal_del_auth_user {"Ip":")") + ip + R"(","Temp":false})"; }
std::string del_limit(const char *ip) { return std::string("api.connect_limit op=11,string_info=") + ip + "<NUL>"; }

// A request and its copy for the mesh.
lines_t both(const std::string &request) { return {request, "mesh/out/" + request}; }

lines_t joined(std::initializer_list<lines_t> parts)
{
    lines_t out;
    for (const lines_t &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class OnlineTest : public sentrad_test::SentradCoreTest {
protected:
    void TearDown() override
    {
        sim_clock_reset();
        SentradCoreTest::TearDown();
    }

    static void call(void (*handler)(const char *, void *, unsigned int), const char *topic, const std::string &text)
    {
        std::string copy = text;
        handler(topic, &copy[0], (unsigned int)copy.size() + 1);
    }
    static void kick_id(int32_t id) { kick_by_acct_id("auth.user.kick.id", &id, sizeof id); }

    // Rows of "auth-online" as "type|user id|username|mac|ip|interface".
    static lines_t online_rows()
    {
        lines_t out;
        result_ptr rows;
        g_online_tb->all(g_online_tb, rows.get());
        for_each_row(rows.get(), [&](db_row_t *row) {
            const db_val_t *v = row->values;
            out.push_back(std::string(v[AUTH_OL_COL_TYPE].s) + "|" + std::to_string(v[AUTH_OL_COL_USER_ID].i) + "|" +
                          v[AUTH_OL_COL_USERNAME].s + "|" + v[AUTH_OL_COL_MAC].s + "|" + v[AUTH_OL_COL_IP].s + "|" +
                          v[AUTH_OL_COL_INTF].s);
        });
        return out;
    }

    static void pppoe_server(bool on) { prod_cfm_set_val("pppoeserver.info", on ? "1;pppoe" : "0;pppoe"); }
};

TEST_F(OnlineTest, LogOnReportAddsTheUserOrRewritesItsMac)
{
    int acct = add_account(account_t("pppuser").speed(100, 200).limits(0, 50));
    int64_t before = get_sys_uptime();
    call(user_online, "auth.user.online", "PPPoE~pppuser~10.0.0.5~aa:bb:cc:dd:ee:05");
    const std::string id = std::to_string(acct);
    EXPECT_EQ(online_rows(), lines_t{"PPPoE|" + id + "|pppuser|AA:BB:CC:DD:EE:05|10.0.0.5|"});
    row_ptr row(g_online_tb->find(g_online_tb, AUTH_OL_COL_IP, db_str("10.0.0.5")));
    ASSERT_TRUE(row);
    EXPECT_GE(row->values[AUTH_OL_COL_LAST_CHECK].i, before);
    EXPECT_EQ(row->values[AUTH_OL_COL_PPP_NOTIFY].i, 0);
    EXPECT_EQ(strlen(row->values[AUTH_OL_COL_START_TIME].s), 19u);
    // A PPPoE user never reaches the kernel portal, but gets its rate rule and limit.
    EXPECT_EQ(kernel_calls(), lines_t{});
    EXPECT_EQ(sent(), joined({
                          {"mesh/out/auth.user.online PPPoE~pppuser~10.0.0.5~aa:bb:cc:dd:ee:05<NUL>"},
                          both("api.tc op=4,string_info=AA:BB:CC:DD:EE:05~100~200<NUL>"),
                          both("api.connect_limit op=10,string_info=10.0.0.5~50<NUL>"),
                          {REPLICATED, NOTICE},
                      }));

    // The same MAC address again: its row is rewritten, not doubled, and the old
    // address loses its limit (a PPPoE user had no kernel entry there).
    call(user_online, "auth.user.online", "Web~pppuser~10.0.0.6~AA:BB:CC:DD:EE:05");
    EXPECT_EQ(online_rows(), lines_t{"Web|" + id + "|pppuser|AA:BB:CC:DD:EE:05|10.0.0.6|"});
    EXPECT_EQ(kernel_calls(), lines_t{add_user("10.0.0.6")});
    EXPECT_EQ(kernel_users(), lines_t{"10.0.0.6"});
    EXPECT_EQ(sent(), joined({
                          {"mesh/out/auth.user.online Web~pppuser~10.0.0.6~AA:BB:CC:DD:EE:05<NUL>"},
                          both(del_limit("10.0.0.5")),
                          both("api.tc op=4,string_info=AA:BB:CC:DD:EE:05~100~200<NUL>"),
                          both("api.connect_limit op=10,string_info=10.0.0.6~50<NUL>"),
                          {REPLICATED, NOTICE},
                      }));

    // Moved again: the old address's kernel entry and limit go before the new ones come.
    call(user_online, "auth.user.online", "Web~pppuser~10.0.0.7~AA:BB:CC:DD:EE:05");
    EXPECT_EQ(online_rows(), lines_t{"Web|" + id + "|pppuser|AA:BB:CC:DD:EE:05|10.0.0.7|"});
    EXPECT_EQ(kernel_calls(), (lines_t{del_user("10.0.0.6"), add_user("10.0.0.7")}));
    EXPECT_EQ(kernel_users(), lines_t{"10.0.0.7"});
    EXPECT_EQ(sent(), joined({
                          {"mesh/out/auth.user.online Web~pppuser~10.0.0.7~AA:BB:CC:DD:EE:05<NUL>"},
                          both(del_limit("10.0.0.6")),
                          both("api.tc op=4,string_info=AA:BB:CC:DD:EE:05~100~200<NUL>"),
                          both("api.connect_limit op=10,string_info=10.0.0.7~50<NUL>"),
                          {REPLICATED, NOTICE},
                      }));

    // The same address again takes nothing away.
    call(user_online, "auth.user.online", "Web~pppuser~10.0.0.7~AA:BB:CC:DD:EE:05");
    EXPECT_EQ(kernel_calls(), lines_t{add_user("10.0.0.7")});
    EXPECT_EQ(kernel_users(), lines_t{"10.0.0.7"});
    EXPECT_EQ(sent(), joined({
                          {"mesh/out/auth.user.online Web~pppuser~10.0.0.7~AA:BB:CC:DD:EE:05<NUL>"},
                          both("api.tc op=4,string_info=AA:BB:CC:DD:EE:05~100~200<NUL>"),
                          both("api.connect_limit op=10,string_info=10.0.0.7~50<NUL>"),
                          {REPLICATED, NOTICE},
                      }));
}

// A report onto an address another row holds cannot rewrite the row (the address is
// unique): the user stays where the row says, with its kernel entry and limit there.
TEST_F(OnlineTest, LogOnReportOntoAnotherUsersAddressLeavesTheUserAtItsOwn)
{
    int acct = add_account(account_t("pppuser").limits(0, 50));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(acct));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02").of(acct));
    for (const char *ip : {"192.168.0.21", "192.168.0.22"})
        kernel_add_portal_user(ip);
    kernel_calls();

    call(user_online, "auth.user.online", "Web~pppuser~192.168.0.22~AA:BB:CC:DD:EE:01");
    EXPECT_EQ(online_ips(), (lines_t{"192.168.0.21", "192.168.0.22"}));
    EXPECT_EQ(kernel_users(), (lines_t{"192.168.0.21", "192.168.0.22"}));
    lines_t calls = kernel_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), del_user("192.168.0.21")), 0) << testing::PrintToString(calls);
    lines_t messages = sent();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), del_limit("192.168.0.21")), 0)
        << testing::PrintToString(messages);
}

TEST_F(OnlineTest, LogOnReportThatCannotBeUsedIsLoggedAndForwarded)
{
    add_account(account_t("pppuser"));
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"PPPoE~nobody~10.0.0.5~AA:BB:CC:DD:EE:05", "sentrad user_online: Invalid username nobody from PPPoE"},
        {"PPPoE~pppuser~10.0.0.5", "sentrad user_online: Invalid(3) info: PPPoE~pppuser~10.0.0.5"},
        {"PPPoE~~10.0.0.5~AA:BB:CC:DD:EE:05", "sentrad user_online: Invalid(1) info: PPPoE~~10.0.0.5~AA:BB:CC:DD:EE:05"},
        {"PPPoEPPPoEPPPoE1~pppuser~10.0.0.5~AA:BB:CC:DD:EE:05",
         "sentrad user_online: Invalid(1) info: PPPoEPPPoEPPPoE1~pppuser~10.0.0.5~AA:BB:CC:DD:EE:05"},
        {"PPPoE~pppuser~10.0.0.5000000000~AA:BB:CC:DD:EE:05",
         "sentrad user_online: Invalid(3) info: PPPoE~pppuser~10.0.0.5000000000~AA:BB:CC:DD:EE:05"},
        // A MAC address over its width is not cut into another client's.
        {"PPPoE~pppuser~10.0.0.5~AA:BB:CC:DD:EE:055",
         "sentrad user_online: Invalid(3) info: PPPoE~pppuser~10.0.0.5~AA:BB:CC:DD:EE:055"},
        {"", "sentrad user_online: Invalid(-1) info: "},
        // Addresses that are not addresses never reach the table, the kernel or a module
        // request (they would add fields to "op=...,string_info=...").
        {"PPPoE~pppuser~10.0.0.5~bb,op=77,x=1", "sentrad user_online: Invalid(4) info: PPPoE~pppuser~10.0.0.5~bb,op=77,x=1"},
        {"Web~pppuser~9.9.9.7,op=99~AA:BB:CC:DD:EE:05",
         "sentrad user_online: Invalid(4) info: Web~pppuser~9.9.9.7,op=99~AA:BB:CC:DD:EE:05"},
        {"Web~pppuser~10.0.0.256~AA:BB:CC:DD:EE:05",
         "sentrad user_online: Invalid(4) info: Web~pppuser~10.0.0.256~AA:BB:CC:DD:EE:05"},
        // Control bytes of the payload are escaped in the log: no forged line.
        {"Web~pppuser~10.0.0.5\n[forged] line\x1b[2J\xff",
         "sentrad user_online: Invalid(3) info: Web~pppuser~10.0.0.5\\n[forged] line\\x1B[2J\\xFF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(logged([&] { call(user_online, "auth.user.online", c.text); }), lines_t{c.error});
        EXPECT_EQ(sent(), lines_t{"mesh/out/auth.user.online " + std::string(c.text) + "<NUL>"});
    }
    EXPECT_EQ(online_rows(), lines_t{});
    EXPECT_EQ(kernel_calls(), lines_t{});
}

TEST_F(OnlineTest, LogOffReportRemovesTheUserOfThatAddress)
{
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01"));
    add_online(online_t("10.0.0.5", "AA:BB:CC:DD:EE:05").as("PPPoE", ""));
    add_online(online_t("10.0.0.6", "AA:BB:CC:DD:EE:06").as("pppoe", ""));
    kernel_add_portal_user("192.168.0.21");
    kernel_calls();

    // The kernel's off-line event as the portal republishes it.
    call(user_offline, "auth.user.offline", "portal~XXX~XXX~192.168.0.21");
    EXPECT_EQ(sent(), joined({{"mesh/out/auth.user.offline portal~XXX~XXX~192.168.0.21<NUL>"},
                              both(del_limit("192.168.0.21")),
                              {REPLICATED, NOTICE}}));
    EXPECT_EQ(kernel_calls(), lines_t{del_user("192.168.0.21")});
    EXPECT_EQ(kernel_users(), lines_t{});

    // Not on line: only forwarded; nothing replicated.
    call(user_offline, "auth.user.offline", "portal~XXX~XXX~192.168.0.21");
    EXPECT_EQ(sent(), lines_t{"mesh/out/auth.user.offline portal~XXX~XXX~192.168.0.21<NUL>"});

    // A PPPoE user: the server is told while it runs (type compared exactly), the kernel
    // portal is left alone (type in any letter case).
    pppoe_server(true);
    call(user_offline, "auth.user.offline", "PPPoE~ppp~AA:BB:CC:DD:EE:05~10.0.0.5");
    EXPECT_EQ(sent(), joined({{"mesh/out/auth.user.offline PPPoE~ppp~AA:BB:CC:DD:EE:05~10.0.0.5<NUL>"},
                              both("api.pppoe_server op=13,string_info=10.0.0.5<NUL>"),
                              both(del_limit("10.0.0.5")),
                              {REPLICATED, NOTICE}}));
    call(user_offline, "auth.user.offline", "pppoe~ppp~AA:BB:CC:DD:EE:06~10.0.0.6");
    EXPECT_EQ(sent(), joined({{"mesh/out/auth.user.offline pppoe~ppp~AA:BB:CC:DD:EE:06~10.0.0.6<NUL>"},
                              both(del_limit("10.0.0.6")),
                              {REPLICATED, NOTICE}}));
    EXPECT_EQ(kernel_calls(), lines_t{});
    EXPECT_EQ(online_rows(), lines_t{});

    // Not four fields, or one over its width: only forwarded.  An address over its width
    // is not cut into another user's address.
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02"));
    add_online(online_t("192.168.100.200", "AA:BB:CC:DD:EE:03"));
    for (const char *bad : {"portal~XXX~192.168.0.22", "portal~XXX~~192.168.0.22",
                            "portal~0123456789abcdef0123456789abcdef~XXX~192.168.0.22",
                            "portal~XXX~XXX~192.168.100.2001", "PPPoE~ppp~XXX~192.168.0.22,op=99",
                            "portal~XXX~XXX~192.168.0.022"}) {
        call(user_offline, "auth.user.offline", bad);
        EXPECT_EQ(sent(), lines_t{"mesh/out/auth.user.offline " + std::string(bad) + "<NUL>"}) << bad;
    }
    EXPECT_EQ(online_ips(), (lines_t{"192.168.0.22", "192.168.100.200"}));
}

TEST_F(OnlineTest, KickByInterfaceOrTypeLeavesTheOthers)
{
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01"));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02"));
    add_online(online_t("10.0.0.5", "AA:BB:CC:DD:EE:05").as("PPPoE", ""));
    add_online(online_t("10.0.0.7", "AA:BB:CC:DD:EE:07").as("Web", "")); // reported by auth.user.online

    call(kick_by_intf, "auth.user.kick.interface", "br0");
    EXPECT_EQ(sent(), joined({both(del_limit("192.168.0.21")), both(del_limit("192.168.0.22")), {REPLICATED, NOTICE}}));
    EXPECT_EQ(kernel_calls(), (lines_t{del_user("192.168.0.21"), del_user("192.168.0.22")}));
    EXPECT_EQ(online_ips(), (lines_t{"10.0.0.5", "10.0.0.7"}));

    // Nobody there: nothing at all, not even the replication.
    call(kick_by_intf, "auth.user.kick.interface", "br1");
    call(kick_by_type, "auth.user.kick.type", "sms");
    EXPECT_EQ(sent(), lines_t{});

    call(kick_by_type, "auth.user.kick.type", "PPPoE");
    EXPECT_EQ(sent(), joined({both(del_limit("10.0.0.5")), {REPLICATED, NOTICE}}));
    EXPECT_EQ(kernel_calls(), lines_t{}); // a PPPoE user has no kernel entry
    EXPECT_EQ(online_ips(), lines_t{"10.0.0.7"});
}

TEST_F(OnlineTest, KickByAccountIdZeroTakesTheUsersWithoutAccount)
{
    int acct = add_account(account_t("guest"));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01"));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02").of(acct));
    add_online(online_t("192.168.0.23", "AA:BB:CC:DD:EE:03"));

    kick_id(0);
    EXPECT_EQ(sent(), joined({both(del_limit("192.168.0.21")), both(del_limit("192.168.0.23")), {REPLICATED, NOTICE}}));
    EXPECT_EQ(online_ips(), lines_t{"192.168.0.22"});

    // Ids shorter than 4 bytes are not read.
    int32_t id = acct;
    kick_by_acct_id("auth.user.kick.id", &id, 3);
    kick_by_acct_id("auth.user.kick.id", nullptr, 0);
    EXPECT_EQ(sent(), lines_t{});

    // While the PPPoE server runs it hears of every kick, also one that finds nobody.
    pppoe_server(true);
    kick_id(acct + 1);
    EXPECT_EQ(sent(), both("api.pppoe_server op=10,order=" + std::to_string(acct + 1) + "<NUL>"));
    kick_id(acct);
    EXPECT_EQ(sent(), joined({both("api.pppoe_server op=10,order=" + std::to_string(acct) + "<NUL>"),
                              both(del_limit("192.168.0.22")),
                              {REPLICATED, NOTICE}}));
    EXPECT_EQ(online_ips(), lines_t{});
}

TEST_F(OnlineTest, SmsLoginKicksTheEarlierLoginsOfItsNumber)
{
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").named("13800000001"));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02").named("13800000001"));
    add_online(online_t("192.168.0.23", "AA:BB:CC:DD:EE:03").named("13800000002"));
    kick_by_username("13800000001");
    EXPECT_EQ(kernel_calls(), (lines_t{del_user("192.168.0.21"), del_user("192.168.0.22")}));
    EXPECT_EQ(sent(), lines_t{}); // no limits removed, nothing replicated: the login does that
    EXPECT_EQ(online_ips(), lines_t{"192.168.0.23"});
}

TEST_F(OnlineTest, ReplicatedTableRebuildsTheKernelPortal)
{
    int acct = add_account(account_t("guest").speed(100, 200).limits(0, 30));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(acct));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02"));
    add_online(online_t("10.0.0.5", "AA:BB:CC:DD:EE:05").of(acct).as("PPPoE", ""));
    add_online(online_t("192.168.0.24", "AA:BB:CC:DD:EE:04").of(acct + 1)); // account gone
    kernel_add_portal_user("192.168.0.99"); // left over from before
    kernel_calls();

    lines_t lines = logged([] { upd_online_users("auth.update.online.users", nullptr, 0); });
    EXPECT_EQ(lines, lines_t{"sentrad upd_online_users: Invalid account " + std::to_string(acct + 1) + " from Web"});
    EXPECT_EQ(kernel_calls(), (lines_t{"km_portal_clear_auth_user", add_user("192.168.0.21"), add_user("192.168.0.22")}));
    EXPECT_EQ(kernel_users(), (lines_t{"192.168.0.21", "192.168.0.22"}));
    // Neither forwarded nor replicated.
    EXPECT_EQ(sent(), joined({both("api.tc op=4,string_info=AA:BB:CC:DD:EE:01~100~200<NUL>"),
                              both("api.connect_limit op=10,string_info=192.168.0.21~30<NUL>"),
                              both("api.tc op=4,string_info=AA:BB:CC:DD:EE:05~100~200<NUL>"),
                              both("api.connect_limit op=10,string_info=10.0.0.5~30<NUL>")}));

    // A replicated table that is now empty leaves nobody passing.
    g_online_tb->clear(g_online_tb);
    upd_online_users("auth.update.online.users", nullptr, 0);
    EXPECT_EQ(kernel_calls(), lines_t{"km_portal_clear_auth_user"});
    EXPECT_EQ(kernel_users(), lines_t{});
    EXPECT_EQ(sent(), lines_t{});
}

// A period account of one hour with 59 minutes used and a user who logged in a minute ago
// loses that user in the timer run that charges the minute.
TEST_F(OnlineTest, TimerRunChargesTimeAndDropsTheUsersOfSpentAccounts)
{
    sim_clock_shift_uptime(std::max<int64_t>(0, 100000 - get_sys_uptime()));
    const int64_t login = get_sys_uptime() - 60;
    int spent = add_account(account_t("spent").hours("1", 3540));
    int shared = add_account(account_t("shared").hours("10", 0));
    int forever = add_account(account_t("forever"));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(spent).checked_at((int)login));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02").of(shared).checked_at((int)login));
    add_online(online_t("192.168.0.23", "AA:BB:CC:DD:EE:03").of(shared).checked_at((int)login));
    add_online(online_t("192.168.0.24", "AA:BB:CC:DD:EE:04").of(forever).checked_at(5));
    add_online(online_t("192.168.0.25", "AA:BB:CC:DD:EE:05").checked_at(5));
    reload_account(nullptr, nullptr, 0);

    last_check = 0;
    timer_handler(nullptr, nullptr, 0);
    ASSERT_NE(last_check, 0) << "the timer did not run";

    EXPECT_EQ(online_ips(), (lines_t{"192.168.0.22", "192.168.0.23", "192.168.0.24", "192.168.0.25"}));
    EXPECT_EQ(kernel_calls(), lines_t{del_user("192.168.0.21")});
    // Every remaining row carries the uptime of the run, users of other accounts too.
    lines_t checks = column_texts(g_online_tb, AUTH_OL_COL_LAST_CHECK);
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(std::count(checks.begin(), checks.end(), checks[0]), 4);
    const int64_t run = std::stoll(checks[0]);
    EXPECT_GE(acct_int(spent, AUTH_ACCT_COL_USED_TIME), 3600);
    // Two users for the same minute consume two minutes.
    EXPECT_EQ(acct_int(shared, AUTH_ACCT_COL_USED_TIME), 2 * (run - login));
    EXPECT_EQ(acct_int(forever, AUTH_ACCT_COL_USED_TIME), 0);
    // The account list was reloaded with the charged time.
    auto in_list = std::find_if(acct_list.begin(), acct_list.end(), [&](const row_ptr &r) { return r->id == shared; });
    ASSERT_NE(in_list, acct_list.end());
    EXPECT_EQ((*in_list)->values[AUTH_ACCT_COL_USED_TIME].i, 2 * (run - login));

    lines_t messages = sent();
    EXPECT_NE(std::find(messages.begin(), messages.end(), del_limit("192.168.0.21")), messages.end());
    // Only the kick goes to the mesh: the charge's "last check" is this node's own.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), REPLICATED), 1);
}

// "last check" is on this node's uptime and stays on this node: a run that charges
// rewrites it but hands nothing to the mesh, where it would be read against another
// node's clock.
TEST_F(OnlineTest, TimerChargeKeepsItsStampOnThisNode)
{
    sim_clock_shift_uptime(std::max<int64_t>(0, 100000 - get_sys_uptime()));
    const int64_t login = get_sys_uptime() - 60;
    int timed = add_account(account_t("timed").hours("10", 0));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02").of(timed).checked_at((int)login));
    upd_used_time();
    const int64_t run = std::stoll(column_texts(g_online_tb, AUTH_OL_COL_LAST_CHECK).at(0));
    EXPECT_GE(run, login + 60);
    EXPECT_EQ(acct_int(timed, AUTH_ACCT_COL_USED_TIME), run - login);
    EXPECT_EQ(sent(), lines_t{});
}

// A venue's worth of users: more than one page of the charging's reads (1,000 rows),
// spread over two time-limited accounts among users of no or other accounts, in row
// order that mixes them; each account gets exactly its users' seconds.
TEST_F(OnlineTest, TimerChargesEveryUserOfManyPages)
{
    sim_clock_shift_uptime(std::max<int64_t>(0, 100000 - get_sys_uptime()));
    const int64_t login = get_sys_uptime() - 120;
    int first = add_account(account_t("first").hours("1000", 10));
    int forever = add_account(account_t("forever"));
    int second = add_account(account_t("second").hours("1000", 0));
    const int users = 2600;
    std::vector<std::string> ips, macs;
    for (int n = 0; n < users; n++) {
        ips.push_back("10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250));
        char mac[18];
        snprintf(mac, sizeof mac, "AA:BB:CC:00:%02X:%02X", n / 256, n % 256);
        macs.push_back(mac);
    }
    std::vector<db_val_t> rows;
    std::vector<int> of_first, of_second; // the users' "last check"
    for (int n = 0; n < users; n++) {
        int of = n % 4 == 0 ? first : n % 4 == 1 ? second : n % 4 == 2 ? forever : 0;
        int checked = (int)login + n % 7; // not all alike
        if (of == first || of == second)
            (of == first ? of_first : of_second).push_back(checked);
        db_val_t v[OL_COL_NUM] = {db_str("Web"), db_int(of),        db_str(""),          db_str(macs[n].c_str()),
                                  db_str(ips[n].c_str()), db_str("br0"), db_str("2030-01-01 00:00:00"), db_int(checked),
                                  db_int(0)};
        rows.insert(rows.end(), v, v + OL_COL_NUM);
    }
    ASSERT_TRUE(g_online_tb->add_multi(g_online_tb, rows.data(), users));
    upd_used_time();
    // Every row carries the run's uptime now; each user was charged up to it.
    lines_t checks = column_texts(g_online_tb, AUTH_OL_COL_LAST_CHECK);
    ASSERT_FALSE(checks.empty());
    const int64_t run = std::stoll(checks[0]);
    EXPECT_EQ(std::count(checks.begin(), checks.end(), checks[0]), users);
    auto due = [&](const std::vector<int> &checked) {
        int64_t sum = 0;
        for (int c : checked)
            sum += run - c;
        return sum;
    };
    EXPECT_EQ(acct_int(first, AUTH_ACCT_COL_USED_TIME), 10 + due(of_first));
    EXPECT_EQ(acct_int(second, AUTH_ACCT_COL_USED_TIME), due(of_second));
    EXPECT_EQ(acct_int(forever, AUTH_ACCT_COL_USED_TIME), 0);
}

TEST_F(OnlineTest, TimerRunWithoutTimeLimitedUsersChargesNothing)
{
    int idle = add_account(account_t("idle").hours("1", 0));
    add_online(online_t("192.168.0.24", "AA:BB:CC:DD:EE:04").checked_at(5));
    upd_used_time();
    EXPECT_EQ(acct_int(idle, AUTH_ACCT_COL_USED_TIME), 0);
    EXPECT_EQ(column_texts(g_online_tb, AUTH_OL_COL_LAST_CHECK), lines_t{"5"});
    EXPECT_EQ(sent(), lines_t{});
}

TEST_F(OnlineTest, ExpiredAccountsAreScannedOncePerMinute)
{
    pppoe_server(true);
    // Today is 2030-12-20 (noon UTC), so that a past date written without leading zeros
    // sorts after today's date as text.
    sim_clock_shift_wall(INT64_C(1923998400) - (int64_t)time(nullptr));
    ASSERT_STREQ(get_date_str(), "2030-12-20");
    int past = add_account(account_t("past").expiring("2000-01-01"));
    int spent = add_account(account_t("spent").hours("1", 3600));
    add_account(account_t("off").expiring("2000-01-01").disabled());
    add_account(account_t("today").expiring(get_date_str()));
    add_account(account_t("fresh").hours("1", 3599));
    // A date written without leading zeros is still a date in the past.
    int unpadded = add_account(account_t("unpadded").expiring("2030-9-1"));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(past));

    // Debug lines of "sentrad" on (the level file is looked at again after a second of uptime).
    std::filesystem::create_directories(device().path("/etc"));
    std::ofstream(device().path("/etc/debug_levels")) << "sentrad 3\n";
    sim_clock_shift_uptime(std::max<int64_t>(0, 100000 - get_sys_uptime()));
    const int64_t first = get_sys_uptime();
    lines_t lines = logged([&] { kick_expired_accts(first); });
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "sentrad kick_expired_accts: Account(" + std::to_string(past) + ") `past` is expired and offline."),
              lines.end())
        << testing::PrintToString(lines);
    const lines_t past_kick = both("api.pppoe_server op=10,order=" + std::to_string(past) + "<NUL>");
    const lines_t spent_kick = both("api.pppoe_server op=10,order=" + std::to_string(spent) + "<NUL>");
    const lines_t unpadded_kick = both("api.pppoe_server op=10,order=" + std::to_string(unpadded) + "<NUL>");
    EXPECT_EQ(sent(),
              joined({past_kick, both(del_limit("192.168.0.21")), {REPLICATED, NOTICE}, spent_kick, unpadded_kick}));
    EXPECT_EQ(kernel_calls(), lines_t{del_user("192.168.0.21")});

    // 59 seconds after a scan are too few; at 60 the accounts are scanned again, and the
    // PPPoE server hears of them again.
    const int64_t scan = first + 61;
    kick_expired_accts(scan);
    EXPECT_EQ(sent(), joined({past_kick, spent_kick, unpadded_kick}));
    kick_expired_accts(scan + 59);
    EXPECT_EQ(sent(), lines_t{});
    kick_expired_accts(scan + 60);
    EXPECT_EQ(sent(), joined({past_kick, spent_kick, unpadded_kick}));
}

} // namespace
