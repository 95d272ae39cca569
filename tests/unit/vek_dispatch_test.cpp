// The command dispatcher, the "Vorla_mfg" sub-commands and the information report.
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/host/cfg_admin.h"
#include "tests/support/device_files.h"
#include "tests/support/temp_device_root.h"
#include "tests/support/vek_command.h"
#include "vek/vek.h"

namespace {

using testsupport::read_device_file;

// Sends text commands through the dispatcher and checks the result code, the reply text and the
// traces left on stdout, in files and in the settings. Here 1 stands for an error answer with an
// empty text, 0 for success and -1 for a reply that carries its own text. The base fixture
// provides the directories, and the derived one fills the configuration and factory settings
// before each test, so that a whole report can be compared character by character. The system log
// may hold earlier entries, so only the part added by the test is examined.
void write_device_file(const char *path, const std::string &text)
{
    // Replaces the old content but makes no directory, so the parent has to exist, as /etc does
    // after SetUpTestSuite.
    std::ofstream(dev_path(path)) << text;
}

using vek_test::run;

class VekDispatch : public testing::Test {
protected:
    // Runs once for each suite, the derived one included; mkdir's failure on a directory that is
    // already there is ignored on purpose of reuse.
    static void SetUpTestSuite()
    {
        mkdir(dev_path("/var").c_str(), 0755);
        mkdir(dev_path("/etc").c_str(), 0755);
    }
};

TEST_F(VekDispatch, KeywordsMatchWholeAndExactly)
{
    // Result 1 does not tell a known command from an unknown one: "test" and "testx" both give it.
    // The log line checked in the next test is what sets "test" apart.
    const struct {
        const char *command;
        int result;
    } cases[] = {
        {"nvramx set SSID a", 1},
        {"NVRAM set SSID a", 1},
        {"", 1},
        {"   ", 1},
        {"vorla_mfg htmlVersionInfo", 1},
        {"Vorla_mfg", 1},
        {"Vorla_mfg check", 1},
        {"Vorla_mfg htmlversioninfo", 1},
        {"Vorla_mfg htmlVersionInfo", -1},
        {"Vorla_mfg \"htmlVersionInfo", 1}, // unmatched quote: no command
        {"Vorla_mfg nosuch", 1},
        {"Vorla_mfg check usb3.0 f", 1},
        {"Vorla_mfg CHECK USB3.0 f", 1},
        {"test", 1},
        {"test extra words", 1},
        {"testx", 1},
    };
    for (const auto &c : cases) {
        // A starting text that is not empty makes the check below fail if the reply is never
        // written.
        std::string reply = "unset";
        EXPECT_EQ(c.result, run(c.command, &reply)) << "'" << c.command << "'";
        if (c.result == 1) {
            EXPECT_EQ("", reply) << "'" << c.command << "' answers error: with an empty text";
        }
    }
}

TEST_F(VekDispatch, TestLogsTimeStampedLineAndAnswersError)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, run("test"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("\033[0m[")) << out;
    EXPECT_NE(std::string::npos, out.find("\033[1;40;37m")) << out;
    EXPECT_NE(std::string::npos, out.find("here is test...\n\033[0m")) << out;
}

TEST_F(VekDispatch, DefaultRestoresRebootsAndNotesIt)
{
    // The log is only cut at its earlier length, which works as long as commands append to it and
    // never shorten it.
    std::string before = read_device_file("/var/systool.log");
    std::ofstream(dev_path("/var/mm.txt")) << "earlier note\n";
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, run("Vorla_mfg DEFAULT"));
    EXPECT_EQ(0, run("Vorla_mfg default"));
    std::string out = testing::internal::GetCapturedStdout();
    std::string log = read_device_file("/var/systool.log").substr(before.size());
    // Two commands, two line ends: each spelling of "default" leaves exactly one entry.
    EXPECT_EQ(2u, std::count(log.begin(), log.end(), '\n')) << log;
    EXPECT_NE(std::string::npos, log.find(" restore_reboot\n")) << log;
    // The leading space matters: " restore_reboot" has an underscore before "reboot", so only a
    // separate plain reboot entry would match.
    EXPECT_EQ(std::string::npos, log.find(" reboot\n")) << log;
    EXPECT_EQ("earlier note\nRestore\nRestore\n", read_device_file("/var/mm.txt")) << "one line appended each";
    EXPECT_NE(std::string::npos, out.find("\033[1;40;33m")) << out;
    EXPECT_NE(std::string::npos, out.find("restoring and rebooting ... reason: vek")) << out;
}

