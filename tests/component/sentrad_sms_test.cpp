// SMS send requests end to end in a simulated device: the bus handler and the sender
// threads of this process, the gateway stand-ins (JXT over HTTP, Nexmo over HTTPS with a
// test CA, a custom URL), the web server stand-in receiving the notices, and the log.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cfg.h"
#include "platform/host/sim_clock.h"
#include "platform/https.h"
#include "platform/util.h"
#include "tests/support/sms_device.h"
#include "tests/support/test_pki.h"

namespace {

std::atomic<bool> random_gone{false}; // the system's random source fails for good

} // namespace

// This program's getrandom: the kernel's, unless a test has taken the source away.
extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags)
{
    if (random_gone) {
        errno = ENOSYS;
        return -1;
    }
    return syscall(SYS_getrandom, buffer, length, flags);
}

namespace {

using sms_test::sms_device;
using testsupport::HttpStandin;

const std::string JXT_PATH = "/sys_port/gateway/index.asp";

// The names of this process's SMS sender threads.
std::vector<std::string> sms_threads()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return names;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string comm = test_device::read_text(std::string("/proc/self/task/") + entry->d_name + "/comm");
        if (comm.compare(0, 4, "sms.") == 0)
            names.push_back(comm.substr(0, comm.find('\n')));
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The sender threads once `count` of them have named themselves (each names itself when
// it starts, which on a loaded machine may come after the first answer), at most 5 s.
std::vector<std::string> sms_threads_once(size_t count)
{
    std::vector<std::string> names = sms_threads();
    for (int i = 0; i < 500 && names.size() < count; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        names = sms_threads();
    }
    return names;
}

std::string hex_of(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// The four digits that follow `before` in a request target; "" when there are none.
std::string code_after(const std::string &target, const std::string &before)
{
    size_t at = target.find(before);
    if (at == std::string::npos || target.size() < at + before.size() + 4)
        return "";
    std::string code = target.substr(at + before.size(), 4);
    return code.find_first_not_of("0123456789") == std::string::npos ? code : "";
}

// The Nexmo stand-in: the platform's HTTPS server with a certificate of the test CA.
std::mutex nexmo_mutex;
std::vector<std::string> nexmo_targets; // guarded by nexmo_mutex
std::string nexmo_answer;               // guarded by nexmo_mutex

void nexmo_handler(uint16_t, https_conn_t *peer, https_req_t *req)
{
    std::string answer;
    {
        std::lock_guard<std::mutex> lock(nexmo_mutex);
        nexmo_targets.push_back(req->url);
        answer = nexmo_answer;
    }
    https_send(peer, answer.data(), (int)answer.size());
}

void set_nexmo_answer(const std::string &answer)
{
    std::lock_guard<std::mutex> lock(nexmo_mutex);
    nexmo_answer = answer;
}

std::vector<std::string> nexmo_seen()
{
    std::lock_guard<std::mutex> lock(nexmo_mutex);
    return nexmo_targets;
}

class SmsSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Debug lines on, so that every line the sender can write is in the log checked below.
        setenv("DEBUG_LEVELS", "sentrad=3,prod=3,https=3", 1);
        char path[] = "/tmp/sms_log.XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        log_path_ = path;
        fflush(stderr);
        saved_stderr_ = dup(2);
        dup2(fd, 2);
        close(fd);

        std::string why;
        if (!device_.start(&why))
            GTEST_SKIP() << "no simulated device: " << why;
        started_ = true;
    }

    void TearDown() override
    {
        if (started_) {
            EXPECT_NO_FATAL_FAILURE(expect_log_keeps_secrets());
        }
        device_.stop();
        fflush(stderr);
        if (saved_stderr_ >= 0) {
            dup2(saved_stderr_, 2);
            close(saved_stderr_);
        }
        if (!log_path_.empty())
            unlink(log_path_.c_str());
    }

    std::string log() const { return test_device::read_text(log_path_); }

    // No credential, SMS text, code or gateway query ever reaches the log.
    void expect_log_keeps_secrets()
    {
        std::string text = log();
        for (const char *secret : {sms_test::JXT_ID, sms_test::JXT_PASSWORD, "s3cret%26pw", "nexmo-key",
                                   "n3xmo/secret", "n3xmo%2Fsecret", "for guest", "for%20guest", "Code%20",
                                   "C%C3%B3digo", "?id=", "&pwd=", "?type=", "api_secret=", "&content=", "&text="})
            EXPECT_EQ(text.find(secret), std::string::npos) << "`" << secret << "` in the log:\n" << text;
        // The web server's answers are logged with their "Date:" header, whose year a code
        // may equal: the codes are looked for in the rest.
        std::string undated;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Date: ", 0) != 0)
                undated += line + "\n";
        for (const std::string &code : codes_sent_) {
            EXPECT_EQ(undated.find(" " + code + " "), std::string::npos) << code << " in the log:\n" << text;
            EXPECT_EQ(undated.find("=" + code), std::string::npos) << code << " in the log:\n" << text;
        }
    }

    // Sends one request and returns the data of its notice ("" when none came).
    std::string send(const std::string &request)
    {
        size_t before = device_.notices().size();
        EXPECT_TRUE(device_.send_sms_request(request));
        if (!device_.wait_notices(before + 1))
            return "";
        return device_.notices()[before];
    }

    std::string stored_code(const std::string &phone)
    {
        std::vector<std::string> rows =
            device_.dev.query("/var/mem.db", "SELECT code FROM `auth-smsuser` WHERE phone = '" + phone + "'");
        return rows.empty() ? "" : rows[0];
    }

    // The code in the last JXT request, remembered for the log check.
    std::string last_jxt_code()
    {
        std::vector<std::string> targets = device_.jxt.targets();
        std::string code = targets.empty() ? "" : code_after(targets.back(), "content=Code%20");
        if (!code.empty())
            codes_sent_.push_back(code);
        return code;
    }

    sms_device device_;
    std::vector<std::string> codes_sent_;

private:
    std::string log_path_;
    int saved_stderr_ = -1;
    bool started_ = false;
};

TEST_F(SmsSend, FirstRequestStartsFourSenderThreadsAndLaterOnesNone)
{
    EXPECT_TRUE(sms_threads().empty());
    EXPECT_EQ(send("w1~13800000001"), "13800000001~0~w1");
    const std::vector<std::string> four = {"sms.0", "sms.1", "sms.2", "sms.3"};
    EXPECT_EQ(sms_threads_once(four.size()), four);
    EXPECT_EQ(send("w2~13800000002"), "13800000002~0~w2");
    EXPECT_EQ(sms_threads(), four) << "no more threads for a later request";
    last_jxt_code();
}

// Without a random source no code can be drawn: the request is answered with 2 and one
// error line, nothing is sent, and the sender goes on with the next request.
TEST_F(SmsSend, RandomSourceGoneAnswersTwoWithOneLine)
{
    random_gone = true;
    EXPECT_EQ(send("w1~13800000001"), "13800000001~2~w1");
    random_gone = false;
    size_t lines = 0;
    for (size_t at = 0; (at = log().find("no random source for sms codes", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 1u) << log();
    EXPECT_TRUE(device_.jxt.targets().empty());
    EXPECT_EQ(stored_code("13800000001"), "");
    EXPECT_EQ(send("w2~13800000002"), "13800000002~0~w2");
    last_jxt_code();
}

// With the four senders busy and the queue full, a request is answered at once with 2
// (the bus thread does not wait for room, and the web server is not left without answer).
TEST_F(SmsSend, FullQueueAnswersTwoAtOnce)
{
    device_.jxt.set_delay(std::chrono::milliseconds(3000));
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(device_.send_sms_request("b" + std::to_string(i) + "~1370000200" + std::to_string(i)));
    ASSERT_TRUE(test_device::wait_until([&] { return device_.jxt.max_in_flight() == 4; }, 5000));
    size_t filled = 0;
    while (mq_put(MQ_PORTAL_SEND_SMS, "~", 2, 0))
        filled++;
    EXPECT_GT(filled, 0u);

    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(device_.send_sms_request("full 1~13900000001"));
    EXPECT_TRUE(device_.wait_notices(1, 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500));
    EXPECT_EQ(device_.notices(), std::vector<std::string>{"13900000001~2~full%201"});
    EXPECT_GE(device_.bus_latency_ms(), 0);
    EXPECT_NE(log().find("Failed to queue sms request"), std::string::npos) << log();

    // The fillers go, so the senders have only the four requests left.
    char entry[1024];
    while (mq_get(MQ_PORTAL_SEND_SMS, entry, sizeof(entry), 0)) {
    }
    ASSERT_TRUE(device_.wait_notices(5, 10000));
    for (const std::string &target : device_.jxt.targets())
        codes_sent_.push_back(code_after(target, "content=Code%20"));
}

TEST_F(SmsSend, InvalidRequestGetsResultTwoWithEmptyFieldsAndNoGatewayCall)
{
    EXPECT_EQ(send("~13800000001~41"), "~2~");
    EXPECT_EQ(send(""), "~2~");
    EXPECT_EQ(device_.jxt.request_count(), 0u);
    EXPECT_NE(log().find("Invalid info `~13800000001~41`"), std::string::npos) << log();
}

TEST_F(SmsSend, AcceptedCodeIsStoredAndLogsTheGuestInOnce)
{
    EXPECT_EQ(send("w1~13800000001"), "13800000001~0~w1");
    std::vector<std::string> targets = device_.jxt.targets();
    ASSERT_EQ(targets.size(), 1u);
    std::string code = last_jxt_code();
    ASSERT_EQ(code.size(), 4u) << targets[0];
    EXPECT_EQ(targets[0], JXT_PATH + "?id=guest-id&pwd=s3cret%26pw&to=13800000001&content=Code%20" + code +
                              "%20for%20guest");
    EXPECT_EQ(stored_code("13800000001"), code);
    // The log shows where the request went, never its query.
    EXPECT_NE(log().find("url = http://127.0.0.1:8009" + JXT_PATH + "\n"), std::string::npos) << log();

    const std::string login = "sms~13800000001~" + code + "~AA:BB:CC:DD:EE:01~192.168.0.20~";
    ASSERT_TRUE(device_.publish("auth.request.auth", login + "x1"));
    ASSERT_TRUE(device_.wait_notices(1, 10000, "portal.auth.result"));
    EXPECT_EQ(device_.notices("portal.auth.result")[0], "0~x1");
    EXPECT_EQ(stored_code("13800000001"), "");
}

TEST_F(SmsSend, RepeatWithinThirtySecondsIsRefusedQuietlyButATestSendIsNot)
{
    EXPECT_EQ(send("w1~13800000001"), "13800000001~0~w1");
    std::string first = last_jxt_code();
    ASSERT_FALSE(first.empty());

    sim_clock_shift_uptime(10);
    EXPECT_EQ(send("w2~13800000001"), "13800000001~0~w2");
    EXPECT_EQ(device_.jxt.request_count(), 1u) << "too soon: no gateway call";
    EXPECT_EQ(stored_code("13800000001"), first);

    // A test send carries its own text, is not rate-limited and replaces the code.
    EXPECT_EQ(send("w3~13800000001~" + hex_of("Test $$CODE$$ now")), "13800000001~0~w3");
    std::vector<std::string> targets = device_.jxt.targets();
    ASSERT_EQ(targets.size(), 2u);
    std::string test_code = code_after(targets[1], "content=Test%20");
    ASSERT_EQ(test_code.size(), 4u) << targets[1];
    codes_sent_.push_back(test_code);
    EXPECT_NE(targets[1].find("content=Test%20" + test_code + "%20now"), std::string::npos) << targets[1];
    EXPECT_EQ(stored_code("13800000001"), test_code);

    // 30 seconds after the stored code a new one may be sent.
    sim_clock_shift_uptime(30);
    EXPECT_EQ(send("w4~13800000001"), "13800000001~0~w4");
    EXPECT_EQ(device_.jxt.request_count(), 3u);
    EXPECT_EQ(stored_code("13800000001"), last_jxt_code());
    sim_clock_reset();
}

TEST_F(SmsSend, GatewayAnswerDecidesTheResultAndOnlySuccessStoresACode)
{
    const struct {
        const char *name;
        std::string answer;
        const char *host;
        const char *result;
    } cases[] = {
        {"500", HttpStandin::answer_of("500 Internal Server Error", "1"), "127.0.0.1", "1"},
        {"empty body", HttpStandin::answer_of("200 OK", ""), "127.0.0.1", "2"},
        {"JXT error number", HttpStandin::answer_of("200 OK", "-02"), "127.0.0.1", "2"},
        {"nobody listens", HttpStandin::answer_of("200 OK", "7"), "127.0.0.2", "1"},
        {"message number", HttpStandin::answer_of("200 OK", "1708201615"), "127.0.0.1", "0"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device_.jxt.set_answer(c.answer);
        prod_cfm_set_val("portal.sms.jxt_host", c.host);
        std::string phone = "1390000000" + std::to_string(n++);
        EXPECT_EQ(send("w~" + phone), phone + "~" + c.result + "~w");
        std::string code = last_jxt_code();
        EXPECT_EQ(stored_code(phone), std::string(c.result) == "0" ? code : "");
    }
}

TEST_F(SmsSend, NumberWithAmpersandReachesTheGatewayAsOneField)
{
    EXPECT_EQ(send("w&x=1~138&to=1#2 3"), "138%26to=1%232%203~0~w%26x=1");
    std::vector<std::string> targets = device_.jxt.targets();
    ASSERT_EQ(targets.size(), 1u);
    std::string code = last_jxt_code();
    EXPECT_EQ(targets[0], JXT_PATH + "?id=guest-id&pwd=s3cret%26pw&to=138%26to%3D1%232%203&content=Code%20" + code +
                              "%20for%20guest");
    EXPECT_EQ(stored_code("138&to=1#2 3"), code);
}

TEST_F(SmsSend, NexmoOverHttpsOnlyWithATrustedCertificate)
{
    const std::string ssl = device_.dev.path("/etc/ssl");
    std::filesystem::create_directories(ssl);
    ASSERT_TRUE(test_pki::make_server_pki(ssl + "/test-ca.pem", ssl + "/portal.crt", ssl + "/portal.key"));
    std::thread([] { https_run_server("*", 443, nexmo_handler); }).detach();
    ASSERT_TRUE(test_device::wait_until([] { return sms_test::loopback_listens(443); }));

    prod_cfm_set_int_val("portal.sms.provider", 2);
    prod_cfm_set_val("portal.sms.nexmo_host", "127.0.0.1");
    prod_cfm_set_val("portal.sms.api_key", "nexmo-key");
    prod_cfm_set_val("portal.sms.api_secret", "n3xmo/secret");
    prod_cfm_set_val("portal.sms.content", "C\xc3\xb3" "digo $$CODE$$");
    set_nexmo_answer(HttpStandin::answer_of("200 OK", "{\"message-count\":\"1\",\"messages\":[{\"status\":\"0\"}]}"));

    // The system trust store does not know the test CA.
    EXPECT_EQ(send("n1~447700900001"), "447700900001~1~n1");
    EXPECT_TRUE(nexmo_seen().empty());

    prod_cfm_set_val("https.ca_file", "/etc/ssl/test-ca.pem");
    EXPECT_EQ(send("n2~447700900001"), "447700900001~0~n2");
    std::vector<std::string> targets = nexmo_seen();
    ASSERT_EQ(targets.size(), 1u);
    std::string code = code_after(targets[0], "text=C%C3%B3digo%20");
    codes_sent_.push_back(code);
    EXPECT_EQ(targets[0], "/sms/json?type=unicode&api_key=nexmo-key&api_secret=n3xmo%2Fsecret"
                          "&to=447700900001&from=X&text=C%C3%B3digo%20" + code);
    EXPECT_EQ(stored_code("447700900001"), code);

    set_nexmo_answer(
        HttpStandin::answer_of("200 OK", "{\"messages\":[{\"status\":\"4\",\"error-text\":\"Bad Credentials\"}]}"));
    EXPECT_EQ(send("n3~447700900002"), "447700900002~2~n3");
    EXPECT_EQ(stored_code("447700900002"), "");
    targets = nexmo_seen();
    ASSERT_EQ(targets.size(), 2u);
    codes_sent_.push_back(code_after(targets[1], "text=C%C3%B3digo%20"));
}

TEST_F(SmsSend, CustomUrlNeedsTheUrlAndTheFailureMarker)
{
    prod_cfm_set_int_val("portal.sms.provider", 3);
    EXPECT_EQ(send("c1~13800000001"), "13800000001~2~c1");
    EXPECT_NE(log().find("Failed to generate sms url for tel.13800000001"), std::string::npos) << log();
    EXPECT_EQ(device_.jxt.request_count(), 0u);

    prod_cfm_set_val("portal.sms.api_url", "http://127.0.0.1:8009/custom?num=$$PHONENUM$$&content=$$MSG$$");
    device_.jxt.set_answer(HttpStandin::answer_of("200 OK", "queued"));
    EXPECT_EQ(send("c2~13800000001"), "13800000001~2~c2") << "no failure marker: no success";
    EXPECT_NE(log().find("fail_feature is null"), std::string::npos) << log();

    prod_cfm_set_val("portal.sms.fail_feature", "ERR");
    EXPECT_EQ(send("c3~13800000001"), "13800000001~0~c3");
    device_.jxt.set_answer(HttpStandin::answer_of("200 OK", "ERR 17"));
    EXPECT_EQ(send("c4~13800000002"), "13800000002~2~c4");
    std::vector<std::string> targets = device_.jxt.targets();
    ASSERT_EQ(targets.size(), 3u);
    std::string code = last_jxt_code();
    EXPECT_EQ(targets[2], "/custom?num=13800000002&content=Code%20" + code + "%20for%20guest");
    codes_sent_.push_back(code_after(targets[1], "content=Code%20"));
}

// Four gateway calls at a time, each taking a while, leave the bus thread free.
TEST_F(SmsSend, SenderThreadsKeepTheBusFreeAndCallFourGatewaysAtATime)
{
    constexpr int REQUESTS = 24;
    constexpr auto DELAY = std::chrono::milliseconds(500);
    device_.jxt.set_delay(DELAY);

    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < REQUESTS; i++)
        ASSERT_TRUE(device_.send_sms_request("p" + std::to_string(i) + "~1370000" + std::to_string(1000 + i)));
    std::vector<double> latencies;
    while (device_.notices().size() < (size_t)REQUESTS / 2) {
        latencies.push_back(device_.bus_latency_ms());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(device_.wait_notices(REQUESTS, 30000));
    auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(latencies.empty());
    std::sort(latencies.begin(), latencies.end());
    EXPECT_GE(latencies.front(), 0) << "a ping was lost";
    EXPECT_LT(latencies[latencies.size() * 9 / 10], 10.0) << "90th percentile of " << latencies.size();
    EXPECT_LT(latencies.back(), 100.0);
    RecordProperty("bus_latency_median_ms", std::to_string(latencies[latencies.size() / 2]));
    RecordProperty("bus_latency_max_ms", std::to_string(latencies.back()));
    EXPECT_EQ(device_.jxt.max_in_flight(), 4);
    EXPECT_GE(took, DELAY * (REQUESTS / 4));
    for (const std::string &notice : device_.notices())
        EXPECT_NE(notice.find("~0~p"), std::string::npos) << notice;
    for (const std::string &target : device_.jxt.targets())
        codes_sent_.push_back(code_after(target, "content=Code%20"));
}

} // namespace
