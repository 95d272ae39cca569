// The portal web server in this process on loopback ports, with a stand-in for sentrad
// behind its bus: pages by login type, the login and SMS hand-off and their notices, many
// guests at once, the deadline, the redirect of intercepted requests, the captive-portal
// API, and bad or idle clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "portal_web/server.h"
#include "portal_web/text.h"
#include "tests/support/temp_device_root.h"

namespace {

using namespace portal_web;
using clock_type = std::chrono::steady_clock;

// Milliseconds on the steady clock. The server under test gets this as its clock too, so its
// deadlines don't move when the wall clock is set.
int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch()).count();
}

// A connection to the listener from the loopback address `from` (127.0.0.1 by default).
int connect_to(uint16_t port, const char *from = nullptr)
{
    // Returns a connected blocking socket that the caller closes, or -1. Tests rely on the -1 to
    // see that a listener is gone.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// One parsed HTTP answer. `head` holds the status line and the headers without the blank line that
// ends them; `body` holds exactly Content-Length bytes.
struct answer_t {
    int status = 0; // 0: the connection ended without an answer
    std::string head, body;
    bool has(const std::string &text) const { return body.find(text) != std::string::npos; }
    std::string header(const std::string &name) const
    {
        // The leading line break keeps the name from matching in the middle of another header or
        // in the status line. The match is case-sensitive and needs exactly one space after the
        // colon.
        size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "";
        // Skips the line break, the name, the colon and the space: for "Content-Type" that is 12 +
        // 4 = 16 characters.
        at += name.size() + 4;
        // For the last header no line break follows, so find gives npos; the count is then huge
        // and substr stops at the end of `head`.
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

// Sends `raw` and reads one answer (up to `timeout_ms`).
answer_t exchange(int fd, const std::string &raw, int timeout_ms = 5000)
{
    // Stays at status 0 until a whole answer is in, so a failed send, a timeout and an early close
    // all look the same to the caller.
    answer_t a;
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error;
    // without it SIGPIPE would end the whole test process.
    if (!raw.empty() && send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) != (ssize_t)raw.size())
        return a;
    std::string in;
    // One fixed end time for the whole answer: a server that trickles bytes can't stretch the
    // wait, as it could with a timeout per read.
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            a.head = in.substr(0, end);
            std::string length = a.header("Content-Length");
            // Without a Content-Length the body is taken as empty and the answer is complete once
            // its head is in. Chunked answers are not decoded.
            size_t want = length.empty() ? 0 : std::stoul(length);
            // The 4 is the blank line's "\r\n\r\n". With a head of 100 bytes and a body of 20 the
            // answer is complete at 124. Bytes after that are dropped, so a kept connection must
            // carry one request at a time.
            if (in.size() >= end + 4 + want) {
                a.body = in.substr(end + 4, want);
                // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at
                // index 9.
                a.status = std::stoi(a.head.substr(9, 3));
                return a;
            }
        }
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return a;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // 0 is the server's orderly close and a negative value an error such as a reset; either
        // one before the full length means no answer.
        if (n <= 0)
            return a;
        in.append(buf, (size_t)n);
    }
}

// One request on a connection of its own. A refused connection also gives status 0, so callers
// can't tell it from a close without an answer.
answer_t http(uint16_t port, const std::string &raw, int timeout_ms = 5000)
{
    int fd = connect_to(port);
    if (fd < 0)
        return {};
    answer_t a = exchange(fd, raw, timeout_ms);
    close(fd);
    return a;
}

// The target goes in as it is, so callers percent-encode it themselves. "Connection: close" fits
// `http`, which closes its socket after one answer.
std::string get(const std::string &target, const std::string &host = "192.168.0.254")
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// The body must already be form-encoded; its length is counted in bytes after that encoding.
std::string post(const std::string &target, const std::string &body, const std::string &host = "192.168.0.254")
{
    return "POST " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        parts.push_back(part);
    // getline yields nothing after a final separator, so the empty last field is added here:
    // "a~b~" gives "a", "b" and "". Field counts of bus messages depend on it. An empty text gives
    // no fields at all.
    if (!text.empty() && text.back() == sep)
        parts.emplace_back();
    return parts;
}

class PortalWebServer : public ::testing::Test {
protected:
    // The 10 s wait is longer than the 5 s a client waits in `exchange`, so a login nobody answers
    // ends as status 0 here. Tests of the deadline restart the server with a shorter wait.
    void SetUp() override { start(10000); }
    void TearDown() override { stop(); }