TEST_F(VekDispatch, RebootCommitsTheReasonFirst)
{
    // Removes a reason left from before, which could otherwise satisfy the check without the
    // command having stored anything.
    ASSERT_TRUE(cfg_admin_unset(cfg_area::saved, "reason.reboot"));
    std::string before = read_device_file("/var/systool.log");
    EXPECT_EQ(0, run("Vorla_mfg Reboot"));
    // Reads the saved area, so a value set without being committed would not be enough.
    EXPECT_EQ("vek", cfg_admin_get(cfg_area::saved, "reason.reboot").value_or("<unset>"));
    std::string log = read_device_file("/var/systool.log").substr(before.size());
    EXPECT_NE(std::string::npos, log.find(" reboot\n")) << log;
}

// SetUp writes all values again before each test, so a test may change or unset any of these keys
// without restoring them.
class VekReport : public VekDispatch {
protected:
    void SetUp() override
    {
        write_device_file("/etc/version", "V16.1.2.3\n");
        const char *config[][2] = {
            {"sys.targets", "cn,en"},          {"wlan0.0_bss_ssid", "OSTRIX_A1B2C3"},
            {"wlan0_wps_pin", "12345670"},     {"wlan0.0_bss_wpapsk_key", "a pass phrase; with blanks"},
            {"wan1.uprate", "1000"},           {"wan1.downrate", "2000"},
            {"wlan0_countrycode", "CN"},       {"wl2g.public.power", "high"},
            {"wl5g.public.power", "middle"},   {"wans.flag", "0"},
            {"wan1.macaddr", "AA:00:00:00:00:01"}, {"wan2.macaddr", "AA:00:00:00:00:02"},
            {"wan3.macaddr", "AA:00:00:00:00:03"}, {"wan4.macaddr", "AA:00:00:00:00:04"},
        };
        for (auto &kv : config)
            ASSERT_EQ(0, __wrap_SetValue(kv[0], kv[1])) << kv[0];
        const char *factory[][2] = {
            {"HW_NIC0_ADDR", "001122aaBBcc"}, {"VQ_VEK_SN", "SN0001"},   {"VQ_RF_TSFLAG", "1"},
            {"VQ_THRPUT_TSTFLAG", "0"},       {"VQ_FINISH_TSTFLAG", "1"}, {"RFTestFlag", "2"},
            {"VQ_MESH_ID", "mesh-1"},         {"VQ_MESH_KEY", "mesh-key"},
        };
        // The two setters report success in opposite ways: __wrap_SetValue with 0, ApmibSetValue
        // with a value other than 0.
        for (auto &kv : factory)
            ASSERT_NE(0, ApmibSetValue(kv[0], kv[1])) << kv[0];
    }

    // Builds the report for the values of SetUp, with the parts that tests vary as parameters;
    // wan_list must bring its own closing semicolon. The 2.4 GHz level fills both MAXPOWER and
    // MAXPOWER_2G. The factory key RFTestFlag, set to 2, appears as BootWaitFlag, while the
    // report's RFTestFlag=1 goes with VQ_RF_TSFLAG.
    static std::string expected(const std::string &wan_list, const std::string &lan_mac = "00:11:22:aa:BB:cc",
                                const std::string &sn = "SN0001", char power_2g = '2')
    {
        return "HV=V1.0;SV=V16.1.2.3;LANMAC=" + lan_mac + ";" + wan_list +
               "LANGUAGEINFO=cn,en;SSID=OSTRIX_A1B2C3;PIN=12345670;WPA_PW=a pass phrase; with blanks;"
               "DATA=1000,2000;COUNTRY=CN;MAXPOWER=" +
               power_2g + ";MAXPOWER_2G=" + power_2g + ";MAXPOWER_5G=1;SN=" + sn +
               ";RFTestFlag=1;ThroughputTestFlag=0;FinishTestFlag=1;BootWaitFlag=2;MeshID=mesh-1;MeshPW=mesh-key;";
    }

    static std::string report()
    {
        std::string reply;
        EXPECT_EQ(-1, run("Vorla_mfg htmlVersionInfo", &reply));
        return reply;
    }
};

TEST_F(VekReport, WithoutWanPorts)
{
    // Only a positive whole number lists ports: "3x" is not read as 3, and a negative count gives
    // none.
    for (const char *flag : {"0", "", "abc", "-2", "3x"}) {
        ASSERT_EQ(0, __wrap_SetValue("wans.flag", flag));
        EXPECT_EQ(expected(""), report()) << "wans.flag '" << flag << "'";
    }
}

