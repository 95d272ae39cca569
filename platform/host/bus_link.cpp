// The bus loop: one connection to the broker, driven by poll() on the bus thread.
//
// The loop connects to the broker's unix socket (retrying after 0.1 s, then longer up to
// 1 s, while the broker is missing), subscribes every topic with handlers when the broker
// has accepted the connection (again after each reconnect), hands the outbox over,
// delivers what arrives and runs the timers.  Messages go out with QoS 1: the library
// keeps every message the broker has not acknowledged and sends it again after a
// reconnect, and at most `window` messages are unacknowledged at a time, so a flood of
// publishers stays in the bounded outbox instead of in the library.
//
// A process with a name of its own on the device (a daemon holding its single-instance
// lock) connects under that name as client id and keeps its session: the broker holds its
// subscriptions and queues what is published for it while it is away (killed, restarting,
// or the broker restarted with its persistence).  The library runs in its "threaded"
// mode, where it only queues what it sends until the loop writes: the acknowledgement of
// an incoming QoS 1 message then leaves after the message's handlers ran, so a message
// whose handler the process died in is sent again; delivered_record drops the repeats of
// messages already handled.  Other processes (tools, tests) keep a clean session under a
// client id of their own.  Every client logs in with the user name "<program>.<pid>.<loop>"
// so the broker's log tells the processes apart.  Once a
// burst of at least `trim_after` messages has been sent and acknowledged, the memory its
// queue took goes back to the system (malloc keeps freed pages otherwise, since later
// allocations sit above them).
#include <errno.h>
#include <malloc.h>
#include <math.h>
#include <mosquitto.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

#include "platform/devroot.h"
#include "platform/host/bus_internal.h"
#include "platform/host/instance.h"
#include "platform/host/unix_socket.h"
#include "platform/log.h"

namespace host_bus {

namespace {

constexpr int keepalive_seconds = 60;
constexpr unsigned int window = 256;
constexpr size_t trim_after = 1024;
constexpr auto first_retry = std::chrono::milliseconds(100);
constexpr auto longest_retry = std::chrono::milliseconds(1000);
// Longest poll without anything due: the keep-alive is looked after this often.
constexpr auto idle_poll = std::chrono::milliseconds(1000);
// Most topic filters in one SUBSCRIBE.
constexpr size_t filters_per_subscribe = 64;

struct mosquitto_free {
    void operator()(mosquitto *m) const { mosquitto_destroy(m); }
};
using mosquitto_ptr = std::unique_ptr<mosquitto, mosquitto_free>;

// The name the broker's log shows for this loop: program, process and loop number.
std::string loop_name()
{
    static std::atomic<unsigned int> loops{0};
    char id[64];
    snprintf(id, sizeof(id), "%.32s.%d.%u", program_invocation_short_name, (int)getpid(), ++loops);
    return id;
}

class link {
public:
    link(bus &b, std::string socket_path) : bus_(b), path_(std::move(socket_path)), name_(host::instance_name()) {}
    int run();

private:
    enum class state { down, connecting, up };

    void connect(clock_type::time_point now);
    void lost(int rc);
    void subscribe_new();
    void send_outbox();
    void trim_after_burst();
    void handle_io(short revents);
    int poll_timeout_ms(clock_type::time_point now);

    static void on_connect(mosquitto *, void *self, int rc, int flags);
    static void on_disconnect(mosquitto *, void *self, int rc);
    static void on_publish(mosquitto *, void *self, int mid);
    static void on_message(mosquitto *, void *self, const mosquitto_message *message);