    // Tests call this again after `stop` to change the wait or the limits. `published_` and
    // `taken_` carry over from the earlier run.
    void start(int64_t wait_ms)
    {
        sentrad_stop_ = false;
        std::string why;
        // Port 0 lets the kernel choose a free port, so tests running side by side don't collide;
        // `port_of` reads the choice back.
        int notice_fd = listen_socket("127.0.0.1", 0, false, &why);
        int portal_fd = listen_socket("127.0.0.1", 0, false, &why);
        ASSERT_GE(notice_fd, 0) << why;
        ASSERT_GE(portal_fd, 0) << why;
        notice_port_ = port_of(notice_fd);
        portal_port_ = port_of(portal_fd);
        server_config_t config;
        config.web_folder = SOURCE_DIR "/webroot/portal";
        config.notice_log = test_root::device_root() + "/notices.log";
        config.portal_hosts = {"portal.login", "wifi.login"};
        config.wait_ms = wait_ms;
        // Copied into the configuration here, so a change to `limits_` takes effect at the next
        // `start`.
        config.connections = limits_;
        server_env_t env;
        // Hands out a copy made under the lock, because tests switch the login type and the portal
        // on and off while the server runs.
        env.settings = [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return settings_;
        };
        env.mac_of = [this](const std::string &ip) { return ip == "127.0.0.1" ? mac_ : std::string(); };
        // Records the message even when it reports failure, so a publish that "fails" still shows
        // up in `published_`.
        env.publish = [this](const char *topic, const std::string &text) {
            std::lock_guard<std::mutex> lock(mutex_);
            published_.emplace_back(topic, text);
            cv_.notify_all();
            return publish_ok_;
        };
        // The remaining time is a fixed number, so the API test can compare the whole body; only
        // the captive flag follows `online_`.
        env.captive = [this](const std::string &ip, const std::string &url) {
            captive_state_t s;
            s.captive = !(online_ && ip == "127.0.0.1");
            s.portal_url = url;
            s.seconds_remaining = 1234;
            return s;
        };
        env.clock = steady_ms;
        web_ = std::make_unique<server>(config, env);
        ASSERT_TRUE(web_->start(notice_fd, portal_fd, &why)) << why;
    }

    void stop()
    {
        stop_sentrad();
        web_.reset();
    }

    static uint16_t port_of(int fd)
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        return ntohs(sa.sin_port);
    }

    // The next message published, waiting up to 5 s.
    bool next_published(std::pair<std::string, std::string> *message)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // False after 5 s without a message, or at a stop with nothing left. A message still
        // untaken at a stop is handed out all the same.
        if (!cv_.wait_for(lock, std::chrono::seconds(5),
                          [this] { return taken_ < published_.size() || sentrad_stop_; }) ||
            taken_ == published_.size())
            return false;
        *message = published_[taken_++];
        return true;
    }

    // Delivers a notice the way sentrad does, as a GET on the loopback listener. Both values go
    // into the query unencoded, so the caller encodes what needs it.
    answer_t notify(const std::string &msg, const std::string &data)
    {
        return http(notice_port_, get("/goform/localMsg?msg=" + msg + "&data=" + data, "127.0.0.1"));
    }

    // sentrad's part, on a thread: a login with password "right" is accepted, one with
    // password "r<n>" gets result n, answered `batch` at a time in reverse order.
    void start_sentrad(size_t batch = 1)
    {
        // Messages are held until `batch` of them are in, so the number of requests must be a
        // multiple of `batch`: a remainder is never answered. The thread also ends by itself after
        // 5 s without a message.
        sentrad_ = std::thread([this, batch] {
            std::vector<std::pair<std::string, std::string>> held;
            std::pair<std::string, std::string> m;
            while (!sentrad_stop_ && next_published(&m)) {
                held.push_back(m);
                if (held.size() < batch)
                    continue;
                // Last in, first out: a server that paired answers with guests by order of
                // arrival, not by token, would show guests each other's results.
                for (auto it = held.rbegin(); it != held.rend(); ++it)
                    answer_like_sentrad(*it);
                held.clear();
            }
        });
    }
    void answer_like_sentrad(const std::pair<std::string, std::string> &m)
    {
        // A login is name, password, MAC, address and token, joined by '~'. Messages with another
        // topic or field count are ignored.
        std::vector<std::string> f = split(m.second, '~');
        if (m.first == "portal.request.auth" && f.size() == 5) {
            // "right" and the one-key placeholder "-" give "0"; otherwise the first character is
            // cut off, so "r3" gives "3". The password must not be empty.
            std::string code = f[1] == "right" || f[1] == "-" ? "0" : f[1].substr(1);
            notify("portal.auth.result", code + "~" + percent_encode(f[4]));
        } else if (m.first == "auth.send.sms" && f.size() == 2) {
            // The answer turns the order round: the number first, then result 0, then the
            // request's first field as it came. The number is encoded because a bare '+' in a
            // query can be read as a space.
            notify("auth.sms.result", percent_encode(f[1]) + "~0~" + f[0]);
        }
    }
    void stop_sentrad()
    {
        sentrad_stop_ = true;
        {
            // Taking the lock between setting the flag and notifying closes a gap: a waiter that
            // had just checked the flag but wasn't yet asleep would miss the wake-up, and the join
            // would last up to 5 s. The lock is released before the join, since the thread needs
            // it to wake.
            std::lock_guard<std::mutex> lock(mutex_);
            cv_.notify_all();
        }
        if (sentrad_.joinable())
            sentrad_.join();
    }

    // Works on the running server, which asks for its settings through the callback; no restart is
    // needed.
    void set_web_auth_type(int type)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_.web_auth_type = type;
    }

    uint16_t notice_port_ = 0, portal_port_ = 0;
    admission::limits_t limits_;
    std::unique_ptr<server> web_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Portal on, login type 1, and the address that redirects and the captive API name. The
    // listeners themselves are on 127.0.0.1.
    settings_t settings_{true, 1, "192.168.0.254"};
    std::string mac_ = "02:00:00:00:00:17";
    std::atomic<bool> online_{false}; // the guest at 127.0.0.1 is on line
    bool publish_ok_ = true;
    std::vector<std::pair<std::string, std::string>> published_;
    // Index of the next message to hand out. `published_` only grows, so tests can still look at
    // messages that were already taken.
    size_t taken_ = 0;
    std::thread sentrad_;
    std::atomic<bool> sentrad_stop_{false};
};

