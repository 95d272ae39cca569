// The mesh of simulated devices (tools/device up --mesh N), each figure beside a baseline
// of the same mesh in the same run.
//
// Spread, for 3, 5 and 10 nodes (or the node counts given):
//  - a login: "auth.request.auth" published on a satellite's broker, the time until its
//    row is in the on-line table of every node (sentrad's decision, the node's mesh
//    agent, the bridges, every other agent writing the row); rounds one after another,
//    each with an address of its own;
//  - the baseline: a bare round trip over one bridge of the same mesh, a message on the
//    satellite's broker carried to the router's broker and straight back (two bridge
//    hops, no agent, no table);
// median and 99th percentile of each, and their ratio; the login also split at the
// moment the satellite's sentrad asks for the table to be copied ("mesh.sync.table", the
// end of its handler: what comes after is the mesh's part, the spread).  The rounds of
// the two are interleaved.
//
// Join, on 3 nodes: the last node goes down, 50,000 users are on line on the others, and
// the node comes back:
//  - the time from its runner's start, and from its return (node up, every bridge
//    connected; the copy may be done by then), until its table holds every row and until
//    its portal module holds every user, against the time the bench takes to write the
//    same rows into a table once (one transaction);
//  - the peak memory of its agent during the join, against an agent that holds the same
//    table after copying it (the router's) and the same agent on the empty mesh;
//  - the longest wait for the store's write lock on any node (what a login waits for)
//    during the join, against the same on the idle mesh.
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/sqlite_conn.h"
#include "tests/support/bus_client.h"
#include "tests/support/device.h"
#include "tests/support/mesh.h"

namespace {

using steady = std::chrono::steady_clock;
constexpr int rounds = 100;

struct db_ptr {
    explicit db_ptr(const std::string &file)
    {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(db, 1000);
        sqlite3_prepare_v2(db, "SELECT 1 FROM \"auth-online\" WHERE ip = ?1", -1, &has, nullptr);
    }
    ~db_ptr()
    {
        sqlite3_finalize(has);
        sqlite3_close(db);
    }
    bool holds(const std::string &ip)
    {
        sqlite3_bind_text(has, 1, ip.c_str(), -1, SQLITE_TRANSIENT);
        bool found = sqlite3_step(has) == SQLITE_ROW;
        sqlite3_reset(has);
        return found;
    }
    sqlite3 *db = nullptr;
    sqlite3_stmt *has = nullptr;
};

double ms(steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t at = std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5));
    return v[at];
}

bool measure(int nodes)
{
    test_mesh::mesh net;
    std::string why;
    if (!net.up(nodes, &why)) {
        fprintf(stderr, "mesh of %d: %s\n", nodes, why.c_str());
        return false;
    }
    std::vector<std::unique_ptr<db_ptr>> tables;
    for (int i = 1; i <= nodes; i++)
        tables.push_back(std::make_unique<db_ptr>(net.node(i) + "/var/mem.db"));
    testsupport::BusClient satellite(net.bus_socket(2)), router(net.bus_socket(1));
    if (!satellite.connected() || !router.connected() || !satellite.subscribe("mesh/from/bench.back") ||
        !satellite.subscribe("mesh.sync.table") ||
        !router.subscribe("mesh/from/bench.ping"))
        return false;

    std::vector<double> login, spread, trip;
    for (int r = 0; r < rounds; r++) {
        char ip[16], request[96];
        snprintf(ip, sizeof(ip), "10.2.%d.%d", r / 200, r % 200 + 1);
        snprintf(request, sizeof(request), "Web~demo~demo1234~02:00:00:02:%02X:%02X~%s~b%d", r / 200, r % 200, ip, r);
        steady::time_point start = steady::now();
        satellite.publish("auth.request.auth", request, strlen(request) + 1);
        // sentrad's handler is done when it asks for the table to be copied: the mesh's
        // part starts there.
        if (!satellite.wait_for("mesh.sync.table", std::chrono::seconds(5)))
            return false;
        steady::time_point own = steady::now();
        for (auto &t : tables)
            while (!t->holds(ip))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        login.push_back(ms(steady::now() - start));
        spread.push_back(ms(steady::now() - own));

        start = steady::now();
        satellite.publish("mesh/link/bench.ping", "x");
        if (!router.wait_for("mesh/from/bench.ping", std::chrono::seconds(5)))
            return false;
        router.publish("mesh/link/bench.back", "x");
        if (!satellite.wait_for("mesh/from/bench.back", std::chrono::seconds(5)))
            return false;
        trip.push_back(ms(steady::now() - start));
    }
    double lm = percentile(login, 0.5), l99 = percentile(login, 0.99);
    double sm = percentile(spread, 0.5), s99 = percentile(spread, 0.99);
    double tm = percentile(trip, 0.5), t99 = percentile(trip, 0.99);
    printf("%5d  %9.2f %9.2f  %9.2f %9.2f  %9.2f %9.2f  %8.2f %8.2f  %8.2f %8.2f\n", nodes, lm, l99, sm, s99, tm,
           t99, lm / tm, l99 / t99, sm / tm, s99 / t99);
    fflush(stdout);
    return true;
}

