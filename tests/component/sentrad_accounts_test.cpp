// Accounts, white lists and host records: account updates and deletions applied to the
// users on line, the reset, the account list the logins check, the white lists pushed
// into the kernel portal, host names and address changes.
#include <stdint.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/host/sim_clock.h"
#include "platform/util.h"
#include "sentrad/accounts.h"
#include "sentrad/acct_list.h"
#include "sentrad/adapter.h"
#include "sentrad/auth.h"
#include "sentrad/online.h"
#include "tables/usermgr.h"
#include "tests/support/sentrad_core.h"

namespace {

using sentrad_test::account_t;
using sentrad_test::lines_t;
using sentrad_test::online_t;

const char REPLICATED[] = "mesh.sync.table /var/mem.db~auth-online<NUL>";
const char NOTICE[] = "mesh/out/auth.update.online.users";

std::string del_user(const char *ip) { return std::string(R"(km_portal_del_auth_user {"Ip":")") + ip + R"(","Temp":false})"; }
std::string add_user(const char *ip) { return std::string(R"(km_portal_add_auth_user {"Ip":")") + ip + R"(","Temp":false})"; }
lines_t both(const std::string &request) { return {request, "mesh/out/" + request}; }
lines_t del_limit(const char *ip) { return both(std::string("api.connect_limit op=11,string_info=") + ip + "<NUL>"); }
lines_t add_limit(const char *ip, int limit)
{
    return both(std::string("api.connect_limit op=10,string_info=") + ip + "~" + std::to_string(limit) + "<NUL>");
}
lines_t rate(const char *mac, int up, int down)
{
    return both(std::string("api.tc op=4,string_info=") + mac + "~" + std::to_string(up) + "~" + std::to_string(down) +
                "<NUL>");
}

lines_t joined(std::initializer_list<lines_t> parts)
{
    lines_t out;
    for (const lines_t &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class AccountsTest : public sentrad_test::SentradCoreTest {
protected:
    // "auth.update.account" with the id as 4 bytes in the device's order, both handlers.
    static void update_account(int32_t id)
    {
        upd_account("auth.update.account", &id, sizeof id);
        reload_account("auth.update.account", &id, sizeof id);
    }
    static std::string id_bytes(int32_t id) { return std::string(reinterpret_cast<const char *>(&id), sizeof id); }
    // The forward of an account update, by the update and by the reload.
    static lines_t forwarded_update(int32_t id)
    {
        return {sentrad_test::shown({"mesh/out/auth.update.account", id_bytes(id)})};
    }

    static void call(void (*handler)(const char *, void *, unsigned int), const char *topic, const std::string &text)
    {
        std::string copy = text;
        handler(topic, &copy[0], (unsigned int)copy.size() + 1);
    }

    // What an account login of `name` with `password` gets from the account checks.
    static int login(const char *name, const char *password)
    {
        std::string text = std::string("Web~") + name + "~" + password + "~aa:bb:cc:dd:ee:30~192.168.0.30~t1";
        auth_info_t info;
        if (!parse_auth_info(text.c_str(), &info))
            return -1;
        return check_acct_pwd(&info);
    }

    static void set_acct(int id, int col, int value) { g_acct_tb->set_col(g_acct_tb, id, col, db_int(value)); }
    static void pppoe_server(bool on) { prod_cfm_set_val("pppoeserver.info", on ? "1" : "0"); }

    static void add_white(int enabled, int type, const char *address)
    {
        db_val_t v[AUTH_WHITE_COL_NUM] = {};
        v[AUTH_WHITE_COL_ENABLED].i = enabled;
        v[AUTH_WHITE_COL_TYPE].i = type;
        v[AUTH_WHITE_COL_ADDR].s = address;
        v[AUTH_WHITE_COL_REMARK].s = "";
        EXPECT_TRUE(g_white_tb->add(g_white_tb, v)) << address;
    }
    static void add_host(const char *mac, const char *host)
    {
        db_val_t v[HOST_MAC_COL_NUM] = {};
        v[HOST_MAC_COL_MAC].s = mac;
        v[HOST_MAC_COL_HOST].s = host;
        EXPECT_TRUE(g_hostmac_tb->add(g_hostmac_tb, v)) << mac;
    }
    // Host records as "mac=host".
    static lines_t host_records()
    {
        lines_t out;
        result_ptr rows;
        g_hostmac_tb->all(g_hostmac_tb, rows.get());
        for_each_row(rows.get(), [&](db_row_t *row) {
            out.push_back(std::string(row->values[HOST_MAC_COL_MAC].s) + "=" + row->values[HOST_MAC_COL_HOST].s);
        });
        return out;
    }
};

TEST_F(AccountsTest, UpdateRestartsTheTimeBudgetOfASpentAccount)
{
    int acct = add_account(account_t("hourly").hours("1", 3600).speed(10, 20).limits(0, 40));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(acct));
    reload_account(nullptr, nullptr, 0);
    EXPECT_EQ(login("hourly", "secret"), AUTH_RES_EXPIRED);
    sent();

    pppoe_server(true);
    update_account(acct);
    EXPECT_EQ(acct_int(acct, AUTH_ACCT_COL_USED_TIME), 0);
    EXPECT_EQ(login("hourly", "secret"), AUTH_RES_OK);
    // Its user on line gets the account's rules again.
    EXPECT_EQ(sent(), joined({forwarded_update(acct),
                              both("api.pppoe_server op=9,order=" + std::to_string(acct) + "<NUL>"),
                              rate("AA:BB:CC:DD:EE:01", 10, 20), add_limit("192.168.0.21", 40),
                              forwarded_update(acct)}));
    EXPECT_EQ(online_ips(), lines_t{"192.168.0.21"});
}

// An account that had no budget gets one after hours of uptime: its users are charged
// from the change, not from their login, and stay on line.
TEST_F(AccountsTest, ChangedAccountChargesItsUsersFromTheChange)
{
    sim_clock_shift_uptime(std::max<int64_t>(0, 100000 - get_sys_uptime()));
    const int login = (int)get_sys_uptime() - 21713;
    int acct = add_account(account_t("guest"));
    int other = add_account(account_t("other").hours("10", 0));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(acct).checked_at(login));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02").of(acct).checked_at(login));
    add_online(online_t("192.168.0.23", "AA:BB:CC:DD:EE:03").of(other).checked_at(login));

    g_acct_tb->set_col(g_acct_tb, acct, AUTH_ACCT_COL_PERIOD_TYPE, db_int(AUTH_ACCT_PERIOD_TYPE_PERIOD));
    g_acct_tb->set_col(g_acct_tb, acct, AUTH_ACCT_COL_PERIOD, db_str("1"));
    const int64_t before = get_sys_uptime();
    update_account(acct);
    const lines_t checks = column_texts(g_online_tb, AUTH_OL_COL_LAST_CHECK);
    ASSERT_EQ(checks.size(), 3u);
    const int64_t change = std::stoll(checks[0]);
    EXPECT_GE(change, before);
    EXPECT_LE(change, get_sys_uptime());
    EXPECT_EQ(checks[1], checks[0]);
    EXPECT_EQ(checks[2], std::to_string(login)) << "another account's users are not touched";
    sent();

    sim_clock_shift_uptime(60);
    upd_used_time();
    const int64_t run = std::stoll(column_texts(g_online_tb, AUTH_OL_COL_LAST_CHECK).at(0));
    EXPECT_EQ(acct_int(acct, AUTH_ACCT_COL_USED_TIME), 2 * (run - change));
    EXPECT_LT(acct_int(acct, AUTH_ACCT_COL_USED_TIME), 3600);
    EXPECT_EQ(acct_int(other, AUTH_ACCT_COL_USED_TIME), run - login);
    kick_expired_accts(get_sys_uptime());
    EXPECT_EQ(online_ips(), (lines_t{"192.168.0.21", "192.168.0.22", "192.168.0.23"}));
    sim_clock_reset();
}

TEST_F(AccountsTest, AccountListHoldsTheEnabledAccountsInTheStoresOrder)
{
    int off = add_account(account_t("off").disabled());
    reload_account(nullptr, nullptr, 0);
    EXPECT_TRUE(acct_list.empty());
    EXPECT_EQ(login("off", "secret"), AUTH_RES_PWD_ERR);

    int b = add_account(account_t("b"));
    int c = add_account(account_t("c"));
    set_acct(off, AUTH_ACCT_COL_ENABLED, 1);
    set_acct(c, AUTH_ACCT_COL_ENABLED, 0);
    // Reloaded as the second handler of a topic, it forwards what it was given.
    int32_t id = off;
    reload_account("auth.update.account", &id, sizeof id);
    ASSERT_EQ(acct_list.size(), 2u);
    EXPECT_EQ(acct_list[0]->id, off);
    EXPECT_EQ(acct_list[1]->id, b);
    EXPECT_EQ(acct_is_enabled(acct_list[0].get()), 1);
    EXPECT_EQ(login("off", "secret"), AUTH_RES_OK);
    EXPECT_EQ(login("c", "secret"), AUTH_RES_PWD_ERR);
    EXPECT_EQ(sent(), forwarded_update(off));

    // No enabled account left: the list is emptied and the message is not forwarded.
    g_acct_tb->update(g_acct_tb, "`on` = 0", nullptr);
    reload_account("auth.update.account", &id, sizeof id);
    EXPECT_TRUE(acct_list.empty());
    EXPECT_EQ(login("b", "secret"), AUTH_RES_PWD_ERR);
    EXPECT_EQ(sent(), lines_t{});
}

TEST_F(AccountsTest, LoweredOnlineLimitDropsAllTheAccountsUsers)
{
    int acct = add_account(account_t("family").limits(3, 20).speed(1, 2));
    int other = add_account(account_t("other"));
    const char *ips[] = {"192.168.0.21", "192.168.0.22", "192.168.0.23"};
    const char *macs[] = {"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:03"};
    auto log_in_three = [&] {
        for (int i = 0; i < 3; i++)
            add_online(online_t(ips[i], macs[i]).of(acct));
    };
    log_in_three();
    add_online(online_t("192.168.0.29", "AA:BB:CC:DD:EE:09").of(other));

    // As many users as the limit, or no limit: all stay and get their rules again.
    for (int limit : {3, 0}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        set_acct(acct, AUTH_ACCT_COL_ONLINE_LIMIT, limit);
        update_account(acct);
        EXPECT_EQ(sent(), joined({forwarded_update(acct), rate(macs[0], 1, 2), add_limit(ips[0], 20), rate(macs[1], 1, 2),
                                  add_limit(ips[1], 20), rate(macs[2], 1, 2), add_limit(ips[2], 20),
                                  forwarded_update(acct)}));
        EXPECT_EQ(online_ips().size(), 4u);
    }

    // Two of three: all three go, not only the one too many.
    set_acct(acct, AUTH_ACCT_COL_ONLINE_LIMIT, 2);
    update_account(acct);
    EXPECT_EQ(sent(), joined({forwarded_update(acct), del_limit(ips[0]), del_limit(ips[1]), del_limit(ips[2]),
                              {REPLICATED, NOTICE}, forwarded_update(acct)}));
    EXPECT_EQ(kernel_calls(), (lines_t{del_user(ips[0]), del_user(ips[1]), del_user(ips[2])}));
    EXPECT_EQ(online_ips(), lines_t{"192.168.0.29"});
}

TEST_F(AccountsTest, DisabledOrExpiredAccountLosesItsUsers)
{
    int off = add_account(account_t("off"));
    int old = add_account(account_t("old").expiring("2000-01-01"));
    int fine = add_account(account_t("fine").expiring("2999-12-31"));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(off));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02").of(old));
    add_online(online_t("192.168.0.23", "AA:BB:CC:DD:EE:03").of(fine));
    reload_account(nullptr, nullptr, 0);
    ASSERT_EQ(login("off", "secret"), AUTH_RES_OK);

    set_acct(off, AUTH_ACCT_COL_ENABLED, 0);
    update_account(off);
    update_account(old);
    update_account(fine);
    EXPECT_EQ(online_ips(), lines_t{"192.168.0.23"});
    // The account list no longer holds the disabled account: its password is now wrong.
    EXPECT_EQ(login("off", "secret"), AUTH_RES_PWD_ERR);
    EXPECT_EQ(login("old", "secret"), AUTH_RES_EXPIRED);
    EXPECT_EQ(login("fine", "wrong"), AUTH_RES_PWD_ERR);
    sent();

    // An id no account has, or fewer than 4 bytes: nothing changes.
    update_account(fine + 100);
    EXPECT_EQ(sent(), joined({forwarded_update(fine + 100), forwarded_update(fine + 100)}));
    int32_t id = fine;
    set_acct(fine, AUTH_ACCT_COL_USED_TIME, 77);
    upd_account("auth.update.account", &id, 3);
    EXPECT_EQ(acct_int(fine, AUTH_ACCT_COL_USED_TIME), 77);
    // The account table's lock was given back every time.
    EXPECT_TRUE(g_acct_tb->lock(g_acct_tb));
    EXPECT_TRUE(g_acct_tb->unlock(g_acct_tb));
}

TEST_F(AccountsTest, DeletionKicksTheUsersOfEveryId)
{
    int a = add_account(account_t("a"));
    int b = add_account(account_t("b"));
    int c = add_account(account_t("c"));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(a));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02").of(b));
    add_online(online_t("192.168.0.23", "AA:BB:CC:DD:EE:03").of(c));
    add_online(online_t("192.168.0.24", "AA:BB:CC:DD:EE:04")); // no account

    const std::string ab = std::to_string(a) + "~" + std::to_string(b);
    call(del_account, "auth.delete.account", ab);
    EXPECT_EQ(online_ips(), (lines_t{"192.168.0.23", "192.168.0.24"}));
    EXPECT_EQ(sent(), joined({del_limit("192.168.0.21"), {REPLICATED, NOTICE}, del_limit("192.168.0.22"),
                              {REPLICATED, NOTICE}, {"mesh/out/auth.delete.account " + ab + "<NUL>"}}));

    // Empty pieces are skipped; a number beyond the range of int never lands on another id
    // (4294967296 + c would wrap round to c); a piece without digits is id 0.
    const std::string odd = "~~" + std::to_string(4294967296LL + c) + "~~";
    call(del_account, "auth.delete.account", odd);
    EXPECT_EQ(online_ips(), (lines_t{"192.168.0.23", "192.168.0.24"}));
    EXPECT_EQ(sent(), lines_t{"mesh/out/auth.delete.account " + odd + "<NUL>"});
    call(del_account, "auth.delete.account", "x");
    EXPECT_EQ(online_ips(), lines_t{"192.168.0.23"});
}

TEST_F(AccountsTest, ResetDropsEveryoneAndClearsTheConnectionLimits)
{
    int acct = add_account(account_t("a"));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(acct));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02"));
    kernel_add_portal_user("192.168.0.21");
    kernel_add_portal_user("192.168.0.22");
    db_val_t code[SMSUSER_COL_NUM] = {};
    code[SMSUSER_COL_PHONE].s = "13800000001";
    code[SMSUSER_COL_CODE].s = "1234";
    ASSERT_TRUE(g_smsuser_tb->add(g_smsuser_tb, code));
    kernel_calls();

