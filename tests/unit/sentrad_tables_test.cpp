// The authentication tables as other services see them, and the shared readers.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/cfg.h"
#include "platform/db_owner.h"
#include "platform/host/sim_clock.h"
#include "tables/account.h"
#include "tables/email.h"
#include "tables/host_mac.h"
#include "tables/online.h"
#include "tables/readers.h"
#include "tables/smsuser.h"
#include "tables/usermgr.h"
#include "tables/white.h"
#include "tests/support/temp_device_root.h"

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (no time_t involved).
int64_t days_from_civil(int64_t y, int m, int d)
{
    // Years are counted from March, so that a leap day is the last day of its year. January and
    // February therefore belong to the year before.
    y -= m <= 2;
    // Division rounds toward zero, so negative years are moved down first to land in the right
    // 400-year block.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Day of the year, with 1 March as 0. The 153 days of each five-month run from March give the
    // month lengths without a table: 1 January is (153 * 10 + 2) / 5 = 306.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year block has 146097 days, and 719468 moves the zero point from 1 March of year 0 to
    // 1970. For 1970-01-01 the block is 4 and the day in it 135080, so 584388 + 135080 - 719468 =
    // 0.
    return era * 146097 + doe - 719468;
}

// Moves this process's wall clock so that today is the given date (at noon).
void set_today(int y, int m, int d)
{
    // Shifts add up, so the old one must go before the new difference is taken from the real time.
    sim_clock_reset();
    // Noon leaves hours on both sides, so neither a moderate time zone offset nor the run time of
    // a test moves the date.
    int64_t target = days_from_civil(y, m, d) * 86400 + 12 * 3600;
    sim_clock_shift_wall(target - (int64_t)time(nullptr));
}

// Each table as the other services of the device know it: name, then each column as
// "name:i" (integer) or "name:s<length>", with "*" marking the unique key.
const struct {
    // The getter is kept as a function, not as its result, so that the test itself opens each
    // table and can call it twice.
    db_table_t *(*getter)(void);
    const char *name;
    const char *schema;
} table_cases[] = {
    {get_auth_acct_table, "auth-account",
     "on:i|name:s32*|password:s32|remark:s48|period type:i|period:s20|online limit:i|conn limit:i|up:i|down:i|"
     "used time:i"},
    {get_auth_ol_table, "auth-online",
     "type:s15|user id:i|username:s32|mac:s18|ip:s16*|interface:s15|start time:s20|last check:i|ppp notify:i"},
    {get_auth_white_table, "auth-white", "enabled:i|type:i|address:s64|remark:s100"},
    {get_host_mac_table, "auth-host-mac", "mac:s18*|host:s64"},
    {get_smsuser_table, "auth-smsuser", "phone:s16*|code:s4|start-time:i"},
    {get_email_table, "auth-email", "account:s64*|code:s6|share-count:i|delete-time:i"},
    {get_usermgr_table, "client",
     "MAC:s18*|IP:s16|hostname:s64|remark:s64|black:i|conn type:i|online:i|down:i|up:i|down bytes:i|on-time:i|"
     "offline time:s32|node:s50"},
};

struct column_spec {
    std::string name;
    int length = 0; // 0 for an integer column
    bool unique = false;
};

// Splits the schema at "|". An item needs a colon followed by its type letter, which is not
// checked here.
std::vector<column_spec> parse_schema(const std::string &schema)
{
    std::vector<column_spec> cols;
    size_t start = 0;
    // After the last item start is one past the size, which ends the loop.
    while (start <= schema.size()) {
        size_t end = schema.find('|', start);
        if (end == std::string::npos)
            end = schema.size();
        std::string item = schema.substr(start, end - start);
        size_t colon = item.rfind(':');
        column_spec col;
        col.name = item.substr(0, colon);
        col.unique = item.back() == '*';
        // For "name:s32*" the number starts two characters after the colon, and atoi() stops at
        // the star, giving 32. Integer columns keep length 0, which the other code uses to tell
        // the two kinds apart.
        if (item[colon + 1] == 's')
            col.length = atoi(item.c_str() + colon + 2);
        cols.push_back(col);
        start = end + 1;
    }
    return cols;
}

// A row with every string column filled to its full length with `fill` (one longer in
// column `longer`), and the number `number` + column in every integer column.
struct test_row {
    // The string values point into texts, so the row must outlive every use of values and must not
    // be copied. A temporary row passed straight to add() lives until that call is over.
    db_val_t values[DB_MAX_COLS] = {};
    std::string texts[DB_MAX_COLS];
    test_row(const std::vector<column_spec> &cols, char fill, int number, int longer = -1)
    {
        for (size_t i = 0; i < cols.size(); i++) {
            if (cols[i].length == 0) {
                // Each integer column gets a number of its own, so two swapped columns would be
                // noticed when the row is read back.
                values[i].i = number + (int)i;
                continue;
            }
            // With the default of -1 no column matches and all texts have exactly their full
            // length.
            texts[i] = std::string((size_t)cols[i].length + ((int)i == longer ? 1 : 0), fill);
            values[i].s = texts[i].c_str();
        }
    }
};

