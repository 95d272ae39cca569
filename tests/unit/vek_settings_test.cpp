// The factory settings commands on the host configuration store: both forms of
// "nvram set", the MAC derivation, the handlers' writes, commits and read-backs, and the
// masked log.
#include <ctype.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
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
#include "vek/settings.h"
#include "vek/vek.h"

namespace {

using testsupport::read_device_file;

using vek_test::run;

// The same with its console output.
int run_logged(const std::string &command, std::string *log, std::string *reply = nullptr)
{
    // GoogleTest allows one stdout capture at a time, so this must not be called while a test has
    // its own capture open. `*log` is replaced on each call, not appended to.
    testing::internal::CaptureStdout();
    int result = run(command, reply);
    *log = testing::internal::GetCapturedStdout();
    return result;
}

// "<unset>" keeps a missing key apart from a key that holds an empty string, which MAXPOWER does
// store for an unknown level.
std::string value(cfg_area area, const std::string &key) { return cfg_admin_get(area, key).value_or("<unset>"); }
std::string running(const std::string &key) { return value(cfg_area::running, key); }

// The key is set to `want` as running value, factory default and committed value.
void expect_default_write(const std::string &key, const std::string &want)
{
    EXPECT_EQ(want, running(key)) << key;
    EXPECT_EQ(want, value(cfg_area::defaults, key)) << key;
    EXPECT_EQ(want, value(cfg_area::saved, key)) << key << " committed";
}

// The factory area is a store of its own with its own commit, so both the live value and its saved
// copy are compared.
void expect_factory_write(const std::string &key, const std::string &want)
{
    EXPECT_EQ(want, value(cfg_area::factory, key)) << key;
    EXPECT_EQ(want, value(cfg_area::factory_saved, key)) << key << " committed";
}

// Makes writes of a key into an area fail for as long as it lives.
class refusal {
public:
    // The refusal lasts for the enclosing block. Tests open a block around the failing command
    // when later commands must be able to write the key again.
    refusal(cfg_area area, std::string key) : area_(area), key_(std::move(key))
    {
        // ASSERT_TRUE cannot be used in a constructor, since it returns from the function; a
        // refusal that was not accepted is reported and the test goes on.
        EXPECT_TRUE(cfg_admin_refuse(area_, key_, true));
    }
    ~refusal() { cfg_admin_refuse(area_, key_, false); }

private:
    cfg_area area_;
    std::string key_;
};

// Returns the matching lines and not just a yes or no, so a caller can compare size() with 1 and
// notice a message that is logged twice.
std::vector<std::string> lines_with(const std::string &log, const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

// The fixture does not reset the configuration store between tests. A test that depends on a
// starting value sets or unsets it first, and rows of one table often build on the values left by
// the row before.
class VekSettings : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The results are ignored on purpose of reuse: mkdir fails when the directory exists, and
        // that is fine here.
        mkdir(dev_path("/var").c_str(), 0755);
        mkdir(dev_path("/etc").c_str(), 0755);
    }
    // A read-back file left in place would replace the address read from the hardware and add
    // "iof_mac_addr" lines to the log of a later test.
    void SetUp() override { unlink(dev_path("/var/iof/mac/0.readback").c_str()); }
    // Sets the network count the MAC derivation works with: it is the distance between the radios'
    // addresses and the number of SSIDs. A failed ASSERT here leaves this helper only, not the
    // calling test.
    void set_maxbss(int n) { ASSERT_EQ(0, prod_cfm_set_int_val("wlan0_maxbss", n)); }
};

// ---- base MAC address ---------------------------------------------------------------

