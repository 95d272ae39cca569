// The mesh of simulated devices (tools/device up --mesh N) for 3, 5 and 10 nodes, each
// figure beside a baseline of the same mesh in the same run:
//  - a login: "auth.request.auth" published on a satellite's broker, the time until its
//    row is in the on-line table of every node (sentrad's decision, the node's mesh
//    agent, the bridges, every other agent writing the row); rounds one after another,
//    each with an address of its own;
//  - the baseline: a bare round trip over one bridge of the same mesh, a message on the
//    satellite's broker carried to the router's broker and straight back (two bridge
//    hops, no agent, no table);
// median and 99th percentile of each, and their ratio.  The rounds of the two are
// interleaved.
#include <sqlite3.h>
#include <stdio.h>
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
        !router.subscribe("mesh/from/bench.ping"))
        return false;

    std::vector<double> login, trip;
    for (int r = 0; r < rounds; r++) {
        char ip[16], request[96];
        snprintf(ip, sizeof(ip), "10.2.%d.%d", r / 200, r % 200 + 1);
        snprintf(request, sizeof(request), "Web~demo~demo1234~02:00:00:02:%02X:%02X~%s~b%d", r / 200, r % 200, ip, r);
        steady::time_point start = steady::now();
        satellite.publish("auth.request.auth", request, strlen(request) + 1);
        for (auto &t : tables)
            while (!t->holds(ip))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        login.push_back(ms(steady::now() - start));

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
    double tm = percentile(trip, 0.5), t99 = percentile(trip, 0.99);
    printf("%5d  %10.2f %10.2f   %10.2f %10.2f   %7.2f %7.2f\n", nodes, lm, l99, tm, t99, lm / tm, l99 / t99);
    fflush(stdout);
    return true;
}

} // namespace

int main()
{
    printf("login on a satellite -> its row on every node, against a bare bridge round trip (ms, %d rounds)\n",
           rounds);
    printf("nodes  login med   login p99   trip med   trip p99    ratio med  ratio p99\n");
    fflush(stdout);
    bool ok = true;
    for (int nodes : {3, 5, 10})
        ok = measure(nodes) && ok;
    return ok ? 0 : 1;
}