    bus &bus_;
    const std::string path_;
    host::unix_address address_; // path_ as the library is given it (a short form when long)
    const std::string name_; // the instance name, "" for a clean session
    delivered_record delivered_;
    mosquitto_ptr mosq_;
    state state_ = state::down;
    clock_type::time_point retry_at_{};
    clock_type::duration retry_pause_ = first_retry;
    bool outage_reported_ = false; // an error line was written for the current outage
    size_t subscribed_ = 0;        // topics subscribed at the broker since the last connect
    size_t unacked_ = 0;           // messages handed to the library, not acknowledged yet
    size_t sent_since_idle_ = 0;   // messages handed to the library since nothing was left to send
    std::vector<out_message> batch_;
};

int link::run()
{
    if (!address_.set(path_)) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "unusable broker socket path \"%.64s\"",
                   path_.c_str());
        return -1;
    }
    std::string user = loop_name();
    bool persistent = !name_.empty();
    if (persistent && !delivered_.open(dev_path(("/var/lib/bus/" + name_ + ".delivered").c_str())))
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module,
                   "cannot keep the record of handled messages; a message sent again is handled again");
    mosq_.reset(mosquitto_new(persistent ? name_.c_str() : user.c_str(), !persistent, this));
    if (!mosq_) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "cannot make a broker client: %s", strerror(errno));
        return -1;
    }
    mosquitto_threaded_set(mosq_.get(), true);
    mosquitto_username_pw_set(mosq_.get(), user.c_str(), nullptr);
    mosquitto_connect_with_flags_callback_set(mosq_.get(), on_connect);
    mosquitto_disconnect_callback_set(mosq_.get(), on_disconnect);
    mosquitto_publish_callback_set(mosq_.get(), on_publish);
    mosquitto_message_callback_set(mosq_.get(), on_message);
    mosquitto_max_inflight_messages_set(mosq_.get(), window);

    while (!bus_.stop_requested()) {
        clock_type::time_point now = clock_type::now();
        if (state_ == state::down && now >= retry_at_)
            connect(now);
        bus_.timer_list().run_due(now);
        if (state_ == state::up) {
            subscribe_new();
            send_outbox();
        }

        int sock = state_ == state::down ? -1 : mosquitto_socket(mosq_.get());
        pollfd fds[2] = {{bus_.wakeup().fd(), POLLIN, 0}, {sock, 0, 0}};
        if (sock >= 0)
            fds[1].events = (short)(POLLIN | (mosquitto_want_write(mosq_.get()) ? POLLOUT : 0));
        if (poll(fds, 2, poll_timeout_ms(clock_type::now())) < 0) {
            if (errno != EINTR) {
                prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "poll: %s", strerror(errno));
                break;
            }
            continue;
        }
        if (fds[0].revents)
            bus_.wakeup().drain();
        if (sock >= 0)
            handle_io(fds[1].revents);
        trim_after_burst();
    }

    // Down first: the disconnect callback is not an outage.
    bool connected = state_ != state::down;
    state_ = state::down;
    bus_.queue().set_link_up(false);
    if (connected)
        mosquitto_disconnect(mosq_.get());
    mosq_.reset();
    return 0;
}

void link::connect(clock_type::time_point now)
{
    int rc = mosquitto_connect(mosq_.get(), address_.text(), 0, keepalive_seconds);
    if (rc == MOSQ_ERR_SUCCESS) {
        state_ = state::connecting;
        return;
    }
    const char *why = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
    if (!outage_reported_) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module,
                   "cannot reach the message broker at %s (%s); retrying", path_.c_str(), why);
        outage_reported_ = true;
    }
    retry_at_ = now + retry_pause_;
    retry_pause_ = std::min<clock_type::duration>(retry_pause_ * 2, longest_retry);
}

void link::lost(int rc)
{
    if (state_ == state::down)
        return;
    bool was_up = state_ == state::up;
    state_ = state::down;
    bus_.queue().set_link_up(false);
    if (!outage_reported_) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module,
                   "%s the message broker at %s (%s); reconnecting", was_up ? "lost" : "could not connect to",
                   path_.c_str(), rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
        outage_reported_ = true;
    }
    retry_pause_ = first_retry;
    retry_at_ = clock_type::now() + retry_pause_;
}

void link::subscribe_new()
{
    std::vector<std::string> topics = bus_.subs().topics_after(subscribed_);
    for (size_t first = 0; first < topics.size(); first += filters_per_subscribe / 2) {
        size_t count = std::min(topics.size() - first, filters_per_subscribe / 2);
        // Each topic is subscribed as itself and as it comes from the mesh.
        std::vector<std::string> filters;
        filters.reserve(2 * count);
        for (size_t i = first; i < first + count; i++) {
            filters.push_back(topics[i]);
            filters.push_back(mesh_in_prefix + topics[i]);
        }
        std::vector<char *> names;
        names.reserve(filters.size());
        for (std::string &f : filters)
            names.push_back(f.data());
        int rc = mosquitto_subscribe_multiple(mosq_.get(), nullptr, (int)names.size(), names.data(), 1, 0, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Tried again on the next pass (or after the reconnect that follows).
            prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "cannot subscribe \"%.64s\": %s",
                       topics[first].c_str(), mosquitto_strerror(rc));
            return;
        }
        subscribed_ += count;
    }
}

