// Process-level helpers on a temporary device: the single-instance lock across
// processes, shell commands, device files and the DNS redirect rules.
#include "platform/util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_files.h"
#include "tests/support/device.h"
#include "tests/support/temp_device_root.h"

namespace {

// The file of a device path in this process's device root.
std::string test_path(const std::string &device_path) { return test_root::device_root() + device_path; }

class SystemTest : public ::testing::Test {};

// Another process of the device, started before this one takes any lock (a process
// forked later would share this one's lock descriptors).  take(name) makes it call
// ipc_lock_nowait(name); it keeps what it took until finish().
class other_process {
public:
    other_process()
    {
        if (pipe(to_) != 0 || pipe(from_) != 0)
            abort();
        pid_ = fork();
        if (pid_ == 0) {
            // Only its own ends of its own pipes: ends of the other helpers' pipes kept
            // open here would keep those helpers from seeing their end.
            for (int fd = 3; fd < 1024; fd++) {
                if (fd != to_[0] && fd != from_[1])
                    close(fd);
            }
            char name[64];
            for (;;) {
                ssize_t n = read(to_[0], name, sizeof(name) - 1);
                if (n <= 0)
                    _exit(0);
                name[n] = '\0';
                char result = ipc_lock_nowait(name) ? '1' : '0';
                if (write(from_[1], &result, 1) != 1)
                    _exit(1);
            }
        }
        close(to_[0]);
        close(from_[1]);
    }
    ~other_process() { finish(); }

