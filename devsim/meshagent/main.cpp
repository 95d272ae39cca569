// meshagent: the mesh agent of one simulated node (agent.h).
//
//   meshagent      (DEVICE_ROOT names the node's folder, BUS_SOCKET its broker)
//
// The node is known in the mesh by its factory "HW_NIC0_ADDR".  It runs until killed,
// and reconnects to its broker when the broker goes and comes back.  One thread: each
// turn of the loop takes what the broker sent, then lets the waiting notices go (and now
// and then looks at the tables' writers).
#include <errno.h>
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "devsim/meshagent/agent.h"
#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/util.h"

namespace {

uint64_t clock_ms(clockid_t which)
{
    struct timespec ts;
    clock_gettime(which, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint64_t wall_ms() { return clock_ms(CLOCK_REALTIME); }
uint64_t steady_ms() { return clock_ms(CLOCK_MONOTONIC); }

// How long one turn of the loop waits for the broker when nothing comes (and so how late
// a waiting notice may be).
constexpr int turn_ms = 20;

class broker_transport : public meshagent::transport {
public:
    explicit broker_transport(mosquitto *m) : mosq_(m) {}
    void publish(const std::string &topic, const void *data, size_t len) override
    {
        int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), (int)len, data, 1, false);
        if (rc != MOSQ_ERR_SUCCESS)
            fprintf(stderr, "meshagent: cannot publish on %.64s: %s\n", topic.c_str(), mosquitto_strerror(rc));
    }

private:
    mosquitto *mosq_;
};

struct context {
    meshagent::agent *agent = nullptr;
    std::string node;
    bool announced = false;
};

void on_connect(mosquitto *m, void *arg, int rc)
{
    auto *ctx = static_cast<context *>(arg);
    if (rc != 0)
        return;
    for (const std::string &topic : meshagent::agent::subscriptions())
        mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
    ctx->agent->start();
    if (!ctx->announced) {
        printf("meshagent: node %s up\n", ctx->node.c_str());
        fflush(stdout);
        ctx->announced = true;
    }
}

void on_message(mosquitto *, void *arg, const mosquitto_message *message)
{
    auto *ctx = static_cast<context *>(arg);
    if (message->payloadlen >= 0)
        ctx->agent->on_message(message->topic, message->payload, (size_t)message->payloadlen);
}

} // namespace

int main()
{
    char node[32] = "";
    if (!ApmibGetValue("HW_NIC0_ADDR", node) || !node[0]) {
        fprintf(stderr, "meshagent: no node identity (factory key HW_NIC0_ADDR)\n");
        return 1;
    }
    const char *env = getenv("BUS_SOCKET");
    std::string socket = env && env[0] ? env : dev_path("/var/run/bus.sock");

    mosquitto_lib_init();
    context ctx;
    ctx.node = node;
    std::string id = "meshagent." + std::to_string((int)getpid());
    std::unique_ptr<mosquitto, void (*)(mosquitto *)> mosq(mosquitto_new(id.c_str(), true, &ctx), mosquitto_destroy);
    if (!mosq) {
        fprintf(stderr, "meshagent: cannot make a broker client: %s\n", strerror(errno));
        return 1;
    }
    broker_transport out(mosq.get());
    meshagent::agent agent(node, out, steady_ms, wall_ms, [] { return (long long)get_sys_uptime(); });
    ctx.agent = &agent;
    mosquitto_connect_callback_set(mosq.get(), on_connect);
    mosquitto_message_callback_set(mosq.get(), on_message);
    mosquitto_reconnect_delay_set(mosq.get(), 1, 2, false);
    while (mosquitto_connect(mosq.get(), socket.c_str(), 0, 30) != MOSQ_ERR_SUCCESS)
        usleep(100 * 1000);
    for (;;) {
        if (mosquitto_loop(mosq.get(), turn_ms, 1) != MOSQ_ERR_SUCCESS) {
            // The broker went away: try again every second (subscribed again on connect).
            sleep(1);
            mosquitto_reconnect(mosq.get());
        }
        agent.tick(steady_ms());
    }
}
