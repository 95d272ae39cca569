// What reaches the device of tools/device, and what goes through it, from each side while
// the portal is on: a guest on br0 reaches only the portal's services of the device,
// logged in or not; the internet host reaches nothing of it unsolicited; IPv6 does not
// go around the portal; with the portal off (as on the production line) or the module's
// lab option "guard=0" the factory station works from the LAN.
// Reachability is asked with tests/system/portal_net_probe.py: "open", "refused" (the
// host answered) or "silent" (dropped).
#include <string>

#include <gtest/gtest.h>

#include "tests/support/runner_device.h"

namespace {

using testsupport::run_in_checkout;
using testsupport::shell_quoted;
using testsupport::trimmed;

constexpr const char *GUEST_IP = "192.168.0.17";
constexpr const char *GUEST_MAC = "02:6e:00:00:00:11";
constexpr const char *PROBE = "/usr/bin/python3 tests/system/portal_net_probe.py ";

class PortalGuardTest : public testsupport::RunnerDeviceTest {
protected:
    void SetUp() override
    {
        RunnerDeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string out;
        ASSERT_EQ(run_in_checkout("tools/device up -d " + root_, &out), 0) << out;
        ASSERT_EQ(run_in_checkout("tools/device guest add " + root_ + " g1 " + GUEST_IP, &out), 0) << out;
    }

    // A shell command on the guest g1, on the internet host, or inside the device; its
    // output, trimmed.
    std::string on_guest(const std::string &command)
    {
        std::string out;
        run_in_checkout("tools/device guest exec " + root_ + " g1 sh -c " + shell_quoted(command), &out);
        return trimmed(out);
    }
    std::string on_internet(const std::string &command)
    {
        std::string out;
        run_in_checkout("tools/device exec " + root_ + " devsim/net/devnet internet exec sh -c " +
                            shell_quoted(command),
                        &out);
        return trimmed(out);
    }
    int in_device(const std::string &command, std::string *out)
    {
        return run_in_checkout("tools/device exec " + root_ + " sh -c " + shell_quoted(command), out);
    }

    // The factory station's report asked from the guest (as a station on the LAN asks).
    std::string station_from_guest()
    {
        return on_guest("timeout 4 " BUILD_DIR "/tools/station -k " + root_ +
                        "/etc/vek.key 192.168.0.1 Vorla_mfg htmlVersionInfo 2>&1 | head -c 11");
    }

    void login()
    {
        std::string out;
        ASSERT_EQ(in_device(std::string("portalctl login ") + GUEST_MAC + " " + GUEST_IP + " demo demo1234", &out), 0)
            << out;
    }

    // The portal restarted as the web configuration server does, after `change` (a shell
    // command inside the device); waits until `done` (a shell condition there) holds.
    void restart_after(const std::string &change, const std::string &done)
    {
        std::string out;
        ASSERT_EQ(in_device(change + " && mosquitto_pub --unix \"$BUS_SOCKET\" -q 1 -t portal.restart -n", &out), 0)
            << out;
        ASSERT_EQ(in_device("for i in $(seq 100); do " + done + " && exit 0; sleep 0.1; done; exit 1", &out), 0)
            << "not after the restart: " << done << ": " << out;
    }
    void portal_off()
    {
        restart_after("cfgtool set portal.enable 0", "! portalmod state \"$DEVICE_ROOT\" >/dev/null 2>&1");
    }

