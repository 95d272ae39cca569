// Meshes of simulated devices: the on-line table and the portal modules of every node in
// step, through the brokers' bridges and the mesh agents; a backhaul that takes only the
// mesh's own bridges; nodes cut off or restarted that catch up; each node's "last check"
// on its own clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bus_client.h"
#include "tests/support/device.h"
#include "tests/support/mesh.h"

namespace {

using namespace std::chrono;
using test_device::wait_until;
using test_mesh::MeshTest;

std::string login(const char *ip, int last_octet_mac)
{
    char mac[18];
    snprintf(mac, sizeof(mac), "02:00:00:00:00:%02X", last_octet_mac);
    return std::string("portalctl login ") + mac + " " + ip + " demo demo1234";
}

TEST_F(MeshTest, LoginOnASatelliteIsOnLineEverywhereAndAKickOnTheRouterEndsIt)
{
    bring_up(3);
    // The router has been up a day longer than the satellites.
    ASSERT_EQ(net.exec(1, "devclock uptime +100000").status, 0);

    testsupport::command_result r = net.exec(2, login("192.168.0.17", 0x17));
    ASSERT_EQ(r.status, 0) << r.out;
    auto start = steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return net.everywhere({"192.168.0.17"}); }, 5000)) << net.describe();
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 1000);
    // Every node decides the forwarded login too, and its row goes out as well: the rows
    // agree once the newest of those has crossed.
    EXPECT_TRUE(wait_until([&] { return net.same_rows(); }, 1000)) << net.describe();
    // Every node charges the user from its own uptime: "last check" is never another's.
    for (int i = 1; i <= 3; i++) {
        long long up = net.uptime(i), check = net.last_check(i, "192.168.0.17");
        EXPECT_LE(check, up) << "node " << i;
        EXPECT_GE(check, up - 20) << "node " << i;
    }

    r = net.exec(1, "portalctl kick 192.168.0.17");
    ASSERT_EQ(r.status, 0) << r.out;
    start = steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return net.everywhere({}); }, 5000)) << net.describe();
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 1000);
}

