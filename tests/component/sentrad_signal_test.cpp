// The terminating-signal handler on a signal that lands inside a log call: it still logs
// its line and ends the process, where a handler that logged through syslog itself would
// wait for ever on the lock the interrupted call holds.
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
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

} // namespace
