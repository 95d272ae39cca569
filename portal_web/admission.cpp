/*
 * Keeps the open connections listed by client address and picks which one gives way when a limit
 * is passed. A slot lives from open() to close(), which frees it; progress() and waiting() change
 * its rank in between. Dropping only marks the slot and hands its socket to the caller, so the
 * slot stays valid and listed until close(). One mutex guards the lists, the marks and the total,
 * and the private helpers rely on their caller holding it.
 */
#include "portal_web/admission.h"

#include <algorithm>

namespace portal_web {

struct admission::slot {
    std::string address;
    int fd;
    int64_t stamp; // when it opened or last answered a request
    bool waiting = false;
    bool dropped = false;
};

admission::~admission()
{
    for (auto &entry : by_address_)
        for (slot *s : entry.second)
            delete s;
}

namespace {

// `a` goes before `b`: not waiting before waiting, then the one with less recent progress.
bool sooner(const admission::slot *a, const admission::slot *b)
{
    // The waiting mark outranks age: a slot with stamp 500 that is not waiting goes before a
    // waiting one with stamp 100.
    if (a->waiting != b->waiting)
        return !a->waiting;
    return a->stamp < b->stamp;
}

} // namespace

// Null when only `except` and dropped slots are left; the caller then drops nothing.
admission::slot *admission::slowest(const std::vector<slot *> &list, const slot *except)
{
    slot *best = nullptr;
    for (slot *s : list)
        if (s != except && !s->dropped && (!best || sooner(s, best)))
            best = s;
    return best;
}

void admission::drop(slot *victim, std::vector<int> *out)
{
    victim->dropped = true;
    live_total_--;
    out->push_back(victim->fd);
}

admission::slot *admission::open(const std::string &address, int fd, std::vector<int> *out)
{
    auto *s = new slot{address, fd, clock_(), false, false};
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<slot *> &mine = by_address_[address];
    mine.push_back(s);
    live_total_++;
    // The list still holds dropped slots until they are closed, so its size would count too many.
    size_t live = (size_t)std::count_if(mine.begin(), mine.end(), [](const slot *x) { return !x->dropped; });
    if (live > limits_.per_address) {
        if (slot *victim = slowest(mine, s))
            drop(victim, out);
    }
    // A drop above has already lowered the total: with 3999 live and 32 of them from this address,
    // opening gives 4000, the address's own drop brings back 3999, and no second connection goes.
    if (live_total_ > limits_.total) {
        slot *victim = nullptr;
        for (auto &entry : by_address_) {
            slot *candidate = slowest(entry.second, s);
            if (candidate && (!victim || sooner(candidate, victim)))
                victim = candidate;
        }
        if (victim)
            drop(victim, out);
    }
    return s;
}

void admission::progress(slot *s)
{
    if (!s)
        return;
    int64_t now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    s->stamp = now;
}

void admission::waiting(slot *s, bool on)
{
    if (!s)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    s->waiting = on;
}

void admission::close(slot *s)
{
    if (!s)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_address_.find(s->address);
    if (found != by_address_.end()) {
        std::vector<slot *> &list = found->second;
        list.erase(std::remove(list.begin(), list.end(), s), list.end());
        if (list.empty())
            by_address_.erase(found);
    }
    // A dropped slot already left the total in drop(), so it must not be subtracted twice.
    if (!s->dropped)
        live_total_--;
    delete s;
}

size_t admission::live(const std::string &address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_address_.find(address);
    if (found == by_address_.end())
        return 0;
    return (size_t)std::count_if(found->second.begin(), found->second.end(), [](const slot *x) { return !x->dropped; });
}

} // namespace portal_web
