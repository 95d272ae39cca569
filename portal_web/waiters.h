// The logins and code requests waiting for the daemon's notice.  Each waiting request has
// a token of its own, sent as the request's extra information and returned in the
// notice, so each answer reaches the one request it belongs to.  A request may be asked
// again once while it waits (what it sent lost on the way: a broker that crashed), and
// the first answer to either ends it.  A request not answered by its deadline is told so
// (null notice).  Thread-safe: the notices come on one
// listener's thread, the requests on another's, the expiry on a third.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "portal_web/text.h"

namespace portal_web {

class waiters {
public:
    // Called exactly once per request, with the notice or with null when the deadline
    // passed; never under the lock, so it may resume the request's connection.
    using done_t = std::function<void(const notice_t *notice)>;
    // Milliseconds of a steady clock.
    using clock_t = std::function<int64_t()>;
    // Sends the request again.
    using again_t = std::function<void()>;

    explicit waiters(clock_t clock) : clock_(std::move(clock)) {}

    // Registers a request that waits up to `timeout_ms`; its token (letters and digits,
    // no "~", short enough for the 99 characters the daemon keeps), or "" once closed.
    std::string add(int64_t timeout_ms, done_t done);
    // Has the request of `token`, while it still waits `after_ms` from now, sent again
    // (once, by expire(), never under the lock).  False when none waits.
    bool again_after(const std::string &token, int64_t after_ms, again_t again);
    // Hands the notice to the request of `token`; false when none waits (answered before,
    // timed out, or never ours).
    bool answer(const std::string &token, const notice_t &notice);
    // Sends again what is due to go again, then ends every request whose deadline has
    // passed; how many ended.
    size_t expire();
    // Ends the request of `token` at once, as if its deadline had passed.
    bool end(const std::string &token);
    // Ends every request and takes no more (the server stops).
    size_t close();
    size_t size();

private:
    struct entry {
        int64_t deadline;
        done_t done;
        int64_t again_at = 0;
        again_t again; // empty once sent (or when none)
    };
    // Takes out the entries `pick` chooses and ends them; how many.
    size_t end_where(const std::function<bool(const std::string &token, const entry &e)> &pick);
    clock_t clock_;
    std::mutex mutex_;
    std::map<std::string, entry> entries_;
    uint64_t sequence_ = 0;
    bool closed_ = false;
};

} // namespace portal_web