// Resets the clock before and after each test, so a shifted date does not reach another test, even
// when an assertion ends one early.
class TablesTest : public ::testing::Test {
protected:
    void SetUp() override { sim_clock_reset(); }
    void TearDown() override { sim_clock_reset(); }
};

TEST_F(TablesTest, GettersBindTheTablesAsTheDeviceKnowsThem)
{
    for (const auto &c : table_cases) {
        SCOPED_TRACE(c.name);
        const std::vector<column_spec> cols = parse_schema(c.schema);
        db_table_t *tb = c.getter();
        ASSERT_NE(tb, nullptr);
        EXPECT_EQ(c.getter(), tb) << "one handle per table, bound again on every call";
        EXPECT_STREQ(tb->name, c.name);
        ASSERT_EQ(tb->col_num, (int)cols.size());
        // Starts from an empty table, because the row counts below are exact.
        ASSERT_TRUE(tb->clear(tb));

        // Full-length texts are taken and every value reads back under its stored name.
        test_row row(cols, 'a', 100);
        ASSERT_TRUE(tb->add(tb, row.values));
        result_ptr all;
        ASSERT_TRUE(tb->all(tb, all.get()));
        ASSERT_EQ(all->col_num, (int)cols.size());
        for (size_t i = 0; i < cols.size(); i++)
            EXPECT_EQ(std::string(all->col_names[i]), cols[i].name) << "column " << i;
        int rows = 0;
        for_each_row(all.get(), [&](db_row_t *r) {
            rows++;
            for (size_t i = 0; i < cols.size(); i++) {
                if (cols[i].length)
                    EXPECT_STREQ(r->values[i].s, row.values[i].s) << cols[i].name;
                else
                    EXPECT_EQ(r->values[i].i, row.values[i].i) << cols[i].name;
            }
        });
        EXPECT_EQ(rows, 1);

        // One character more than a column holds is refused.
        for (size_t i = 0; i < cols.size(); i++) {
            if (cols[i].length) {
                // Filled with 'b', so a refusal cannot come from a clash with the 'a' row's key.
                // One column at a time is too long, which shows that each has its own limit.
                EXPECT_FALSE(tb->add(tb, test_row(cols, 'b', 200, (int)i).values)) << cols[i].name;
            }
        }

        // The unique key (and only it) refuses a second row with the same value.
        bool has_unique = false;
        for (const column_spec &col : cols)
            has_unique = has_unique || col.unique;
        // Repeats the texts of the first row with other numbers, so only the text key can cause
        // the refusal. auth-white has no unique column and takes the second row.
        bool added = tb->add(tb, test_row(cols, 'a', 300).values);
        EXPECT_EQ(added, !has_unique);
        for (size_t i = 0; i < cols.size(); i++)
            EXPECT_EQ(tb->cols[i].is_unique != 0, cols[i].unique) << cols[i].name;
        // The count also shows that the refused rows left nothing behind: 1 with a unique key, 2
        // without.
        EXPECT_EQ(tb->count(tb), has_unique ? 1 : 2);
        EXPECT_TRUE(tb->clear(tb));
    }
}

