// The bus against bare libmosquitto on the same private broker, in the same run.
//
// Latency: one message published, the time until its handler runs (median and 99th
// percentile as counters).  Throughput: a batch of messages published from one thread, the
// time until all were handled.  The baseline is a pair of plain libmosquitto clients (QoS
// 1, each with its network thread), publisher to subscriber; the bus is verezar_publish()
// to a handler on the bus thread, through the same broker.  At the end the bus's figures
// are printed as ratios of the baseline's.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus.h"
#include "tests/support/broker.h"
#include "tests/support/bus_loop.h"

namespace {

using steady = std::chrono::steady_clock;
constexpr int batch = 10000;
const char payload[] = "portal~XXX~XXX~192.168.0.100"; // a typical text payload

testsupport::TestDevice *device()
{
    static std::unique_ptr<testsupport::TestDevice> d;
    static bool started = false;
    if (!d) {
        d = std::make_unique<testsupport::TestDevice>();
        started = d->ok() && d->start_broker();
        if (!started)
            fprintf(stderr, "no broker: %s\n", d->error().c_str());
    }
    return started ? d.get() : nullptr;
}

std::atomic<uint64_t> g_received{0};

void wait_received(uint64_t target)
{
    while (g_received.load(std::memory_order_acquire) < target) {
    }
}

// What each side measured, compared at the end.
struct figures {
    double p50_us = 0, p99_us = 0;
    double ns_per_message = 0;
};
figures g_bare, g_bus;

// Two plain clients, the subscriber counting what it gets.
class bare_pair {
public:
    bool start(const std::string &socket)
    {
        mosquitto_lib_init();
        sub_ = mosquitto_new("bench-bare-sub", true, nullptr);
        pub_ = mosquitto_new("bench-bare-pub", true, nullptr);
        if (!sub_ || !pub_)
            return false;
        mosquitto_message_callback_set(sub_, [](mosquitto *, void *, const mosquitto_message *) {
            g_received.fetch_add(1, std::memory_order_release);
        });
        mosquitto_subscribe_callback_set(sub_, [](mosquitto *m, void *, int, int, const int *) {
            *static_cast<std::atomic<bool> *>(mosquitto_userdata(m)) = true;
        });
        mosquitto_user_data_set(sub_, &subscribed_);
        if (mosquitto_connect(sub_, socket.c_str(), 0, 60) || mosquitto_connect(pub_, socket.c_str(), 0, 60))
            return false;
        mosquitto_loop_start(sub_);
        mosquitto_loop_start(pub_);
        mosquitto_subscribe(sub_, nullptr, "bench.bare", 1);
        auto until = steady::now() + std::chrono::seconds(5);
        while (!subscribed_ && steady::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return subscribed_;
    }
    void publish() { mosquitto_publish(pub_, nullptr, "bench.bare", sizeof(payload), payload, 1, false); }
    ~bare_pair()
    {
        for (mosquitto *m : {pub_, sub_}) {
            if (!m)
                continue;
            mosquitto_disconnect(m);
            mosquitto_loop_stop(m, false);
            mosquitto_destroy(m);
        }
    }

private:
    mosquitto *sub_ = nullptr, *pub_ = nullptr;
    std::atomic<bool> subscribed_{false};
};

void count_handler(const char *, void *, unsigned int) { g_received.fetch_add(1, std::memory_order_release); }

// The bus loop with one handler, for as long as a benchmark runs.  The loop finds the
// broker through BUS_SOCKET, which the device set.
class bus_side {
public:
    bool start(const std::string &)
    {
        verezar_subscribe("bench.bus", count_handler);
        loop_.start();
        return loop_.wait_ready();
    }
    void publish() { verezar_publish("bench.bus", payload, sizeof(payload)); }

private:
    testsupport::BusLoop loop_;
};

template <class Side>
bool start_side(benchmark::State &state, Side &side)
{
    testsupport::TestDevice *d = device();
    if (!d || !side.start(d->socket_path())) {
        state.SkipWithError(d ? "cannot connect" : "no broker");
        return false;
    }
    return true;
}

template <class Side>
void latency(benchmark::State &state, figures &out)
{
    Side side;
    if (!start_side(state, side))
        return;
    std::vector<double> samples;
    for (auto _ : state) {
        uint64_t target = g_received.load() + 1;
        steady::time_point t0 = steady::now();
        side.publish();
        wait_received(target);
        samples.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
    }
    std::sort(samples.begin(), samples.end());
    out.p50_us = samples[samples.size() / 2];
    out.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    state.counters["p50_us"] = out.p50_us;
    state.counters["p99_us"] = out.p99_us;
}

template <class Side>
void throughput(benchmark::State &state, figures &out)
{
    Side side;
    if (!start_side(state, side))
        return;
    steady::duration spent{};
    for (auto _ : state) {
        uint64_t target = g_received.load() + batch;
        steady::time_point t0 = steady::now();
        for (int i = 0; i < batch; i++)
            side.publish();
        wait_received(target);
        spent += steady::now() - t0;
    }
    state.SetItemsProcessed(state.iterations() * batch);
    out.ns_per_message = std::chrono::duration<double, std::nano>(spent).count() / (double)(state.iterations() * batch);
}

void BM_BareLatency(benchmark::State &state) { latency<bare_pair>(state, g_bare); }
void BM_BusLatency(benchmark::State &state) { latency<bus_side>(state, g_bus); }
void BM_BareThroughput(benchmark::State &state) { throughput<bare_pair>(state, g_bare); }
void BM_BusThroughput(benchmark::State &state) { throughput<bus_side>(state, g_bus); }

BENCHMARK(BM_BareLatency)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BusLatency)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareThroughput)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BusThroughput)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_bare.p50_us > 0 && g_bus.p50_us > 0)
        printf("latency p50: bus %.1f us, bare %.1f us, ratio %.2f\n"
               "latency p99: bus %.1f us, bare %.1f us, ratio %.2f\n",
               g_bus.p50_us, g_bare.p50_us, g_bus.p50_us / g_bare.p50_us, g_bus.p99_us, g_bare.p99_us,
               g_bus.p99_us / g_bare.p99_us);
    if (g_bare.ns_per_message > 0 && g_bus.ns_per_message > 0)
        printf("throughput: bus %.0f msg/s, bare %.0f msg/s, time per message ratio %.2f\n",
               1e9 / g_bus.ns_per_message, 1e9 / g_bare.ns_per_message, g_bus.ns_per_message / g_bare.ns_per_message);
    benchmark::Shutdown();
    return 0;
}
