// The redirect servers on the real HTTPS server, in this process on high ports, asked by
// an OpenSSL client that trusts the device's own certificate.

#include "sentrad/redirect.h"

#include "platform/cfg.h"
#include "platform/devroot.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/device.h"
#include "tests/support/temp_device_root.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <random>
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
    void operator()(SSL_CTX *p) const { SSL_CTX_free(p); }
    void operator()(SSL *p) const { SSL_free(p); }
    void operator()(SSL_SESSION *p) const { SSL_SESSION_free(p); }
    void operator()(FILE *p) const { fclose(p); }
};
using Ssl = std::unique_ptr<SSL, Free>;
using Session = std::unique_ptr<SSL_SESSION, Free>;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The device root of this process, with what the servers need from it.
const std::string &device_root()
{
    static const std::string root = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); // server threads outlive main()
        signal(SIGPIPE, SIG_IGN); // a client that writes after the server closed
        const std::string &dir = test_root::device_root();
        mkdir((dir + "/webroot").c_str(), 0755);
        return dir;
    }();
    return root;
}

uint16_t free_port()
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

Fd tcp_connect(uint16_t port)
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return Fd();
    return fd;
}

// Both servers, started once per process (a server runs for the process's lifetime).
struct Servers {
    uint16_t redirect = 0;
    uint16_t page = 0;
};

