// One push of the UI state with 50 / 200 / 1,000 session rows, 200 recently
// closed sessions and 100 shelf entries: the time to build and serialise the
// state, the size of its text, and the longest time any shared table's lock
// was held during the push.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/history/shelves.hpp"
#include "app/shared/cache_timer_tables.hpp"
#include "app/history/history_table.hpp"
#include "app/history/session_tallies.hpp"
#include "app/history/week_figures.hpp"
#include "app/history/transcript_reads.hpp"
#include "app/shared/pending_prompts.hpp"
#include "app/engine/title_checks.hpp"
#include "app/shared/session_groupings.hpp"
#include "app/start/table_owners.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/state/session_marks.hpp"
#include "app/terminal/terminal_tables.hpp"
#include "app/state/ui_state_push.hpp"
#include "core/reports.hpp"
#include "platform/toast.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
namespace fs = std::filesystem;

namespace {

// A push raises no toast; the shared context still needs a service to hold.
class NoToasts final : public platform::ToastService {
public:
    // Every show call reports the error "off", so a toast raised by mistake is neither displayed
    // nor counted as shown.
    Result<void> show_document(std::string_view, std::string_view) override { return err(std::string("off")); }
    Result<void> show_builder(std::string_view, const platform::BuilderToast&, platform::ToastActivation) override {
        return err(std::string("off"));
    }
    Result<void> show_shell(const platform::ShellToast&) override { return err(std::string("off")); }
};

// Fills both lists inside one with call, using the store's own clock so that all ages are relative
// to the same moment.
void fill(SharedCtx& ctx, std::size_t rows) {
    ctx.store.with([&](core::SessionStore& store) {
        const std::uint64_t now = store.now_ms();
        for (std::size_t i = 0; i < rows; ++i) {
            const std::string id = "0000000" + std::to_string(i) + "-aaaa-bbbb-cccc-dddddddddddd";
            auto row = core::new_tracked_session(id, now - 60'000);
            // Cycles through the status values 0 to 4, so 50 rows hold ten of each and row 7 gets
            // value 2. Both status fields start out equal.
            row.raw_status = row.status = static_cast<core::Status>(i % 5);
            row.cwd = "/home/user/projects/service-" + std::to_string(i % 17);
            row.hook_title = "Refactor the session table, step " + std::to_string(i);
            row.last_prompt = "Please look at the failing test in tests/app and fix the cause, not the symptom.";
            row.claude_pid = static_cast<std::uint32_t>(10'000 + i);
            // Called once the hook title and prompt are in place, so the title is worked out from
            // the filled row.
            core::refresh_title(row);
            store.sessions.emplace(id, std::move(row));
        }
        // Newest first and one second apart: entry 0 closed now, entry 199 closed 199 seconds ago.
        for (std::size_t i = 0; i < 200; ++i)
            store.closed.push_back(core::ClosedSession{.id = "closed-" + std::to_string(i),
                                                       .project = "service",
                                                       .title = "An older session " + std::to_string(i),
                                                       .cwd = "/home/user/projects/old",
                                                       .closed_at_ms = now - i * 1000});
    });
}

}  // namespace

static void BM_PushUiState(benchmark::State& st) {
    const std::size_t rows = static_cast<std::size_t>(st.range(0));
    const fs::path data = fs::temp_directory_path() / "tallyhand-ui-state-bench";
    // The row counts share this folder; creating one that already exists is not an error.
    fs::create_directories(data);
    auto shell = platform::ShellBuilder(platform::AppContext{}).serve_pages(false).build().value();
    std::vector<Pinned> pins;
    // The last field is true for odd i, so for 50 of the 100 entries.
    for (std::size_t i = 0; i < 100; ++i)
        pins.push_back(
            Pinned{"pinned-" + std::to_string(i), "service", "Pinned " + std::to_string(i), "/w", i, i % 2 == 1});
    auto ctx = std::make_shared<SharedCtx>(shell.handle(), data, std::make_shared<NoToasts>(), std::nullopt);
    // The pins are moved into the tables here, so the local vector must not be used afterwards.
    give_table_owners(*ctx, &SystemClock::instance(), std::move(pins));
    shell.handle().manage(std::make_shared<AppState>());
    fill(*ctx, rows);
    // A fixed PATH in place of the caller's environment keeps the result from depending on the
    // shell that started the run.
    UiStateEnv env = ui_state_env(Environment{{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, shell.handle());
    // Points into the benchmark's folder, so the user's own settings file is not read. The lambda
    // holds its own copy of the path.
    env.claude_settings_path = [data] { return std::optional<fs::path>(data / "claude-settings.json"); };
    env.update_view = [] { return std::optional<UpdateStatus>{}; };
    // One builder serves every push of a run, so whatever it keeps from one push is there for the
    // next, as the count of file reads at the end shows.
    UiStateBuilder builder(env);

    double longest_lock_us = 0, build_ms = 0;
    std::size_t bytes = 0;
    for (auto _ : st) {
        // Fresh for each push, so no figure carries over from the previous one.
        PushStats stats;
        builder.push(*ctx, &stats);
        // Keeps the worst push, while build time is summed for a mean. The divisors turn
        // nanoseconds into microseconds and milliseconds: a lock of 12,500 ns gives 12.5.
        longest_lock_us = std::max(longest_lock_us, stats.longest_lock.count() / 1e3);
        build_ms += stats.build.count() / 1e6;
        // The last push stands for all, since the loop itself changes no rows between pushes.
        bytes = stats.text_bytes;
        // Runs the work queued on the shell inside the timed loop, so it counts in the benchmark's
        // own time but not in build_ms.
        shell.run_pending();
    }
    st.counters["build_ms"] = build_ms / static_cast<double>(st.iterations());
    st.counters["text_bytes"] = static_cast<double>(bytes);
    st.counters["longest_lock_us"] = longest_lock_us;
    // A total over all pushes of the run, not an average per push.
    st.counters["file_reads"] = static_cast<double>(builder.facts().content_reads());
}
// Each argument is a row count and gets a separate run with a newly filled store.
BENCHMARK(BM_PushUiState)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
