// Figures for the engine thread on this machine's disk and folder watcher:
//   - event to state: from the rename of one spool file into `spool/` to the
//     UI-state push that follows it (p50, p99 over many single events);
//   - a burst of 1,000 files from 50 sessions: time until all are applied and
//     how many pushes it cost;
//   - a steady stream from 4 writers (no quiet moment for the watcher's
//     debounce): each event's rename to its file leaving the spool, p50/p99,
//     and how many warnings the log got meanwhile;
//   - start-up with 5,000 spool files and a 2,000-entry closed list: time until
//     the first push, and the longest wait for `store` meanwhile;
//   - idle: the engine thread's CPU time with 50 live sessions and no events
//     (TALLYHAND_BENCH_IDLE_S seconds, 60 by default).
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/history/closed_sessions.hpp"
#include "app/engine/engine_host.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/data/watcher.hpp"
#include "platform/folder_watch.hpp"
#include "core/common/log.hpp"
#include "tests/app/ctx_support.hpp"

namespace fs = std::filesystem;
using namespace tallyhand;
using namespace tallyhand::app;
using Steady = std::chrono::steady_clock;

namespace {

// Builds one hook event as JSON. The offset of 100000 keeps the last group of the session id at
// six digits, and the seven project folders are shared out by remainder: session 9 gets an id
// ending in 100009 and /home/dev/proj2. `kind` is pasted in without escaping, so it must be plain
// text.
std::string body(int session, const char* kind) {
    return std::string(R"({"v":1,"event":")") + kind + R"(","payload":{"session_id":"5f0c2a7e-1b2d-4c3e-9f10-)" +
           std::to_string(100000 + session) + R"(","cwd":"/home/dev/proj)" + std::to_string(session % 7) +
           R"(","prompt":"Refactor the billing module"}})";
}

// Appending keeps g++ 12 from a false -Wrestrict on a literal + a number.
std::string spool_name(const char* prefix, int i) {
    return std::string(prefix).append(std::to_string(i)).append(".json");
}

// Declare a Folder before the Engine that uses it. Locals are destroyed in reverse order, so the
// engine's thread is joined before its data folder is deleted.
struct Folder {
    fs::path root = fs::temp_directory_path() / ("tallyhand-engine-bench-" + std::to_string(std::random_device{}()));
    Folder() { fs::create_directories(root / "spool"); }
    ~Folder() {
        // The error_code form keeps a failed clean-up from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Written beside the spool, then renamed in, as the hook does.
    void drop(const std::string& name, const std::string& bytes) {
        // The temporary file sits in `root`, one level above the spool, so it is on the same file
        // system and the rename shows the watcher a complete file or none.
        const fs::path tmp = root / (name + ".tmp");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is renamed.
        std::ofstream(tmp, std::ios::binary) << bytes;
        fs::rename(tmp, root / "spool" / name);
    }
};

// An engine on the real disk and watcher, turning on its own thread.
struct Engine {
    test::CtxRig rig;
    // Guards `pushes`, which the push callback appends to while the benchmark's threads count and
    // read it.
    std::mutex mu;
    std::vector<Steady::time_point> pushes;
    std::atomic<bool> stop{false};
    // Set by the engine thread before it builds its host, so once a push has been seen the id is
    // the thread's own. Before that it is 0, which does not name this thread's clock.
    std::atomic<clockid_t> cpu_clock{0};
    std::thread thread;

