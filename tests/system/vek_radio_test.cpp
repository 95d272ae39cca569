// The radio test bridge of a running agent, driven through its encrypted channel against
// the radio test tool stand-in (devsim/arttool) on the FIFOs of the test's device root.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/host/cfg_admin.h"
#include "platform/host/sim_clock.h"
#include "tests/support/device_files.h"
#include "tests/support/temp_device_root.h"
#include "tests/support/vek_agent.h"

namespace {

const char k_done[] = "CONTROL DONE\n";

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

using testsupport::read_device_file;

bool wait_for(const std::function<bool()> &done, int timeout_ms)
{
    int64_t end = now_ms() + timeout_ms;
    while (!done()) {
        if (now_ms() > end)
            return false;
        usleep(10000);
    }
    return true;
}

std::string rf_flag()
{
    char flag[36] = {0};
    ApmibGetValue("VQ_RF_TSFLAG", flag);
    return flag;
}

// The radio test tool stand-in as a process of the test's device root.
class art_tool {
public:
    ~art_tool() { stop(); }

    // Starts it with `args` and waits until it has made the FIFOs.
    bool start(const std::vector<std::string> &args, std::string *why)
    {
        std::vector<std::string> argv;
        std::istringstream prefix(TEST_EXEC_PREFIX);
        for (std::string w; prefix >> w;)
            argv.push_back(w);
        argv.push_back(BUILD_DIR "/devsim/arttool");
        if (access(argv.back().c_str(), X_OK) != 0) {
            *why = "no tool at " + argv.back();
            return false;
        }
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ < 0) {
            *why = "fork failed";
            return false;
        }
        if (pid_ == 0) {
            std::vector<char *> list;
            for (std::string &a : argv)
                list.push_back(&a[0]);
            list.push_back(nullptr);
            execvp(list[0], list.data());
            _exit(127);
        }
        if (!wait_for([] { return access(dev_path("/var/art/art.out").c_str(), F_OK) == 0; }, 10000)) {
            *why = "the tool made no FIFOs";
            return false;
        }
        return true;
    }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // What the tool noted: "open", "in <length> <bytes>", "out <length>" lines.
    static std::string log() { return read_device_file("/var/art/arttool.log"); }
    static size_t count(const std::string &line)
    {
        std::string all = "\n" + log();
        size_t n = 0;
        for (size_t at = all.find("\n" + line); at != std::string::npos; at = all.find("\n" + line, at + 1))
            ++n;
        return n;
    }

private:
    pid_t pid_ = -1;
};

class VekRadio : public testing::Test {
protected:
    void SetUp() override
    {
        mkdir(dev_path("/var").c_str(), 0755);
        mkdir(dev_path("/etc").c_str(), 0755);
        unlink(dev_path("/etc/vek.key").c_str());
    }

    // The tool with `args`, then an agent that has opened the bridge.  Both are programs
    // of the build: one that does not start fails the test (callers wrap these in
    // ASSERT_NO_FATAL_FAILURE).
    void start(const std::vector<std::string> &args)
    {
        std::string why;
        ASSERT_TRUE(tool_.start(args, &why)) << "the radio test tool did not start: " << why;
        ASSERT_NO_FATAL_FAILURE(start_agent());
    }
    void start_agent() { vek_test::start_or_fail(agent_); }
    std::string command(const std::string &text) { return agent_.command(text, 15000).value_or("<none>"); }

    // Sends a command to a tool that does not finish its answer, and moves the device's
    // clock past the answer's time limit once the agent has written the command.  The
    // answer, and how long it took in real time.
    std::string command_past_time_limit(const std::string &text, const std::string &written, int64_t *took_ms,
                                        int hold_ms)
    {
        std::thread shifter([&] {
            if (agent_.wait_for_log("write[" + written + "]", 10000)) {
                usleep((useconds_t)hold_ms * 1000);
                sim_clock_file_shift(9, 0);
            }
        });
        int64_t t0 = now_ms();
        std::string answer = command(text);
        *took_ms = now_ms() - t0;
        shifter.join();
        return answer;
    }

    art_tool tool_;
    vek_test::agent agent_;
};

