// The one-minute timer's gate, on a shifted uptime.
#include <gtest/gtest.h>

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
            EXPECT_EQ(last_check, uptime) << "last_check is the uptime after the run";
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

} // namespace