    pppoe_server(true);
    call(auth_reset_accounts, "auth.reset.account.all", "");
    EXPECT_EQ(kernel_calls(), lines_t{"km_portal_clear_auth_user"});
    EXPECT_EQ(kernel_users(), lines_t{});
    EXPECT_EQ(g_online_tb->count(g_online_tb), 0);
    EXPECT_EQ(g_smsuser_tb->count(g_smsuser_tb), 0);
    EXPECT_EQ(sent(), joined({both("api.pppoe_server op=3<NUL>"), both("api.connect_limit op=12<NUL>"),
                              {"mesh/out/auth.reset.account.all <NUL>"}}));

    // At start-up: no topic, nothing forwarded; no PPPoE request while its server is off.
    pppoe_server(false);
    auth_reset_accounts(nullptr, nullptr, 0);
    EXPECT_EQ(sent(), both("api.connect_limit op=12<NUL>"));
}

TEST_F(AccountsTest, WhiteListsAreReplacedWithWhatTheTablesHold)
{
    // No host record at all: the entries still reach the module.
    add_white(1, AUTH_WHITE_IP, "10.0.0.8");
    add_white(1, AUTH_WHITE_MAC, "AA:BB:CC:00:00:08");
    add_white(0, AUTH_WHITE_IP, "10.0.0.9");
    add_white(1, AUTH_WHITE_HOSTNAME, "printer");
    call(auth_upd_white, "auth.update.white", "");
    EXPECT_EQ(kernel_white("Ip"), lines_t{"10.0.0.8"});
    EXPECT_EQ(kernel_white("Mac"), lines_t{"AA:BB:CC:00:00:08"});
    EXPECT_EQ(sent(), lines_t{"mesh/out/auth.update.white <NUL>"});

    // A host record whose host is an enabled host-name entry passes by its MAC address; a
    // disabled entry, another name or an empty host passes nobody.
    add_white(0, AUTH_WHITE_HOSTNAME, "oldbox");
    add_white(0, AUTH_WHITE_HOSTNAME, "");
    add_host("AA:BB:CC:00:00:01", "printer");
    add_host("AA:BB:CC:00:00:02", "laptop");
    add_host("AA:BB:CC:00:00:03", "");
    add_host("AA:BB:CC:00:00:04", "oldbox");
    auth_upd_white(nullptr, nullptr, 0);
    EXPECT_EQ(kernel_white("Ip"), lines_t{"10.0.0.8"});
    EXPECT_EQ(kernel_white("Mac"), (lines_t{"AA:BB:CC:00:00:08", "AA:BB:CC:00:00:01"}));
    EXPECT_EQ(sent(), lines_t{});

    // Every entry disabled: both lists are emptied.
    g_white_tb->update(g_white_tb, "`enabled` = 0", nullptr);
    auth_upd_white(nullptr, nullptr, 0);
    EXPECT_EQ(kernel_white("Ip"), lines_t{});
    EXPECT_EQ(kernel_white("Mac"), lines_t{});
    EXPECT_EQ(kernel_calls().back(), R"(km_portal_clear_white_list {"Type":["Mac"],"Mac":[]})");
}