TEST_F(VekSettings, MacDerivesAddressesAndSsids)
{
    // First row: wlan0 gets base + 1 = 51, each further interface starts 4 later, at 55, 59 and
    // 5D. SSIDs count from the base itself, 334450 to 334452, and the last network is the guest
    // one. In the second row the SSIDs still start at the unaligned 4E although wlan0 moves to 50.
    const struct {
        const char *base;
        int networks;
        const char *digits; // "HW_NIC0_ADDR"
        std::vector<std::string> ssids;
        const char *wlan0, *wlan1, *wlan2, *wan;
    } cases[] = {
        {"00:11:22:33:44:50", 4, "001122334450",
         {"OSTRIX_334450", "OSTRIX_334451", "OSTRIX_334452", "OSTRIX_Guest"},
         "00:11:22:33:44:51", "00:11:22:33:44:55", "00:11:22:33:44:59", "00:11:22:33:44:5D"},
        // 4F..52 would cross a block of 16: wlan0 starts at 50.  Letter case is kept in
        // the factory key.
        {"00:11:22:33:44:4e", 4, "00112233444e",
         {"OSTRIX_33444E", "OSTRIX_33444F", "OSTRIX_334450", "OSTRIX_Guest"},
         "00:11:22:33:44:50", "00:11:22:33:44:54", "00:11:22:33:44:58", "00:11:22:33:44:5C"},
        // One network: it is the guest one, and no address needs aligning.
        {"02:aa:BB:cc:DD:ee", 1, "02aaBBccDDee", {"OSTRIX_Guest"},
         "02:AA:BB:CC:DD:EF", "02:AA:BB:CC:DD:F0", "02:AA:BB:CC:DD:F1", "02:AA:BB:CC:DD:F2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.base);
        set_maxbss(c.networks);
        // Removed so that the "1" found after the command was written by this row and not by the
        // one before.
        ASSERT_TRUE(cfg_admin_unset(cfg_area::running, "set_default"));
        // The file grows with each row; its old length is used below to cut off what earlier
        // commands logged.
        std::string systool_before = read_device_file("/var/systool.log");

        EXPECT_EQ(0, run(std::string("nvram set mac ") + c.base));

        expect_factory_write("HW_NIC0_ADDR", c.digits);
        expect_default_write("wlan0_mac", c.wlan0);
        expect_default_write("wlan1_mac", c.wlan1);
        expect_default_write("wlan2_mac", c.wlan2);
        expect_default_write("wan.mac", c.wan);
        // The three radios share the SSID of a network. SSID keys count networks from 0 and the
        // "bss_equal_name_" keys from 1, so network 0 goes with "wlan0.0_bss_ssid" and
        // "bss_equal_name_1".
        for (int i = 0; i < c.networks; ++i) {
            for (int radio = 0; radio < 3; ++radio)
                expect_default_write("wlan" + std::to_string(radio) + "." + std::to_string(i) + "_bss_ssid",
                                     c.ssids[(size_t)i]);
            expect_default_write("bss_equal_name_" + std::to_string(i + 1), "1");
        }
        EXPECT_EQ("1", running("set_default"));
        EXPECT_EQ("<unset>", value(cfg_area::defaults, "set_default")) << "a running value only";
        std::string systool = read_device_file("/var/systool.log").substr(systool_before.size());
        // Counting the "restore_" lines first makes sure that the two restores checked next are
        // the only ones and that neither ran twice.
        EXPECT_EQ(2u, lines_with(systool, "restore_").size()) << systool;
        EXPECT_NE(std::string::npos, systool.find(" restore_db\n")) << systool;
        EXPECT_NE(std::string::npos, systool.find(" restore_pic\n")) << systool;
        // The hardware file has the address with colons and in upper case, "00:11:22:33:44:4E" for
        // the second row, while the factory key keeps the typed case without colons.
        std::string hardware = c.base;
        for (char &ch : hardware)
            ch = (char)toupper((unsigned char)ch);
        EXPECT_EQ(hardware + "\n", read_device_file("/var/iof/mac/0"));
    }
}

// An address moves up to the next multiple of 16 when its low digit plus the count exceeds 16. 4C
// with 4 gives 12 + 4 = 16 and stays; 4D gives 17 and becomes 50. Counts of 1 and below move
// nothing.
TEST_F(VekSettings, AlignMacBlockKeepsCountAddressesInOneBlock)
{
    const struct {
        unsigned char in4, in5;
        int count;
        unsigned char out4, out5;
    } cases[] = {
        {0x44, 0x4F, 4, 0x44, 0x50}, {0x44, 0x50, 4, 0x44, 0x50}, {0x44, 0x4C, 4, 0x44, 0x4C},
        {0x44, 0x4D, 4, 0x44, 0x50}, {0x44, 0xFF, 1, 0x44, 0xFF}, {0x44, 0x41, 0, 0x44, 0x41},
        {0x44, 0x41, -3, 0x44, 0x41}, {0x44, 0x40, 16, 0x44, 0x40}, {0x44, 0x41, 16, 0x44, 0x50},
        // Above a block's 16 addresses the count is taken as 16, so the loop ends.
        {0x44, 0x41, 17, 0x44, 0x50}, {0x44, 0x41, 1000, 0x44, 0x50},
        // Advancing carries into byte 4.
        {0x12, 0xFE, 4, 0x13, 0x00},
    };
    for (const auto &c : cases) {
        unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, c.in4, c.in5};
        align_mac_block(mac, c.count);
        EXPECT_EQ(c.out4, mac[4]) << std::hex << (int)c.in5 << " count " << std::dec << c.count;
        EXPECT_EQ(c.out5, mac[5]) << std::hex << (int)c.in5 << " count " << std::dec << c.count;
        // No row carries out of byte 4 (12:FE becomes 13:00), so byte 3 has to keep its value.
        EXPECT_EQ(0x33, mac[3]);
    }
}

