// The bus's outbox (messages published and not yet handed to the broker) and the waker
// that gets the bus thread out of its poll.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/host/bus_internal.h"
#include "platform/log.h"

namespace host_bus {

waker::waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (!fd_.valid())
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "eventfd: %s", strerror(errno));
}

void waker::wake()
{
    uint64_t one = 1;
    // A full counter (EAGAIN) already wakes the loop.
    if (write(fd_.get(), &one, sizeof(one)) < 0 && errno != EAGAIN)
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "cannot wake the bus loop: %s", strerror(errno));
}

void waker::drain()
{
    uint64_t count;
    while (read(fd_.get(), &count, sizeof(count)) > 0) {
    }
}

outbox::result outbox::push(out_message &&message, bool bus_thread, uint64_t *seq)
{
    size_t size = cost(message);
    std::unique_lock<std::mutex> lock(mutex_);
    // The bus thread cannot wait for itself to make room; while the link is up it hands
    // the outbox over right after the handler, so it may go past the bound.
    auto fits = [&] { return queue_.empty() || bytes_ + size <= capacity_bytes || (bus_thread && link_up_); };
    if (!fits() && link_up_)
        room_.wait_for(lock, max_wait, [&] { return fits() || !link_up_; });
    if (!fits())
        return result::refused;
    bool first = queue_.empty();
    message.seq = ++last_seq_;
    *seq = message.seq;
    bytes_ += size;
    queue_.push_back(std::move(message));
    return first ? result::queued_first : result::queued;
}

void outbox::take(size_t max, std::vector<out_message> &out)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (; max && !queue_.empty(); max--) {
            bytes_ -= cost(queue_.front());
            out.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }
    room_.notify_all();
}

void outbox::set_link_up(bool up)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        link_up_ = up;
    }
    room_.notify_all();
}

bool outbox::empty()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty();
}

void outbox::clear()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
        bytes_ = 0;
        link_up_ = false;
    }
    room_.notify_all();
}

} // namespace host_bus