TEST_F(AccountsTest, HostRecordsAtStartNameEachClient)
{
    db_table_t *clients = get_usermgr_table();
    ASSERT_NE(clients, nullptr);
    clients->clear(clients);
    const struct {
        const char *mac, *hostname, *remark;
        int black;
    } rows[] = {
        {"AA:BB:CC:00:00:01", "pc1", "Study", 0},
        {"AA:BB:CC:00:00:02", "", "Bob's phone", 0},
        {"AA:BB:CC:00:00:03", "", "", 0},
        {"AA:BB:CC:00:00:04", "blocked", "", 1},
    };
    for (const auto &r : rows) {
        db_val_t v[USERMGR_COL_NUM] = {};
        for (int col = 0; col < USERMGR_COL_NUM; col++)
            if (clients->cols[col].type == DB_COL_STR)
                v[col].s = "";
        v[USERMGR_COL_MAC].s = r.mac;
        v[USERMGR_COL_HOSTNAME].s = r.hostname;
        v[USERMGR_COL_REMARK].s = r.remark;
        v[USERMGR_COL_BLACK].i = r.black;
        ASSERT_TRUE(clients->add(clients, v)) << r.mac;
    }
    add_host("AA:BB:CC:00:00:09", "stale");

    reset_hostmacs();
    EXPECT_EQ(host_records(), (lines_t{"AA:BB:CC:00:00:01=pc1", "AA:BB:CC:00:00:02=Bob's phone"}));
}

