// The agent as a process: start-up, the single-instance rule, its datagrams checked
// against OpenSSL, the key setting, the masked log, and a bounded fuzz run.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/host/cfg_admin.h"
#include "tests/support/device_files.h"
#include "tests/support/temp_device_root.h"
#include "tests/support/vek_agent.h"

namespace {

using vek_test::bytes;

using testsupport::read_device_file;

bool device_file_exists(const char *path) { return access(dev_path(path).c_str(), F_OK) == 0; }

using VekChannel = vek_test::agent_test;

// The agent fixture's set-up, run inside a test.
class fixture_probe : public vek_test::agent_test {
public:
    void set_up() { SetUp(); }
    void TestBody() override {}
};

// An agent that does not start (here: another holds the device's lock, so it ends at
// once) fails a test of the fixture: it is a fault of the agent, not a lack of the machine.
TEST(VekAgentFixture, AnAgentThatDoesNotStartFailsTheTest)
{
    vek_test::agent holder;
    ASSERT_NO_FATAL_FAILURE(vek_test::start_or_fail(holder));
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        fixture_probe probe;
        probe.set_up();
    }
    ASSERT_EQ(1, results.size());
    const testing::TestPartResult &r = results.GetTestPartResult(0);
    EXPECT_TRUE(r.fatally_failed()) << "not skipped: " << r.message();
    EXPECT_NE(nullptr, strstr(r.message(), "ignore reset msg, because vek is running already.")) << r.message();
}

TEST_F(VekChannel, WritesItsPidAndRefusesASecondAgent)
{
    EXPECT_EQ(std::to_string(agent_.pid()), read_device_file("/var/vek.pid"));
    ASSERT_EQ(0, unlink(dev_path("/var/vek.pid").c_str()));

    vek_test::agent second;
    std::string why;
    ASSERT_TRUE(second.start(&why, agent_.address(), false)) << why;
    EXPECT_EQ(1, second.wait_exit(20000));
    EXPECT_NE(std::string::npos, second.log().find("ignore reset msg, because vek is running already.")) << second.log();
    EXPECT_EQ(std::string::npos, second.log().find("vek start")) << second.log();
    EXPECT_FALSE(device_file_exists("/var/vek.pid")) << "the second agent writes no pid file";

    EXPECT_TRUE(agent_.running());
    EXPECT_EQ("error:", agent_.command("test").value_or("<none>")) << "the first agent still serves";
}

// Every answer datagram is the OpenSSL AES-128-CBC encryption (zero IV, no padding) of
// the answer text padded with zero bytes; requests are encrypted by OpenSSL too.
TEST_F(VekChannel, DatagramsMatchOpenSsl)
{
    auto check = [&](const std::string &command, size_t want_text, size_t want_datagram) {
        SCOPED_TRACE(command.substr(0, 40));
        std::optional<bytes> d = agent_.exchange(vek_test::seal(command));
        ASSERT_TRUE(d);
        EXPECT_EQ(want_datagram, d->size());
        bytes plain = vek_test::openssl_channel(false, agent_.key, *d);
        std::string text(plain.begin(), std::find(plain.begin(), plain.end(), 0));
        EXPECT_EQ(want_text, text.size()) << text;
        EXPECT_EQ(vek_test::seal(text), *d) << "zero padding, nothing else";
    };

    // "success": 7 characters in one block.
    check("Vorla_mfg default", 7, 16);
    EXPECT_NE(std::string::npos, read_device_file("/var/systool.log").find(" restore_reboot\n"));
    EXPECT_NE(std::string::npos, read_device_file("/var/mm.txt").find("Restore\n"));

    // The report, with the SSID sized so that the answer fills whole blocks exactly (no
    // zero byte on the wire), then one character more.
    ASSERT_EQ(0, __wrap_SetValue("wlan0.0_bss_ssid", ""));
    std::string base = agent_.command("Vorla_mfg htmlVersionInfo").value_or("");
    ASSERT_EQ(0u, base.find("success:HV=V1.0;")) << base;
    size_t pad = 16 - base.size() % 16;
    ASSERT_EQ(0, __wrap_SetValue("wlan0.0_bss_ssid", std::string(pad, 'S').c_str()));
    check("Vorla_mfg htmlVersionInfo", base.size() + pad, base.size() + pad);
    ASSERT_EQ(0, __wrap_SetValue("wlan0.0_bss_ssid", std::string(pad + 1, 'S').c_str()));
    check("Vorla_mfg htmlVersionInfo", base.size() + pad + 1, base.size() + pad + 16);

    // The longest answer: 2095 characters in 2096 bytes.
    for (const char *key : {"sys.targets", "wlan0.0_bss_ssid", "wlan0_wps_pin", "wlan0.0_bss_wpapsk_key",
                            "wan1.uprate", "wan1.downrate", "wlan0_countrycode", "wans.flag"})
        ASSERT_EQ(0, __wrap_SetValue(key, strcmp(key, "wans.flag") ? std::string(250, 'L').c_str() : "0"));
    for (const char *key : {"VQ_MESH_ID", "VQ_MESH_KEY"})
        ASSERT_NE(0, ApmibSetValue(key, std::string(250, 'F').c_str()));
    check("Vorla_mfg htmlVersionInfo", 2095, 2096);

    // A 16-character request has no zero byte on the wire either.
    check("Vorla_mfg reboot", 7, 16);
}

