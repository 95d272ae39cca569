// The terminating-signal handler on a signal that lands inside a log call: it still logs
// its line and ends the process, where a handler that logged through syslog itself would
// wait for ever on the lock the interrupted call holds; and its line reaches the syslog
// socket as well as standard error.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "sentrad/sentrad.h"
#include "tests/support/device.h"

namespace {

pthread_mutex_t syslog_lock = PTHREAD_MUTEX_INITIALIZER;
int signal_inside_syslog = 0; // the signal this process sends itself from inside syslog()

void fake_syslog()
{
    pthread_mutex_lock(&syslog_lock);
    if (signal_inside_syslog)
        raise(signal_inside_syslog);
    pthread_mutex_unlock(&syslog_lock);
}

} // namespace

// This program's syslog: it holds a lock of its own as the C library's does, and can be
// interrupted by a signal while it does.
extern "C" void syslog(int, const char *, ...) { fake_syslog(); }
extern "C" void __syslog_chk(int, int, const char *, ...) { fake_syslog(); }

namespace {

TEST(SentradSignal, SignalInsideALogCallIsLoggedAndEndsTheProcess)
{
    // SIGHUP: in a sanitizer build SIGTERM ends the bus loop instead.
    for (int signo : {SIGHUP, SIGINT}) {
        SCOPED_TRACE("signal " + std::to_string(signo));
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            set_signal_handler();
            signal_inside_syslog = signo;
            prod_debug("logger", 1, PROD_DBG_ERROR, "sentrad", "a line");
            _exit(0);
        }
        close(out[1]);
        int status = 0;
        bool ended = test_device::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        std::string log;
        char buf[512];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            log.append(buf, (size_t)n);
        close(out[0]);
        ASSERT_TRUE(ended) << "the handler hung inside the interrupted log call";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
        EXPECT_NE(log.find("] sentrad signal_handler:"), std::string::npos) << log;
        EXPECT_NE(log.find(": KILLed (signo=" + std::to_string(signo) + "), exiting ...\n"), std::string::npos) << log;
    }
}

// The line goes to syslog too, sent by the handler itself: the child sees this test's
// socket as "/dev/log" (a private /dev in a mount namespace of its own).
TEST(SentradSignal, SignalLineReachesTheSyslogSocket)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /dev/log needs a mount namespace, so root";
    char folder[] = "/tmp/sentrad-syslog.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string socket_path = std::string(folder) + "/log";
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un at = {};
    at.sun_family = AF_UNIX;
    snprintf(at.sun_path, sizeof at.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);

    enum { NO_NAMESPACE = 90 };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int quiet = open("/dev/null", O_WRONLY);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0)
            _exit(NO_NAMESPACE);
        int mount_point = open("/dev/log", O_CREAT | O_WRONLY, 0600);
        if (mount_point < 0 || mount(socket_path.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0)
            _exit(NO_NAMESPACE);
        close(mount_point);
        dup2(quiet, STDERR_FILENO);
        set_signal_handler();
        raise(SIGHUP);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string datagram;
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 2000) == 1) {
        char buf[512];
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n > 0)
            datagram.assign(buf, (size_t)n);
    }
    close(sock);
    unlink(socket_path.c_str());
    rmdir(folder);
    if (WIFEXITED(status) && WEXITSTATUS(status) == NO_NAMESPACE)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
    // LOG_DAEMON | LOG_ERR, then what syslog() sends after its time stamp.
    EXPECT_EQ(datagram.rfind("<27>", 0), 0u) << datagram;
    EXPECT_NE(datagram.find("[" + std::to_string(pid) + "]: sentrad signal_handler:"), std::string::npos) << datagram;
    EXPECT_NE(datagram.find(": KILLed (signo=1), exiting ..."), std::string::npos) << datagram;
}

} // namespace
