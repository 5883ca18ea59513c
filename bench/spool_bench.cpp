// Figures for the engine's main road: reading a full spool folder (5,000 files,
// the replay's own cap) and folding every event into the session table, as the
// start-up replay does. Prints events per second, and then one summary line:
// the replay through the disk interface next to reading the same files raw
// (list the folder, open, read to the end, close), both medians of the same
// run and their ratio.
//
//   build/release/bench/spool_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/common/disk_interface.hpp"
#include "core/engine.hpp"
#include "core/events.hpp"

namespace {
// The real-folder cases read through this machine's files.
tallyhand::disk::RealDisk real_disk{};
}  // namespace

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
           R"(,"payload":{"session_id":")" + id + R"(","transcript_path":"/nonexistent/projects/proj/)" + id +
           R"(.jsonl","cwd":"C:\\Users\\dev\\proj)" + std::to_string(session % 7) + R"(","hook_event_name":")" + kind +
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
        auto replay = replay_spool(real_disk, folder.root / "spool", folder.root / "quarantine", kStart);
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
    auto replay = replay_spool(real_disk, folder.root / "spool", folder.root / "quarantine", kStart);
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

// The floor: every "*.json" of the folder read whole with plain system calls,
// nothing checked or parsed. Returns the bytes read.
std::size_t read_raw(const fs::path& dir) {
    std::size_t total = 0;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    std::string bytes;
    char buf[65536];
    while (struct dirent* de = ::readdir(d)) {
        std::string_view name(de->d_name);
        if (!name.ends_with(".json")) continue;
        int fd = ::openat(::dirfd(d), de->d_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        bytes.clear();
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        total += bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    ::closedir(d);
    return total;
}

std::size_t replay_through_disk(const fs::path& root) {
    disk::RealDisk disk;
    auto replay = replay_spool(disk, root / "spool", root / "quarantine", kStart);
    if (!replay || replay->events.size() != kFiles) std::abort();
    return replay->events.size();
}

void BM_RawRead5000(benchmark::State& state) {
    SpoolFolder folder;
    for (auto _ : state) benchmark::DoNotOptimize(read_raw(folder.root / "spool"));
}
BENCHMARK(BM_RawRead5000)->Unit(benchmark::kMillisecond);

void BM_Replay5000(benchmark::State& state) {
    // The replay alone, as the engine's start runs it: list, cap, read, check, order.
    SpoolFolder folder;
    for (auto _ : state) benchmark::DoNotOptimize(replay_through_disk(folder.root));
}
BENCHMARK(BM_Replay5000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Alternating runs over one folder, so both meet the same cache and load.
    SpoolFolder folder;
    std::vector<double> raw, replay;
    auto time_ms = [](auto&& f) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    for (int i = 0; i < 41; ++i) {
        raw.push_back(time_ms([&] { benchmark::DoNotOptimize(read_raw(folder.root / "spool")); }));
        replay.push_back(time_ms([&] { benchmark::DoNotOptimize(replay_through_disk(folder.root)); }));
    }
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    double r = median(raw), p = median(replay);
    std::printf("median over %d files: raw read %.3f ms, spool replay %.3f ms, ratio %.2f\n", kFiles, r, p, p / r);
    return 0;
}
