// The ask window (centred on the pointer's screen whenever it appears, never
// taking the focus) and the tasks other threads post to bring windows up.
#include <algorithm>
#include <limits>

#include "app/desktop/windows.hpp"
#include "app/desktop/windows_state.hpp"
#include "app/data/log_target.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {

using platform::AppHandle;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::Window;

namespace {
using detail::to_i32;
}  // namespace

Result<Window> ask_window(const AppHandle& app) {
    if (auto w = app.get_window(kAskLabel)) return *w;
    return ensure_window_from_config(app, kAskLabel);
}

Result<void> show_ask_window(const AppHandle& app) {
    auto w = ask_window(app);
    if (!w) return err(w.error());
    const bool visible = w->is_visible().value_or(false);
    log::debug(kWindowsLog, "show_ask_window (§51)", {{"visible", visible}});
    // Already up: leave it where the user has it, and do not steal the focus.
    if (visible) return w->show();

    std::optional<Monitor> mon;
    if (auto p = app.cursor_position()) {
        if (auto m = app.monitor_from_point(p->x, p->y); m && *m) mon = **m;
    }
    if (!mon) {
        auto own = window_monitor(*w);
        if (!own) return err(own.error());
        mon = *own;
    }
    if (mon) {
        auto size = w->outer_size();
        if (!size) return err(size.error());
        const auto wa = mon->work_area;
        const std::int64_t x = wa.x + (std::int64_t(wa.width) - std::int64_t(size->width)) / 2;
        const std::int64_t y = wa.y + (std::int64_t(wa.height) - std::int64_t(size->height)) / 2;
        if (auto r = w->set_position(PhysicalPosition{to_i32(x), to_i32(y)}); !r) return r;
    }
    if (auto r = clamp_ask_to_screen(*w); !r) return r;
    return w->show();
}

Result<void> bring_up_ask_window(const AppHandle& app) {
    if (auto r = show_ask_window(app); !r) return r;
    return app.open_window_page(kAskLabel);
}

// The ask window's moves are not the popup's: no programmatic-move count.
Result<void> clamp_ask_to_screen(const Window& ask) { return detail::clamp_to_work_area(ask, nullptr); }

Result<void> hide_ask_window(const AppHandle& app) {
    auto w = ask_window(app);
    if (!w) return err(w.error());
    return w->hide();
}

// ---- surfacing tasks -----------------------------------------------------------

namespace {

struct TaskRow {
    SurfaceTask task;
    Result<void> (*op)(const AppHandle&);
    const char* warning;  // null: the error is dropped
};

constexpr TaskRow kTasks[] = {
    {SurfaceTask::ToastClickAsk, bring_up_ask_window, "failed to open window from toast click"},
    {SurfaceTask::ToastClickOther, show_popup, "failed to open window from toast click"},
    {SurfaceTask::FailedToastAction, show_popup, nullptr},
    {SurfaceTask::FailedJump, show_popup, "failed to open popup after a failed jump"},
    {SurfaceTask::AskLink, bring_up_ask_window, "failed to show the ask window from a link"},
    {SurfaceTask::SecondInstance, show_popup, "failed to surface popup for second instance"},
    {SurfaceTask::NewAsk, show_ask_window, "failed to show ask window"},
    {SurfaceTask::NewPerm, show_ask_window, "failed to show ask window for perm"},
    {SurfaceTask::OrphanedAsks, show_ask_window, "failed to show ask window for orphaned asks"},
    {SurfaceTask::PromptsPending, show_ask_window, "failed to surface ask window"},
    {SurfaceTask::NothingPending, hide_ask_window, nullptr},
};

}  // namespace

void run_surface_task(const AppHandle& app, SurfaceTask task) {
    for (const auto& row : kTasks) {
        if (row.task != task) continue;
        auto r = row.op(app);
        if (!r && row.warning) log::warn(kTarget, row.warning, {{"error", r.error()}});
        return;
    }
}

Result<void> post_surface_task(const AppHandle& app, SurfaceTask task) {
    return app.run_on_main_thread([app, task] { run_surface_task(app, task); });
}

}  // namespace tallyhand::app
