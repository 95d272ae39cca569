// The bus's C interface (platform/bus.h), its subscriptions and the delivery of incoming
// messages to the handlers.  The broker connection is in bus_link.cpp, the outbox in
// bus_outbox.cpp, the timers in bus_timers.cpp.
#include <mosquitto.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "platform/devroot.h"
#include "platform/host/bus_control.h"
#include "platform/host/bus_internal.h"
#include "platform/log.h"

namespace host_bus {

namespace {

// The calling thread runs the loop (handlers and timers).
thread_local bool t_bus_thread = false;
// The calling thread runs handlers for a message that came from the mesh.
thread_local bool t_from_mesh = false;

// Marks a delivery from the mesh for as long as its handlers run.
class mesh_delivery {
public:
    explicit mesh_delivery(bool from_mesh) : saved_(t_from_mesh) { t_from_mesh = from_mesh; }
    ~mesh_delivery() { t_from_mesh = saved_; }
    mesh_delivery(const mesh_delivery &) = delete;
    mesh_delivery &operator=(const mesh_delivery &) = delete;

private:
    bool saved_;
};

// Where the broker listens: BUS_SOCKET, else the device's socket.
std::string broker_socket()
{
    const char *env = getenv("BUS_SOCKET");
    if (env && env[0])
        return env;
    return dev_path("/var/run/bus.sock");
}

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// A number no other process draws: from the system's random source, else from the clock
// and the process id.
uint64_t draw_origin()
{
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != (ssize_t)sizeof value || value == 0) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        value = ((uint64_t)ts.tv_sec << 32) ^ (uint64_t)ts.tv_nsec ^ ((uint64_t)getpid() << 20) ^ 1u;
    }
    return value;
}

} // namespace

bool valid_topic(const char *topic)
{
    if (!topic || !topic[0])
        return false;
    size_t len = strnlen(topic, 65536);
    if (len > 65535 - (sizeof(mesh_out_prefix) - 1))
        return false;
    if (mosquitto_pub_topic_check2(topic, len) != MOSQ_ERR_SUCCESS)
        return false;
    if (mosquitto_validate_utf8(topic, (int)len) != MOSQ_ERR_SUCCESS)
        return false;
    return !starts_with(topic, mesh_prefix);
}

bool subscriptions::add(const char *topic, verezar_handler_t handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_topic_.find(topic);
    if (found != by_topic_.end()) {
        found->second.push_back(handler);
        return false;
    }
    by_topic_.emplace(topic, std::vector<verezar_handler_t>{handler});
    order_.emplace_back(topic);
    return true;
}

void subscriptions::handlers(const char *topic, std::vector<verezar_handler_t> &out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_topic_.find(topic);
    if (found == by_topic_.end())
        out.clear();
    else
        out.assign(found->second.begin(), found->second.end());
}

std::vector<std::string> subscriptions::topics_after(size_t known)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (known >= order_.size())
        return {};
    return std::vector<std::string>(order_.begin() + (std::ptrdiff_t)known, order_.end());
}

void subscriptions::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    by_topic_.clear();
    order_.clear();
}

bus &bus::instance()
{
    static bus the_bus;
    return the_bus;
}

bus::bus() : origin_(draw_origin()) { mosquitto_lib_init(); }

int bus::subscribe(const char *topic, verezar_handler_t handler)
{
    if (!handler || !valid_topic(topic)) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "refused a subscription to \"%.64s\"",
                   topic ? topic : "(null)");
        return -1;
    }
    // A new topic is subscribed at the broker by the bus thread; wake it unless this is it.
    if (subs_.add(topic, handler) && !t_bus_thread)
        waker_.wake();
    return 0;
}

