// A simulated device for system tests: the daemons run as processes of their own in the
// test process's device root, with its private broker (tests/support/broker.h), inside a
// network namespace of their own where the machine allows one.
//
// All devices of one test process share the process's root, since the host platform reads
// DEVICE_ROOT once; ctest runs each test in a process of its own, so there every test has
// a fresh root.  A test that breaks the root on purpose mends it before it ends.
//
// Threads: a device is used from the test's main thread only.  Processes it starts are
// killed when the device goes (and by the kernel when the test process dies), whatever
// the test's outcome.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_command.h"

namespace test_device {

// Moves this process, and so every process it starts later, into a network namespace of
// its own (and a user namespace when it is not root): "lo" up and "br0" with
// 192.168.0.1/24, so the device's ports are its own and tests run side by side.  Only one
// thread may run.  False with the reason where the machine allows no namespace.
bool enter_private_network(std::string *why);

// Calls `done` every 10 ms until it gives true or `timeout_ms` have passed; its last result.
bool wait_until(const std::function<bool()> &done, int timeout_ms = 5000);

// The whole content of a file; "" when it cannot be read.
std::string read_text(const std::string &path);

// What a started program is and where its output goes.
struct program {
    std::string name;   // "sentrad"
    pid_t pid = -1;
    std::string log;    // its standard output and error
    size_t log_start = 0; // size of the log when it started: later lines are its own
    bool reaped = false;
    int status = 0; // wait status once reaped
};

// Rows of an SQL query on the database file `file`, read with a connection of its own:
// one text per row, its values joined by "|" (NULL as "").  Empty when the query fails.
std::vector<std::string> query_file(const std::string &file, const std::string &sql);

class device {
public:
    device() = default;
    ~device() { stop(); }
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    // Makes the device: private network (recorded in "/var/run/netns"), the root's
    // folders, the preset configuration, the portal module file and the web root, and the
    // broker.  False with the reason when the device cannot be made.
    bool start(std::string *why);
    // Kills every process the device started and stops its broker.
    void stop();
    // Stops the broker (as its service would: it saves what it holds) and starts it again;
    // with `crash`, kills it instead (SIGKILL: it comes back with what it saved last).
    bool restart_broker(std::string *why, bool crash = false);

    const std::string &root() const { return root_; }
    // The file of a device path ("/var/mem.db").
    std::string path(const std::string &device_path) const { return root_ + device_path; }
    // The file of a database of the table store ("/var/mem.db", "auth", "client", ...).
    std::string db_file(const std::string &db_name) const;
    std::string bus_socket() const { return path("/var/run/bus.sock"); }

    // Starts a program of the build tree ("sentrad/sentrad") through TEST_EXEC_PREFIX,
    // inside the device (its namespace, DEVICE_ROOT, BUS_SOCKET, devsim/devbin first on
    // PATH, PORTALMOD naming the module stand-in, `env` added), its output appended to
    // var/log/<name>.log.  -1 on failure.
    pid_t start_program(const std::string &name, const std::string &build_path,
                        const std::map<std::string, std::string> &env = {});
    // Starts sentrad and waits until it holds its lock and its bus loop has connected.
    // -1 (with the end of its log in `why`) when it did not come up.
    pid_t start_sentrad(std::string *why, const std::map<std::string, std::string> &env = {});

    // Waits up to `timeout_ms` for a started program to end; its wait status, or -1.
    int wait_exit(pid_t pid, int timeout_ms = 5000);
    bool running(pid_t pid);
    // What a started program wrote since it started.
    std::string output(pid_t pid) const;
    // Waits until a started program has written `text`.
    bool wait_output(pid_t pid, const std::string &text, int timeout_ms = 5000) const;

    // The process holding the single-instance lock `name` (from /proc/locks, so the probe
    // never takes the lock itself, read more than once since one read can miss a line), or -1.
    pid_t lock_holder(const std::string &name) const;

    // Rows of an SQL query on a database of the store, read with a connection of its own:
    // one text per row, its values joined by "|" (NULL as "").  Empty when the query fails.
    std::vector<std::string> query(const std::string &db_name, const std::string &sql) const;
    bool table_exists(const std::string &db_name, const std::string &table) const;

    // The command lines the device's stand-in commands were given (devsim/devbin: insmod,
    // rmmod, ifconfig, arping), oldest first; clear_commands() forgets them.
    std::vector<std::string> commands() const;
    void clear_commands();

    // A running configuration value, as the web configuration server sets it.
    void set_config(const std::string &key, const std::string &value);
    // Moves the uptime of every process of the device (the shift file) by `seconds`.
    bool shift_uptime(int64_t seconds);

    bool network_private() const { return private_net_; }

    // Hosts around the device (devsim/net/devnet): the internet host "internet.test"
    // (203.0.113.10, a web server on port 80) behind the device's "wan0", and guests on
    // br0 with a static address (and the runner's MAC of it unless `mac` is given).
    // False with the reason when they cannot be made; they go with the device.
    bool add_internet(std::string *why);
    bool add_guest(const std::string &name, const std::string &address, std::string *why,
                   const std::string &mac = "");
    // Runs a shell command on a guest (or "internet"); its status and standard output.
    testsupport::command_result on_host(const std::string &name, const std::string &command) const;
    // A new socket (socket(2) arguments) in the network of a guest (or "internet"), so a
    // test speaks for that host itself; -1 on failure.  The caller closes it.
    int host_socket(const std::string &name, int type) const;

private:
    program *find(pid_t pid);
    const program *find(pid_t pid) const;

    std::string root_;
    bool started_ = false;
    bool broker_ = false;
    bool private_net_ = false;
    bool hosts_ = false;
    std::vector<program> programs_;
};

// A test with its own device, made before the test and removed after it; the test is
// skipped, with the reason, when the device cannot be made.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!dev.start(&why))
            GTEST_SKIP() << "no simulated device: " << why;
    }
    void TearDown() override { dev.stop(); }

    device dev;
};

} // namespace test_device
