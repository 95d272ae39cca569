// Inside the host bus (platform/bus.h on an MQTT broker).
//
// One process-wide `bus` holds what the C calls fill in from any thread: the
// subscriptions, the interval timers and the outbox of messages still to be sent.  The
// thread inside verezar_run() owns a `bus_link`, the connection to the broker, which
// hands the outbox to the broker, delivers incoming messages to the handlers and runs
// the timers, all on that one thread.  Other threads only append to the shared parts
// (each guarded by its own mutex) and wake the loop through the `waker`.
//
// Transport: every bus topic is the MQTT topic of the same name, QoS 1, no retain, MQTT 5.
// Each message this bus sends carries a user property "id" (message_id) that names it
// apart from every other, sent again or not.  The mesh service is the namespace "mesh/": mesh_sync_msg() publishes "mesh/out/<topic>",
// and "mesh/in/<topic>" (what a bridge brings from other nodes) reaches the handlers of
// <topic> as if it had been published locally.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bus.h"
#include "platform/host/host_files.h"

namespace host_bus {

using clock_type = std::chrono::steady_clock;

// Largest payload carried either way; bigger ones are refused when published and dropped
// when received.
constexpr size_t max_payload = 1u << 20;
// The mesh namespace on the broker; bus topics may not begin with it.
constexpr char mesh_prefix[] = "mesh/";
constexpr char mesh_out_prefix[] = "mesh/out/";
constexpr char mesh_in_prefix[] = "mesh/in/";
// Log module of the bus's own lines.
constexpr char log_module[] = "bus";

// True when `topic` can be a bus topic: a non-empty MQTT topic name (valid UTF-8, no
// wildcard), short enough to take the mesh prefix, outside the mesh namespace.
bool valid_topic(const char *topic);

// Wakes the bus thread out of its poll (an eventfd).
class waker {
public:
    waker();
    int fd() const { return fd_.get(); }
    void wake();
    void drain();

private:
    host::unique_fd fd_;
};

// Handlers by topic, in subscription order.  Topics are also kept in the order of their
// first subscription, so the link can subscribe the ones it has not sent yet.
class subscriptions {
public:
    // Adds `handler`; true when `topic` had no handler before.
    bool add(const char *topic, verezar_handler_t handler);
    // The handlers of `topic` (replaces `out`'s contents).
    void handlers(const char *topic, std::vector<verezar_handler_t> &out);
    // Topics first subscribed after the first `known` ones.
    std::vector<std::string> topics_after(size_t known);
    void clear();

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<verezar_handler_t>, std::less<>> by_topic_;
    std::vector<std::string> order_;
};

// Interval timers.  They run on the monotonic clock; when the device's uptime is moved
// forward (its shift file), every due time comes that much sooner, so a timer the shift
// passes runs once at once, as after a stall.
class timers {
public:
    int add(double seconds, holytimer_handler_t handler, void *arg);
    // When the next timer is due (time_point::max() without timers).
    clock_type::time_point next_due();
    // Calls every handler due at `now` (outside the lock, so a handler may add a timer).
    void run_due(clock_type::time_point now);
    void clear();

private:
    struct timer {
        clock_type::duration every;
        clock_type::time_point due;
        holytimer_handler_t handler;
        void *arg;
    };
    std::mutex mutex_;
    std::vector<timer> list_;
    std::vector<timer> due_; // scratch of run_due, bus thread only
    int64_t shift_seen_ = INT64_MIN; // the device's uptime shift the due times stand on
};

// Names one message this bus sent: a random number drawn once per process and the
// message's place in its outbox.  Both zero: no name (a message from another client).
struct message_id {
    uint64_t origin = 0;
    uint64_t seq = 0;
    bool empty() const { return origin == 0 && seq == 0; }
    bool operator==(const message_id &o) const { return origin == o.origin && seq == o.seq; }
};
// The user property that carries a message_id: 16 hex digits, "-", 16 hex digits.
constexpr char id_property[] = "id";
std::string format_id(const message_id &id);
// False for anything but the exact form format_id writes.
bool parse_id(const char *text, message_id *id);

struct out_message {
    std::string topic; // the MQTT topic
    std::string payload;
    uint64_t seq = 0; // its place in the outbox, counted from 1 (set by push)
};

// Messages published and not yet handed to the broker connection, in publishing order.
// Bounded by bytes: while the link is up, a publisher other than the bus thread waits for
// room (up to max_wait) and the bus thread may go past the bound; while the link is down a
// full outbox refuses.
class outbox {
public:
    enum class result { queued_first, queued, refused };
    // Gives the message the next place in the outbox (also in `*seq`) unless it is refused.
    result push(out_message &&message, bool bus_thread, uint64_t *seq);
    // Moves up to `max` of the oldest messages to the end of `out`.
    void take(size_t max, std::vector<out_message> &out);
    void set_link_up(bool up);
    void clear();
    bool empty();