TEST_F(PortalWebServer, EachLoginTypeHasItsPageAndAnOffPortalSaysSo)
{
    // Types 0 and 7 have no page of their own and fall back to the password page.
    struct {
        int type;
        const char *marker;
    } pages[] = {{1, "name=\"password\""}, {2, "Connect"}, {3, "formaction=\"/sms\""}, {4, "name=\"email\""},
                 {0, "name=\"password\""}, {7, "name=\"password\""}};
    for (const auto &p : pages) {
        set_web_auth_type(p.type);
        // The address, a configured name, and a name in capitals with a port: the host comparison
        // must ignore both case and port, or the last one would be redirected as a foreign host.
        for (const char *host : {"192.168.0.254", "portal.login", "WIFI.LOGIN:80"}) {
            answer_t a = http(portal_port_, get("/portal?url=http%3A%2F%2Fexample.com%2F", host));
            EXPECT_EQ(a.status, 200) << host;
            EXPECT_TRUE(a.has(p.marker)) << p.type << " " << host;
            EXPECT_TRUE(a.has("value=\"http://example.com/\"")) << "the original URL goes along";
        }
    }
    answer_t css = http(portal_port_, get("/portal.css"));
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_.portal_on = false;
    }
    answer_t off = http(portal_port_, get("/portal"));
    EXPECT_EQ(off.status, 200);
    EXPECT_TRUE(off.has("The portal is off"));
    EXPECT_TRUE(http(portal_port_, get("/", "example.com")).has("The portal is off")) << "no redirect while off";
}

TEST_F(PortalWebServer, InterceptedRequestsGoToThePortalKeepingTheirUrl)
{
    // The target already holds an escape, "%20". The whole URL must be encoded as one value so
    // that a single decoding at the portal gives it back unchanged.
    answer_t a = http(portal_port_, get("/news/today?x=1&y=%20z", "www.example.com"));
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("Location"),
              "http://192.168.0.254/portal?url=" + percent_encode("http://www.example.com/news/today?x=1&y=%20z"));
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.header("Connection"), "close") << "a diverted connection is not kept for the host";
    // Any method, any path, an address as host.
    EXPECT_EQ(http(portal_port_, post("/api/upload", "a=b", "10.1.2.3:8080")).status, 302);
    // A host that is no host name: still sent to the portal, without the URL.
    answer_t odd = http(portal_port_, get("/", "a\"b<c>"));
    EXPECT_EQ(odd.status, 302);
    EXPECT_EQ(odd.header("Location"), "http://192.168.0.254/portal");
    // A guest on line whose connection was diverted before its login: the same URL again,
    // on a new connection.
    online_ = true;
    answer_t again = http(portal_port_, get("/news/today?x=1", "www.example.com"));
    // 307, unlike 302, makes the client repeat the request with the same method and body.
    EXPECT_EQ(again.status, 307);
    EXPECT_EQ(again.header("Location"), "http://www.example.com/news/today?x=1");
    EXPECT_EQ(again.header("Connection"), "close");
    online_ = false;
    // A link back that is not http(s) never reaches the page.
    answer_t page = http(portal_port_, get("/portal?url=javascript%3Aalert(1)"));
    EXPECT_FALSE(page.has("javascript")) << page.body;
}

