// The bus loop: two connections to the broker, driven by poll() on the bus thread.
//
// The loop connects to the broker's unix socket (retrying after 0.1 s, then longer up to
// 1 s, while the broker is missing) twice, MQTT 5: the receiving connection subscribes
// every topic with handlers and delivers what arrives; the sending connection hands the
// outbox over.  The outbox opens once both are accepted and the subscriptions made at
// the connect are acknowledged (again after each reconnect), and waits again while a
// later subscription is on its way, so messages this process publishes to itself find
// them in place.  Messages go out with QoS 1, each with its
// message_id: the library keeps every message the broker has not acknowledged and sends
// it again after a reconnect, and at most `window` messages are unacknowledged at a time,
// so a flood of publishers stays in the bounded outbox instead of in the library.
//
// Acknowledgement after the work: the receiving connection's writes (the acknowledgements
// of what it received) wait while a message handled has output the broker has not
// acknowledged on the sending connection; nor is more read meanwhile (a read takes what
// the library finds at hand, mostly one message).  The library runs in its "threaded" mode, where it only
// queues what it sends until the loop writes, so an acknowledgement leaves only after
// the message's handlers ran and what they published is in the broker's hands: a process
// killed at any point finds every message it had not finished sent again, and at most
// the one it was killed in is handled twice (when its output had gone out in part).
//
// A process with a name of its own on the device (a daemon holding its single-instance
// lock) receives under that name as client id and keeps its session: the broker holds its
// subscriptions and queues what is published for it while it is away (killed,
// restarting, or the broker restarted with its persistence).  delivered_record drops
// what is sent again after it was handled.  Other processes (tools, tests) keep a clean
// session under a client id of their own, "<program>.<pid>.<loop>", which the broker's
// log shows; the sending connection's id is that with ".out".  Every client logs in with
// the user name `user_name`, which a mesh node's broker lets do anything.  Once a burst
// of at least `trim_after` messages has been sent and acknowledged, the memory its queue
// took goes back to the system (malloc keeps freed pages otherwise, since later
// allocations sit above them).
#include <errno.h>
#include <malloc.h>
#include <math.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>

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
constexpr char user_name[] = "device";
// A kept session outlives any absence.
constexpr uint32_t session_forever = UINT32_MAX;

struct mosquitto_free {
    void operator()(mosquitto *m) const { mosquitto_destroy(m); }
};
using mosquitto_ptr = std::unique_ptr<mosquitto, mosquitto_free>;

struct properties_free {
    void operator()(mosquitto_property *p) const { mosquitto_property_free_all(&p); }
};
using properties_ptr = std::unique_ptr<mosquitto_property, properties_free>;

// The name the broker's log shows for this loop: program, process and loop number.
std::string loop_name()
{
    static std::atomic<unsigned int> loops{0};
    char id[64];
    snprintf(id, sizeof(id), "%.32s.%d.%u", program_invocation_short_name, (int)getpid(), ++loops);
    return id;
}

// The id a message carries in its user property, empty without one.
message_id id_of(const mosquitto_property *props)
{
    message_id id;
    bool first = true;
    for (const mosquitto_property *p = props;; first = false) {
        char *name = nullptr;
        char *value = nullptr;
        p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, !first);
        if (!p)
            break;
        bool ours = name && strcmp(name, id_property) == 0 && parse_id(value, &id);
        free(name);
        free(value);
        if (ours)
            break;
    }
    return id;
}

class link {
public:
    link(bus &b, std::string socket_path) : bus_(b), path_(std::move(socket_path)), name_(host::instance_name()) {}
    int run();

private:
    enum class state { down, connecting, up };

    bool make_clients();
    void connect(clock_type::time_point now);
    void lost(int rc);
    void check_up();
    void subscribe_new();
    void send_outbox();
    void release_if_done();
    void trim_after_burst();
    void handle_in(short revents);
    void handle_out(short revents);
    int poll_timeout_ms(clock_type::time_point now);