TEST_F(VekReport, WithThreeWanPortsInOrder)
{
    // The fourth address is configured too, but a count of 3 keeps it out.
    ASSERT_EQ(0, __wrap_SetValue("wans.flag", "3"));
    EXPECT_EQ(expected("WAN1MAC=AA:00:00:00:00:01;WAN2MAC=AA:00:00:00:00:02;WAN3MAC=AA:00:00:00:00:03;"), report());
}

TEST_F(VekReport, PowerLevelsCompareExactly)
{
    // "high" gives 2 and "middle" 1; the upper-case spelling is not recognised and gives 0.
    ASSERT_EQ(0, __wrap_SetValue("wl2g.public.power", "HIGH"));
    EXPECT_EQ(expected("", "00:11:22:aa:BB:cc", "SN0001", '0'), report());
    ASSERT_EQ(0, __wrap_SetValue("wl2g.public.power", "middle"));
    EXPECT_EQ(expected("", "00:11:22:aa:BB:cc", "SN0001", '1'), report());
}

TEST_F(VekReport, UnreadableFactoryKeysLeaveFieldsEmptyAndLogTwoLines)
{
    ASSERT_TRUE(cfg_admin_unset(cfg_area::factory, "HW_NIC0_ADDR"));
    ASSERT_TRUE(cfg_admin_unset(cfg_area::factory, "VQ_VEK_SN"));
    testing::internal::CaptureStdout();
    std::string text = report();
    std::string out = testing::internal::GetCapturedStdout();
    // The names LANMAC= and SN= stay in the report, only their values are empty.
    EXPECT_EQ(expected("", "", ""), text);
    EXPECT_NE(std::string::npos, out.find("Failed to get HW_NIC0_ADDR from apmib.\n\n\033[0m")) << out;
    EXPECT_NE(std::string::npos, out.find("Failed to get VQ_VEK_SN from apmib.\n\n\033[0m")) << out;

    // An address of fewer than 12 digits shows as an empty LANMAC, never as zero bytes.
    ASSERT_NE(0, ApmibSetValue("HW_NIC0_ADDR", "00112233"));
    // The serial number is put back so that the short address is the only difference left.
    ASSERT_NE(0, ApmibSetValue("VQ_VEK_SN", "SN0001"));
    EXPECT_EQ(expected("", ""), report());
}

TEST_F(VekReport, LongValuesShowWhole)
{
    std::string targets(600, 't'), wan_mac(400, 'w');
    ASSERT_EQ(0, __wrap_SetValue("sys.targets", targets.c_str()));
    ASSERT_EQ(0, __wrap_SetValue("wans.flag", "1"));
    ASSERT_EQ(0, __wrap_SetValue("wan1.macaddr", wan_mac.c_str()));
    std::string text = report();
    // The semicolons on both sides of each value prove that neither its start nor its end was cut.
    EXPECT_NE(std::string::npos, text.find(";WAN1MAC=" + wan_mac + ";LANGUAGEINFO=" + targets + ";SSID=")) << text;
}

TEST_F(VekReport, LongReportIsCutAt2095Characters)
{
    std::string mac(200, 'M');
    // Twelve entries of at least 209 characters ("WAN1MAC=", 200 letters and a semicolon) make
    // more than 2500, well over the limit.
    ASSERT_EQ(0, __wrap_SetValue("wans.flag", "1000"));
    for (int n = 1; n <= 12; ++n)
        ASSERT_EQ(0, __wrap_SetValue(("wan" + std::to_string(n) + ".macaddr").c_str(), mac.c_str()));
    std::string text = report();
    // The last byte of the buffer is kept for the terminating zero.
    EXPECT_EQ((size_t)VEK_TEXT_SIZE - 1, text.size());
    std::string start = "HV=V1.0;SV=V16.1.2.3;LANMAC=00:11:22:aa:BB:cc;WAN1MAC=" + mac + ";WAN2MAC=";
    EXPECT_EQ(start, text.substr(0, start.size()));

    // A smaller reply buffer cuts at its size too.
    ASSERT_EQ(0, __wrap_SetValue("wans.flag", "0"));
    char small[20];
    memset(small, 'Z', sizeof(small));
    // Given a size of 16, the function may write 15 characters and the zero; small is larger, so
    // that small[16] can show a write past the end.
    EXPECT_EQ(-1, check_htmlVersionInfo(nullptr, small, 16));
    EXPECT_STREQ("HV=V1.0;SV=V16.", small);
    EXPECT_EQ('Z', small[16]);
}

} // namespace
