// sentrad's SMS sender in this process, in a simulated device of its own: for the tests
// and the benchmark of the SMS gateway client.  Needs sentrad_core (sentrad_* binaries).
//
// start() makes the device (private network, broker; see device.h, so it must be called
// while the process has one thread), starts the portal web server (portal_web) on
// 127.0.0.1:80 and a JXT gateway stand-in on 127.0.0.1:8009 that answers "200 OK" with a
// message number, loads the portal module stand-in (an SMS login authorises its guest
// there), sets up the JXT provider, opens sentrad's tables and runs its topic
// handlers on an in-process bus loop, with a client on the device's bus.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/bus_client.h"
#include "tests/support/bus_loop.h"
#include "tests/support/device.h"
#include "tests/support/http_standin.h"
#include "tests/support/portal_module.h"

namespace sms_test {

constexpr uint16_t JXT_PORT = 8009;
constexpr char JXT_ID[] = "guest-id";
constexpr char JXT_PASSWORD[] = "s3cret&pw";
constexpr char SMS_TEMPLATE[] = "Code $$CODE$$ for guest";

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool loopback_listens(uint16_t port);

class sms_device {
public:
    sms_device() = default;
    ~sms_device() { stop(); }
    sms_device(const sms_device &) = delete;
    sms_device &operator=(const sms_device &) = delete;

    bool start(std::string *why);
    void stop();

    // Publishes on the device's bus as the web server would.
    bool publish(const std::string &topic, const std::string &payload);
    bool send_sms_request(const std::string &request) { return publish("auth.send.sms", request); }

    // The data of every notice `msg` the portal web server received so far, in order.
    std::vector<std::string> notices(const std::string &msg = "auth.sms.result") const;
    // Waits until there are `count` such notices.
    bool wait_notices(size_t count, int timeout_ms = 10000, const std::string &msg = "auth.sms.result") const;

    // How long one message takes from a client of the broker to a handler on the bus
    // thread, in milliseconds; negative when it did not arrive within `timeout_ms`.
    double bus_latency_ms(int timeout_ms = 5000);

    test_device::device dev;
    testsupport::HttpStandin jxt;

private:
    portal_module_fixture module_;
    testsupport::BusLoop loop_;
    std::unique_ptr<testsupport::BusClient> client_;
};

} // namespace sms_test
