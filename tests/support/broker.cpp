#include "tests/support/broker.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/root_folder.h"

extern char **environ;

namespace testsupport {

namespace {

const std::string devbroker_path = std::string(SOURCE_DIR) + "/devsim/broker/devbroker";

// Runs `argv` with `stdin_fd` as standard input (when >= 0) and standard output and error
// into the file `out_path` (when not empty), in a process group of its own and without
// the test's other descriptors.  The pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, int stdin_fd, const std::string &out_path)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    if (!out_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // Nothing else of the test (bus connections above all) goes along.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Its own group: a Ctrl-C meant for the test does not stop the cleanup.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TestDevice::TestDevice()
{
    std::string made = test_root::root_template();
    char *root = &made[0];
    if (!mkdtemp(root)) {
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    // The watcher waits for the end of its standard input, which comes when this object
    // closes the pipe or when the process dies, then stops the broker and removes the root.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        rmdir(root);
        return;
    }
    watcher_ = spawn({"/bin/sh", "-c", "read _; \"$0\" stop \"$1\" >/dev/null 2>&1; rm -rf \"$1\"", devbroker_path, root},
                     fds[0], "");
    close(fds[0]);
    if (watcher_ < 0) {
        error_ = "cannot start the clean-up watcher";
        close(fds[1]);
        rmdir(root);
        return;
    }
    watcher_pipe_ = fds[1];
    root_ = root;
    socket_ = root_ + "/var/run/bus.sock";
    setenv("DEVICE_ROOT", root_.c_str(), 1);
    setenv("BUS_SOCKET", socket_.c_str(), 1);
}

TestDevice::~TestDevice()
{
    if (watcher_pipe_ >= 0)
        close(watcher_pipe_);
    if (watcher_ > 0)
        wait_exit(watcher_);
    if (!root_.empty()) {
        unsetenv("BUS_SOCKET");
        unsetenv("DEVICE_ROOT");
    }
}

bool TestDevice::devbroker(const char *command)
{
    if (!ok())
        return false;
    std::string out = root_ + "/devbroker.out";
    pid_t pid = spawn({devbroker_path, command, root_}, -1, out);
    if (pid < 0) {
        error_ = "cannot run " + devbroker_path;
        return false;
    }
    if (wait_exit(pid) != 0) {
        error_ = "devbroker " + std::string(command) + " failed: " + file_text(out);
        return false;
    }
    return true;
}

bool TestDevice::start_broker() { return devbroker("start"); }

bool TestDevice::stop_broker() { return devbroker("stop"); }

void BrokerTest::SetUp()
{
    device_ = std::make_unique<TestDevice>();
    if (!device_->ok())
        GTEST_SKIP() << "no device root: " << device_->error();
    if (!device_->start_broker())
        GTEST_SKIP() << "no message broker: " << device_->error();
}

void BrokerTest::TearDown() { device_.reset(); }

} // namespace testsupport
