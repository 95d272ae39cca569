// The table lock across processes and threads: read-modify-write sequences under lock
// never lose an update, and what one process writes the others see.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/db.h"
#include "platform/db_owner.h"
#include "tests/support/temp_device_root.h"

namespace {

const db_col_t kCols[] = {
    {0, "name", DB_COL_STR, 1, 32},
    {1, "count", DB_COL_INT, 0, 0},
};
constexpr int kRounds = 1000;

bool open_table(db_table_t *tb) { return db_table_init("auth", tb, "counters", kCols, 2); }

// Adds 1 to the counter of `name` kRounds times, each time under the lock.
bool add_up(db_table_t *tb, const char *name)
{
    for (int i = 0; i < kRounds; i++) {
        if (!tb->lock(tb))
            return false;
        row_ptr row(tb->find(tb, 0, db_str(name)));
        bool ok = row && tb->set_col(tb, row->id, 1, db_int(row->values[1].i + 1));
        if (!tb->unlock(tb) || !ok)
            return false;
    }
    return true;
}

int counter(db_table_t *tb, const char *name)
{
    row_ptr row(tb->find(tb, 0, db_str(name)));
    return row ? row->values[1].i : -1;
}

// Runs `body` in a child process; its exit status is 0 when it returned true.
pid_t in_child(const std::function<bool()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body() ? 0 : 1);
    return pid;
}

bool child_succeeded(pid_t pid)
{
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DbLock, TwoProcessesAddingUnderLockLoseNoUpdate)
{
    db_table_t tb{};
    ASSERT_TRUE(open_table(&tb));
    ASSERT_TRUE(tb.clear(&tb));
    const db_val_t row[] = {db_str("procs"), db_int(0)};
    ASSERT_GT(tb.add(&tb, row), 0);

    // The first child goes on with the handle bound before the fork, the second binds
    // its own: both must get connections of their own.
    pid_t a = in_child([&] { return add_up(&tb, "procs"); });
    pid_t b = in_child([] {
        db_table_t own{};
        return open_table(&own) && add_up(&own, "procs");
    });
    EXPECT_TRUE(child_succeeded(a));
    EXPECT_TRUE(child_succeeded(b));
    EXPECT_EQ(counter(&tb, "procs"), 2 * kRounds);
}

TEST(DbLock, TwoThreadsAddingUnderLockLoseNoUpdate)
{
    db_table_t tb{};
    ASSERT_TRUE(open_table(&tb));
    const db_val_t row[] = {db_str("threads"), db_int(0)};
    ASSERT_GT(tb.add_or_replace(&tb, row), 0);
    bool ok_a = false, ok_b = false;
    std::thread a([&] { ok_a = add_up(&tb, "threads"); });
    std::thread b([&] { ok_b = add_up(&tb, "threads"); });
    a.join();
    b.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
    EXPECT_EQ(counter(&tb, "threads"), 2 * kRounds);
}

TEST(DbLock, RowsWrittenByAnotherProcessAreSeenAtOnce)
{
    db_table_t tb{};
    ASSERT_TRUE(open_table(&tb));
    EXPECT_EQ(counter(&tb, "child"), -1);
    pid_t pid = in_child([&] {
        const db_val_t row[] = {db_str("child"), db_int(7)};
        return tb.add(&tb, row) > 0;
    });
    ASSERT_TRUE(child_succeeded(pid));
    EXPECT_EQ(counter(&tb, "child"), 7);

    // What the parent writes under its lock is seen by the child only once unlocked;
    // the child's own write waits for the lock and comes after the parent's.
    // The child tells when it has read, so a slow child (an emulated one) is never
    // mistaken for one that saw the locked write.
    int go[2], seen[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(seen), 0);
    pid = in_child([&] {
        char byte;
        if (read(go[0], &byte, 1) != 1)
            return false;
        row_ptr row(tb.find(&tb, 0, db_str("child")));
        bool before = row && row->values[1].i == 7;
        if (write(seen[1], "y", 1) != 1)
            return false;
        return before && tb.set_col(&tb, row->id, 1, db_int(row->values[1].i + 2));
    });
    close(go[0]);
    close(seen[1]);
    ASSERT_TRUE(tb.lock(&tb));
    row_ptr row(tb.find(&tb, 0, db_str("child")));
    ASSERT_TRUE(row);
    ASSERT_TRUE(tb.set_col(&tb, row->id, 1, db_int(8)));
    ASSERT_EQ(write(go[1], "x", 1), 1);
    struct pollfd wait_seen = {seen[0], POLLIN, 0};
    ASSERT_EQ(poll(&wait_seen, 1, 10000), 1) << "the child's read waited for the lock";
    char byte;
    ASSERT_EQ(read(seen[0], &byte, 1), 1);
    usleep(100 * 1000); // the child's write is waiting for the lock meanwhile
    ASSERT_TRUE(tb.unlock(&tb));
    close(go[1]);
    close(seen[0]);
    ASSERT_TRUE(child_succeeded(pid));
    EXPECT_EQ(counter(&tb, "child"), 9);
}

} // namespace

// A write that finds the store locked by another process gives up well within the 10
// seconds the factory station waits for an answer (and does not give up at once), so
// the answer to a command is never "error:" for a write that still goes through later.
TEST(DbLock, AWriteWaitsForALockedStoreForLessThanAPeersAnswerTime)
{
    db_table_t tb{};
    ASSERT_TRUE(open_table(&tb));
    const db_val_t row[] = {db_str("held"), db_int(1)};
    ASSERT_GT(tb.add_or_replace(&tb, row), 0);
    int locked[2], done[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = in_child([&] {
        db_table_t own{};
        if (!open_table(&own) || !own.lock(&own))
            return false;
        char byte;
        bool ok = write(locked[1], "l", 1) == 1 && read(done[0], &byte, 1) == 1;
        return own.unlock(&own) && ok;
    });
    close(locked[1]);
    close(done[0]);
    char byte;
    ASSERT_EQ(read(locked[0], &byte, 1), 1);

    auto start = std::chrono::steady_clock::now();
    const db_val_t other[] = {db_str("late"), db_int(2)};
    EXPECT_EQ(tb.add(&tb, other), 0) << "the store is locked by the other process";
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 1.0) << "a write waits a while for a lock that is about to go";
    EXPECT_LT(waited, 6.0) << "and gives up long before a peer's 10 s answer time";

    ASSERT_EQ(write(done[1], "d", 1), 1);
    EXPECT_TRUE(child_succeeded(holder));
    EXPECT_EQ(counter(&tb, "late"), -1);
}
