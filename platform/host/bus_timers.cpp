// Interval timers of the bus loop.
//
// A timer handler is called as handler(NULL, arg, 0): no topic, the `arg` given to
// verezar_set_interval() as its data, length 0.  Timers keep their rate: a handler due
// at t is next due at t + interval; after a stall longer than one interval the timer
// fires once and starts again from then, without making up the missed calls.
#include <math.h>

#include "platform/host/bus_internal.h"
#include "platform/host/clock_internal.h"

namespace host_bus {

namespace {

// Shortest interval taken (1 ms) and longest (a year).
constexpr double min_seconds = 0.001;
constexpr double max_seconds = 365.0 * 24 * 3600;

} // namespace

int timers::add(double seconds, holytimer_handler_t handler, void *arg)
{
    if (!handler || !isfinite(seconds) || seconds < min_seconds || seconds > max_seconds)
        return -1;
    auto every = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(timer{every, clock_type::now() + every, handler, arg});
    return 0;
}

clock_type::time_point timers::next_due()
{
    std::lock_guard<std::mutex> lock(mutex_);
    clock_type::time_point next = clock_type::time_point::max();
    for (const timer &t : list_)
        if (t.due < next)
            next = t.due;
    return next;
}

void timers::run_due(clock_type::time_point now)
{
    due_.clear();
    int64_t shift = host::device_uptime_shift();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shift_seen_ != INT64_MIN && shift > shift_seen_)
            for (timer &t : list_)
                t.due -= std::chrono::seconds(shift - shift_seen_);
        shift_seen_ = shift;
        for (timer &t : list_) {
            if (t.due > now)
                continue;
            due_.push_back(t);
            t.due += t.every;
            if (t.due <= now)
                t.due = now + t.every;
        }
    }
    for (const timer &t : due_)
        t.handler(nullptr, t.arg, 0);
}

void timers::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    list_.clear();
}

} // namespace host_bus
