// Benchmarks measured in pairs, ours beside a baseline doing the same work directly:
// "ours/<op>" and "direct/<op>", each repeated in at least five rounds, the rounds of all
// benchmarks interleaved in a random order (so a busy moment of the machine falls on
// both sides alike), and the ratios ours / direct of the medians and of the minimums
// printed at the end.
#pragma once

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_pairs {

constexpr int kRounds = 5;

inline double minimum(const std::vector<double> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Rounds, the minimum beside Google Benchmark's mean, median and deviation, and the
// time measure (real time, or the benchmark's own with manual_time).
inline void rounds(benchmark::internal::Benchmark *b, bool manual_time = false, int count = kRounds)
{
    b->Repetitions(count)->ReportAggregatesOnly(true)->ComputeStatistics("min", minimum);
    if (manual_time)
        b->UseManualTime();
    else
        b->UseRealTime();
}

inline void register_pair(const std::string &op, void (*ours)(benchmark::State &),
                          void (*direct)(benchmark::State &), bool manual_time = false)
{
    for (auto *b : {benchmark::RegisterBenchmark(("ours/" + op).c_str(), ours),
                    benchmark::RegisterBenchmark(("direct/" + op).c_str(), direct)}) {
        b->Unit(benchmark::kMicrosecond);
        rounds(b, manual_time);
    }
}

// Further pairs to compare whose names do not follow "ours/" and "direct/".
inline std::vector<std::pair<std::string, std::string>> &named_pairs()
{
    static std::vector<std::pair<std::string, std::string>> pairs;
    return pairs;
}

inline void compare(const std::string &ours, const std::string &baseline) { named_pairs().emplace_back(ours, baseline); }

// The arguments with random interleaving switched on, unless they say otherwise.
inline std::vector<char *> interleaved(int argc, char **argv)
{
    static char flag[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char *> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; i++)
        given = given || strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    if (!given)
        args.push_back(flag);
    args.push_back(nullptr);
    return args;
}

// Prints the usual table, then ours / direct of the medians and of the minimums.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Aggregate)
                continue;
            double t = run.GetAdjustedRealTime();
            if (run.aggregate_name == "median")
                medians_[run.run_name.function_name] = t;
            else if (run.aggregate_name == "min")
                mins_[run.run_name.function_name] = t;
        }
    }

    void print_ratios() const
    {
        printf("\nours / direct            median    min\n");
        for (const auto &m : medians_) {
            if (m.first.rfind("ours/", 0) == 0)
                print_ratio(m.first.substr(5), m.first, "direct/" + m.first.substr(5));
        }
        for (const auto &p : named_pairs())
            print_ratio(p.first + " / " + p.second, p.first, p.second);
    }

private:
    // Run names carry the options of their runs ("/iterations:10/repeats:5/real_time").
    static const double *lookup(const std::map<std::string, double> &values, const std::string &name)
    {
        for (const auto &v : values)
            if (v.first == name || v.first.rfind(name + "/", 0) == 0)
                return &v.second;
        return nullptr;
    }

    void print_ratio(const std::string &label, const std::string &ours, const std::string &base) const
    {
        const double *om = lookup(medians_, ours), *bm = lookup(medians_, base);
        const double *on = lookup(mins_, ours), *bn = lookup(mins_, base);
        if (!om || !bm || *bm <= 0)
            return;
        printf("  %-22s %6.2f %6.2f\n", label.c_str(), *om / *bm, on && bn && *bn > 0 ? *on / *bn : 0);
    }

public:

private:
    std::map<std::string, double> medians_, mins_;
};

// Runs the registered benchmarks interleaved and prints the ratios.
inline int run(int argc, char **argv)
{
    std::vector<char *> args = interleaved(argc, argv);
    int n = (int)args.size() - 1;
    benchmark::Initialize(&n, args.data());
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench_pairs