int bus::publish(std::string mqtt_topic, const void *data, unsigned int len)
{
    if ((!data && len) || len > max_payload) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "refused a message of %u bytes on \"%.64s\"", len,
                   mqtt_topic.c_str());
        return -1;
    }
    out_message message{std::move(mqtt_topic), std::string(static_cast<const char *>(data), data ? len : 0)};
    std::string topic_for_log = message.topic.substr(0, 64);
    uint64_t seq = 0;
    outbox::result queued = outbox_.push(std::move(message), t_bus_thread, &seq);
    if (queued != outbox::result::refused && t_bus_thread && delivering_)
        outputs_.push_back(seq);
    switch (queued) {
    case outbox::result::refused:
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module,
                   "message queue full, dropped a message on \"%s\"", topic_for_log.c_str());
        return -1;
    case outbox::result::queued_first:
        if (!t_bus_thread)
            waker_.wake();
        return 0;
    case outbox::result::queued:
        return 0;
    }
    return -1;
}

int bus::set_interval(double seconds, holytimer_handler_t handler, void *arg)
{
    if (timers_.add(seconds, handler, arg) != 0) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "refused a timer of %g seconds", seconds);
        return -1;
    }
    if (!t_bus_thread)
        waker_.wake();
    return 0;
}

int bus::run()
{
    if (running_.exchange(true)) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "the bus loop is already running");
        return -1;
    }
    t_bus_thread = true;
    int rc = run_link(*this, broker_socket());
    t_bus_thread = false;
    stop_.store(false, std::memory_order_release);
    running_.store(false);
    return rc;
}

void bus::stop()
{
    stop_.store(true, std::memory_order_release);
    waker_.wake();
}

int bus::reset()
{
    if (running_.load())
        return -1;
    subs_.clear();
    timers_.clear();
    outbox_.clear();
    stop_.store(false, std::memory_order_release);
    return 0;
}

void bus::deliver(const char *mqtt_topic, const void *payload, int len)
{
    bool from_mesh = starts_with(mqtt_topic, mesh_in_prefix);
    const char *topic = from_mesh ? mqtt_topic + strlen(mesh_in_prefix) : mqtt_topic;
    outputs_.clear();
    if (len < 0 || (size_t)len > max_payload) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "dropped a message of %d bytes on \"%.64s\"", len,
                   mqtt_topic);
        return;
    }
    subs_.handlers(topic, handlers_);
    delivering_ = true;
    mesh_delivery origin(from_mesh);
    for (verezar_handler_t handler : handlers_) {
        // Each handler gets the bytes as they came, followed by a NUL, whatever the
        // handlers before it did to their copy.
        copy_.resize((size_t)len + 1);
        if (len)
            memcpy(copy_.data(), payload, (size_t)len);
        copy_[(size_t)len] = '\0';
        handler(topic, copy_.data(), (unsigned int)len);
    }
    delivering_ = false;
}

bool bus::in_mesh_delivery() { return t_from_mesh; }

} // namespace host_bus

using host_bus::bus;

extern "C" int verezar_subscribe(const char *topic, verezar_handler_t handler)
{
    return bus::instance().subscribe(topic, handler);
}

extern "C" int verezar_publish(const char *topic, const void *data, unsigned int len)
{
    if (!host_bus::valid_topic(topic)) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, host_bus::log_module, "refused to publish on \"%.64s\"",
                   topic ? topic : "(null)");
        return -1;
    }
    return bus::instance().publish(topic, data, len);
}

extern "C" int verezar_set_interval(double seconds, holytimer_handler_t handler, void *arg)
{
    return bus::instance().set_interval(seconds, handler, arg);
}

extern "C" int verezar_run(void) { return bus::instance().run(); }

extern "C" int mesh_sync_msg(const char *topic, const void *data, unsigned int len)
{
    // A handler run on an internal call passes a null topic, and one run on a message
    // from the mesh must not send it back: neither is an error.
    if (!topic || bus::in_mesh_delivery())
        return 0;
    if (!host_bus::valid_topic(topic)) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, host_bus::log_module, "refused to hand \"%.64s\" to the mesh",
                   topic);
        return -1;
    }
    return bus::instance().publish(std::string(host_bus::mesh_out_prefix) + topic, data, len);
}

extern "C" void verezar_stop(void) { bus::instance().stop(); }

extern "C" int verezar_reset(void) { return bus::instance().reset(); }