bool wait_listening(uint16_t port)
{
    for (int i = 0; i < 300; i++) {
        if (tcp_connect(port).get() >= 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const Servers &servers()
{
    static const Servers s = [] {
        device_root();
        // A network of this process's own, where one can be made, so no test running
        // beside it takes the ports between free_port() and the servers' bind; without
        // one the servers share the machine's loopback.
        std::string why;
        if (!test_device::enter_private_network(&why))
            fprintf(stderr, "redirect servers on the machine's loopback (%s)\n", why.c_str());
        Servers ports;
        uint16_t redirect = free_port(), page = free_port();
        std::thread([redirect] { portal_rd_serve("redirect5", redirect, portal_https_rd); }).detach();
        std::thread([page] { portal_rd_serve("https2http", page, portal_https_to_http); }).detach();
        if (wait_listening(redirect) && wait_listening(page)) {
            ports.redirect = redirect;
            ports.page = page;
        }
        return ports;
    }();
    return s;
}

// Client context that trusts exactly the device's certificate (made by the server).
SSL_CTX *client_context()
{
    static SSL_CTX *const ctx = [] {
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        std::string cert = dev_path("/etc/ssl/portal.crt");
        if (!c || SSL_CTX_load_verify_locations(c, cert.c_str(), nullptr) != 1)
            return (SSL_CTX *)nullptr;
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        return c;
    }();
    return ctx;
}

bool wait_fd(int fd, short events, int timeout_ms)
{
    pollfd p = {fd, events, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// A TLS connection to a local port, in blocking mode with a read time-out.
struct TlsConn {
    Fd fd;
    Ssl ssl;
    bool ok = false;

    TlsConn(uint16_t port, SSL_SESSION *resume = nullptr) : TlsConn(tcp_connect(port), resume) {}
    // Over a TCP connection already made.
    explicit TlsConn(Fd connected, SSL_SESSION *resume = nullptr) : fd(std::move(connected))
    {
        if (fd.get() < 0 || !client_context())
            return;
        timeval tv = {3, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssl.reset(SSL_new(client_context()));
        if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1)
            return;
        if (resume)
            SSL_set_session(ssl.get(), resume);
        ok = SSL_connect(ssl.get()) == 1;
        ERR_clear_error();
    }
    bool send(const std::string &bytes) { return ok && SSL_write(ssl.get(), bytes.data(), (int)bytes.size()) > 0; }
    // Everything until the server closes (or the read time-out).
    std::string read_all()
    {
        std::string out;
        char buf[4096];
        int n;
        while (ok && (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        ERR_clear_error();
        return out;
    }
};

std::string ask(uint16_t port, const std::string &request)
{
    TlsConn conn(port);
    EXPECT_TRUE(conn.ok) << "no TLS connection";
    conn.send(request);
    return conn.read_all();
}

std::string get(uint16_t port, const std::string &host, const std::string &path)
{
    return ask(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n");
}

std::string location_of(const std::string &response)
{
    size_t begin = response.find("\r\nLocation: ");
    if (begin == std::string::npos)
        return "(none)";
    begin += 12;
    return response.substr(begin, response.find("\r\n", begin) - begin);
}

size_t entries(const char *dir)
{
    size_t n = 0;
    DIR *d = opendir(dir);
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    return n;
}

class RedirectServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(servers().redirect, 0) << "the servers did not start";
        ASSERT_TRUE(client_context());
    }
    uint16_t rd_port() const { return servers().redirect; }
    uint16_t page_port() const { return servers().page; }
};

// First in this file: the counter starts with the process.
TEST_F(RedirectServers, CountsFromOneAndRebuildsTheAddress)
{
    EXPECT_EQ(get(rd_port(), "www.example.com", "/a?b=c"),
              "HTTP/1.1 302 Redirect\r\nServer: portal-auth\r\n"
              "Location: http://192.168.244.244/?data=https%3A%2F%2Fwww.example.com%3A443%2Fa%3Fb%3Dc&rd=1\r\n"
              "Content-Length: 167\r\nConnection: close\r\n\r\n"
              "<html><head></head><body>This document has moved to <a href=\"http://192.168.244.244/"
              "?data=https%3A%2F%2Fwww.example.com%3A443%2Fa%3Fb%3Dc&rd=1\">here</a>.</body></html>");
    EXPECT_EQ(location_of(get(rd_port(), "other.example:8443", "/")),
              "http://192.168.244.244/?data=https%3A%2F%2Fother.example%3A8443%2F&rd=2");
}

TEST_F(RedirectServers, NamesTheConfiguredPortalAndPage)
{
    ASSERT_EQ(prod_cfm_set_int_val("ad.type", 1), 0);
    const struct {
        const char *portal_ip;
        const char *named;
    } cases[] = {
        {"10.9.8.7", "10.9.8.7"},
        {"192.168.100.100", "192.168.100.100"},
        {"", "192.168.244.244"},
        {"192.168.100.1000", "192.168.244.244"}, // 16 characters
        {"10.9.8.7.6", "192.168.244.244"},
        {"10.9.8.7\"><x", "192.168.244.244"},
        {"portal.example", "192.168.244.244"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(prod_cfm_set_val("lan.portal_ip", c.portal_ip), 0);
        std::string location = location_of(get(rd_port(), "h", "/"));
        EXPECT_EQ(location.rfind(std::string("http://") + c.named + "/authManage/web_show.html?data=https%3A%2F%2Fh%3A443%2F&rd=", 0),
                  0u)
            << c.portal_ip << ": " << location;
    }
    // Back to no push type and the preset address for the other tests of this process.
    ASSERT_EQ(prod_cfm_set_int_val("ad.type", 0), 0);
    ASSERT_EQ(prod_cfm_set_val("lan.portal_ip", ""), 0);
}

TEST_F(RedirectServers, OddHostsAreEncodedOrRefused)
{
    std::string quoted = get(rd_port(), "a\"b'<c>", "/\"x\"");
    EXPECT_EQ(location_of(quoted).find("data=https%3A%2F%2Fa%22b%27%3Cc%3E%3A443%2F%22x%22&rd="), 24u) << quoted;
    // Longer than a host name can be, or a bare CR inside: no answer at all.
    EXPECT_EQ(get(rd_port(), std::string(300, 'h'), "/"), "");
    EXPECT_EQ(get(rd_port(), "a\rLocation: x", "/"), "");
}

TEST_F(RedirectServers, PageIsReadAtEveryRequest)
{
    const std::string file = device_root() + "/webroot/portal_https2http.html";
    const std::string request = "GET /anything HTTP/1.1\r\nHost: x\r\n\r\n";
    {
        std::unique_ptr<FILE, Free> f(fopen(file.c_str(), "w"));
        fputs("<p>one</p>", f.get());
    }
    EXPECT_EQ(ask(page_port(), request), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n<p>one</p>");
    {
        std::unique_ptr<FILE, Free> f(fopen(file.c_str(), "w"));
        fputs("<p>two, longer</p>", f.get());
    }
    EXPECT_EQ(ask(page_port(), request), "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n<p>two, longer</p>");

    unlink(file.c_str());
    std::string answer = "unset";
    std::string log = testsupport::stderr_of([&] { answer = ask(page_port(), request); });
    EXPECT_EQ(answer, "");
    EXPECT_NE(log.find("out of memory"), std::string::npos) << log;
}

std::string thread_names()
{
    std::string names;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::unique_ptr<FILE, Free> f(fopen((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), "r"));
        char name[32];
        if (f && fgets(name, sizeof name, f.get()))
            names += name;
    }
    if (d)
        closedir(d);
    return names;
}

TEST_F(RedirectServers, ThreadsAreNamedAndCertificateIsMadeOnFirstUse)
{
    std::string names = thread_names();
    EXPECT_NE(names.find("redirect5\n"), std::string::npos) << names;
    EXPECT_NE(names.find("https2http\n"), std::string::npos) << names;

    struct stat key;
    ASSERT_EQ(stat(dev_path("/etc/ssl/portal.key").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    // The client above verified the server against this certificate.
    TlsConn conn(rd_port());
    EXPECT_TRUE(conn.ok);
}

// True while the server keeps the connection open without answering.
bool held_open(TlsConn &conn)
{
    int flags = fcntl(conn.fd.get(), F_GETFL);
    if (!conn.ok || flags < 0 || fcntl(conn.fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    char byte;
    int n = SSL_read(conn.ssl.get(), &byte, 1); // takes in what the handshake left, e.g. tickets
    bool held = n <= 0 && SSL_get_error(conn.ssl.get(), n) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    return held;
}

TEST_F(RedirectServers, SilentAndHalfClientsDoNotHoldOthers)
{
    std::vector<Fd> silent;
    std::vector<std::unique_ptr<TlsConn>> half;
    for (int i = 0; i < 100; i++) {
        silent.push_back(tcp_connect(rd_port()));
        ASSERT_GE(silent.back().get(), 0);
    }
    for (int i = 0; i < 100; i++) {
        half.emplace_back(new TlsConn(rd_port()));
        ASSERT_TRUE(half.back()->ok) << i;
        ASSERT_TRUE(half.back()->send("GET /half HTTP/1.1\r\nHost: ha"));
    }
    // Held by the others, a new client would wait for their 5 s time-out at least.  The
    // emulator runs the handshake's arithmetic many times slower than the device would.
    const double bound = TEST_EXEC_PREFIX[0] ? 3.0 : 1.0;
    // The best of up to three new clients counts, so that one unlucky schedule on a busy
    // test machine is not taken for a server held by the others (which would make every
    // one of them wait).
    double best = 1e9;
    for (int attempt = 0; attempt < 3 && best >= bound; attempt++) {
        // Timed from the moment the kernel has the new connection ready for the server:
        // from there on every step (accept, handshake, request, answer) is the server's.
        Fd late_fd = tcp_connect(rd_port());
        ASSERT_GE(late_fd.get(), 0);
        Clock::time_point start = Clock::now();
        TlsConn late(std::move(late_fd));
        ASSERT_TRUE(late.ok);
        ASSERT_TRUE(late.send("GET / HTTP/1.1\r\nHost: late.example\r\nUser-Agent: test\r\n\r\n"));
        std::string location = location_of(late.read_all());
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        EXPECT_EQ(location.find("http://192.168.244.244/?data=https%3A%2F%2Flate.example%3A443%2F&rd="), 0u)
            << location;
    }
    EXPECT_LT(best, bound);
    // The others were still hanging meanwhile: the server still holds the newest one open.
    EXPECT_TRUE(held_open(*half.back()));
}

// The client sends its request right after its last handshake bytes, as most do, without
// TCP_NODELAY: had the server kept the ACK of those bytes back (it has nothing else to
// send with TLS 1.3), Nagle's rule would hold the request for the whole delayed-ACK time.
TEST_F(RedirectServers, RequestRightAfterTheHandshakeIsAnsweredAtOnce)
{
    std::vector<double> waits;
    for (int i = 0; i < 9; i++) {
        TlsConn conn(rd_port());
        ASSERT_TRUE(conn.ok);
        Clock::time_point start = Clock::now();
        ASSERT_TRUE(conn.send("GET /quick HTTP/1.1\r\nHost: quick.example\r\n\r\n"));
        ASSERT_EQ(conn.read_all().rfind("HTTP/1.1 302 Redirect\r\n", 0), 0u);
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(waits.begin(), waits.end());
    // A delayed ACK is some 40 ms; the request's own work is far less, also under emulation.
    EXPECT_LT(waits[waits.size() / 2], 20.0);
}

// More clients than the server reads at once wait in the listen queue: none of those it
// holds is closed to make room while it is young, and once the oldest have been open for
// a second they give way, so silent clients cannot keep a new one out for their whole
// time-out.
TEST_F(RedirectServers, ClientsBeyondItsBoundWaitTheirTurn)
{
    Clock::time_point start = Clock::now();
    std::vector<Fd> silent;
    for (int i = 0; i < 300; i++) {
        silent.push_back(tcp_connect(rd_port()));
        ASSERT_GE(silent.back().get(), 0) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(wait_fd(silent.front().get(), POLLIN, 0)) << "the first client was closed to make room";

    TlsConn late(rd_port());
    ASSERT_TRUE(late.ok);
    ASSERT_TRUE(late.send("GET / HTTP/1.1\r\nHost: late.example\r\n\r\n"));
    EXPECT_EQ(late.read_all().rfind("HTTP/1.1 302 Redirect\r\n", 0), 0u);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GT(seconds, 0.9);
    EXPECT_LT(seconds, TEST_EXEC_PREFIX[0] ? 4.5 : 3.0); // the silent ones' time-out is 5 s
}

TEST_F(RedirectServers, GarbageIsClosed)
{
    // Not TLS at all.
    Fd raw = tcp_connect(rd_port());
    std::mt19937 rng(7);
    std::string noise(1000, '\0');
    for (char &c : noise)
        c = (char)(rng() & 0xff);
    ASSERT_EQ(write(raw.get(), noise.data(), noise.size()), (ssize_t)noise.size());
    ASSERT_TRUE(wait_fd(raw.get(), POLLIN, 1000)) << "not closed";
    char buf[512];
    ssize_t n;
    while ((n = read(raw.get(), buf, sizeof buf)) > 0) {
    }
    EXPECT_LE(n, 0);

    // TLS, then not HTTP.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ask(rd_port(), std::string("\x01\x02 garbage\r\n\r\n")), "");
    // The emulator runs the handshake's arithmetic many times slower than the device would.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), TEST_EXEC_PREFIX[0] ? 3.0 : 1.0);
}

TEST_F(RedirectServers, IdleClientIsDroppedAfterItsTime)
{
    Fd idle = tcp_connect(rd_port());
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(wait_fd(idle.get(), POLLIN, 8000)) << "idle connection kept";
    char byte;
    EXPECT_EQ(read(idle.get(), &byte, 1), 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GT(seconds, 3.0);
}

TEST_F(RedirectServers, TenThousandRequestsLeaveNoDescriptorsOrThreads)
{
    ASSERT_NE(location_of(get(rd_port(), "first", "/")), "(none)");
    const size_t fds = entries("/proc/self/fd");
    const size_t tasks = entries("/proc/self/task");

    constexpr int kClients = 4, kEach = 2500;
    std::vector<int> answered(kClients, 0);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; t++) {
        clients.emplace_back([this, t, &answered] {
            Session session;
            for (int i = 0; i < kEach; i++) {
                TlsConn conn(rd_port(), session.get());
                if (!conn.send("GET /n HTTP/1.1\r\nHost: n\r\n\r\n"))
                    continue;
                if (conn.read_all().rfind("HTTP/1.1 302 Redirect\r\n", 0) == 0)
                    answered[t]++;
                session.reset(SSL_get1_session(conn.ssl.get()));
            }
        });
    }
    for (std::thread &c : clients)
        c.join();
    for (int t = 0; t < kClients; t++)
        EXPECT_EQ(answered[t], kEach) << t;

    // The server closes its side just after the client saw the end (a while later under
    // emulation).
    size_t now_fds = 0, now_tasks = 0;
    for (int i = 0; i < 500; i++) {
        now_fds = entries("/proc/self/fd");
        now_tasks = entries("/proc/self/task");
        if (now_fds <= fds && now_tasks <= tasks)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(now_fds, fds);
    EXPECT_LE(now_tasks, tasks);
}

} // namespace
