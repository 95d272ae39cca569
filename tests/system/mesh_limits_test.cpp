// A guest's rate rule and connection limit follow it through the mesh: what sentrad on
// one node asks of its network-control modules the other nodes' modules apply too, so a
// guest that moves to another node's LAN keeps its limits there.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/device.h"
#include "tests/support/mesh.h"

namespace {

using test_device::wait_until;
using test_mesh::MeshTest;

constexpr const char *GUEST_MAC = "02:6E:00:00:00:64";
constexpr const char *GUEST_IP = "192.168.0.100";

// On the guest: opens `count` connections to the internet host's web server and holds
// them; prints how many were accepted and how many refused.
const char *const HOLD_CONNECTIONS = "python3 -c 'import socket, sys\n"
                                     "held, refused = [], 0\n"
                                     "for i in range(int(sys.argv[1])):\n"
                                     "    try: held.append(socket.create_connection((\"internet.test\", 80), 2))\n"
                                     "    except ConnectionRefusedError: refused += 1\n"
                                     "print(len(held), \"accepted\", refused, \"refused\")' ";

// On the guest: Mbit/s of http://internet.test/big from its third second to its sixth.
const char *const DOWNLOAD_RATE = "python3 -c 'import time, urllib.request\n"
                                  "body = urllib.request.urlopen(\"http://internet.test/big\", timeout=5)\n"
                                  "start = time.monotonic(); got = 0\n"
                                  "while time.monotonic() - start < 6:\n"
                                  "    n = len(body.read(65536))\n"
                                  "    if time.monotonic() - start >= 2: got += n\n"
                                  "print(\"%.3f\" % (got * 8 / 4 / 1e6))'";

TEST_F(MeshTest, ARoamingGuestKeepsItsLimitsOnTheOtherNode)
{
    bring_up(2);
    if (net.exec(2, "netctrl rules \"$DEVICE_ROOT\" --json").out.find("\"Enforcing\":\ttrue") == std::string::npos)
        GTEST_SKIP() << "the modules cannot enforce here (no nftables in the device's namespace): "
                     << test_device::read_text(net.node(2) + "/var/log/netctrl.log");
    // The demo account holds at most 5 connections, on every node (each node's sentrad
    // logs the guest in with its own copy of the account, as the mesh brings the login).
    for (int node : {1, 2})
        ASSERT_EQ(net.exec(node, "sqlite3 -cmd '.timeout 3000' \"$DEVICE_ROOT/etc/db/auth.db\" "
                          "'UPDATE \"auth-account\" SET \"conn limit\" = 5 WHERE \"name\" = \"demo\"' && "
                          "printf '\\001\\000\\000\\000' | mosquitto_pub --unix \"$BUS_SOCKET\" -t auth.update.account -s")
                      .status,
                  0);
    testsupport::command_result r = net.run("tools/device guest add " + net.node(1) + " g1");
    ASSERT_EQ(r.status, 0) << r.out;
    r = net.exec(1, std::string("portalctl login ") + GUEST_MAC + " " + GUEST_IP + " demo demo1234");
    ASSERT_EQ(r.status, 0) << r.out;
    r = net.exec(1, std::string("mosquitto_pub --unix \"$BUS_SOCKET\" -t auth.update.speed -m '") + GUEST_MAC +
                        "~-1~8000'");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string wanted = std::string("rate ") + GUEST_MAC + " up 0 down 8000\nconn " + GUEST_IP + " 5\n";
    for (int node : {1, 2})
        EXPECT_TRUE(wait_until([&] { return net.exec(node, "netctrl rules \"$DEVICE_ROOT\"").out == wanted; }, 10000))
            << "node " << node << ": " << net.exec(node, "netctrl rules \"$DEVICE_ROOT\"").out;

    ASSERT_EQ(net.run("tools/device guest del " + net.node(1) + " g1").status, 0);
    r = net.run("tools/device guest add " + net.node(2) + " g1");
    ASSERT_EQ(r.status, 0) << r.out;
    r = net.run("tools/device guest exec " + net.node(2) + " g1 " + HOLD_CONNECTIONS + "6");
    EXPECT_EQ(r.out, "5 accepted 1 refused\n") << "on the satellite";

    // A large download, measured after its first two seconds (an idle guest's first
    // second's worth of its rate passes at once).
    r = net.run("head -c 64000000 /dev/zero >" + net.node(2) + "/var/internet/www/big && tools/device guest exec " +
                net.node(2) + " g1 " + DOWNLOAD_RATE);
    double mbit = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "%lf", &mbit), 1) << r.out;
    EXPECT_NEAR(mbit, 8.0, 8.0 * 0.15) << r.out;
}

} // namespace
