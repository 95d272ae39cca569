// The mesh of simulated devices (tools/device up --mesh N) for 3, 5 and 10 nodes, each
// figure beside a baseline of the same mesh in the same run:
//  - a login: "auth.request.auth" published on a satellite's broker, the time until its
//    row is in the on-line table of every node (sentrad's decision, the node's mesh
//    agent, the bridges, every other agent writing the row); rounds one after another,
//    each with an address of its own;
//  - the baseline: a bare round trip over one bridge of the same mesh, a message on the
//    satellite's broker carried to the router's broker and straight back (two bridge
//    hops, no agent, no table);
// median and 99th percentile of each, and their ratio; the login also split at the
// moment the satellite's sentrad asks for the table to be copied ("mesh.sync.table", the
// end of its handler: what comes after is the mesh's part, the spread).  The rounds of the two are interleaved.
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bus_client.h"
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

} // namespace

// Arguments: the node counts to measure (default 3 5 10).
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
    return ok ? 0 : 1;
}