TEST_F(AccountsTest, HostNameReportsKeepOneRecordPerMac)
{
    add_white(1, AUTH_WHITE_HOSTNAME, "printer");
    call(upd_hostname, "auth.update.hostname", "aa:bb:cc:00:00:01~scanner");
    call(upd_hostname, "auth.update.hostname", "aa:bb:cc:00:00:01~printer\r\n");
    call(upd_hostname, "auth.update.hostname", "AA:BB:CC:00:00:02");
    const std::string long_name(70, 'h');
    call(upd_hostname, "auth.update.hostname", "AA:BB:CC:00:00:03~" + long_name);
    // The letter case is kept; a missing name is empty; a long one is cut to 63.
    EXPECT_EQ(host_records(), (lines_t{"aa:bb:cc:00:00:01=printer", "AA:BB:CC:00:00:02=",
                                       "AA:BB:CC:00:00:03=" + long_name.substr(0, 63)}));
    // Each report pushes the white lists with the new record, then is forwarded.
    EXPECT_EQ(kernel_white("Mac"), lines_t{"aa:bb:cc:00:00:01"});
    lines_t messages = sent();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1], "mesh/out/auth.update.hostname aa:bb:cc:00:00:01~printer\r\n<NUL>");

    // Nothing readable, or a MAC address over its width: nothing stored, nothing forwarded.
    kernel_calls();
    for (const char *bad : {"", "~printer", "AA:BB:CC:00:00:011~printer", "AA:BB:CC:00:00:0123", "bb,op=77,x=1~pc",
                            "printer~AA:BB:CC:00:00:04", "AA:BB:CC:00:00-04~pc"}) {
        call(upd_hostname, "auth.update.hostname", bad);
        EXPECT_EQ(sent(), lines_t{}) << bad;
    }
    EXPECT_EQ(host_records().size(), 3u);
    EXPECT_EQ(kernel_calls(), lines_t{});
}

