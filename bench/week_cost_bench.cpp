// The seven-day cost tally on a corpus of Claude Code transcripts (see
// corpus_support.hpp): the first pass on 1, 2 and 8 threads against a plain
// reader over the same files on as many threads, in the same run; a pass
// with nothing new next to `find` looking at the same files; passes after
// appends to 1 % and 4 % of the files (time per appended byte; the bench's
// own corpus only); and memory over repeated passes. The window starts at
// the oldest transcript's last line, so a first pass prices a message of
// every file; "messages" is the count it priced.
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

std::uint64_t reset_all() { return corpus().reset_covering_all(); }
// "Now" for the last-24-hours sum: the generated corpus's own, else the
// newest line.
std::uint64_t bench_now() { return corpus().own_store ? kNowMs : corpus().newest_ms; }

disk::RealDisk g_disk;
std::uint64_t g_append_round = 0;  // every append round writes new replies

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The yardstick: every transcript read to its end and nothing done with it.
void BM_PlainRead(benchmark::State& state) {
    const auto& c = corpus();
    const auto threads = static_cast<unsigned>(state.range(0));
    ReadFigures f;
    for (auto _ : state) {
        f = plain_read(c.stats.paths, threads);
        state.SetIterationTime(f.wall_s);
    }
    state.counters["files"] = static_cast<double>(c.stats.files);
    state.counters["MiB"] = static_cast<double>(f.bytes) / (1 << 20);
    state.counters["cpu_s_all_threads"] = f.cpu_s;
    state.counters["GiB_per_s"] = static_cast<double>(f.bytes) / (1 << 30) / f.wall_s;
}

void BM_WeekCostFirstPass(benchmark::State& state) {
    const auto& c = corpus();
    const auto threads = static_cast<unsigned>(state.range(0));
    const double read = plain_read(c.stats.paths, threads).wall_s;
    ManualClock clock(bench_now());
    double total = 0, peak = 0;
    std::size_t messages = 0;
    int runs = 0;
    WeekCost last;
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        malloc_trim(0);
        reset_peak_rss();
        const double base = rss_mib();
        WeekCostTally tally(WeekCostTally::Options{threads, 0, 0});
        const auto t0 = std::chrono::steady_clock::now();
        auto sums = tally.pass(g_disk, c.projects(), reset_all(), clock, true);
        const double s = seconds_since(t0);
        state.SetIterationTime(s);
        total += s;
        ++runs;
        peak = std::max(peak, peak_rss_mib() - base);
        messages = tally.priced_messages().size();
        if (sums) last = *sums;
        state.counters["peak_rss_MiB"] = peak_rss_mib();
    }
    const double mean = total / runs;
    const double cpu = (process_cpu_seconds() - cpu0) / runs;
    state.counters["wall_s"] = mean;
    state.counters["cpu_s_all_threads"] = cpu;
    state.counters["cores_used"] = cpu / mean;
    state.counters["rss_growth_MiB"] = peak;
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["cost_7d_usd"] = last.cost_7d_usd;
    state.counters["GiB_per_s"] = static_cast<double>(c.stats.bytes) / (1 << 30) / mean;
    state.counters["x_plain_read"] = mean / read;
}

WeekCostTally& warm_tally() {
    static WeekCostTally tally = [] {
        WeekCostTally t;
        ManualClock clock(bench_now());
        (void)t.pass(g_disk, corpus().projects(), reset_all(), clock, true);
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
    ManualClock clock(bench_now());
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        auto sums = tally.pass(g_disk, corpus().projects(), reset_all(), clock, false);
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
    if (!corpus().own_store) {
        state.SkipWithError("the corpus is read only: nothing is appended to it");
        for (auto _ : state) {
        }
        return;
    }
    const auto every = static_cast<std::size_t>(state.range(0));
    auto& tally = warm_tally();
    ManualClock clock(bench_now());
    std::uint64_t bytes = 0, round = 0;
    double total = 0, extra = 0;
    for (auto _ : state) {
        // A pass with nothing new first: what every pass costs anyway.
        auto t0 = std::chrono::steady_clock::now();
        (void)tally.pass(g_disk, corpus().projects(), reset_all(), clock, false);
        const double base = seconds_since(t0);
        ++g_append_round;
        const std::uint64_t appended = tallyhand::test::append_exchanges(corpus().stats, every, 77 + g_append_round,
                                                                         kNowMs + g_append_round * 60'000);
        ++round;
        t0 = std::chrono::steady_clock::now();
        auto sums = tally.pass(g_disk, corpus().projects(), reset_all(), clock, false);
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
    ManualClock clock(bench_now());
    for (auto _ : state) {
        WeekCostTally tally;
        (void)tally.pass(g_disk, corpus().projects(), reset_all(), clock, true);
        malloc_trim(0);
        const double after_first = rss_mib();
        const double priced_first = static_cast<double>(tally.priced_messages().size());
        for (int i = 0; i < 20; ++i) (void)tally.pass(g_disk, corpus().projects(), reset_all(), clock, false);
        malloc_trim(0);
        state.counters["rss_after_first_MiB"] = after_first;
        state.counters["rss_after_20_idle_MiB"] = rss_mib();
        state.counters["priced_first"] = priced_first;
        for (int day = 1; day <= 10; ++day) {
            (void)tally.pass(g_disk, corpus().projects(), reset_all() + day * kDay, clock, false);
        }
        malloc_trim(0);
        state.counters["rss_after_window_moved_10d_MiB"] = rss_mib();
        state.counters["priced_after_10d"] = static_cast<double>(tally.priced_messages().size());
        state.counters["offsets_after_10d"] = static_cast<double>(tally.file_offset_count());
    }
}

}  // namespace

BENCHMARK(BM_PlainRead)->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeekCostFirstPass)->Arg(1)->Arg(2)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatFloor)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeekCostNothingNew)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeekCostAfterAppends)->Arg(100)->Arg(25)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeekCostMemoryOverPasses)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
