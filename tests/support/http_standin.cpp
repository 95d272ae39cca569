/*
 * Runs a small HTTP server inside the test process. One thread accepts connections and gives each
 * a thread that collects bytes, cuts whole requests off the front and sends the configured answer
 * to each. The threads wait in short polls and watch a shared stop flag, which is how stop() ends
 * them without closing sockets under them. Settings and recorded targets are shared under one
 * mutex, which is not held while a thread delays or sends.
 */
#include "tests/support/http_standin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr int POLL_MS = 20;
constexpr size_t REQUEST_MAX = 64 * 1024;

// The Content-Length of a request head, 0 when it has none.
size_t content_length(const std::string &head)
{
    // The search starts at the first line break, so the request line is never taken for a header.
    // The caller cuts the head before its empty line, so the last header has no line break after
    // it.
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        static const char name[] = "content-length:";
        if (strncasecmp(head.c_str() + at + 2, name, sizeof(name) - 1) == 0)
            return strtoul(head.c_str() + at + 2 + sizeof(name) - 1, nullptr, 10);
    }
    return 0;
}

bool send_all(int fd, const std::string &text)
{
    for (size_t sent = 0; sent < text.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // whole test process by default.
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += (size_t)n;
    }
    return true;
}

} // namespace

std::string HttpStandin::answer_of(const std::string &status, const std::string &body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

bool HttpStandin::start(const std::string &address, uint16_t port, std::string *why)
{
    stop();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    socklen_t len = sizeof(sa);
    // getsockname() overwrites `sa` with the bound address, so with port 0 the port kept below is
    // the one the kernel chose.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        *why = "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    listen_fd_ = fd;
    port_ = ntohs(sa.sin_port);
    stop_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void HttpStandin::stop()
{
    stop_ = true;
    // The acceptor is joined first: after that nothing adds to connections_, so the swap below
    // takes every thread.
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
    }
    // Joined without the mutex, because a connection thread may still need it to finish its
    // request.
    for (std::thread &t : connections)
        t.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

void HttpStandin::set_answer(const std::string &answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
}

void HttpStandin::set_delay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
}

std::vector<std::string> HttpStandin::targets()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
}

size_t HttpStandin::request_count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_.size();
}

bool HttpStandin::readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    // A hang-up also ends the poll as ready, and the following recv() then reports it. Without
    // traffic, the stop flag is seen after at most about 20 ms.
    while (!stop_) {
        if (poll(&p, 1, POLL_MS) > 0)
            return true;
    }
    return false;
}

void HttpStandin::accept_loop()
{
    while (readable(listen_fd_)) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpStandin::serve(int fd)
{
    std::string in;
    char buf[4096];
    while (readable(fd)) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0 || in.size() > REQUEST_MAX)
            break;
        in.append(buf, (size_t)n);
        if (!answer_complete_requests(fd, in))
            break;
    }
    close(fd);
}

bool HttpStandin::answer_complete_requests(int fd, std::string &in)
{
    size_t head_end;
    // One read can bring several requests or part of one; an unfinished request stays in `in` for
    // the next read.
    while ((head_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::string head = in.substr(0, head_end);
        // "POST /a HTTP/1.1" with "Content-Length: 5" has a head of 35 bytes, so the request takes
        // 35 + 4 + 5 = 44.
        size_t whole = head_end + 4 + content_length(head);
        if (in.size() < whole)
            return true;
        in.erase(0, whole);
        size_t sp1 = head.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        std::string answer;
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            targets_.push_back(sp2 == std::string::npos ? head : head.substr(sp1 + 1, sp2 - sp1 - 1));
            answer = answer_;
            delay = delay_;
        }
        int now = ++in_flight_;
        // A failed exchange reloads `seen`, so the loop ends once the stored maximum is at least
        // `now`, and a smaller count never replaces a larger one.
        for (int seen = max_in_flight_.load(); now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
        }
        auto until = std::chrono::steady_clock::now() + delay;
        // Sleeping in 5 ms steps lets stop() cut a long delay short; the answer is still sent
        // then.
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bool sent = send_all(fd, answer);
        in_flight_--;
        if (!sent)
            return false;
    }
    return true;
}

} // namespace testsupport
