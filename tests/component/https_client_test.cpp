// https_post against local servers: a plain HTTP one made here, and the platform's own
// HTTPS server holding a certificate of a test CA made here.

#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/https.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/temp_device_root.h"
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Free {
    void operator()(char *p) const { free(p); }
    void operator()(FILE *p) const { fclose(p); }
};
using Text = std::unique_ptr<char, Free>;

// The device root of this process, with a folder for the certificates.
const std::string &device_root()
{
    // A function-local static runs this setup once, on the first call, even if threads race for
    // it; later calls hand back the same path.
    static const std::string root = [] {
        // OpenSSL registers its exit cleanup on first initialisation, so this has to come before
        // other code here touches the library.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); // server threads outlive main()
        signal(SIGPIPE, SIG_IGN); // a client that writes after the server closed
        const std::string &dir = test_root::device_root();
        mkdir((dir + "/etc").c_str(), 0755);
        mkdir((dir + "/etc/ssl").c_str(), 0755);
        return dir;
    }();
    return root;
}

// Binds with port 0, so the kernel picks a free one, and getsockname() reads back which. Returns
// -1 on failure and leaves *port alone.
int listen_any(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return -1;
    *port = ntohs(sa.sin_port);
    return fd;
}

// A keep-alive HTTP/1.1 server on a loopback port, one connection at a time: answers
// every request with `answer`, or says nothing when `answer` is empty.
class PlainServer {
public:
    // The socket listens before the thread starts, so port() is valid once the constructor returns
    // and an early client waits in the backlog instead of being refused.
    explicit PlainServer(std::string answer) : answer_(std::move(answer))
    {
        listen_fd_ = listen_any(&port_);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag lets a waiting thread leave within about 50 ms, the join makes
    // sure it is gone, and only then is the descriptor closed that it polls.
    ~PlainServer()
    {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Polls in slices of 50 ms so that stop_ is noticed while nothing arrives. A hang-up also
    // counts as readable; the read() that follows then returns 0 and ends the connection.
    bool wait_readable(int fd)
    {
        pollfd p = {fd, POLLIN, 0};
        while (!stop_)
            if (poll(&p, 1, 50) > 0)
                return true;
        return false;
    }

    void run()
    {
        while (wait_readable(listen_fd_)) {
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Counted before anything is answered, so a client that has its answer finds itself
            // included in accepted().
            accepted_++;
            serve(fd);
            close(fd);
        }
    }

    // Collects bytes until a blank line ends a request head, which may take several reads, or find
    // two heads in one. Bodies are not parsed, which suits posts that announce Content-Length: 0.
    void serve(int fd)
    {
        std::string in;
        char buf[4096];
        while (wait_readable(fd)) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            in.append(buf, (size_t)n);
            size_t end;
            while ((end = in.find("\r\n\r\n")) != std::string::npos) {
                {
                    // Recorded before the answer goes out, so a test sees the request as soon as
                    // its post returns; the inner block frees the lock before a send that may
                    // block.
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(in.substr(0, end + 4));
                }
                in.erase(0, end + 4);
                // send() may take only part of a large answer, hence the loop. An empty answer
                // skips it and leaves the connection open and silent.
                for (size_t sent = 0; sent < answer_.size();) {
                    ssize_t w = send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
                    if (w <= 0)
                        return;
                    sent += (size_t)w;
                }
            }
        }
    }

    std::string answer_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

class HttpsPost : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_root();
        ASSERT_NE(https_init(), 0);
    }
    // Turns a null result into the text "(null)" so that failures compare like answers; the
    // answer's memory is freed here.
    static std::string post(const std::string &url)
    {
        Text answer(https_post(url.c_str()));
        return answer ? std::string(answer.get()) : std::string("(null)");
    }
};

TEST_F(HttpsPost, GivesTheWholeAnswerAndReusesTheConnection)
{
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Test: 1\r\n\r\nhello";
    PlainServer server(answer);
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(post(base + "/goform/localMsg?msg=portal.auth.result&data=0~x"), answer);
    EXPECT_EQ(post(base + "/second"), answer);
    EXPECT_EQ(server.accepted(), 1);
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("POST /goform/localMsg?msg=portal.auth.result&data=0~x HTTP/1.1\r\n", 0), 0u)
        << requests[0];
    EXPECT_NE(requests[0].find("Content-Length: 0\r\n"), std::string::npos) << requests[0];
}

TEST_F(HttpsPost, AnswerSizeIsBounded)
{
    // The limit is pinned from both sides: a body of 1,048,576 bytes gives no answer at all, not a
    // cut one, while 524,288 bytes plus the header come back whole.
    std::string big_body(1024 * 1024, 'b');
    PlainServer big("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big_body.size()) + "\r\n\r\n" + big_body);
    EXPECT_EQ(post("http://127.0.0.1:" + std::to_string(big.port()) + "/"), "(null)");

    std::string body(512 * 1024, 'b');
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    PlainServer fits(answer);
    EXPECT_EQ(post("http://127.0.0.1:" + std::to_string(fits.port()) + "/"), answer);
}

TEST_F(HttpsPost, SilentServerTimesOut)
{
    ASSERT_EQ(prod_cfm_set_val("https.timeout_ms", "300"), 0);
    PlainServer silent("");
    Clock::time_point start = Clock::now();
    EXPECT_EQ(post("http://127.0.0.1:" + std::to_string(silent.port()) + "/"), "(null)");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The lower bound shows that the post really waited, with 50 ms of slack under the 300 ms set;
    // the upper one leaves room for a loaded machine.
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 2.0);
}