TEST_F(VekRadio, CommandReachesTheToolAndItsAnswerComesBack)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    EXPECT_EQ("success:done\nCONTROL DONE\n", command("qca mycmd 17"));
    // The tool notes "out" once it has written the answer, which may be after the agent sent it on.
    EXPECT_TRUE(wait_for([] { return art_tool::count("out ") == 1; }, 10000));
    EXPECT_EQ("open\nin 8 mycmd 17\nout 18\n", art_tool::log()) << "the 8 bytes, no line end or zero byte";
    std::string log = agent_.log();
    EXPECT_NE(std::string::npos, log.find("VQ_RF_TSFLAG=\n")) << log;
    EXPECT_NE(std::string::npos, log.find("init_platform success!")) << log;
    EXPECT_NE(std::string::npos, log.find("write[mycmd 17]")) << log;
    EXPECT_NE(std::string::npos, log.find("read:{\ndone\nCONTROL DONE\n}\n")) << log;
    EXPECT_EQ("0", rf_flag()) << "an empty flag becomes \"0\"";
}

TEST_F(VekRadio, CommandFormsAndLimits)
{
    ASSERT_NO_FATAL_FAILURE(start({"-a", "got [{}]\\n"}));
    std::string longest(1023 - 2, 'L');
    struct {
        std::string station;
        std::string tool; // what the tool receives; empty: nothing is written
        std::string answer;
    } cases[] = {
        {"qca", "", "error:cmd not find"},
        {"qca   ", "", "error:cmd not find"},
        {"qcaX cmd 1", "cmd 1", ""},
        {"qca a 1", "a 1", ""},
        {"qca   spaced  out ", "spaced  out ", ""},
        {"qca x " + longest, "x " + longest, ""},
        {"qca x " + longest + "M", "", "error:cmd too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.station.substr(0, 30));
        size_t before = art_tool::count("in ");
        std::string want = c.tool.empty() ? c.answer : "success:got [" + c.tool + "]\n" + k_done;
        EXPECT_EQ(want, command(c.station));
        if (c.tool.empty()) {
            EXPECT_EQ(before, art_tool::count("in ")) << "nothing is written";
        } else {
            EXPECT_EQ(1u, art_tool::count("in " + std::to_string(c.tool.size()) + " " + c.tool + "\n"));
        }
    }
    EXPECT_NE(std::string::npos, agent_.log().find("command refused: longer than 1023 characters"));
}

// Answers that come in pieces (three writes, the last holding the marker), also with the
// marker cut between two reads, come back whole.
TEST_F(VekRadio, AnswerInSeveralChunks)
{
    ASSERT_NO_FATAL_FAILURE(start({"-a", "line one\\nline two\\nline three\\n", "-c", "3", "-d", "150"}));
    EXPECT_EQ(std::string("success:line one\nline two\nline three\n") + k_done, command("qca calibrate 2g"));
    tool_.stop();

    // 18 bytes in two writes: "done\nCONT" and "ROL DONE\n".
    std::string why;
    ASSERT_TRUE(tool_.start({"-c", "2", "-d", "200"}, &why)) << why;
    ASSERT_TRUE(wait_for([] { return art_tool::count("open") == 2; }, 10000)) << "the new tool joins the agent";
    int64_t t0 = now_ms();
    EXPECT_EQ("success:done\nCONTROL DONE\n", command("qca split"));
    EXPECT_LT(now_ms() - t0, 4000) << "the split marker ends the answer, not the time limit";
}

// An answer longer than the reply text is cut, and read to its end, so that its rest is
// not taken for the next answer.
TEST_F(VekRadio, LongAnswerIsCutAndReadToItsEnd)
{
    std::string body(3000, 'x');
    ASSERT_NO_FATAL_FAILURE(start({"-a", body, "-c", "5"}));
    std::string want = "success:" + body.substr(0, 2095 - 8);
    EXPECT_EQ(want, command("qca long 1"));
    EXPECT_EQ(want, command("qca long 2"));
    EXPECT_TRUE(wait_for([] { return art_tool::count("out 3013") == 2; }, 10000)) << art_tool::log();
    EXPECT_NE(std::string::npos, agent_.log().find("answer cut to 2095 characters, 918 dropped")) << agent_.log();
}

// A tool that does not finish its answer holds the agent only until the time limit; the
// station gets "error:" with what the tool said so far.
TEST_F(VekRadio, UnfinishedAnswerEndsAtTheTimeLimit)
{
    ASSERT_NO_FATAL_FAILURE(start({"-s", "-a", "partial\\n"}));
    int64_t took = 0;
    EXPECT_EQ("error:partial\n", command_past_time_limit("qca slow", "slow", &took, 400));
    EXPECT_GE(took, 400) << "the agent waits for the answer rather than failing at the first empty read";
    std::string log = agent_.log();
    EXPECT_NE(std::string::npos, log.find("to read qca wifi error (fd=")) << log;
    EXPECT_NE(std::string::npos, log.find("Connection timed out")) << log;
    tool_.stop();

    std::string why;
    ASSERT_TRUE(tool_.start({"-s", "-a", ""}, &why)) << why;
    ASSERT_TRUE(wait_for([] { return art_tool::count("open") == 2; }, 10000));
    EXPECT_EQ("error:", command_past_time_limit("qca silent", "silent", &took, 0));
    EXPECT_TRUE(agent_.running());
}

// An answer that comes after its time ran out is dropped before the next command.
TEST_F(VekRadio, LateAnswerIsNotTakenForTheNext)
{
    ASSERT_NO_FATAL_FAILURE(start({"-a", "got {}\\n", "-d", "1500"}));
    int64_t took = 0;
    EXPECT_EQ("error:", command_past_time_limit("qca first", "first", &took, 0));
    ASSERT_TRUE(wait_for([] { return art_tool::count("out ") == 1; }, 10000)) << art_tool::log();
    EXPECT_EQ(std::string("success:got second\n") + k_done, command("qca second"));
    EXPECT_NE(std::string::npos, agent_.log().find("dropped 23 bytes of a late answer")) << agent_.log();
}

// A tool that went away fails the command without ending the agent; a tool started again
// is used at once.
TEST_F(VekRadio, ToolGoneAndBack)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    tool_.stop();
    EXPECT_EQ("error:", command("qca gone"));
    EXPECT_TRUE(agent_.running());
    EXPECT_NE(std::string::npos, agent_.log().find("Failed(32) to write art.in error (fd=")) << agent_.log();

    std::string why;
    ASSERT_TRUE(tool_.start({}, &why)) << why;
    ASSERT_TRUE(wait_for([] { return art_tool::count("open") == 2; }, 10000));
    EXPECT_EQ("success:done\nCONTROL DONE\n", command("qca back"));
}

