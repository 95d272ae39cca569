// A simulated device for one test: a temporary device root with a private message broker.
//
// TestDevice makes the folder (/tmp/devroot.XXXXXX), points DEVICE_ROOT and BUS_SOCKET of
// this process (and so of the programs it starts) at it, and starts and stops the broker
// with devsim/broker/devbroker.  When it goes, the broker is stopped and the folder removed; a
// watcher process does that part, so it also happens when the test process dies.
//
// BrokerTest is the GoogleTest fixture over it: a device with a running broker for every
// test, and the test SKIPPED (with the reason) when no broker can be started.
//
// The in-process platform reads DEVICE_ROOT once (the bus reads BUS_SOCKET at every
// verezar_run), so its files stay in the first test's root when several tests share a
// process; ctest runs each test in a process of its own.  A test binary uses either this
// or temp_device_root.h, not both.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace testsupport {

class TestDevice {
public:
    TestDevice();
    ~TestDevice();
    TestDevice(const TestDevice &) = delete;
    TestDevice &operator=(const TestDevice &) = delete;

    // False when the folder could not be made; error() says why.
    bool ok() const { return !root_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &root() const { return root_; }
    // The broker's unix socket (also in BUS_SOCKET).
    const std::string &socket_path() const { return socket_; }
    // The real location of a device path ("/var/mem.db" -> "<root>/var/mem.db").
    std::string path(const std::string &device_path) const { return root_ + device_path; }

    // Start, stop and restart the broker; false with error() set on failure.
    bool start_broker();
    bool stop_broker();
    bool restart_broker() { return stop_broker() && start_broker(); }
    // Kills the broker (SIGKILL: it saves nothing more) and starts it again.
    bool crash_broker() { return devbroker("kill") && start_broker(); }

private:
    bool devbroker(const char *command);

    std::string root_;
    std::string socket_;
    std::string error_;
    int watcher_pipe_ = -1; // write end; the watcher cleans up when it closes
    pid_t watcher_ = -1;
};

class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    TestDevice &device() { return *device_; }

private:
    std::unique_ptr<TestDevice> device_;
};

} // namespace testsupport
