// HTTPS server of the host platform, on OpenSSL.
//
// An event loop a core (up to kMaxLoops: the caller of https_run_server and threads it
// starts, which share the listening socket) does everything, with non-blocking sockets
// and poll(): it accepts connections, drives every TLS handshake and request read at
// once, calls the handler when a request is complete, and sends what the handler gave
// (https_send queues it) before it closes the connection; one request per connection.
// So a client that is slow, silent or broken holds only its own connection: it gets a
// fixed time for handshake and whole request, and another for taking the answer, and a
// request has a bounded size.  At most kMaxConnections connections are open at once
// (shared out among the loops); while that many are, new ones wait in the listen queue,
// and once a loop's oldest has been open for kEvictAfterMs it gives way to a new one, so
// clients that hold connections without finishing them cannot keep others out.
//
// The handler runs on the loops' threads, on several at once, and must not block: the
// answer is sent after it returns.
//
// SIGPIPE is blocked on the server's threads, so a client that goes away mid-answer ends
// its connection, not the process.

#include "platform/https.h"

#include "platform/host/host_files.h"
#include "platform/host/https_internal.h"
#include "platform/log.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <errno.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxConnections = 256;     // open at once, per server (shared out among its loops)
constexpr unsigned kMaxLoops = 4;
constexpr int64_t kEvictAfterMs = 1000;     // a full loop closes its oldest once it is this old
constexpr int64_t kRequestTimeoutMs = 5000; // from accept to the end of the request
constexpr int64_t kSendTimeoutMs = 5000;    // for the client to take the answer
constexpr size_t kMaxAnswerBytes = 1 << 20; // what a handler may queue on a connection
constexpr int kListenBacklog = 1024;        // connections waiting to be accepted
constexpr int kAcceptPauseMs = 100;         // after running out of descriptors
constexpr int kAcceptsPerRound = 64;

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};

// One client connection from accept to close.  Never moves once made (the parsed request
// points into `raw`, the handler holds `peer`).
struct Connection {
    Connection(int descriptor, const sockaddr_in &from, int64_t now) : fd(descriptor), accepted(now)
    {
        peer.fd = descriptor;
        peer.addr = from;
    }
    host::unique_fd fd;
    std::unique_ptr<SSL, SslFree> ssl; // freed before the descriptor closes
    https_conn_t peer = {};
    char local_host[INET_ADDRSTRLEN] = "";
    const int64_t accepted;
    int64_t deadline = 0;
    short events = POLLIN;
    bool handshaken = false;
    bool answering = false; // the request is in; `answer` is being sent
    std::string raw;
    https_req_t req;
    std::string answer; // what the handler queued
    size_t sent = 0;
    bool too_much = false; // the handler queued more than kMaxAnswerBytes
};
using ConnectionPtr = std::unique_ptr<Connection>;

// The connection whose handler runs on this thread: https_send queues on it.
thread_local Connection *t_answering = nullptr;

enum class Step { Wait, Close, Answer };

Step want(Connection *conn, int ret)
{
    switch (SSL_get_error(conn->ssl.get(), ret)) {
    case SSL_ERROR_WANT_READ:
        conn->events = POLLIN;
        return Step::Wait;
    case SSL_ERROR_WANT_WRITE:
        conn->events = POLLOUT;
        return Step::Wait;
    default:
        ERR_clear_error();
        return Step::Close;
    }
}

