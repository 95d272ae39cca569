// Cost of the platform's hot helpers against the bare system calls they wrap, in the
// same run: a level lookup (the gate of every PROD_DBG) and the uptime and date readings
// (a look at the watch of the device's clock folder each) against clock_gettime, the
// date text against localtime_r + strftime, and a configuration read (kept under the
// store's change counter) against the same read prepared on SQLite directly.  Ratios
// are printed at the end.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdio.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/log.h"
#include "platform/util.h"
#include "tests/support/temp_device_root.h"

namespace {

void baseline_clock(benchmark::State &state)
{
    struct timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}

// Reading the time, converting it and formatting it all sit inside the loop, so each pass pays for
// a whole date text. The text takes 19 characters plus the terminator, which fits the 32 bytes.
void baseline_strftime(benchmark::State &state)
{
    char text[32];
    for (auto _ : state) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
        benchmark::DoNotOptimize(text);
    }
}

void dbg_level(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(get_dbg_level("sentrad"));
}

// Nothing here sets the debug level, so the figure stands for a switched-off line only while the
// level of "sentrad" keeps such lines off.
void dbg_line_off(benchmark::State &state)
{
    for (auto _ : state)
        PROD_DBG("sentrad", "never written %d", 1);
}

void uptime(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(get_sys_uptime());
}

void datetime(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(get_datetime_str());
}

void get_value(benchmark::State &state)
{
    char value[256];
    for (auto _ : state)
        benchmark::DoNotOptimize(GetValue("https.ca_file", value));
}

// Opening and preparing happen before the timed loop, so a pass costs only bind, step and reset.
void baseline_sqlite_read(benchmark::State &state)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_open(dev_path("/etc/cfm/cfm.db").c_str(), &db) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT value FROM running WHERE key = ?1", -1, &stmt, nullptr) != SQLITE_OK) {
        state.SkipWithError("no store");
        return;
    }
    for (auto _ : state) {
        // SQLITE_STATIC lets SQLite use the literal without copying it, which is valid because a
        // literal outlives the statement.
        sqlite3_bind_text(stmt, 1, "https.ca_file", -1, SQLITE_STATIC);
        benchmark::DoNotOptimize(sqlite3_step(stmt));
        // A stepped statement must be reset before it is bound again; without this the next bind
        // fails with SQLITE_MISUSE.
        sqlite3_reset(stmt);
    }
    // The statement goes first, since sqlite3_close refuses with SQLITE_BUSY while one is still
    // open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Keeps the CPU time per iteration under the benchmark's name, then lets the base class print
    // its table. A later run of the same name replaces the earlier figure.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios()
    {
        // Measured name first, baseline second. Both must match the names registered in main
        // exactly, or the pair is dropped silently.
        const char *pairs[][2] = {{"get_dbg_level", "clock_gettime"},
                                  {"PROD_DBG_off", "clock_gettime"},
                                  {"get_sys_uptime", "clock_gettime"},
                                  {"get_datetime_str", "localtime_strftime"},
                                  {"GetValue", "sqlite_prepared_read"}};
        for (const auto &p : pairs) {
            // A filter on the command line can leave a name out, so both are checked before
            // operator[] would insert a zero. For example, 50 ns against 25 ns prints 2.00.
            if (ns_.count(p[0]) && ns_.count(p[1]) && ns_[p[1]] > 0)
                printf("ratio %-18s / %-18s %6.2f\n", p[0], p[1], ns_[p[0]] / ns_[p[1]]);
        }
    }

private:
    std::map<std::string, double> ns_;
};

} // namespace

int main(int argc, char **argv)
{
    test_root::device_root();
    benchmark::RegisterBenchmark("clock_gettime", baseline_clock);
    benchmark::RegisterBenchmark("get_dbg_level", dbg_level);
    benchmark::RegisterBenchmark("PROD_DBG_off", dbg_line_off);
    benchmark::RegisterBenchmark("get_sys_uptime", uptime);
    benchmark::RegisterBenchmark("localtime_strftime", baseline_strftime);
    benchmark::RegisterBenchmark("get_datetime_str", datetime);
    // Registering runs nothing yet, so the key is stored before either read benchmark looks it up.
    prod_cfm_set_val("https.ca_file", "/etc/ssl/ca.pem");
    benchmark::RegisterBenchmark("sqlite_prepared_read", baseline_sqlite_read);
    benchmark::RegisterBenchmark("GetValue", get_value);
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
