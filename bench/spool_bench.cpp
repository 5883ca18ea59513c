// Figures for the engine's main road: reading a full spool folder (5,000 files,
// the replay's own cap) and folding every event into the session table, as the
// start-up replay does. Prints events per second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "core/engine.hpp"
#include "core/events.hpp"

namespace fs = std::filesystem;
using namespace tallyhand;
using namespace tallyhand::core;

namespace {

constexpr int kFiles = 5'000;
constexpr int kSessions = 200;
constexpr std::uint64_t kStart = 1'704'448'800'000;

// A realistic mix: each session starts, then cycles prompt, subagents, notification and stop.
std::string spool_body(int i) {
    static const char* kinds[] = {"UserPromptSubmit", "SubagentStart", "SubagentStop", "Notification", "Stop"};
    const int session = i % kSessions;
    const int step = i / kSessions;
    const char* kind = step == 0 ? "SessionStart" : kinds[step % 5];
    std::string id = "5f0c2a7e-1b2d-4c3e-9f10-" + std::to_string(100000 + session);
    return std::string(R"({"v":1,"event":")") + kind + R"(","receivedAt":)" + std::to_string(kStart + i * 10) +
           R"(,"payload":{"session_id":")" + id +
           R"(","transcript_path":"/nonexistent/projects/proj/)" + id +
           R"(.jsonl","cwd":"C:\\Users\\dev\\proj)" + std::to_string(session % 7) +
           R"(","hook_event_name":")" + kind +
           R"(","prompt":"Refactor the billing module and keep the tests green","message":"Claude needs your permission to use Bash","notification_type":"permission_prompt","permission_mode":"default"},"extra":{"claudePid":)" +
           std::to_string(4000 + session) + "}}";
}

struct SpoolFolder {
    fs::path root;
    SpoolFolder() {
        root = fs::temp_directory_path() / ("tallyhand-spool-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(root / "spool");
        for (int i = 0; i < kFiles; ++i) {
            std::string name = std::to_string(i);
            name += ".json";
            std::ofstream(root / "spool" / name, std::ios::binary) << spool_body(i);
        }
    }
    ~SpoolFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_ReplayAndApply5000(benchmark::State& state) {
    SpoolFolder folder;
    std::size_t events = 0;
    for (auto _ : state) {
        auto replay = replay_spool(folder.root / "spool", folder.root / "quarantine", kStart);
        SessionStore store(std::make_unique<ManualClock>(kStart));
        for (const auto& [ev, path] : replay->events) {
            auto toasts = apply_event(store, ev);
            benchmark::DoNotOptimize(toasts);
        }
        events += replay->events.size();
    }
    state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReplayAndApply5000)->Unit(benchmark::kMillisecond);

void BM_Apply5000(benchmark::State& state) {
    // The table alone, with the files already parsed.
    SpoolFolder folder;
    auto replay = replay_spool(folder.root / "spool", folder.root / "quarantine", kStart);
    std::size_t events = 0;
    for (auto _ : state) {
        SessionStore store(std::make_unique<ManualClock>(kStart));
        for (const auto& [ev, path] : replay->events) {
            auto toasts = apply_event(store, ev);
            benchmark::DoNotOptimize(toasts);
        }
        events += replay->events.size();
    }
    state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Apply5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
