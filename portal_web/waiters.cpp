/*
 * Keeps the waiting requests in a map by token, under one mutex. A request ends when its entry is
 * erased and its callback moved out under the lock; the callback runs after the lock is released.
 * Whichever of answer() and end_where() finds the entry first is thus the only one to call it.
 * Resends and deadlines take effect only when expire() is called.
 */
#include "portal_web/waiters.h"

#include <stdio.h>
#include <sys/random.h>

#include <vector>

namespace portal_web {

namespace {

// 64 bits from the system's random source, so that no other guest can guess a token;
// the sequence number alone keeps tokens apart when the source fails.
uint64_t random_bits()
{
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value)
        return 0;
    return value;
}

} // namespace

std::string waiters::add(int64_t timeout_ms, done_t done)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return "";
    // At most 1 + 16 + 16 characters and the terminator, 34 bytes. The second number has a fixed
    // width, so different sequence numbers cannot run together into the same token.
    char token[40];
    snprintf(token, sizeof token, "w%llx%016llx", (unsigned long long)++sequence_,
             (unsigned long long)random_bits());
    entries_[token] = entry{clock_() + timeout_ms, std::move(done), 0, {}};
    return token;
}

bool waiters::again_after(const std::string &token, int64_t after_ms, again_t again)
{
    int64_t at = clock_() + after_ms;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end())
        return false;
    // A second call before the resend replaces the earlier time and callback.
    it->second.again_at = at;
    it->second.again = std::move(again);
    return true;
}

bool waiters::answer(const std::string &token, const notice_t &notice)
{
    // Declared outside the locked block so it outlives the lock; the mutex is not recursive, and a
    // callback that used this object under it would deadlock.
    done_t done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(token);
        if (it == entries_.end())
            return false;
        done = std::move(it->second.done);
        entries_.erase(it);
    }
    done(&notice);
    return true;
}

// `pick` runs under the lock, so it must not call this object's locking methods.
size_t waiters::end_where(const std::function<bool(const std::string &token, const entry &e)> &pick)
{
    std::vector<done_t> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (pick(it->first, it->second)) {
                ended.push_back(std::move(it->second.done));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (done_t &done : ended)
        done(nullptr);
    return ended.size();
}

size_t waiters::expire()
{
    int64_t now = clock_();
    std::vector<again_t> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &e : entries_) {
            // A request already at its deadline is not sent again, as it is ended below.
            if (e.second.again && e.second.again_at <= now && now < e.second.deadline) {
                due.push_back(std::move(e.second.again));
                // A moved-from std::function has an unspecified state; clearing it ensures a
                // single resend.
                e.second.again = nullptr;
            }
        }
    }
    for (again_t &again : due)
        again();
    // Uses the time read at the start, so a deadline reached during the resends waits for the next
    // call.
    return end_where([now](const std::string &, const entry &e) { return e.deadline <= now; });
}

bool waiters::end(const std::string &token)
{
    return end_where([&token](const std::string &t, const entry &) { return t == token; }) > 0;
}

size_t waiters::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the entries are ended: a concurrent add() either got in earlier and is ended
        // below, or returns "".
        closed_ = true;
    }
    return end_where([](const std::string &, const entry &) { return true; });
}

size_t waiters::size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

} // namespace portal_web