    static void on_connect_in(mosquitto *, void *self, int rc, int flags, const mosquitto_property *);
    static void on_connect_out(mosquitto *, void *self, int rc, int flags, const mosquitto_property *);
    static void on_disconnect(mosquitto *, void *self, int rc);
    static void on_subscribe(mosquitto *, void *self, int mid, int, const int *);
    static void on_publish(mosquitto *, void *self, int mid);
    static void on_message(mosquitto *, void *self, const mosquitto_message *message, const mosquitto_property *props);

    bus &bus_;
    const std::string path_;
    host::unix_address address_; // path_ as the library is given it (a short form when long)
    const std::string name_; // the instance name, "" for a clean session
    delivered_record delivered_;
    mosquitto_ptr in_, out_;
    state state_ = state::down;
    bool in_up_ = false, out_up_ = false;
    clock_type::time_point retry_at_{};
    clock_type::duration retry_pause_ = first_retry;
    bool outage_reported_ = false; // an error line was written for the current outage
    size_t subscribed_ = 0;        // topics subscribed at the broker since the last connect
    std::set<int> subacks_due_;    // SUBSCRIBEs not acknowledged yet
    size_t sent_since_idle_ = 0;   // messages handed to the library since nothing was left to send
    std::map<int, uint64_t> unacked_; // packet id -> outbox place, handed to the library
    // The messages handled while their output is not all acknowledged (one, but for those
    // the library read in the same pass): their ids and the outbox places still awaited.
    bool holding_ = false;
    std::vector<message_id> held_;
    std::set<uint64_t> awaited_;
    std::vector<out_message> batch_;
};

bool link::make_clients()
{
    std::string loop = loop_name();
    bool persistent = !name_.empty();
    in_.reset(mosquitto_new(persistent ? name_.c_str() : loop.c_str(), !persistent, this));
    out_.reset(mosquitto_new((loop + ".out").c_str(), true, this));
    if (!in_ || !out_) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "cannot make a broker client: %s", strerror(errno));
        return false;
    }
    for (mosquitto *m : {in_.get(), out_.get()}) {
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_threaded_set(m, true);
        mosquitto_username_pw_set(m, user_name, nullptr);
        mosquitto_disconnect_callback_set(m, on_disconnect);
    }
    mosquitto_connect_v5_callback_set(in_.get(), on_connect_in);
    mosquitto_connect_v5_callback_set(out_.get(), on_connect_out);
    mosquitto_subscribe_callback_set(in_.get(), on_subscribe);
    mosquitto_message_v5_callback_set(in_.get(), on_message);
    mosquitto_publish_callback_set(out_.get(), on_publish);
    mosquitto_max_inflight_messages_set(out_.get(), window);
    return true;
}

int link::run()
{
    if (!address_.set(path_)) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "unusable broker socket path \"%.64s\"",
                   path_.c_str());
        return -1;
    }
    if (!name_.empty() && !delivered_.open(dev_path(("/var/lib/bus/" + name_ + ".delivered").c_str())))
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module,
                   "cannot keep the record of handled messages; a message sent again is handled again");
    if (!make_clients())
        return -1;

    while (!bus_.stop_requested()) {
        clock_type::time_point now = clock_type::now();
        if (state_ == state::down && now >= retry_at_)
            connect(now);
        bus_.timer_list().run_due(now);
        if (in_up_)
            subscribe_new();
        send_outbox();

        bool live = state_ != state::down;
        int in_sock = live ? mosquitto_socket(in_.get()) : -1;
        int out_sock = live ? mosquitto_socket(out_.get()) : -1;
        pollfd fds[3] = {{bus_.wakeup().fd(), POLLIN, 0}, {in_sock, 0, 0}, {out_sock, 0, 0}};
        // The receiving side rests while the message handled last is not done.
        if (in_sock >= 0 && !holding_)
            fds[1].events = (short)(POLLIN | (mosquitto_want_write(in_.get()) ? POLLOUT : 0));
        if (out_sock >= 0)
            fds[2].events = (short)(POLLIN | (mosquitto_want_write(out_.get()) ? POLLOUT : 0));
        if (poll(fds, 3, poll_timeout_ms(clock_type::now())) < 0) {
            if (errno != EINTR) {
                prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "poll: %s", strerror(errno));
                break;
            }
            continue;
        }
        if (fds[0].revents)
            bus_.wakeup().drain();
        if (out_sock >= 0)
            handle_out(fds[2].revents);
        release_if_done();
        if (in_sock >= 0 && state_ != state::down)
            handle_in(fds[1].revents);
        release_if_done();
        trim_after_burst();
    }

    // Down first: the disconnect callback is not an outage.
    bool connected = state_ != state::down;
    state_ = state::down;
    bus_.queue().set_link_up(false);
    if (connected) {
        mosquitto_disconnect(in_.get());
        mosquitto_disconnect(out_.get());
    }
    in_.reset();
    out_.reset();
    return 0;
}

