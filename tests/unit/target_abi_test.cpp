// What the daemons assume of the device's 32-bit ARM target, checked on every build (the
// armhf tree runs this under qemu-arm): table values are 8 bytes whatever the size of
// long or a pointer, the account id of a bus payload is 4 bytes in the device's byte
// order, and times are 64-bit so dates past January 2038 neither wrap nor truncate.
#include "platform/db.h"
#include "platform/host/sim_clock.h"
#include "platform/util.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

TEST(TargetAbi, TableValueHoldsA64BitNumberInEightBytes)
{
    // A BIGINT column stores dates and byte counts: the value slot must be 8 bytes on the
    // device, where long and pointers are 4, and keep all 64 bits.
    EXPECT_EQ(sizeof(db_val_t), 8u);
    db_val_t v;
    memset(&v, 0, sizeof(v));
    v.l = INT64_C(4102444800); // 2100-01-01 00:00:00 UTC
    db_val_t copy;
    memcpy(&copy, &v, sizeof(copy));
    EXPECT_EQ(copy.l, INT64_C(4102444800));
}

TEST(TargetAbi, AccountIdPayloadIsFourBytesInDeviceOrder)
{
    // The web server on the device sends the row id as the raw bytes of its int; the
    // device is little-endian.  The payload may sit at any address: read with memcpy.
    const struct {
        unsigned char bytes[4];
        int32_t id;
    } cases[] = {
        {{0x01, 0x00, 0x00, 0x00}, 1},
        {{0x39, 0x30, 0x00, 0x00}, 12345},
        {{0x04, 0x03, 0x02, 0x01}, 0x01020304},
        {{0xff, 0xff, 0xff, 0x7f}, INT32_MAX},
        {{0xff, 0xff, 0xff, 0xff}, -1},
    };
    for (const auto &c : cases) {
        unsigned char payload[1 + sizeof(c.bytes) + 1] = {0};
        memcpy(payload + 1, c.bytes, sizeof(c.bytes)); // odd address on purpose
        int32_t id = 0;
        memcpy(&id, payload + 1, sizeof(id));
        EXPECT_EQ(id, c.id) << "bytes " << int(c.bytes[0]) << " " << int(c.bytes[1]) << " " << int(c.bytes[2])
                            << " " << int(c.bytes[3]);

        unsigned char sent[sizeof(int32_t)];
        memcpy(sent, &c.id, sizeof(sent));
        EXPECT_EQ(memcmp(sent, c.bytes, sizeof(sent)), 0) << "id " << c.id;
    }
}

class TargetClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC0", 1);
        tzset();
        sim_clock_reset();
    }
    void TearDown() override { sim_clock_reset(); }
};

TEST_F(TargetClock, UptimeIsNotCutTo32Bits)
{
    const int64_t start = get_sys_uptime();
    sim_clock_shift_uptime(INT64_C(50) * 86400); // past the 32-bit millisecond wrap
    EXPECT_GE(get_sys_uptime() - start, INT64_C(50) * 86400);
    sim_clock_shift_uptime(INT64_C(1) << 32); // past 32-bit seconds
    EXPECT_GE(get_sys_uptime() - start, (INT64_C(1) << 32) + INT64_C(50) * 86400);
}

TEST_F(TargetClock, DatesOnBothSidesOf2038)
{
    // Noon of each day, so the real clock ticking during the test cannot move the date.
    const struct {
        int64_t wall;
        const char *date;
    } cases[] = {
        {INT64_C(2147385600) + 43200, "2038-01-18"},
        {INT64_C(2147472000) + 43200, "2038-01-19"}, // 32-bit time_t ends at 03:14:07
        {INT64_C(2147558400) + 43200, "2038-01-20"},
        {INT64_C(4102444800) + 43200, "2100-01-01"},
    };
    for (const auto &c : cases) {
        sim_clock_reset();
        struct timespec now;
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
        sim_clock_shift_wall(c.wall - (int64_t)now.tv_sec);
        EXPECT_STREQ(get_date_str(), c.date) << "wall " << (long long)c.wall;
    }
    sim_clock_reset();
    struct timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    sim_clock_shift_wall(INT64_C(2147483647) + 1 - (int64_t)now.tv_sec);
    EXPECT_EQ(strncmp(get_datetime_str(), "2038-01-19 03:14:", 17), 0) << get_datetime_str();
}

} // namespace
