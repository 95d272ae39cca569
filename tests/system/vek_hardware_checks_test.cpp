// Hardware checks through the encrypted channel of a running agent, with the IO driver
// stand-in driven by devsim/iofctl as an operator's fixture would.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/host/iof_state.h"
#include "tests/support/device_files.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_device_root.h"
#include "tests/support/vek_agent.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the wall time during a wait cannot bend the time
// bounds the tests check.
double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

using testsupport::read_device_file;

using run_result = testsupport::command_result;

// Runs devsim/iofctl on this test's device; standard error folded into the output.
run_result iofctl(const std::string &args)
{
    // The arguments are pasted in unquoted and split as shell words, so a value holding spaces or
    // shell characters must bring its own quotes.
    std::string command = std::string(TEST_EXEC_PREFIX) + " " BUILD_DIR "/devsim/iofctl " + args + " 2>&1";
    return testsupport::run_command(command);
}

// A macro rather than a function because ASSERT_EQ leaves the function it stands in: here that is
// the test body, so a fixture step that fails ends the test instead of letting it run on a wrong
// device state. On failure `args` is evaluated a second time for the message.
#define IOFCTL(args)                                                                                                   \
    do {                                                                                                               \
        run_result r_ = iofctl(args);                                                                                  \
        ASSERT_EQ(0, r_.status) << args << ": " << r_.out;                                                             \
    } while (0)

// Counts matches that do not overlap, since each search resumes behind the last match: "aa" is
// found twice in "aaaa". `what` must not be empty, or the position would never advance and the
// loop would not end.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class VekHardware : public testing::Test {
protected:
    // The agent is already running when a test body begins, so whatever a body configures reaches
    // a live agent. A test that needs something in place before start-up cannot use this fixture.
    void SetUp() override
    {
        mkdir(dev_path("/etc").c_str(), 0755);
        vek_test::start_or_fail(agent_);
    }
    // A missing answer becomes a text of its own, so it cannot pass for the agent's "error:".
    // Checks in which the agent itself waits need a `timeout_ms` longer than that wait, hence the
    // larger values in the button and USB tests.
    std::string command(const std::string &text, int timeout_ms = 5000)
    {
        return agent_.command(text, timeout_ms).value_or("<no answer>");
    }
    vek_test::agent agent_;
};

TEST_F(VekHardware, LedTestOnAndOffButNotOtherWords)
{
    EXPECT_EQ("success", command("ledtest on"));
    EXPECT_EQ("led 0: on\nled 7: on\nled 9: on\n", iofctl("leds").out);
    EXPECT_EQ("success", command("ledtest off"));
    EXPECT_EQ("led 0: off\nled 7: off\nled 9: off\n", iofctl("leds").out);

    EXPECT_EQ("error:", command("ledtest ON"));
    EXPECT_EQ("error:", command("ledtest"));
    EXPECT_EQ("led 0: off\nled 7: off\nled 9: off\n", iofctl("leds").out) << "nothing switched";
    EXPECT_TRUE(
        agent_.wait_for_log("recive error commond[ledtest ON] from vek, commond should be [ledtest on/off]", 2000))
        << agent_.log();
    EXPECT_NE(std::string::npos, agent_.log().find("recive error commond[ledtest ] from vek")) << agent_.log();

    // A driver that refuses one LED fails the test; the others are still switched.
    IOFCTL("gpio 7 refuse");
    // All three LEDs were off before, so LED 7 staying off shows the refusal, and LED 9 coming on
    // shows that the agent went on past it.
    EXPECT_EQ("error:", command("ledtest on"));
    EXPECT_EQ("led 0: on\nled 7: off\nled 9: on\n", iofctl("leds").out);
}

