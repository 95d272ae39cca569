// Fixture of the component tests of sentrad's core: the handlers are called directly on
// the test's thread, in a device root of its own with a private broker, the bus loop
// running (so what the handlers publish reaches the broker), the portal module stand-in
// loaded, and the daemon's tables open and empty.
//
// Only for tests that link sentrad's library (sentrad_*_test.cpp): header only, since
// the test support library does not link it.
#pragma once

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bus.h"
#include "platform/db_owner.h"
#include "sentrad/sentrad.h"
#include "tables/account.h"
#include "tables/email.h"
#include "tables/host_mac.h"
#include "tables/online.h"
#include "tables/smsuser.h"
#include "tables/white.h"
#include "tests/support/broker.h"
#include "tests/support/bus_client.h"
#include "tests/support/bus_loop.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/portal_module.h"

namespace sentrad_test {

using lines_t = std::vector<std::string>;

// A bus message as "<topic> <payload>", each NUL byte shown as "<NUL>"; a message without
// payload as its topic alone.
inline std::string shown(const testsupport::BusMessage &m)
{
    if (m.payload.empty())
        return m.topic;
    std::string out = m.topic + " ";
    for (char c : m.payload)
        out += c ? std::string(1, c) : std::string("<NUL>");
    return out;
}

using testsupport::log_lines;

// The log lines `body` wrote.
inline lines_t logged(const std::function<void()> &body)
{
    return log_lines(testsupport::stderr_of(body));
}

// An account row as the web configuration server writes it:
// account_t("guest").speed(100, 200).limits(2, 50).expiring("2024-03-05").
struct account_t {
    explicit account_t(const char *account_name) : name(account_name) {}
    account_t &pass(const char *text) { password = text; return *this; }
    account_t &disabled() { on = 0; return *this; }
    account_t &speed(int up_rate, int down_rate) { up = up_rate; down = down_rate; return *this; }
    account_t &limits(int users, int connections) { online_limit = users; conn_limit = connections; return *this; }
    // "period" hours of on-line time, of which `used_seconds` are used.
    account_t &hours(const char *hours_text, int used_seconds)
    {
        period_type = AUTH_ACCT_PERIOD_TYPE_PERIOD;
        period = hours_text;
        used_time = used_seconds;
        return *this;
    }
    // Valid up to and including the date.
    account_t &expiring(const char *date)
    {
        period_type = AUTH_ACCT_PERIOD_TYPE_EXPIRY;
        period = date;
        return *this;
    }

    const char *name;
    const char *password = "secret";
    int on = 1;
    int period_type = AUTH_ACCT_PERIOD_TYPE_FOREVER;
    const char *period = "";
    int online_limit = 0;
    int conn_limit = 0;
    int up = 0;
    int down = 0;
    int used_time = 0;
};

// An on-line row as a login leaves it: online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(3).
struct online_t {
    online_t(const char *ip_text, const char *mac_text) : ip(ip_text), mac(mac_text) {}
    online_t &of(int account_id) { user_id = account_id; return *this; }
    online_t &as(const char *login_type, const char *interface) { type = login_type; intf = interface; return *this; }
    online_t &named(const char *name) { username = name; return *this; }
    online_t &checked_at(int uptime) { last_check = uptime; return *this; }

    const char *ip;
    const char *mac;
    const char *type = "Web";
    int user_id = 0;
    const char *username = "";
    const char *intf = "br0";
    int last_check = 0;
};

class SentradCoreTest : public testsupport::BrokerTest {
protected:
    void SetUp() override
    {
        BrokerTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(module_.prepare());
        ASSERT_TRUE(module_.load());
        ASSERT_TRUE(open_tables());
        for (db_table_t *tb : {g_acct_tb, g_online_tb, g_white_tb, g_hostmac_tb, g_smsuser_tb, g_emailuser_tb})
            tb->clear(tb);
        loop_.start();
        ASSERT_TRUE(loop_.wait_ready());
        client_ = std::make_unique<testsupport::BusClient>();
        ASSERT_TRUE(client_->connected());
        ASSERT_TRUE(client_->subscribe("#"));
        module_.portalmod({"clear-calls"});
    }

    void TearDown() override
    {
        loop_.stop();
        client_.reset();
        module_.remove();
        BrokerTest::TearDown();
    }

