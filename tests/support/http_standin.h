// A stand-in HTTP/1.1 server for tests of HTTP clients (gateways, web servers): it listens
// on one IPv4 address and port, serves each connection on a thread of its own with the
// connection kept alive, and answers every request with the current answer text after
// the current delay.  It records each request's target and counts how many requests it
// was answering at the same time at most.  All members are thread-safe.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class HttpStandin {
public:
    HttpStandin() = default;
    ~HttpStandin() { stop(); }
    HttpStandin(const HttpStandin &) = delete;
    HttpStandin &operator=(const HttpStandin &) = delete;

    // Listens on `address`:`port` (port 0: any free one); false with the reason.
    bool start(const std::string &address, uint16_t port, std::string *why);
    // Closes the listener and every connection, and waits for their threads.
    void stop();
    uint16_t port() const { return port_; }

    // A whole answer: "HTTP/1.1 <status>", a Content-Length header, the empty line, `body`.
    static std::string answer_of(const std::string &status, const std::string &body);
    void set_answer(const std::string &answer);
    void set_delay(std::chrono::milliseconds delay);

    // The targets ("/path?query") of the requests received so far, in order.
    std::vector<std::string> targets();
    size_t request_count();
    // The most requests that were being answered at one time.
    int max_in_flight() const { return max_in_flight_.load(); }

private:
    void accept_loop();
    void serve(int fd);
    // Answers the whole requests at the start of `in` and takes them out of it; false
    // when an answer could not be sent.
    bool answer_complete_requests(int fd, std::string &in);
    bool readable(int fd);

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_; // guards everything below
    std::vector<std::thread> connections_;
    std::vector<std::string> targets_;
    std::string answer_ = answer_of("200 OK", "");
    std::chrono::milliseconds delay_{0};
    std::atomic<int> in_flight_{0};
    std::atomic<int> max_in_flight_{0};
};

} // namespace testsupport