// Start-up arms the button, a press during the wait answers "success" and blinks the
// LEDs, and the flag stays set for every later check.
TEST_F(VekHardware, ResetButtonPressedDuringTheWaitAndAfter)
{
    // Taken before any other command, because its length is used further down to cut the start-up
    // part off the complete log.
    std::string start_log = iofctl("gpio-log").out;
    EXPECT_EQ("set_start 32 0\nset_freq 32 1\nset_signal 32 10\nset_pid 32 " + std::to_string(agent_.pid()) +
                  "\nset_start 32 1\n",
              start_log);
    EXPECT_EQ("0", read_device_file(IOF_RESET_BUTTON_DIR "/act_time"));
    ASSERT_EQ("success", command("ledtest off"));

    auto started = clock_type::now();
    std::future<run_result> press = std::async(std::launch::async, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return iofctl("press");
    });
    // The command blocks until the agent answers, so the press has to come from another thread. At
    // 1.5 s it falls well inside the agent's eight-second wait, and the 12 s timeout outlasts that
    // wait.
    EXPECT_EQ("success", command("Vorla_mfg Check resetbutton", 12000));
    double waited = seconds_since(started);
    run_result pressed = press.get();
    EXPECT_EQ(0, pressed.status) << pressed.out;
    // An answer before the press at 1.5 s would mean the agent did not wait for it; the bound
    // leaves 0.1 s of slack.
    EXPECT_GE(waited, 1.4);
    EXPECT_LT(waited, 5.0) << "answered soon after the press";

    // The blink: all off, then all on, with the button stopped meanwhile; the LEDs stay on
    // whatever the last "ledtest" left.
    std::string blink = iofctl("gpio-log").out.substr(start_log.size());
    // Skips whatever was logged between start-up and the press. The comparison then runs to the
    // end of the log, so an additional driver call after the blink fails the test too.
    size_t press_at = blink.find("set_start 32 0\n");
    ASSERT_NE(std::string::npos, press_at) << blink;
    std::string expected_blink = "set_start 32 0\n";
    // Code 17 is the pass that turns the LEDs off and 16 the one that turns them on. Each pass
    // first takes all three LEDs off their timers and then sets them, giving 6 + 3 = 9 lines, so
    // with the button's stop and restart 20 lines are expected.
    for (int code : {17, 16}) {
        for (int led : {0, 7, 9})
            expected_blink +=
                "set_led_index_shared_timer " + std::to_string(led) + " 1\nset_start " + std::to_string(led) + " 0\n";
        for (int led : {0, 7, 9})
            expected_blink += "set " + std::to_string(led) + " " + std::to_string(code) + "\n";
    }
    expected_blink += "set_start 32 1\n";
    EXPECT_EQ(expected_blink, blink.substr(press_at));
    EXPECT_EQ("led 0: on\nled 7: on\nled 9: on\n", iofctl("leds").out);
    std::string log = agent_.log();
    EXPECT_NE(std::string::npos, log.find(": ENTER >>> reset_btn_handler\n")) << log;
    EXPECT_NE(std::string::npos, log.find("\033[1;40;37m[VEK] ")) << log;
    EXPECT_NE(std::string::npos, log.find("reset_btn_handler   : RESET button is pressed!\n\033[0m")) << log;
    EXPECT_NE(std::string::npos, log.find(": LEAVE <<< reset_btn_handler\n")) << log;

    // Later checks succeed at once.
    started = clock_type::now();
    EXPECT_EQ("success", command("Vorla_mfg CHECK RESETBUTTON"));
    EXPECT_EQ("success", command("Vorla_mfg check ResetButton"));
    EXPECT_LT(seconds_since(started), 1.0);

    // A second press blinks again; the agent serves on.
    ASSERT_EQ("success", command("ledtest off"));
    EXPECT_EQ(0, iofctl("press").status);
    // Waits up to 300 x 10 ms = 3 s for the handler to finish, as the LEDs are in their final
    // state only then. Running out of time does not fail here but in the checks that follow.
    for (int i = 0; i < 300 && count_of(agent_.log(), "LEAVE <<< reset_btn_handler") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(2u, count_of(agent_.log(), "RESET button is pressed!"));
    EXPECT_EQ("led 0: on\nled 7: on\nled 9: on\n", iofctl("leds").out);
    EXPECT_EQ("success", command("Vorla_mfg Check ResetButton"));
}