// Host records are bounded: past 512 MAC addresses the least recently reported go, so
// made-up addresses neither fill the device's memory nor slow the next report down.
TEST_F(AccountsTest, HostRecordsKeepTheMostRecentlyReportedMacs)
{
    auto mac = [](int i) {
        char text[18];
        snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", i >> 8 & 0xFF, i & 0xFF);
        return std::string(text);
    };
    for (int i = 0; i < 600; i++)
        call(upd_hostname, "auth.update.hostname", mac(i) + "~h" + std::to_string(i));
    // The first one reported again is new again.
    call(upd_hostname, "auth.update.hostname", mac(0) + "~again");
    lines_t records = host_records();
    ASSERT_EQ(records.size(), 512u);
    EXPECT_EQ(std::count(records.begin(), records.end(), mac(0) + "=again"), 1);
    EXPECT_EQ(std::count(records.begin(), records.end(), mac(88) + "=h88"), 0) << "among the oldest";
    EXPECT_EQ(std::count(records.begin(), records.end(), mac(89) + "=h89"), 1);
    EXPECT_EQ(std::count(records.begin(), records.end(), mac(599) + "=h599"), 1);
}

// The bound counts records, not ids: one client reporting its name again and again (each
// report replaces its record under a new id) pushes out no other client's record.
TEST_F(AccountsTest, OneClientReportingAgainAndAgainKeepsTheOthersRecords)
{
    add_white(1, AUTH_WHITE_HOSTNAME, "printer");
    call(upd_hostname, "auth.update.hostname", "02:00:00:00:00:50~printer");
    for (int i = 0; i < 520; i++)
        call(upd_hostname, "auth.update.hostname", "02:00:00:00:00:51~laptop");
    EXPECT_EQ(host_records(), (lines_t{"02:00:00:00:00:50=printer", "02:00:00:00:00:51=laptop"}));
    EXPECT_EQ(kernel_white("Mac"), lines_t{"02:00:00:00:00:50"}) << "the printer still passes";
}