void link::connect(clock_type::time_point now)
{
    properties_ptr props;
    if (!name_.empty()) {
        mosquitto_property *p = nullptr;
        mosquitto_property_add_int32(&p, MQTT_PROP_SESSION_EXPIRY_INTERVAL, session_forever);
        props.reset(p);
    }
    int rc = mosquitto_connect_bind_v5(in_.get(), address_.text(), 0, keepalive_seconds, nullptr, props.get());
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_bind_v5(out_.get(), address_.text(), 0, keepalive_seconds, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
        state_ = state::connecting;
        in_up_ = out_up_ = false;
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

// Either connection lost: both are made again (the next connect replaces their sockets);
// what the library holds unacknowledged is sent again then.
void link::lost(int rc)
{
    if (state_ == state::down)
        return;
    bool was_up = state_ == state::up;
    state_ = state::down;
    in_up_ = out_up_ = false;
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

void link::check_up()
{
    if (state_ != state::connecting || !in_up_ || !out_up_ || !subacks_due_.empty())
        return;
    state_ = state::up;
    retry_pause_ = first_retry;
    if (outage_reported_)
        prod_debug(__func__, __LINE__, PROD_DBG_INFO, log_module, "connected to the message broker at %s",
                   path_.c_str());
    outage_reported_ = false;
    bus_.queue().set_link_up(true);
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
        int mid = 0;
        int rc = mosquitto_subscribe_multiple(in_.get(), &mid, (int)names.size(), names.data(), 1, 0, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Tried again on the next pass (or after the reconnect that follows).
            prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "cannot subscribe \"%.64s\": %s",
                       topics[first].c_str(), mosquitto_strerror(rc));
            return;
        }
        subacks_due_.insert(mid);
        subscribed_ += count;
    }
}

void link::send_outbox()
{
    // Nothing goes out while subscriptions are on their way, so what is published after a
    // subscription finds it in place; but the output of a message held (across a
    // reconnect, or while a handler subscribed) goes out: the receiving side's
    // subscriptions wait for it to be done.
    if (!out_up_ || (!holding_ && (state_ != state::up || !subacks_due_.empty())))
        return;
    while (unacked_.size() < window) {
        batch_.clear();
        bus_.queue().take(window - unacked_.size(), batch_);
        if (batch_.empty())
            return;
        for (const out_message &m : batch_) {
            mosquitto_property *p = nullptr;
            mosquitto_property_add_string_pair(&p, MQTT_PROP_USER_PROPERTY, id_property,
                                               format_id({bus_.origin(), m.seq}).c_str());
            properties_ptr props(p);
            int mid = 0;
            int rc = mosquitto_publish_v5(out_.get(), &mid, m.topic.c_str(), (int)m.payload.size(),
                                          m.payload.data(), 1, false, props.get());
            sent_since_idle_++;
            if (rc == MOSQ_ERR_SUCCESS) {
                unacked_[mid] = m.seq;
            } else {
                awaited_.erase(m.seq);
                prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "cannot send a message on \"%.64s\": %s",
                           m.topic.c_str(), mosquitto_strerror(rc));
            }
        }
    }
}

