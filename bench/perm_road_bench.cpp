// Figures for the permission road: a request file written as the hook script
// writes it (temporary name, then a rename into perms/) until the prompt is in
// the next UI state the application publishes. The real folder watcher, its
// 250 ms quiet period and the perms thread; 40 requests, one at a time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/asks/prompts.hpp"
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
#include "app/state/session_marks.hpp"
#include "app/terminal/terminal_tables.hpp"
#include "core/common/thread.hpp"
#include "platform/shell/shell.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Accepts each toast and reports success without showing it, so the run needs no desktop.
class NoToasts final : public platform::ToastService {
public:
    Result<void> show_document(std::string_view, std::string_view) override { return {}; }
    Result<void> show_builder(std::string_view, const platform::BuilderToast&, platform::ToastActivation) override {
        return {};
    }
    Result<void> show_shell(const platform::ShellToast&) override { return {}; }
};

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("tallyhand-perm-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "perms");
    platform::AppContext context;
    context.product_name = "Tallyhand";
    auto shell = platform::ShellBuilder(context).serve_pages(false).build().value();
    auto ctx = std::make_shared<SharedCtx>(shell.handle(), dir, std::make_shared<NoToasts>(), std::nullopt);
    give_table_owners(*ctx);

    // Guards seen and published, which the callback writes and the loop below reads.
    std::mutex mu;
    std::condition_variable cv;
    std::size_t seen = 0;
    steady_clock::time_point published;
    PromptServices s = shell_prompt_services(shell.handle(), {});
    // The callback refers to locals of main, and the detached thread keeps using it, so main must
    // not return normally while that thread runs.
    s.push_ui_state = [&] {
        // What the UI-state build reads: the pending list.
        const std::size_t n = ctx->prompts->snapshot_perms().size();
        std::lock_guard lk(mu);
        // Only growth counts, so publishing the same list again doesn't move the time. No request
        // is answered here, so the list keeps growing by one per file.
        if (n > seen) {
            seen = n;
            published = steady_clock::now();
            cv.notify_all();
        }
    };
    s.surface = [](SurfaceTask) {};
    s.load_settings = [] {
        Settings st;
        st.notify_attention = false;
        return st;
    };
    auto t = spawn_named("tallyhand-perms", [ctx, s] { perms_watcher_thread(ctx, s); });
    t->detach();
    // Gives the thread time to start watching before the first file appears.
    std::this_thread::sleep_for(300ms);

    std::vector<double> ms;
    for (int i = 0; i < 40; ++i) {
        const std::string id = "perm-1760000000000-" + std::to_string(1000 + i);
        const fs::path tmp = dir / "perms" / ("." + id + ".tmp");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the clock starts and the rename runs.
        std::ofstream(tmp)
            << R"({"session_id":"s","cwd":"/work/api","tool_name":"Bash","tool_input":"{\"command\":\"ls\"}"})";
        const auto t0 = steady_clock::now();
        // A rename within one folder is atomic: the .json name never shows a half-written file.
        fs::rename(tmp, dir / "perms" / (id + ".json"));
        std::unique_lock lk(mu);
        // The predicate is checked before waiting, so a publication that came before the lock was
        // taken isn't lost. Request 0 waits for a count of 1, request 39 for 40.
        if (!cv.wait_for(lk, 5s, [&] { return seen == static_cast<std::size_t>(i + 1); })) {
            std::printf("request %d never arrived\n", i);
            return 1;
        }
        // Uses the time noted in the callback, which leaves out the delay in waking this thread.
        ms.push_back(duration<double, std::milli>(published - t0).count());
        // The callback needs the mutex, so it isn't held during the pause.
        lk.unlock();
        std::this_thread::sleep_for(50ms);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("Permission request file to the prompt in the UI state (%zu requests, 250 ms quiet period):\n",
                ms.size());
    // With 40 sorted samples, p50 is index 20 and p90 is index 36.
    std::printf("  p50 %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms\n", ms[ms.size() / 2], ms[ms.size() * 9 / 10],
                ms.front(), ms.back());
    std::error_code ec;
    fs::remove_all(dir, ec);
    // _Exit neither flushes stdio nor runs destructors, so the printed figures must be pushed out
    // first.
    std::fflush(stdout);
    std::_Exit(0);  // the perms thread waits on its folder for good
}
