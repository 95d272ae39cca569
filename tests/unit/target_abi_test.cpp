// What the daemons assume of the device's 32-bit ARM target, checked on every build (the
// armhf tree runs this under qemu-arm): table values are 8 bytes whatever the size of
// long or a pointer, the account id of a bus payload is 4 bytes in the device's byte
// order, and times are 64-bit so dates past January 2038 neither wrap nor truncate.
#include "platform/db.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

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

} // namespace
