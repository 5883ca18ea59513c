// Figures for the engine's background work on this machine's disk:
//   - token tally: the first pass over one large transcript (TALLYHAND_BENCH_TALLY_MB,
//     1024 by default) in MB/s with the process's peak memory growth, then a
//     steady pass over 50 growing transcripts (bytes read against bytes appended);
//   - the maintenance tick with 200 sessions: CPU time per tick with the process
//     listings answered from memory, and the longest wait for `store` seen by
//     another thread meanwhile;
//   - cold-start discovery over 20,000 transcripts: time, and the longest wait
//     for `store` during it;
//   - the desktop watch with 100 sessions: time per pass and tail reads when
//     nothing changed.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/desktop_watch.hpp"
#include "app/engine/discovery.hpp"
#include "app/engine/maintenance.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/history/token_tally.hpp"
#include "core/reports.hpp"
#include "platform/fake/fake_process.hpp"
#include "tests/app/ctx_support.hpp"

namespace fs = std::filesystem;
using namespace tallyhand;
using namespace tallyhand::app;
using Steady = std::chrono::steady_clock;

namespace {

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

// Counts the calling thread alone, so a StoreContender running beside it does not add to the
// figure.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A high-water mark for the whole process, in KiB on Linux. It never falls, so the difference of
// two readings shows just what rose above the earlier peak.
long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Declared first in each benchmark, so it is destroyed last, after the objects that work on its
// files.
struct Folder {
    fs::path root = fs::temp_directory_path() / ("tallyhand-watch-bench-" + std::to_string(std::random_device{}()));
    Folder() { fs::create_directories(root); }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// A transcript-like mix: user lines, long assistant lines with usage, tool results.
std::string line(std::uint64_t n) {
    const std::string id = "msg_" + std::to_string(n / 3);
    switch (n % 4) {
        case 0:
            return R"({"type":"user","timestamp":"2027-01-15T08:00:00.000Z","message":{"role":"user","content":"Please refactor the billing module and keep the tests green"}})"
                   "\n";
        case 1:
        case 2:
            return R"({"type":"assistant","isSidechain":false,"timestamp":"2027-01-15T08:00:01.000Z","message":{"id":")" +
                   id + R"(","model":"claude-sonnet","content":[{"type":"text","text":")" + std::string(900, 'a') +
                   R"("}],"usage":{"input_tokens":120,"cache_creation_input_tokens":40,"cache_read_input_tokens":9000,"output_tokens":)" +
                   std::to_string(n % 500) + "}}}\n";
        default:
            return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
                   std::string(2'500, 'r') + "\"}]}}\n";
    }
}

// Opens for appending, so one function both creates a transcript and grows it. Whole lines are
// written until `bytes` is reached, so the count returned can exceed it by part of a line; use
// that count, not the request. `start` picks the first line number and with it the message ids.
std::uint64_t write_transcript(const fs::path& p, std::uint64_t bytes, std::uint64_t start = 0) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    std::uint64_t written = 0;
    for (std::uint64_t n = start; written < bytes; ++n) {
        const std::string l = line(n);
        out << l;
        written += l.size();
    }
    return written;
}

// Another thread that takes `store` again and again and keeps its longest wait.
// Appending keeps g++ 12 from a false -Wrestrict on a literal + a number.
std::string numbered(const char* prefix, int i) { return std::string(prefix).append(std::to_string(i)); }

// Measures how long a second thread waits for the table while the caller works. The thread runs
// from construction until `stop`, and the results are read only after the join, so they need no
// lock. The context must outlive this object.
class StoreContender {
public:
    explicit StoreContender(SharedCtx& ctx) : ctx_(ctx), t_([this] { loop(); }) {}
    ~StoreContender() { stop(); }
    // May be called repeatedly: after the first join the thread is no longer joinable and the
    // stored result is returned. `p99_ms` and the destructor rely on this.
    double stop() {
        if (t_.joinable()) {
            done_ = true;
            t_.join();
        }
        return worst_ms_;
    }
    // On a busy machine the longest wait is often the holder losing its core;
    // the 99th percentile shows the holds themselves.
    double p99_ms() {
        stop();
        if (waits_.empty()) return 0;
        std::sort(waits_.begin(), waits_.end());
        // The index stays below the size for any list that is not empty; 1,000 waits give index
        // 990.
        return waits_[waits_.size() * 99 / 100];
    }

private:
    void loop() {
        while (!done_) {
            const auto t0 = Steady::now();
            // The empty callback leaves just the cost of getting in and out of the table.
            ctx_.store.see([](const core::SessionStore&) {});
            const double waited = ms_since(t0);
            worst_ms_ = std::max(worst_ms_, waited);
            waits_.push_back(waited);
            // The pause keeps this thread from hogging the table itself. A hold that begins and
            // ends within it goes unseen.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    SharedCtx& ctx_;
    std::atomic<bool> done_{false};
    double worst_ms_ = 0;
    std::vector<double> waits_;
    // Must stay the last member. Members are initialised in the order of declaration, and the
    // thread uses the flag and both results as soon as it starts.
    std::thread t_;
};

// Tallies one large file by calling `tally_appended` directly, then puts 50 session transcripts
// through `TokenTally::pass`, once from the beginning and once after each has grown.
void tally_bench() {
    Folder f;
    const std::uint64_t mb = std::getenv("TALLYHAND_BENCH_TALLY_MB")
                                 ? std::strtoull(std::getenv("TALLYHAND_BENCH_TALLY_MB"), nullptr, 10)
                                 : 1024;
    const fs::path big = f.root / "big.jsonl";
    const std::uint64_t size = write_transcript(big, mb << 20);
    // Read after the file is written, so memory used for making it is not counted as growth during
    // the pass.
    const long rss_before = peak_rss_kib();
    disk::RealDisk disk;
    TranscriptTally t;
    t.path = big.string();
    const auto t0 = Steady::now();
    const bool ok = tally_appended(disk, t);
    const double took = ms_since(t0);
    const long rss_after = peak_rss_kib();
    // The size is printed in MiB and the speed in millions of bytes: 1,024 MiB read in 1,000 ms
    // shows as 1074 MB/s.
    std::printf("token tally, first pass: %.0f MiB in %.0f ms = %.0f MB/s (ok=%d, total=%llu, message ids=%zu)\n",
                size / 1048576.0, took, size / 1e6 / (took / 1e3), ok, static_cast<unsigned long long>(t.total),
                t.outputs.size());
    std::printf("token tally, peak memory growth during the pass: %.1f MiB\n", (rss_after - rss_before) / 1024.0);
    fs::remove(big);

    // 50 growing transcripts through the thread's pass.
    test::CtxRig rig(f.root);
    // The transcripts are real files, so the context is given the real disk to read them through.
    rig.ctx->disk = std::make_shared<disk::RealDisk>();
    std::vector<fs::path> paths;
    rig.ctx->store.with([&](core::SessionStore& store) {
        for (int i = 0; i < 50; ++i) {
            paths.push_back(f.root / (numbered("s", i) + ".jsonl"));
            write_transcript(paths.back(), 4 << 20);
            auto row = core::new_tracked_session(numbered("s", i), 1);
            row.transcript_path = paths.back().string();
            store.sessions.emplace(row.session_id, row);
        }
    });
    int pushes = 0;
    TokenTally tally(rig.ctx, TokenTallyServices{[] { return Settings{}; }, [&] { ++pushes; }, {}});
    auto t1 = Steady::now();
    tally.pass();
    const double first = ms_since(t1);
    std::uint64_t appended = 0;
    // Line numbers from 1,000,000 give message ids from msg_333333 on, far above those in the
    // first 4 MiB, so the appended lines bring new messages. Each file grows by at least 8,000
    // bytes, and `appended` holds the exact sum.
    for (std::size_t i = 0; i < paths.size(); ++i) appended += write_transcript(paths[i], 8'000, 1'000'000 + i);
    // The bytes read are worked out from how far the stored offsets move during the second pass,
    // not counted at the disk. The sum before must be taken ahead of that pass.
    std::uint64_t offsets_before = 0, offsets_after = 0;
    for (const auto& [id, s] : tally.states()) offsets_before += s.offset;
    t1 = Steady::now();
    tally.pass();
    const double steady = ms_since(t1);
    for (const auto& [id, s] : tally.states()) offsets_after += s.offset;
    std::printf(
        "token tally, 50 transcripts of 4 MiB: first pass %.1f ms; after appending %llu bytes: pass %.2f ms, "
        "bytes read %llu, pushes %d\n",
        first, static_cast<unsigned long long>(appended), steady,
        static_cast<unsigned long long>(offsets_after - offsets_before), pushes);
}

void tick_bench() {
    Folder f;
    test::CtxRig rig(f.root);
    rig.ctx->disk = std::make_shared<disk::RealDisk>();
    auto processes = std::make_shared<platform::fake::FakeProcessControl>();
    fs::create_directories(f.root / "claude" / "projects" / "p");
    rig.ctx->store.with([&](core::SessionStore& store) {
        for (int i = 0; i < 200; ++i) {
            const std::string id = "5f0c2a7e-1b2d-4c3e-9f10-" + std::to_string(100000 + i);
            auto row = core::new_tracked_session(id, core::system_now_ms());
            row.title = "Session " + std::to_string(i);
            // The same number goes into the fake process table below, so the listing holds a
            // "claude" process for each row: session 7 has process id 10007 in both.
            row.claude_pid = 10'000 + i;
            const fs::path t = f.root / "claude" / "projects" / "p" / (id + ".jsonl");
            std::ofstream(t) << line(0);
            row.transcript_path = t.string();
            store.sessions.emplace(id, row);
            processes->table.push_back({"claude", static_cast<std::uint32_t>(10'000 + i), 1, 0});
        }
    });
    TickServices s;
    // A fixed uptime of one hour, so the figures do not depend on how long this machine has been
    // running.
    s.uptime_ms = [] { return std::uint64_t{3'600'000}; };
    s.processes = processes;
    s.claude_dir = f.root / "claude";
    s.registry_dir = f.root / "claude" / "sessions";
    fs::create_directories(*s.registry_dir);
    s.settings = [] { return Settings{}; };
    MaintenanceTick tick(rig.ctx, s);
    tick.run();  // the first tick reads what later ticks keep
    // Started after the first tick, so the waits caused by that tick's extra reading are left out.
    StoreContender contender(*rig.ctx);
    const int ticks = 50;
    // The ticks run on this thread, so its own CPU clock covers them.
    const double c0 = thread_cpu_ms();
    const auto t0 = Steady::now();
    for (int i = 0; i < ticks; ++i) tick.run();
    const double cpu = thread_cpu_ms() - c0;
    const double wall = ms_since(t0);
    const double worst = contender.stop();
    const double p99 = contender.p99_ms();
    std::printf(
        "maintenance tick, 200 sessions (listings from memory): %.2f ms CPU per tick, %.2f ms wall; "
        "longest wait for store %.3f ms, 99th percentile %.3f ms\n",
        cpu / ticks, wall / ticks, worst, p99);
}

void discovery_bench() {
    Folder f;
    const fs::path projects = f.root / "claude" / "projects";
    const auto now = std::chrono::system_clock::now();
    // 100 folders of 200 files make 20,000 transcripts. Every tenth is given an age of 30 minutes,
    // 20 in each folder and 2,000 in all; the others are 30 hours old.
    for (int folder = 0; folder < 100; ++folder) {
        const fs::path dir = projects / ("proj" + std::to_string(folder));
        fs::create_directories(dir);
        for (int i = 0; i < 200; ++i) {
            const fs::path p = dir / ("5f0c2a7e-" + std::to_string(folder) + "-" + std::to_string(i) + ".jsonl");
            std::ofstream(p) << R"({"type":"user","cwd":"/work/proj","message":{"role":"user","content":"Task )" << i
                             << "\"}}\n";
            // One in ten within the last six hours; the rest older.
            const auto age = (i % 10 == 0) ? std::chrono::minutes(30) : std::chrono::hours(30);
            // The stream above is closed by the end of its statement, so no later write can
            // replace this time. The conversion is needed because file times use a clock of their
            // own.
            fs::last_write_time(p, std::chrono::file_clock::from_sys(now - age));
        }
    }
    // The context keeps its data in a folder of its own, apart from the transcripts being
    // searched.
    test::CtxRig rig(f.root / "data");
    rig.ctx->disk = std::make_shared<disk::RealDisk>();
    TickServices s;
    s.claude_dir = f.root / "claude";
    s.uptime_ms = [] { return std::uint64_t{3'600'000}; };
    // Started once the files exist, so it samples just the discovery call and the moments around
    // it.
    StoreContender contender(*rig.ctx);
    const auto t0 = Steady::now();
    const auto adopted = discover_transcript_sessions(*rig.ctx, s);
    const double took = ms_since(t0);
    const double worst = contender.stop();
    const double p99 = contender.p99_ms();
    std::printf(
        "cold-start discovery, 20,000 transcripts (2,000 recent): %.0f ms, %zu adopted; longest wait for "
        "store %.3f ms, 99th percentile %.3f ms\n",
        took, adopted, worst, p99);
}

void desktop_bench() {
    Folder f;
    test::CtxRig rig(f.root);
    rig.ctx->disk = std::make_shared<disk::RealDisk>();
    rig.ctx->store.with([&](core::SessionStore& store) {
        for (int i = 0; i < 100; ++i) {
            const fs::path p = f.root / (numbered("d", i) + ".jsonl");
            write_transcript(p, 1 << 20);
            // Appended after the 1 MiB of ordinary lines, so the entrypoint is in the last line of
            // the file, where a read of the tail finds it.
            std::ofstream(p, std::ios::app) << R"({"entrypoint":"cli"})"
                                            << "\n";
            auto row = core::new_tracked_session(numbered("d", i), 1);
            row.transcript_path = p.string();
            store.sessions.emplace(row.session_id, row);
        }
    });
    DesktopWatch watch(rig.ctx, DesktopWatchServices{std::nullopt, {}, {}});
    auto t0 = Steady::now();
    watch.pass();
    const double first = ms_since(t0);
    // `tail_reads` is a running total. The second pass's share is the difference: 100 after the
    // first pass and 100 after the second would print as 0.
    const auto reads = watch.tail_reads();
    t0 = Steady::now();
    // No file or row is changed between the passes, so this one shows the cost of finding nothing
    // to do.
    watch.pass();
    const double second = ms_since(t0);
    std::printf(
        "desktop watch, 100 sessions: first pass %.2f ms (%llu tail reads); unchanged pass %.3f ms (%llu tail "
        "reads)\n",
        first, static_cast<unsigned long long>(reads), second,
        static_cast<unsigned long long>(watch.tail_reads() - reads));
}

}  // namespace

// Each benchmark makes its own folder and context and drops them on return, so no files or
// sessions carry over to the next.
int main() {
    tick_bench();
    discovery_bench();
    desktop_bench();
    tally_bench();
    return 0;
}
