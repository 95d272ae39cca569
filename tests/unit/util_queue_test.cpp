// In-process queues and threads: order, copies, bounds, waiting, thread names.
#include "platform/util.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Exercises the in-process queues through mq_put and mq_get, then thread start and naming. Queue
// contents outlive a single test, so a test empties its queue with drain before it checks order,
// bounds or waiting. The last argument of both queue calls is 0 for an immediate answer and 1 to
// wait for room or for an entry; the waiting cases use a second thread that acts after 50 ms.
constexpr int Q = MQ_PORTAL_SEND_SMS;

// Must not wait: a waiting get would block on the empty queue instead of ending the loop.
void drain(int id)
{
    char buffer[64];
    while (mq_get(id, buffer, sizeof(buffer), 0)) {
    }
}

TEST(Queue, KeepsOrderAndCopiesEntries)
{
    drain(Q);
    char text[32];
    for (int i = 0; i < 5; i++) {
        snprintf(text, sizeof(text), "tel=%d", i);
        ASSERT_EQ(mq_put(Q, text, strlen(text) + 1, 1), 1);
    }
    memset(text, 0, sizeof(text)); // the queue holds its own copies
    for (int i = 0; i < 5; i++) {
        char buffer[32] = {0};
        ASSERT_NE(mq_get(Q, buffer, sizeof(buffer), 0), 0);
        EXPECT_EQ(std::string(buffer), "tel=" + std::to_string(i));
    }
    char buffer[8];
    EXPECT_EQ(mq_get(Q, buffer, sizeof(buffer), 0), 0);
}

TEST(Queue, CutsLongEntriesToTheBufferAndKeepsThemTerminated)
{
    drain(Q);
    const char text[] = "0123456789abcdef";
    ASSERT_EQ(mq_put(Q, text, sizeof(text), 0), 1);
    char buffer[9];
    memset(buffer, 'X', sizeof(buffer));
    // Told 8 bytes, the get keeps seven of the sixteen characters and a terminator.
    ASSERT_NE(mq_get(Q, buffer, 8, 0), 0);
    EXPECT_STREQ(buffer, "0123456");
    EXPECT_EQ(buffer[8], 'X'); // nothing written past the size given
}

TEST(Queue, OnlyTheDeviceNumbersAreQueues)
{
    for (int id = MQ_BEGIN; id < MQ_ID_NUM; id++) {
        SCOPED_TRACE(id);
        drain(id);
        char out[8] = {0};
        ASSERT_EQ(mq_put(id, "abc", 4, 0), 1);
        ASSERT_EQ(mq_get(id, out, sizeof(out), 0), 1);
        EXPECT_STREQ(out, "abc");
    }
    for (int id : {-1, 0, 1, 8, (int)MQ_BEGIN - 1, (int)MQ_ID_NUM, (int)MQ_ID_NUM + 1}) {
        SCOPED_TRACE(id);
        char out[8] = {0};
        EXPECT_EQ(mq_put(id, "abc", 4, 0), 0);
        EXPECT_EQ(mq_get(id, out, sizeof(out), 0), 0);
    }
}

TEST(Queue, RefusesBadEntriesAndEntriesBeyondItsDepth)
{
    EXPECT_EQ(mq_put(Q, nullptr, 4, 0), 0);

    const int id = MQ_PORTAL_SEND_EMAIL; // a queue of its own
    drain(id);
    int accepted = 0;
    // Nothing consumes yet, so 76 of the 1100 puts are refused at once.
    for (int i = 0; i < 1100; i++)
        accepted += mq_put(id, &i, sizeof(i), 0);
    EXPECT_EQ(accepted, 1024);
    // A waiting put gets in as soon as a consumer makes room.
    std::thread consumer([id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int first = -1;
        EXPECT_NE(mq_get(id, &first, sizeof(first), 0), 0);
        EXPECT_EQ(first, 0);
    });
    int last = 5000;
    EXPECT_EQ(mq_put(id, &last, sizeof(last), 1), 1);
    consumer.join();
    int value = -1, count = 0;
    while (mq_get(id, &value, sizeof(value), 0))
        count++;
    // One entry left and one came in, so 1024 again; 5000 is read last because the waiting put
    // joined the tail.
    EXPECT_EQ(count, 1024);
    EXPECT_EQ(value, 5000);
}

TEST(Queue, WaitingGetTakesAnEntryPutByAnotherThread)
{
    drain(Q);
    std::thread producer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mq_put(Q, "late", 5, 1);
    });
    char buffer[16] = {0};
    EXPECT_NE(mq_get(Q, buffer, sizeof(buffer), 1), 0);
    EXPECT_STREQ(buffer, "late");
    producer.join();
}

// Shared with the detached thread. name and rc are plain fields, so done must be set last and read
// first: seeing it true makes the earlier writes visible.
struct thread_probe {
    std::atomic<bool> done{false};
    char name[32] = {0};
    int rc = -1;
};

void *named_body(void *arg)
{
    auto *probe = static_cast<thread_probe *>(arg);
    probe->rc = set_thread_name("sms.%d-with-a-long-name", 3);
    pthread_getname_np(pthread_self(), probe->name, sizeof(probe->name));
    probe->done = true;
    return nullptr;
}

TEST(Threads, StartDetachedThreadThatNamesItself)
{
    thread_probe probe;
    ASSERT_EQ(start_thread(named_body, &probe), 0);
    // A detached thread cannot be joined, so poll 500 times 2 ms, about a second.
    for (int i = 0; i < 500 && !probe.done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(probe.done);
    EXPECT_EQ(probe.rc, 0);
    EXPECT_STREQ(probe.name, "sms.3-with-a-lo"); // cut to 15 characters
    EXPECT_LT(start_thread(nullptr, nullptr), 0);
}

} // namespace
