// Texts from bus payloads: which address texts pass (their log form: log_text_test.cpp).
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "sentrad/payload_text.h"

namespace {

TEST(PayloadText, OnlyDottedAddressesPass)
{
    for (const char *good : {"192.168.0.1", "0.0.0.0", "255.255.255.255", "9.9.9.7"})
        EXPECT_TRUE(ip_text_valid(good)) << good;
    for (const char *bad : {"", "9.9.9.7,op=99", "192.168.0.256", "192.168.0", "192.168.0.1.2", " 192.168.0.1",
                            "192.168.0.1 ", "0x7f.0.0.1", "192.168.000.001", "1.2.3.4~5", "fe80::1"})
        EXPECT_FALSE(ip_text_valid(bad)) << bad;
    EXPECT_FALSE(ip_text_valid(nullptr));

    // Either separator and either case pass, but not two separators in one address. The text is
    // judged only, not rewritten.
    for (const char *good : {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff", "02-00-00-00-00-17"})
        EXPECT_TRUE(mac_text_valid(good)) << good;
    for (const char *bad : {"", "bb,op=77,x=1", "AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00", "AA:BB:CC:DD:EE:F",
                            "AA:BB:CC-DD:EE:FF", "GG:BB:CC:DD:EE:FF", "XXX"})
        EXPECT_FALSE(mac_text_valid(bad)) << bad;
    EXPECT_FALSE(mac_text_valid(nullptr));
}

} // namespace
