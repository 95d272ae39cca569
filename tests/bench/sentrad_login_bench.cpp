// sentrad under load, each figure beside a baseline of the same run:
//  - logins end to end through the whole portal path ("portal.request.auth" ->
//    portal_auth -> "auth.request.auth" -> row, module, limits, notice received by the
//    portal web server), one-key and password, 1,000 a round, beside a bare baseline
//    doing the steps no login can do without, one after the other (one insert, one
//    module call, one bus round trip, one local HTTP request); the old mode
//    (BM_LoginEndToEnd: "auth.request.auth" published directly, 5 x 1,000) stays, as does
//    the table store's raw insert rate into "auth-online" (BM_StoreInsert);
//  - one timer run with 10,000 users on line on 1,000 time-limited accounts, beside an
//    empty timer run and beside the same work written as plain SQL on connections of
//    its own;
//  - sentrad's memory with those users on line: resident and anonymous once idle, and
//    its own memory (anonymous and private dirty pages outside shared libraries) right
//    after the logins, 10 s later, right after 1,000 HTTPS clients and 10 s after those.
// Rounds (five each, min and median) are interleaved in a random order.  Options
// (tests/support/bench_options.h): --users=N users on line instead of 10,000 (on N/10
// accounts), --folder=DIR for the device root (a tmpfs such as /dev/shm holds "/var" as
// the device does; the default /tmp, or /var/tmp, is disk).
// Targets: 2,000 logins per second and at most 1.5 x the bare baseline; a timer run
// within 50 ms at 10,000 users and 250 ms at 50,000; own memory at most 4 MiB at 10,000
// users and 8 MiB at 50,000, and back under that within 10 s.
#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "platform/db_owner.h"
#include "platform/devroot.h"
#include "platform/host/sim_clock.h"
#include "platform/util.h"
#include "sentrad/acct_list.h"
#include "sentrad/sentrad.h"
#include "tables/account.h"
#include "platform/https.h"
#include "sentrad/adapter.h"
#include "tables/online.h"
#include "tests/support/bench_options.h"
#include "tests/support/bench_pairs.h"
#include "tests/support/bus_client.h"
#include "tests/support/device.h"
#include "tests/support/portal_module.h"

