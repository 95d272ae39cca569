// The factory-station client against a running agent.
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devroot.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_device_root.h"
#include "tests/support/vek_agent.h"

namespace {

using run_result = testsupport::command_result;

// Runs the station with `args` (a shell word list), standard error folded into the output.
run_result station(const std::string &args)
{
    // The arguments are joined unquoted, so a space separates words and a quote or semicolon in
    // them would be read by the shell.
    std::string command = std::string(TEST_EXEC_PREFIX) + " " BUILD_DIR "/tools/station " + args + " 2>&1";
    return testsupport::run_command(command);
}

using VekStation = vek_test::agent_test;

int64_t now_ms()
{
    // The monotonic clock does not jump when the date is set, so times taken in the serving thread
    // and in the test can be compared.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A stand-in for the agent on a loopback port of its own: takes one datagram at a time,
// as the agent does, and answers it as `answer_for` says, after its delay.
class fake_agent {
public:
    struct reply_t {
        int delay_ms = 0;
        std::string text; // empty: no answer
        // Seals the answer only; incoming commands are always opened with the default key.
        vek_test::bytes key = vek_test::default_key();
    };
    // The time is taken once the command is decrypted, before any answer delay.
    struct received_t {
        std::string command;
        int64_t at_ms;
    };

    explicit fake_agent(std::function<reply_t(const std::string &)> answer_for) : answer_for_(std::move(answer_for))
    {
        // If any step here fails, port_ stays 0 and ready() is false. The thread is started even
        // then, so that the destructor has one to join; poll ignores a negative descriptor and
        // just times out.
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        // The zeroed port asks the kernel for a free one, and getsockname reads back which it
        // chose.
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
        socklen_t len = sizeof(addr);
        if (sock_ >= 0 && bind(sock_, (struct sockaddr *)&addr, sizeof(addr)) == 0 &&
            getsockname(sock_, (struct sockaddr *)&addr, &len) == 0)
            port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_agent()
    {
        // The order matters: the thread must have ended before its socket is closed. An idle loop
        // sees the flag within the 20 ms poll, but an answer being delayed is first slept out and
        // sent.
        stop_ = true;
        thread_.join();
        close(sock_);
    }
    bool ready() const { return port_ > 0; }
    // "-p PORT ADDRESS" for the station.
    std::string target() const { return "-p " + std::to_string(port_) + " " + address_; }
    std::vector<received_t> received()
    {
        // Hands out a copy, so the caller can walk the list while the serving thread goes on
        // adding to it.
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    size_t count(const std::string &command)
    {
        std::vector<received_t> all = received();
        return (size_t)std::count_if(all.begin(), all.end(), [&](const received_t &r) { return r.command == command; });
    }
    void clear()
    {
        // Forgets only what has been recorded. A datagram still queued in the socket would show up
        // afterwards, which is why a test calls settle() before it counts.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.clear();
    }
    // Returns once every datagram that reached the stand-in before the call has been
    // taken: a marker sent now queues behind them.  False when it is not taken in 10 s.
    bool settle()
    {
        // The running number makes each marker unique, so one recorded by an earlier call cannot
        // end this wait. Markers are recorded like commands and handed to answer_for too, so they
        // appear in received().
        const std::string marker = "settle " + std::to_string(++markers_);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_port = htons((uint16_t)port_);
        inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
        // Sealed under the default key because serve() decrypts with it; under another key the
        // marker would not be recognised in the list.
        vek_test::bytes datagram = vek_test::seal(marker, vek_test::default_key());
        bool sent = s >= 0 && sendto(s, datagram.data(), datagram.size(), 0, (struct sockaddr *)&addr,
                                     sizeof(addr)) == (ssize_t)datagram.size();
        if (s >= 0)
            close(s);
        // Looks every 5 ms, up to 2000 times. If the marker could not be sent, the loop is not
        // entered and the call fails at once.
        for (int waited = 0; sent && waited < 10000; waited += 5) {
            if (count(marker) > 0)
                return true;
            usleep(5000);
        }
        return false;
    }

private:
    void serve()
    {
        while (!stop_) {
            struct pollfd p = {sock_, POLLIN, 0};
            // The timeout brings the loop back to the stop flag when nothing arrives.
            if (poll(&p, 1, 20) <= 0)
                continue;
            vek_test::bytes buf(4096);
            struct sockaddr_in from;
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(sock_, buf.data(), buf.size(), 0, (struct sockaddr *)&from, &len);
            // Only whole 16-byte blocks are decrypted; a datagram of 20 bytes, say, is dropped
            // without being recorded.
            if (n <= 0 || n % 16 != 0)
                continue;
            buf.resize((size_t)n);
            vek_test::bytes plain = vek_test::openssl_channel(false, vek_test::default_key(), buf);
            // The command ends at the first zero byte; without one, the whole decrypted text is
            // taken.
            std::string command(plain.begin(), std::find(plain.begin(), plain.end(), 0));
            {
                // Held for the append alone, so that received() and count() are not blocked while
                // an answer is being delayed.
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back({command, now_ms()});
            }
            // Runs on the serving thread, so whatever the callback shares with the test body must
            // be atomic or locked.
            reply_t r = answer_for_(command);
            if (r.text.empty())
                continue;
            // Sleeps in the only serving thread: a datagram that arrives meanwhile stays in the
            // socket and gets its at_ms after this answer is sent.
            usleep((useconds_t)r.delay_ms * 1000);
            vek_test::bytes answer = vek_test::seal(r.text, r.key);
            sendto(sock_, answer.data(), answer.size(), 0, (struct sockaddr *)&from, len);
        }
    }

    std::function<reply_t(const std::string &)> answer_for_;
    std::string address_ = vek_test::private_loopback_address();
    int sock_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    // Guards received_, which the serving thread fills and the test reads and clears.
    std::mutex mutex_;
    std::vector<received_t> received_;
    int markers_ = 0;
    std::thread thread_;
};

// Only a command that changes nothing and answers at once is sent again when no answer
// comes; any other is sent once (a retry would run it, or queue its long run, twice).
TEST(VekStationRetries, OnlyCommandsThatChangeNothingAreSentAgain)
{
    fake_agent silent([](const std::string &) { return fake_agent::reply_t{}; });
    ASSERT_TRUE(silent.ready());
    // With -r 2 a repeatable command goes out 1 + 2 = 3 times, any other once. The first words do
    // not decide it: "Vorla_mfg check NandFlash" is repeated, "Vorla_mfg check USB t.bin" is not.
    const struct {
        const char *command;
        size_t sent;
    } cases[] = {
        {"Vorla_mfg htmlVersionInfo", 3}, {"Vorla_mfg lanwaninfo", 3}, {"Vorla_mfg check NandFlash", 3},
        {"test", 3},                      {"Vorla_mfg default", 1},    {"Vorla_mfg reboot", 1},
        {"nvram set SSID lab", 1},        {"Vorla_mfg Check ResetButton", 1},
        {"Vorla_mfg check USB t.bin", 1}, {"ledtest on", 1},           {"qca cmd 1", 1},
        {"wlctrl set_channel 6", 1},      {"envram set x", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        silent.clear();
        run_result r = station("-t 0.05 -r 2 " + silent.target() + " " + c.command);
        EXPECT_EQ(1, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(std::string("no answer to: ") + c.command)) << r.out;
        // The station gives up on a timeout, not on an answer, so its last datagram may still be
        // unread when it exits; counting at once could come out short.
        ASSERT_TRUE(silent.settle());
        EXPECT_EQ(c.sent, silent.count(c.command));
    }
}

// An answer that comes after its command's time ran out is never printed for the next
// command: the next one goes out once it is in (or its time is up), from another port.
TEST(VekStationRetries, LateAnswerIsNeverTakenForTheNextCommand)
{
    // Written by the callback on the serving thread and read by the test body, hence atomic.
    std::atomic<int64_t> late_answer_at{0};
    fake_agent slow([&](const std::string &command) {
        if (command == "qca slow") {
            late_answer_at = now_ms() + 2000;
            // 2000 ms is twice the station's -t 1, so this answer arrives after its command has
            // been given up.
            return fake_agent::reply_t{2000, "success:slow done", vek_test::default_key()};
        }
        return fake_agent::reply_t{0, "success:answer to " + command, vek_test::default_key()};
    });
    ASSERT_TRUE(slow.ready());
    mkdir(dev_path("/var").c_str(), 0755);
    std::string file = dev_path("/var/station-late.txt");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the station reads it.
    std::ofstream(file) << "qca slow\nVorla_mfg htmlVersionInfo\nVorla_mfg default\n";
    run_result r = station("-t 1 " + slow.target() + " -f " + file);
    // One unanswered command is enough for status 1, although both later ones succeed.
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("station: no answer to: qca slow\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("station: dropped a late answer to: qca slow\n")) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("success:answer to Vorla_mfg htmlVersionInfo\nsuccess:answer to Vorla_mfg default\n"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("slow done")) << r.out;
    std::vector<fake_agent::received_t> got = slow.received();
    // Three commands, three datagrams: the slow one was not sent again. settle() is not called
    // here, as its marker would be a fourth entry.
    ASSERT_EQ(3u, got.size()) << r.out;
    EXPECT_EQ("qca slow", got[0].command);
    EXPECT_EQ("Vorla_mfg htmlVersionInfo", got[1].command);
    EXPECT_GE(got[1].at_ms, late_answer_at.load()) << "the next command waited for the late answer";
}

// An answer under another key is named as such, not printed as bytes.
TEST(VekStationRetries, AnswerUnderAnotherKeyIsNamed)
{
    fake_agent other_key([](const std::string &) {
        // The range copies exactly the 16 key characters, without the literal's terminating zero.
        const char *key = "AnotherKey123456";
        return fake_agent::reply_t{0, "success:x", vek_test::bytes(key, key + 16)};
    });
    ASSERT_TRUE(other_key.ready());
    run_result r = station(other_key.target() + " Vorla_mfg htmlVersionInfo");
    EXPECT_EQ(1, r.status) << r.out;
    // Compares the whole output, so nothing of the undecryptable answer may be printed beside this
    // message.
    EXPECT_EQ("station: the answer to: Vorla_mfg htmlVersionInfo does not decrypt to an answer of the agent: is the "
              "key the agent's?\n",
              r.out);
}

TEST_F(VekStation, OneCommandExitsZeroOnlyForSuccess)
{
    run_result ok = station(agent_.address() + " Vorla_mfg htmlVersionInfo");
    EXPECT_EQ(0, ok.status) << ok.out;
    // Position 0 means that the output starts with the answer; what follows the version is left
    // open.
    EXPECT_EQ(0u, ok.out.find("success:HV=V1.0;")) << ok.out;

    // An error from the agent gives status 1, as a missing answer does, but it is printed as the
    // answer it is.
    run_result bad = station(agent_.address() + " test");
    EXPECT_EQ(1, bad.status) << bad.out;
    EXPECT_EQ("error:\n", bad.out);
}

TEST_F(VekStation, CommandFileRunsEveryLine)
{
    std::string file = dev_path("/var/station-commands.txt");
    // A carriage return before the newline and an empty line are both harmless: the expected
    // output has two answers directly after each other, with no error from either.
    std::ofstream(file) << "Vorla_mfg default\r\n\nVorla_mfg htmlVersionInfo\n";
    run_result all = station(agent_.address() + " -f " + file);
    EXPECT_EQ(0, all.status) << all.out;
    EXPECT_EQ(0u, all.out.find("success\nsuccess:HV=V1.0;")) << all.out;

    // Appending keeps the first lines, so the second run has four commands and the third one
    // fails. The success after its error shows that the run went on.
    std::ofstream(file, std::ios::app) << "Vorla_mfg nosuch\nVorla_mfg default\n";
    run_result one_bad = station(agent_.address() + " -f " + file);
    EXPECT_EQ(1, one_bad.status) << one_bad.out;
    EXPECT_NE(std::string::npos, one_bad.out.find("\nerror:\nsuccess\n")) << "later lines still run: " << one_bad.out;
}

TEST_F(VekStation, NoAnswerAfterBoundedRetries)
{
    // The fixture has already started the agent, so it is stopped here to leave its address
    // without anyone to answer.
    agent_.stop();
    run_result r = station("-t 0.2 -r 1 " + agent_.address() + " Vorla_mfg default");
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("no answer to: Vorla_mfg default")) << r.out;
}

TEST_F(VekStation, UsesTheKeyFileAndRefusesBadOnes)
{
    std::string key = dev_path("/var/station.key");
    std::ofstream(key) << "WrongKey12345678";
    // The mode is set explicitly because the one the file is created with depends on the umask,
    // and the station refuses a key file with mode 0644, as checked below.
    ASSERT_EQ(0, chmod(key.c_str(), 0600));
    run_result wrong = station("-t 1 -r 0 -k " + key + " " + agent_.address() + " Vorla_mfg default");
    EXPECT_EQ(1, wrong.status) << wrong.out;
    EXPECT_NE(std::string::npos, wrong.out.find("does not decrypt to an answer of the agent")) << wrong.out;
    // Allows newlines and the printable characters 32 to 126. Bytes of 128 and above fail whether
    // char is signed or not.
    EXPECT_TRUE(std::all_of(wrong.out.begin(), wrong.out.end(), [](char c) { return c == '\n' || (c >= ' ' && c < 127); }))
        << "no raw bytes: " << wrong.out;

    ASSERT_EQ(0, chmod(key.c_str(), 0644));
    run_result open_key = station("-k " + key + " " + agent_.address() + " test");
    // Status 2 stands for a station that could not start its work (a refused or absent key file,
    // no command), status 1 for a command that failed.
    EXPECT_EQ(2, open_key.status) << open_key.out;
    EXPECT_EQ(std::string::npos, open_key.out.find("WrongKey")) << "the key is never printed";

    run_result missing = station("-k " + key + ".none " + agent_.address() + " test");
    EXPECT_EQ(2, missing.status) << missing.out;
    EXPECT_EQ(2, station(agent_.address()).status) << "no command";
}

} // namespace