// With 16 networks each radio fills a whole block. Base 07 + 1 = 08 does not start one, so wlan0
// moves to 10, wlan1 and wlan2 follow at 20 and 30, and wan gets 40. SSIDs count from the base:
// network 14 is 07 + 0E = 15, and network 15 is the guest one.
TEST_F(VekSettings, MacWithMoreNetworksThanABlockTakesSixteen)
{
    set_maxbss(40);
    std::string log;
    EXPECT_EQ(0, run_logged("nvram set MAC 00:11:22:33:44:07", &log));
    EXPECT_NE(std::string::npos, log.find("wlan0_maxbss 40 taken as 16.")) << log;
    EXPECT_EQ("00:11:22:33:44:10", running("wlan0_mac"));
    EXPECT_EQ("OSTRIX_Guest", running("wlan2.15_bss_ssid"));
    EXPECT_EQ("OSTRIX_334415", running("wlan2.14_bss_ssid"));
    EXPECT_EQ("00:11:22:33:44:40", running("wan.mac"));
    EXPECT_EQ("<unset>", running("wlan0.16_bss_ssid"));
}

TEST_F(VekSettings, FailedDefaultWriteInTheDerivationCommitsNothing)
{
    set_maxbss(4);
    // A complete, committed run with another base comes first, so that old values (44:xx) and new
    // ones (55:xx) can be told apart after the failure.
    ASSERT_EQ(0, run("nvram set MAC 00:11:22:33:44:50"));
    ASSERT_TRUE(cfg_admin_unset(cfg_area::running, "set_default"));
    std::optional<cfg_pairs> saved = cfg_admin_list(cfg_area::saved);
    std::optional<cfg_pairs> factory_saved = cfg_admin_list(cfg_area::factory_saved);
    std::string systool_before = read_device_file("/var/systool.log");

    std::string log;
    {
        // With base 55:60 and 4 networks wlan1 would get 61 + 4 = 65. Refusing its default stops
        // the derivation halfway, after wlan0 and the SSIDs and before wlan2.
        refusal refused(cfg_area::defaults, "wlan1_mac");
        EXPECT_EQ(1, run_logged("nvram set MAC 00:11:22:33:55:60", &log));
    }
    EXPECT_NE(std::string::npos, log.find("Failed to cfms_set_default_cfg(wlan1_mac, 00:11:22:33:55:65).")) << log;
    // What came before the failed write stays set, uncommitted; nothing after it is set.
    EXPECT_EQ("001122335560", value(cfg_area::factory, "HW_NIC0_ADDR"));
    EXPECT_EQ("00:11:22:33:55:61", running("wlan0_mac"));
    EXPECT_EQ("00:11:22:33:55:61", value(cfg_area::defaults, "wlan0_mac"));
    // An SSID of the third radio is already new while wlan1's default is still old: the SSIDs are
    // written before the address of the second interface.
    EXPECT_EQ("OSTRIX_335561", running("wlan2.1_bss_ssid"));
    EXPECT_EQ("00:11:22:33:44:55", value(cfg_area::defaults, "wlan1_mac"));
    EXPECT_EQ("00:11:22:33:44:59", running("wlan2_mac"));
    EXPECT_EQ("<unset>", running("set_default"));
    // The complete areas are compared with the copies taken above, so a commit of an unrelated key
    // would show as well.
    EXPECT_EQ(saved, cfg_admin_list(cfg_area::saved)) << "the configuration is not committed";
    EXPECT_EQ(factory_saved, cfg_admin_list(cfg_area::factory_saved)) << "nor the factory area";
    EXPECT_EQ(systool_before, read_device_file("/var/systool.log")) << "no restore";
}