// The RF test flag at start-up: empty or "0" opens the bridge, any other value keeps it
// closed (start-up still succeeds, every "qca" is answered "error:").
TEST_F(VekRadio, RfTestFlagAtStartUp)
{
    std::string why;
    ASSERT_TRUE(tool_.start({}, &why)) << why;
    struct {
        const char *flag;
        bool opens;
        const char *stored;
    } cases[] = {{"1", false, "1"}, {"", true, "0"}, {"0", true, "0"}, {"ready", false, "ready"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("flag '") + c.flag + "'");
        ASSERT_NE(0, ApmibSetValue("VQ_RF_TSFLAG", c.flag));
        size_t before = art_tool::count("in ");
        ASSERT_NO_FATAL_FAILURE(start_agent());
        std::string log = agent_.log();
        EXPECT_NE(std::string::npos, log.find(std::string("VQ_RF_TSFLAG=") + c.flag + "\n")) << log;
        EXPECT_NE(std::string::npos, log.find("init_platform success!")) << log;
        EXPECT_EQ(!c.opens, log.find(std::string("VQ_RF_TSFLAG=") + c.flag + ", qca wifi is not inited") !=
                                std::string::npos)
            << log;
        EXPECT_EQ(c.stored, rf_flag());
        for (const char *qca : {"qca mycmd 17", "qcaX 1"})
            EXPECT_EQ(c.opens ? "success:done\nCONTROL DONE\n" : "error:", command(qca)) << qca;
        EXPECT_EQ("error:cmd not find", command("qca"));
        EXPECT_EQ(before + (c.opens ? 2 : 0), art_tool::count("in "));
        if (!c.opens) {
            EXPECT_NE(std::string::npos, agent_.log().find("Failed(9) to write art.in error (fd=-1), Bad file descriptor."))
                << agent_.log();
        }
        agent_.stop();
    }
}

