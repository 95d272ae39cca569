// The shiftable clocks: uptime and dates moved by this process's shift and by the
// device's shift file, across minute, day, month and year edges, and past 2038 (this
// runs on the 32-bit target too, where time_t has 32 bits).
#include "platform/host/sim_clock.h"
#include "platform/util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/host/host_files.h"
#include "tests/support/device.h"
#include "tests/support/temp_device_root.h"

namespace {

// The file of a device path in this process's device root.
std::string test_path(const std::string &device_path) { return test_root::device_root() + device_path; }

int64_t real_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec;
}

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC0", 1);
        tzset();
        sim_clock_reset();
        unlink(test_path("/var/sim/clock").c_str());
    }
    void TearDown() override { sim_clock_reset(); }

    // Shifts this process's wall clock to the instant `target` (seconds since 1970 UTC)
    // and returns get_datetime_str(), that instant in the local zone; retried when the
    // real second ticked in between, so the result is exact.
    std::string datetime_at(int64_t target, std::string *date = nullptr)
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            sim_clock_reset();
            int64_t before = real_now();
            sim_clock_shift_wall(target - before);
            std::string datetime = get_datetime_str();
            std::string day = get_date_str();
            if (real_now() == before) {
                if (date)
                    *date = day;
                return datetime;
            }
        }
        ADD_FAILURE() << "the real clock kept ticking";
        return std::string();
    }
};

TEST_F(ClockTest, WallShiftCrossesMinuteDayMonthAndYearEdges)
{
    const struct {
        int64_t at;
        const char *before, *after; // at `at` and one second later
    } cases[] = {
        {INT64_C(1782820859), "2026-06-30 12:00:59", "2026-06-30 12:01:00"},
        {INT64_C(946684799), "1999-12-31 23:59:59", "2000-01-01 00:00:00"},
        {INT64_C(1709164799), "2024-02-28 23:59:59", "2024-02-29 00:00:00"}, // leap year
        {INT64_C(2147483647), "2038-01-19 03:14:07", "2038-01-19 03:14:08"}, // 32-bit time_t ends
        {INT64_C(2208988799), "2039-12-31 23:59:59", "2040-01-01 00:00:00"},
        {INT64_C(4107542399), "2100-02-28 23:59:59", "2100-03-01 00:00:00"}, // century, no leap day
        {INT64_C(13574563199), "2400-02-28 23:59:59", "2400-02-29 00:00:00"}, // 400 years, leap day
    };
    for (const auto &c : cases) {
        std::string date;
        EXPECT_EQ(datetime_at(c.at, &date), c.before);
        EXPECT_EQ(date, std::string(c.before).substr(0, 10));
        EXPECT_EQ(datetime_at(c.at + 1, &date), c.after);
        EXPECT_EQ(date, std::string(c.after).substr(0, 10));
    }
}

TEST_F(ClockTest, DatesAreLocalTime)
{
    setenv("TZ", "XYZ-2", 1); // two hours east of UTC, no daylight saving
    tzset();
    // The instant 2039-12-31 23:59:59 UTC, two hours east.
    EXPECT_EQ(datetime_at(INT64_C(2208988799)), "2040-01-01 01:59:59");
    sim_clock_reset();
    // The same real instant seen in UTC and two hours east.
    for (int attempt = 0; attempt < 5; attempt++) {
        int64_t before = real_now();
        std::string east = get_datetime_str();
        setenv("TZ", "UTC0", 1);
        tzset();
        std::string utc = get_datetime_str();
        setenv("TZ", "XYZ-2", 1);
        tzset();
        if (real_now() != before)
            continue;
        struct tm tm = {};
        time_t t = (time_t)before;
        gmtime_r(&t, &tm);
        char expected[32];
        strftime(expected, sizeof(expected), "%Y-%m-%d %H:%M:%S", &tm);
        EXPECT_EQ(utc, expected);
        t += 2 * 3600;
        gmtime_r(&t, &tm);
        strftime(expected, sizeof(expected), "%Y-%m-%d %H:%M:%S", &tm);
        EXPECT_EQ(east, expected);
        return;
    }
    FAIL() << "the real clock kept ticking";
}