// Takes the handshake and the request on as far as the bytes at hand allow.
Step take_request(Connection *conn)
{
    if (!conn->handshaken) {
        ERR_clear_error();
        int ret = SSL_do_handshake(conn->ssl.get());
        if (ret != 1)
            return want(conn, ret);
        conn->handshaken = true;
        // The client's last handshake bytes get their ACK now: with TLS 1.3 the server has
        // nothing to send back until the request is in, and a delayed ACK would hold a
        // client that sends the request under Nagle's rule for some 40 ms.
        int one = 1;
        setsockopt(conn->fd.get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    for (;;) {
        size_t room = https_host::kMaxRequestBytes - conn->raw.size();
        if (room == 0)
            return Step::Close;
        char chunk[4096];
        ERR_clear_error();
        int ret = SSL_read(conn->ssl.get(), chunk, (int)(room < sizeof chunk ? room : sizeof chunk));
        if (ret <= 0)
            return want(conn, ret);
        conn->raw.append(chunk, (size_t)ret);
        switch (https_host::parse_request(&conn->raw[0], conn->raw.size(), conn->local_host, &conn->req)) {
        case https_host::ParseResult::Complete:
            return Step::Answer;
        case https_host::ParseResult::Invalid:
            return Step::Close;
        case https_host::ParseResult::Incomplete:
            break;
        }
    }
}

// Sends what is left of the answer, then our close_notify (the client's is not waited
// for); Close once all is out or the client is gone.
Step send_answer(Connection *conn)
{
    while (conn->sent < conn->answer.size()) {
        ERR_clear_error();
        int ret = SSL_write(conn->ssl.get(), conn->answer.data() + conn->sent, (int)(conn->answer.size() - conn->sent));
        if (ret <= 0)
            return want(conn, ret);
        conn->sent += (size_t)ret;
    }
    ERR_clear_error();
    SSL_shutdown(conn->ssl.get());
    ERR_clear_error();
    return Step::Close;
}

int listen_socket(const char *address, uint16_t port)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (strcmp(address, "*") == 0)
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (inet_pton(AF_INET, address, &sa.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Accepted connections inherit TCP_NODELAY: the answer and the close_notify after it
    // go out at once.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, kListenBacklog) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

class Server {
public:
    Server(SSL_CTX *ctx, int listen_fd, uint16_t port, https_handler_t handler, size_t max_connections)
        : ctx_(ctx), listen_fd_(listen_fd), port_(port), handler_(handler), max_connections_(max_connections)
    {
    }

    // Returns only when poll() fails for good.
    int run()
    {
        std::vector<pollfd> fds;
        for (;;) {
            int64_t now = now_ms();
            drop_expired(now);
            int64_t wake = INT64_MAX;
            bool accepting = may_accept(now, &wake);
            fds.clear();
            fds.push_back({listen_fd_, (short)(accepting ? POLLIN : 0), 0});
            for (const ConnectionPtr &conn : conns_) {
                fds.push_back({conn->fd.get(), conn->events, 0});
                if (conn->deadline < wake)
                    wake = conn->deadline;
            }
            int timeout = wake == INT64_MAX ? -1 : (int)(wake - now + 1);
            if (poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR)
                    continue;
                prod_debug(__func__, __LINE__, PROD_DBG_ERROR, "https", "poll: %s", strerror(errno));
                return -1;
            }
            // The connections first: accepting below changes the list.
            size_t kept = 0;
            for (size_t i = 0; i < conns_.size(); i++) {
                ConnectionPtr &conn = conns_[i];
                if (!fds[i + 1].revents || advance(conn.get()) == Step::Wait)
                    conns_[kept++] = std::move(conn);
            }
            conns_.resize(kept);
            if (fds[0].revents & POLLIN)
                accept_all();
        }
    }

private:
    Step advance(Connection *conn)
    {
        if (conn->answering)
            return send_answer(conn);
        Step step = take_request(conn);
        return step == Step::Answer ? answer(conn) : step;
    }

    // Calls the handler and starts sending what it queued.
    Step answer(Connection *conn)
    {
        conn->peer.ssl = conn->ssl.get();
        t_answering = conn;
        handler_(port_, &conn->peer, &conn->req);
        t_answering = nullptr;
        if (conn->answer.empty() || conn->too_much)
            return Step::Close;
        conn->answering = true;
        conn->deadline = now_ms() + kSendTimeoutMs;
        return send_answer(conn);
    }

    void drop_expired(int64_t now)
    {
        size_t kept = 0;
        for (ConnectionPtr &conn : conns_)
            if (conn->deadline > now)
                conns_[kept++] = std::move(conn);
        conns_.resize(kept);
    }

    // Whether to take new connections now; when not, `wake` gets the time to look again.
    bool may_accept(int64_t now, int64_t *wake)
    {
        if (now < accept_paused_until_) {
            *wake = accept_paused_until_;
            return false;
        }
        if (conns_.size() < max_connections_)
            return true;
        int64_t evictable = conns_.front()->accepted + kEvictAfterMs;
        if (now >= evictable)
            return true;
        *wake = evictable;
        return false;
    }

    // Makes room for one more connection; false when every open one is too young to go.
    bool room_for_one(int64_t now)
    {
        if (conns_.size() < max_connections_)
            return true;
        if (now < conns_.front()->accepted + kEvictAfterMs)
            return false;
        conns_.erase(conns_.begin());
        return true;
    }

    void accept_all()
    {
        for (int round = 0; round < kAcceptsPerRound; round++) {
            int64_t now = now_ms();
            if (!room_for_one(now))
                return;
            sockaddr_in peer;
            socklen_t len = sizeof peer;
            int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_paused_until_ = now + kAcceptPauseMs;
                return; // EAGAIN, or an error of that one client
            }
            ConnectionPtr conn(new Connection(fd, peer, now));
            sockaddr_in local;
            socklen_t local_len = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) == 0)
                inet_ntop(AF_INET, &local.sin_addr, conn->local_host, sizeof conn->local_host);
            conn->ssl.reset(SSL_new(ctx_));
            if (!conn->ssl || SSL_set_fd(conn->ssl.get(), fd) != 1) {
                ERR_clear_error();
                continue;
            }
            SSL_set_mode(conn->ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
            SSL_set_accept_state(conn->ssl.get());
            conn->deadline = now + kRequestTimeoutMs;
            conns_.push_back(std::move(conn));
        }
    }

    SSL_CTX *const ctx_;
    const int listen_fd_;
    const uint16_t port_;
    const https_handler_t handler_;
    const size_t max_connections_;
    std::vector<ConnectionPtr> conns_; // in the order they were accepted: the oldest first
    int64_t accept_paused_until_ = 0;
};

unsigned loop_count()
{
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < kMaxLoops ? cores : kMaxLoops;
}

} // namespace