TEST_F(PortalWebServer, LoginIsHandedOnAndItsResultShown)
{
    start_sentrad();
    answer_t ok = http(portal_port_, post("/login", "name=demo&password=right&url=http%3A%2F%2Finternet.sim%2F"));
    // This login must not reach the bus: the count of one message below would be two if it did.
    ASSERT_EQ(http(portal_port_, post("/login", "name=demo")).status, 200) << "a missing field: the page again";
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(ok.has("You are online")) << ok.body;
    EXPECT_TRUE(ok.has("href=\"http://internet.sim/\"")) << "continue to where the guest was going";
    {
        // The lock has a block of its own because the publish callback needs it; held across the
        // next request, it would block the server's publish and the login with it.
        std::lock_guard<std::mutex> lock(mutex_);
        ASSERT_EQ(published_.size(), 1u);
        EXPECT_EQ(published_[0].first, "portal.request.auth");
        std::vector<std::string> f = split(published_[0].second, '~');
        ASSERT_EQ(f.size(), 5u);
        EXPECT_EQ(f[0], "demo");
        EXPECT_EQ(f[1], "right");
        EXPECT_EQ(f[2], "02:00:00:00:00:17") << "the MAC of the guest's address";
        EXPECT_EQ(f[3], "127.0.0.1") << "the address of the connection";
        EXPECT_FALSE(f[4].empty());
    }
    answer_t wrong = http(portal_port_, post("/login", "name=demo&password=r3"));
    EXPECT_TRUE(wrong.has("Wrong user name or password.")) << wrong.body;
    EXPECT_TRUE(wrong.has("Try again"));
    // One key: no fields, the placeholders go on the bus.
    set_web_auth_type(2);
    EXPECT_TRUE(http(portal_port_, post("/login", "")).has("You are online"));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Three logins reached the bus: "right", "r3" and this one.
        ASSERT_EQ(published_.size(), 3u);
        // rfind with position 0 is a "starts with" check. The token after the 'w' differs each
        // time, so only the part before it is compared.
        EXPECT_EQ(published_[2].second.rfind("-~-~02:00:00:00:00:17~127.0.0.1~w", 0), 0u) << published_[2].second;
    }
    // The notices went to the log, one request target a line.
    std::ifstream in(test_root::device_root() + "/notices.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("/goform/localMsg?msg=portal.auth.result&data=0~w"), std::string::npos) << log;
}

TEST_F(PortalWebServer, ManyGuestsAtOnceEachSeeTheirOwnResult)
{
    constexpr int GUESTS = 40;
    // Every guest here comes from 127.0.0.1: that one address may keep them all.
    stop();
    // One more than the default would be enough to fail: the flood test below counts on 32
    // connections per address, and 40 guests share this one.
    limits_.per_address = GUESTS;
    start(10000);
    // Batches of 20 divide the 40 guests evenly, so every login gets its answer.
    start_sentrad(GUESTS / 2); // answers held back and given in reverse order
    std::vector<answer_t> answers(GUESTS);
    std::vector<std::thread> guests;
    for (int i = 0; i < GUESTS; i++)
        guests.emplace_back([&, i] {
            // The vector has its full size before the threads start, so each guest writes to its
            // own element and no lock is needed. Results run from 0 to 7, five guests to each.
            answers[i] = http(portal_port_, post("/login", "name=g" + std::to_string(i) + "&password=r" +
                                                               std::to_string(i % 8)));
        });
    for (auto &g : guests)
        g.join();
    for (int i = 0; i < GUESTS; i++) {
        std::string message = html_escape(auth_result_message(i % 8));
        EXPECT_TRUE(answers[i].has(message)) << i << ": " << answers[i].body;
    }
    // Each answered login must also be taken off the server's waiting list.
    EXPECT_EQ(web_->waiting(), 0u);
}

