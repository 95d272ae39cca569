// A plain MQTT client on a device's broker, for tests: what another service of the
// device, a mesh bridge or mosquitto_pub/mosquitto_sub would do.  Payloads are bytes as
// they travel (no NUL is added or removed).  Thread-safe; messages are collected in the
// background from the moment of the subscription.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace testsupport {

struct BusMessage {
    std::string topic;
    std::string payload;
};

class BusClient {
public:
    // Connects to the broker at `socket_path` (BUS_SOCKET when empty) and waits up to a
    // few seconds for the broker to accept; see connected().
    explicit BusClient(const std::string &socket_path = "");
    ~BusClient();
    BusClient(const BusClient &) = delete;
    BusClient &operator=(const BusClient &) = delete;

    bool connected();
    // Subscribes `filter` (MQTT wildcards allowed) and waits for the broker's answer.
    bool subscribe(const std::string &filter);
    // Publishes the bytes (QoS 1) and waits for the broker's acknowledgement.
    bool publish(const std::string &topic, const void *data, size_t len);
    bool publish(const std::string &topic, const std::string &payload)
    {
        return publish(topic, payload.data(), payload.size());
    }

    // Takes the oldest message not taken yet whose topic matches `filter`, waiting up to
    // `timeout` for one.
    std::optional<BusMessage> wait_for(const std::string &filter,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Takes messages matching `filter` until there are `count` of them or `timeout` passed.
    std::vector<BusMessage> collect(const std::string &filter, size_t count, std::chrono::milliseconds timeout);
    // Takes every message received so far.
    std::vector<BusMessage> take_all();

private:
    bool wait(std::unique_lock<std::mutex> &lock, std::chrono::milliseconds timeout, int mid, std::set<int> &done);
    bool take_matching(const std::string &filter, BusMessage &out);

    static void on_connect(mosquitto *, void *self, int rc);
    static void on_publish(mosquitto *, void *self, int mid);
    static void on_subscribe(mosquitto *, void *self, int mid, int count, const int *granted);
    static void on_message(mosquitto *, void *self, const mosquitto_message *message);

    mosquitto *mosq_ = nullptr;
    bool loop_started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::set<int> published_, subscribed_; // acknowledged message ids
    std::deque<BusMessage> received_;
};

} // namespace testsupport
