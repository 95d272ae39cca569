// The host IO driver: GPIO attributes and the call log, port status and classes, and
// the mount table, all in files under the device root.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "platform/host/iof_state.h"
#include "platform/iof.h"
#include "tests/support/device_files.h"
#include "tests/support/temp_device_root.h"

namespace {

using testsupport::read_device_file;

// The ASSERT returns from this helper only; the calling test goes on, with the failure recorded.
void write_device_file(const std::string &path, const std::string &text)
{
    ASSERT_TRUE(host::write_file_atomic(dev_path(path.c_str()), text)) << path;
}

// Reads an attribute back from its file, so tests see what was stored and not just what the call
// returned. Stored values end in a newline, and the refusal test relies on an unwritten attribute
// reading as empty.
std::string gpio(int id, const char *attribute)
{
    return read_device_file(std::string(IOF_GPIO_DIR "/") + std::to_string(id) + "/" + attribute);
}

TEST(IofGpio, CallsStoreAttributesAndAreLoggedInOrder)
{
    // The log may already hold lines from other tests in this process. Its length now is used
    // below to cut them off.
    std::string before = read_device_file(IOF_GPIO_LOG);
    EXPECT_EQ(0, iof_gpio_set_start(41, 0));
    EXPECT_EQ(0, iof_gpio_set_freq(41, 1));
    EXPECT_EQ(0, iof_gpio_set_signal(41, SIGUSR2));
    EXPECT_EQ(0, iof_gpio_set_pid(41, 4321));
    EXPECT_EQ(0, iof_gpio_set_start(41, 1));
    EXPECT_EQ(0, iof_gpio_set_led_index_shared_timer(42, 1));
    EXPECT_EQ(0, iof_gpio_set(42, IOF_GPIO_LED_OFF));
    // Each call leaves one line with its name less the iof_gpio_ prefix, the item and the value,
    // and both items share the one log. SIGUSR2 is formatted at run time because its number
    // differs between platforms.
    EXPECT_EQ("set_start 41 0\nset_freq 41 1\nset_signal 41 " + std::to_string(SIGUSR2) +
                  "\nset_pid 41 4321\nset_start 41 1\nset_led_index_shared_timer 42 1\nset 42 17\n",
              read_device_file(IOF_GPIO_LOG).substr(before.size()));
    // start was set to 0 and then to 1: the file keeps the last value, while the log keeps both
    // calls.
    EXPECT_EQ("1\n", gpio(41, "start"));
    EXPECT_EQ("4321\n", gpio(41, "pid"));
    EXPECT_EQ("17\n", gpio(42, "action"));
    EXPECT_EQ(IOF_RESET_BUTTON_DEFAULT_ACT_TIME "\n", read_device_file(IOF_RESET_BUTTON_DIR "/act_time"))
        << "the button driver's files are there";

    // Bad arguments change nothing.
    EXPECT_NE(0, iof_gpio_set(-1, IOF_GPIO_LED_ON));
    EXPECT_NE(0, iof_gpio_set(IOF_ID_MAX + 1, IOF_GPIO_LED_ON));
    EXPECT_NE(0, iof_gpio_set_signal(41, 0));
    EXPECT_NE(0, iof_gpio_set_pid(41, 0));
    // The pid stored earlier is still there, so the refused 0 never reached the file.
    EXPECT_EQ("4321\n", gpio(41, "pid"));
}

TEST(IofGpio, RefusedItemFailsEveryCallButTheCallIsSeen)
{
    // A refuse file in an item's directory makes the calls for that item fail.
    write_device_file(IOF_GPIO_DIR "/43/refuse", "1\n");
    std::string before = read_device_file(IOF_GPIO_LOG);
    EXPECT_NE(0, iof_gpio_set(43, IOF_GPIO_LED_ON));
    EXPECT_NE(0, iof_gpio_set_start(43, 1));
    // The log line is written even though the call fails, so the log shows what was attempted and
    // the attribute file shows what took effect.
    EXPECT_EQ("set 43 16\nset_start 43 1\n", read_device_file(IOF_GPIO_LOG).substr(before.size()));
    EXPECT_EQ("", gpio(43, "action"));
    // Removing the file lifts the refusal at once; the next call succeeds without any other reset.
    ASSERT_EQ(0, unlink(dev_path(IOF_GPIO_DIR "/43/refuse").c_str()));
    EXPECT_EQ(0, iof_gpio_set(43, IOF_GPIO_LED_ON));
    EXPECT_EQ("16\n", gpio(43, "action"));
}

// A signal handler (keeping errno, as every handler must) that switches an LED while the
// interrupted code switches it too: the value is always one whole value, and every call
// reaches the log.
volatile sig_atomic_t g_handler_calls = 0;
// This can run in the middle of iof_gpio_set on the same thread, so that function must stand being
// entered again. Waiting there for a plain lock held by the interrupted call would hang for good.
void switch_from_handler(int)
{
    int saved = errno;
    iof_gpio_set(44, IOF_GPIO_LED_OFF);
    // SIGALRM stays blocked while its handler runs, so this read and store cannot be split by
    // another run and no count is lost.
    g_handler_calls = g_handler_calls + 1;
    errno = saved;
}

TEST(IofGpio, CallsFromASignalHandlerInterruptingCallsStayWhole)
{
    std::string before = read_device_file(IOF_GPIO_LOG);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = switch_from_handler;
    // System calls that can be restarted go on after the signal instead of failing with EINTR,
    // which could fail the ASSERT in the loop.
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(0, sigaction(SIGALRM, &action, nullptr));
    // The first signal comes after 1000 microseconds and then one every 1000, to hit many of the
    // 300 calls at different points.
    struct itimerval every = {{0, 1000}, {0, 1000}};
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &every, nullptr));
    const int calls = 300;
    for (int i = 0; i < calls; ++i)
        ASSERT_EQ(0, iof_gpio_set(44, IOF_GPIO_LED_ON));
    // A zero time disarms the timer. This has to come before SIG_DFL, since the default action of
    // SIGALRM ends the process.
    struct itimerval stop = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &stop, nullptr);
    signal(SIGALRM, SIG_DFL);

    EXPECT_GT(g_handler_calls, 0) << "the handler ran";
    std::string action_text = gpio(44, "action");
    // Either the loop or the handler may have written last, so both values are right; an empty or
    // mixed text would not be.
    EXPECT_TRUE(action_text == "16\n" || action_text == "17\n") << action_text;
    std::string log = read_device_file(IOF_GPIO_LOG).substr(before.size());
    std::istringstream lines(log);
    std::string line;
    int on = 0, off = 0;
    while (std::getline(lines, line)) {
        if (line == "set 44 16")
            ++on;
        else if (line == "set 44 17")
            ++off;
        else
            ADD_FAILURE() << "broken log line '" << line << "'";
    }
    // The two counts are compared apart, so a line lost by the loop cannot be hidden by an extra
    // one from the handler.
    EXPECT_EQ(calls, on);
    EXPECT_EQ((int)g_handler_calls, off);
    struct stat st;
    std::string dir = dev_path(IOF_GPIO_DIR "/44");
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(2u, (unsigned)st.st_nlink) << "no temporary file stays behind";
}

