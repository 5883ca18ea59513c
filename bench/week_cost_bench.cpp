// The seven-day cost tally on a generated corpus of Claude Code transcripts
// (see corpus_support.hpp): the first pass against `cat` over the same files
// in the same run, a pass with nothing new next to `find` looking at the
// same files, passes after appends to 1 % and 4 % of the files (time per
// appended byte), and memory over repeated passes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>

#include "app/history/week_cost.hpp"
#include "bench/corpus_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace bench_support;

namespace {

constexpr std::uint64_t kDay = 86'400'000;
// A reset time whose window covers the whole corpus: every file is read.
constexpr std::uint64_t kResetAll = kNowMs - 3 * kDay - 2 * 3'600'000;

disk::RealDisk g_disk;
std::uint64_t g_append_round = 0;  // every append round writes new replies

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CatBaseline(benchmark::State& state) {
    const auto& c = corpus();
    double s = 0;
    for (auto _ : state) {
        s = cat_seconds();
        state.SetIterationTime(s);
    }
    state.counters["files"] = static_cast<double>(c.stats.files);
    state.counters["MiB"] = static_cast<double>(c.stats.bytes) / (1 << 20);
    state.counters["GiB_per_s"] = static_cast<double>(c.stats.bytes) / (1 << 30) / s;
}

void BM_WeekCostFirstPass(benchmark::State& state) {
    const auto& c = corpus();
    const double cat = cat_seconds();
    ManualClock clock(kNowMs);
    double total = 0, peak = 0;
    std::size_t messages = 0;
    int runs = 0;
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        malloc_trim(0);
        reset_peak_rss();
        const double base = rss_mib();
        WeekCostTally tally;
        const auto t0 = std::chrono::steady_clock::now();
        auto sums = tally.pass(g_disk, c.projects(), kResetAll, clock, true);
        const double s = seconds_since(t0);
        state.SetIterationTime(s);
        total += s;
        ++runs;
        peak = std::max(peak, peak_rss_mib() - base);
        messages = tally.priced_messages().size();
        benchmark::DoNotOptimize(sums);
        state.counters["peak_rss_MiB"] = peak_rss_mib();
    }
    const double mean = total / runs;
    state.counters["cpu_s_all_threads"] = (process_cpu_seconds() - cpu0) / runs;
    state.counters["rss_growth_MiB"] = peak;
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["GiB_per_s"] = static_cast<double>(c.stats.bytes) / (1 << 30) / mean;
    state.counters["x_cat_time"] = mean / cat;
}

WeekCostTally& warm_tally() {
    static WeekCostTally tally = [] {
        WeekCostTally t;
        ManualClock clock(kNowMs);
        (void)t.pass(g_disk, corpus().projects(), kResetAll, clock, true);
        return t;
    }();
    return tally;
}

// What looking at every transcript's size and time costs on this machine,
// with no tally at all: the floor under a pass with nothing new.
void BM_StatFloor(benchmark::State& state) {
    const std::string cmd =
        "find '" + corpus().projects().string() + "' -type f -name '*.jsonl' -printf '%s %T@\\n' > /dev/null";
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
        state.SetIterationTime(seconds_since(t0));
    }
    state.counters["files"] = static_cast<double>(corpus().stats.files);
}

void BM_WeekCostNothingNew(benchmark::State& state) {
    auto& tally = warm_tally();
    ManualClock clock(kNowMs);
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        auto sums = tally.pass(g_disk, corpus().projects(), kResetAll, clock, false);
        if (sums) state.SkipWithError("a pass with nothing new published");
    }
    state.counters["files"] = static_cast<double>(corpus().stats.files);
    // On a machine whose cores are busy with other work, wall time shows
    // waiting for a core; this is the work itself, all threads together.
    state.counters["cpu_ms_all_threads"] =
        (process_cpu_seconds() - cpu0) * 1000 / static_cast<double>(state.iterations());
}

// One exchange appended to every `every`-th file, then a pass.
void BM_WeekCostAfterAppends(benchmark::State& state) {
    const auto every = static_cast<std::size_t>(state.range(0));
    auto& tally = warm_tally();
    ManualClock clock(kNowMs);
    std::uint64_t bytes = 0, round = 0;
    double total = 0, extra = 0;
    for (auto _ : state) {
        // A pass with nothing new first: what every pass costs anyway.
        auto t0 = std::chrono::steady_clock::now();
        (void)tally.pass(g_disk, corpus().projects(), kResetAll, clock, false);
        const double base = seconds_since(t0);
        ++g_append_round;
        const std::uint64_t appended = tallyhand::test::append_exchanges(corpus().stats, every, 77 + g_append_round,
                                                                         kNowMs + g_append_round * 60'000);
        ++round;
        t0 = std::chrono::steady_clock::now();
        auto sums = tally.pass(g_disk, corpus().projects(), kResetAll, clock, false);
        const double s = seconds_since(t0);
        state.SetIterationTime(s);
        total += s;
        extra += std::max(0.0, s - base);
        bytes += appended;
        if (!sums) state.SkipWithError("appended replies were not priced");
    }
    // The corpus changed: a later run that keeps it makes it again.
    std::error_code ec;
    fs::remove(corpus().claude.parent_path() / "corpus.tag", ec);
    state.counters["files_touched"] = static_cast<double>((corpus().stats.paths.size() + every - 1) / every);
    state.counters["KiB_appended"] = static_cast<double>(bytes) / 1024.0 / static_cast<double>(round);
    // Beyond the cost of a pass with nothing new, per KiB appended.
    state.counters["extra_us_per_KiB"] = extra * 1e6 / (static_cast<double>(bytes) / 1024.0);
}

// Memory over repeated passes: first with nothing new (flat), then with the
// window moving forward one day per pass (messages and offsets that fall out
// of it are pruned).
void BM_WeekCostMemoryOverPasses(benchmark::State& state) {
    ManualClock clock(kNowMs);
    for (auto _ : state) {
        WeekCostTally tally;
        (void)tally.pass(g_disk, corpus().projects(), kResetAll, clock, true);
        malloc_trim(0);
        const double after_first = rss_mib();
        const double priced_first = static_cast<double>(tally.priced_messages().size());
        for (int i = 0; i < 20; ++i) (void)tally.pass(g_disk, corpus().projects(), kResetAll, clock, false);
        malloc_trim(0);
        state.counters["rss_after_first_MiB"] = after_first;
        state.counters["rss_after_20_idle_MiB"] = rss_mib();
        state.counters["priced_first"] = priced_first;
        for (int day = 1; day <= 10; ++day) {
            (void)tally.pass(g_disk, corpus().projects(), kResetAll + day * kDay, clock, false);
        }
        malloc_trim(0);
        state.counters["rss_after_window_moved_10d_MiB"] = rss_mib();
        state.counters["priced_after_10d"] = static_cast<double>(tally.priced_messages().size());
        state.counters["offsets_after_10d"] = static_cast<double>(tally.file_offset_count());
    }
}

}  // namespace

BENCHMARK(BM_CatBaseline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeekCostFirstPass)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatFloor)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeekCostNothingNew)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeekCostAfterAppends)->Arg(100)->Arg(25)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeekCostMemoryOverPasses)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