TEST_F(PortalWebServer, SmsCodeRequestShowsItsResult)
{
    set_web_auth_type(3);
    start_sentrad();
    // "%2B" is an encoded '+'; the bus and the page must both show the decoded number.
    answer_t a = http(portal_port_, post("/sms", "phone=%2B8613800000000&code=&url=http%3A%2F%2Fx.y%2F"));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.has("A code is on its way")) << a.body;
    EXPECT_TRUE(a.has("value=\"+8613800000000\"")) << "the number stays filled in";
    EXPECT_TRUE(a.has("value=\"http://x.y/\""));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ASSERT_EQ(published_.size(), 1u);
        EXPECT_EQ(published_[0].first, "auth.send.sms");
        EXPECT_EQ(split(published_[0].second, '~')[1], "+8613800000000");
    }
    answer_t bad = http(portal_port_, post("/sms", "phone=12ab"));
    EXPECT_TRUE(bad.has("Please enter your phone number")) << bad.body;
    // With this login type the form sends a phone and a code in place of the name and password.
    answer_t login = http(portal_port_, post("/login", "phone=8613800000000&code=right"));
    EXPECT_TRUE(login.has("You are online")) << login.body;
}

TEST_F(PortalWebServer, NoAnswerInTimeAsksToTryAgain)
{
    stop();
    start(300);
    auto t0 = clock_type::now();
    answer_t a = http(portal_port_, post("/login", "name=demo&password=right"));
    auto waited = clock_type::now() - t0;
    EXPECT_TRUE(a.has("did not answer in time")) << a.body;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    std::pair<std::string, std::string> m;
    ASSERT_TRUE(next_published(&m));
    // Field 4 is the token. The request may have been published twice by now, but a repeat carries
    // the same token, so the first copy will do.
    std::string token = split(m.second, '~')[4];
    EXPECT_EQ(notify("portal.auth.result", "0~" + token).status, 200) << "a late notice is taken and dropped";
    // A publish that fails ends the wait at once.
    publish_ok_ = false;
    t0 = clock_type::now();
    EXPECT_TRUE(http(portal_port_, post("/login", "name=demo&password=right")).has("did not answer in time"));
    // Below the 300 ms wait, so a server that sat out its deadline despite the failed publish
    // would not pass.
    EXPECT_LT(clock_type::now() - t0, std::chrono::milliseconds(250));
}

// A login whose request was lost on the way (the broker crashed with it) is asked again
// halfway to its deadline under the same token, and the guest gets the answer to that.
TEST_F(PortalWebServer, ALostLoginRequestIsAskedAgainAndAnswered)
{
    stop();
    start(1000);
    std::thread guest_thread;
    answer_t a;
    auto t0 = clock_type::now();
    // The login blocks until it is answered, so it needs its own thread while the test plays
    // sentrad.
    guest_thread = std::thread([&] { a = http(portal_port_, post("/login", "name=demo&password=right")); });
    std::pair<std::string, std::string> first, again;
    ASSERT_TRUE(next_published(&first)); // lost: nobody answers it
    ASSERT_TRUE(next_published(&again));
    // Halfway through 1000 ms is 500; the 50 ms below that are slack for timing.
    EXPECT_GE(clock_type::now() - t0, std::chrono::milliseconds(450));
    EXPECT_EQ(again, first) << "the same request, token and all";
    answer_like_sentrad(again);
    guest_thread.join();
    EXPECT_TRUE(a.has("You are online")) << a.body;
    EXPECT_LT(clock_type::now() - t0, std::chrono::milliseconds(1000));
    // An SMS code is never asked for twice.
    set_web_auth_type(3);
    answer_t sms = http(portal_port_, post("/sms", "phone=8613800000000"));
    EXPECT_TRUE(sms.has("did not answer in time")) << sms.body;
    std::pair<std::string, std::string> code;
    ASSERT_TRUE(next_published(&code));
    EXPECT_EQ(code.first, "auth.send.sms");
    // Waits the full 5 s for a message that must not come, long after the request's 1 s deadline.
    EXPECT_FALSE(next_published(&code)) << "asked again: " << code.second;
}

// A guest whose first login went through while its answer was lost (the web server was
// killed while it waited) tries again: being on line already, it is shown as logged in.
TEST_F(PortalWebServer, TryingAgainWhenAlreadyOnLineShowsTheGuestOnLine)
{
    start_sentrad();
    // Result 6 stands for the guest being on line already: the page must show both the success
    // text and that result's message.
    answer_t a = http(portal_port_, post("/login", "name=demo&password=r6"));
    EXPECT_TRUE(a.has("You are online")) << a.body;
    EXPECT_TRUE(a.has(html_escape(auth_result_message(6)))) << a.body;
}

