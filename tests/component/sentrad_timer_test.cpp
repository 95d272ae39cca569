// The one-minute timer's gate, on a shifted uptime.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/db_owner.h"
#include "platform/host/sim_clock.h"
#include "platform/util.h"
#include "sentrad/sentrad.h"
#include "tables/account.h"
#include "tables/online.h"
#include "tests/support/temp_device_root.h"

namespace {

// Calls the timer at exactly `uptime`, retrying when the real second turns over during
// the call; whether it ran (last_check moved).
bool timer_runs_at(int64_t uptime)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        sim_clock_shift_uptime(uptime - get_sys_uptime());
        int64_t before_check = last_check;
        int64_t before = get_sys_uptime();
        if (before != uptime)
            continue;
        timer_handler(nullptr, nullptr, 0);
        if (get_sys_uptime() != before) {
            last_check = before_check; // a run that did happen must not gate the retry
            continue;
        }
        if (last_check != before_check) {
            EXPECT_EQ(last_check, uptime) << "last_check is the uptime at the start of the run";
            return true;
        }
        return false;
    }
    ADD_FAILURE() << "the clock did not hold still";
    return false;
}

TEST(SentradTimer, RunsOncePerMinuteOfUptime)
{
    // The timer's work runs on the tables; here they are empty.
    g_acct_tb = get_auth_acct_table();
    g_online_tb = get_auth_ol_table();
    ASSERT_TRUE(g_acct_tb && g_online_tb);
    sim_clock_reset();
    last_check = 0;
    // The first run waits for an uptime of 60 seconds.
    EXPECT_FALSE(timer_runs_at(59));
    EXPECT_TRUE(timer_runs_at(60));
    // Then 59 seconds after a run are too few, 60 enough.
    EXPECT_FALSE(timer_runs_at(60 + 59));
    EXPECT_TRUE(timer_runs_at(60 + 60));
    EXPECT_FALSE(timer_runs_at(120 + 1));
    // A late call counts from its own run, not from the one it missed.
    EXPECT_TRUE(timer_runs_at(120 + 200));
    EXPECT_FALSE(timer_runs_at(320 + 59));
    EXPECT_TRUE(timer_runs_at(320 + 3600));
    sim_clock_reset();
}

// The bus calls the timer every 60 seconds.  A run whose work ends in a later second than
// it began must not make the next call seem too early: the next minute runs too.
TEST(SentradTimer, RunThatEndsInALaterSecondDoesNotSkipTheNextMinute)
{
    g_acct_tb = get_auth_acct_table();
    g_online_tb = get_auth_ol_table();
    ASSERT_TRUE(g_acct_tb && g_online_tb);
    // A spent time-limited account: the run's charging takes the account table's lock,
    // and the expiry scan drops its users.
    db_val_t v[AUTH_ACCT_COL_NUM] = {};
    v[AUTH_ACCT_COL_ENABLED].i = 1;
    v[AUTH_ACCT_COL_USERNAME].s = "spent";
    v[AUTH_ACCT_COL_PASSWORD].s = "pw";
    v[AUTH_ACCT_COL_REMARK].s = "";
    v[AUTH_ACCT_COL_PERIOD_TYPE].i = AUTH_ACCT_PERIOD_TYPE_PERIOD;
    v[AUTH_ACCT_COL_PERIOD].s = "1";
    v[AUTH_ACCT_COL_USED_TIME].i = 3600;
    ASSERT_TRUE(g_acct_tb->add(g_acct_tb, v));
    row_ptr acct(g_acct_tb->find(g_acct_tb, AUTH_ACCT_COL_USERNAME, db_str("spent")));
    ASSERT_TRUE(acct);
    sim_clock_reset();
    sim_clock_shift_uptime(1000 - get_sys_uptime());
    last_check = 0;

    // The run is held at the lock while 30 seconds of uptime pass.
    ASSERT_TRUE(g_acct_tb->lock(g_acct_tb));
    const int64_t start = get_sys_uptime();
    std::thread run([] { timer_handler(nullptr, nullptr, 0); });
    usleep(300 * 1000);
    sim_clock_shift_uptime(30);
    g_acct_tb->unlock(g_acct_tb);
    run.join();
    EXPECT_GE(last_check, start);
    EXPECT_LE(last_check, start + 1);

    // A user of the spent account turns up (from another node, say).
    db_val_t u[OL_COL_NUM] = {};
    u[AUTH_OL_COL_TYPE].s = "Web";
    u[AUTH_OL_COL_USER_ID].i = acct->id;
    u[AUTH_OL_COL_USERNAME].s = "spent";
    u[AUTH_OL_COL_MAC].s = "AA:BB:CC:DD:EE:01";
    u[AUTH_OL_COL_IP].s = "192.168.0.21";
    u[AUTH_OL_COL_INTF].s = "br0";
    u[AUTH_OL_COL_START_TIME].s = "";
    u[AUTH_OL_COL_LAST_CHECK].i = (int)get_sys_uptime();
    ASSERT_TRUE(g_online_tb->add(g_online_tb, u));

    // The bus's next call, 60 seconds after the last one began, does the work, the
    // expiry scan included.
    sim_clock_shift_uptime(start + 61 - get_sys_uptime());
    int64_t before = last_check;
    timer_handler(nullptr, nullptr, 0);
    EXPECT_GT(last_check, before) << "the minute after a long run was skipped";
    EXPECT_EQ(g_online_tb->count_by(g_online_tb, AUTH_OL_COL_USER_ID, db_int(acct->id)), 0)
        << "the expiry scan skipped the minute";
    sim_clock_reset();
}

} // namespace
