// The factory settings commands through the encrypted channel of a running agent, with
// the device's broker: what the station is answered, what the device stores and reports,
// what reaches the Wi-Fi module and what the agent's log shows.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/host/cfg_admin.h"
#include "tests/support/broker.h"
#include "tests/support/bus_client.h"
#include "tests/support/vek_agent.h"

using namespace std::chrono_literals;

namespace {

// Sends factory settings to a running agent and follows their effects to the answer, the stored
// configuration, the agent's log and the broker's messages. The broker fixture comes up first and
// goes down last, with the agent's run inside it. In the settings test the commands build up one
// state, so the report and the stored keys read afterwards depend on the commands sent before
// them.
class VekSettingsStation : public testsupport::BrokerTest {
protected:
    void SetUp() override
    {
        BrokerTest::SetUp();
        // A skip in the base SetUp only leaves that function, so without this check the agent
        // would be started for a skipped test.
        if (IsSkipped())
            return;
        // Written before the agent starts, so the value is in place for its whole run.
        ASSERT_EQ(0, prod_cfm_set_int_val("wlan0_maxbss", 4));
        vek_test::start_or_fail(agent_);
    }
    void TearDown() override
    {
        // gtest runs TearDown after a skipped or failed SetUp too, so this may stop an agent that
        // was not started.
        agent_.stop();
        BrokerTest::TearDown();
    }

    std::string answer(const std::string &command) { return agent_.command(command).value_or("<no answer>"); }

    vek_test::agent agent_;
};

TEST_F(VekSettingsStation, SettingsAreAnsweredStoredAndReported)
{
    EXPECT_EQ("success", answer("nvram set MAC 00:11:22:33:44:4E"));
    // One refused pair does not undo the others: the answer names BOOT_WAIT, while SSID=abc is
    // applied and found in the report below.
    EXPECT_EQ("error:error:BOOT_WAIT=1;", answer("nvram set BOOT_WAIT=1;SSID=abc"));
    // 17 characters are refused and logged as invalid; the next command's 18 are taken.
    EXPECT_EQ("error:", answer("nvram set SN 0123456789ABCDEF7"));
    EXPECT_EQ("success", answer("nvram set SN 0123456789ABCDEF78"));
    EXPECT_EQ("success", answer("nvram set BootWaitFlag 1"));
    EXPECT_EQ("success", answer("nvram set MAXPOWER 3"));
    EXPECT_EQ("success", answer("nvram set COUNTRY=US;MTU_PPPOE=1480"));
    EXPECT_EQ("success", answer("nvram set WPA_PW wire-pass-1"));
    EXPECT_EQ("success", answer("nvram set MeshID=mesh-7;MeshPW=wire-mesh-1"));
    EXPECT_EQ("success", answer("envram set anything"));
    EXPECT_EQ("error:", answer("nvram get MAC"));
    EXPECT_EQ("error:", answer("nvram set"));

    std::string report = answer("Vorla_mfg htmlVersionInfo");
    for (const char *field :
         {"LANMAC=00:11:22:33:44:4E;", ";SSID=abc;", ";WPA_PW=wire-pass-1;", ";COUNTRY=US;MAXPOWER=0;MAXPOWER_2G=0;",
          ";SN=0123456789ABCDEF78;RFTestFlag=0;", ";BootWaitFlag=1;MeshID=mesh-7;MeshPW=wire-mesh-1;"})
        EXPECT_NE(std::string::npos, report.find(field)) << field << " not in " << report;
    // The stored addresses are counted up from the MAC set above: 4E + 2 = 50 here, 4E + 1 = 4F in
    // the SSID's suffix, and 4E + 0E = 5C for wan.mac.
    EXPECT_EQ("00:11:22:33:44:50", cfg_admin_get(cfg_area::saved, "wlan0_mac").value_or(""));
    EXPECT_EQ("OSTRIX_33444F", cfg_admin_get(cfg_area::saved, "wlan1.1_bss_ssid").value_or(""));
    EXPECT_EQ("00:11:22:33:44:5C", cfg_admin_get(cfg_area::defaults, "wan.mac").value_or(""));
    EXPECT_EQ("1480", cfg_admin_get(cfg_area::saved, "wan1.ppoe.mtu").value_or(""));

    std::string log = agent_.log();
    EXPECT_NE(std::string::npos, log.find("setting default mib: wlan0.0_bss_wpapsk_key = ******")) << log;
    EXPECT_NE(std::string::npos, log.find("Build-in command set [MeshPW]=[******]")) << log;
    EXPECT_NE(std::string::npos, log.find("Invalid SN: [0123456789ABCDEF7]")) << log;
    // Prefixes of the passphrases are enough to catch a leak anywhere in the log, cut short or
    // whole.
    for (const char *secret : {"wire-pass", "wire-mesh"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret << " in\n" << log;
}

TEST_F(VekSettingsStation, ChannelSendsTheWifiRequestOncePerCommand)
{
    testsupport::BusClient module(device().socket_path());
    ASSERT_TRUE(module.connected());
    ASSERT_TRUE(module.subscribe("#"));
    // The explicit length 6 keeps the terminating zero that the payload carries; built from the
    // literal alone, the string would end after 5 characters and never match.
    const std::string op18("op=18\0", 6);
    for (const char *command : {"nvram set CHANNEL 6", "nvram set CHANNEL=6"}) {
        EXPECT_EQ("success", answer(command));
        // Both arrive at once; a third would come within the wait.
        std::vector<testsupport::BusMessage> seen = module.collect("#", 2, 5s);
        std::vector<testsupport::BusMessage> more = module.collect("#", 1, 300ms);
        seen.insert(seen.end(), more.begin(), more.end());
        // Must stop the test on a wrong count, since the lines below index both messages.
        ASSERT_EQ(2u, seen.size()) << command;
        EXPECT_EQ("api.wifi", seen[0].topic);
        EXPECT_EQ(op18, seen[0].payload);
        EXPECT_EQ("mesh/out/api.wifi", seen[1].topic);
        EXPECT_EQ(op18, seen[1].payload);
    }
    for (const char *key : {"wlan0_channel", "wlan1_channel", "wlan2_channel"})
        EXPECT_EQ("6", cfg_admin_get(cfg_area::saved, key).value_or("")) << key;
}

} // namespace