namespace {

int g_online = 10000;  // users on line (--users)
int g_accounts = 1000; // time-limited accounts they are spread over
constexpr int kBatch = 1000; // logins per iteration

test_device::device dev;

struct address {
    char mac[18];
    char ip[16];
};

// Distinct addresses: the users already on line in 10.0.0.0/10, later ones above.
address address_of(int n, int net)
{
    address a;
    snprintf(a.mac, sizeof a.mac, "02:%02X:00:%02X:%02X:%02X", net, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    snprintf(a.ip, sizeof a.ip, "10.%d.%d.%d", net + ((n >> 16) & 0x3f), (n >> 8) & 0xff, n & 0xff);
    return a;
}

// Fills "auth-online" with `count` users; every tenth of them of one of `accounts` (ids
// from `first_id`), or none when `accounts` is 0.
void fill_online(int count, int accounts, int first_id, int last_check)
{
    std::vector<address> addrs;
    for (int n = 0; n < count; n++)
        addrs.push_back(address_of(n, 0));
    std::vector<db_val_t> rows;
    for (int n = 0; n < count; n++) {
        db_val_t v[OL_COL_NUM] = {};
        v[AUTH_OL_COL_TYPE] = db_str("Web");
        v[AUTH_OL_COL_USER_ID] = db_int(accounts ? first_id + n / (count / accounts) : 0);
        v[AUTH_OL_COL_USERNAME] = db_str("");
        v[AUTH_OL_COL_MAC] = db_str(addrs[n].mac);
        v[AUTH_OL_COL_IP] = db_str(addrs[n].ip);
        v[AUTH_OL_COL_INTF] = db_str("br0");
        v[AUTH_OL_COL_START_TIME] = db_str("2024-03-05 10:00:00");
        v[AUTH_OL_COL_LAST_CHECK] = db_int(last_check);
        rows.insert(rows.end(), v, v + OL_COL_NUM);
    }
    if (!g_online_tb->add_multi(g_online_tb, rows.data(), count))
        abort();
}

// Adds `count` accounts of 10,000 hours each; the id of the first.
int fill_accounts(int count)
{
    for (int n = 0; n < count; n++) {
        std::string name = "acct" + std::to_string(n);
        db_val_t v[AUTH_ACCT_COL_NUM] = {};
        v[AUTH_ACCT_COL_ENABLED] = db_int(1);
        v[AUTH_ACCT_COL_USERNAME] = db_str(name.c_str());
        v[AUTH_ACCT_COL_PASSWORD] = db_str("pw");
        v[AUTH_ACCT_COL_REMARK] = db_str("");
        v[AUTH_ACCT_COL_PERIOD_TYPE] = db_int(AUTH_ACCT_PERIOD_TYPE_PERIOD);
        v[AUTH_ACCT_COL_PERIOD] = db_str("10000");
        if (!g_acct_tb->add(g_acct_tb, v))
            abort();
    }
    row_ptr first(g_acct_tb->find(g_acct_tb, AUTH_ACCT_COL_USERNAME, db_str("acct0")));
    return first ? first->id : -1;
}

void open_all_tables()
{
    if (!open_tables())
        abort();
}

void clear_tables()
{
    g_acct_tb->clear(g_acct_tb);
    g_online_tb->clear(g_online_tb);
    reload_account(nullptr, nullptr, 0);
}

// Baseline of the logins: one row added to "auth-online" through the store.
void BM_StoreInsert(benchmark::State &state)
{
    open_all_tables();
    clear_tables();
    fill_online(g_online, 0, 0, 0);
    int n = 0;
    for (auto _ : state) {
        address a = address_of(n++, 128);
        db_val_t v[OL_COL_NUM] = {};
        v[AUTH_OL_COL_TYPE] = db_str("Web");
        v[AUTH_OL_COL_USERNAME] = db_str("");
        v[AUTH_OL_COL_MAC] = db_str(a.mac);
        v[AUTH_OL_COL_IP] = db_str(a.ip);
        v[AUTH_OL_COL_INTF] = db_str("br0");
        v[AUTH_OL_COL_START_TIME] = db_str(get_datetime_str());
        if (!g_online_tb->add(g_online_tb, v))
            state.SkipWithError("insert refused");
    }
    state.SetItemsProcessed(state.iterations());
    clear_tables();
}

// One run of the one-minute timer's work; the uptime moves on a minute between runs.
void run_timer(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        sim_clock_shift_uptime(61);
        last_check = 0;
        state.ResumeTiming();
        timer_handler(nullptr, nullptr, 0);
    }
}

void BM_TimerEmpty(benchmark::State &state)
{
    open_all_tables();
    clear_tables();
    run_timer(state);
}

// The venue of the timer runs: every user on line on a time-limited account.  Made once
// and kept while the timer benchmarks take turns (the empty run clears it).
int venue()
{
    static int first = -1;
    if (first < 0 || g_online_tb->count(g_online_tb) != g_online) {
        open_all_tables();
        clear_tables();
        first = fill_accounts(g_accounts);
        fill_online(g_online, g_accounts, first, (int)get_sys_uptime());
        reload_account(nullptr, nullptr, 0);
    }
    return first;
}

void BM_TimerVenue(benchmark::State &state)
{
    int first = venue();
    row_ptr before(g_acct_tb->get(g_acct_tb, first));
    run_timer(state);
    row_ptr acct(g_acct_tb->get(g_acct_tb, first));
    if (!before || !acct || acct->values[AUTH_ACCT_COL_USED_TIME].i <= before->values[AUTH_ACCT_COL_USED_TIME].i)
        state.SkipWithError("no time was charged");
}

// The same work as plain SQL: the time-limited accounts, their users' seconds summed
// per account, each account's "used time" written, every "last check" set, the enabled
// accounts read again (the account list) and the expiry scan's accounts read.
struct plain_sql {
    sqlite3 *auth = nullptr, *mem = nullptr;

    plain_sql()
    {
        if (sqlite3_open(dev_path("/etc/db/auth.db").c_str(), &auth) != SQLITE_OK ||
            sqlite3_open(dev_path("/var/mem.db").c_str(), &mem) != SQLITE_OK)
            abort();
        for (sqlite3 *db : {auth, mem}) {
            sqlite3_busy_timeout(db, 15000);
            sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        }
    }
    ~plain_sql()
    {
        sqlite3_close(auth);
        sqlite3_close(mem);
    }

