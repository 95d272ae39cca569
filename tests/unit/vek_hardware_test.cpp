// Hardware checks in the agent's process: file sizes, USB identifiers, test file names
// and the read rate, LEDs, the port report and the routing of the checks.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "platform/host/iof_state.h"
#include "platform/iof.h"
#include "tests/support/device_files.h"
#include "tests/support/temp_device_root.h"
#include "tests/support/vek_command.h"
#include "vek/hardware.h"
#include "vek/vek.h"

namespace {

using testsupport::read_device_file;

// Lays out files under the device root that stand for USB devices, mounts, LEDs and network ports,
// then runs the hardware checks on them, directly or as text commands. Answers are read from
// return values, reply texts and the files in which LED calls are recorded. These files outlast
// the step that wrote them, so the port helper clears its own before each layout and the LED test
// takes back the refusal it sets up. The direct functions and the commands use different codes for
// success, so each expectation belongs to its own level.
void write_device_file(const std::string &path, const std::string &text)
{
    // A failed assertion leaves only this helper; the calling test goes on and may report further
    // failures that follow from the missing file.
    ASSERT_TRUE(host::write_file_atomic(dev_path(path.c_str()), text)) << path;
}

using vek_test::run;

TEST(VekUsb, FileSizes)
{
    write_device_file("/mnt/t/ten", std::string(10, 'x'));
    write_device_file("/mnt/t/empty", "");
    // mkfifo makes no directories and relies on the writes above for /mnt/t.
    ASSERT_EQ(0, mkfifo(dev_path("/mnt/t/fifo").c_str(), 0644));
    struct stat st;
    // The size of a directory depends on the file system, so it is read, not fixed, and only after
    // the last entry has been added.
    ASSERT_EQ(0, stat(dev_path("/mnt/t").c_str(), &st));
    // An empty file answers 1, because 0 already means that there is no usable file: a missing
    // path, a fifo or a path without a leading slash.
    const struct {
        const char *path;
        int size;
    } cases[] = {{"/mnt/t/ten", 10}, {"/mnt/t/empty", 1}, {"/mnt/t", (int)st.st_size},
                 {"/mnt/t/none", 0}, {"/mnt/t/fifo", 0},  {"relative", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(c.size, checkFileExist(c.path)) << c.path;
}

TEST(VekUsb, IdentifiersOfTheFirstBusWithADevice)
{
    // Needs a device root without USB identifiers at this point, since the first call expects to
    // find no device.
    int vendor = -1, product = -1;
    EXPECT_EQ(0, getUsbID(&vendor, &product)) << "no device";
    // Bus 1: four bytes are not an identifier; bus 2: no vendor; bus 3 answers.
    write_device_file("/sys/bus/usb/devices/1-1/idProduct", "abcd");
    write_device_file("/sys/bus/usb/devices/1-1/idVendor", "1234\n");
    write_device_file("/sys/bus/usb/devices/2-1/idProduct", "0001\n");
    write_device_file("/sys/bus/usb/devices/3-1/idProduct", "5a6B\n");
    write_device_file("/sys/bus/usb/devices/3-1/idVendor", "0781\n");
    // An incomplete bus is passed over and the search goes on. An answer taken from bus 1 would
    // show vendor 0x1234 instead. The digits are read as hexadecimal in either case, so "5a6B"
    // gives 0x5a6b.
    ASSERT_EQ(1, getUsbID(&vendor, &product));
    EXPECT_EQ(0x0781, vendor);
    EXPECT_EQ(0x5a6b, product);
}

TEST(VekUsb, TestFileNamesStayInsideTheMountPoint)
{
    // Two dots count only as a whole path component: "..test" and "a..b/c" pass, while "a/.." is
    // refused even though it would lead no higher than the mount point.
    const struct {
        const char *name;
        bool safe;
    } cases[] = {{"test.bin", true}, {"dir/test.bin", true}, {"..test", true}, {"a..b/c", true}, {"./test.bin", true},
                 {"", false},        {"/etc/passwd", false}, {"..", false},    {"../x", false},  {"a/../../x", false},
                 {"a/..", false},    {"a//../x", false}};
    for (const auto &c : cases)
        EXPECT_EQ(c.safe, vek_usb_name_is_safe(c.name)) << "'" << c.name << "'";
    EXPECT_FALSE(vek_usb_name_is_safe(nullptr));
}

// A symbolic link on the stick is not followed, wherever it leads (here to a file of the
// device's /etc, the device's /etc itself, and another file of the stick).
TEST(VekUsb, LinksOnTheStickAreNotFollowed)
{
    // The identifiers and the mount line together stand for a stick that is plugged in and
    // mounted.
    write_device_file("/sys/bus/usb/devices/1-1/idProduct", "5567\n");
    write_device_file("/sys/bus/usb/devices/1-1/idVendor", "0781\n");
    write_device_file("/proc/mounts", "/dev/sda1 /mnt/stick vfat rw 0 0\n");
    // Both files are real and readable, so when a link to one of them is refused, the link itself
    // is the reason.
    write_device_file("/mnt/stick/test.bin", std::string(4096, 'u'));
    write_device_file("/mnt/stick/inner/test.bin", std::string(4096, 'i'));
    write_device_file("/etc/secret", "not for the station\n");
    auto link = [](const std::string &target, const char *at) {
        ASSERT_EQ(0, symlink(target.c_str(), dev_path(at).c_str())) << at;
    };
    // Absolute targets go through dev_path, or the links would lead to the /etc of the machine
    // running the test. The relative targets below are resolved from the link's own directory.
    link(dev_path("/etc/secret"), "/mnt/stick/secret.bin");
    link(dev_path("/etc"), "/mnt/stick/etc");
    link("test.bin", "/mnt/stick/alias.bin");
    link("inner", "/mnt/stick/alias");
    // A link is refused as the last component ("alias.bin") and also on the way
    // ("alias/test.bin"), while empty and "." components do no harm.
    const struct {
        const char *name;
        int result;
    } cases[] = {{"test.bin", 0},   {"inner/test.bin", 0}, {".//inner/./test.bin", 0}, {"secret.bin", 1},
                 {"etc/secret", 1}, {"alias.bin", 1},      {"alias/test.bin", 1}};
    for (const auto &c : cases)
        EXPECT_EQ(c.result, run(std::string("Vorla_mfg check USB ") + c.name)) << c.name;
}

TEST(VekUsb, RateIsBytesPerMicrosecondTruncated)
{
    // Bytes per microsecond equal megabytes per second: 10485760 / 500000 is 20.97 and gives 20.
    // An elapsed time below 1 is raised to 1, which also avoids dividing by zero.
    const struct {
        int32_t size, elapsed, rate;
    } cases[] = {
        {10 * 1024 * 1024, 500000, 20}, // 10 MiB in half a second
        {10 * 1024 * 1024, 1000000, 10},
        {999, 1000, 0},
        {10 * 1024 * 1024, 0, 10 * 1024 * 1024}, // below a microsecond counts as one
        {5000, -3, 5000},                        // the clock stepped back
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.rate, vek_usb_rate(c.size, c.elapsed)) << c.size << " in " << c.elapsed;
}

TEST(VekUsb, UnsafeOrMissingNamesAnswerErrorWithoutWaiting)
{
    time_t start = time(nullptr);
    for (const char *command : {"Vorla_mfg check USB", "Vorla_mfg check USB ../../etc/passwd",
                                "Vorla_mfg check USB3.0 /etc/passwd", "Vorla_mfg check usb a/../../b"})
        EXPECT_EQ(1, run(command)) << command;
    // time() counts whole seconds, so even a quick run may cross one boundary; hence 1 and not 0.
    EXPECT_LE(time(nullptr) - start, 1) << "no wait for a device";
}

TEST(VekLed, EveryCallIsMadeAndOneFailureFailsTheTest)
{
    std::string before = read_device_file(IOF_GPIO_LOG);
    EXPECT_EQ(1, set_all_led_status(1));
    // The LEDs are 0, 7 and 9. Each first gets its timer and start call, and only then are all
    // three set, so the order of the log is part of the check.
    EXPECT_EQ("set_led_index_shared_timer 0 1\nset_start 0 0\nset_led_index_shared_timer 7 1\nset_start 7 0\n"
              "set_led_index_shared_timer 9 1\nset_start 9 0\nset 0 16\nset 7 16\nset 9 16\n",
              read_device_file(IOF_GPIO_LOG).substr(before.size()));

    // This file makes the calls for LED 7 fail while the other two still work.
    write_device_file(IOF_GPIO_DIR "/7/refuse", "1\n");
    // The function reports failure as 0, whereas the command below reports the same failure as 1.
    EXPECT_EQ(0, set_all_led_status(0));
    EXPECT_EQ(1, run("ledtest off")) << "answered error:";
    EXPECT_EQ("17\n", read_device_file(IOF_GPIO_DIR "/0/action")) << "the other LEDs are still switched";
    EXPECT_EQ("17\n", read_device_file(IOF_GPIO_DIR "/9/action"));
    // LED 7 still holds the 16 from the first call; the others have moved on to 17.
    EXPECT_EQ("16\n", read_device_file(IOF_GPIO_DIR "/7/action"));
    // Left in place, the refusal would also fail the later LED commands that expect 0.
    ASSERT_EQ(0, unlink(dev_path(IOF_GPIO_DIR "/7/refuse").c_str()));
    EXPECT_EQ(0, run("ledtest off"));
}

struct port_t {
    int id;
    const char *port_class; // "wan", "lan" or null
    const char *status;     // status file, or null: unreadable
};

// Sets up one port layout and returns the report for it. Each character of ports is a port id, and
// a null class or status in the layout leaves that file missing.
std::string port_report(const std::string &ports, const std::vector<port_t> &layout)
{
    EXPECT_EQ(0, __wrap_SetValue("sys.ports", ports.c_str()));
    // Covers all ids that a single digit can name, so nothing from the previous case shows up in
    // this one; a file that is not there is no problem.
    for (int id = 0; id <= 9; ++id) {
        unlink(dev_path(host::iof_port_file(id, "class").c_str()).c_str());
        unlink(dev_path(host::iof_port_file(id, "status").c_str()).c_str());
    }
    for (const port_t &p : layout) {
        if (p.port_class)
            write_device_file(host::iof_port_file(p.id, "class"), p.port_class);
        if (p.status)
            write_device_file(host::iof_port_file(p.id, "status"), p.status);
    }
    std::string reply;
    EXPECT_EQ(-1, run("Vorla_mfg LanWanInfo", &reply));
    return reply;
}

TEST(VekPorts, ReportCases)
{
    // In these texts link=1 is up and link=2 down, and a port that is down shows neither speed nor
    // duplex. Only duplex=1 reads as half: the 7 in up10 still gives FULL.
    const char *up1000 = "link=1 speed=3 duplex=2", *up100half = "link=1 speed=2 duplex=1",
               *down = "link=2 speed=0 duplex=2", *up10 = "link=1 speed=1 duplex=7", *odd = "link=1 speed=9 duplex=2";
    // Lan5 to Lan8 stay empty in each case, even in the one with six LAN ports.
    const char *lan_end = "Lan5=;Lan6=;Lan7=;Lan8=;END";
    // In the second case port 4 is up but has no class, so it is not counted. Port 0 counts as a
    // WAN port although its status can't be read, and shows "error". Port 2 has the unknown speed
    // 9, which leaves the speed text empty and gives "UP__FULL".
    const struct {
        const char *name, *ports;
        std::vector<port_t> layout;
        std::string report;
    } cases[] = {
        {"wan port 0, lan 1 to 3",
         "0123",
         {{0, "wan", up1000}, {1, "lan", down}, {2, "lan", up100half}, {3, "lan", down}},
         std::string(
             "WanNum=1;LanNum=3;Wan1=UP_1000M_FULL;Wan2=;Wan3=;Wan4=;Lan1=DOWN;Lan2=UP_100M_HALF;Lan3=DOWN;Lan4=;") +
             lan_end},
        {"neither class, unreadable, 10M and unknown speed",
         "40123",
         {{4, nullptr, up1000}, {0, "wan", nullptr}, {1, "lan", up10}, {2, "lan", odd}, {3, nullptr, nullptr}},
         std::string("WanNum=1;LanNum=2;Wan1=error;Wan2=;Wan3=;Wan4=;Lan1=UP_10M_FULL;Lan2=UP__FULL;Lan3=;Lan4=;") +
             lan_end},
        {"more than four lan ports are counted, four are shown",
         "123456",
         {{1, "lan", down},
          {2, "lan", down},
          {3, "lan", down},
          {4, "lan", down},
          {5, "lan", up1000},
          {6, "lan", up1000}},
         std::string("WanNum=0;LanNum=6;Wan1=;Wan2=;Wan3=;Wan4=;Lan1=DOWN;Lan2=DOWN;Lan3=DOWN;Lan4=DOWN;") + lan_end},
        {"no ports",
         "",
         {},
         std::string("WanNum=0;LanNum=0;Wan1=;Wan2=;Wan3=;Wan4=;Lan1=;Lan2=;Lan3=;Lan4=;") + lan_end},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.report, port_report(c.ports, c.layout)) << c.name;
}

TEST(VekPorts, SpeedTexts)
{
    // Codes outside 1 to 3 must give an empty string and not null, which EXPECT_STREQ tells apart.
    const struct {
        int code;
        const char *text;
    } cases[] = {{1, "10M"}, {2, "100M"}, {3, "1000M"}, {0, ""}, {4, ""}, {-1, ""}};
    for (const auto &c : cases)
        EXPECT_STREQ(c.text, port_speed_text(c.code)) << c.code;
}

// The routing of the checks that answer at once.
TEST(VekHardwareRouting, ChecksAndTheirAnswers)
{
    reset_button_pressed = 1; // as after a press: the reset check answers at once
    // "/cfgx" only begins like the mount point that is looked for; it must not count, and
    // NandFlash answers -2.
    write_device_file("/proc/mounts", "/dev/mtdblock5 /cfgx jffs2 rw 0 0\n");
    // "check", "resetbutton", "nandflash" and "lanwaninfo" match in any case, but "WPSButton",
    // "LED" and the words of "ledtest on" only as written.
    const struct {
        const char *command;
        int result;
    } cases[] = {
        {"Vorla_mfg check WPSButton", 0},
        {"Vorla_mfg CHECK WIFIButton", 0},
        {"Vorla_mfg check LED", 0},
        {"Vorla_mfg check wpsbutton", 1},
        {"Vorla_mfg check Led", 1},
        {"Vorla_mfg check", 1},
        {"Vorla_mfg cHeCk rEsEtBuTtOn", 0},
        {"Vorla_mfg check NandFlash", -2},
        {"Vorla_mfg Check nandflash", -2},
        {"Vorla_mfg lanwaninfo", -1},
        {"ledtest", 1},
        {"ledtest ON", 1},
        {"ledtest on", 0},
        {"ledtest off", 0},
        {"Ledtest on", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, run(c.command)) << c.command;
    // With the exact mount point "/cfg" the same check now succeeds.
    write_device_file("/proc/mounts", "/dev/mtdblock5 /cfg jffs2 rw 0 0\n");
    EXPECT_EQ(0, run("Vorla_mfg check nandflash"));
}

} // namespace
