// The factory agent as a process of the test's device, and a station that speaks its
// channel through OpenSSL (an implementation independent of the agent's own cipher).
//
// The device root is this test process's (tests/support/temp_device_root.h); the agent
// is started from the build tree through TEST_EXEC_PREFIX (the emulator of a cross
// build).  Each agent binds to its own loopback address, so agents of tests running in
// parallel never meet.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vek_test {

using bytes = std::vector<uint8_t>;

// The default channel key, "Qm7rWx2Lp9Kz4Nc8".
bytes default_key();

// AES-128-CBC through OpenSSL with a zero IV and no padding: `in` must be whole blocks.
bytes openssl_channel(bool encrypt, const bytes &key, const bytes &in);
// The datagram of `text` as the channel frames it: zero padded to a multiple of 16.
bytes seal(const std::string &text, const bytes &key = default_key());

// A loopback address of its own, 127.x.y.z, for one agent.
std::string private_loopback_address();

class agent {
public:
    agent() = default;
    agent(const agent &) = delete;
    agent &operator=(const agent &) = delete;
    ~agent() { stop(); }

    // Sets "lan.ip" to `address` (empty: a private loopback address) and starts the
    // agent with its output in a log file of its own.  Waits until it serves ("VEK start
    // loop.") unless `wait_ready` is false.  False with `why` when it does not come up.
    bool start(std::string *why, const std::string &address = "", bool wait_ready = true);
    // Stops the agent (SIGTERM, then SIGKILL) and reaps it.
    void stop();
    // Waits up to `timeout_ms` for the agent to exit; its exit status, or -1.
    int wait_exit(int timeout_ms);
    bool running();

    pid_t pid() const { return pid_; }
    const std::string &address() const { return address_; }
    std::string log() const;
    bool wait_for_log(const std::string &text, int timeout_ms) const;

    // Sends one datagram to the agent and returns the first datagram that comes back
    // within `timeout_ms`, nullopt when none came.
    std::optional<bytes> exchange(const bytes &datagram, int timeout_ms = 5000);
    // Sends `text` encrypted with `key` and returns the decrypted answer text (up to its
    // first zero byte), nullopt when none came.
    std::optional<std::string> command(const std::string &text, int timeout_ms = 5000);
    // Datagrams that arrive within `timeout_ms` (used to prove that nothing more came).
    int count_more(int timeout_ms);

    bytes key = default_key();

private:
    int socket_fd();

    pid_t pid_ = -1;
    std::string address_;
    std::string log_path_;
    int sock_ = -1;
};

// Starts `a` (agent::start with `address`, waiting until it serves) and fails the test
// fatally, with the agent's log, when it does not come up: an agent that does not start
// is a fault, never a reason to skip.  Callers outside SetUp() wrap it in
// ASSERT_NO_FATAL_FAILURE.
void start_or_fail(agent &a, const std::string &address = "");

// Fixture: a running agent for each test, on the default channel key (no key file); the
// test FAILS when the agent does not come up.
class agent_test : public testing::Test {
protected:
    void SetUp() override;
    agent agent_;
};

} // namespace vek_test