    static constexpr size_t capacity_bytes = 8u << 20;
    static constexpr size_t per_message_bytes = 64; // bookkeeping counted per message
    static constexpr std::chrono::seconds max_wait{5};

private:
    static size_t cost(const out_message &m) { return m.topic.size() + m.payload.size() + per_message_bytes; }

    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<out_message> queue_;
    size_t bytes_ = 0;
    uint64_t last_seq_ = 0;
    bool link_up_ = false;
};

class bus {
public:
    static bus &instance();

    int subscribe(const char *topic, verezar_handler_t handler);
    int publish(std::string mqtt_topic, const void *data, unsigned int len);
    int set_interval(double seconds, holytimer_handler_t handler, void *arg);
    int run();
    void stop();
    int reset();

    // Bus thread: a message from the broker under its MQTT topic.  Afterwards outputs()
    // holds the places in the outbox of what its handlers published.
    void deliver(const char *mqtt_topic, const void *payload, int len);
    const std::vector<uint64_t> &outputs() const { return outputs_; }
    // The origin of this process's message ids.
    uint64_t origin() const { return origin_; }
    // True while the calling thread runs a handler for a message that came from the mesh.
    static bool in_mesh_delivery();

    bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
    subscriptions &subs() { return subs_; }
    timers &timer_list() { return timers_; }
    outbox &queue() { return outbox_; }
    waker &wakeup() { return waker_; }

private:
    bus();

    subscriptions subs_;
    timers timers_;
    outbox outbox_;
    waker waker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    const uint64_t origin_;
    // Scratch of deliver(), bus thread only.
    std::vector<verezar_handler_t> handlers_;
    std::vector<char> copy_;
    bool delivering_ = false;
    std::vector<uint64_t> outputs_;
};

// The messages a process with a name of its own on the device (host::instance_name())
// has handled, among those the broker may send it again.  Such a process keeps its
// session at the broker (fixed client id, no clean start), so what is published while it
// is down or restarting waits for it.  An incoming message is acknowledged only after
// what its handlers published has been acknowledged by the broker; the broker sends a
// message again when the process died (or the connection broke) before its
// acknowledgement went out.  This record, in a file that outlives the process, holds the
// ids of the last (about) `slots` messages whose handlers ran and whose output the broker has,
// so such a message is not handled twice.  It goes by the sender's id alone: a message
// without an id is always handled, and a new message never has the id of an old one,
// whatever the broker's packet ids do (they start again after the broker lost its state).
class delivered_record {
public:
    delivered_record() = default;
    ~delivered_record();
    delivered_record(const delivered_record &) = delete;
    delivered_record &operator=(const delivered_record &) = delete;

    // Maps the record file at `path` (a real path, created when missing); false (and
    // nothing recorded) when it cannot be made.
    bool open(const std::string &path);
    bool contains(const message_id &id) const;
    void add(const message_id &id);

    static constexpr uint32_t slots = 4096;

private:
    static uint32_t slot_of(const message_id &id);
    static_assert(sizeof(message_id) == 16, "the file holds 16 bytes a slot");
    // `slots` entries, each in the slot of its id's hash: a later id in the same slot
    // takes it over, so an id may be forgotten early but is never taken for another.
    message_id *map_ = nullptr;
};

// Runs the connection to the broker at the unix socket `socket_path` on the calling
// thread until `b.stop_requested()`: connects (and reconnects, with a growing pause),
// subscribes, sends the outbox, delivers messages and runs the timers.  0 when stopped.
int run_link(bus &b, const std::string &socket_path);

} // namespace host_bus