TEST_F(MeshTest, BackhaulTakesOnlyBridgesOfTheSameMesh)
{
    bring_up(2);
    // The key is in files only their owner reads, and nowhere in a log.
    std::string psk = test_device::read_text(net.node(1) + "/etc/mesh.psk");
    std::string key = psk.substr(psk.find(':') + 1);
    while (!key.empty() && key.back() == '\n')
        key.pop_back();
    ASSERT_EQ(key.size(), 64u) << psk;
    for (const char *file : {"/etc/mesh.psk", "/etc/mosquitto.d/mesh.conf"}) {
        struct stat st;
        ASSERT_EQ(stat((net.node(1) + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 077, 0u) << file;
    }
    for (int i = 1; i <= 2; i++)
        for (const char *log : {"/var/log/mosquitto.log", "/var/log/meshagent.log", "/var/log/sentrad.log"})
            EXPECT_EQ(test_device::read_text(net.node(i) + log).find(key), std::string::npos) << log;

    testsupport::BusClient node1(net.bus_socket(1));
    ASSERT_TRUE(node1.connected());
    ASSERT_TRUE(node1.subscribe("#"));
    // A host on the backhaul: the backhaul's own namespace with an address of its own.
    const std::string stranger = "nsenter -t " + std::to_string(net.backhaul()) + " -n ";
    ASSERT_EQ(net.run(stranger + "ip addr add 10.77.0.200/24 dev bh0").status, 0);
    const std::string pub = stranger + "timeout 10 mosquitto_pub -h 10.77.0.1 -p 8883 -q 1 ";
    struct attempt {
        const char *what;
        std::string options;
        bool connects;
    } attempts[] = {
        {"without TLS", "", false},
        {"with another key", "--psk-identity sim-mesh --psk 00112233445566778899aabbccddeeff", false},
        {"with another identity", "--psk-identity other-mesh --psk " + key, false},
        {"with the mesh's key", "--psk-identity sim-mesh --psk " + key, true},
    };
    for (const attempt &a : attempts) {
        testsupport::command_result r = net.run(pub + a.options + " -t portal.restart -m x");
        EXPECT_EQ(r.status == 0, a.connects) << a.what << ": " << r.out;
    }
    // A member of the mesh may only write what the agents send each other.
    ASSERT_EQ(net.run(pub + attempts[3].options + " -t mesh/from/msg/test.probe -m x").status, 0);
    ASSERT_TRUE(node1.wait_for("mesh/in/test.probe", seconds(5)));
    for (const testsupport::BusMessage &m : node1.take_all())
        EXPECT_NE(m.topic, "portal.restart");
}

TEST_F(MeshTest, NodeCutOffOrRestartedConvergesWithNothingLostOrDoubled)
{
    bring_up(3);
    ASSERT_EQ(net.exec(1, login("192.168.0.31", 0x31)).status, 0);
    ASSERT_TRUE(wait_until([&] { return net.everywhere({"192.168.0.31"}); }, 5000));

    // Node 2 cut off the backhaul; on both sides of the cut the table changes.
    const char cut[] = "nft add table inet meshcut && "
                       "nft add chain inet meshcut in '{ type filter hook input priority 0; }' && "
                       "nft add rule inet meshcut in iifname mesh0 drop && "
                       "nft add chain inet meshcut out '{ type filter hook output priority 0; }' && "
                       "nft add rule inet meshcut out oifname mesh0 drop";
    testsupport::command_result r = net.exec(2, cut);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(net.exec(2, login("192.168.0.32", 0x32)).status, 0);
    ASSERT_EQ(net.exec(1, login("192.168.0.33", 0x33)).status, 0);
    ASSERT_EQ(net.exec(1, "portalctl kick 192.168.0.31").status, 0);
    // The router notices the silent bridge (keep-alive 5 s).
    ASSERT_TRUE(wait_until(
        [&] {
            return test_device::read_text(net.node(1) + "/var/log/mosquitto.log").find("node2-node1 has exceeded") !=
                   std::string::npos;
        },
        20000));
    EXPECT_FALSE(net.everywhere({"192.168.0.32", "192.168.0.33"}));
    ASSERT_EQ(net.exec(2, "nft delete table inet meshcut").status, 0);
    EXPECT_TRUE(wait_until([&] { return net.everywhere({"192.168.0.32", "192.168.0.33"}) && net.same_rows(); }, 20000))
        << net.describe();

    // Node 3 stopped; while it is down one user logs in and one goes; back up, it has the
    // whole table, in its table and its module.
    ASSERT_EQ(net.run("tools/device down " + net.node(3)).status, 0);
    testsupport::command_result status = net.run("tools/device status " + net.folder());
    EXPECT_EQ(status.status, 1) << status.out;
    for (const char *shown : {"NOT healthy", "node3: nothing runs", "bridge node3-node1 is not connected",
                              "bridge node3-node2 is not connected", "node2-node1 up"})
        EXPECT_NE(status.out.find(shown), std::string::npos) << shown << " in\n" << status.out;
    ASSERT_EQ(net.exec(1, login("192.168.0.34", 0x34)).status, 0);
    ASSERT_EQ(net.exec(2, "portalctl kick 192.168.0.32").status, 0);
    std::string why;
    ASSERT_TRUE(net.up_again(&why)) << why;
    EXPECT_TRUE(wait_until([&] { return net.everywhere({"192.168.0.33", "192.168.0.34"}) && net.same_rows(); }, 20000))
        << net.describe();
    status = net.run("tools/device status " + net.folder());
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_NE(status.out.find("mesh in " + net.folder() + ": healthy"), std::string::npos) << status.out;
}

TEST_F(MeshTest, ThousandLoginsSpreadOverThreeNodesEndTheSameEverywhere)
{
    bring_up(3);
    std::vector<std::unique_ptr<testsupport::BusClient>> buses;
    for (int i = 1; i <= 3; i++) {
        buses.push_back(std::make_unique<testsupport::BusClient>(net.bus_socket(i)));
        ASSERT_TRUE(buses.back()->connected());
    }
    std::vector<std::string> ips;
    for (int n = 0; n < 1000; n++) {
        char ip[16], request[96];
        snprintf(ip, sizeof(ip), "10.1.%d.%d", n / 250, n % 250 + 1);
        snprintf(request, sizeof(request), "Web~demo~demo1234~02:00:00:01:%02X:%02X~%s~m%d", n / 250, n % 250, ip, n);
        ips.push_back(ip);
        ASSERT_TRUE(buses[n % 3]->publish("auth.request.auth", request, strlen(request) + 1));
    }
    EXPECT_TRUE(wait_until([&] { return net.everywhere(ips) && net.same_rows(); }, 60000)) << net.describe();
}

// A guest that logged in on the router and then joins a satellite's LAN with the same
// address passes there at once: the satellite's portal module has it from the mesh.
TEST_F(MeshTest, GuestMovedToAnotherNodePassesWithoutLoggingInAgain)
{
    bring_up(2);
    const std::string curl = " g1 curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://internet.test/";
    testsupport::command_result r = net.run("tools/device guest add " + net.node(1) + " g1");
    ASSERT_EQ(r.status, 0) << r.out;
    r = net.run(BUILD_DIR "/devsim/portalmod/portalmod state " + net.node(1));
    if (r.out.find("\"Enforcing\":\ttrue") == std::string::npos)
        GTEST_SKIP() << "the portal module cannot enforce here (no nftables in the device's namespace): "
                     << test_device::read_text(net.node(1) + "/var/run/portal_module.log");
    EXPECT_EQ(net.run("tools/device guest exec " + net.node(1) + curl).out, "302") << "before the login";
    r = net.exec(1, "portalctl login 02:6e:00:00:00:64 192.168.0.100 demo demo1234");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(net.run("tools/device guest exec " + net.node(1) + curl).out, "200");
    ASSERT_TRUE(wait_until([&] { return net.everywhere({"192.168.0.100"}); }, 5000)) << net.describe();

    ASSERT_EQ(net.run("tools/device guest del " + net.node(1) + " g1").status, 0);
    r = net.run("tools/device guest add " + net.node(2) + " g1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(net.run("tools/device guest exec " + net.node(2) + curl).out, "200") << "on the satellite";
}

// sentrad started again on a satellite empties that node's table, as on a lone device;
// in the mesh the node takes the table back from the others, and nobody else loses a
// user.
TEST_F(MeshTest, SentradStartedAgainOnANodeGetsTheTableBackAndDropsNobody)
{
    bring_up(2);
    ASSERT_EQ(net.exec(1, login("192.168.0.41", 0x41)).status, 0);
    ASSERT_EQ(net.exec(2, login("192.168.0.42", 0x42)).status, 0);
    ASSERT_TRUE(wait_until([&] { return net.everywhere({"192.168.0.41", "192.168.0.42"}); }, 5000)) << net.describe();

    // The broker logs each connection of sentrad's bus loop; the new sentrad's comes after
    // its start has emptied its table and reloaded its module.
    auto connections = [&] {
        std::string log = test_device::read_text(net.node(2) + "/var/log/mosquitto.log");
        size_t n = 0;
        for (size_t at = log.find(" as sentrad "); at != std::string::npos; at = log.find(" as sentrad ", at + 1))
            n++;
        return n;
    };
    const size_t before = connections();
    pid_t old = (pid_t)atoi(test_device::read_text(net.node(2) + "/run/sentrad.pid").c_str());
    ASSERT_GT(old, 0);
    ASSERT_EQ(kill(old, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return kill(old, 0) != 0; }, 5000));
    testsupport::command_result r = net.exec(
        2, "setsid " BUILD_DIR "/sentrad/sentrad >>\"$DEVICE_ROOT/var/log/sentrad.log\" 2>&1 </dev/null &");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(wait_until([&] { return connections() > before; }, 15000)) << "the new sentrad did not connect";
    EXPECT_TRUE(wait_until([&] { return net.everywhere({"192.168.0.41", "192.168.0.42"}) && net.same_rows(); }, 15000))
        << net.describe();
}

} // namespace