void link::send_outbox()
{
    while (state_ == state::up && unacked_ < window) {
        batch_.clear();
        bus_.queue().take(window - unacked_, batch_);
        if (batch_.empty())
            return;
        for (const out_message &m : batch_) {
            int rc = mosquitto_publish(mosq_.get(), nullptr, m.topic.c_str(), (int)m.payload.size(), m.payload.data(), 1,
                                       false);
            sent_since_idle_++;
            if (rc == MOSQ_ERR_SUCCESS)
                unacked_++;
            else
                prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "cannot send a message on \"%.64s\": %s",
                           m.topic.c_str(), mosquitto_strerror(rc));
        }
    }
}

void link::trim_after_burst()
{
    if (sent_since_idle_ == 0 || unacked_ > 0 || !bus_.queue().empty())
        return;
    if (sent_since_idle_ >= trim_after)
        malloc_trim(0);
    sent_since_idle_ = 0;
}

void link::handle_io(short revents)
{
    int rc = MOSQ_ERR_SUCCESS;
    if (revents & (POLLIN | POLLHUP | POLLERR))
        rc = mosquitto_loop_read(mosq_.get(), 1);
    if (rc == MOSQ_ERR_SUCCESS && state_ != state::down && (revents & POLLOUT))
        rc = mosquitto_loop_write(mosq_.get(), 1);
    if (rc == MOSQ_ERR_SUCCESS && state_ != state::down)
        rc = mosquitto_loop_misc(mosq_.get());
    if (rc != MOSQ_ERR_SUCCESS)
        lost(rc);
}

int link::poll_timeout_ms(clock_type::time_point now)
{
    clock_type::time_point until = std::min(bus_.timer_list().next_due(), now + idle_poll);
    if (state_ == state::down)
        until = std::min(until, retry_at_);
    if (until <= now)
        return 0;
    return (int)ceil(std::chrono::duration<double, std::milli>(until - now).count());
}

void link::on_connect(mosquitto *, void *self, int rc, int flags)
{
    link &l = *static_cast<link *>(self);
    if (rc != 0) {
        // The broker closes the connection after refusing it; the loop notices.
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "the message broker refused the connection: %s",
                   mosquitto_connack_string(rc));
        return;
    }
    l.state_ = state::up;
    l.subscribed_ = 0;
    // A new session (the broker kept none): its packet ids start again, so the record of
    // the old session's would match new messages.
    if (!(flags & 1))
        l.delivered_.clear();
    l.retry_pause_ = first_retry;
    if (l.outage_reported_)
        prod_debug(__func__, __LINE__, PROD_DBG_INFO, log_module, "connected to the message broker at %s",
                   l.path_.c_str());
    l.outage_reported_ = false;
    // Subscriptions go out before anything waiting to be sent, so messages this process
    // publishes to itself find them in place.
    l.subscribe_new();
    l.bus_.queue().set_link_up(true);
}

void link::on_disconnect(mosquitto *, void *self, int rc) { static_cast<link *>(self)->lost(rc ? rc : MOSQ_ERR_CONN_LOST); }

void link::on_publish(mosquitto *, void *self, int)
{
    link &l = *static_cast<link *>(self);
    if (l.unacked_)
        l.unacked_--;
}

void link::on_message(mosquitto *, void *self, const mosquitto_message *message)
{
    link &l = *static_cast<link *>(self);
    if (message->qos == 0) {
        l.bus_.deliver(message->topic, message->payload, message->payloadlen);
        return;
    }
    uint64_t hash = delivered_record::hash(message->topic, message->payload, message->payloadlen);
    if (l.delivered_.contains(message->mid, hash)) {
        PROD_DBG(log_module, "dropped a message on \"%.64s\" sent again after it was handled", message->topic);
        return;
    }
    l.bus_.deliver(message->topic, message->payload, message->payloadlen);
    l.delivered_.add(message->mid, hash);
}

} // namespace

int run_link(bus &b, const std::string &socket_path)
{
    link l(b, socket_path);
    return l.run();
}

} // namespace host_bus
