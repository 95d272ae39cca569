/*
 * Runs the process-wide bus on one thread and detects readiness by counting its own messages as
 * they return.
 */
#include "tests/support/bus_loop.h"

#include <atomic>
#include <string>

#include "platform/bus.h"
#include "platform/host/bus_control.h"

namespace testsupport {

namespace {

constexpr char ready_topic[] = "test.bus.ready";
std::atomic<unsigned int> ready_seen{0};

void on_ready(const char *, void *, unsigned int) { ready_seen++; }

} // namespace

void BusLoop::start()
{
    // A second start while the thread is held does nothing.
    if (!thread_.joinable())
        thread_ = std::thread([] { verezar_run(); });
}

bool BusLoop::wait_ready(std::chrono::milliseconds timeout)
{
    if (!ready_subscribed_)
        ready_subscribed_ = verezar_subscribe(ready_topic, on_ready) == 0;
    // Read before publishing, so a fast return still counts: from 3, the wait ends at 4.
    unsigned int before = ready_seen.load();
    if (verezar_publish(ready_topic, "", 1) != 0)
        return false;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (ready_seen.load() == before) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void BusLoop::stop()
{
    if (!thread_.joinable())
        return;
    verezar_stop();
    thread_.join();
    // Reset follows the join, when the loop has ended; it drops the subscription, so the flag is
    // cleared too.
    verezar_reset();
    ready_subscribed_ = false;
}

} // namespace testsupport