void link::release_if_done()
{
    if (!holding_ || !awaited_.empty())
        return;
    for (const message_id &id : held_)
        delivered_.add(id);
    held_.clear();
    holding_ = false;
}

void link::trim_after_burst()
{
    if (sent_since_idle_ == 0 || !unacked_.empty() || !bus_.queue().empty())
        return;
    if (sent_since_idle_ >= trim_after)
        malloc_trim(0);
    sent_since_idle_ = 0;
}

void link::handle_out(short revents)
{
    int rc = MOSQ_ERR_SUCCESS;
    if (revents & (POLLIN | POLLHUP | POLLERR))
        rc = mosquitto_loop_read(out_.get(), 1);
    if (rc == MOSQ_ERR_SUCCESS && state_ != state::down && (revents & POLLOUT))
        rc = mosquitto_loop_write(out_.get(), 1);
    if (rc == MOSQ_ERR_SUCCESS && state_ != state::down)
        rc = mosquitto_loop_misc(out_.get());
    if (rc != MOSQ_ERR_SUCCESS)
        lost(rc);
}

void link::handle_in(short revents)
{
    int rc = MOSQ_ERR_SUCCESS;
    // The acknowledgements of what is done go before more is read (a message handled here
    // may hold back the next).
    if (revents & POLLOUT)
        rc = mosquitto_loop_write(in_.get(), 1);
    if (rc == MOSQ_ERR_SUCCESS && state_ != state::down && (revents & (POLLIN | POLLHUP | POLLERR)))
        rc = mosquitto_loop_read(in_.get(), 1);
    if (rc == MOSQ_ERR_SUCCESS && state_ != state::down)
        rc = mosquitto_loop_misc(in_.get());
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

void link::on_connect_in(mosquitto *, void *self, int rc, int, const mosquitto_property *)
{
    link &l = *static_cast<link *>(self);
    if (rc != 0) {
        // The broker closes the connection after refusing it; the loop notices.
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "the message broker refused the connection: %s",
                   mosquitto_reason_string(rc));
        return;
    }
    l.in_up_ = true;
    l.subscribed_ = 0;
    l.subacks_due_.clear();
    l.subscribe_new();
    l.check_up();
}

void link::on_connect_out(mosquitto *, void *self, int rc, int, const mosquitto_property *)
{
    link &l = *static_cast<link *>(self);
    if (rc != 0) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "the message broker refused the connection: %s",
                   mosquitto_reason_string(rc));
        return;
    }
    l.out_up_ = true;
    l.check_up();
}

void link::on_disconnect(mosquitto *, void *self, int rc) { static_cast<link *>(self)->lost(rc ? rc : MOSQ_ERR_CONN_LOST); }

void link::on_subscribe(mosquitto *, void *self, int mid, int, const int *)
{
    link &l = *static_cast<link *>(self);
    l.subacks_due_.erase(mid);
    l.check_up();
}

void link::on_publish(mosquitto *, void *self, int mid)
{
    link &l = *static_cast<link *>(self);
    auto found = l.unacked_.find(mid);
    if (found == l.unacked_.end())
        return;
    l.awaited_.erase(found->second);
    l.unacked_.erase(found);
}

void link::on_message(mosquitto *, void *self, const mosquitto_message *message, const mosquitto_property *props)
{
    link &l = *static_cast<link *>(self);
    message_id id = message->qos > 0 ? id_of(props) : message_id{};
    if (l.delivered_.contains(id)) {
        PROD_DBG(log_module, "dropped a message on \"%.64s\" sent again after it was handled", message->topic);
        return;
    }
    l.bus_.deliver(message->topic, message->payload, message->payloadlen);
    if (message->qos == 0)
        return;
    l.held_.push_back(id);
    l.awaited_.insert(l.bus_.outputs().begin(), l.bus_.outputs().end());
    l.holding_ = true;
    l.release_if_done();
}

} // namespace

int run_link(bus &b, const std::string &socket_path)
{
    link l(b, socket_path);
    return l.run();
}

} // namespace host_bus
