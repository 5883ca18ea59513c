// The history index on a corpus of Claude Code transcripts (see
// corpus_support.hpp): a cold build against a plain reader over the same
// files in the same run, a warm refresh with nothing changed (it must open no
// transcript), loading and saving the whole index file and its size, a
// refresh that finds a few transcripts grown among 10,000, the first build
// over one very large transcript against reading that file, and searches
// over an index of 10,000 transcripts with 1, 2 and 5 terms, Unicode among
// them.
//
// TALLYHAND_BENCH_REFRESH_SESSIONS   transcripts of the refresh corpus (10000)
// TALLYHAND_BENCH_LARGE_MIB          size of the one large transcript (500)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "app/history/history.hpp"
#include "app/history/history_read.hpp"
#include "bench/corpus_support.hpp"
#include "app/history/transcript_reader.hpp"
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
        env.append = [](const fs::path& p, std::string_view b) { return disk::append_line(p, b); };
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

void BM_PlainRead(benchmark::State& state) {
    ReadFigures f;
    for (auto _ : state) {
        f = plain_read(corpus().stats.paths, static_cast<unsigned>(state.range(0)));
        state.SetIterationTime(f.wall_s);
    }
    state.counters["cpu_s_all_threads"] = f.cpu_s;
    state.counters["GiB_per_s"] = static_cast<double>(f.bytes) / (1 << 30) / f.wall_s;
}

void remove_index_files(const fs::path& data) {
    std::error_code ec;
    fs::remove(data / kHistoryIndexFile, ec);
    fs::remove(data / kHistoryJournalFile, ec);
}

// Every transcript read from its start into an empty index, and the index
// saved.
void BM_HistoryColdBuild(benchmark::State& state) {
    const double read = plain_read(corpus().stats.paths, default_reader_threads()).wall_s;
    double total = 0;
    int runs = 0;
    std::size_t entries = 0;
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        remove_index_files(rig().data);
        HistoryLock history{"history", LockId::history};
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
    state.counters["cpu_s_all_threads"] = (process_cpu_seconds() - cpu0) / runs;
    state.counters["GiB_per_s"] = static_cast<double>(corpus().stats.bytes) / (1 << 30) / mean;
    state.counters["x_plain_read"] = mean / read;
}

