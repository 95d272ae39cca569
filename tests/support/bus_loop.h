// The in-process bus loop of a test: verezar_run() on a thread of its own, as a daemon's
// main thread would run it, stopped and reset (subscriptions, timers and queued messages
// forgotten) when the test ends.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

class BusLoop {
public:
    BusLoop() = default;
    ~BusLoop() { stop(); }
    BusLoop(const BusLoop &) = delete;
    BusLoop &operator=(const BusLoop &) = delete;

    void start();
    // Waits until a message this process publishes comes back to it, which proves the
    // loop is connected and its subscriptions are in place.  False after `timeout`.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Ends the loop, waits for its thread and resets the bus.
    void stop();
    std::thread::id thread_id() const { return thread_.get_id(); }

private:
    std::thread thread_;
    bool ready_subscribed_ = false;
};

} // namespace testsupport