constexpr int join_users = 50000;

// How long a writer of a node's store waits for its write lock now (the bench's own
// connection, waiting as the platform's do); -1 when the store cannot be used.
struct store_probe {
    explicit store_probe(const std::string &file)
    {
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
        } else {
            host_sqlite::wait_when_busy(db, host_sqlite::kBusyTimeoutMs);
        }
    }
    ~store_probe() { sqlite3_close(db); }
    double wait_ms()
    {
        steady::time_point start = steady::now();
        if (!db || sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return -1;
        double waited = ms(steady::now() - start);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return waited;
    }
    sqlite3 *db = nullptr;
};

long long table_rows(const test_mesh::mesh &net, int i)
{
    std::vector<std::string> n = test_device::query_file(net.node(i) + "/var/mem.db", "SELECT count(*) FROM \"auth-online\"");
    return n.empty() ? -1 : atoll(n[0].c_str());
}

// A line of /proc/<agent of node i>/status ("VmRSS", "VmHWM") in MiB; -1 when unknown.
double agent_mib(const test_mesh::mesh &net, int i, const char *field)
{
    std::string pid = test_device::read_text(net.node(i) + "/run/meshagent.pid");
    std::string status = test_device::read_text("/proc/" + std::to_string(atoi(pid.c_str())) + "/status");
    size_t at = status.find(std::string("\n") + field + ":");
    return at == std::string::npos ? -1 : atof(status.c_str() + at + strlen(field) + 2) / 1024.0;
}

