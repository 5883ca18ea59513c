// Figures for the terminal integration: the key records of a long typed text,
// the focus watcher's matching over many sessions, and the cost of asking
// tmux (what one focus pass, one foreground sample and one console lookup
// spend), measured on a private tmux server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/terminal/focus.hpp"
#include "app/terminal/typing.hpp"
#include "platform/linux/launch_linux.hpp"
#include "platform/linux/terminal_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/us_keyboard.hpp"

namespace {

using namespace tallyhand;

void BM_KeyRecords(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), 'k');
    platform::UsKeyboardLayout us;
    for (auto _ : state) {
        auto records = app::key_records(app::utf16_units(text), us);
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeyRecords)->Arg(1000)->Arg(40000);

// A Windows Terminal tab title checked against every live session, with no
// process match: the watcher's worst case.
void BM_FocusMatch(benchmark::State& state) {
    std::vector<app::FocusCandidate> candidates;
    for (int i = 0; i < state.range(0); ++i) {
        candidates.push_back({"session-" + std::to_string(i),
                              {"Refactor the loader " + std::to_string(i), "api " + std::to_string(i)},
                              {static_cast<std::uint32_t>(1000 + i)},
                              platform::TabRuntimeId{42, i}});
    }
    platform::ForegroundTerminal front{"\xe2\x9c\xb3 renamed tab", platform::TabRuntimeId{42, -1}, 7, true};
    for (auto _ : state) benchmark::DoNotOptimize(app::match_focused_session(front, candidates));
}
BENCHMARK(BM_FocusMatch)->Arg(10)->Arg(200);

// A private tmux server with one session running `sleep`, for as long as the
// process runs.
struct PrivateTmux {
    PrivateTmux() {
        auto o = platform::tmux_options_from_path("/usr/local/bin:/usr/bin:/bin");
        if (!o.tmux) return;
        o.server_args = {"-L", "tallyhand-bench-" + std::to_string(::getpid()), "-f", "/dev/null"};
        processes = std::make_shared<platform::LinuxProcessControl>();
        host = std::make_shared<platform::TmuxHost>(o, std::make_shared<platform::LinuxLauncher>(), processes);
        auto pane = host->run({"new-session", "-d", "-P", "-F", "#{pane_pid}", "--", "sleep", "600"});
        if (pane) pid = static_cast<std::uint32_t>(std::stoul(*pane));
    }
    ~PrivateTmux() {
        if (host) (void)host->run({"kill-server"});
    }
    std::shared_ptr<platform::LinuxProcessControl> processes;
    std::shared_ptr<platform::TmuxHost> host;
    std::uint32_t pid = 0;
};

PrivateTmux& tmux() {
    static PrivateTmux t;
    return t;
}

void BM_TmuxProbeForeground(benchmark::State& state) {
    auto& t = tmux();
    if (!t.pid) {
        state.SkipWithError("tmux is not available");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(t.host->probe_foreground());
}
BENCHMARK(BM_TmuxProbeForeground)->Unit(benchmark::kMillisecond);

void BM_TmuxFindConsoleWindow(benchmark::State& state) {
    auto& t = tmux();
    if (!t.pid) {
        state.SkipWithError("tmux is not available");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(t.host->find_console_window(t.pid));
}
BENCHMARK(BM_TmuxFindConsoleWindow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
