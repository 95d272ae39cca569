// The mesh agent beside the node's own writer of a copied table: while the agent writes
// a whole table that arrives (a node joining a mesh with 50,000 users on line) and reads
// it again for copy requests, logins of the node get in between its writes and wait for
// the store only briefly (beside a plain writer of as many rows, the baseline), and the
// table ends with every row of both.
#include <poll.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devsim/meshagent/agent.h"
#include "devsim/meshagent/wire.h"
#include "platform/db_owner.h"
#include "tables/online.h"
#include "tests/support/temp_device_root.h"

namespace {

using std::chrono::steady_clock;

constexpr int kUsers = 50000;
constexpr char kOther[] = "025E00000201";
// What a login may wait for the store beyond what it waits behind a plain writer of as
// many rows in pieces of the agent's size (the baseline, measured before, which also
// says how a loaded machine delays whoever holds the store): almost always at most the
// goal, never anything like a whole copy under one lock (which held logins 1.2 s here,
// longer under the sanitizers; one login of thousands on a loaded machine under the
// sanitizers waited 0.58 s behind the new agent).
constexpr double kGoalWaitMs = 50;
constexpr double kMostWaitMs = 800;

double ms_since(steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(steady_clock::now() - start).count();
}

double p99(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() * 99 / 100];
}

struct quiet_transport : meshagent::transport {
    void publish(const std::string &, const void *, size_t) override {}
};

