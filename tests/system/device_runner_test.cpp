// The device runner as a user meets it: a new device answers on both HTTPS redirect ports
// with every page its daemons read in place, `tools/device up` and `status` call it
// healthy only while it is, and portalctl explains itself outside a device.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/device.h"
#include "tests/support/runner_device.h"

namespace {

using testsupport::run_in_checkout;

class DeviceRunner : public testsupport::RunnerDeviceTest {
protected:
    // Brings the device up; its output says whether it is healthy.
    void up()
    {
        std::string out;
        ASSERT_EQ(run_in_checkout("tools/device up -d " + root_, &out), 0) << out;
        EXPECT_NE(out.find("device in " + root_ + ": healthy"), std::string::npos) << out;
    }

    // `tools/device status --json`, as JSON text, with its exit status.
    int status_json(std::string *out) { return run_in_checkout("tools/device status --json " + root_, out); }

    std::string device(const std::string &command)
    {
        std::string out;
        run_in_checkout("tools/device exec " + root_ + " " + command, &out);
        return out;
    }
};

TEST_F(DeviceRunner, NewDeviceHasItsPagesAndAnswersOnBothRedirectPorts)
{
    up();
    // Every file of the checkout's web folder is in the device's.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(SOURCE_DIR "/webroot")) {
        if (!entry.is_regular_file())
            continue;
        std::string relative = std::filesystem::relative(entry.path(), SOURCE_DIR).string();
        EXPECT_EQ(test_device::read_text(root_ + "/" + relative), test_device::read_text(entry.path().string()))
            << relative;
    }