TEST_F(VekHardware, ResetButtonNotPressedAnswersErrorAfterEightSeconds)
{
    auto started = clock_type::now();
    EXPECT_EQ("error:", command("Vorla_mfg Check ResetButton", 15000));
    double waited = seconds_since(started);
    EXPECT_GE(waited, 7.9);
    EXPECT_LT(waited, 10.0);
}

TEST_F(VekHardware, PortReportExampleByteForByte)
{
    // One WAN port at 1000 Mbit/s full duplex, four LAN ports of which the second is linked
    // at 100 Mbit/s half duplex, and port 5 of neither class.
    ASSERT_EQ(0, __wrap_SetValue("sys.ports", "051234"));
    // Port 5 is up at 1000 Mbit/s yet must appear nowhere in the report: it takes no slot, so port
    // 1 is still Lan1. Ports 3 and 4 get a class but no link state and are expected as DOWN.
    IOFCTL("port 0 class wan link up speed 1000 duplex full");
    IOFCTL("port 5 link up speed 1000");
    IOFCTL("port 1 class lan link down");
    IOFCTL("port 2 class lan link up speed 100 duplex half");
    IOFCTL("port 3 class lan");
    IOFCTL("port 4 class lan");
    EXPECT_EQ("success:WanNum=1;LanNum=4;Wan1=UP_1000M_FULL;Wan2=;Wan3=;Wan4=;Lan1=DOWN;Lan2=UP_100M_HALF;Lan3=DOWN;"
              "Lan4=DOWN;Lan5=;Lan6=;Lan7=;Lan8=;END",
              command("Vorla_mfg LanWanInfo"));

    // A port that cannot be read keeps its slot and still counts in LanNum=4; just its value turns
    // into "error", and the whole answer remains "success".
    IOFCTL("port 3 unreadable");
    EXPECT_EQ("success:WanNum=1;LanNum=4;Wan1=UP_1000M_FULL;Wan2=;Wan3=;Wan4=;Lan1=DOWN;Lan2=UP_100M_HALF;Lan3=error;"
              "Lan4=DOWN;Lan5=;Lan6=;Lan7=;Lan8=;END",
              command("Vorla_mfg lanwaninfo"));
    EXPECT_TRUE(agent_.wait_for_log("Failed to iof_port_status_get(3)", 2000)) << agent_.log();
}

TEST_F(VekHardware, UsbReadRateOfATenMebibyteFile)
{
    IOFCTL("usb add -b 2 -v 0a1b -p 2c3d test.bin 10485760");
    EXPECT_EQ("success", command("Vorla_mfg check usb test.bin"));
    ASSERT_TRUE(agent_.wait_for_log("usb test result:", 2000)) << agent_.log();
    std::string log = agent_.log();
    EXPECT_NE(std::string::npos, log.find("pid = 2c3d: vid = 0a1b\ndevname=/dev/sda1, mount path=/mnt/usb1\n")) << log;

    // The rate is the size over the elapsed microseconds of the printed times.
    unsigned start_s, end_s, start_us, end_us;
    long total, diff, rate;
    size_t times = log.find("start.tv_sec=");
    size_t result = log.find("usb test result:");
    ASSERT_NE(std::string::npos, times);
    // All four fields must be parsed before the sums below may use them, as the variables start
    // uninitialised.
    ASSERT_EQ(4, sscanf(log.c_str() + times, "start.tv_sec=%u,end.tv_sec=%u,start.tv_usec=%u,end.tv_usec=%u\n",
                        &start_s, &end_s, &start_us, &end_us));
    ASSERT_EQ(3, sscanf(log.c_str() + result, "usb test result:total=%ld,diff_time=%ld,%ld\n", &total, &diff, &rate));
    EXPECT_EQ(10485760, total);
    // From 10 s 900000 us to 11 s 100000 us this gives 1000000 + 100000 - 900000 = 200000, and a
    // rate of 10485760 / 200000 = 52 bytes per microsecond, rounded down. The casts to long keep
    // the microsecond difference from wrapping when the end value is the smaller one.
    EXPECT_EQ((long)(end_s - start_s) * 1000000 + (long)end_us - (long)start_us, diff);
    EXPECT_EQ(total / (diff < 1 ? 1 : diff), rate);
    EXPECT_EQ("0\n", read_device_file("/proc/sys/vm/drop_caches")) << "the page cache switch is put back";

    EXPECT_EQ("success", command("Vorla_mfg check USB3.0 test.bin"));
    EXPECT_EQ("error:", command("Vorla_mfg Check USB3.0 test.bin")) << "the USB3.0 form is exact";
    EXPECT_EQ("error:", command("Vorla_mfg check usb other.bin")) << "no such file on the device";
    EXPECT_EQ("error:", command("Vorla_mfg check usb")) << "no file name";
    auto started = clock_type::now();
    // Names with a path in them are refused; both answers together must take under a second.
    EXPECT_EQ("error:", command("Vorla_mfg check usb ../../etc/vek.key"));
    EXPECT_EQ("error:", command("Vorla_mfg check USB3.0 /etc/passwd"));
    EXPECT_LT(seconds_since(started), 1.0);
}

