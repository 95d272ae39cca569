// The platform log: which lines each module's level lets through, the line form, and
// levels changed while the process runs through the level file.
#include "platform/log.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/sim_clock.h"
#include "platform/host/host_files.h"
#include "tests/support/device.h"
#include "tests/support/temp_device_root.h"

namespace {

// The file of a device path in this process's device root.
std::string test_path(const std::string &device_path) { return test_root::device_root() + device_path; }

// Everything written to standard error between construction and text().
class stderr_capture {
public:
    // Points descriptor 2 at a new file and keeps a duplicate of the old target for restore().
    // Since the descriptor itself is switched, output from stdio and from plain write calls is
    // caught alike.
    stderr_capture()
    {
        path_ = test_root::device_root() + "/stderr." + std::to_string(counter_++);
        // Text buffered before the switch must go to the old target and not into the capture.
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        // Descriptor 2 now refers to the same open file, so this extra one is no longer needed.
        close(fd);
    }
    ~stderr_capture() { restore(); }
    // Ends the capture before reading, so whatever is written to standard error afterwards is not
    // in the text.
    std::string text()
    {
        restore();
        return test_device::read_text(path_);
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::istringstream in(text());
        // An empty capture gives no lines, and a last line without a line end still counts.
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

private:
    // Runs from text() and again from the destructor. The -1 makes the second run do nothing;
    // otherwise it would act on a descriptor number that may have been reused.
    void restore()
    {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    static inline int counter_ = 0;
    std::string path_;
    int saved_ = -1;
};

class LogTest : public ::testing::Test {
protected:
    // Done once before the first test, as setting the variable after the first lookup would come
    // too late. Blanks around a name or value are allowed ("portal = 4" gives 4), and the
    // malformed entries must not spoil the good ones beside them.
    static void SetUpTestSuite()
    {
        // Read at the first level lookup of the process.
        setenv("DEBUG_LEVELS", "sentrad=3, portal = 4,json=1,bad,toohigh=99,=2,hexdump=3", 1);
    }
    void SetUp() override
    {
        // A level file left by an earlier test would override the environment's levels.
        unlink(test_path("/etc/debug_levels").c_str());
        next_check();
    }
    void TearDown() override { sim_clock_reset(); }
    // Moves the uptime past the once-a-second check of the level file.
    static void next_check() { sim_clock_shift_uptime(2); }
};

TEST_F(LogTest, LevelsGateDebugLinesAndNeverErrors)
{
    EXPECT_EQ(get_dbg_level("sentrad"), 3);
    EXPECT_EQ(get_dbg_level("portal"), 4);
    EXPECT_EQ(get_dbg_level("json"), 1);
    // 99 is out of range and counts as not set; it is not cut down to the highest level.
    EXPECT_EQ(get_dbg_level("toohigh"), 0);
    EXPECT_EQ(get_dbg_level("never-set"), 0);
    EXPECT_EQ(get_dbg_level(nullptr), 0);

    // DEBUG passes at level 3 but not at 1, and INFO passes at 4 but not at 3. ERROR and FUNC pass
    // even for a module whose level is 0.
    const struct {
        const char *module;
        int level;
        bool written;
    } cases[] = {
        {"sentrad", PROD_DBG_ERROR, true},  {"sentrad", PROD_DBG_DEBUG, true}, {"sentrad", PROD_DBG_INFO, false},
        {"portal", PROD_DBG_INFO, true},    {"portal", PROD_DBG_TRACE, false}, {"never-set", PROD_DBG_ERROR, true},
        {"never-set", PROD_DBG_FUNC, true}, {"never-set", PROD_DBG_DEBUG, false}, {"json", PROD_DBG_DEBUG, false},
    };
    for (const auto &c : cases) {
        stderr_capture capture;
        prod_debug("handler", 42, c.level, c.module, "value %d", 7);
        std::string text = capture.text();
        EXPECT_EQ(!text.empty(), c.written) << c.module << " level " << c.level << ": " << text;
    }
}

TEST_F(LogTest, LineNamesProgramModuleAndPlace)
{
    stderr_capture capture;
    // This message brings its own line end and the next one has none; both must come out as
    // exactly one line.
    prod_debug("req_auth", 123, PROD_DBG_ERROR, "sentrad", "user %s refused\n", "aa");
    PROD_DBG("sentrad", "debug %d", 1);
    PROD_DBG("json", "hidden %d", 2); // level 1: not above 2
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    std::string prefix = std::string(get_self_pname()) + "[" + std::to_string(getpid()) + "] ";
    EXPECT_EQ(lines[0], prefix + "sentrad req_auth:123: user aa refused"); // its own line end only
    // The macro supplies the function name, which is TestBody inside a gtest test. The line number
    // after it is not compared, as it moves with every edit above.
    EXPECT_EQ(lines[1].rfind(prefix + "sentrad TestBody:", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(": debug 1"), std::string::npos);
    EXPECT_STREQ(get_self_pname(), "log_test");
}

TEST_F(LogTest, KeepsErrnoAndBoundsLongLines)
{
    std::string big(10000, 'x');
    stderr_capture capture;
    // Set right before the call, so the check shows that the log's own work leaves errno alone and
    // callers may log before they look at it.
    errno = EAGAIN;
    prod_debug("f", 1, PROD_DBG_ERROR, "sentrad", "%s", big.c_str());
    EXPECT_EQ(errno, EAGAIN);
    std::string text = capture.text();
    // The 10000 characters are cut to a line of 4001 to 4099 bytes, and the cut must keep the
    // single line end at the end.
    EXPECT_LT(text.size(), 4100u);
    EXPECT_GT(text.size(), 4000u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST_F(LogTest, LevelFileChangesLevelsWhileRunning)
{
    EXPECT_EQ(get_dbg_level("portal"), 4);
    // The file wins over the environment; bad lines are skipped.
    ASSERT_TRUE(host::write_file_atomic(test_path("/etc/debug_levels"),
                                "# levels\nportal 1\nsms\t5\nbroken\nother x\nsentrad 3 # same\n"));
    // Until a check is due, lookups may still answer from the levels read before.
    next_check();
    EXPECT_EQ(get_dbg_level("portal"), 1);
    // A tab separates name and level as well as a blank does.
    EXPECT_EQ(get_dbg_level("sms"), 5);
    EXPECT_EQ(get_dbg_level("sentrad"), 3);
    // "x" is not a number, so that line sets nothing.
    EXPECT_EQ(get_dbg_level("other"), 0);
    {
        stderr_capture capture;
        PROD_DBG("portal", "now hidden");
        EXPECT_EQ(capture.text(), "");
    }

    // Rewritten in place (same inode) and replaced by rename: both are seen.
    {
        // The inner block closes the stream, so the text has reached the file before the next
        // check.
        std::ofstream in_place(test_path("/etc/debug_levels"), std::ios::trunc);
        in_place << "portal 5\n";
    }
    next_check();
    EXPECT_EQ(get_dbg_level("portal"), 5);
    // sms was only in the earlier contents: a new read replaces the file's levels and does not add
    // to them.
    EXPECT_EQ(get_dbg_level("sms"), 0);
    // "portal 2" is as long as "portal 5", so the file's size alone would not give the change
    // away.
    ASSERT_TRUE(host::write_file_atomic(test_path("/etc/debug_levels.new"), "portal 2\n"));
    ASSERT_EQ(rename(test_path("/etc/debug_levels.new").c_str(), test_path("/etc/debug_levels").c_str()), 0);
    next_check();
    EXPECT_EQ(get_dbg_level("portal"), 2);

    // Without the file the environment's levels are back.
    unlink(test_path("/etc/debug_levels").c_str());
    next_check();
    EXPECT_EQ(get_dbg_level("portal"), 4);
}

TEST_F(LogTest, ThreadsWriteWholeLinesWhileLevelsChange)
{
    stderr_capture capture;
    std::vector<std::thread> threads;
    // Six writers with 200 lines each make the 1200 lines expected below.
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++)
                prod_debug("worker", t, PROD_DBG_ERROR, "sentrad", "thread %d line %d %s", t, i,
                           std::string(100, (char)('a' + t)).c_str());
        });
    }
    // A seventh thread rewrites the file and makes a check due 50 times meanwhile. The level runs
    // from 0 to 4, and the writers use ERROR, which passes at each of them, so no line may be
    // missing.
    threads.emplace_back([] {
        for (int i = 0; i < 50; i++) {
            host::write_file_atomic(test_path("/etc/debug_levels"), "sentrad " + std::to_string(i % 5) + "\n");
            sim_clock_shift_uptime(2);
            get_dbg_level("sentrad");
        }
    });
    // All threads must be done before lines() runs, because it moves standard error back and later
    // output would miss the file.
    for (auto &thread : threads)
        thread.join();
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1200u);
    // "...] sentrad worker:<t>: thread <t> line <i> " and 100 times the thread's letter.
    for (const auto &line : lines) {
        size_t at = line.find("] sentrad worker:");
        ASSERT_NE(at, std::string::npos) << line;
        // The marker "] sentrad worker:" is 17 characters long, so rest begins with the number the
        // thread passed as its line.
        std::string rest = line.substr(at + 17);
        ASSERT_GE(rest.size(), 1u) << line;
        // One digit is enough, since the threads are numbered 0 to 5.
        int t = rest[0] - '0';
        ASSERT_TRUE(t >= 0 && t < 6) << line;
        // The number must be the same in the place and in the message; a difference would mean
        // that two threads' lines were mixed.
        std::string start = std::to_string(t) + ": thread " + std::to_string(t) + " line ";
        ASSERT_EQ(rest.compare(0, start.size(), start), 0) << line;
        // The search starts behind "line ", so it finds the blank after the line number, and all
        // that follows must be the 100 letters.
        size_t gap = rest.find(' ', start.size());
        ASSERT_NE(gap, std::string::npos) << line;
        EXPECT_EQ(rest.substr(gap + 1), std::string(100, (char)('a' + t))) << line;
    }
}

TEST_F(LogTest, HexdumpShowsBytesAndText)
{
    // 20 bytes make one full row of 16 and a short row of 4.
    const unsigned char data[20] = {'H', 'T', 'T', 'P', '/', '1', 0x00, 0x0d, 0x0a, 0x7f, 0xff, 'z',
                                    1,   2,   3,   4,   5,   6,   7,    8};
    stderr_capture capture;
    prod_hexdump("sending", data, sizeof(data));
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("sending (20 bytes)"), std::string::npos) << lines[0];
    // Bytes that are not printable ASCII, such as 0x00, 0x7f and 0xff, appear as dots in the text
    // column.
    EXPECT_NE(lines[1].find("000000  48 54 54 50 2f 31 00 0d 0a 7f ff 7a 01 02 03 04  |HTTP/1.....z....|"),
              std::string::npos)
        << lines[1];
    // Offsets are hexadecimal, so the row that starts at byte 16 is marked 000010.
    EXPECT_NE(lines[2].find("000010  05 06 07 08 "), std::string::npos) << lines[2];
    // The text column of the short row holds just its 4 bytes between the bars and is not filled
    // up to 16.
    EXPECT_EQ(lines[2].substr(lines[2].size() - 6), "|....|");
}

} // namespace