    // What this process published (bus and mesh) since the last look, in order: a marker
    // published now comes back after everything published before it.
    lines_t sent()
    {
        std::string mark = std::to_string(++marks_);
        verezar_publish("test.mark", mark.data(), (unsigned int)mark.size());
        lines_t out;
        for (;;) {
            auto m = client_->wait_for("#", std::chrono::seconds(5));
            if (!m) {
                ADD_FAILURE() << "the marker did not come back";
                return out;
            }
            if (m->topic == "test.mark" && m->payload == mark)
                return out;
            if (m->topic.compare(0, 5, "test.") != 0)
                out.push_back(shown(*m));
        }
    }

    // The calls the portal module received since the last look.
    lines_t kernel_calls()
    {
        lines_t calls = module_.calls();
        module_.portalmod({"clear-calls"});
        return calls;
    }

    // The addresses the module lets pass, in its order.
    lines_t kernel_users() { return module_.users(); }

    // A white list of the module ("Ip" or "Mac").
    lines_t kernel_white(const char *kind)
    {
        lines_t out;
        portal_json state = module_.state();
        const cJSON *item;
        cJSON_ArrayForEach(item, cJSON_GetObjectItem(cJSON_GetObjectItem(state.get(), "White"), kind))
        {
            out.push_back(cJSON_IsString(item) ? item->valuestring : "?");
        }
        return out;
    }

    // Adds an account row; its id.
    int add_account(const account_t &a)
    {
        db_val_t v[AUTH_ACCT_COL_NUM] = {};
        v[AUTH_ACCT_COL_ENABLED].i = a.on;
        v[AUTH_ACCT_COL_USERNAME].s = a.name;
        v[AUTH_ACCT_COL_PASSWORD].s = a.password;
        v[AUTH_ACCT_COL_REMARK].s = "";
        v[AUTH_ACCT_COL_PERIOD_TYPE].i = a.period_type;
        v[AUTH_ACCT_COL_PERIOD].s = a.period;
        v[AUTH_ACCT_COL_ONLINE_LIMIT].i = a.online_limit;
        v[AUTH_ACCT_COL_CONNECT_LIMIT].i = a.conn_limit;
        v[AUTH_ACCT_COL_UP_SPEED].i = a.up;
        v[AUTH_ACCT_COL_DOWN_SPEED].i = a.down;
        v[AUTH_ACCT_COL_USED_TIME].i = a.used_time;
        EXPECT_TRUE(g_acct_tb->add(g_acct_tb, v)) << a.name;
        row_ptr row(g_acct_tb->find(g_acct_tb, AUTH_ACCT_COL_USERNAME, db_str(a.name)));
        return row ? row->id : -1;
    }

    // Adds an on-line row; its id.
    int add_online(const online_t &u)
    {
        db_val_t v[OL_COL_NUM] = {};
        v[AUTH_OL_COL_TYPE].s = u.type;
        v[AUTH_OL_COL_USER_ID].i = u.user_id;
        v[AUTH_OL_COL_USERNAME].s = u.username;
        v[AUTH_OL_COL_MAC].s = u.mac;
        v[AUTH_OL_COL_IP].s = u.ip;
        v[AUTH_OL_COL_INTF].s = u.intf;
        v[AUTH_OL_COL_START_TIME].s = "2024-03-05 10:00:00";
        v[AUTH_OL_COL_LAST_CHECK].i = u.last_check;
        EXPECT_TRUE(g_online_tb->add(g_online_tb, v)) << u.ip;
        row_ptr row(g_online_tb->find(g_online_tb, AUTH_OL_COL_IP, db_str(u.ip)));
        return row ? row->id : -1;
    }

    // The IP addresses of the on-line rows, in the store's order.
    lines_t online_ips() { return column_texts(g_online_tb, AUTH_OL_COL_IP); }

    // One column of every row of a table, as text.
    static lines_t column_texts(db_table_t *tb, int col)
    {
        lines_t out;
        result_ptr rows;
        if (!tb->all(tb, rows.get()))
            return {"(query failed)"};
        for_each_row(rows.get(), [&](db_row_t *row) {
            const db_col_t &c = tb->cols[col];
            out.push_back(c.type == DB_COL_STR ? std::string(row->values[col].s)
                                               : std::to_string(row->values[col].i));
        });
        return out;
    }

    // An account's integer column.
    static int acct_int(int id, int col)
    {
        row_ptr row(g_acct_tb->get(g_acct_tb, id));
        return row ? row->values[col].i : -1;
    }

    portal_module_fixture module_;
    testsupport::BusLoop loop_;
    std::unique_ptr<testsupport::BusClient> client_;

private:
    int marks_ = 0;
};

} // namespace sentrad_test