    static sqlite3_stmt *prepare(sqlite3 *db, const char *sql)
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            abort();
        return stmt;
    }

    // Reads every column of every row, as the store's rows carry them.
    static void read_rows(sqlite3_stmt *stmt)
    {
        int64_t sum = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(stmt); c++)
                sum += sqlite3_column_type(stmt, c) == SQLITE_TEXT ? sqlite3_column_bytes(stmt, c)
                                                                    : sqlite3_column_int(stmt, c);
        benchmark::DoNotOptimize(sum);
        sqlite3_finalize(stmt);
    }

    void run(int64_t now)
    {
        std::map<int, int64_t> used;
        sqlite3_stmt *accts = prepare(auth, "SELECT id, \"used time\" FROM \"auth-account\" WHERE \"period type\" = 2");
        while (sqlite3_step(accts) == SQLITE_ROW)
            used[sqlite3_column_int(accts, 0)] = sqlite3_column_int(accts, 1);
        sqlite3_finalize(accts);
        sqlite3_exec(auth, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt *sums = prepare(mem, "SELECT \"user id\", sum(?1 - \"last check\") FROM \"auth-online\" "
                                          "WHERE \"user id\" > 0 GROUP BY \"user id\"");
        sqlite3_bind_int64(sums, 1, now);
        sqlite3_stmt *set = prepare(auth, "UPDATE \"auth-account\" SET \"used time\" = ?1 WHERE id = ?2");
        while (sqlite3_step(sums) == SQLITE_ROW) {
            auto acct = used.find(sqlite3_column_int(sums, 0));
            if (acct == used.end() || sqlite3_column_int64(sums, 1) <= 0)
                continue;
            sqlite3_bind_int64(set, 1, acct->second + sqlite3_column_int64(sums, 1));
            sqlite3_bind_int(set, 2, acct->first);
            sqlite3_step(set);
            sqlite3_reset(set);
        }
        sqlite3_finalize(sums);
        sqlite3_finalize(set);
        sqlite3_stmt *stamp = prepare(mem, "UPDATE \"auth-online\" SET \"last check\" = ?1");
        sqlite3_bind_int64(stamp, 1, now);
        sqlite3_step(stamp);
        sqlite3_finalize(stamp);
        read_rows(prepare(auth, "SELECT * FROM \"auth-account\" WHERE \"on\" = 1 ORDER BY id"));
        sqlite3_exec(auth, "COMMIT", nullptr, nullptr, nullptr);
        read_rows(prepare(auth, "SELECT * FROM \"auth-account\" WHERE \"on\" > 0 AND "
                                "(\"period type\" = 3 OR \"period type\" = 2) ORDER BY id"));
    }
};

void BM_TimerPlainSql(benchmark::State &state)
{
    venue();
    plain_sql sql;
    for (auto _ : state) {
        state.PauseTiming();
        sim_clock_shift_uptime(61);
        state.ResumeTiming();
        sql.run(get_sys_uptime());
    }
}

// Counts the notices the portal web server has recorded, reading only what is new.
class notice_counter {
public:
    explicit notice_counter(std::string path) : path_(std::move(path)) {}
    size_t count()
    {
        std::ifstream in(path_, std::ios::binary);
        in.seekg((std::streamoff)offset_);
        char chunk[65536];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            std::streamsize got = in.gcount();
            for (std::streamsize i = 0; i < got; i++)
                lines_ += chunk[i] == '\n';
            offset_ += (size_t)got;
        }
        return lines_;
    }

private:
    std::string path_;
    size_t offset_ = 0;
    size_t lines_ = 0;
};

// A size of a process in KiB from /proc ("VmRSS", all resident pages; "RssAnon", the
// process's own pages without the mapped files and libraries).
long status_kib(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return atol(line.c_str() + field.size() + 1);
    return -1;
}