// Without the tool's FIFOs start-up logs the failure and the agent serves all the same.
TEST_F(VekRadio, NoToolInstalled)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    std::string log = agent_.log();
    // Each line with its colour (36 plain, 31 error) and the function that logs it.
    const struct {
        int color;
        const char *function;
        const char *text;
    } lines[] = {
        {36, "fifo_init", "fifo_init open art.out error"},
        {31, "qca_fifo", "Failed(2) to fifo_init, No such file or directory."},
        {36, "init_platform", "init_platform fail!"},
        {31, "main", "init platform error"},
        {36, "main", "VEK start loop."},
    };
    for (const auto &l : lines) {
        char head[64];
        snprintf(head, sizeof(head), "\033[1;40;%dm[VEK] ", l.color);
        char tail[128];
        snprintf(tail, sizeof(tail), " %-20.20s: %s\n", l.function, l.text);
        size_t at = log.find(tail);
        ASSERT_NE(std::string::npos, at) << l.text << " in\n" << log;
        size_t start = log.rfind(head, at);
        EXPECT_TRUE(start != std::string::npos && start + strlen(head) + 4 == at) << l.text << " in\n" << log;
    }
    EXPECT_EQ("error:", command("qca mycmd 17"));
    EXPECT_EQ("error:", command("test")) << "the channel still serves";
}

// The FIFOs are there but no tool has them open: the channel opens all the same, "qca"
// is answered "error:" until the tool comes, and then reaches it.
TEST_F(VekRadio, ServesBeforeTheToolIsThere)
{
    mkdir(dev_path("/var/art").c_str(), 0755);
    for (const char *fifo : {"/var/art/art.in", "/var/art/art.out"})
        ASSERT_EQ(0, mkfifo(dev_path(fifo).c_str(), 0600)) << fifo;
    std::string why;
    ASSERT_TRUE(agent_.start(&why, "", false)) << why;
    ASSERT_TRUE(agent_.wait_for_log("VEK start loop.", 10000)) << "start-up waits for no tool:\n" << agent_.log();
    EXPECT_NE(std::string::npos, agent_.log().find("Failed(6) to fifo_init, No such device or address.")) << agent_.log();
    EXPECT_EQ("error:", command("test"));
    EXPECT_EQ("error:", command("qca early"));
    EXPECT_NE(std::string::npos, agent_.log().find("Failed(6) to write art.in error (fd=-1), No such device or address."))
        << agent_.log();

    ASSERT_TRUE(tool_.start({}, &why)) << why;
    // The tool is there once it has opened its end, a moment after it started.
    std::string answer;
    EXPECT_TRUE(wait_for([&] { return (answer = command("qca later")) != "error:"; }, 10000)) << agent_.log();
    EXPECT_EQ("success:done\nCONTROL DONE\n", answer);
    EXPECT_EQ(1u, art_tool::count("in 5 later\n")) << art_tool::log();
    EXPECT_EQ(0u, art_tool::count("in 5 early\n"));
}

// "wlctrl set_channel <channel>" is the channel setting; every other form does nothing.
TEST_F(VekRadio, WlctrlSetsTheChannel)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    auto channels = [] {
        std::string all;
        for (const char *key : {"wlan0_channel", "wlan1_channel", "wlan2_channel"})
            all += cfg_admin_get(cfg_area::saved, key).value_or("-") + ";";
        return all;
    };
    EXPECT_EQ("success", command("wlctrl set_channel 6"));
    EXPECT_EQ("6;6;6;", channels());
    EXPECT_EQ("success", command("wlctrl SET_CHANNEL 11"));
    EXPECT_EQ("11;11;11;", channels());
    for (const char *other : {"wlctrl set_ant 1", "wlctrl set_channel", "wlctrl set_channel 6 7", "wlctrl",
                              "wlctrl set_power 3"})
        EXPECT_EQ("success:", command(other)) << other;
    EXPECT_EQ("11;11;11;", channels());

    // A channel that could not be stored is not answered "success".
    ASSERT_TRUE(cfg_admin_refuse(cfg_area::running, "wlan2_channel", true));
    EXPECT_EQ("error:", command("wlctrl set_channel 3"));
    ASSERT_TRUE(cfg_admin_refuse(cfg_area::running, "wlan2_channel", false));
    EXPECT_NE("3", cfg_admin_get(cfg_area::saved, "wlan2_channel").value_or(""));
}

} // namespace
