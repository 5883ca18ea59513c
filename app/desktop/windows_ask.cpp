// The ask window (centred on the pointer's screen whenever it appears, never
// taking the focus) and the tasks other threads post to bring windows up.
#include <algorithm>
#include <limits>

#include "app/desktop/windows.hpp"
#include "app/desktop/windows_state.hpp"
#include "app/data/log_target.hpp"
#include "core/common/log.hpp"
#include "platform/desktop_focus.hpp"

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

bool person_works_elsewhere(const AppHandle& app) {
    auto focus = app.state<platform::DesktopFocus>();
    if (!focus) return false;
    for (const auto& w : app.windows())
        if (w.is_focused().value_or(false)) return false;
    return focus->active_window() == platform::ActiveWindow::some;
}

namespace {

// Opening the ask window's page would bring the browser up over the window
// the person types in, and with it their keys: while another program's
// window is active the prompt waits for the person, who hears of it from its
// toast (and, for a session's prompt, the tray).
bool waits_for_the_person(const AppHandle& app) {
    if (app.start_url().empty()) return false;  // a window of its own, which takes no focus
    const auto open = app.connected_labels();
    const bool page_open = std::find(open.begin(), open.end(), kAskLabel) != open.end();
    auto state = window_state(app);
    if (page_open || !person_works_elsewhere(app)) {
        state->ask_held_back = false;
        return false;
    }
    if (!state->ask_held_back.exchange(true))
        log::info(kWindowsLog, "another program's window is active: the ask window waits for the person");
    return true;
}

// Shows the hidden ask window centred on the screen where the pointer is, so
// that it shows up where the person works.
Result<void> show_placed(const AppHandle& app, const Window& w) {
    std::optional<Monitor> mon;
    if (auto p = app.cursor_position()) {
        if (auto m = app.monitor_from_point(p->x, p->y); m && *m) mon = **m;
    }
    if (!mon) {
        auto own = window_monitor(w);
        if (!own) return err(own.error());
        mon = *own;
    }
    if (mon) {
        auto size = w.outer_size();
        if (!size) return err(size.error());
        const auto wa = mon->work_area;
        const std::int64_t x = wa.x + (std::int64_t(wa.width) - std::int64_t(size->width)) / 2;
        const std::int64_t y = wa.y + (std::int64_t(wa.height) - std::int64_t(size->height)) / 2;
        if (auto r = w.set_position(PhysicalPosition{to_i32(x), to_i32(y)}); !r) return r;
    }
    if (auto r = clamp_ask_to_screen(w); !r) return r;
    return w.show();
}

}  // namespace

Result<void> show_ask_window(const AppHandle& app) {
    auto w = ask_window(app);
    if (!w) return err(w.error());
    const bool visible = w->is_visible().value_or(false);
    log::debug(kWindowsLog, "show_ask_window (§51)", {{"visible", visible}});
    // Already up: leave it where the user has it, and do not steal the focus.
    if (visible) return w->show();
    if (waits_for_the_person(app)) return {};
    return show_placed(app, *w);
}

Result<void> bring_up_ask_window(const AppHandle& app) {
    auto w = ask_window(app);
    if (!w) return err(w.error());
    // The person asks: opened in front, whatever window was active.
    window_state(app)->ask_held_back = false;
    auto shown = w->is_visible().value_or(false) ? w->show() : show_placed(app, *w);
    if (!shown) return shown;
    return app.open_window_page(kAskLabel);
}

void set_ask_front(const AppHandle& app, std::string front) {
    *window_state(app)->ask_front.lock() = std::move(front);
}

std::optional<std::string> ask_front(const AppHandle& app) { return *window_state(app)->ask_front.lock(); }

// The ask window's moves are not the popup's: no programmatic-move count.
Result<void> clamp_ask_to_screen(const Window& ask) { return detail::clamp_to_work_area(ask, nullptr); }

Result<void> hide_ask_window(const AppHandle& app) {
    auto w = ask_window(app);
    if (!w) return err(w.error());
    window_state(app)->ask_held_back = false;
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