    int take(const char *name)
    {
        char result = 0;
        if (write(to_[1], name, strlen(name)) != (ssize_t)strlen(name) || read(from_[0], &result, 1) != 1)
            return -1;
        return result - '0';
    }
    // Ends the process (and so releases its locks).
    void finish()
    {
        if (pid_ <= 0)
            return;
        close(to_[1]);
        close(from_[0]);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int to_[2], from_[2];
};

TEST_F(SystemTest, LockIsHeldAgainstOtherProcessesOnly)
{
    other_process first, second, third;

    EXPECT_EQ(first.take("vek"), 1);
    EXPECT_EQ(ipc_lock_nowait("vek"), 0); // held by that process
    first.finish();
    ASSERT_NE(ipc_lock_nowait("vek"), 0); // released when it ended
    EXPECT_NE(ipc_lock_nowait("vek"), 0); // this process holds it already
    EXPECT_TRUE(access(test_path("/var/lock/vek.lock").c_str(), F_OK) == 0);

    EXPECT_EQ(second.take("vek"), 0);
    EXPECT_EQ(second.take("sentrad"), 1); // another name is another lock
    EXPECT_EQ(third.take("sentrad"), 0);
    EXPECT_EQ(ipc_lock_nowait("sentrad"), 0);
    second.finish();
    EXPECT_EQ(third.take("sentrad"), 1);

    for (const char *bad : {"", "../vek", "a/b", ".hidden", "v e k", "vek;rm"})
        EXPECT_EQ(ipc_lock_nowait(bad), 0) << bad;
    EXPECT_EQ(ipc_lock_nowait(nullptr), 0);
}

// The exit status of `command` run through the shell as the user "nobody" (uid and gid
// 65534, no other groups).
int as_nobody(const std::string &command)
{
    std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "' 2>/dev/null";
    int status = system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A lock file is the daemon's user's alone (0600), so another user can neither open it
// to hold the lock first (and keep the daemon from starting) nor plant one of their own
// that the daemon would take as its lock file.
TEST_F(SystemTest, AnotherUserCannotHoldTheLock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running a command as another user needs root";
    if (system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") != 0)
        GTEST_SKIP() << "setpriv cannot run a command as the user nobody here";
    ASSERT_EQ(chmod(test_root::device_root().c_str(), 0755), 0); // others may look inside
    const std::string file = test_path("/var/lock/guarded.lock");
    const std::string planted = test_path("/var/lock/planted.lock");
    ASSERT_TRUE(host::make_parent_dirs(file));
    // A file another user made, and one of an older run with a wider mode.
    ASSERT_TRUE(host::write_file_atomic(planted, "", 0666));
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(host::write_file_atomic(file, "", 0644));

    {
        other_process daemon;
        EXPECT_EQ(daemon.take("guarded"), 1);
        EXPECT_EQ(daemon.take("planted"), 1);
    } // ended: the locks are free, the files stay
    for (const std::string &path : {file, planted}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
        EXPECT_EQ(st.st_uid, geteuid()) << path;
        EXPECT_NE(as_nobody("flock -n -x " + path + " true"), 0) << "nobody holds " << path;
        EXPECT_NE(as_nobody("flock -n -s " + path + " true"), 0) << "nobody holds " << path;
    }
    EXPECT_NE(as_nobody("touch " + test_path("/var/lock/vek.lock")), 0) << "nobody plants a lock file";
    EXPECT_EQ(as_nobody("true"), 0) << "the user nobody can run commands at all";

    other_process daemon;
    EXPECT_EQ(daemon.take("guarded"), 1) << "the daemon still takes its lock";
}

TEST_F(SystemTest, CommandsRunThroughTheShellWithTheDevicePath)
{
    // A stand-in command first on PATH, as on the simulated device.
    std::string bin = test_path("/bin");
    std::string record = test_path("/var/rmmod.args");
    ASSERT_TRUE(host::write_file_atomic(record, ""));
    ASSERT_TRUE(host::write_file_atomic(bin + "/rmmod", "#!/bin/sh\necho \"$@\" >> " + record + "\nexit 3\n"));
    ASSERT_EQ(chmod((bin + "/rmmod").c_str(), 0755), 0);
    std::string path = bin + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);

    EXPECT_EQ(doSystemCmd("rmmod %s 2> /dev/null", "portal"), 3); // the shell's exit status
    EXPECT_EQ(test_device::read_text(record), "portal\n");
    EXPECT_EQ(doSystemCmd("exit 0"), 0);

    // A command line longer than 1024 bytes is not run at all, not run cut.
    std::string marker = test_path("/var/ran");
    std::string filler(1100, 'x');
    EXPECT_EQ(doSystemCmd("touch %s; : %s", marker.c_str(), filler.c_str()), -1);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);

    // The lock's descriptor does not leak into the commands, nor one a library opened
    // without close-on-exec.
    ASSERT_NE(ipc_lock_nowait("sentrad"), 0);
    int plain = open(test_path("/var/library.data").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(plain, 0);
    std::string fds = test_path("/var/fds");
    EXPECT_EQ(doSystemCmd("ls -l /proc/$$/fd/ > %s", fds.c_str()), 0);
    close(plain);
    std::string listed = test_device::read_text(fds);
    EXPECT_FALSE(listed.empty());
    EXPECT_EQ(listed.find("sentrad.lock"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("library.data"), std::string::npos) << listed;
}

TEST_F(SystemTest, FileCommandsWriteAndReadDeviceFiles)
{
    ASSERT_TRUE(host::write_file_atomic(test_path("/var/placeholder"), "")); // makes /var
    EXPECT_EQ(do_file_cmd("/var/vek.pid", 0, "%d", 1234), 0);
    EXPECT_EQ(test_device::read_text(test_path("/var/vek.pid")), "1234");
    EXPECT_EQ(do_file_cmd("/var/vek.pid", 0, "%d%s", 7, "+8"), 0); // replaced
    EXPECT_EQ(test_device::read_text(test_path("/var/vek.pid")), "7+8");
    // Mode 0 is the device's only mode: no other is taken, and nothing is written.
    EXPECT_EQ(do_file_cmd("/var/vek.pid", 1, "+%s", "9"), -1);
    EXPECT_EQ(do_file_cmd("/var/vek.pid", 2, "x"), -1);
    EXPECT_EQ(test_device::read_text(test_path("/var/vek.pid")), "7+8");
    EXPECT_EQ(do_file_cmd("relative", 0, "x"), -1);
    EXPECT_EQ(do_file_cmd("/no/such/dir/file", 0, "x"), -1);

    char *content = nullptr;
    size_t length = 99;
    ASSERT_NE(get_file_content("/var/vek.pid", &content, &length), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(content, "7+8");
    free(content);
    EXPECT_EQ(get_file_content("/var/missing", &content, &length), 0);
    EXPECT_EQ(content, nullptr);
    EXPECT_EQ(length, 0u);

    // Binary content keeps its length; files past 16 MiB are refused.
    ASSERT_TRUE(host::write_file_atomic(test_path("/var/bin"), std::string("a\0b", 3)));
    ASSERT_NE(get_file_content("/var/bin", &content, &length), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(content[2], 'b');
    free(content);
    ASSERT_EQ(truncate(test_path("/var/placeholder").c_str(), 16 * 1024 * 1024 + 1), 0);
    EXPECT_EQ(get_file_content("/var/placeholder", &content, &length), 0);
    EXPECT_EQ(content, nullptr);
}

TEST_F(SystemTest, CoreDumpLimitIsRaised)
{
    EXPECT_EQ(system_init_core_dump(), 0);
}

class DnsRuleTest : public SystemTest {
protected:
    void SetUp() override
    {
        unlink(test_path("/etc/hosts.portal").c_str());
    }
    std::string hosts() { return test_device::read_text(test_path("/etc/hosts.portal")); }
};

TEST_F(DnsRuleTest, AddsReplacesAndWithdrawsRules)
{
    EXPECT_EQ(del_dns_redirect_rule("portal.example"), 0); // nothing to withdraw
    EXPECT_EQ(add_dns_redirect_rule("portal.example", "192.168.0.1"), 0);
    EXPECT_EQ(add_dns_redirect_rule("auth.example", "192.168.0.1"), 0);
    EXPECT_EQ(hosts(), "192.168.0.1 portal.example\n192.168.0.1 auth.example\n");
    EXPECT_EQ(add_dns_redirect_rule("PORTAL.example", "10.0.0.2"), 0); // names ignore case
    EXPECT_EQ(hosts(), "192.168.0.1 auth.example\n10.0.0.2 PORTAL.example\n");
    EXPECT_EQ(del_dns_redirect_rule("auth.example"), 0);
    EXPECT_EQ(hosts(), "10.0.0.2 PORTAL.example\n");

    const struct {
        const char *name, *address;
    } bad[] = {
        {"", "1.2.3.4"},           {"a b", "1.2.3.4"},        {"x\n1.1.1.1 evil", "1.2.3.4"},
        {"-lead", "1.2.3.4"},      {"trail.", "1.2.3.4"},     {"ok.example", "1.2.3"},
        {"ok.example", "1.2.3.256"}, {"ok.example", "::1"},   {"ok.example", "1.2.3.4 x"},
        {"ok.example", ""},        {nullptr, "1.2.3.4"},      {"ok.example", nullptr},
    };
    for (const auto &c : bad)
        EXPECT_EQ(add_dns_redirect_rule(c.name, c.address), -1) << (c.name ? c.name : "null") << " "
                                                                << (c.address ? c.address : "null");
    EXPECT_EQ(del_dns_redirect_rule("a/b"), -1);
    EXPECT_EQ(hosts(), "10.0.0.2 PORTAL.example\n");
}

TEST_F(DnsRuleTest, ConcurrentChangesAreNeverLost)
{
    // Another process, forked before the threads start (a fork while a thread holds the
    // file lock would hand the child a copy of it), released together with them.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        char byte;
        (void)!read(go[0], &byte, 1);
        int failures = 0;
        for (int i = 0; i < 20; i++)
            failures += add_dns_redirect_rule("child.example", "10.1.1.1") != 0;
        _exit(failures);
    }
    close(go[0]);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            std::string name = "host" + std::to_string(t) + ".example";
            for (int i = 0; i < 20; i++) {
                EXPECT_EQ(add_dns_redirect_rule(name.c_str(), ("10.0.0." + std::to_string(i)).c_str()), 0);
            }
        });
    }
    close(go[1]);
    for (auto &thread : threads)
        thread.join();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text = hosts();
    for (int t = 0; t < 4; t++)
        EXPECT_NE(text.find("10.0.0.19 host" + std::to_string(t) + ".example\n"), std::string::npos) << text;
    EXPECT_NE(text.find("10.1.1.1 child.example\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
}

} // namespace
