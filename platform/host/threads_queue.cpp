// Threads and the in-process queues.
//
// Each queue holds at most QUEUE_DEPTH entries of at most ENTRY_MAX bytes each, copied
// in and out.  A full queue refuses an entry (after waiting up to a second for room when
// `wait`), so a stalled consumer cannot make the process grow without end.
#include "platform/util.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace {

constexpr size_t QUEUE_DEPTH = 1024;
constexpr size_t ENTRY_MAX = 64 * 1024;
constexpr auto QUEUE_WAIT = std::chrono::seconds(1);

struct queue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<unsigned char>> entries;
};

queue *queue_of(int id)
{
    // Never destroyed: detached threads may still wait on a queue while the process exits.
    static queue *const queues = new queue[MQ_ID_NUM - MQ_BEGIN];
    return (id >= MQ_BEGIN && id < MQ_ID_NUM) ? &queues[id - MQ_BEGIN] : nullptr;
}

} // namespace

extern "C" int start_thread(void *(*body)(void *), void *arg)
{
    if (!body) {
        errno = EINVAL;
        return -1;
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (rc == 0)
            rc = pthread_create(&thread, &attr, body, arg);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

// The name is cut to the 15 characters a thread name holds.
extern "C" int set_thread_name(const char *format, ...)
{
    if (!format)
        return -1;
    char name[16];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(name, sizeof(name), format, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    int rc = pthread_setname_np(pthread_self(), name);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

// 1 when the entry was queued, 0 when refused (bad id or length, queue full).
extern "C" int mq_put(int id, const void *data, size_t length, int wait)
{
    queue *q = queue_of(id);
    if (!q || (!data && length > 0) || length > ENTRY_MAX)
        return 0;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    std::vector<unsigned char> entry(bytes, bytes + length);
    std::unique_lock<std::mutex> guard(q->lock);
    if (q->entries.size() >= QUEUE_DEPTH &&
        (!wait || !q->changed.wait_for(guard, QUEUE_WAIT, [q] { return q->entries.size() < QUEUE_DEPTH; })))
        return 0;
    q->entries.push_back(std::move(entry));
    q->changed.notify_all();
    return 1;
}

// An entry longer than `size` is cut, and its last byte kept is made a zero so that a
// queued text stays terminated.
extern "C" int mq_get(int id, void *buffer, size_t size, int wait)
{
    queue *q = queue_of(id);
    if (!q || !buffer || size == 0)
        return 0;
    std::unique_lock<std::mutex> guard(q->lock);
    if (q->entries.empty() && (!wait || !q->changed.wait_for(guard, QUEUE_WAIT, [q] { return !q->entries.empty(); })))
        return 0;
    std::vector<unsigned char> entry = std::move(q->entries.front());
    q->entries.pop_front();
    q->changed.notify_all();
    guard.unlock();
    if (entry.size() > size) {
        memcpy(buffer, entry.data(), size);
        static_cast<unsigned char *>(buffer)[size - 1] = 0;
    } else if (!entry.empty()) {
        memcpy(buffer, entry.data(), entry.size());
    }
    return 1;
}