TEST_F(HttpsPost, RefusesOtherSchemesAndNoServerWithoutLoggingTheQuery)
{
    uint16_t port = 0;
    // Binding and then closing yields a port number that was free a moment ago, so the connect is
    // refused.
    int fd = listen_any(&port);
    ASSERT_GE(fd, 0);
    close(fd); // nobody listens there now
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string log = testsupport::stderr_of([&] { EXPECT_EQ(post(base + "/send?pwd=s3cret&code=ZQX81"), "(null)"); });
    // The message names the URL up to the question mark; the values behind it must not show up.
    EXPECT_NE(log.find("POST to " + base + "/send failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("ZQX81"), std::string::npos) << log;
    EXPECT_EQ(post("file:///etc/passwd"), "(null)");
    EXPECT_EQ(https_post(nullptr), nullptr);
}

// --- HTTPS with a test CA -------------------------------------------------------------

void answer_ok(uint16_t, https_conn_t *peer, https_req_t *req)
{
    std::string body = std::string(req->method) + " " + req->url;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    https_send(peer, answer.data(), (int)answer.size());
}

bool listening(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// The test CA, and the platform's HTTPS server holding a certificate of it (the server
// takes whatever pair lies in the device's files).  Made once per process: the server
// keeps its certificate for the process's lifetime.
uint16_t tls_server_port()
{
    static const uint16_t port = [] {
        const std::string &root = device_root();
        // The pair has to be on disk before the server starts. A failure is reported as port 0,
        // which the static keeps, so later TLS tests stop in SetUp too.
        if (!test_pki::make_server_pki(root + "/etc/ssl/test-ca.pem", root + "/etc/ssl/portal.crt",
                                       root + "/etc/ssl/portal.key"))
            return (uint16_t)0;

        uint16_t free_port = 0;
        int probe = listen_any(&free_port);
        if (probe < 0)
            return (uint16_t)0;
        close(probe);
        // The port is captured by value because the detached thread outlives this lambda.
        std::thread([free_port] { https_run_server("*", free_port, answer_ok); }).detach();
        // Tries for about 2 s at most (200 waits of 10 ms) and goes on as soon as a connect
        // succeeds.
        for (int i = 0; i < 200 && !listening(free_port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return listening(free_port) ? free_port : (uint16_t)0;
    }();
    return port;
}

class HttpsPostTls : public HttpsPost {
protected:
    void SetUp() override
    {
        HttpsPost::SetUp();
        port_ = tls_server_port();
        ASSERT_NE(port_, 0) << "the local HTTPS server did not start";
    }
    std::string url(const char *host, const char *path) const
    {
        return std::string("https://") + host + ":" + std::to_string(port_) + path;
    }
    uint16_t port_ = 0;
};

TEST_F(HttpsPostTls, VerifiesAgainstTheConfiguredCa)
{
    // No CA file: the system trust store does not know the test CA.
    ASSERT_EQ(prod_cfm_set_val("https.ca_file", ""), 0);
    EXPECT_EQ(post(url("127.0.0.1", "/a")), "(null)");

    // The setting is a path within the device root; the file itself was written under the root's
    // own path plus this one.
    ASSERT_EQ(prod_cfm_set_val("https.ca_file", "/etc/ssl/test-ca.pem"), 0);
    std::string answer = post(url("127.0.0.1", "/sms?to=1"));
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nPOST /sms?to=1");
    EXPECT_EQ(post(url("localhost", "/b")), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nPOST /b");
    // Trusted CA, but the certificate does not name this host.
    EXPECT_EQ(post(url("127.0.0.2", "/c")), "(null)");
}

TEST_F(HttpsPostTls, RefusesACertificateOfAnotherCa)
{
    // A CA signed with its own key, unrelated to the server's. Its file exists and holds a real
    // certificate, so the refusal comes from the missing chain and not from an unreadable setting.
    test_pki::key_ptr other_key = test_pki::new_key();
    test_pki::cert_ptr other = test_pki::make_cert(other_key.get(), "other CA", nullptr, other_key.get(), true);
    ASSERT_TRUE(other);
    ASSERT_TRUE(test_pki::write_cert(device_root() + "/etc/ssl/other-ca.pem", other.get()));
    ASSERT_EQ(prod_cfm_set_val("https.ca_file", "/etc/ssl/other-ca.pem"), 0);
    EXPECT_EQ(post(url("127.0.0.1", "/a")), "(null)");
}

} // namespace
