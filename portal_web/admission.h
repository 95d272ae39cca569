// Who may keep a connection to the guests' listener.  Each client address keeps at most
// `per_address` connections and all of them together at most `total`; a connection that
// goes past either bound makes room by dropping the slowest connection of its address
// (or, past the total, of all): the one whose last finished request (or whose opening,
// when none has finished) lies furthest back, those waiting for a login's answer last.
// So one guest that opens connections without end, or keeps them crawling, takes up a
// few dozen of them and never the server.
//
// Thread-safe: the listeners' polling threads open, mark and close connections.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace portal_web {

class admission {
public:
    struct limits_t {
        size_t per_address = 32;
        size_t total = 3999;
    };
    // Milliseconds of a steady clock.
    using clock_t = std::function<int64_t()>;
    struct slot;

    admission(limits_t limits, clock_t clock) : limits_(limits), clock_(std::move(clock)) {}
    ~admission();
    admission(const admission &) = delete;
    admission &operator=(const admission &) = delete;

    // A new connection from `address` on socket `fd`: its slot, and in `drop` the sockets
    // of the connections it pushes out (to be shut down; each is closed later as usual).
    slot *open(const std::string &address, int fd, std::vector<int> *drop);
    // A request on the connection was answered.
    void progress(slot *s);
    // The connection waits for a login's answer (or no longer does).
    void waiting(slot *s, bool on);
    void close(slot *s);
    // Connections of `address` not dropped.
    size_t live(const std::string &address);

private:
    // The live connection of `list` to drop first, or null.
    static slot *slowest(const std::vector<slot *> &list, const slot *except);
    void drop(slot *victim, std::vector<int> *out);

    const limits_t limits_;
    clock_t clock_;
    std::mutex mutex_;
    std::map<std::string, std::vector<slot *>, std::less<>> by_address_;
    size_t live_total_ = 0;
};

} // namespace portal_web
