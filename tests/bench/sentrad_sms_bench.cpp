// The bus thread while the SMS sender threads wait for a slow gateway, against the same
// bus when no SMS is under way, in the same run and the same simulated device.
//
// Baseline: the latency of a message from a client of the broker to a handler on the bus
// thread, with the sender threads idle.  Under load: 100 requests queued at once on
// "auth.send.sms" for a JXT gateway stand-in that answers each after 2 seconds; the same
// latency measured while they are handled; then the time until all 100 notices reached the
// web server stand-in, against the 50 seconds that four calls at a time need, and the
// most gateway calls seen at one time.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sms_device.h"

namespace {

using steady = std::chrono::steady_clock;
constexpr int REQUESTS = 100;
constexpr auto GATEWAY_DELAY = std::chrono::seconds(2);
constexpr int SENDERS = 4;

sms_test::sms_device *g_device;

struct latency_figures {
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    size_t samples = 0;
};
latency_figures g_idle, g_loaded;
double g_all_notices_s = 0;
size_t g_notices = 0;
int g_max_in_flight = 0;

latency_figures summarise(std::vector<double> samples)
{
    latency_figures f;
    if (samples.empty())
        return f;
    std::sort(samples.begin(), samples.end());
    f.p50_ms = samples[samples.size() / 2];
    f.p99_ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    f.max_ms = samples.back();
    f.samples = samples.size();
    return f;
}

void report(benchmark::State &state, const latency_figures &f)
{
    state.counters["p50_ms"] = f.p50_ms;
    state.counters["p99_ms"] = f.p99_ms;
    state.counters["max_ms"] = f.max_ms;
}

void BM_BusLatencyIdle(benchmark::State &state)
{
    if (!g_device) {
        state.SkipWithError("no simulated device");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state)
        samples.push_back(g_device->bus_latency_ms());
    g_idle = summarise(samples);
    report(state, g_idle);
}

void BM_BusLatencyWhileSending(benchmark::State &state)
{
    if (!g_device) {
        state.SkipWithError("no simulated device");
        return;
    }
    g_device->jxt.set_delay(std::chrono::duration_cast<std::chrono::milliseconds>(GATEWAY_DELAY));
    for (auto _ : state) {
        size_t before = g_device->notices().size();
        steady::time_point start = steady::now();
        for (int i = 0; i < REQUESTS; i++)
            g_device->send_sms_request("b" + std::to_string(i) + "~1360000" + std::to_string(1000 + i));
        std::vector<double> samples;
        while (g_device->notices().size() < before + REQUESTS && steady::now() - start < std::chrono::minutes(3)) {
            samples.push_back(g_device->bus_latency_ms());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        g_all_notices_s = std::chrono::duration<double>(steady::now() - start).count();
        g_notices = g_device->notices().size() - before;
        g_loaded = summarise(samples);
    }
    g_max_in_flight = g_device->jxt.max_in_flight();
    report(state, g_loaded);
    state.counters["all_notices_s"] = g_all_notices_s;
    state.counters["max_calls_at_once"] = g_max_in_flight;
}

BENCHMARK(BM_BusLatencyIdle)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BusLatencyWhileSending)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // The device goes first: it moves the process into a network namespace of its own,
    // which only a process with one thread may do.
    sms_test::sms_device device;
    std::string why;
    if (device.start(&why))
        g_device = &device;
    else
        fprintf(stderr, "no simulated device: %s\n", why.c_str());
    benchmark::RunSpecifiedBenchmarks();
    if (g_idle.samples && g_loaded.samples) {
        const double ideal_s = (double)REQUESTS / SENDERS * std::chrono::duration<double>(GATEWAY_DELAY).count();
        printf("bus latency p50: while sending %.2f ms, idle %.2f ms, ratio %.2f\n"
               "bus latency p99: while sending %.2f ms, idle %.2f ms, ratio %.2f (max %.2f ms, %zu samples)\n"
               "%zu of %d notices after %.1f s, four calls at a time need %.1f s, ratio %.3f; most calls at once %d\n",
               g_loaded.p50_ms, g_idle.p50_ms, g_loaded.p50_ms / g_idle.p50_ms, g_loaded.p99_ms, g_idle.p99_ms,
               g_loaded.p99_ms / g_idle.p99_ms, g_loaded.max_ms, g_loaded.samples, g_notices, REQUESTS,
               g_all_notices_s, ideal_s, g_all_notices_s / ideal_s, g_max_in_flight);
        fflush(stdout);
    }
    g_device = nullptr;
    device.stop();
    benchmark::Shutdown();
    return 0;
}
