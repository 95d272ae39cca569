// The apt-get wrapper of scripts/deps.sh: it waits while another process holds one of
// apt's locks, says which process, gives up at its time-out, and runs apt-get again when
// a lock was taken between the wait and the run.  The lock files are temporary ones and
// apt-get is a shell function that records its calls, so the machine's apt is never
// touched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "tests/support/runner_device.h"

namespace {

struct lock_case {
    const char *name;
    int hold_seconds;   // how long another process holds the first lock file; 0: never
    int timeout;        // APT_LOCK_TIMEOUT
    const char *fake;   // the body of the stand-in apt-get; $runs counts its calls
    int status;         // what apt_get returns
    int runs;           // how many times it ran apt-get
    const char *said;   // a text its error output holds ("" for none)
    bool waited;        // whether it said that it waits
    double min_seconds; // it took at least this long
};

void PrintTo(const lock_case &c, std::ostream *os) { *os << c.name; }

const lock_case cases[] = {
    {"HeldThenReleased", 2, 30, "echo ok", 0, 1, "held by process HOLDER (", true, 1.5},
    {"HeldPastTheTimeout", 30, 1, "echo ok", 1, 0, "apt's lock is still held after 1 s, by process HOLDER (", true,
     1.0},
    {"TakenBetweenWaitAndRun", 0, 30,
     "[ \"$runs\" -gt 1 ] || { echo 'E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)'; "
     "return 100; }",
     0, 2, "", false, 0},
    {"OtherFailureIsNotRunAgain", 0, 30, "echo 'E: Unable to locate package nosuch'; return 100", 1, 1,
     "E: Unable to locate package nosuch", false, 0},
};

class AptLockWait : public ::testing::TestWithParam<lock_case> {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/aptlock.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST_P(AptLockWait, WaitsSaysWhoAndGivesUpInTime)
{
    const lock_case &c = GetParam();
    const std::string d = dir_;
    // The holder locks as apt does (fcntl), says so in a file, then sleeps.
    std::string script = "set -u; . '" SOURCE_DIR "/scripts/deps.sh'\n"
                         "export TMPDIR='" + d + "'\n"
                         "APT_LOCK_FILES=('" + d + "/lock' '" + d + "/lists-lock')\n"
                         "APT_LOCK_TIMEOUT=" + std::to_string(c.timeout) + "\n"
                         ": >'" + d + "/lock'; : >'" + d + "/lists-lock'\n"
                         "runs=0\n"
                         "apt-get() { runs=$((runs + 1)); echo \"$*\" >>'" + d + "/calls'; " + c.fake + "; }\n";
    if (c.hold_seconds > 0)
        script += "python3 -c 'import fcntl, sys, time\n"
                  "f = open(sys.argv[1], \"w\"); fcntl.lockf(f, fcntl.LOCK_EX)\n"
                  "open(sys.argv[2], \"w\").close(); time.sleep(" + std::to_string(c.hold_seconds) + ")' '" + d +
                  "/lock' '" + d + "/ready' &\n"
                  "holder=$!; echo \"HOLDER=$holder\"\n"
                  "while [ ! -e '" + d + "/ready' ]; do sleep 0.05; done\n";
    script += "apt_get install -y nosuch 2>'" + d + "/said'; echo \"STATUS=$?\"\n";
    if (c.hold_seconds > 0)
        script += "kill $holder\n";
    std::string file = d + "/run.sh";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    fclose(f);

    auto start = std::chrono::steady_clock::now();
    testsupport::command_result r = testsupport::run_command("bash '" + file + "' 2>&1");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    testsupport::command_result said = testsupport::run_command("cat '" + d + "/said'");
    testsupport::command_result calls = testsupport::run_command("cat '" + d + "/calls' 2>/dev/null");
    SCOPED_TRACE("output:\n" + r.out + "\nerror output of apt_get:\n" + said.out + "\napt-get calls:\n" + calls.out);

    ASSERT_NE(r.out.find("STATUS=" + std::to_string(c.status)), std::string::npos);
    int runs = 0;
    for (char ch : calls.out)
        runs += ch == '\n';
    EXPECT_EQ(runs, c.runs);
    if (runs > 0) {
        EXPECT_EQ(calls.out.rfind("-q -o DPkg::Lock::Timeout=", 0), 0u) << "apt waits for dpkg's lock itself too";
    }
    std::string holder;
    size_t at = r.out.find("HOLDER=");
    if (at != std::string::npos)
        holder = r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
    EXPECT_NE(said.out.find(testsupport::replace_all(c.said, "HOLDER", holder)), std::string::npos);
    if (c.hold_seconds > 0) {
        EXPECT_NE(said.out.find("import fcntl"), std::string::npos) << "the holder's command line";
    }
    EXPECT_EQ(said.out.find("waiting for apt's lock") != std::string::npos, c.waited);
    EXPECT_GE(seconds, c.min_seconds);
    // Each wait is bounded: the time-out plus a second's poll, or the holder's time.
    EXPECT_LT(seconds, (c.hold_seconds > 0 ? std::min(c.hold_seconds, c.timeout) : 0) + 5.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AptLockWait, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<lock_case> &param) { return std::string(param.param.name); });

} // namespace