TEST_F(VekHardware, UsbTestWithoutADeviceGivesUpAfterFiveSeconds)
{
    auto started = clock_type::now();
    EXPECT_EQ("error:", command("Vorla_mfg check usb test.bin", 10000));
    double waited = seconds_since(started);
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 7.0);
    EXPECT_NE(std::string::npos, agent_.log().find("no usb device found.")) << agent_.log();
}

TEST_F(VekHardware, NandFlashMountedOrNot)
{
    EXPECT_EQ("error:", command("Vorla_mfg check NandFlash")) << "\"/cfg\" unmounted";
    IOFCTL("mount /dev/mtdblock5 /cfg jffs2");
    EXPECT_EQ("success", command("Vorla_mfg check nandflash"));
    // The same agent has just answered "success", so the error after unmounting shows that the
    // mount is looked up for each check and not remembered, unlike the reset button's flag.
    IOFCTL("umount /cfg");
    EXPECT_EQ("error:", command("Vorla_mfg check NandFlash"));
}

TEST_F(VekHardware, OtherButtonsAreNotTested)
{
    EXPECT_EQ("success", command("Vorla_mfg check WPSButton"));
    EXPECT_EQ("success", command("Vorla_mfg check WIFIButton"));
    EXPECT_EQ("success", command("Vorla_mfg check LED"));
}

// The GPIO script is run once at start-up and deleted; without one start-up says nothing.
TEST(VekGpioScript, RunOnceAndGone)
{
    mkdir(dev_path("/etc").c_str(), 0755);
    std::string script = dev_path("/etc/gpio_conf");
    // The temporary stream closes at the end of this statement, so the script is complete before
    // the agent starts. It appends its line, so a second run would show up as "ran" twice.
    std::ofstream(script) << "echo ran >> \"$DEVICE_ROOT/var/gpio_conf.ran\"\n";
    vek_test::agent first;
    ASSERT_NO_FATAL_FAILURE(vek_test::start_or_fail(first));
    EXPECT_NE(0, access(script.c_str(), F_OK)) << "the script is gone";
    EXPECT_EQ("ran\n", read_device_file("/var/gpio_conf.ran"));
    first.stop();

    // Starts on the same device root, where the script is now gone. The missing sh and rm messages
    // below show that start-up does not try to run or delete a script that is not there.
    vek_test::agent second;
    ASSERT_NO_FATAL_FAILURE(vek_test::start_or_fail(second));
    EXPECT_EQ("ran\n", read_device_file("/var/gpio_conf.ran")) << "not run again";
    std::string log = second.log();
    EXPECT_EQ(std::string::npos, log.find("gpio_conf")) << log;
    EXPECT_EQ(std::string::npos, log.find("cannot open")) << log;   // sh
    EXPECT_EQ(std::string::npos, log.find("cannot remove")) << log; // rm
    EXPECT_EQ("success", second.command("Vorla_mfg check WPSButton").value_or("<no answer>"));
}

} // namespace
