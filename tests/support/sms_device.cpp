#include "tests/support/sms_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include "platform/bus.h"
#include "platform/cfg.h"
#include "platform/https.h"
#include "sentrad/sentrad.h"
#include "tables/account.h"
#include "tables/online.h"
#include "tables/smsuser.h"

namespace sms_test {

namespace {

constexpr char PING_TOPIC[] = "test.sms.ping";

// The monotonic clock keeps changes of the wall time out of the latency; sender and handler share
// it, being in one process.
int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

std::atomic<unsigned int> pings_seen{0};
std::atomic<int64_t> last_ping_ns{0};

// On the bus thread: how long the ping (its payload is the time it was sent) took.
void on_ping(const char *, void *data, unsigned int)
{
    // The duration is stored before the counter is raised, so a waiter that sees the new count
    // reads a duration already written.
    last_ping_ns = now_ns() - strtoll(static_cast<const char *>(data), nullptr, 10);
    pings_seen++;
}

void configure_jxt()
{
    prod_cfm_set_int_val("portal.sms.provider", 1);
    prod_cfm_set_val("portal.sms.jxt_host", "127.0.0.1");
    prod_cfm_set_val("portal.sms.username", JXT_ID);
    prod_cfm_set_val("portal.sms.password", JXT_PASSWORD);
    prod_cfm_set_val("portal.sms.content", SMS_TEMPLATE);
}

} // namespace

bool loopback_listens(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() skips connect() and reports false.
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// A false return leaves the earlier steps in place; stop(), which the destructor also calls,
// clears them.
bool sms_device::start(std::string *why)
{
    if (!dev.start(why))
        return false;
    // A started process may not be listening yet, so the port is polled until it accepts a
    // connection.
    if (dev.start_program("portal_web", "portal_web/portal_web") < 0 || !test_device::wait_until([] { return loopback_listens(80); })) {
        *why = "the portal web server did not start";
        return false;
    }
    if (!module_.prepare() || !module_.load()) {
        *why = "the portal module stand-in did not load";
        return false;
    }
    if (!jxt.start("127.0.0.1", JXT_PORT, why))
        return false;
    jxt.set_answer(testsupport::HttpStandin::answer_of("200 OK", "1708201615"));
    if (!https_init()) {
        *why = "no HTTPS client";
        return false;
    }
    configure_jxt();

    // The table pointers are set before the topics are subscribed and the loop starts, so no
    // message is handled while they are unset.
    g_acct_tb = get_auth_acct_table();
    g_online_tb = get_auth_ol_table();
    g_smsuser_tb = get_smsuser_table();
    if (!g_acct_tb || !g_online_tb || !g_smsuser_tb) {
        *why = "cannot open the tables";
        return false;
    }
    subscribe_topics();
    verezar_subscribe(PING_TOPIC, on_ping);
    loop_.start();
    client_ = std::make_unique<testsupport::BusClient>(dev.bus_socket());
    if (!loop_.wait_ready() || !client_->connected()) {
        *why = "the bus did not connect";
        return false;
    }
    return true;
}

// The client and the bus loop go first, while the gateway, module and device that handlers may use
// are still there.
void sms_device::stop()
{
    client_.reset();
    loop_.stop();
    jxt.stop();
    module_.remove();
    dev.stop();
}

bool sms_device::publish(const std::string &topic, const std::string &payload)
{
    // Before start() gets as far as the client, and after stop(), this returns false.
    return client_ && client_->publish(topic, payload);
}

std::vector<std::string> sms_device::notices(const std::string &msg) const
{
    // Including "&data=" makes the name match whole: asking for "auth.sms" does not pick up
    // "auth.sms.result". What follows the prefix is returned as logged, without decoding.
    const std::string prefix = "/goform/localMsg?msg=" + msg + "&data=";
    std::vector<std::string> found;
    std::istringstream lines(test_device::read_text(dev.path("/var/log/webstub.log")));
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line.substr(prefix.size()));
    return found;
}

bool sms_device::wait_notices(size_t count, int timeout_ms, const std::string &msg) const
{
    // Every poll reads the log again, and extra notices also satisfy the wait, so an exact count
    // needs its own check.
    return test_device::wait_until([&] { return notices(msg).size() >= count; }, timeout_ms);
}

double sms_device::bus_latency_ms(int timeout_ms)
{
    // The count is taken before publishing; taken afterwards, it could already include a fast ping
    // and the wait would time out.
    unsigned int before = pings_seen.load();
    if (!publish(PING_TOPIC, std::to_string(now_ns())))
        return -1;
    if (!test_device::wait_until([&] { return pings_seen.load() != before; }, timeout_ms))
        return -1;
    // Nanoseconds become milliseconds: 2500000 gives 2.5.
    return (double)last_ping_ns.load() / 1e6;
}

} // namespace sms_test
