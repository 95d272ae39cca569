// The portal web server killed while guests' logins wait for their answers, and started
// again: every guest whose request had reached it lost its connection, and trying again
// it is logged in (on line already when its first request went through, anew when not);
// each guest has one row and one entry in the module, nothing half-done.
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bus_client.h"
#include "tests/support/device.h"
#include "tests/support/portal_module.h"
#include "tests/support/run_command.h"

namespace {

using lines_t = std::vector<std::string>;
using test_device::wait_until;

constexpr int kGuests = 6;
constexpr const char *PORTAL_IP = "192.168.0.1"; // the test device's own address on br0

std::string guest_ip(int i) { return "192.168.0." + std::to_string(100 + i); }

class PortalWebRestartTest : public test_device::DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(module_.prepare());
        dev.set_config("portal.enable", "1");
        dev.set_config("portal.webauth.type", "2"); // one key: no account needed
        dev.set_config("ad.enable", "1");
        dev.set_config("ad.type", "1");
        dev.set_config("lan.portal_ip", PORTAL_IP);
        std::error_code error;
        std::filesystem::copy(SOURCE_DIR "/webroot/portal", dev.path("/webroot/portal"),
                              std::filesystem::copy_options::recursive, error);
        ASSERT_FALSE(error) << "cannot copy the portal's pages: " << error.message();
        std::string why;
        for (int i = 0; i < kGuests; i++)
            if (!dev.add_guest("g" + std::to_string(i), guest_ip(i), &why))
                GTEST_SKIP() << why;
        start_web();
        sentrad_ = dev.start_sentrad(&why);
        ASSERT_GT(sentrad_, 0) << why;
        ASSERT_TRUE(module_.wait_listeners(1, 20000)) << "sentrad's event thread never listened";
    }
    void TearDown() override
    {
        DeviceTest::TearDown();
        module_.remove();
    }

    void start_web()
    {
        web_ = dev.start_program("portal_web", "portal_web/portal_web");
        ASSERT_GT(web_, 0);
        ASSERT_TRUE(dev.wait_output(web_, "listening on")) << dev.output(web_);
    }

    // Guest i submits the login form: the page it got, "" when its connection ended
    // without one.
    std::string login(int i)
    {
        testsupport::command_result r =
            dev.on_host("g" + std::to_string(i), std::string("curl -s -m 20 -d x=1 http://") + PORTAL_IP + "/login");
        return r.status == 0 ? r.out : std::string();
    }

    bool module_has(const std::string &ip) { return module_.holds(ip); }

    portal_module_fixture module_;
    pid_t web_ = -1;
    pid_t sentrad_ = -1;
};

TEST_F(PortalWebRestartTest, GuestsWaitingWhenTheWebServerIsKilledLogInWhenTheyTryAgain)
{
    testsupport::BusClient bus(dev.bus_socket());
    ASSERT_TRUE(bus.connected());
    ASSERT_TRUE(bus.subscribe("portal.request.auth"));
    // sentrad stopped: the requests wait at the broker while the guests wait for answers.
    ASSERT_EQ(kill(sentrad_, SIGSTOP), 0);
    std::vector<std::string> first(kGuests);
    std::vector<std::thread> guests;
    for (int i = 0; i < kGuests; i++)
        guests.emplace_back([&, i] { first[i] = login(i); });
    EXPECT_EQ(bus.collect("portal.request.auth", kGuests, std::chrono::seconds(15)).size(), (size_t)kGuests)
        << "every guest's request reached the web server, which handed it on";
    ASSERT_EQ(kill(web_, SIGKILL), 0);
    for (auto &g : guests)
        g.join();
    for (int i = 0; i < kGuests; i++)
        EXPECT_EQ(first[i], "") << "guest " << i << " was answered by a killed server: " << first[i];

    start_web();
    ASSERT_EQ(kill(sentrad_, SIGCONT), 0);
    // Guest 0 tries again at once, possibly before sentrad has its first request; the
    // others once sentrad has logged them in.
    EXPECT_NE(login(0).find("You are online"), std::string::npos);
    ASSERT_TRUE(wait_until(
        [&] { return dev.query("/var/mem.db", "SELECT count(*) FROM `auth-online`") == lines_t{std::to_string(kGuests)}; },
        20000))
        << "rows: " << dev.query("/var/mem.db", "SELECT `ip` FROM `auth-online`").size();
    for (int i = 1; i < kGuests; i++) {
        std::string page = login(i);
        EXPECT_NE(page.find("You are online"), std::string::npos) << "guest " << i << ": " << page;
    }
    // One row and one module entry per guest, none doubled.
    EXPECT_EQ(dev.query("/var/mem.db", "SELECT `ip` FROM `auth-online` GROUP BY `ip` HAVING count(*) > 1"), lines_t{});
    EXPECT_EQ(dev.query("/var/mem.db", "SELECT count(*) FROM `auth-online`"), lines_t{std::to_string(kGuests)});
    for (int i = 0; i < kGuests; i++)
        EXPECT_TRUE(module_has(guest_ip(i))) << guest_ip(i);
    EXPECT_TRUE(dev.running(sentrad_));
}

} // namespace