TEST_F(ClockTest, UptimeFollowsOwnAndDeviceShifts)
{
    int64_t start = get_sys_uptime();
    EXPECT_GE(start, 0);
    sim_clock_shift_uptime(3600);
    int64_t later = get_sys_uptime();
    EXPECT_GE(later - start, 3600);
    EXPECT_LE(later - start, 3601);

    // The device's shift adds to the process's own, and each change of the file is
    // seen at the next reading.
    ASSERT_EQ(sim_clock_file_shift(29, 0), 0);
    int64_t shifted = get_sys_uptime();
    EXPECT_GE(shifted - later, 29);
    EXPECT_LE(shifted - later, 30);
    ASSERT_EQ(sim_clock_file_shift(1, 0), 0);
    EXPECT_GE(get_sys_uptime() - later, 30);
    int64_t up = 0, wall = 0;
    ASSERT_EQ(sim_clock_file_read(&up, &wall), 0);
    EXPECT_EQ(up, 30);
    EXPECT_EQ(wall, 0);

    sim_clock_reset();
    EXPECT_LE(get_sys_uptime() - start, 31);
    EXPECT_GE(get_sys_uptime() - start, 30);
}

// The shift file's folder is watched so that readings need not look at the file: every
// change is still seen at the next reading, when the folder is taken away and made
// again, and when a child process (which inherits the watch) reads and shifts too.
TEST_F(ClockTest, EveryChangeIsSeenAtTheNextReadingWhateverHappensToTheFolder)
{
    int64_t start = get_sys_uptime();
    auto began = std::chrono::steady_clock::now();
    // Beside the shifts, only the real seconds that went by (many on a slow machine).
    auto went_by = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    };
    for (int step = 1; step <= 20; step++) {
        ASSERT_EQ(sim_clock_file_shift(10, 0), 0);
        int64_t moved = get_sys_uptime() - start;
        ASSERT_GE(moved, 10 * step) << "step " << step;
        ASSERT_LE(moved, 10 * step + went_by() + 1) << "step " << step;
    }

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Readings of the child must not take the parent's notice of the child's shift.
        bool ok = get_sys_uptime() - start >= 200 && sim_clock_file_shift(50, 0) == 0 &&
                  get_sys_uptime() - start >= 250;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(get_sys_uptime() - start, 250) << "the child's shift";
    EXPECT_LE(get_sys_uptime() - start, 250 + went_by() + 1);

    std::string dir = test_path("/var/sim");
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    EXPECT_LE(get_sys_uptime() - start, went_by() + 1) << "no file, no shift";
    ASSERT_EQ(system(("mkdir '" + dir + "'").c_str()), 0);
    ASSERT_TRUE(host::write_file_atomic(test_path("/var/sim/clock"), "500 0\n"));
    EXPECT_GE(get_sys_uptime() - start, 500) << "a new folder, not yet watched";
    ASSERT_TRUE(host::write_file_atomic(test_path("/var/sim/clock"), "600 0\n"));
    EXPECT_GE(get_sys_uptime() - start, 600);
}

TEST_F(ClockTest, DeviceWallShiftMovesTheDate)
{
    std::string today = datetime_at(INT64_C(2208988799));
    ASSERT_EQ(today, "2039-12-31 23:59:59");
    // A day later through the device's file, this process's own shift still in place.
    ASSERT_EQ(sim_clock_file_shift(0, 86400), 0);
    std::string date = get_date_str();
    EXPECT_TRUE(date == "2040-01-01" || date == "2040-01-02") << date; // one real second may pass
    EXPECT_EQ(get_datetime_str()[10], ' ');

    // A file that is not two numbers is no shift at all.
    ASSERT_TRUE(host::write_file_atomic(test_path("/var/sim/clock"), "tomorrow\n"));
    int64_t up = -1, wall = -1;
    EXPECT_EQ(sim_clock_file_read(&up, &wall), -1);
    date = get_date_str();
    EXPECT_TRUE(date == "2039-12-31" || date == "2040-01-01") << date;
}

TEST_F(ClockTest, DevclockShiftsTheDeviceForOtherProcesses)
{
    std::string devclock = std::string(TEST_EXEC_PREFIX) + " " + BUILD_DIR + "/devsim/devclock";
    int64_t start = get_sys_uptime();
    ASSERT_EQ(system((devclock + " uptime +7200 >/dev/null").c_str()), 0);
    EXPECT_GE(get_sys_uptime() - start, 7200);
    EXPECT_NE(system((devclock + " uptime -5 2>/dev/null").c_str()), 0); // never backwards
    EXPECT_NE(system((devclock + " wall soon 2>/dev/null").c_str()), 0);
    ASSERT_EQ(system((devclock + " wall -86400 >/dev/null").c_str()), 0);
    int64_t up = 0, wall = 0;
    ASSERT_EQ(sim_clock_file_read(&up, &wall), 0);
    EXPECT_EQ(up, 7200);
    EXPECT_EQ(wall, -86400);
    ASSERT_EQ(system((devclock + " reset >/dev/null").c_str()), 0);
    ASSERT_EQ(sim_clock_file_read(&up, &wall), 0);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(wall, 0);
}

} // namespace