    struct reach_case {
        const char *what, *kind, *address;
        int port;
        const char *expected;
    };
    void expect_from_guest(const reach_case *cases, size_t n, const char *when)
    {
        for (size_t i = 0; i < n; i++) {
            const reach_case &c = cases[i];
            EXPECT_EQ(on_guest(std::string(PROBE) + "reach " + c.kind + " " + c.address + " " + std::to_string(c.port)),
                      c.expected)
                << when << ": " << c.what << " (" << c.kind << " " << c.address << ":" << c.port << ")";
        }
    }
};

TEST_F(PortalGuardTest, GuestReachesOnlyThePortalsServicesOfTheDeviceLoggedInOrNot)
{
    const reach_case cases[] = {
        {"the portal web server", "tcp", "192.168.0.254", 80, "open"},
        {"the HTTPS page server", "tcp", "192.168.0.1", 443, "open"},
        {"the redirect server", "tcp", "192.168.0.1", 4434, "open"},
        {"a port without a server", "tcp", "192.168.0.1", 8080, "silent"},
        {"the redirect server on the WAN address", "tcp", "203.0.113.1", 4434, "silent"},
        {"the factory agent", "udp", "192.168.0.1", 7329, "silent"},
    };
    const char *dns = "/usr/bin/python3 tests/system/portal_net_probe.py dns 192.168.0.1 portal.login";
    for (const char *when : {"before its login", "after its login"}) {
        if (std::string(when) == "after its login")
            login();
        expect_from_guest(cases, sizeof cases / sizeof cases[0], when);
        EXPECT_EQ(on_guest(dns), "192.168.0.254") << when;
        EXPECT_EQ(on_guest(std::string(PROBE) + "ping 192.168.0.1"), "reply") << when;
        EXPECT_EQ(station_from_guest(), "") << when << ": the factory agent answered a guest";
    }
    EXPECT_EQ(on_guest(std::string(PROBE) + "reach tcp 203.0.113.10 8080"), "refused") << "on line: the internet";

    // The production line tests with the portal off: the station works, and the device
    // answers (refuses) a port without a server.
    portal_off();
    EXPECT_EQ(station_from_guest(), "success:HV=");
    const reach_case off[] = {{"a port without a server", "tcp", "192.168.0.1", 8080, "refused"}};
    expect_from_guest(off, 1, "portal off");
}

// The portal restart removes the module and loads it again: no guest passes in between,
// nor while the new module has not been switched on yet.
TEST_F(PortalGuardTest, NoGuestPassesWhileTheModuleIsReloaded)
{
    const reach_case held[] = {
        {"the internet", "tcp", "203.0.113.10", 8080, "silent"},
        {"the factory agent", "udp", "192.168.0.1", 7329, "silent"},
    };
    std::string out;
    ASSERT_EQ(in_device("rmmod portal", &out), 0) << out;
    expect_from_guest(held, 2, "module removed");
    ASSERT_EQ(in_device("insmod /lib/modules/portal.ko && portalmod state \"$DEVICE_ROOT\"", &out), 0) << out;
    EXPECT_NE(out.find("\"Held\":\ttrue"), std::string::npos) << out;
    expect_from_guest(held, 2, "module loaded, not switched on");
    restart_after("true", "portalmod state \"$DEVICE_ROOT\" | grep -q '\"Held\":[[:space:]]*false'");
    expect_from_guest(held, 2, "portal restarted");
    login();
    EXPECT_EQ(on_guest(std::string(PROBE) + "reach tcp 203.0.113.10 8080"), "refused") << "on line: the internet";
    // Stopped for good (the device or the gateway's service stops), the module leaves no rule.
    ASSERT_EQ(in_device("pkill -TERM -f \"^[^ ]*portalmod serve $DEVICE_ROOT\\$\" && for i in $(seq 100); do "
                        "nft list table ip portal >/dev/null 2>&1 || exit 0; sleep 0.1; done; exit 1",
                        &out),
              0)
        << "the table outlived the module: " << out;
    EXPECT_EQ(station_from_guest(), "success:HV=");
}

// The module's lab option turns the device guard off; the portal itself still holds the guest,
// over IPv6 too.
TEST_F(PortalGuardTest, LabSettingTurnsTheDeviceGuardOffAndThePortalStillHolds)
{
    // (The module before the restart may still be there: the new one says "Guard": false.)
    restart_after("mkdir -p \"$DEVICE_ROOT/etc/modprobe.d\" && echo 'options portal guard=0' >\"$DEVICE_ROOT/etc/"
                  "modprobe.d/portal.conf\"",
                  "s=$(portalmod state \"$DEVICE_ROOT\") && echo \"$s\" | grep -q '\"Listeners\":[[:space:]]*[1-9]' && "
                  "echo \"$s\" | grep -q '\"Guard\":[[:space:]]*false'");
    EXPECT_EQ(station_from_guest(), "success:HV=");
    const reach_case cases[] = {
        {"a port without a server", "tcp", "192.168.0.1", 8080, "refused"},
        {"the internet", "tcp", "203.0.113.10", 8080, "silent"},
        {"the internet over IPv6", "tcp", "2001:db8:113::10", 80, "silent"},
    };
    expect_from_guest(cases, sizeof cases / sizeof cases[0], "guard off");
}

// The portal knows IPv4 addresses only: while it is on, IPv6 from the LAN goes nowhere
// through the device, logged in or not; the device itself still answers its neighbours.
TEST_F(PortalGuardTest, Ipv6DoesNotGoAroundThePortal)
{
    const reach_case held[] = {{"the internet over IPv6", "tcp", "2001:db8:113::10", 80, "silent"}};
    expect_from_guest(held, 1, "before its login");
    login();
    expect_from_guest(held, 1, "after its login");
    EXPECT_EQ(on_guest(std::string(PROBE) + "ping 2001:db8:1::1"), "reply")
        << "neighbour discovery and echo with the device";
    EXPECT_EQ(on_guest(std::string(PROBE) + "ping 2001:db8:113::10"), "silent");
    portal_off();
    const reach_case off[] = {{"the internet over IPv6", "tcp", "2001:db8:113::10", 80, "open"}};
    expect_from_guest(off, 1, "portal off");
}

// A router answers nothing unsolicited on its WAN side: the internet host reaches no port
// of the device and no guest, while what the device and its guests opened gets its
// replies.
TEST_F(PortalGuardTest, WanSideReachesNothingUnsolicited)
{
    login();
    const struct {
        const char *what, *args, *expected;
    } cases[] = {
        {"the HTTPS page server", "reach tcp 203.0.113.1 443", "silent"},
        {"the redirect server", "reach tcp 203.0.113.1 4434", "silent"},
        {"a port without a server", "reach tcp 203.0.113.1 8080", "silent"},
        {"the factory agent", "reach udp 203.0.113.1 7329", "silent"},
        {"ICMP echo", "ping 203.0.113.1", "silent"},
        {"a guest", "reach tcp 192.168.0.17 8080", "silent"},
        {"the device over IPv6", "reach tcp 2001:db8:113::1 443", "silent"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(on_internet(std::string(PROBE) + c.args), c.expected) << c.what;
    std::string out;
    EXPECT_EQ(in_device("curl -s -m 3 http://203.0.113.10/", &out), 0) << "what the device opened: " << out;
    EXPECT_EQ(on_guest("curl -s -m 3 http://internet.test/"), "<html><body>the internet</body></html>")
        << "what a guest opened";
    portal_off();
    EXPECT_EQ(on_internet(std::string(PROBE) + "reach tcp 203.0.113.1 443"), "open") << "the rules went with the module";
}

} // namespace