    explicit Engine(const fs::path& data) : rig(data) {
        EngineServices s;
        s.toasts.settings = [] { return Settings{}; };
        s.toasts.popup_in_view = [] { return false; };
        s.toasts.foreground_chain = [] { return std::vector<std::uint32_t>{}; };
        s.watch_folder = [](const fs::path& f) { return watch_folder(platform::system_folder_watcher(), f); };
        s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        // Reports success without running the function it is given, so background work the engine
        // wants to start on other threads stays out of the figures.
        s.start_thread = [](std::string, std::function<void()>) -> Result<void> { return {}; };
        // A push costs just a lock and a time stamp here, and the stamp is taken at the push
        // itself rather than when a poll notices it.
        s.push_ui_state = [this] {
            std::lock_guard lk(mu);
            pushes.push_back(Steady::now());
        };
        s.asks_empty = [] { return true; };
        // `s` is captured by copy because the constructor returns while the thread still runs.
        // `this` is captured too, which holds because the destructor joins the thread before the
        // members go.
        thread = std::thread([this, s] {
            clockid_t id;
            pthread_getcpuclockid(pthread_self(), &id);
            cpu_clock = id;
            EngineHost host(rig.ctx, s);
            host.start_up();
            while (!stop) host.turn();
        });
    }
    ~Engine() {
        // The flag is read between turns, so the join lasts until the turn in progress returns.
        stop = true;
        thread.join();
    }
    // The count is also the index the next push will get in `pushes`.
    std::size_t push_count() {
        std::lock_guard lk(mu);
        return pushes.size();
    }
    std::size_t sessions() {
        return rig.ctx->store.see([](const core::SessionStore& store) { return store.sessions.size(); });
    }
    // Reads the engine thread's CPU clock from the caller's thread, so it must be called while
    // that thread is still running.
    double cpu_seconds() const {
        timespec ts{};
        clock_gettime(cpu_clock.load(), &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
};

// Polls about every 500 µs and tests the condition before the deadline, so it is tested at least
// once even with a limit of zero. The limit is not exact: a slow `pred` or the last sleep can run
// past it.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
    const auto end = Steady::now() + limit;
    while (!pred()) {
        if (Steady::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Drops one event at a time and waits for its push before the next, so that pushes can be matched
// to events.
void single_events(int count) {
    Folder folder;
    Engine engine(folder.root);
    // Let the first push go by, or it would be taken for the answer to event 0.
    wait_until([&] { return engine.push_count() >= 1; }, std::chrono::seconds(10));
    std::vector<double> latencies;
    for (int i = 0; i < count; ++i) {
        // With 3 pushes so far, the answer to this event lands in pushes[3]. Its recorded time is
        // used below, so the polling step of `wait_until` does not enter the latency.
        const std::size_t before = engine.push_count();
        const auto t0 = Steady::now();
        folder.drop(spool_name("e", i), body(i, "SessionStart"));
        if (!wait_until([&] { return engine.push_count() > before; }, std::chrono::seconds(5))) {
            std::printf("event %d: no push within 5 s\n", i);
            // An event without a push adds no latency, so the count printed at the end can be
            // below `count`.
            continue;
        }
        std::lock_guard lk(engine.mu);
        latencies.push_back(ms(engine.pushes[before] - t0));
    }
    std::sort(latencies.begin(), latencies.end());
    // With 200 sorted values p50 is index 100 and p99 is index 198; the cap keeps p = 1 inside the
    // list.
    auto pct = [&](double p) { return latencies[std::min(latencies.size() - 1, std::size_t(p * latencies.size()))]; };
    std::printf("event to state, %zu single events: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", latencies.size(),
                pct(0.50), pct(0.99), latencies.back());
}

void burst(int files, int sessions) {
    Folder folder;
    Engine engine(folder.root);
    wait_until([&] { return engine.push_count() >= 1; }, std::chrono::seconds(10));
    const std::size_t before = engine.push_count();
    const auto t0 = Steady::now();
    // With 1,000 files and 50 sessions, files 0 to 49 start the sessions and files 50 to 999 send
    // each of them 19 Stop events.
    for (int i = 0; i < files; ++i)
        folder.drop(spool_name("b", i), body(i % sessions, i < sessions ? "SessionStart" : "Stop"));
    const auto written = Steady::now();
    auto spool_empty = [&] { return fs::is_empty(folder.root / "spool"); };
    // Both conditions are needed: the table reaches its full count while Stop files are still
    // waiting. The cheaper count is tested first, so the folder is not listed until it matches.
    const bool done = wait_until([&] { return engine.sessions() == std::size_t(sessions) && spool_empty(); },
                                 std::chrono::seconds(10));
    // Taken before the sleep, which therefore adds to the push count but not to the time reported.
    const auto t1 = Steady::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // pushes that follow late
    std::printf(
        "burst of %d files from %d sessions: written in %.1f ms, all applied %.1f ms after the first rename%s; "
        "%zu push(es)\n",
        files, sessions, ms(written - t0), ms(t1 - t0), done ? "" : " (NOT all applied within 10 s)",
        engine.push_count() - before);
}

// Counts the warnings and errors the program logs, and keeps the first.
struct WarnCounter : log::Sink {
    // The sink object is handed over to the log, so its results are static for the benchmarks to
    // read without a pointer to it.
    static inline std::atomic<int> count{0};
    static inline std::mutex mu;
    static inline std::string first;
    Result<void> write(std::string_view line) override {
        if (line.find(" WARN ") != std::string_view::npos || line.find(" ERROR ") != std::string_view::npos) {
            // The increment is atomic, so exactly one caller sees 0 and stores its line.
            if (count++ == 0) {
                std::lock_guard lk(mu);
                first = std::string(line);
            }
        }
        return {};
    }
};

void stream(int writers, int per_writer, std::chrono::microseconds gap) {
    Folder folder;
    Engine engine(folder.root);
    wait_until([&] { return engine.push_count() >= 1; }, std::chrono::seconds(10));
    // The counter runs for the whole process; the difference at the end gives this stream's
    // warnings alone.
    const int warns_before = WarnCounter::count;
    const int total = writers * per_writer;
    // The three lists are sized up front, so the threads never grow them. Slot i of `written` and
    // `dropped` belongs to one writer, and `latencies` to the watcher until it is joined; -1 means
    // the file has not been seen to leave.
    std::vector<Steady::time_point> written(static_cast<std::size_t>(total));
    std::vector<std::atomic<bool>> dropped(static_cast<std::size_t>(total));
    std::vector<double> latencies(static_cast<std::size_t>(total), -1);
    std::atomic<bool> writing{true};
    // Watches for each dropped file to leave the spool: the engine removes it
    // once the event is applied to the session table.
    std::thread watcher([&] {
        int left = total;
        while (left > 0) {
            for (int i = 0; i < total; ++i) {
                // A file that has not been renamed in yet is missing from the spool too and would
                // pass for applied, so its flag is checked first. The flag also makes the writer's
                // time stamp visible to this thread.
                if (!dropped[static_cast<std::size_t>(i)] || latencies[static_cast<std::size_t>(i)] >= 0) continue;
                if (!fs::exists(folder.root / "spool" / spool_name("w", i))) {
                    latencies[static_cast<std::size_t>(i)] = ms(Steady::now() - written[static_cast<std::size_t>(i)]);
                    --left;
                }
            }
            // Gives up 10 s after the last slot's stamp. `writing` is tested first because it
            // turns false once the writers are joined, and until then that stamp may still be
            // changing.
            if (!writing && left > 0 && Steady::now() - written.back() > std::chrono::seconds(10)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto t0 = Steady::now();
    std::vector<std::thread> ws;
    for (int w = 0; w < writers; ++w) {
        ws.emplace_back([&, w] {
            for (int k = 0; k < per_writer; ++k) {
                // Each writer owns its own block of numbers: with 500 files each, writer 2 at k =
                // 7 writes file 1007, so names and slots never clash.
                const int i = w * per_writer + k;
                const auto name = spool_name("w", i);
                const fs::path tmp = folder.root / (name + ".tmp");
                std::ofstream(tmp, std::ios::binary) << body(i % 50, k < 1 ? "SessionStart" : "UserPromptSubmit");
                // Stamped after the bytes are written and before the rename, because the engine
                // may pick the file up the moment it appears.
                written[static_cast<std::size_t>(i)] = Steady::now();
                fs::rename(tmp, folder.root / "spool" / name);
                // Set last, after both the stamp and the rename, since the watcher relies on both
                // once it sees the flag.
                dropped[static_cast<std::size_t>(i)] = true;
                std::this_thread::sleep_for(gap);
            }
        });
    }
    for (auto& t : ws) t.join();
    const auto t1 = Steady::now();
    writing = false;
    watcher.join();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a sweep that would warn comes within 2 s
    log::flush();
    std::vector<double> seen;
    // Files that never left the spool still hold -1 and are dropped here, so the "applied" figure
    // is the size of `seen`.
    for (double l : latencies)
        if (l >= 0) seen.push_back(l);
    std::sort(seen.begin(), seen.end());
    auto pct = [&](double p) {
        return seen.empty() ? 0.0 : seen[std::min(seen.size() - 1, std::size_t(p * seen.size()))];
    };
    std::printf(
        "stream from %d writers, %d events over %.1f s: applied %zu; rename to applied p50 %.1f ms, p99 %.1f ms, "
        "max %.1f ms; %d warning(s) logged\n",
        writers, total, ms(t1 - t0) / 1000.0, seen.size(), pct(0.50), pct(0.99), seen.empty() ? 0.0 : seen.back(),
        WarnCounter::count - warns_before);
    if (WarnCounter::count > warns_before) {
        std::lock_guard lk(WarnCounter::mu);
        std::printf("  first warning: %s\n", WarnCounter::first.c_str());
    }
}

void start_up(int files, int closed) {
    Folder folder;
    // No engine runs yet, so the files can be written straight into the spool. With 5,000 files,
    // 200 start a session and the other 4,800 bring 24 prompts to each.
    for (int i = 0; i < files; ++i)
        std::ofstream(folder.root / "spool" / ("s" + std::to_string(i) + ".json"), std::ios::binary)
            << body(i % 200, i < 200 ? "SessionStart" : "UserPromptSubmit");
    std::vector<core::ClosedSession> list;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Entries lie one minute apart, newest first; the last of 2,000 closed 1,999 minutes ago, a
    // little over 33 hours.
    for (int i = 0; i < closed; ++i) {
        core::ClosedSession r;
        r.id = "c" + std::to_string(i);
        r.project = "proj";
        r.title = "Closed session " + std::to_string(i);
        r.closed_at_ms = now - std::uint64_t(i) * 60'000;
        list.push_back(r);
    }
    std::ofstream(folder.root / "closed-sessions.json", std::ios::binary) << encode_closed_sessions(list);
    // Taken before the engine is built, so the figure includes its construction and the start of
    // its thread.
    const auto t0 = Steady::now();
    Engine engine(folder.root);
    // Another thread asks for the table all along, as ingest and the UI do:
    // its longest wait is the longest hold (or the holder losing its core on
    // a busy machine, which the 99th percentile leaves out).
    std::vector<double> waits;
    std::thread contender([&] {
        // The 60 s limit lets the join below return even when no push comes.
        while (engine.push_count() == 0 && Steady::now() - t0 < std::chrono::seconds(60)) {
            const auto w0 = Steady::now();
            // The callback is empty, so the time measured is that of getting in and out of the
            // table.
            engine.rig.ctx->store.see([](const core::SessionStore&) {});
            waits.push_back(ms(Steady::now() - w0));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    wait_until([&] { return engine.push_count() >= 1; }, std::chrono::seconds(60));
    contender.join();
    std::sort(waits.begin(), waits.end());
    const double worst = waits.empty() ? 0 : waits.back();
    const double p99 = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
    // The engine is still running and may add a push, which can move the vector's storage, so the
    // lock is held while the first entry is read.
    std::lock_guard lk(engine.mu);
    std::printf(
        "start-up with %d spool files and a %d-entry closed list: first push after %.1f ms; longest wait for "
        "store %.2f ms, 99th percentile %.3f ms\n",
        files, closed, ms(engine.pushes.front() - t0), worst, p99);
}

void idle(int seconds, int sessions) {
    Folder folder;
    for (int i = 0; i < sessions; ++i)
        std::ofstream(folder.root / "spool" / ("l" + std::to_string(i) + ".json"), std::ios::binary)
            << body(i, "SessionStart");
    Engine engine(folder.root);
    wait_until([&] { return engine.push_count() >= 1; }, std::chrono::seconds(10));
    // CPU time used before this point is subtracted, start-up included. As an example, 0.06 s over
    // 60 s prints as 0.1 % of one core.
    const double cpu0 = engine.cpu_seconds();
    const auto t0 = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = engine.cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    std::printf("idle, %zu live sessions, %.0f s: engine thread CPU %.3f s = %.4f %% of one core\n", engine.sessions(),
                wall, cpu, 100.0 * cpu / wall);
}

}  // namespace

int main() {
    auto guard = log::install(std::make_unique<WarnCounter>(), log::Filter(log::Level::Info));
    single_events(200);
    // Four writers that pause 4 ms after each file send at most about 1,000 events a second, for
    // at least 2 s.
    stream(4, 500, std::chrono::milliseconds(4));
    burst(1000, 50);
    start_up(5000, 2000);
    const char* idle_s = std::getenv("TALLYHAND_BENCH_IDLE_S");
    // Text that is not a number reads as 0, so it falls back to 60 s just as zero and negative
    // values do.
    idle(idle_s && std::atoi(idle_s) > 0 ? std::atoi(idle_s) : 60, 50);
    return 0;
}