// A process's own memory in KiB: over every mapping but those of shared library files,
// its anonymous pages and its private dirty pages (/proc/<pid>/smaps; a page that is
// both counts once).  The same sums over every mapping are in smaps_rollup.
long own_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    long total = 0, anon = 0, dirty = 0;
    bool library = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && isxdigit((unsigned char)line[0]) && line.find('-') < line.find(' ')) {
            total += std::max(anon, dirty);
            anon = dirty = 0;
            library = line.find(".so") != std::string::npos;
        } else if (!library && line.compare(0, 10, "Anonymous:") == 0) {
            anon = atol(line.c_str() + 10);
        } else if (!library && line.compare(0, 14, "Private_Dirty:") == 0) {
            dirty = atol(line.c_str() + 14);
        }
    }
    return total + std::max(anon, dirty);
}

// `clients` HTTPS clients of the redirect server (port 4434), eight at a time, each
// asking for a page and reading the answer (the redirect) to its end; the number
// answered.
int tls_flood(int clients)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return 0;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    std::atomic<int> next{0}, answered{0};
    auto client = [&] {
        while (next.fetch_add(1) < clients) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(4434);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            SSL *ssl = SSL_new(ctx);
            if (fd >= 0 && ssl && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
                SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
                static const char request[] = "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n";
                SSL_write(ssl, request, sizeof request - 1);
                char buf[4096];
                int got = 0, n;
                while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
                    got += n;
                if (got > 0)
                    answered++;
            }
            SSL_free(ssl);
            if (fd >= 0)
                close(fd);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back(client);
    for (std::thread &t : threads)
        t.join();
    SSL_CTX_free(ctx);
    return answered.load();
}

// CPU time a process has used, in clock ticks; -1 when it is gone.
long long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string skip;
    for (int i = 3; i < 14; i++) // state .. cmajflt
        fields >> skip;
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

