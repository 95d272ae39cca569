// What the portal module takes from a document before any of it reaches nftables, and
// how the URL white list's names are looked up in the device's name files.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "tests/support/temp_device_root.h"
#include "devsim/portalmod/entries.h"
#include "devsim/portalmod/names.h"

namespace {

using namespace portalmod;

TEST(PortalModEntries, AddressesAreTakenInTheirCanonicalFormOnly)
{
    const struct {
        const char *text;
        const char *canonical;
    } cases[] = {
        {"192.168.0.5", "192.168.0.5"}, {"0.0.0.0", "0.0.0.0"},       {"255.255.255.255", "255.255.255.255"},
        {"192.168.0.256", ""},          {"192.168.0", ""},             {"1.2.3.4 ", ""},
        {"1.2.3.4; flush ruleset", ""}, {"1.2.3.4\n", ""},             {"", ""},
        {"01.2.3.4", ""},               {"1234567890123456", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(canonical_ipv4(c.text), c.canonical) << c.text;
    EXPECT_EQ(canonical_ipv4(nullptr), "");
}

// valid_mac() only judges a text and takes colons alone, in either case. canonical_mac() also
// takes dashes, but one separator throughout, and returns the upper-case colon form or an empty
// string.
TEST(PortalModEntries, MacsAndInterfaceNames)
{
    for (const char *good : {"AA:BB:CC:00:11:22", "aa:bb:cc:dd:ee:ff"})
        EXPECT_TRUE(valid_mac(good)) << good;
    for (const char *bad : {"AA:BB:CC:00:11", "AA-BB-CC-00-11-22", "AA:BB:CC:00:11:2G", "AA:BB:CC:00:11:22 ",
                            "AA:BB:CC:00:1\":22", ""})
        EXPECT_FALSE(valid_mac(bad)) << bad;
    // A temporary pass's MAC address: either separator, one form.
    const struct {
        const char *text, *canonical;
    } macs[] = {{"aa:bb:cc:00:11:2f", "AA:BB:CC:00:11:2F"}, {"02-aa-BB-cc-dd-42", "02:AA:BB:CC:DD:42"},
                {"AA:BB:CC-00-11-22", ""}, {"AA:BB:CC:00:11", ""}, {"AA:BB:CC:00:11:2G", ""},
                {"AA:BB:CC:00:11:22 ", ""}, {"AA:BB:CC:00:11:22}", ""}, {"", ""}};
    for (const auto &m : macs)
        EXPECT_EQ(canonical_mac(m.text), m.canonical) << m.text;
    EXPECT_EQ(canonical_mac(nullptr), "");
    // The last name has 15 characters, the most that Linux's 16-byte interface name field holds
    // beside its terminator. The 16-character name in the next list is one too long.
    for (const char *good : {"br0", "wlan0.1", "vg-guest_1", "abcdefghijklmno"})
        EXPECT_TRUE(valid_ifname(good)) << good;
    for (const char *bad : {"", "abcdefghijklmnop", "br0\"", "br 0", "br0;", "br0}"})
        EXPECT_FALSE(valid_ifname(bad)) << bad;
}

TEST(PortalModEntries, UrlEntriesNameTheirHost)
{
    const struct {
        const char *entry;
        const char *host;
    } cases[] = {
        {"example.org", "example.org"},
        {"https://Example.ORG:8443/login?x=1", "example.org"},
        {"http://203.0.113.7/", "203.0.113.7"},
        {"example.org#top", "example.org"},
        {"ftp://example.org/", ""},
        {"http://", ""},
        {"-bad.example", ""},
        {"bad.example.", ""},
        {"a_b.example", ""},
        {"exa mple.org", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(url_host(c.entry), c.host) << c.entry;
}

TEST(PortalModNames, HostsAreLookedUpInTheDevicesNameFiles)
{
    // An ofstream creates a file but not its directory, so this must come before the writes.
    ASSERT_TRUE(host::make_dirs(dev_path("/etc")));
    std::ofstream(dev_path("/etc/hosts.wan")) << "# the internet\n203.0.113.10 internet.test www.internet.test\n"
                                              << "203.0.113.11 Internet.test\nnot-an-address other.test\n";
    std::ofstream(dev_path("/etc/hosts.portal")) << "192.168.0.254 portal.test\n203.0.113.10 internet.test\n";
    EXPECT_EQ(resolve_host("internet.test"), (std::vector<std::string>{"203.0.113.10", "203.0.113.11"}));
    EXPECT_EQ(resolve_host("WWW.internet.test"), std::vector<std::string>{"203.0.113.10"});
    EXPECT_EQ(resolve_host("portal.test"), std::vector<std::string>{"192.168.0.254"});
    EXPECT_EQ(resolve_host("198.51.100.1"), std::vector<std::string>{"198.51.100.1"});
    // The name is in hosts.wan, but its line does not start with an address, so the line yields
    // nothing.
    EXPECT_TRUE(resolve_host("other.test").empty());
    EXPECT_TRUE(resolve_host("nowhere.test").empty());
}

} // namespace
