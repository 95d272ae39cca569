/*
 * Gives tests a blocking interface over libmosquitto's callbacks. The library's loop thread runs
 * the callbacks, which record the connection result, acknowledged message ids and incoming
 * messages under mutex_ and then signal changed_. The test's calls sleep on changed_ until what
 * they need is recorded or their time runs out. Incoming messages queue in arrival order, and each
 * is handed out once. A subscription must come before the messages a test expects.
 */
#include "tests/support/bus_client.h"

#include <mosquitto.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace testsupport {

namespace {

constexpr auto connect_timeout = std::chrono::seconds(5);
constexpr auto ack_timeout = std::chrono::seconds(5);

struct library {
    library() { mosquitto_lib_init(); }
};

// A filter the library rejects as malformed counts as no match.
bool matches(const std::string &filter, const std::string &topic)
{
    bool result = false;
    return mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &result) == MOSQ_ERR_SUCCESS && result;
}

} // namespace

BusClient::BusClient(const std::string &socket_path)
{
    // A function-local static initialises the library once per process, even when clients are
    // constructed on several threads.
    static library once;
    std::string path = socket_path;
    if (path.empty() && getenv("BUS_SOCKET"))
        path = getenv("BUS_SOCKET");
    // A broker drops the older of two connections with the same client id, so the pid separates
    // processes and the counter separates clients within one.
    static std::atomic<unsigned int> clients{0};
    std::string id = "test-client." + std::to_string(getpid()) + "." + std::to_string(++clients);
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (!mosq_)
        return;
    // The callbacks are in place before the loop thread starts, so the connection answer cannot be
    // missed.
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_publish_callback_set(mosq_, on_publish);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    // Port 0: the host is the path of a unix socket.
    if (path.empty() || mosquitto_connect(mosq_, path.c_str(), 0, 60) != MOSQ_ERR_SUCCESS)
        return;
    loop_started_ = mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
    std::unique_lock<std::mutex> lock(mutex_);
    // A refused connection leaves connected_ false, so the constructor then waits the full five
    // seconds.
    changed_.wait_for(lock, connect_timeout, [this] { return connected_; });
}

BusClient::~BusClient()
{
    if (!mosq_)
        return;
    // The disconnect lets the loop thread finish; the unforced stop joins it, so no callback uses
    // this object once it is destroyed.
    mosquitto_disconnect(mosq_);
    if (loop_started_)
        mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

bool BusClient::connected()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

// The caller holds mutex_, and `done` is published_ or subscribed_. The id is erased once seen, so
// the set does not grow with every call.
bool BusClient::wait(std::unique_lock<std::mutex> &lock, std::chrono::milliseconds timeout, int mid,
                     std::set<int> &done)
{
    bool ok = changed_.wait_for(lock, timeout, [&] { return done.count(mid) != 0; });
    done.erase(mid);
    return ok;
}

bool BusClient::subscribe(const std::string &filter)
{
    if (!connected())
        return false;
    // An answer that comes before the wait is kept in subscribed_.
    int mid = 0;
    if (mosquitto_subscribe(mosq_, &mid, filter.c_str(), 1) != MOSQ_ERR_SUCCESS)
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    return wait(lock, ack_timeout, mid, subscribed_);
}

bool BusClient::publish(const std::string &topic, const void *data, size_t len)
{
    if (!connected())
        return false;
    int mid = 0;
    // Sent without holding mutex_, which the callbacks need; an early acknowledgement stays in
    // published_.
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), (int)len, data, 1, false) != MOSQ_ERR_SUCCESS)
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    return wait(lock, ack_timeout, mid, published_);
}

// The caller holds mutex_. With "b", "a/1", "a/2" queued, filter "a/#" takes "a/1" and leaves "b",
// "a/2" in order.
bool BusClient::take_matching(const std::string &filter, BusMessage &out)
{
    for (auto it = received_.begin(); it != received_.end(); ++it) {
        if (matches(filter, it->topic)) {
            out = std::move(*it);
            received_.erase(it);
            return true;
        }
    }
    return false;
}

std::optional<BusMessage> BusClient::wait_for(const std::string &filter, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    BusMessage m;
    // The predicate itself takes the message, and it runs before any sleep, so a queued match
    // returns at once.
    if (changed_.wait_for(lock, timeout, [&] { return take_matching(filter, m); }))
        return m;
    return std::nullopt;
}

std::vector<BusMessage> BusClient::collect(const std::string &filter, size_t count, std::chrono::milliseconds timeout)
{
    std::vector<BusMessage> out;
    // One deadline covers the whole call, so arriving messages do not extend it.
    auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    while (out.size() < count) {
        BusMessage m;
        if (take_matching(filter, m))
            out.push_back(std::move(m));
        else if (changed_.wait_until(lock, until) == std::cv_status::timeout)
            break;
    }
    return out;
}

std::vector<BusMessage> BusClient::take_all()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BusMessage> out(std::make_move_iterator(received_.begin()), std::make_move_iterator(received_.end()));
    // Moving leaves emptied elements behind, so they are cleared.
    received_.clear();
    return out;
}

void BusClient::on_connect(mosquitto *, void *self, int rc)
{
    BusClient &c = *static_cast<BusClient *>(self);
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.connected_ = rc == 0;
    c.changed_.notify_all();
}

void BusClient::on_publish(mosquitto *, void *self, int mid)
{
    BusClient &c = *static_cast<BusClient *>(self);
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.published_.insert(mid);
    c.changed_.notify_all();
}

void BusClient::on_subscribe(mosquitto *, void *self, int mid, int, const int *)
{
    BusClient &c = *static_cast<BusClient *>(self);
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.subscribed_.insert(mid);
    c.changed_.notify_all();
}

void BusClient::on_message(mosquitto *, void *self, const mosquitto_message *message)
{
    BusClient &c = *static_cast<BusClient *>(self);
    // The library frees the message after the callback, so it is copied; a null payload becomes an
    // empty string.
    BusMessage m{message->topic,
                 std::string(static_cast<const char *>(message->payload), message->payload ? (size_t)message->payloadlen : 0)};
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.received_.push_back(std::move(m));
    c.changed_.notify_all();
}

} // namespace testsupport