TEST(IofPort, StatusAndClassComeFromThePortFiles)
{
    // The sevens differ from the values written later, so a failed read that touched link would
    // show.
    iof_port_status_t status = {7, 7, 7, 7};
    EXPECT_NE(0, iof_port_status_get(5, &status)) << "no status file";
    EXPECT_EQ(7, status.link) << "a failed read leaves the record alone";
    EXPECT_FALSE(phyid_is_wan(5));
    EXPECT_FALSE(phyid_is_lan(5));

    write_device_file(host::iof_port_file(5, "status"), "link=1 speed=3 duplex=1\n");
    write_device_file(host::iof_port_file(5, "class"), "wan\n");
    ASSERT_EQ(0, iof_port_status_get(5, &status));
    EXPECT_EQ(1, status.link);
    EXPECT_EQ(3, status.speed);
    EXPECT_EQ(1, status.duplex);
    EXPECT_TRUE(phyid_is_wan(5));
    EXPECT_FALSE(phyid_is_lan(5));
    // The class is looked up again on each query: rewriting the file turns the port from WAN to
    // LAN with no further call.
    write_device_file(host::iof_port_file(5, "class"), "lan\n");
    EXPECT_TRUE(phyid_is_lan(5));
    // The whole word has to match; starting with "wan" is not enough.
    write_device_file(host::iof_port_file(5, "class"), "wan-ish\n");
    EXPECT_FALSE(phyid_is_wan(5));

    // An empty text, a missing field, extra text at the end and a value that is no number all fail
    // the read.
    for (const char *bad : {"", "link=1 speed=3", "link=1 speed=3 duplex=1 extra", "link=x speed=3 duplex=1"}) {
        write_device_file(host::iof_port_file(5, "status"), bad);
        EXPECT_NE(0, iof_port_status_get(5, &status)) << "'" << bad << "'";
    }
    EXPECT_NE(0, iof_port_status_get(-1, &status));
    EXPECT_NE(0, iof_port_status_get(5, nullptr));

    iof_port_status_t round = {IOF_PORT_LINK_DOWN, 0, IOF_PORT_DUPLEX_FULL, 0};
    iof_port_status_t back;
    ASSERT_TRUE(host::iof_port_status_parse(host::iof_port_status_text(round), &back));
    // memcmp covers the whole record, so the parser must also set the fourth field, 0 here, as
    // back starts without values.
    EXPECT_EQ(0, memcmp(&round, &back, sizeof(round)));
}

TEST(IofMount, MountPointsAreTheSecondFieldOfTheTable)
{
    // The lines differ on purpose in leading blanks, in runs of blanks and in a last line without
    // a line end.
    write_device_file(IOF_MOUNTS, "/dev/root / squashfs ro 0 0\n"
                                  "  /dev/mtdblock5   /cfg   jffs2 rw 0 0\n"
                                  "/dev/sda1 /mnt/usb1 vfat rw 0 0");
    // Only an exact match counts: "/cf" is a mere prefix of a mount point, "/cfg/" has a slash too
    // many, and "/dev/mtdblock5" stands in the first field.
    const struct {
        const char *path;
        int mounted;
    } cases[] = {{"/cfg", 1}, {"/mnt/usb1", 1}, {"/", 1}, {"/cf", 0}, {"/cfg/", 0}, {"/dev/mtdblock5", 0}, {"", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(c.mounted, prod_check_mount_exist(c.path) ? 1 : 0) << c.path;
    EXPECT_EQ(0, prod_check_mount_exist(nullptr));
    ASSERT_EQ(0, unlink(dev_path(IOF_MOUNTS).c_str()));
    EXPECT_EQ(0, prod_check_mount_exist("/cfg")) << "no table, nothing mounted";
}

} // namespace