// Waits (up to 10 s) until a process has used no CPU for 300 ms.
void wait_idle(pid_t pid)
{
    long long last = cpu_ticks(pid);
    int quiet = 0;
    for (int waited = 0; waited < 10000 && quiet < 3; waited += 100) {
        usleep(100 * 1000);
        long long now = cpu_ticks(pid);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

// The running device of the login benchmarks: the portal web server, sentrad (started
// once, with the venue's accounts in its list) and the module, shared by every round.
struct login_rig {
    bool ready = false;
    pid_t web = -1, sentrad = -1;
    portal_module_fixture module;
    std::unique_ptr<testsupport::BusClient> bus;
    std::unique_ptr<notice_counter> notices;
    long rss_start = 0, anon_start = 0, own_start = 0;
    int n = 0; // number of the next login's address

    // Empty string when the rig runs, else why not.
    std::string start()
    {
        if (ready)
            return "";
        open_all_tables();
        clear_tables();
        fill_accounts(g_accounts);
        dev.set_config("portal.enable", "0");
        web = dev.start_program("portal_web", "portal_web/portal_web");
        if (web < 0 || !dev.wait_output(web, "listening"))
            return "no portal web server";
        std::string why;
        sentrad = dev.start_sentrad(&why);
        if (sentrad < 0 || !module.prepare() || !module.load())
            return "no sentrad or module: " + why;
        rss_start = status_kib(sentrad, "VmRSS");
        anon_start = status_kib(sentrad, "RssAnon");
        own_start = own_kib(sentrad);
        bus.reset(new testsupport::BusClient(dev.bus_socket()));
        notices.reset(new notice_counter(dev.path("/var/log/webstub.log")));
        ready = true;
        return "";
    }

    // The users on line before a round: the venue's, without the logins of earlier rounds.
    void venue_on_line()
    {
        g_online_tb->delete_where(g_online_tb, "`mac` LIKE '02:40:%'"); // address_of(n, 64)
        if (g_online_tb->count(g_online_tb) != g_online) {
            g_online_tb->clear(g_online_tb);
            fill_online(g_online, 0, 0, 0);
        }
    }

    // Publishes `count` logins, each made by `request` from its address and number, and
    // waits for their notices; false (with the reason) when they do not all come.
    bool logins(benchmark::State &state, const char *topic, int count,
                const std::function<std::string(const address &, int)> &request, double *publish_s)
    {
        auto start = std::chrono::steady_clock::now();
        size_t want = notices->count() + (size_t)count;
        for (int i = 0; i < count; i++, n++)
            bus->publish(topic, request(address_of(n, 64), n));
        *publish_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (test_device::wait_until([&] { return notices->count() >= want; }, 60000))
            return true;
        state.SkipWithError("notices missing");
        return false;
    }

    // Accepted login notices so far.
    size_t accepted() const
    {
        std::istringstream all(test_device::read_text(dev.path("/var/log/webstub.log")));
        size_t count = 0;
        for (std::string line; std::getline(all, line);)
            count += line.find("msg=portal.auth.result&data=0~b") != std::string::npos;
        return count;
    }

    void stop()
    {
        if (ready)
            module.remove();
    }
};

login_rig rig;

std::string onekey_request(const address &a, int n)
{
    return std::string("onekey~x~x~") + a.mac + "~" + a.ip + "~b" + std::to_string(n);
}

// The old mode: requests published as "auth.request.auth" (what portal_auth would
// publish), 5 x 1,000 logins on top of the venue's users, and sentrad's memory.
void BM_LoginEndToEnd(benchmark::State &state)
{
    std::string why = rig.start();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    rig.venue_on_line();
    const size_t accepted_before = rig.accepted();
    double publish_s = 0;
    for (auto _ : state) {
        if (!rig.logins(state, "auth.request.auth", kBatch, onekey_request, &publish_s))
            break;
    }
    // Every login was accepted (a refusal would be measured as well).
    if (rig.accepted() - accepted_before != (size_t)(state.iterations() * kBatch))
        state.SkipWithError("a login was refused");
    pid_t sentrad = rig.sentrad;
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["publish_ms"] = publish_s * 1000 / (double)state.iterations();
    state.counters["rss_burst_KiB"] = (double)status_kib(sentrad, "VmRSS");
    const long own_burst = own_kib(sentrad);
    wait_idle(sentrad);
    state.counters["rss_start_KiB"] = (double)rig.rss_start;
    state.counters["rss_KiB"] = (double)status_kib(sentrad, "VmRSS");
    state.counters["anon_start_KiB"] = (double)rig.anon_start;
    state.counters["anon_KiB"] = (double)status_kib(sentrad, "RssAnon");
    state.counters["users_on_line"] = (double)g_online_tb->count(g_online_tb);
    // sentrad's own memory: at start, right after the logins, 10 s later; right after
    // a flood of 1,000 HTTPS clients, and 10 s after it.
    state.counters["own_start_KiB"] = (double)rig.own_start;
    state.counters["own_burst_KiB"] = (double)own_burst;
    sleep(10);
    state.counters["own_10s_KiB"] = (double)own_kib(sentrad);
    state.counters["tls_answered"] = tls_flood(1000);
    state.counters["own_tls_KiB"] = (double)own_kib(sentrad);
    sleep(10);
    state.counters["own_tls_10s_KiB"] = (double)own_kib(sentrad);
}

// Logins through the whole portal path, as the portal web server hands them on:
// "portal.request.auth" without the type, portal_auth picks it from "ad.type" and
// "portal.webauth.type" and publishes "auth.request.auth", then req_auth (row, module,
// limits) and the notice.  One round: 1,000 logins on top of the venue's users.
void portal_logins(benchmark::State &state, bool password)
{
    std::string why = rig.start();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    dev.set_config("ad.enable", "1");
    dev.set_config("ad.type", "1");                              // local push
    dev.set_config("portal.webauth.type", password ? "1" : "2"); // password / one key
    rig.venue_on_line();
    const size_t accepted_before = rig.accepted();
    auto request = [&](const address &a, int n) {
        std::string who = password ? "acct" + std::to_string(n % g_accounts) + "~pw" : std::string("x~x");
        return who + "~" + a.mac + "~" + a.ip + "~b" + std::to_string(n);
    };
    double publish_s = 0;
    for (auto _ : state) {
        if (!rig.logins(state, "portal.request.auth", kBatch, request, &publish_s))
            break;
    }
    if (rig.accepted() - accepted_before != (size_t)(state.iterations() * kBatch))
        state.SkipWithError("a login was refused");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PortalLoginOneKey(benchmark::State &state) { portal_logins(state, false); }
void BM_PortalLoginPassword(benchmark::State &state) { portal_logins(state, true); }

// The bare baseline of a login: the steps no login can do without, done one after the
// other directly: one insert into "auth-online" on a connection of its own, one module
// call (the kernel adapter's authorisation), one bus round trip through the broker and
// one HTTP request to the local web server.
void BM_LoginBare(benchmark::State &state)
{
    std::string why = rig.start();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    rig.venue_on_line();
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_open(dev_path("/var/mem.db").c_str(), &db) != SQLITE_OK)
        abort();
    sqlite3_busy_timeout(db, 15000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO \"auth-online\" (\"type\", \"user id\", \"username\", \"mac\", \"ip\", "
                           "\"interface\", \"start time\", \"last check\", \"ppp notify\") "
                           "VALUES ('Web', 0, '', ?1, ?2, 'br0', ?3, ?4, 0)",
                           -1, &insert, nullptr) != SQLITE_OK)
        abort();
    testsupport::BusClient echo(dev.bus_socket());
    if (!echo.subscribe("bench.bare")) {
        state.SkipWithError("no bus");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++, rig.n++) {
            address a = address_of(rig.n, 64);
            sqlite3_bind_text(insert, 1, a.mac, -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, a.ip, -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, get_datetime_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 4, (int)get_sys_uptime());
            if (sqlite3_step(insert) != SQLITE_DONE)
                state.SkipWithError("insert refused");
            sqlite3_reset(insert);
            kernel_add_portal_user(a.ip);
            echo.publish("bench.bare", a.ip);
            if (!echo.wait_for("bench.bare", std::chrono::seconds(5)))
                state.SkipWithError("no bus round trip");
            char *rsp = https_post(("http://127.0.0.1/goform/localMsg?msg=bench.bare&data=0~bare" +
                                    std::to_string(rig.n)).c_str());
            if (!rsp)
                state.SkipWithError("no answer from the web server");
            free(rsp);
        }
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_StoreInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoginEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The portal logins and their bare baseline, one batch of 1,000 a round, in rounds
// interleaved with each other (and with the timer runs).
void register_logins()
{
    for (auto *b : {benchmark::RegisterBenchmark("BM_PortalLoginOneKey", BM_PortalLoginOneKey),
                    benchmark::RegisterBenchmark("BM_PortalLoginPassword", BM_PortalLoginPassword),
                    benchmark::RegisterBenchmark("BM_LoginBare", BM_LoginBare)}) {
        b->Unit(benchmark::kMillisecond)->Iterations(1);
        bench_pairs::rounds(b);
    }
    bench_pairs::compare("BM_PortalLoginOneKey", "BM_LoginBare");
    bench_pairs::compare("BM_PortalLoginPassword", "BM_LoginBare");
}

// The timer runs, in interleaved rounds: our run at the venue under the name it has
// always had at 10,000 users, the plain SQL of the same work, and an empty run.
void register_timers()
{
    std::string venue_name = g_online == 10000 ? "BM_TimerTenThousandUsers" : "BM_TimerUsers/" + std::to_string(g_online);
    for (auto *b : {benchmark::RegisterBenchmark(venue_name.c_str(), BM_TimerVenue),
                    benchmark::RegisterBenchmark("BM_TimerPlainSql", BM_TimerPlainSql)}) {
        b->Unit(benchmark::kMillisecond)->Iterations(10);
        bench_pairs::rounds(b);
    }
    bench_pairs::rounds(benchmark::RegisterBenchmark("BM_TimerEmpty", BM_TimerEmpty)->Unit(benchmark::kMillisecond));
    bench_pairs::compare(venue_name, "BM_TimerPlainSql");
}

} // namespace

int main(int argc, char **argv)
{
    bench_opts::options opts = bench_opts::take(argc, argv);
    if (opts.users > 0) {
        g_online = (int)opts.users;
        g_accounts = g_online / 10 > 0 ? g_online / 10 : 1;
    }
    // The private network comes first, while this is the only thread.
    std::string why;
    if (!dev.start(&why)) {
        fprintf(stderr, "no simulated device: %s\n", why.c_str());
        return 1;
    }
    printf("device root %s, %d users on line on %d accounts\n", dev.root().c_str(), g_online, g_accounts);
    register_timers();
    register_logins();
    int rc = bench_pairs::run(argc, argv);
    rig.stop();
    dev.stop();
    return rc;
}
