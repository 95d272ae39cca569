// HTTPS server of the host platform, on OpenSSL.
//
// One thread (the caller of https_run_server) accepts connections and drives every TLS
// handshake and request read at once with non-blocking sockets and poll(), so a client
// that is slow, silent or broken holds only its own connection: it gets a fixed time for
// handshake and whole request, a bounded request size, and at most kMaxConnections
// connections are read at once (the oldest one gives way to a new one).  A complete
// request goes to one of kWorkers threads, which call the handler with the connection in
// blocking mode (bounded send time), then close it.  The handler thus runs on a worker
// thread; one request per connection.
//
// SIGPIPE is blocked on the server's threads, so a client that goes away mid-answer gives
// a failed https_send, not a signal.

#include "platform/https.h"

#include "platform/host/host_files.h"
#include "platform/host/https_internal.h"
#include "platform/log.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <deque>
#include <errno.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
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

constexpr size_t kMaxConnections = 256;     // connections being read, per server
constexpr size_t kMaxQueued = 64;           // complete requests waiting for a worker
constexpr int kWorkers = 4;
constexpr int64_t kRequestTimeoutMs = 5000; // from accept to the end of the request
constexpr int kSendTimeoutSeconds = 5;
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
// points into `raw`).
struct Connection {
    Connection(int descriptor, const sockaddr_in &peer) : fd(descriptor), addr(peer) {}
    host::unique_fd fd;
    std::unique_ptr<SSL, SslFree> ssl; // freed before the descriptor closes
    sockaddr_in addr;
    char local_host[INET_ADDRSTRLEN] = "";
    int64_t deadline = 0;
    short events = POLLIN;
    bool handshaken = false;
    std::string raw;
    https_req_t req;
};
using ConnectionPtr = std::unique_ptr<Connection>;

enum class Step { Wait, Close, Dispatch };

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

// Moves a connection on as far as the bytes at hand allow.
Step advance(Connection *conn)
{
    if (!conn->handshaken) {
        ERR_clear_error();
        int ret = SSL_do_handshake(conn->ssl.get());
        if (ret != 1)
            return want(conn, ret);
        conn->handshaken = true;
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
            return Step::Dispatch;
        case https_host::ParseResult::Invalid:
            return Step::Close;
        case https_host::ParseResult::Incomplete:
            break;
        }
    }
}

// The threads that call the handler, and the requests waiting for them.
class Workers {
public:
    Workers(uint16_t port, https_handler_t handler) : port_(port), handler_(handler) {}
    ~Workers()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        ready_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }

    bool start()
    {
        try {
            for (int i = 0; i < kWorkers; i++)
                threads_.emplace_back([this] { run(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    // Takes the connection, or drops it when too many wait.
    void submit(ConnectionPtr conn)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.size() >= kMaxQueued)
                return;
            queue_.push_back(std::move(conn));
        }
        ready_.notify_one();
    }

private:
    void run()
    {
        for (;;) {
            ConnectionPtr conn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_)
                    return;
                conn = std::move(queue_.front());
                queue_.pop_front();
            }
            serve(conn.get());
        }
    }

    void serve(Connection *conn)
    {
        int fd = conn->fd.get();
        int flags = fcntl(fd, F_GETFL);
        timeval tv = {kSendTimeoutSeconds, 0};
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
            return;
        https_conn_t peer = {conn->ssl.get(), fd, conn->addr};
        handler_(port_, &peer, &conn->req);
        ERR_clear_error();
        SSL_shutdown(conn->ssl.get()); // our close_notify; the client's is not waited for
        ERR_clear_error();
    }

    const uint16_t port_;
    const https_handler_t handler_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ConnectionPtr> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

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
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, 128) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

class Server {
public:
    Server(SSL_CTX *ctx, int listen_fd, Workers *workers) : ctx_(ctx), listen_fd_(listen_fd), workers_(workers) {}

    // Returns only when poll() fails for good.
    int run()
    {
        std::vector<pollfd> fds;
        for (;;) {
            int64_t now = now_ms();
            drop_expired(now);
            bool accepting = now >= accept_paused_until_;
            fds.clear();
            fds.push_back({listen_fd_, (short)(accepting ? POLLIN : 0), 0});
            int64_t wake = accepting ? INT64_MAX : accept_paused_until_;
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
                Step step = fds[i + 1].revents ? advance(conn.get()) : Step::Wait;
                if (step == Step::Dispatch)
                    workers_->submit(std::move(conn));
                else if (step == Step::Wait)
                    conns_[kept++] = std::move(conn);
            }
            conns_.resize(kept);
            if (fds[0].revents & POLLIN)
                accept_all();
        }
    }

private:
    void drop_expired(int64_t now)
    {
        size_t kept = 0;
        for (ConnectionPtr &conn : conns_)
            if (conn->deadline > now)
                conns_[kept++] = std::move(conn);
        conns_.resize(kept);
    }

    void drop_oldest()
    {
        size_t oldest = 0;
        for (size_t i = 1; i < conns_.size(); i++)
            if (conns_[i]->deadline < conns_[oldest]->deadline)
                oldest = i;
        conns_.erase(conns_.begin() + (long)oldest);
    }

    void accept_all()
    {
        for (int round = 0; round < kAcceptsPerRound; round++) {
            sockaddr_in peer;
            socklen_t len = sizeof peer;
            int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_paused_until_ = now_ms() + kAcceptPauseMs;
                return; // EAGAIN, or an error of that one client
            }
            ConnectionPtr conn(new Connection(fd, peer));
            sockaddr_in local;
            socklen_t local_len = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) == 0)
                inet_ntop(AF_INET, &local.sin_addr, conn->local_host, sizeof conn->local_host);
            conn->ssl.reset(SSL_new(ctx_));
            if (!conn->ssl || SSL_set_fd(conn->ssl.get(), fd) != 1) {
                ERR_clear_error();
                continue;
            }
            SSL_set_accept_state(conn->ssl.get());
            conn->deadline = now_ms() + kRequestTimeoutMs;
            if (conns_.size() >= kMaxConnections)
                drop_oldest();
            conns_.push_back(std::move(conn));
        }
    }

    SSL_CTX *const ctx_;
    const int listen_fd_;
    Workers *const workers_;
    std::vector<ConnectionPtr> conns_;
    int64_t accept_paused_until_ = 0;
};

} // namespace

extern "C" int https_run_server(const char *address, uint16_t port, https_handler_t handler)
{
    if (!address || !handler)
        return -1;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr); // the workers inherit it

    SSL_CTX *ctx = https_host::server_context();
    if (!ctx)
        return -1;
    host::unique_fd listen_fd(listen_socket(address, port));
    if (listen_fd.get() < 0) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, "https", "cannot listen on %s:%u: %s", address,
                   (unsigned)port, strerror(errno));
        return -1;
    }
    Workers workers(port, handler);
    if (!workers.start())
        return -1;
    return Server(ctx, listen_fd.get(), &workers).run();
}

extern "C" int https_send(https_conn_t *peer, const void *bytes, int length)
{
    if (!peer || !peer->ssl || length < 0 || (!bytes && length > 0))
        return -1;
    if (length == 0)
        return 0;
    ERR_clear_error();
    int sent = SSL_write(peer->ssl, bytes, length);
    if (sent <= 0) {
        ERR_clear_error();
        return -1;
    }
    return sent;
}