TEST_F(VekChannel, SecretsNeverReachTheLog)
{
    ASSERT_EQ(0, __wrap_SetValue("wlan0.0_bss_wpapsk_key", "wire-passphrase"));
    ASSERT_EQ(0, __wrap_SetValue("wlan0_wps_pin", "98765432"));
    ASSERT_NE(0, ApmibSetValue("VQ_MESH_KEY", "wire-mesh-key"));
    std::string report = agent_.command("Vorla_mfg htmlVersionInfo").value_or("");
    EXPECT_NE(std::string::npos, report.find(";PIN=98765432;WPA_PW=wire-passphrase;")) << report;
    EXPECT_NE(std::string::npos, report.find(";MeshPW=wire-mesh-key;")) << report;
    EXPECT_EQ("success", agent_.command("nvram set WPA_PW typed-passphrase").value_or(""));
    EXPECT_EQ("success", agent_.command("nvram set SSID=x;MeshPW=typed-mesh-key").value_or(""));

    ASSERT_TRUE(agent_.wait_for_log("MeshPW=******]", 5000)) << agent_.log();
    std::string log = agent_.log();
    EXPECT_NE(std::string::npos, log.find(";PIN=******;WPA_PW=******;")) << log;
    EXPECT_NE(std::string::npos, log.find("recv << [nvram set WPA_PW ******]")) << log;
    for (const char *secret : {"passphrase", "mesh-key", "98765432", "Qm7rWx2Lp9Kz4Nc8"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret << " in\n" << log;
}

TEST_F(VekChannel, KeyComesFromTheKeyFile)
{
    agent_.stop();
    const char other[] = "0123456789ABCDEF";
    std::string path = dev_path("/etc/vek.key");
    std::ofstream(path) << other << "\n";
    ASSERT_EQ(0, chmod(path.c_str(), 0600));

    vek_test::agent keyed;
    std::string why;
    ASSERT_TRUE(keyed.start(&why)) << why;
    keyed.key = bytes(other, other + 16);
    EXPECT_EQ("success", keyed.command("Vorla_mfg default").value_or("<none>"));
    keyed.key = vek_test::default_key();
    EXPECT_NE("success", keyed.command("Vorla_mfg default").value_or("<none>")) << "the default key no longer works";
    keyed.stop();

    // A key file that others may read is refused: the agent does not serve at all.
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    vek_test::agent refused;
    ASSERT_TRUE(refused.start(&why, "", false)) << why;
    EXPECT_EQ(1, refused.wait_exit(20000));
    EXPECT_NE(std::string::npos, refused.log().find("refused")) << refused.log();
    EXPECT_EQ(std::string::npos, refused.log().find(other)) << refused.log();

    // Devices with a read-only root link the key file elsewhere: the link is followed.
    mkdir(dev_path("/data").c_str(), 0755);
    std::string target = dev_path("/data/vek.key");
    std::ofstream(target) << other;
    ASSERT_EQ(0, chmod(target.c_str(), 0600));
    unlink(path.c_str());
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    vek_test::agent linked;
    ASSERT_NO_FATAL_FAILURE(vek_test::start_or_fail(linked));
    linked.key = bytes(other, other + 16);
    EXPECT_EQ("success", linked.command("Vorla_mfg default").value_or("<none>"));
    linked.stop();

    // 15 characters and a line end are refused, with the reason.
    std::ofstream(target) << "0123456789ABCDE\n";
    vek_test::agent short_key;
    ASSERT_TRUE(short_key.start(&why, "", false)) << why;
    EXPECT_EQ(1, short_key.wait_exit(20000));
    EXPECT_NE(std::string::npos, short_key.log().find("channel key /etc/vek.key refused: the key ends in a line end"))
        << short_key.log();
    unlink(path.c_str());
}

// "<name padded or cut to 20>: <message>", as a line logged for `function` shows it.
std::string logged_for(const std::string &function, const std::string &message)
{
    std::string name = function.substr(0, 20);
    name.resize(20, ' ');
    return name + ": " + message;
}

// Each line names the function that logs it, also where a helper writes it for its
// caller: the receive loop and the socket set-up for main, the dispatcher rows for the
// dispatchers, an item of a list for the list form, a default write, a flag and the
// hardware address for their handlers.
TEST_F(VekChannel, LinesNameTheFunctionTheyAreLoggedFor)
{
    ASSERT_TRUE(cfg_admin_refuse(cfg_area::factory, "VQ_RF_TSFLAG", true));
    ASSERT_EQ(0, prod_cfm_set_int_val("wlan0_maxbss", 2));
    for (const char *dir : {"/var/iof", "/var/iof/mac"})
        mkdir(dev_path(dir).c_str(), 0755);
    std::ofstream(dev_path("/var/iof/mac/0.readback")) << "02:00:00:00:00:01\n";
    for (const char *command : {"test", "Vorla_mfg default", "nvram set SSID=abc;MTU_STATIC=1500",
                                "nvram set RFTestFlag 1", "nvram set MAC 00:11:22:33:44:50", "ledtest on"})
        ASSERT_TRUE(agent_.command(command)) << command;
    ASSERT_TRUE(agent_.exchange(bytes(2200, 0x5a))) << "the over-long datagram is answered";
    ASSERT_TRUE(cfg_admin_refuse(cfg_area::factory, "VQ_RF_TSFLAG", false));
    ASSERT_TRUE(agent_.wait_for_log("Exceeded the maximum data length", 5000)) << agent_.log();

    const struct {
        const char *function, *message;
    } lines[] = {
        {"main", "recv << [test]"},
        {"vekProcess", "here is test..."},
        {"vek_encrypt_and_send", "send >> [error:]"},
        {"vekVorlaMfg", "restoring and rebooting ... reason: vek"},
        {"set_all_command", "Build-in command set [SSID]=[abc]"},
        {"set_ssid", "setting default mib: wlan0.0_bss_ssid = abc"},
        {"set_all_command", "No build-in command found : set to nvram [MTU_STATIC]=[1500]."},
        {"set_nvram_value", "setting default mib: wan1.staticMTU = 1500"},
        {"set_RFTestFlag", "failed to set VQ_RF_TSFLAG : 1."},
        {"set_default_mac", "diff: iof_mac_addr_set/get"},
        {"set_default_mac", "setting default mib: wlan0_mac = 00:11:22:33:44:51"},
        {"check_Led", "light all led!"},
        {"main", "Exceeded the maximum data length"},
    };
    std::string log = agent_.log();
    for (const auto &l : lines)
        EXPECT_NE(std::string::npos, log.find(logged_for(l.function, l.message))) << l.function << ": " << l.message;

    // The socket set-up's failures are main's too.
    agent_.stop();
    vek_test::agent unbound;
    std::string why;
    ASSERT_TRUE(unbound.start(&why, "192.0.2.1", false)) << why;
    EXPECT_EQ(1, unbound.wait_exit(20000));
    EXPECT_NE(std::string::npos, unbound.log().find(logged_for("main", "Failed("))) << unbound.log();
    EXPECT_NE(std::string::npos, unbound.log().find(") to bind socket, ")) << unbound.log();
}

// Random datagrams of every length from 0 to 2,200 bytes: the agent stays up and answers
// each exactly once ("error:..."; over-long ones with the length error).
TEST_F(VekChannel, RandomDatagramsOfEveryLength)
{
    std::mt19937 rng(20240607);
    int answered = 0;
    for (size_t length = 0; length <= 2200; ++length) {
        bytes datagram(length);
        for (uint8_t &b : datagram)
            b = (uint8_t)rng();
        std::optional<bytes> answer = agent_.exchange(datagram, 5000);
        ASSERT_TRUE(answer) << "no answer to " << length << " bytes; log tail:\n"
                            << agent_.log().substr(agent_.log().size() > 2000 ? agent_.log().size() - 2000 : 0);
        ++answered;
        ASSERT_EQ(0u, answer->size() % 16);
        bytes plain = vek_test::openssl_channel(false, agent_.key, *answer);
        std::string text(plain.begin(), std::find(plain.begin(), plain.end(), 0));
        if (length > 2096)
            ASSERT_EQ("error:Exceeded the maximum data length", text) << length;
        else
            ASSERT_EQ(0u, text.find("error:")) << length << ": " << text;
    }
    EXPECT_EQ(0, agent_.count_more(200)) << "no datagram got a second answer";
    EXPECT_EQ(2201, answered);
    EXPECT_TRUE(agent_.running());
    EXPECT_EQ("success", agent_.command("Vorla_mfg default").value_or("<none>"));
}

// The shell commands the agent runs (here the one-time GPIO script, run once the channel
// is open) get none of its sockets.
TEST(VekChannelChildren, ShellCommandsInheritNoSocket)
{
    mkdir(dev_path("/etc").c_str(), 0755);
    unlink(dev_path("/etc/vek.key").c_str());
    std::ofstream(dev_path("/etc/gpio_conf"))
        << "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$DEVICE_ROOT/var/gpio_conf.fds\"\n";
    vek_test::agent agent;
    ASSERT_NO_FATAL_FAILURE(vek_test::start_or_fail(agent));
    std::string fds = read_device_file("/var/gpio_conf.fds");
    EXPECT_NE(std::string::npos, fds.find('/')) << "the script ran: " << fds;
    EXPECT_EQ(std::string::npos, fds.find("socket:")) << fds;
}

} // namespace