TEST_F(PortalWebServer, StoppingWithLoginsWaitingEndsThemCleanly)
{
    std::vector<std::thread> guests;
    std::atomic<int> answered{0};
    for (int i = 0; i < 5; i++)
        guests.emplace_back([&] {
            answer_t a = http(portal_port_, post("/login", "name=demo&password=right"));
            if (a.status == 0 || a.has("did not answer in time"))
                answered++;
        });
    std::pair<std::string, std::string> m;
    // Five published messages mean that all five logins are waiting in the server before it is
    // stopped.
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(next_published(&m));
    stop();
    for (auto &g : guests)
        g.join();
    EXPECT_EQ(answered.load(), 5) << "each got \"try again\" or a closed connection";
}

TEST_F(PortalWebServer, NoticesComeOnlyOnTheLoopbackListener)
{
    stop();
    // A short wait, so that the guest's timeout, which is the expected outcome, comes quickly.
    start(500);
    std::thread guest([&] {
        answer_t a = http(portal_port_, post("/login", "name=demo&password=right"));
        EXPECT_TRUE(a.has("did not answer in time")) << "the forged notice was not taken: " << a.body;
    });
    std::pair<std::string, std::string> m;
    ASSERT_TRUE(next_published(&m));
    std::string token = split(m.second, '~')[4];
    // The token is the real one and the request has the form of a true notice, so the listener it
    // arrives on is the only reason to turn it down.
    answer_t forged =
        http(portal_port_, get("/goform/localMsg?msg=portal.auth.result&data=0~" + token, "192.168.0.254"));
    EXPECT_EQ(forged.status, 404);
    guest.join();
}

