// The channel setting's Wi-Fi module request, as the module and the mesh see it on a
// private broker.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/host/cfg_admin.h"
#include "tests/support/broker.h"
#include "tests/support/bus_client.h"
#include "tests/support/bus_loop.h"
#include "tests/support/vek_command.h"
#include "vek/settings.h"
#include "vek/vek.h"

using namespace std::chrono_literals;

namespace {

using vek_test::run;

class VekSettingsBus : public testsupport::BrokerTest {
protected:
    void SetUp() override
    {
        BrokerTest::SetUp();
        if (IsSkipped())
            return;
        loop_.start();
        ASSERT_TRUE(loop_.wait_ready()) << "the bus loop did not connect";
        module_ = std::make_unique<testsupport::BusClient>(device().socket_path());
        ASSERT_TRUE(module_->connected());
        ASSERT_TRUE(module_->subscribe("#"));
    }
    void TearDown() override
    {
        module_.reset();
        loop_.stop();
        BrokerTest::TearDown();
    }

    // Every message the command sent: what arrived within a second, and then nothing more.
    std::vector<testsupport::BusMessage> sent_by(const std::string &command, int result)
    {
        EXPECT_EQ(result, run(command)) << command;
        std::vector<testsupport::BusMessage> seen = module_->collect("#", 2, 1s);
        std::vector<testsupport::BusMessage> more = module_->collect("#", 1, 200ms);
        seen.insert(seen.end(), more.begin(), more.end());
        return seen;
    }

    testsupport::BusLoop loop_;
    std::unique_ptr<testsupport::BusClient> module_;
};

TEST_F(VekSettingsBus, ChannelSendsOneWifiRequestInEitherForm)
{
    const std::string op18("op=18\0", 6); // with its terminating zero byte
    for (const char *command : {"nvram set CHANNEL 6", "nvram set CHANNEL=6", "nvram set wps=1;channel=9;SSID=a"}) {
        std::vector<testsupport::BusMessage> seen = sent_by(command, 0);
        ASSERT_EQ(2u, seen.size()) << command;
        EXPECT_EQ("api.wifi", seen[0].topic) << command;
        EXPECT_EQ(op18, seen[0].payload) << command;
        EXPECT_EQ("mesh/out/api.wifi", seen[1].topic) << command;
        EXPECT_EQ(op18, seen[1].payload) << command;
    }
    EXPECT_EQ("9", cfg_admin_get(cfg_area::saved, "wlan2_channel").value_or("")) << "set before the request";
}

// Messages of one publisher arrive in order, so when the first message after a series of
// commands is the request of a channel set after them, none of them sent anything.
TEST_F(VekSettingsBus, FailedChannelAndOtherSettingsSendNothing)
{
    ASSERT_TRUE(cfg_admin_refuse(cfg_area::defaults, "wlan1_channel", true));
    EXPECT_EQ(1, run("nvram set CHANNEL 11"));
    ASSERT_TRUE(cfg_admin_refuse(cfg_area::defaults, "wlan1_channel", false));
    for (const char *command : {"nvram set SSID=abc;COUNTRY=US", "nvram set MAXPOWER 2", "nvram set WPA_PW abcdefgh"})
        EXPECT_EQ(0, run(command)) << command;
    std::vector<testsupport::BusMessage> seen = sent_by("nvram set CHANNEL 1", 0);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("api.wifi", seen[0].topic);
    EXPECT_EQ("mesh/out/api.wifi", seen[1].topic);
}

} // namespace