std::string ip_of(int i, int net) { return "10." + std::to_string(net) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// The whole table of another node: kUsers rows, as its agent sends them.
std::string whole_table()
{
    meshagent::table_message m{"/var/mem.db~auth-online", kOther, true, false, {}};
    for (int i = 0; i < kUsers; i++) {
        std::string ip = ip_of(i, 1);
        char values[256];
        snprintf(values, sizeof(values),
                 "{\"type\":\"Web\",\"user id\":1,\"username\":\"demo\",\"mac\":\"02:00:00:%02X:%02X:%02X\","
                 "\"ip\":\"%s\",\"interface\":\"br0\",\"start time\":\"2026-12-21 08:00:00\",\"ppp notify\":0}",
                 (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, ip.c_str());
        m.rows.push_back({ip, 1000u + (uint64_t)i, kOther, false, values});
    }
    return meshagent::encode(m);
}

bool add_user(db_table_t *tb, const std::string &ip)
{
    db_val_t v[OL_COL_NUM];
    v[AUTH_OL_COL_TYPE] = db_str("Web");
    v[AUTH_OL_COL_USER_ID] = db_int(1);
    v[AUTH_OL_COL_USERNAME] = db_str("demo");
    v[AUTH_OL_COL_MAC] = db_str("02:00:00:00:00:01");
    v[AUTH_OL_COL_IP] = db_str(ip.c_str());
    v[AUTH_OL_COL_INTF] = db_str("br0");
    v[AUTH_OL_COL_START_TIME] = db_str("2026-12-21 08:00:00");
    v[AUTH_OL_COL_LAST_CHECK] = db_int(5);
    v[AUTH_OL_COL_PPP_NOTIFY] = db_int(0);
    return tb->add(tb, v) != 0;
}

// The node's agent, in a process of its own: takes the whole table, then answers a few
// copy requests (each reads the whole table again).
[[noreturn]] void run_agent(const std::string &whole)
{
    quiet_transport out;
    auto ms = [] {
        return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now().time_since_epoch())
            .count();
    };
    meshagent::agent a("025E00000101", out, ms, ms, [] { return 7LL; });
    a.on_message("mesh/from/table", whole.data(), whole.size());
    for (int i = 0; i < 5; i++) {
        const char request[] = "/var/mem.db~auth-online";
        a.on_message("mesh.sync.table", request, sizeof(request));
    }
    _exit(0);
}

// A plain writer of kUsers rows into a table of its own in the same database, in
// pieces as the agent's, the store left free after each as long as it was held.
const db_col_t kPlainCols[] = {{0, "ip", DB_COL_STR, 1, 16}, {1, "n", DB_COL_INT, 0, 0}};

bool plain_table(db_table_t *t) { return db_table_init("/var/mem.db", t, "baseline", kPlainCols, 2) != 0; }

[[noreturn]] void run_plain_writer()
{
    static db_table_t t;
    if (!plain_table(&t))
        _exit(1);
    for (int i = 0; i < kUsers;) {
        steady_clock::time_point start = steady_clock::now();
        if (!t.lock(&t))
            _exit(1);
        for (size_t n = 0; n < meshagent::table_io::piece_rows && i < kUsers; n++, i++) {
            std::string ip = ip_of(i, 3);
            db_val_t v[2] = {db_str(ip.c_str()), db_int(i)};
            if (!t.add(&t, v))
                _exit(1);
        }
        if (!t.unlock(&t))
            _exit(1);
        double held = ms_since(start);
        poll(nullptr, 0, std::max(1, (int)held));
    }
    _exit(0);
}

struct logins {
    std::vector<double> waits; // from asking for the store's lock until having it
    std::vector<int> seen;     // rows of the other writer seen by a login, each count once
    std::vector<std::string> ips;
};

// Logins one after another, 2 ms apart, while the child `writer` works; `written` says
// how many of its rows are in (with the store's lock held).
bool log_in_while(pid_t writer, db_table_t *tb, int net, const std::function<int()> &written, logins &out)
{
    int status = 0;
    while (waitpid(writer, &status, WNOHANG) == 0) {
        std::string ip = ip_of((int)out.ips.size(), net);
        steady_clock::time_point start = steady_clock::now();
        if (!tb->lock(tb))
            return false;
        out.waits.push_back(ms_since(start));
        int in = written();
        bool added = add_user(tb, ip);
        if (!tb->unlock(tb) || !added)
            return false;
        out.ips.push_back(ip);
        if (out.seen.empty() || out.seen.back() != in)
            out.seen.push_back(in);
        poll(nullptr, 0, 2);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(MeshAgentStore, LoginsWaitBrieflyWhileTheAgentWritesAndReadsFiftyThousandUsers)
{
    db_table_t *tb = get_auth_ol_table();
    ASSERT_NE(tb, nullptr);
    const std::string whole = whole_table();
    logins plain, during;
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0)
        run_plain_writer();
    static db_table_t baseline;
    ASSERT_TRUE(plain_table(&baseline));
    ASSERT_TRUE(log_in_while(writer, tb, 4, [&] { return baseline.count(&baseline); }, plain));
    ASSERT_TRUE(tb->clear(tb));

    pid_t agent = fork();
    ASSERT_GE(agent, 0);
    if (agent == 0)
        run_agent(whole);
    ASSERT_TRUE(log_in_while(agent, tb, 2, [&] { return tb->count(tb) - (int)during.ips.size(); }, during));
    const std::vector<double> &waits = during.waits;
    ASSERT_GE(waits.size(), 20u) << "the agent was done before the logins could overlap it";
    // The logins got in between the agent's writes, many times...
    int between = (int)std::count_if(during.seen.begin(), during.seen.end(), [](int n) { return n > 0 && n < kUsers; });
    EXPECT_GE(between, 10) << "rows seen: " << ::testing::PrintToString(during.seen);
    // ...and never waited long.
    double most = *std::max_element(waits.begin(), waits.end());
    double plain_most = *std::max_element(plain.waits.begin(), plain.waits.end());
    EXPECT_LT(p99(waits), kGoalWaitMs + 2 * p99(plain.waits))
        << waits.size() << " logins, the longest " << most << " ms; behind the plain writer 99% within "
        << p99(plain.waits) << " ms";
    EXPECT_LT(most, kMostWaitMs + 2 * plain_most)
        << waits.size() << " logins, 99% within " << p99(waits) << " ms; behind the plain writer at most "
        << plain_most << " ms";

    const std::vector<std::string> &logged_in = during.ips;
    EXPECT_EQ(tb->count(tb), kUsers + (int)logged_in.size());
    for (const std::string &ip : {ip_of(0, 1), ip_of(kUsers - 1, 1), logged_in.front(), logged_in.back()}) {
        row_ptr row(tb->find(tb, AUTH_OL_COL_IP, db_str(ip.c_str())));
        EXPECT_TRUE(row) << ip;
    }
    // A row that came from the mesh starts "last check" from this node's uptime.
    row_ptr copied(tb->find(tb, AUTH_OL_COL_IP, db_str(ip_of(17, 1).c_str())));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->values[AUTH_OL_COL_LAST_CHECK].i, 7);
}

} // namespace
