// The backhaul of a mesh reaches only the broker's listener of a node (the mesh's
// bridges), and a guest on a node's LAN reaches no node's backhaul address, logged in or
// not.  Reachability is asked with tests/system/portal_net_probe.py: "open", "refused"
// (the host answered) or "silent" (dropped).
#include <string>

#include <gtest/gtest.h>

#include "tests/support/mesh.h"

namespace {

constexpr const char *PROBE = "/usr/bin/python3 tests/system/portal_net_probe.py ";

using test_mesh::MeshTest;
using testsupport::trimmed;

TEST_F(MeshTest, BackhaulReachesOnlyTheBrokersListenerAndGuestsNoBackhaulAddress)
{
    bring_up(2);
    testsupport::command_result r = net.run(BUILD_DIR "/devsim/portalmod/portalmod state " + net.node(1));
    if (r.out.find("\"Enforcing\":\ttrue") == std::string::npos)
        GTEST_SKIP() << "the portal module cannot enforce here (no nftables in the device's namespace)";
    // Node 2 is a host on the backhaul: of node 1 it reaches the broker's listener alone.
    const struct {
        const char *what, *args, *expected;
    } from_backhaul[] = {
        {"the broker's listener", "reach tcp 10.77.0.1 8883", "open"},
        {"the HTTPS page server", "reach tcp 10.77.0.1 443", "silent"},
        {"the redirect server", "reach tcp 10.77.0.1 4434", "silent"},
        {"the factory agent", "reach udp 10.77.0.1 7329", "silent"},
        {"ICMP echo", "ping 10.77.0.1", "silent"},
    };
    for (const auto &c : from_backhaul)
        EXPECT_EQ(trimmed(net.exec(2, std::string(PROBE) + c.args).out), c.expected) << c.what;

    r = net.run("tools/device guest add " + net.node(1) + " g1");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string guest = "tools/device guest exec " + net.node(1) + " g1 " + PROBE;
    for (const char *when : {"before its login", "after its login"}) {
        if (std::string(when) == "after its login") {
            ASSERT_EQ(net.exec(1, "portalctl login 02:6e:00:00:00:64 192.168.0.100 demo demo1234").status, 0);
        }
        for (const char *address : {"10.77.0.1", "10.77.0.2"})
            EXPECT_EQ(trimmed(net.run(guest + "reach tcp " + address + " 8883").out), "silent")
                << when << ": the broker's listener at " << address;
    }
}

} // namespace
