// One TCP stream between two sockets the caller made (a guest's and the internet host's,
// for example), both ends in this process: the rate the receiver gets, after a warm-up
// that lets a new stream reach its pace and a policer's bucket empty.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tcp_stream {

inline struct sockaddr_in address(const char *ip, int port)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

// Mbit/s of a stream between `client` (connected to `server`, a socket bound to `at`
// and made here to listen) and the server's accepted end, the client sending when
// `upload`, measured at the receiver over `seconds` after `warm_s`.  -1 on failure.
// Closes both sockets.
inline double rate_mbit(int server, const struct sockaddr_in &at, int client, bool upload, double warm_s,
                        double seconds)
{
    using clock = std::chrono::steady_clock;
    int one = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (server < 0 || client < 0 || bind(server, (const struct sockaddr *)&at, sizeof at) != 0 ||
        listen(server, 1) != 0 || connect(client, (const struct sockaddr *)&at, sizeof at) != 0) {
        close(server), close(client);
        return -1;
    }
    int accepted = accept(server, nullptr, nullptr);
    close(server);
    if (accepted < 0) {
        close(client);
        return -1;
    }
    int sender = upload ? client : accepted, receiver = upload ? accepted : client;
    struct timeval tv = {1, 0};
    setsockopt(sender, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> stop{false};
    std::thread send_thread([&] {
        std::vector<char> chunk(64 * 1024, 'x');
        while (!stop && (send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0 || errno == EAGAIN)) {
        }
    });
    std::vector<char> buffer(256 * 1024);
    auto start = clock::now(), warm = start + std::chrono::duration_cast<clock::duration>(
                                                  std::chrono::duration<double>(warm_s)),
         end = warm + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    unsigned long long bytes = 0;
    bool measuring = false, ok = true;
    clock::time_point from;
    for (;;) {
        ssize_t n = recv(receiver, buffer.data(), buffer.size(), 0);
        clock::time_point now = clock::now();
        if (n <= 0 && errno != EAGAIN) {
            ok = false;
            break;
        }
        if (!measuring && now >= warm) {
            measuring = true;
            from = now;
        } else if (measuring && n > 0) {
            bytes += (unsigned long long)n;
        }
        if (now >= end)
            break;
    }
    double elapsed = std::chrono::duration<double>(clock::now() - from).count();
    stop = true;
    shutdown(sender, SHUT_RDWR);
    shutdown(receiver, SHUT_RDWR);
    send_thread.join();
    close(client), close(accepted);
    return ok && measuring ? (double)bytes * 8 / elapsed / 1e6 : -1;
}

} // namespace tcp_stream