TEST_F(AccountsTest, AddressChangeMovesThePortalUsersAuthorisationAndLimit)
{
    int acct = add_account(account_t("a").limits(0, 30));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(acct));
    add_online(online_t("10.0.0.5", "AA:BB:CC:DD:EE:05").of(acct).as("PPPoE", ""));
    add_online(online_t("192.168.0.23", "AA:BB:CC:DD:EE:03")); // no account
    for (const char *ip : {"192.168.0.21", "192.168.0.23"})
        kernel_add_portal_user(ip);
    kernel_calls();

    // The old address is withdrawn and the new one authorised, so the client passes at
    // its new address and whoever gets the old one must log in.
    call(upd_userip, "auth.update.ip", "aa:bb:cc:dd:ee:01~192.168.0.41");
    EXPECT_EQ(sent(), joined({del_limit("192.168.0.21"), add_limit("192.168.0.41", 30),
                              {"mesh/out/auth.update.ip aa:bb:cc:dd:ee:01~192.168.0.41<NUL>"}}));
    EXPECT_EQ(kernel_calls(), (lines_t{del_user("192.168.0.21"), add_user("192.168.0.41")}));
    // The address it has already: the user is left alone (a withdrawal would cut its
    // open connections); the report is forwarded all the same.
    call(upd_userip, "auth.update.ip", "aa:bb:cc:dd:ee:01~192.168.0.41");
    EXPECT_EQ(sent(), lines_t{"mesh/out/auth.update.ip aa:bb:cc:dd:ee:01~192.168.0.41<NUL>"});
    EXPECT_EQ(kernel_calls(), lines_t{});

    // A user without account has no limit, but its authorisation moves too.
    call(upd_userip, "auth.update.ip", "AA:BB:CC:DD:EE:03~192.168.0.43");
    EXPECT_EQ(kernel_calls(), (lines_t{del_user("192.168.0.23"), add_user("192.168.0.43")}));
    EXPECT_EQ(kernel_users(), (lines_t{"192.168.0.41", "192.168.0.43"}));

    // A PPPoE user, and an address another user holds: nothing moves.
    call(upd_userip, "auth.update.ip", "AA:BB:CC:DD:EE:05~10.0.0.45");
    call(upd_userip, "auth.update.ip", "AA:BB:CC:DD:EE:03~192.168.0.41");
    EXPECT_EQ(sent(), (lines_t{"mesh/out/auth.update.ip AA:BB:CC:DD:EE:03~192.168.0.43<NUL>",
                               "mesh/out/auth.update.ip AA:BB:CC:DD:EE:05~10.0.0.45<NUL>",
                               "mesh/out/auth.update.ip AA:BB:CC:DD:EE:03~192.168.0.41<NUL>"}));
    EXPECT_EQ(online_ips(), (lines_t{"192.168.0.41", "10.0.0.5", "192.168.0.43"}));
    EXPECT_EQ(kernel_calls(), lines_t{});

    // Not both fields, or one over its width: nothing at all.
    for (const char *bad : {"AA:BB:CC:DD:EE:03", "AA:BB:CC:DD:EE:03~", "AA:BB:CC:DD:EE:033~192.168.0.44",
                            "AA:BB:CC:DD:EE:03~192.168.100.2001", "AA:BB:CC:DD:EE:03~9.9.9.7,op=99",
                            "bb,op=77,x=1~192.168.0.44", "AA:BB:CC:DD:EE:03~192.168.0.256"}) {
        call(upd_userip, "auth.update.ip", bad);
        EXPECT_EQ(sent(), lines_t{}) << bad;
    }
    EXPECT_EQ(online_ips(), (lines_t{"192.168.0.41", "10.0.0.5", "192.168.0.43"}));
    EXPECT_EQ(kernel_calls(), lines_t{});
}

} // namespace