extern "C" int https_run_server(const char *address, uint16_t port, https_handler_t handler)
{
    if (!address || !handler)
        return -1;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr); // the other loops inherit it

    SSL_CTX *ctx = https_host::server_context();
    if (!ctx)
        return -1;
    host::unique_fd listen_fd(listen_socket(address, port));
    if (listen_fd.get() < 0) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, "https", "cannot listen on %s:%u: %s", address,
                   (unsigned)port, strerror(errno));
        return -1;
    }
    // The other loops, and so the listening socket, stay as long as the process: this call
    // returns only when its own loop fails (each failure logs its own line).
    unsigned loops = loop_count();
    size_t per_loop = kMaxConnections / loops;
    int fd = listen_fd.release();
    for (unsigned i = 1; i < loops; i++) {
        try {
            std::thread([=] { Server(ctx, fd, port, handler, per_loop).run(); }).detach();
        } catch (...) {
            break; // fewer loops, no fewer bounds
        }
    }
    return Server(ctx, fd, port, handler, per_loop).run();
}

// Queues the bytes on the connection whose handler runs; they are sent once it returns.
extern "C" int https_send(https_conn_t *peer, const void *bytes, int length)
{
    Connection *conn = t_answering;
    if (!peer || !conn || peer != &conn->peer || length < 0 || (!bytes && length > 0))
        return -1;
    if ((size_t)length > kMaxAnswerBytes - conn->answer.size()) {
        conn->too_much = true;
        return -1;
    }
    conn->answer.append(static_cast<const char *>(bytes), (size_t)length);
    return length;
}