HistoryLock& warm_history() {
    static HistoryLock history{"history", LockId::history};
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

// The first refresh of a run: the files read and parsed, the search texts
// lower-cased, every transcript compared with its entry (none opened).
void BM_HistoryIndexLoad(benchmark::State& state) {
    (void)warm_history();  // the saved file matches the corpus
    for (auto _ : state) {
        HistoryLock history{"history", LockId::history};
        const auto before = rig().disk->opens.load();
        auto hits = refresh_history(history, rig().data, kNoLive, rig().env, "");
        // The index file and its journal, no transcript.
        if (rig().disk->opens - before != 2) state.SkipWithError("a transcript was opened");
        benchmark::DoNotOptimize(hits);
    }
}

// A corpus of its own, made for one benchmark (and so left out of the big
// corpus's figures).
struct SmallCorpus {
    fs::path root;
    fs::path claude;
    fs::path data;
    tallyhand::test::CorpusStats stats;
    HistoryEnv env;
    HistoryLock history{"history", LockId::history};
    explicit SmallCorpus(const char* name, tallyhand::test::CorpusOptions o) {
        root = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
        claude = root / "claude";
        data = root / "data";
        o.now_ms = kNowMs;
        o.threads = 8;
        const auto t0 = std::chrono::steady_clock::now();
        stats = tallyhand::test::write_corpus(claude, o);
        std::fprintf(stderr, "%s: %zu files, %.1f MiB (generated in %.1f s)\n", name, stats.files,
                     static_cast<double>(stats.bytes) / (1 << 20), seconds_since(t0));
        env.disk = std::make_shared<disk::RealDisk>();
        env.append = [](const fs::path& p, std::string_view b) { return disk::append_line(p, b); };
        env.claude_dir = [c = claude] { return std::optional<fs::path>(c); };
        std::error_code ec;
        fs::create_directories(data, ec);
    }
    ~SmallCorpus() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

std::uint64_t file_bytes(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// A search after Claude Code wrote to a few of 10,000 transcripts: the
// grown ones read on from their offsets and what changed saved. Next to it,
// what writing the whole index (every refresh's save before the journal)
// costs for the same index.
void BM_HistoryRefreshAfterChange(benchmark::State& state) {
    tallyhand::test::CorpusOptions o;
    o.sessions = env_number("TALLYHAND_BENCH_REFRESH_SESSIONS", 10'000);
    o.total_bytes = o.sessions * (std::uint64_t{24} << 10);
    o.subagent_share = 0;
    static SmallCorpus c("tallyhand-refresh", o);
    (void)refresh_history(c.history, c.data, kNoLive, c.env, "");  // built and saved
    const auto every = static_cast<std::size_t>(state.range(0));
    std::uint64_t round = 0, written = 0, snapshots = 0;
    double beyond_unchanged = 0;
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        ++round;
        // A refresh that finds nothing new first: listing 10,000 files and
        // the search, which every refresh pays anyway.
        auto t_base = std::chrono::steady_clock::now();
        (void)refresh_history(c.history, c.data, kNoLive, c.env, "timeout");
        const double base = seconds_since(t_base);
        (void)tallyhand::test::append_exchanges(c.stats, every, 900 + round, kNowMs + round * 60'000);
        const std::uint64_t before = file_bytes(c.data / kHistoryIndexFile) + file_bytes(c.data / kHistoryJournalFile);
        const auto index_before = file_bytes(c.data / kHistoryIndexFile);
        const auto t0 = std::chrono::steady_clock::now();
        auto hits = refresh_history(c.history, c.data, kNoLive, c.env, "timeout");
        const double took = seconds_since(t0);
        state.SetIterationTime(took);
        beyond_unchanged += std::max(0.0, took - base);
        benchmark::DoNotOptimize(hits);
        const std::uint64_t after = file_bytes(c.data / kHistoryIndexFile) + file_bytes(c.data / kHistoryJournalFile);
        if (file_bytes(c.data / kHistoryIndexFile) != index_before) ++snapshots;
        written += after > before ? after - before : after;
    }
    // Both refreshes of a round.
    state.counters["cpu_ms_all_threads"] = (process_cpu_seconds() - cpu0) * 1000 / static_cast<double>(round);
    // Reading the grown transcripts and saving, beyond an unchanged refresh.
    state.counters["beyond_unchanged_ms"] = beyond_unchanged * 1000 / static_cast<double>(round);
    state.counters["entries"] = static_cast<double>((*c.history.lock())->entries.size());
    state.counters["files_grown"] = static_cast<double>((c.stats.paths.size() + every - 1) / every);
    state.counters["KiB_written_per_refresh"] = static_cast<double>(written) / 1024.0 / static_cast<double>(round);
    state.counters["index_MiB"] = static_cast<double>(file_bytes(c.data / kHistoryIndexFile)) / (1 << 20);
    state.counters["whole_index_writes"] = static_cast<double>(snapshots);
    // The old way: the whole index serialised and written for every change.
    auto index = *c.history.lock();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string bytes = serialize_history_index(index->entries);
    if (!disk::write_atomic(c.root / "whole-index.json", bytes)) state.SkipWithError("write failed");
    state.counters["whole_index_write_ms"] = seconds_since(t0) * 1000;
}

// The first search over one very large transcript on 1, 2 and 8 threads,
// and the reading of the transcript alone, against reading the file with a
// plain reader on one thread.
void BM_HistoryOneLargeTranscript(benchmark::State& state) {
    tallyhand::test::CorpusOptions o;
    o.sessions = 1;
    o.total_bytes = env_number("TALLYHAND_BENCH_LARGE_MIB", 500) << 20;
    o.subagent_share = 0;
    o.resumed_share = 0;
    static SmallCorpus c("tallyhand-large", o);
    HistoryEnv env = c.env;
    env.threads = static_cast<unsigned>(state.range(0));
    const ReadFigures read = plain_read(c.stats.paths, 1);
    double total = 0;
    int runs = 0;
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        remove_index_files(c.data);
        HistoryLock history{"history", LockId::history};
        const auto t0 = std::chrono::steady_clock::now();
        auto hits = refresh_history(history, c.data, kNoLive, env, "");
        const double s = seconds_since(t0);
        state.SetIterationTime(s);
        total += s;
        ++runs;
        benchmark::DoNotOptimize(hits);
    }
    const double mean = total / runs;
    // The reading alone: a refresh also saves the index, and the atomic
    // writer waits for the disk, which on a busy machine varies by hundreds
    // of milliseconds.
    double read_s = 0;
    for (int r = 0; r < 3; ++r) {
        Entry e;
        e.id = "large";
        const auto t0 = std::chrono::steady_clock::now();
        if (!parse_transcript_for_history(*c.env.disk, e, c.stats.paths[0], c.stats.bytes, env.threads))
            state.SkipWithError("read failed");
        read_s += seconds_since(t0) / 3;
    }
    state.counters["read_ms"] = read_s * 1000;
    state.counters["read_x_plain_read"] = read_s / read.wall_s;
    state.counters["wall_ms"] = mean * 1000;
    state.counters["MiB"] = static_cast<double>(c.stats.bytes) / (1 << 20);
    state.counters["plain_read_ms"] = read.wall_s * 1000;
    state.counters["cpu_s_all_threads"] = (process_cpu_seconds() - cpu0) / runs;
    state.counters["x_plain_read"] = mean / read.wall_s;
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

BENCHMARK(BM_PlainRead)->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryColdBuild)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryWarmRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryIndexSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryIndexLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryRefreshAfterChange)->Arg(2'000)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryOneLargeTranscript)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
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