    std::string page = device("curl -sk -i --max-time 5 https://192.168.0.1:443/some/page");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    std::string body = test_device::read_text(SOURCE_DIR "/webroot/portal_https2http.html");
    ASSERT_FALSE(body.empty());
    EXPECT_NE(page.find("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body), std::string::npos)
        << page;

    std::string redirect = device("curl -sk -i --max-time 5 https://192.168.0.1:4434/x");
    EXPECT_EQ(redirect.rfind("HTTP/1.1 302 ", 0), 0u) << redirect;
    EXPECT_NE(redirect.find("Location: http://192.168.0.254/"), std::string::npos) << redirect;

    EXPECT_EQ(test_device::read_text(root_ + "/var/log/sentrad.log").find("out of memory"), std::string::npos);
    // The runner's own clean-up of the module is not among the device's commands.
    EXPECT_EQ(test_device::read_text(root_ + "/var/log/devbin.log").rfind("rmmod portal\ninsmod /lib/modules/portal.ko\n", 0),
              0u)
        << test_device::read_text(root_ + "/var/log/devbin.log");
}

// The LAN bridge keeps its MAC as links come and go (a roaming guest's link moves from one
// node's bridge to another's): a bridge would take the lowest MAC of its ports, and the
// guests' neighbour entries for the device would then name a MAC nobody has.
TEST_F(DeviceRunner, LanBridgeKeepsItsMacAsLinksComeAndGo)
{
    up();
    auto mac = [this] {
        std::istringstream words(device("ip -br link show br0"));
        std::string name, state, address;
        words >> name >> state >> address;
        return address;
    };
    const std::string before = mac();
    ASSERT_EQ(before.size(), 17u) << before;
    device("ip link add vt0 address 00:00:5e:00:00:01 type veth peer name vt1");
    device("ip link set vt0 master br0 up");
    EXPECT_NE(device("ip -br link show master br0").find("vt0"), std::string::npos) << "the link did not join";
    EXPECT_EQ(mac(), before) << "with a lower MAC on the bridge";
    device("ip link del vt0");
    EXPECT_EQ(mac(), before) << "after it left";
}

TEST_F(DeviceRunner, StatusShowsWhatRunsAndIsHealthyOnlyWhileItIs)
{
    up();
    std::string out;
    ASSERT_EQ(run_in_checkout("tools/device exec " + root_ +
                                  " portalctl login 02:00:00:00:00:17 192.168.0.17 demo demo1234",
                              &out),
              0)
        << out;

    ASSERT_EQ(status_json(&out), 0) << out;
    for (const char *shown :
         {"\"healthy\": true", "\"name\": \"sentrad\"", "\"name\": \"vek\"", "\"name\": \"broker\"", "\"since\": \"20",
          "\"loaded\": true", "\"port\": 443", "\"port\": 4434", "\"port\": 7329", "\"ip\": \"192.168.0.17\"",
          "\"name\": \"demo\"", "\"sentrad.", "\"vek.", "\"var/log/sentrad.log\""})
        EXPECT_NE(out.find(shown), std::string::npos) << shown << " in\n" << out;
    EXPECT_EQ(out.find("\"running\": false"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"answers\": false"), std::string::npos) << out;
    EXPECT_EQ(out.find("demo1234"), std::string::npos) << "no password in the status";

    // The text form says the same, and leaves out the failure lines every start writes
    // unless asked for them.
    ASSERT_EQ(run_in_checkout("tools/device status " + root_, &out), 0) << out;
    EXPECT_NE(out.find(": healthy"), std::string::npos) << out;
    EXPECT_NE(out.find("users on line: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("last error lines: none"), std::string::npos) << out;
    EXPECT_EQ(out.find("Module portal is not currently loaded"), std::string::npos) << out;
    ASSERT_EQ(run_in_checkout("tools/device status --all " + root_, &out), 0) << out;
    EXPECT_NE(out.find("(expected at start) rmmod: ERROR: Module portal is not currently loaded"), std::string::npos)
        << out;

    // `up` again leaves the device as it is and says how it is.
    std::string sentrad = test_device::read_text(root_ + "/run/sentrad.pid");
    ASSERT_EQ(run_in_checkout("tools/device up -d " + root_, &out), 0) << out;
    EXPECT_NE(out.find("device: already up in " + root_ + "\ndevice in " + root_ + ": healthy"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("building"), std::string::npos) << out;
    EXPECT_EQ(test_device::read_text(root_ + "/run/sentrad.pid"), sentrad) << "sentrad was not started again";

    // Without vek, and without the module, the device is not healthy, and says why.
    int vek = atoi(test_device::read_text(root_ + "/run/vek.pid").c_str());
    ASSERT_GT(vek, 0);
    ASSERT_EQ(kill(vek, SIGKILL), 0);
    device("rmmod portal");
    EXPECT_EQ(status_json(&out), 1) << out;
    for (const char *shown : {"\"healthy\": false", "does not run", "the portal module is not loaded",
                              "udp/7329 (vek) does not answer", "\"loaded\": false"})
        EXPECT_NE(out.find(shown), std::string::npos) << shown << " in\n" << out;
}

// A unix socket's path holds at most 107 bytes; the device's sockets work in a folder whose
// own path is nearly that long.
TEST_F(DeviceRunner, DeviceInADeepFolderComesUpWithItsBusAndModule)
{
    std::filesystem::remove(root_);
    std::string deep = "/tmp/runner." + std::string(100, 'd') + ".XXXXXX";
    ASSERT_NE(mkdtemp(deep.data()), nullptr);
    root_ = deep;
    up();
    EXPECT_NE(device("portalctl login 02:00:00:00:00:17 192.168.0.17 demo demo1234").find("result 0 (accepted)"),
              std::string::npos);
    EXPECT_NE(device("portalctl module").find("users: 1 (0 temporary): 192.168.0.17"), std::string::npos)
        << device("portalctl module");
    std::string sub = device("sh -c 'mosquitto_sub --unix \"$BUS_SOCKET\" -t \"\\$SYS/broker/version\" -C 1 -W 5'");
    EXPECT_NE(sub.find("mosquitto"), std::string::npos) << sub;
    std::string link = std::filesystem::read_symlink(root_ + "/var/run/bus.sock").string();
    ASSERT_FALSE(link.empty());
    run_in_checkout("tools/device down " + root_, &sub);
    EXPECT_FALSE(std::filesystem::exists(link)) << "the short socket folder goes with the device";
}

TEST(Portalctl, HelpOutsideADevicePrintsItsUsage)
{
    std::string out;
    ASSERT_EQ(run_in_checkout("env -u DEVICE_ROOT -u BUS_SOCKET tools/portalctl --help", &out), 0) << out;
    EXPECT_NE(out.find("portalctl [--root DIR] users [--json]"), std::string::npos) << out;
    EXPECT_EQ(out.find("no device"), std::string::npos) << out;
}

} // namespace
