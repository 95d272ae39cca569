// The agent's cipher against OpenSSL's AES-128-CBC on 2,096-byte buffers (the largest
// datagram), and commands per second through a running agent against a bare UDP echo of
// the same datagram size, all in the same run.
//
// OpenSSL picks its AES code when it loads, so the run measures it twice: a child process
// with OPENSSL_ia32cap="~0x200000200000000" (no AES instructions), then this process with
// them.  Each prints its table and the ratios ours / OpenSSL (throughput; the aim is at
// least 0.8 against OpenSSL without AES instructions) and agent / echo (commands per
// second).  With OPENSSL_ia32cap already set only that one configuration is measured.
//
// The agent answers "envram" with "error:" until the settings commands are built in; the
// path through channel, dispatcher and answer is the same.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "tests/support/temp_device_root.h"
#include "tests/support/vek_agent.h"
#include "vek/aes.h"
#include "vek/channel_key.h"

namespace {

constexpr int kLength = 2096;
const char kNoAesInstructions[] = "~0x200000200000000";

using evp_ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void ours_encrypt(benchmark::State &state)
{
    aes_schedule_t ctx;
    aes_set_key(&ctx, vek_channel_key(), 128);
    uint8_t iv[16] = {0}, buf[kLength] = {1};
    for (auto _ : state) {
        aes_cbc_encrypt(&ctx, iv, buf, buf, kLength);
        benchmark::DoNotOptimize(buf);
    }
    state.SetBytesProcessed(state.iterations() * kLength);
}

void ours_decrypt(benchmark::State &state)
{
    aes_schedule_t ctx;
    aes_set_key(&ctx, vek_channel_key(), 128);
    uint8_t iv[16] = {0}, buf[kLength] = {1};
    for (auto _ : state) {
        aes_cbc_decrypt(&ctx, iv, buf, buf, kLength);
        benchmark::DoNotOptimize(buf);
    }
    state.SetBytesProcessed(state.iterations() * kLength);
}

template <int Encrypt>
void openssl_cbc(benchmark::State &state)
{
    evp_ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    uint8_t iv[16] = {0}, buf[kLength] = {1}, out[kLength + 16];
    EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, vek_channel_key(), iv, Encrypt);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(ctx.get(), out, &n, buf, kLength);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * kLength);
}

// One datagram as the channel handles it: a fresh key schedule and zero IV per call.
void ours_channel(benchmark::State &state)
{
    uint8_t buf[kLength] = {1};
    for (auto _ : state) {
        AesCbcEncrypt128(buf, buf, kLength);
        benchmark::DoNotOptimize(buf);
    }
    state.SetBytesProcessed(state.iterations() * kLength);
}

void openssl_channel(benchmark::State &state)
{
    evp_ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    uint8_t iv[16] = {0}, buf[kLength] = {1}, out[kLength + 16];
    int n = 0;
    for (auto _ : state) {
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, vek_channel_key(), iv, 1);
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        EVP_CipherUpdate(ctx.get(), out, &n, buf, kLength);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * kLength);
}

int connected_socket(const std::string &address, int port)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct timeval limit = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (fd >= 0 && connect(fd, (struct sockaddr *)&to, sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the datagram and waits for one answer; the same client loop for both servers.
void round_trips(benchmark::State &state, int fd, const vek_test::bytes &datagram)
{
    uint8_t answer[4096];
    for (auto _ : state) {
        if (send(fd, datagram.data(), datagram.size(), 0) < 0 || recv(fd, answer, sizeof(answer), 0) <= 0) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void agent_envram(benchmark::State &state)
{
    vek_test::agent agent;
    std::string why;
    if (!agent.start(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    int fd = connected_socket(agent.address(), 7329);
    round_trips(state, fd, vek_test::seal("envram"));
    close(fd);
}

void udp_echo(benchmark::State &state)
{
    std::string address = vek_test::private_loopback_address();
    struct sockaddr_in at;
    memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_port = htons(7329);
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (server < 0 || bind(server, (struct sockaddr *)&at, sizeof(at)) != 0) {
        state.SkipWithError("cannot bind the echo server");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t buf[4096];
        struct timeval limit = {0, 100000};
        setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        while (!stop) {
            struct sockaddr_in from;
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(server, buf, sizeof(buf), 0, (struct sockaddr *)&from, &len);
            if (n >= 0)
                sendto(server, buf, (size_t)n, 0, (struct sockaddr *)&from, len);
        }
    });
    int fd = connected_socket(address, 7329);
    round_trips(state, fd, vek_test::seal("envram"));
    close(fd);
    stop = true;
    echo.join();
    close(server);
}

// Prints the usual table, then the ratios of each pair.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            auto rate = run.counters.find(run.counters.count("bytes_per_second") ? "bytes_per_second" : "items_per_second");
            if (rate != run.counters.end())
                rates_[run.run_name.function_name] = rate->second;
        }
    }

    void print_ratios(const char *mode) const
    {
        printf("\n[OpenSSL AES instructions %s]\n", mode);
        const char *pairs[][2] = {{"vek/cbc_encrypt", "openssl/cbc_encrypt"},
                                  {"vek/cbc_decrypt", "openssl/cbc_decrypt"},
                                  {"vek/channel_encrypt", "openssl/channel_encrypt"},
                                  {"agent/envram", "udp/echo"}};
        for (auto &p : pairs) {
            auto a = rates_.find(p[0]), b = rates_.find(p[1]);
            if (a != rates_.end() && b != rates_.end() && b->second > 0)
                printf("  %-20s / %-24s %.2f  (%.4g vs %.4g per second)\n", p[0], p[1], a->second / b->second,
                       a->second, b->second);
        }
        fflush(stdout);
    }

private:
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv)
{
    const char *cap = getenv("OPENSSL_ia32cap");
    if (!cap) {
        // First the measurement without AES instructions, in a child that OpenSSL sees
        // with the capability turned off.
        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            setenv("OPENSSL_ia32cap", kNoAesInstructions, 1);
            execv("/proc/self/exe", argv);
            _exit(127);
        }
        if (child > 0)
            waitpid(child, nullptr, 0);
    }
    benchmark::RegisterBenchmark("vek/cbc_encrypt", ours_encrypt);
    benchmark::RegisterBenchmark("openssl/cbc_encrypt", openssl_cbc<1>);
    benchmark::RegisterBenchmark("vek/cbc_decrypt", ours_decrypt);
    benchmark::RegisterBenchmark("openssl/cbc_decrypt", openssl_cbc<0>);
    benchmark::RegisterBenchmark("vek/channel_encrypt", ours_channel);
    benchmark::RegisterBenchmark("openssl/channel_encrypt", openssl_channel);
    benchmark::RegisterBenchmark("agent/envram", agent_envram)->UseRealTime();
    benchmark::RegisterBenchmark("udp/echo", udp_echo)->UseRealTime();

    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(cap && strcmp(cap, kNoAesInstructions) == 0 ? "off" : cap ? cap : "on");
    benchmark::Shutdown();
    return 0;
}