TEST_F(PortalWebServer, NewPortalAddressTakesNewGuestsAndTheOldOnesFinish)
{
    // With batches of two the first login can't be answered before the second one arrives, which
    // keeps it waiting across the move.
    start_sentrad(2); // answers two logins at a time
    std::thread waiting([&] {
        EXPECT_TRUE(http(portal_port_, post("/login", "name=demo&password=right")).has("You are online"))
            << "a login waiting on the listener before is answered";
    });
    // Moving before the server has taken the login would test nothing, so wait until it is counted
    // as waiting.
    while (web_->waiting() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string why;
    int fd = listen_socket("127.0.0.1", 0, false, &why);
    ASSERT_GE(fd, 0) << why;
    uint16_t old_port = portal_port_;
    portal_port_ = port_of(fd);
    ASSERT_TRUE(web_->move_portal(fd, &why)) << why;
    EXPECT_EQ(connect_to(old_port), -1) << "the old listener takes no new guest";
    EXPECT_TRUE(http(portal_port_, post("/login", "name=demo&password=r3")).has("Wrong user name or password."));
    waiting.join();
    ASSERT_TRUE(web_->move_portal(-1, &why));
    EXPECT_EQ(connect_to(portal_port_), -1) << "no portal address: no guest listener";
}

// A listener of an earlier portal address, and its thread, go once its last connection
// is done: at once when it had none, after the guest left when it had one.
TEST_F(PortalWebServer, OldListenersStopOnceTheirConnectionsAreDone)
{
    // Linux lists one directory entry per thread of the process here, which also counts threads
    // the server started.
    auto threads = [] {
        size_t n = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
            (void)entry;
            n++;
        }
        return n;
    };
    // Threads end some time after the call that lets them go, so the count is polled for up to 300
    // times 10 ms, about 3 s.
    auto settles_at = [&](size_t want) {
        for (int i = 0; i < 300 && threads() != want; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return threads() == want;
    };
    // HTTP/1.1 keeps a connection open unless told otherwise; the "Connection: close" of `get`
    // would free the old listener too early.
    const std::string keep_alive = "GET /portal HTTP/1.1\r\nHost: 192.168.0.254\r\n\r\n";
    // Already includes the threads of the first portal listener, so one listener more means
    // `guest_loops()` threads more.
    const size_t before = threads();
    int guest = connect_to(portal_port_);
    ASSERT_GE(guest, 0);
    EXPECT_EQ(exchange(guest, keep_alive).status, 200);
    std::string why;
    // Five moves leave two listeners: the first, held by the guest, and the newest. The four
    // between had no connections and must go.
    for (int i = 0; i < 5; i++) {
        int fd = listen_socket("127.0.0.1", 0, false, &why);
        ASSERT_GE(fd, 0) << why;
        portal_port_ = port_of(fd);
        ASSERT_TRUE(web_->move_portal(fd, &why)) << why;
    }
    // Each guests' listener runs guest_loops() threads.
    EXPECT_TRUE(settles_at(before + guest_loops()))
        << threads() << " threads, " << before << " before: the new listener and the one the guest is still on";
    EXPECT_EQ(exchange(guest, keep_alive).status, 200) << "the guest's connection is still served";
    close(guest);
    EXPECT_TRUE(settles_at(before)) << threads() << " threads, " << before << " before";
    EXPECT_EQ(http(portal_port_, get("/portal")).status, 200);
}

TEST_F(PortalWebServer, CaptivePortalApi)
{
    answer_t held = http(portal_port_, get(CAPTIVE_API_PATH));
    // Compared as a whole, key order and final newline included. The URL is built from the portal
    // address in the settings, not from the port the test connected to.
    EXPECT_EQ(held.body, R"({"captive":true,"user-portal-url":"http://192.168.0.254/portal","seconds-remaining":1234})" "\n");
    online_ = true;
    answer_t a = http(portal_port_, get(CAPTIVE_API_PATH));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/captive+json");
    EXPECT_EQ(a.body, R"({"captive":false,"user-portal-url":"http://192.168.0.254/portal","seconds-remaining":1234})" "\n");
}

TEST_F(PortalWebServer, BadInputGetsAnErrorOrACloseAndTheServerGoesOn)
{
    std::string big_header = "GET /portal HTTP/1.1\r\nHost: 192.168.0.254\r\nX: " + std::string(40000, 'a') + "\r\n\r\n";
    // Each row is a raw request and the status it should get. In the chunked row "2000" is
    // hexadecimal, 8192 bytes, and no Content-Length announces the size, so the server has to
    // notice it while reading.
    struct {
        const char *what;
        std::string raw;
        int status; // 0: closed without an answer is fine too
    } cases[] = {
        {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", 400},
        {"no version", "GET /\r\n\r\n", 0},
        {"huge header", big_header, 431},
        {"body too large", "POST /login HTTP/1.1\r\nHost: 192.168.0.254\r\nContent-Length: 100000\r\n\r\n", 413},
        {"chunked body too large",
         "POST /login HTTP/1.1\r\nHost: 192.168.0.254\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" +
             std::string(0x2000, 'a') + "\r\n0\r\n\r\n",
         413},
        {"bad encoding", post("/login", "name=%ZZ%&password=%01"), 200},
        {"missing fields", post("/login", "&&&="), 200},
        {"unknown path", get("/../../etc/passwd"), 404},
    };
    for (const auto &c : cases) {
        answer_t a = http(portal_port_, c.raw, 3000);
        if (c.status) {
            // Status 0 passes as well: closing a socket that still has unread input can reset the
            // connection and lose an answer already sent.
            EXPECT_TRUE(a.status == c.status || a.status == 0) << c.what << ": " << a.status;
        }
        EXPECT_NE(a.status, 500) << c.what;
    }
    EXPECT_EQ(http(portal_port_, get("/portal")).status, 200) << "still serving";
    // A notice that makes no sense still gets 200, whether its data or its name is the odd part.
    EXPECT_EQ(notify("portal.auth.result", "%%%~~~").status, 200);
    EXPECT_EQ(notify("nonsense", "").status, 200);
}

TEST_F(PortalWebServer, MethodsOtherThanGetHeadAndPostAreRefusedAsHttpSays)
{
    // Method names are case-sensitive, so "get" is as unknown as "FOO" and gives 501; methods that
    // are known but not offered give 405.
    const struct {
        const char *method;
        int status;
    } cases[] = {{"FOO", 501}, {"BREW", 501}, {"get", 501}, {"PUT", 405}, {"DELETE", 405}, {"OPTIONS", 405},
                 {"PATCH", 405}, {"TRACE", 405}, {"GET", 200}};
    for (const auto &c : cases)
        for (const char *host : {"192.168.0.254", "www.example.com"}) {
            // Refusal comes before the redirect: a PUT for a foreign host gets 405, not 302.
            answer_t a = http(portal_port_, std::string(c.method) + " /portal HTTP/1.1\r\nHost: " + host +
                                                  "\r\nConnection: close\r\n\r\n");
            if (c.status == 200) {
                EXPECT_EQ(a.status, strcmp(host, "www.example.com") == 0 ? 302 : c.status) << c.method << " " << host;
                continue;
            }
            EXPECT_EQ(a.status, c.status) << c.method << " " << host;
            EXPECT_EQ(a.header("Allow"), "GET, HEAD, POST") << c.method;
        }
    answer_t notice = http(notice_port_, "FOO /goform/localMsg?msg=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(notice.status, 501) << "the notices' listener too";
}

// sentrad's HTTPS redirect names the login pages of the advertisement push types, with
// the address the guest asked for in "data": each is the login page, that address its
// continue link.
TEST_F(PortalWebServer, RedirectPagesOfThePushTypesAreTheLoginPage)
{
    const std::string asked = "https%3A%2F%2Finternet.test%3A443%2Fnews%3Fa%3D1";
    for (const char *path : {"/authManage/web_show.html", "/cloud_web/index.html", "/zelnet/portal_zelnet.html"}) {
        // The page follows the login type in the settings, whichever of the three paths was asked
        // for.
        for (int type : {1, 2}) {
            set_web_auth_type(type);
            answer_t a = http(portal_port_, get(std::string(path) + "?data=" + asked + "&rd=7"));
            EXPECT_EQ(a.status, 200) << path;
            EXPECT_TRUE(a.has(type == 1 ? "name=\"password\"" : "Connect")) << path << " " << type;
            EXPECT_TRUE(a.has("value=\"https://internet.test:443/news?a=1\"")) << path << ": " << a.body;
        }
        answer_t bad = http(portal_port_, get(std::string(path) + "?data=javascript%3Aalert(1)&rd=1"));
        EXPECT_EQ(bad.status, 200);
        EXPECT_FALSE(bad.has("javascript")) << path;
    }
}

TEST_F(PortalWebServer, IdleConnectionsDoNotHoldUpANewGuest)
{
    std::vector<int> idle;
    for (int i = 0; i < 200; i++) {
        int fd = connect_to(portal_port_);
        ASSERT_GE(fd, 0);
        // Half say nothing, half stop in the middle of their request.
        if (i % 2)
            send(fd, "GET /portal HTTP/1.1\r\nHost: 192", 31, MSG_NOSIGNAL);
        idle.push_back(fd);
    }
    auto t0 = clock_type::now();
    answer_t a = http(portal_port_, get("/portal"), 1000);
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(1));
    for (int fd : idle)
        close(fd);
}

// One guest (127.0.0.2) opens thousands of connections and leaves each in the middle of its
// request; it keeps only a few dozen of them, and a fresh guest gets the page at once,
// also while the flood goes on.
TEST_F(PortalWebServer, OneGuestsFloodOfSlowConnectionsLeavesThePageToOthers)
{
    // All 4500 client sockets stay open until the end of the test, so the process needs a
    // descriptor limit above that.
    constexpr int kFirstWave = 3000, kSecondWave = 1500;
    // Must agree with the server's default limit, which this test leaves in place.
    constexpr size_t kKept = 32; // the server's bound per client address
    const std::string partial = "GET /portal HTTP/1.1\r\nHost: 192";
    std::vector<int> flood;
    // Each wave fills its own vector, because the second one grows on another thread while the
    // page is being fetched. False means a connection could not be made at all.
    auto open_slow = [&](int count, std::vector<int> *into) {
        for (int i = 0; i < count; i++) {
            int fd = connect_to(portal_port_, "127.0.0.2");
            if (fd < 0)
                return false;
            // The result is ignored: the server may already have shut this connection in favour of
            // a newer one.
            send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
            into->push_back(fd);
        }
        return true;
    };
    ASSERT_TRUE(open_slow(kFirstWave, &flood));
    std::vector<int> second;
    std::atomic<bool> second_ok{true};
    std::thread attacker([&] { second_ok = open_slow(kSecondWave, &second); });
    for (int round = 0; round < 3; round++) {
        auto t0 = clock_type::now();
        answer_t a = http(portal_port_, get("/portal"), 1000);
        EXPECT_EQ(a.status, 200) << "round " << round;
        EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(1)) << "round " << round;
    }
    attacker.join();
    EXPECT_TRUE(second_ok.load());
    // Merged after the join, when the other thread no longer writes to `second`.
    flood.insert(flood.end(), second.begin(), second.end());
    // The server has shut all but the newest few dozen: the rest read their end.
    auto still_open = [&] {
        size_t open = 0;
        for (int fd : flood) {
            pollfd p{fd, POLLIN, 0};
            char c;
            // Nothing to read means open, since the server owes no answer to half a request. At a
            // close recv returns 0, and after a reset -1, so neither counts. MSG_PEEK leaves any
            // data in place, so the check can be repeated.
            if (poll(&p, 1, 0) == 0 || (p.revents & POLLIN && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0))
                open++;
        }
        return open;
    };
    // The server closes connections on its own threads, so the count gets up to 5 s to come down
    // before it is judged.
    auto until = clock_type::now() + std::chrono::seconds(5);
    while (still_open() > kKept && clock_type::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(still_open(), kKept);
    EXPECT_GT(still_open(), 0u) << "the guest keeps its newest connections";
    for (int fd : flood)
        close(fd);
    EXPECT_EQ(http(portal_port_, get("/portal")).status, 200);
}

} // namespace