TEST_F(TablesTest, AccountExpiry)
{
    // Dates are compared by number, not as text, or "10000-01-01" would sort before 2024. Missing
    // or unreadable parts count as 0, which puts the date in the past. For hours, reaching the
    // limit is already expiry: 2 * 3600 = 7200, so 7199 passes and 7200 does not. 999999 hours are
    // 3599996400 seconds, more than an int holds, so the limit needs a wider type.
    const struct {
        int today[3];
        int period_type;
        const char *period;
        int used_time;
        int expired;
    } cases[] = {
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2024-3-5", 0, 0}, // the expiry day itself is valid
        {{2024, 3, 6}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2024-3-5", 0, 1},
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2024-03-04", 0, 1},
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2024-3", 0, 1}, // day missing: 2024-03-00
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "", 0, 1},       // 0000-00-00
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "never", 0, 1},
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, nullptr, 0, 1},
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2040-01-01", 0, 0},
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "10000-01-01", 0, 0}, // a five-digit year is later
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "99999999999-1-1", 0, 0},
        // Past 2038, where a 32-bit time_t would have wrapped.
        {{2040, 2, 29}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2040-02-29", 0, 0},
        {{2040, 2, 29}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2040-2-28", 0, 1},
        {{2040, 2, 29}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2040-03-01", 0, 0},
        {{2040, 2, 29}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2038-01-19", 0, 1},
        {{2106, 2, 8}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2106-02-07", 0, 1}, // past 32-bit unsigned too
        {{2106, 2, 8}, AUTH_ACCT_PERIOD_TYPE_EXPIRY, "2106-02-08", 0, 0},
        // Hours of on-line time.
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_PERIOD, "2", 7199, 0},
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_PERIOD, "2", 7200, 1},
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_PERIOD, "2 hours", 7200, 1},
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_PERIOD, "abc", 0, 1}, // 0 hours
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_PERIOD, "999999", INT_MAX, 0}, // beyond int in seconds
        // Other types never expire.
        {{2024, 3, 5}, AUTH_ACCT_PERIOD_TYPE_FOREVER, "2000-01-01", INT_MAX, 0},
        {{2024, 3, 5}, 0, "2000-01-01", INT_MAX, 0},
        {{2024, 3, 5}, 7, "1", INT_MAX, 0},
    };
    for (const auto &c : cases) {
        set_today(c.today[0], c.today[1], c.today[2]);
        // A row is an array indexed by column number. Only the three columns set here differ from
        // zero.
        db_val_t values[AUTH_ACCT_COL_NUM] = {};
        values[AUTH_ACCT_COL_PERIOD_TYPE].i = c.period_type;
        values[AUTH_ACCT_COL_PERIOD].s = c.period;
        values[AUTH_ACCT_COL_USED_TIME].i = c.used_time;
        EXPECT_EQ(auth_acct_is_expired(values), c.expired)
            << "today " << c.today[0] << "-" << c.today[1] << "-" << c.today[2] << ", type " << c.period_type
            << ", period \"" << (c.period ? c.period : "(null)") << "\", used " << c.used_time;
    }
    // A null row counts as not expired, so a caller cannot take 0 as proof that the account
    // exists.
    EXPECT_EQ(auth_acct_is_expired(nullptr), 0);
}

// The same row turns from valid to expired with no change to it, so the date must be read anew on
// each call. The second shift adds to the one from set_today(), which gives noon on the following
// day.
TEST_F(TablesTest, ExpiryFollowsTheShiftedWallClock)
{
    db_val_t values[AUTH_ACCT_COL_NUM] = {};
    values[AUTH_ACCT_COL_PERIOD_TYPE].i = AUTH_ACCT_PERIOD_TYPE_EXPIRY;
    values[AUTH_ACCT_COL_PERIOD].s = "2039-12-31";
    set_today(2039, 12, 31);
    EXPECT_EQ(auth_acct_is_expired(values), 0);
    sim_clock_shift_wall(86400); // the next day, 2040-01-01
    EXPECT_EQ(auth_acct_is_expired(values), 1);
}

TEST_F(TablesTest, PppoeServerSwitch)
{
    // A leading "1" switches it on, whatever follows: "10" and "1;pppoe;10" both count. A space
    // before it is not skipped.
    const struct {
        const char *value;
        int enabled;
    } cases[] = {{"1", 1}, {"1;pppoe;10", 1}, {"10", 1}, {"0", 0}, {"", 0}, {" 1", 0}, {"yes", 0}};
    for (const auto &c : cases) {
        prod_cfm_set_val("pppoeserver.info", c.value);
        EXPECT_EQ(pppoes_is_enabled(), c.enabled) << "\"" << c.value << "\"";
    }
}

TEST_F(TablesTest, SmsProviderOutsideItsRangeIsTheFirst)
{
    // The range runs from 1 to SMS_PROVIDER_MAX, which is 4 and is itself accepted. Values on
    // either side fall back to SMS_PROVIDER_JXT and are not moved to the nearest end.
    const struct {
        int value, provider;
    } cases[] = {{0, SMS_PROVIDER_JXT},   {5, SMS_PROVIDER_JXT},    {-1, SMS_PROVIDER_JXT},
                 {1, SMS_PROVIDER_JXT},   {2, SMS_PROVIDER_NEXMO}, {3, SMS_PROVIDER_CUSTOM},
                 {4, SMS_PROVIDER_MAX}};
    for (const auto &c : cases) {
        prod_cfm_set_int_val("portal.sms.provider", c.value);
        EXPECT_EQ(get_sms_provider(), c.provider) << c.value;
    }
}

TEST_F(TablesTest, RedirectPageOfTheAdvertisementType)
{
    // Types without a page give an empty string and not null, since EXPECT_STREQ tells the two
    // apart. With an empty page the redirect's query follows the slash after the address directly.
    const struct {
        int type;
        const char *url;
    } cases[] = {{0, ""},
                 {1, "authManage/web_show.html"},
                 {2, "cloud_web/index.html"},
                 {3, "zelnet/portal_zelnet.html"},
                 {4, ""},
                 {-1, ""}};
    for (const auto &c : cases) {
        prod_cfm_set_int_val("ad.type", c.type);
        EXPECT_STREQ(get_portal_rd_url(), c.url) << c.type;
    }
}

} // namespace