// Writes the users into node i's table in one transaction; the time it took, -1 on failure.
double fill(const test_mesh::mesh &net, int i)
{
    sqlite3 *db = nullptr;
    std::string file = net.node(i) + "/var/mem.db";
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    sqlite3_stmt *add = nullptr;
    steady::time_point start = steady::now();
    ok = ok && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db,
                            "INSERT INTO \"auth-online\" (type, \"user id\", username, mac, ip, interface, "
                            "\"start time\", \"last check\", \"ppp notify\") VALUES ('onekey', 0, '', ?1, ?2, 'br0', "
                            "'2026-12-21 08:00:00', 1, 0)",
                            -1, &add, nullptr) == SQLITE_OK;
    for (int u = 0; ok && u < join_users; u++) {
        char mac[18], ip[16];
        snprintf(mac, sizeof(mac), "02:00:01:%02X:%02X:%02X", (u >> 16) & 0xff, (u >> 8) & 0xff, u & 0xff);
        snprintf(ip, sizeof(ip), "10.%d.%d.%d", 100 + u / 62500, u / 250 % 250, u % 250 + 1);
        ok = sqlite3_bind_text(add, 1, mac, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_text(add, 2, ip, -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(add) == SQLITE_DONE;
        sqlite3_reset(add);
    }
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    double took = ms(steady::now() - start);
    sqlite3_finalize(add);
    sqlite3_close(db);
    return ok ? took : -1;
}

bool wait_rows(const test_mesh::mesh &net, int i, long long rows, steady::duration most)
{
    steady::time_point end = steady::now() + most;
    while (table_rows(net, i) != rows)
        if (steady::now() > end)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

bool join(int nodes)
{
    test_mesh::mesh net;
    std::string why;
    if (!net.up(nodes, &why)) {
        fprintf(stderr, "mesh of %d: %s\n", nodes, why.c_str());
        return false;
    }
    const int last = nodes;
    double empty_mib = agent_mib(net, last, "VmRSS");
    // The idle mesh: the store's waits, 100 looks at every node.
    std::vector<double> idle;
    {
        std::vector<std::unique_ptr<store_probe>> probes;
        for (int i = 1; i <= nodes; i++)
            probes.push_back(std::make_unique<store_probe>(net.node(i) + "/var/mem.db"));
        for (int r = 0; r < 100; r++) {
            for (auto &p : probes)
                idle.push_back(p->wait_ms());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The users on line, copied to every node; then the last node goes.
    double fill_ms = fill(net, 1);
    testsupport::BusClient router(net.bus_socket(1));
    const char request[] = "/var/mem.db~auth-online";
    if (fill_ms < 0 || !router.connected() || !router.publish("mesh.sync.table", request, sizeof(request))) {
        fprintf(stderr, "join: cannot put %d users on line\n", join_users);
        return false;
    }
    for (int i = 2; i <= nodes; i++)
        if (!wait_rows(net, i, join_users, std::chrono::seconds(60))) {
            fprintf(stderr, "join: node %d has %lld of %d rows\n", i, table_rows(net, i), join_users);
            return false;
        }
    double holding_mib = agent_mib(net, 1, "VmRSS");
    if (net.run("tools/device down " + net.node(last)).status != 0)
        return false;

    // The store's waits on every node during the join (the joining node's once it is up).
    std::atomic<bool> joining{true}, node_up{false};
    std::mutex mu;
    std::vector<double> during;
    std::thread looker([&] {
        std::vector<std::unique_ptr<store_probe>> probes;
        for (int i = 1; i < last; i++)
            probes.push_back(std::make_unique<store_probe>(net.node(i) + "/var/mem.db"));
        bool with_last = false;
        while (joining) {
            if (node_up && !with_last) {
                probes.push_back(std::make_unique<store_probe>(net.node(last) + "/var/mem.db"));
                with_last = true;
            }
            for (auto &p : probes) {
                double w = p->wait_ms();
                std::lock_guard<std::mutex> hold(mu);
                if (w >= 0)
                    during.push_back(w);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    steady::time_point launched = steady::now();
    bool up = net.up_again(&why);
    steady::time_point is_up = steady::now();
    node_up = true;
    double table_ms = -1, module_ms = -1, up_ms = ms(is_up - launched);
    if (up && wait_rows(net, last, join_users, std::chrono::seconds(60))) {
        table_ms = ms(steady::now() - is_up);
        steady::time_point end = steady::now() + std::chrono::seconds(60);
        while (net.module_ips(last).size() != (size_t)join_users && steady::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (steady::now() < end)
            module_ms = ms(steady::now() - is_up);
    }
    joining = false;
    looker.join();
    double peak_mib = agent_mib(net, last, "VmHWM");
    if (!up || table_ms < 0 || module_ms < 0 || !net.same_rows()) {
        fprintf(stderr, "join: %s\n", up ? net.describe().c_str() : why.c_str());
        return false;
    }
    double idle_most = percentile(idle, 1.0), idle_med = percentile(idle, 0.5);
    double most = percentile(during, 1.0), p99 = percentile(during, 0.99);
    printf("\nnode %d joins a mesh of %d with %d users on line (ms; the runner took %.0f ms to bring it up)\n", last,
           nodes, join_users, up_ms);
    printf("  after the runner: table equal %7.0f  module holds all %7.0f\n", table_ms, module_ms);
    printf("  from its start:   table equal %7.0f  module holds all %7.0f  baseline: the rows written once %5.0f  "
           "ratios %5.1f %5.1f\n",
           up_ms + table_ms, up_ms + module_ms, fill_ms, (up_ms + table_ms) / fill_ms, (up_ms + module_ms) / fill_ms);
    printf("  agent peak %6.1f MiB  baseline: an agent holding the table %6.1f MiB, on the empty mesh %5.1f MiB  "
           "ratios %4.2f %4.2f\n",
           peak_mib, holding_mib, empty_mib, peak_mib / holding_mib, peak_mib / empty_mib);
    printf("  store wait during the join: most %6.2f p99 %6.2f (%zu looks)  baseline idle: most %6.2f median %6.2f  "
           "ratio most/most %5.1f\n",
           most, p99, during.size(), idle_most, idle_med, most / idle_most);
    fflush(stdout);
    return true;
}

} // namespace

// Arguments: the node counts to measure the spread on (default 3 5 10); the join is
// measured on 3 nodes.
int main(int argc, char **argv)
{
    printf("login on a satellite -> its row on every node, against a bare bridge round trip (ms, %d rounds)\n",
           rounds);
    printf("  login: publish -> row on every node; spread: the satellite's mesh.sync.table -> row on\n"
           "  every node; trip: a bare bridge round trip; the ratios are to the trip\n");
    printf("nodes  login med login p99  sprd med  sprd p99  trip med  trip p99  login/t  l99/t99  sprd/t  s99/t99\n");
    fflush(stdout);
    std::vector<int> counts;
    for (int i = 1; i < argc; i++)
        counts.push_back(atoi(argv[i]));
    if (counts.empty())
        counts = {3, 5, 10};
    bool ok = true;
    for (int nodes : counts)
        ok = nodes >= 2 && nodes <= 50 && measure(nodes) && ok;
    return join(3) && ok ? 0 : 1;
}
