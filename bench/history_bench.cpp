// The history index on a generated corpus of Claude Code transcripts (see
// corpus_support.hpp): a cold build against `cat` over the same files in the
// same run, a warm refresh with nothing changed (it must open no transcript),
// loading and saving the index file and its size, and searches over an index
// of 10,000 transcripts with 1, 2 and 5 terms, Unicode among them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "app/history/history.hpp"
#include "bench/corpus_support.hpp"
#include "core/common/fs.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace bench_support;

namespace {

// This machine's files, counting the files opened for reading.
class CountingDisk final : public disk::DiskInterface {
public:
    mutable std::atomic<std::uint64_t> opens{0};
    Result<std::vector<disk::EntryInfo>, std::error_code> list(const fs::path& d) const override {
        return real_.list(d);
    }
    Result<disk::EntryInfo, std::error_code> stat(const fs::path& p) const override { return real_.stat(p); }
    Result<std::unique_ptr<disk::ReadableFile>, std::error_code> open_read(const fs::path& p) const override {
        ++opens;
        return real_.open_read(p);
    }
    Result<void, std::error_code> remove(const fs::path& p) override { return real_.remove(p); }
    Result<void, std::error_code> rename(const fs::path& f, const fs::path& t) override { return real_.rename(f, t); }
    Result<void, std::error_code> replace(const fs::path& t, std::string_view b) override {
        return real_.replace(t, b);
    }
    Result<void, std::error_code> make_dirs(const fs::path& d) override { return real_.make_dirs(d); }

private:
    disk::RealDisk real_;
};

struct Rig {
    std::shared_ptr<CountingDisk> disk = std::make_shared<CountingDisk>();
    HistoryEnv env;
    fs::path data;
    Rig() {
        env.disk = disk;
        env.claude_dir = [] { return std::optional<fs::path>(corpus().claude); };
        data = corpus().claude.parent_path() / "data";
        std::error_code ec;
        fs::create_directories(data, ec);
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const std::unordered_set<std::string> kNoLive;

void BM_CatBaseline(benchmark::State& state) {
    double s = 0;
    for (auto _ : state) {
        s = cat_seconds();
        state.SetIterationTime(s);
    }
    state.counters["GiB_per_s"] = static_cast<double>(corpus().stats.bytes) / (1 << 30) / s;
}

// Every transcript read from its start into an empty index, and the index
// saved.
void BM_HistoryColdBuild(benchmark::State& state) {
    const double cat = cat_seconds();
    double total = 0;
    int runs = 0;
    std::size_t entries = 0;
    for (auto _ : state) {
        std::error_code ec;
        fs::remove(rig().data / kHistoryIndexFile, ec);
        HistoryLock history{"history"};
        const auto t0 = std::chrono::steady_clock::now();
        auto hits = refresh_history(history, rig().data, kNoLive, rig().env, "");
        const double s = seconds_since(t0);
        state.SetIterationTime(s);
        total += s;
        ++runs;
        entries = (*history.lock())->entries.size();
        benchmark::DoNotOptimize(hits);
    }
    const double mean = total / runs;
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["GiB_per_s"] = static_cast<double>(corpus().stats.bytes) / (1 << 30) / mean;
    state.counters["x_cat_throughput"] = cat / mean;
}

HistoryLock& warm_history() {
    static HistoryLock history{"history"};
    static bool built = [] {
        (void)refresh_history(history, rig().data, kNoLive, rig().env, "");
        return true;
    }();
    (void)built;
    return history;
}

void BM_HistoryWarmRefresh(benchmark::State& state) {
    auto& history = warm_history();
    const std::uint64_t opens_before = rig().disk->opens;
    std::int64_t saves = 0;
    for (auto _ : state) {
        const auto writes = disk::atomic_write_count();
        auto hits = refresh_history(history, rig().data, kNoLive, rig().env, "");
        saves += static_cast<std::int64_t>(disk::atomic_write_count() - writes);
        benchmark::DoNotOptimize(hits);
    }
    state.counters["transcripts_opened"] = static_cast<double>(rig().disk->opens - opens_before);
    state.counters["index_saves"] = static_cast<double>(saves);
}

void BM_HistoryIndexSave(benchmark::State& state) {
    auto& history = warm_history();
    auto index = *history.lock();
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string bytes = serialize_history_index(index->entries);
        size = bytes.size();
        if (!disk::write_atomic(rig().data / kHistoryIndexFile, bytes)) state.SkipWithError("write failed");
    }
    state.counters["index_MiB"] = static_cast<double>(size) / (1 << 20);
    state.counters["entries"] = static_cast<double>(index->entries.size());
}

// The first refresh of a run: the file read and parsed, the search texts
// lower-cased, every transcript compared with its entry (none opened).
void BM_HistoryIndexLoad(benchmark::State& state) {
    (void)warm_history();  // the saved file matches the corpus
    for (auto _ : state) {
        HistoryLock history{"history"};
        const auto before = rig().disk->opens.load();
        auto hits = refresh_history(history, rig().data, kNoLive, rig().env, "");
        if (rig().disk->opens - before != 1) state.SkipWithError("a transcript was opened");
        benchmark::DoNotOptimize(hits);
    }
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// 10,000 transcripts' entries: one to a few dozen prompts each, so that
// some reach the 16,000-byte cap, titles for most.
HistoryEntries& search_index() {
    static HistoryEntries entries = [] {
        HistoryEntries out;
        for (std::uint64_t i = 0; i < 10'000; ++i) {
            std::uint64_t h = mix(i + 1);
            Entry e;
            e.id = "session-" + std::to_string(i % 9'000);
            e.path = "/home/dev/.claude/projects/p" + std::to_string(i % 60) + "/" + std::to_string(i) + ".jsonl";
            e.cwd = "/home/dev/project-" + std::to_string(i % 60);
            const int prompts = 1 + static_cast<int>(mix(h) % (h % 10 == 0 ? 80 : 12));
            for (int k = 0; k < prompts; ++k) {
                const std::string p = tallyhand::test::corpus_prompt(mix(h + k), 30 + mix(h ^ k) % 500);
                if (!e.first_prompt) e.first_prompt = truncate_chars(p, kFirstPromptChars);
                append_prompt(e.prompts, p);
            }
            if (h % 10 < 7) e.ai_title = tallyhand::test::corpus_prompt(h, 30);
            if (h % 50 == 0) e.custom_title = "My session " + std::to_string(i);
            e.mtime_ms = kNowMs - mix(h + 7) % 864'000'000;
            out[e.path] = IndexedEntry{e, search_text(e)};
        }
        return out;
    }();
    return entries;
}

void BM_HistorySearch(benchmark::State& state, std::vector<std::string> queries) {
    auto& entries = search_index();
    std::size_t bytes = 0;
    for (const auto& [k, ie] : entries) bytes += ie.entry.prompts.size();
    std::vector<double> ms;
    std::size_t hits = 0;
    for (auto _ : state) {
        for (int round = 0; round < 25; ++round) {
            for (const auto& q : queries) {
                const auto t0 = std::chrono::steady_clock::now();
                auto found = search_entries(entries, q, kNoLive);
                ms.push_back(seconds_since(t0) * 1000);
                hits += found.size();
            }
        }
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
    state.counters["hits_per_search"] = static_cast<double>(hits) / static_cast<double>(ms.size());
    state.counters["prompt_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

}  // namespace

BENCHMARK(BM_CatBaseline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryColdBuild)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryWarmRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryIndexSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryIndexLoad)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistorySearch, one_term, {"refactor", "größe", "timeout", "日本語"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistorySearch, two_terms, {"login timeout", "İstanbul café", "cache worker", "session leak"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistorySearch, five_terms,
                  {"fix the cache memory leak", "naïve café straße résumé ärger", "why does it break on",
                   "the build fails when test"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
