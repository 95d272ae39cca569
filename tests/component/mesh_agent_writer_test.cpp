// The mesh agent beside a table writer that is killed and started again: the new writer
// empties the table at its start, after the agent has seen it take its lock, and guests
// log in (some again, with the same rows) before the agent looks again.  The rows that vanished are not removals: the
// node joins again, sends its new logins and no removal, and later removals are sent.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devsim/meshagent/agent.h"
#include "devsim/meshagent/wire.h"
#include "devsim/meshagent/writer.h"
#include "platform/db_owner.h"
#include "platform/util.h"
#include "tables/online.h"
#include "tests/support/device.h"
#include "tests/support/temp_device_root.h"

namespace {

constexpr char kTable[] = "/var/mem.db~auth-online";

struct recording_transport : meshagent::transport {
    std::vector<meshagent::change> rows; // of the table messages sent
    int hellos = 0;
    void publish(const std::string &topic, const void *data, size_t len) override
    {
        meshagent::table_message m;
        if (topic == "mesh/link/hello")
            hellos++;
        else if (topic == "mesh/link/table" && meshagent::decode(data, len, m))
            rows.insert(rows.end(), m.rows.begin(), m.rows.end());
    }
    void clear()
    {
        rows.clear();
        hellos = 0;
    }
    int removals() const
    {
        int n = 0;
        for (const meshagent::change &c : rows)
            n += c.removed;
        return n;
    }
    bool sent(const std::string &key) const
    {
        for (const meshagent::change &c : rows)
            if (c.key == key && !c.removed)
                return true;
        return false;
    }
};

bool add_user(db_table_t *tb, const std::string &ip, int mac)
{
    char mac_text[18];
    snprintf(mac_text, sizeof(mac_text), "02:00:00:00:00:%02X", mac & 0xff);
    db_val_t v[OL_COL_NUM];
    v[AUTH_OL_COL_TYPE] = db_str("Web");
    v[AUTH_OL_COL_USER_ID] = db_int(1);
    v[AUTH_OL_COL_USERNAME] = db_str("demo");
    v[AUTH_OL_COL_MAC] = db_str(mac_text);
    v[AUTH_OL_COL_IP] = db_str(ip.c_str());
    v[AUTH_OL_COL_INTF] = db_str("br0");
    v[AUTH_OL_COL_START_TIME] = db_str("2026-12-21 08:00:00");
    v[AUTH_OL_COL_LAST_CHECK] = db_int(5);
    v[AUTH_OL_COL_PPP_NOTIFY] = db_int(0);
    return tb->add(tb, v) != 0;
}

// Changes the table from a process of its own, as the node's writer does (the agent
// follows what other connections write).  The test process never opens the table.
bool in_child(const std::function<bool(db_table_t *)> &change)
{
    pid_t pid = fork();
    if (pid == 0) {
        db_table_t *tb = get_auth_ol_table();
        _exit(tb && change(tb) ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A writer: a child holding sentrad's lock until it is killed.
pid_t start_writer()
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!ipc_lock_nowait("sentrad"))
            _exit(1);
        for (;;)
            pause();
    }
    if (pid > 0 && !test_device::wait_until([&] { return meshagent::lock_holder("sentrad") == pid; }, 5000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void stop_writer(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(MeshAgentWriter, WriterKilledAndStartedAgainWhileGuestsLogInRemovesNobody)
{
    ASSERT_TRUE(in_child([](db_table_t *tb) { return tb->clear(tb) != 0; }));
    recording_transport out;
    uint64_t now = 10000;
    meshagent::agent a("025E00000201", out, [&] { return now; }, [&] { return now; }, [] { return 7LL; });
    auto sync = [&] { a.on_message("mesh.sync.table", kTable, sizeof(kTable)); };

    pid_t old_writer = start_writer();
    ASSERT_GT(old_writer, 0);
    ASSERT_TRUE(in_child([](db_table_t *tb) {
        return add_user(tb, "10.0.0.1", 1) && add_user(tb, "10.0.0.2", 2) && add_user(tb, "10.0.0.3", 3);
    }));
    sync();
    ASSERT_EQ(out.rows.size(), 3u);

    // Killed; the new writer takes its lock, and the agent looks before its start has
    // emptied the table.
    stop_writer(old_writer);
    pid_t new_writer = start_writer();
    ASSERT_GT(new_writer, 0);
    now += meshagent::agent::writer_check_ms;
    a.tick(now);
    EXPECT_EQ(out.hellos, 1) << "the new writer went unseen";

    // Its start empties the table; before the agent looks again a guest logs in, and a
    // login that the old writer had answered reaches the new one again (the same row).
    out.clear();
    ASSERT_TRUE(in_child([](db_table_t *tb) {
        return tb->clear(tb) && add_user(tb, "10.0.0.9", 9) && add_user(tb, "10.0.0.1", 1);
    }));
    now += 100;
    sync();
    EXPECT_EQ(out.removals(), 0) << "the emptied rows went out as removals";
    EXPECT_TRUE(out.sent("10.0.0.9"));
    EXPECT_EQ(out.hellos, 1) << "the node did not join again";

    // What the writer removes after that is a removal.
    out.clear();
    ASSERT_TRUE(in_child([](db_table_t *tb) {
        return add_user(tb, "10.0.0.10", 10) && tb->del_by(tb, AUTH_OL_COL_IP, db_str("10.0.0.9"));
    }));
    now += 100;
    sync();
    EXPECT_EQ(out.removals(), 1);
    EXPECT_TRUE(out.sent("10.0.0.10"));
    EXPECT_EQ(out.hellos, 0);
    stop_writer(new_writer);
}

} // namespace