// With no network count every interface would get base + 1 and no SSID would be
// written: the factory key and the hardware get the address, the derived addresses are
// refused, and nothing is committed.
TEST_F(VekSettings, MacWithoutANetworkCountSetsOnlyTheBaseAddress)
{
    // The starting run gives addresses 44:51, 44:53, 44:55 and 44:57. The rows below use bases in
    // 66:xx, so the prefix "00:11:22:33:44:" is enough to show that an address was not rewritten.
    set_maxbss(2);
    ASSERT_EQ(0, run("nvram set MAC 00:11:22:33:44:50"));
    auto factory_saved = cfg_admin_list(cfg_area::factory_saved);
    auto saved = cfg_admin_list(cfg_area::saved);
    const struct {
        const char *value; // "wlan0_maxbss"; null: unset
        const char *line;
        const char *base;
    } cases[] = {{nullptr, "wlan0_maxbss is 0", "00:11:22:33:66:70"},
                 {"0", "wlan0_maxbss is 0", "00:11:22:33:66:71"},
                 {"-3", "wlan0_maxbss is -3", "00:11:22:33:66:72"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            ASSERT_EQ(0, prod_cfm_set_val("wlan0_maxbss", c.value));
        else
            ASSERT_TRUE(cfg_admin_unset(cfg_area::running, "wlan0_maxbss"));
        std::string log;
        EXPECT_EQ(1, run_logged(std::string("nvram set MAC ") + c.base, &log));
        EXPECT_EQ(1u, lines_with(log, std::string(c.line) + " (unset or below 1): mac addr " + c.base + " not set.")
                          .size())
            << log;
        // The expected forms are built from the base: "00:11:22:33:66:70" gives "001122336670" for
        // the factory key and keeps its colons for the hardware file.
        std::string digits;
        std::string hardware;
        for (char ch : std::string(c.base)) {
            if (ch != ':')
                digits += ch;
            hardware += (char)toupper((unsigned char)ch);
        }
        // The command has answered 1, yet the base address is in place. The factory key is changed
        // in the live area only; its saved copy is compared at the end of the loop.
        EXPECT_EQ(digits, value(cfg_area::factory, "HW_NIC0_ADDR"));
        EXPECT_EQ(hardware + "\n", read_device_file("/var/iof/mac/0"));
        for (const char *key : {"wlan0_mac", "wlan1_mac", "wlan2_mac", "wan.mac"})
            EXPECT_NE(std::string::npos, running(key).find("00:11:22:33:44:")) << key << " not rewritten";
        EXPECT_EQ(saved, cfg_admin_list(cfg_area::saved));
        EXPECT_EQ(factory_saved, cfg_admin_list(cfg_area::factory_saved));
    }
}

TEST_F(VekSettings, MacRefusedBeforeTheDerivation)
{
    set_maxbss(4);
    ASSERT_EQ(0, run("nvram set MAC 00:11:22:33:44:50"));
    std::string log;
    // Five groups, a character that is not a hexadecimal digit, a wrong separator and a trailing
    // colon. Each is turned down with the text as it was typed.
    for (const char *bad : {"00:11:22:33:44", "00:11:22:33:44:5g", "00-11:22:33:44:50", "00:11:22:33:44:50:"}) {
        EXPECT_EQ(1, run_logged(std::string("nvram set MAC ") + bad, &log)) << bad;
        EXPECT_NE(std::string::npos, log.find(std::string("invalid mac addr : ") + bad + ".")) << log;
    }
    {
        // A valid address gets past the syntax check and fails at the first write. The message
        // then shows the 12 digits without colons, which is the form the factory key takes.
        refusal refused(cfg_area::factory, "HW_NIC0_ADDR");
        EXPECT_EQ(1, run_logged("nvram set MAC=00:11:22:33:66:70", &log));
    }
    EXPECT_NE(std::string::npos, log.find("failed to set mac addr : 001122336670.")) << log;
    EXPECT_EQ("001122334450", value(cfg_area::factory, "HW_NIC0_ADDR"));
    EXPECT_EQ("00:11:22:33:44:51", running("wlan0_mac")) << "nothing derived";
}

TEST_F(VekSettings, HardwareReadBackFaultsAreOnlyLogged)
{
    // Two networks put wlan0 at base + 1 without alignment: 77:80 gives 77:81.
    set_maxbss(2);
    // The output stream below creates the file but not its directories, so they have to exist
    // first.
    mkdir(dev_path("/var/iof").c_str(), 0755);
    mkdir(dev_path("/var/iof/mac").c_str(), 0755);
    const struct {
        const char *readback;
        const char *line;
    } cases[] = {
        {"00:11:22:33:44:99\n", "diff: iof_mac_addr_set/get"},
        {"", "Failed to iof_mac_addr_get"},
    };
    for (const auto &c : cases) {
        // The unnamed stream is closed at the end of this statement, which puts the text on disk
        // before the command reads it.
        std::ofstream(dev_path("/var/iof/mac/0.readback")) << c.readback;
        std::string log;
        EXPECT_EQ(0, run_logged("nvram set MAC 00:11:22:33:77:80", &log)) << c.line;
        EXPECT_EQ(1u, lines_with(log, c.line).size()) << log;
        EXPECT_EQ("00:11:22:33:77:81", running("wlan0_mac"));
    }
    unlink(dev_path("/var/iof/mac/0.readback").c_str());
    std::string log;
    // Without the file the address read back matches the one written, and no line about it may
    // appear.
    EXPECT_EQ(0, run_logged("nvram set MAC 00:11:22:33:77:90", &log));
    EXPECT_EQ(std::string::npos, log.find("iof_mac_addr")) << log;
}

// ---- the two forms -------------------------------------------------------------------

TEST_F(VekSettings, ListFormAppliesEveryItemAndListsFailedOnes)
{
    // The rows run in order on one store, so `ssid` is the value after that row and a row that
    // sets none shows the one before it. Failed items come back as they were typed, each with a
    // ";" behind it. A list of nothing but separators fails with no item to name.
    const struct {
        const char *command;
        int result;
        const char *reply; // only read when the result is 1
        const char *ssid;  // "wlan0.0_bss_ssid" afterwards
    } cases[] = {
        {"nvram set SSID=abc;;COUNTRY=US", 0, "", "abc"},
        {"nvram set BOOT_WAIT=1;SSID=def", 1, "error:BOOT_WAIT=1;", "def"},
        {"nvram set SN=short;ssid=ghi;boot_wait=0;", 1, "error:SN=short;boot_wait=0;", "ghi"},
        {"nvram set ;", 1, "error:", "ghi"},
        {"nvram set ;;;", 1, "error:", "ghi"},
        {"nvram set =x;SSID;SSID=", 0, "", "ghi"}, // items without key or value are skipped
        {"nvram set SSID=\tmno", 0, "", "mno"}, // blanks before the value are skipped
    };
    for (const auto &c : cases) {
        std::string reply;
        EXPECT_EQ(c.result, run(c.command, &reply)) << c.command;
        // The reply is compared for result 1 alone; on success the test leaves its content open.
        if (c.result == 1) {
            EXPECT_EQ(c.reply, reply) << c.command;
        }
        EXPECT_EQ(c.ssid, running("wlan0.0_bss_ssid")) << c.command;
    }
    // The SSID reaches the third radio too, and the country of the first row has survived the
    // failing lists after it.
    expect_default_write("wlan2.0_bss_ssid", "mno");
    expect_default_write("wlan1_countrycode", "US");
}

// The limits are tested from both sides: a value of 31 characters is stored and one of 32 is
// refused, a key of 32 is refused, and so is an item of 5 + 123 = 128. For the whole list
// "SSID=z;" counts 7, so 1016 more make 1023, which is processed, and 1017 make 1024, which is
// turned down before the first item.
TEST_F(VekSettings, ListFormKeepsWithinItsBuffers)
{
    ASSERT_EQ(0, run("nvram set SSID=before"));
    const std::string value31(31, 'v'), value32(32, 'v'), key32(32, 'K');
    const struct {
        std::string list;
        int result;
        std::string reply;
        std::string ssid;
    } cases[] = {
        {"SSID=" + value31, 0, "", value31},
        {"SSID=" + value32 + ";COUNTRY=GB", 1, "error:SSID=" + value32 + ";", value31},
        {key32 + "=1;SSID=x", 1, "error:" + key32 + "=1;", "x"},
        {"SSID=" + std::string(123, 'i') + ";SSID=y", 1, "error:SSID=" + std::string(123, 'i') + ";", "y"},
        {"SSID=z;" + std::string(1017, 'l'), 1, "", "y"}, // 1024 characters: nothing is set
        {"SSID=z;" + std::string(1016, 'l'), 1, "error:" + std::string(1016, 'l') + ";", "z"},
    };
    for (const auto &c : cases) {
        std::string reply;
        EXPECT_EQ(c.result, run("nvram set " + c.list, &reply)) << c.list.substr(0, 40);
        if (c.result == 1) {
            EXPECT_EQ(c.reply, reply) << c.list.substr(0, 40);
        }
        EXPECT_EQ(c.ssid, running("wlan0.0_bss_ssid")) << c.list.substr(0, 40);
    }
    EXPECT_EQ("GB", running("wlan0_countrycode")) << "later items still run";
}

TEST_F(VekSettings, MtuFallbackWritesOnlyItsExactKeys)
{
    const struct {
        const char *item;
        const char *key;
    } mtus[] = {
        {"MTU_STATIC", "wan1.staticMTU"}, {"MTU_DHCP", "wan1.dynamicMTU"}, {"MTU_PPPOE", "wan1.ppoe.mtu"},
        {"MTU_PPTP", "wan1.pptp.mtu"},    {"MTU_L2TP", "wan1.l2tp.mtu"},
    };
    // Raised before each use, so the five keys get 1401 to 1405 and a value written to the wrong
    // key is noticed.
    int mtu = 1400;
    for (const auto &m : mtus) {
        EXPECT_EQ(0, run(std::string("nvram set ") + m.item + "=" + std::to_string(++mtu))) << m.item;
        expect_default_write(m.key, std::to_string(mtu));
    }
    std::string log;
    // These names have to match in case, unlike the built-in ones such as "ssid". The unknown key
    // is logged, but the command still answers 0.
    EXPECT_EQ(0, run_logged("nvram set mtu_static=1500", &log));
    EXPECT_NE(std::string::npos, log.find("Unknown key : mtu_static")) << log;
    EXPECT_EQ("1401", running("wan1.staticMTU"));
    EXPECT_EQ(0, run("nvram set MTU_STATIC 1300")) << "a list of one item without \"=\"";
    EXPECT_EQ("1401", running("wan1.staticMTU"));

    // A failed fallback write fails the list, but is not listed in the reply.
    refusal refused(cfg_area::defaults, "wan1.dynamicMTU");
    std::string reply;
    // The second item shows that the list goes on after the failed write.
    EXPECT_EQ(1, run_logged("nvram set MTU_DHCP=1492;SSID=after", &log, &reply));
    EXPECT_EQ("error:", reply);
    EXPECT_NE(std::string::npos, log.find("failed to set to nvram.")) << log;
    EXPECT_EQ("after", running("wlan0.0_bss_ssid"));
}

TEST_F(VekSettings, DirectFormNeedsSetKeyAndValue)
{
    // The expected SSID stays "start" until the one row that sets it, whose fourth word is "my";
    // the rows after it must leave "my" alone, including those that answer 0.
    ASSERT_EQ(0, run("nvram set SSID start"));
    const struct {
        const char *command;
        int result;
        const char *ssid;
    } cases[] = {
        {"nvram get SSID x", 1, "start"},
        {"nvram", 1, "start"},
        {"nvram set", 1, "start"},
        {"nvram set SSID", 1, "start"},
        {"nvram set PIN", 1, "start"},
        {"nvram SET ssid my net", 0, "my"}, // only the fourth word is the value
        {"nvram set PIN 12345670", 0, "my"},
        {"nvram set WPS 1", 0, "my"},
        {"nvram set WAIT_TIME 5", 0, "my"},
        {"nvram set BOOT_WAIT 1", 1, "my"},
        {"envram set SSID other", 0, "my"},
        {"envram", 0, "my"},
    };
    for (const auto &c : cases) {
        // A marker that no command produces: finding "" afterwards shows that the reply was really
        // replaced by an empty one.
        std::string reply = "untouched";
        EXPECT_EQ(c.result, run(c.command, &reply)) << c.command;
        EXPECT_EQ("", reply) << c.command << ": handlers write no reply text";
        EXPECT_EQ(c.ssid, running("wlan0.0_bss_ssid")) << c.command;
    }
    EXPECT_EQ("<unset>", running("wlan0_wps_pin")) << "the PIN is not written";
}

// ---- the handlers --------------------------------------------------------------------

TEST_F(VekSettings, SerialNumberMustHaveEighteenCharacters)
{
    // One character below, at and above the required 18. The short number goes through the direct
    // form and the long one through the list form, and neither may leave a value behind.
    const std::string sn17(17, '7'), sn18 = "SN0123456789ABCDEF", sn19(19, '9');
    std::string log;
    EXPECT_EQ(1, run_logged("nvram set SN " + sn17, &log));
    EXPECT_NE(std::string::npos, log.find("Invalid SN: [" + sn17 + "]")) << log;
    EXPECT_EQ(1, run("nvram set SN=" + sn19));
    EXPECT_EQ("<unset>", value(cfg_area::factory, "VQ_VEK_SN"));

    EXPECT_EQ(0, run("nvram set SN " + sn18));
    expect_factory_write("VQ_VEK_SN", sn18);

    // Stays in force to the end of the test, so the valid number is refused by the store and not
    // by the length check, and the earlier one remains.
    refusal refused(cfg_area::factory, "VQ_VEK_SN");
    EXPECT_EQ(1, run_logged("nvram set sn=" + std::string(18, 'X'), &log));
    EXPECT_NE(std::string::npos, log.find("Failed to set apmib VQ_VEK_SN: [" + std::string(18, 'X') + "]")) << log;
    EXPECT_EQ(sn18, value(cfg_area::factory, "VQ_VEK_SN"));
}

TEST_F(VekSettings, MaxpowerMapsTheLevelOfTheTwoGigahertzRadio)
{
    // The level is compared as text: "01" is not "1". Whatever is not "0", "1" or "2" stores an
    // empty string and still answers 0.
    const struct {
        const char *level;
        const char *stored;
    } cases[] = {{"0", "low"}, {"1", "middle"}, {"2", "high"}, {"3", ""}, {"01", ""}, {"high", ""}};
    // Given a known value first, so that the check after the loop can show that the level of the
    // other radio was left alone.
    ASSERT_EQ(0, __wrap_SetValue("wl5g.public.power", "middle"));
    for (const auto &c : cases) {
        EXPECT_EQ(0, run(std::string("nvram set MAXPOWER ") + c.level)) << c.level;
        expect_default_write("wl2g.public.power", c.stored);
        EXPECT_EQ(0, run(std::string("nvram set maxpower=") + c.level)) << c.level;
        EXPECT_EQ(c.stored, running("wl2g.public.power"));
    }
    EXPECT_EQ("middle", running("wl5g.public.power"));
}

// Names and factory keys cross over here: the command RFTestFlag writes VQ_RF_TSFLAG, and the
// factory key called RFTestFlag belongs to BootWaitFlag. Renaming one to match the other would mix
// up two flags.
TEST_F(VekSettings, FlagsAndMeshIdentityGoToTheirFactoryKeys)
{
    const struct {
        const char *key;
        const char *factory_key;
    } cases[] = {
        {"RFTestFlag", "VQ_RF_TSFLAG"},      {"ThroughputTestFlag", "VQ_THRPUT_TSTFLAG"},
        {"FinishTestFlag", "VQ_FINISH_TSTFLAG"}, {"BootWaitFlag", "RFTestFlag"},
        {"MeshID", "VQ_MESH_ID"},            {"MeshPW", "VQ_MESH_KEY"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // The number makes each value unique to its row, and the two prefixes prove that the list
        // form wrote again after the direct form.
        std::string direct = "direct-" + std::to_string(++n), listed = "listed-" + std::to_string(n);
        EXPECT_EQ(0, run(std::string("nvram set ") + c.key + " " + direct)) << c.key;
        expect_factory_write(c.factory_key, direct);
        EXPECT_EQ(0, run(std::string("nvram set ") + c.key + "=" + listed)) << c.key;
        expect_factory_write(c.factory_key, listed);
    }
    // The boot-wait flag is not the RF test flag.
    EXPECT_EQ(0, run("nvram set BootWaitFlag 1"));
    EXPECT_EQ("1", value(cfg_area::factory, "RFTestFlag"));
    EXPECT_EQ("listed-1", value(cfg_area::factory, "VQ_RF_TSFLAG"));

    refusal refused(cfg_area::factory, "VQ_THRPUT_TSTFLAG");
    std::string log;
    EXPECT_EQ(1, run_logged("nvram set ThroughputTestFlag 9", &log));
    EXPECT_NE(std::string::npos, log.find("failed to set VQ_THRPUT_TSTFLAG : 9.")) << log;
}

TEST_F(VekSettings, WifiSettingsAreReadBack)
{
    // Setting the passphrase also switches the network to "wpapsk" with "psk2" and "aes", so four
    // keys are checked after one command.
    const std::string pass63(63, 'p'), ssid64(64, 's');
    EXPECT_EQ(0, run("nvram set WPA_PW " + pass63));
    expect_default_write("wlan0.0_bss_security", "wpapsk");
    expect_default_write("wlan0.0_bss_wpapsk_type", "psk2");
    expect_default_write("wlan0.0_bss_wpa_crypto", "aes");
    expect_default_write("wlan0.0_bss_wpapsk_key", pass63);
    // A raw pre-shared key (64 hexadecimal digits), and any longer value, is read back
    // whole: what was stored is answered "success".
    const std::string raw_key = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    for (const std::string &stored : {raw_key, std::string(200, 'q')}) {
        EXPECT_EQ(0, run("nvram set WPA_PW " + stored)) << stored.size();
        expect_default_write("wlan0.0_bss_wpapsk_key", stored);
    }

    std::string log;
    // The SSID read back holds 63 characters. With 64 the comparison fails, the command answers 1,
    // and the log shows the shortened text.
    EXPECT_EQ(1, run_logged("nvram set SSID " + ssid64, &log));
    EXPECT_EQ(1u, lines_with(log, "2g.ssid = " + ssid64.substr(0, 63) + ", 5g.ssid = ").size()) << log;

    EXPECT_EQ(0, run("nvram set COUNTRY CN"));
    for (const char *key : {"wlan0_countrycode", "wlan1_countrycode", "wlan2_countrycode"})
        expect_default_write(key, "CN");
    EXPECT_EQ(1, run("nvram set COUNTRY=ABCDEFGH")) << "8 characters do not fit the read-back";

    EXPECT_EQ(0, run("nvram set CHANNEL 6"));
    EXPECT_EQ(0, run("nvram set channel=11"));
    for (const char *key : {"wlan0_channel", "wlan1_channel", "wlan2_channel"})
        expect_default_write(key, "11");
}

// A write that did not take, or a commit that failed, is never answered "success".
TEST_F(VekSettings, FailedRunningWriteOrCommitFailsTheSetting)
{
    std::string log;
    {
        // The running value can be written and the commit is what fails, because the refusal is on
        // the saved area.
        refusal refused(cfg_area::saved, "wlan1_countrycode");
        EXPECT_EQ(1, run_logged("nvram set COUNTRY FR", &log));
        EXPECT_NE(std::string::npos, log.find("Failed to prod_cfm_commit.")) << log;
    }
    {
        refusal refused(cfg_area::running, "wlan2_channel");
        EXPECT_EQ(1, run_logged("nvram set CHANNEL 3", &log));
        EXPECT_NE(std::string::npos, log.find("Failed to prod_cfm_set_val(wlan2_channel, 3).")) << log;
        // The running value is written before the factory default, so a refusal of the first must
        // leave the second untouched.
        EXPECT_NE("3", value(cfg_area::defaults, "wlan2_channel"));
    }
    {
        refusal refused(cfg_area::factory_saved, "VQ_MESH_ID");
        EXPECT_EQ(1, run_logged("nvram set MeshID mesh-9", &log));
        EXPECT_NE(std::string::npos, log.find("Failed to ApmibCommitCfm.")) << log;
    }
    // The same command as at the start succeeds once the refusal is gone, so the failure above
    // came from the commit and not from the value.
    EXPECT_EQ(0, run("nvram set COUNTRY FR"));
}

// ---- the log ---------------------------------------------------------------------------

TEST_F(VekSettings, PassphraseMeshKeyAndPinNeverReachTheLog)
{
    std::string log, all;
    // Runs one command, checks its result and adds its output to `all`, so that the searches below
    // cover the successful and the failing commands together.
    auto logged = [&](const std::string &command, int result) {
        EXPECT_EQ(result, run_logged(command, &log)) << command;
        all += log;
    };
    logged("nvram set WPA_PW pass-one", 0);
    logged("nvram set ssid=x;wpa_pw=pass-two;MeshPW=mesh-one;pin=pin-one", 0);
    logged("nvram set meshpw mesh-two", 0);
    {
        refusal refused(cfg_area::defaults, "wlan0.0_bss_wpapsk_key");
        logged("nvram set WPA_PW=pass-three", 1);
    }
    {
        refusal refused(cfg_area::factory, "VQ_MESH_KEY");
        logged("nvram set MeshPW mesh-three", 1);
        logged("nvram set MESHPW=mesh-four", 1);
    }
    // Each value starts with one of these texts, so a single search finds a leak from several
    // commands.
    for (const char *secret : {"pass-", "mesh-", "pin-one"})
        EXPECT_EQ(std::string::npos, all.find(secret)) << secret << " in\n" << all;
    // The masked lines have to be present: without this check a log that dropped them altogether
    // would pass the search above. Key names appear as typed in the command, "wpa_pw" and "pin" in
    // lower case.
    for (const char *line :
         {"setting default mib: wlan0.0_bss_wpapsk_key = ******", "Build-in command set [wpa_pw]=[******]",
          "Build-in command set [MeshPW]=[******]", "Build-in command set [pin]=[******]",
          "Failed to cfms_set_default_cfg(wlan0.0_bss_wpapsk_key, ******).", "failed to set MeshPW : ******"})
        EXPECT_NE(std::string::npos, all.find(line)) << line << " not in\n" << all;
    // The last accepted values: "mesh-three", "mesh-four" and "pass-three" were refused and must
    // not have replaced them.
    EXPECT_EQ("mesh-two", value(cfg_area::factory, "VQ_MESH_KEY")) << "the values are written unchanged";
    EXPECT_EQ("pass-two", value(cfg_area::defaults, "wlan0.0_bss_wpapsk_key"));
}

} // namespace
