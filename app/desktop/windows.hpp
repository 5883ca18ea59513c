#pragma once
// The popup (the keelson), the ask window and the quick menu: where they
// stand, how big they are, and how their window events are sorted into the
// program's own and the user's.
//
// Everything that touches a window runs on the shell's main thread; other
// threads post a surfacing task (`post_surface_task`). The only exception is
// `popup_in_view`, which the toast producers ask from their own threads.
//
// Geometry is in physical pixels unless a name says logical. The windows'
// values (pin, full height, dock side, user-moved flag, programmatic-move
// count, expected sizes, last tray rectangle, quick anchor and marks) live in
// the `WindowState` registered with the shell, are never persisted, and each
// value has a lock of its own that is never held across a call into the shell.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/log_target.hpp"
#include "app/data/settings.hpp"
#include "core/common/clock.hpp"
#include "core/common/result.hpp"
#include "core/common/sync.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app {

inline constexpr const char* kPopupLabel = "popup";
inline constexpr const char* kAskLabel = "ask";
inline constexpr const char* kQuickLabel = "quick";

// The gap between the popup and the tray icon.
inline constexpr std::int32_t kTrayGap = 6;
// At most this many sizes the program asked for wait for their resize event.
inline constexpr std::size_t kExpectedSizesCap = 64;
// A pinned popup's position is saved at most once per this many milliseconds.
inline constexpr std::uint64_t kPopupPosThrottleMs = 250;
// Window events this soon after the quick menu was placed come from the placement.
inline constexpr std::uint64_t kQuickPlacementQuietMs = 400;
// The quick menu's geometry is written this long after the first change of a burst.
inline constexpr std::uint64_t kQuickGeometryDelayMs = 400;
// How often the quick menu checks that it is still the window in front.
inline constexpr std::uint64_t kQuickFrontPollMs = 150;

enum class DockSide { None = 0, Left = 1, Right = 2 };
DockSide dock_side_from(PopupDock d);

// The popup's and the quick menu's values for the life of one shell. The
// entry builds it with the steady clock and registers it with the shell before
// set-up; tests register one over a manual clock. Threads that outlive a call
// (the popup's event handler, the quick menu's writer and watch) hold their
// own reference.
struct WindowState {
    struct Sizes {
        std::optional<platform::LogicalSize> user;
        std::deque<platform::PhysicalSize> expected;
    };
    struct PendingGeometry {
        std::optional<platform::PhysicalPosition> position;
        std::optional<platform::LogicalSize> size;
        bool writer_running = false;
    };

    // The clock behind the popup's save throttle and the quick menu's
    // placement mark; it must outlive the state.
    explicit WindowState(const MonotonicClock& clock) : clock(clock) {}
    std::uint64_t now_ms() const { return clock.now_ms(); }

    const MonotonicClock& clock;
    // The popup.
    Mutex<bool> pinned{"popup pin", LockId::popup_pin, false};
    Mutex<bool> full_height{"popup full height", LockId::popup_full_height, false};
    Mutex<DockSide> dock{"popup dock", LockId::popup_dock, DockSide::None};
    Mutex<bool> user_moved{"popup user moved", LockId::popup_user_moved, false};
    Mutex<std::uint32_t> moves{"popup programmatic moves", LockId::popup_moves, 0};
    Mutex<std::optional<platform::TrayRect>> tray{"tray rect", LockId::tray_rect, std::nullopt};
    Mutex<Sizes> sizes{"popup sizes", LockId::popup_sizes};
    Mutex<std::optional<std::uint64_t>> last_save{"popup position save", LockId::popup_save, std::nullopt};
    // The quick menu.
    Mutex<std::optional<platform::PhysicalPoint>> anchor{"quick anchor", LockId::quick_anchor, std::nullopt};
    Mutex<std::optional<std::uint64_t>> mark{"quick placement mark", LockId::quick_mark, std::nullopt};
    std::atomic<bool> front_running{false};
    Mutex<PendingGeometry> pending{"quick geometry", LockId::quick_geometry};
    // The desktop offers no global shortcut: Ctrl+Alt+Q opens nothing.
    std::atomic<bool> hotkey_missing{false};
    // The ask window: the prompt a person asked to see, and whether its first
    // showing waits for the person.
    Mutex<std::optional<std::string>> ask_front{"ask window front", LockId::ask_front, std::nullopt};
    std::atomic<bool> ask_held_back{false};
};

// The state registered with the shell. When none is, one over the steady
// clock is registered on first use; after the shell has shut down a fresh one
// is answered, so late callers never fail.
std::shared_ptr<WindowState> window_state(const platform::AppHandle& app);

// ---- finding and rebuilding windows ---------------------------------------

// The window labelled "popup", rebuilt from the configuration when missing.
Result<platform::Window> popup_window(const platform::AppHandle& app);
// Rebuilds one configured window ("popup", "ask") from the application
// configuration; a rebuilt popup gets its window behaviour again.
Result<platform::Window> ensure_window_from_config(const platform::AppHandle& app, std::string_view label);

// The monitor a window counts as on: its current one, else the primary one.
// Both are asked before either answer is used; either error fails.
Result<std::optional<platform::Monitor>> window_monitor(const platform::Window& w);

// ---- popup placement -------------------------------------------------------

// A person asked to see Tallyhand (the tray, a second start, a link, a
// toast's click, the quick menu): the popup comes up, and where no page of it
// is in view one opens in front through the page opener, since a browser lets
// no tab out of view come forward by itself.
Result<void> show_popup(const platform::AppHandle& app);
Result<void> place_popup_near_tray(const platform::AppHandle& app, const platform::Window& popup,
                                   const platform::TrayRect& tray);
Result<void> snap_popup_to_dock(const platform::AppHandle& app, const platform::Window& popup);
Result<void> layout_popup_full_height(const platform::AppHandle& app, const platform::Window& popup);
Result<void> layout_popup(const platform::AppHandle& app, const platform::Window& popup);
Result<void> clamp_popup_to_screen(const platform::AppHandle& app, const platform::Window& popup);
// Width and height in logical pixels.
Result<void> set_popup_size(const platform::AppHandle& app, const platform::Window& popup, double width, double height);

void expect_programmatic_move(const platform::AppHandle& app);
void expect_programmatic_size(const platform::AppHandle& app, std::uint32_t width, std::uint32_t height);

Result<void> set_popup_pinned(const platform::AppHandle& app, bool on);
Result<void> set_popup_on_top(const platform::AppHandle& app, bool on);
Result<void> set_popup_full_height(const platform::AppHandle& app, bool on);
Result<void> set_popup_dock(const platform::AppHandle& app, DockSide side);

bool popup_pinned(const platform::AppHandle& app);
bool popup_full_height(const platform::AppHandle& app);
DockSide popup_dock(const platform::AppHandle& app);
bool popup_user_moved(const platform::AppHandle& app);
void set_popup_user_moved(const platform::AppHandle& app, bool moved);
std::uint32_t programmatic_move_count(const platform::AppHandle& app);
// The size of the last resize the program did not ask for (logical pixels).
std::optional<platform::LogicalSize> popup_user_size(const platform::AppHandle& app);
// Sizes asked for whose resize event has not arrived, oldest first.
std::vector<platform::PhysicalSize> expected_popup_sizes(const platform::AppHandle& app);

std::optional<platform::TrayRect> tray_rect(const platform::AppHandle& app);
// Records the icon's rectangle of a tray click. False (nothing recorded) when
// the value's lock is poisoned.
bool record_tray_rect(const platform::AppHandle& app, const platform::TrayRect& rect);

// True only when the popup exists (never rebuilt here), is visible and has the
// focus; any error counts as false. Any thread.
bool popup_in_view(const platform::AppHandle& app);
// True only when the ask window exists and is visible: with pages, while one
// of its pages reports its tab in view. Any thread.
bool ask_window_in_view(const platform::AppHandle& app);
// Whether a person's request to show or hide `window` finds it shown: it is
// visible, and where windows are browser pages also focused, since a tab in
// view in a browser window behind others is not seen, cannot be hidden, and
// must be brought up instead.
bool shown_to_person(const platform::AppHandle& app, const platform::Window& window);

// ---- popup window events -----------------------------------------------------

// A pinned popup's position is saved into `settings`.
Result<void> install_popup_events(const platform::AppHandle& app, const platform::Window& popup,
                                  std::shared_ptr<SettingsFile> settings);
void on_popup_window_event(WindowState& state, const platform::Window& popup, const platform::WindowEvent& event,
                           SettingsFile& settings);

// The text of a position as `popupPos` and `quickMenuPos` store it: two
// doubles in their shortest round-trip decimal form, joined by ",".
std::string position_text(double x, double y);

// ---- ask window --------------------------------------------------------------

Result<platform::Window> ask_window(const platform::AppHandle& app);
// The program's own showing of the ask window (a prompt arrived, or still
// waits). Where the window is a browser page that is not open, opening it
// would take the keyboard from whatever the person works in: while the
// desktop says another program's window is active, it waits for the person
// (the prompt's toast, the tray, the popup's card), who opens it.
Result<void> show_ask_window(const platform::AppHandle& app);
// A person asked for the question (a toast's click, an ask link): shows the
// ask window, and where no page of it is in view opens one through the page
// opener, since a browser lets no tab out of view come forward by itself.
Result<void> bring_up_ask_window(const platform::AppHandle& app);
// Whether the person works in another program's window: the desktop says a
// window is active and no window of ours has the focus. False where the
// desktop cannot say (no `platform::DesktopFocus` registered, or it does not
// know).
bool person_works_elsewhere(const platform::AppHandle& app);

// The prompt a person asked to see, "p:<id>" for a permission prompt and
// "a:<id>" for a question (a click on its toast): the ask window shows it
// first while it waits.
void set_ask_front(const platform::AppHandle& app, std::string front);
std::optional<std::string> ask_front(const platform::AppHandle& app);
Result<void> clamp_ask_to_screen(const platform::Window& ask);
Result<void> hide_ask_window(const platform::AppHandle& app);

// The small jobs other threads hand to the main thread to bring a window up
// (or take the ask window down); each logs its own warning on failure.
enum class SurfaceTask {
    ToastClickAsk,      // a clicked ask toast: the ask window
    ToastClickOther,    // any other clicked toast: the popup
    FailedToastAction,  // error dropped
    FailedJump,
    AskLink,
    SecondInstance,
    NewAsk,
    NewPerm,
    OrphanedAsks,
    PromptsPending,
    NothingPending,  // hides the ask window; error dropped
};
// Runs the task's operation and logs (or drops) its error. Main thread.
void run_surface_task(const platform::AppHandle& app, SurfaceTask task);
// Queues the task for the main thread; fails only when it cannot be queued.
Result<void> post_surface_task(const platform::AppHandle& app, SurfaceTask task);

// ---- quick menu ----------------------------------------------------------------

// The hotkey's action. Main thread.
void toggle_quick_menu(const platform::AppHandle& app);
// Hides the quick menu and shows the popup. Main thread.
void open_popup_from_quick(const platform::AppHandle& app);
void on_quick_window_event(const platform::AppHandle& app, const platform::Window& quick,
                           const platform::WindowEvent& event);
// Attaches `on_quick_window_event` to the quick window when it exists.
Result<void> install_quick_events(const platform::AppHandle& app);

// Records geometry to save and starts the writer thread when none runs.
// Both write into `settings`.
void spawn_geometry_writer(std::shared_ptr<WindowState> state, std::shared_ptr<SettingsFile> settings,
                           std::optional<platform::PhysicalPosition> position,
                           std::optional<platform::LogicalSize> size);
void quick_menu_geometry_writer(WindowState& state, SettingsFile& settings);
// Clears `state`'s front-watch flag when it ends.
void quick_menu_front_watch(const platform::AppHandle& app, WindowState& state);

// The pointer position at the last key press that opened the menu.
std::optional<platform::PhysicalPoint> quick_anchor(const platform::AppHandle& app);
// The placement command stores the current monotonic time just before it
// moves and resizes the quick window.
void mark_quick_placement(const platform::AppHandle& app);
std::optional<std::uint64_t> quick_placement_mark(const platform::AppHandle& app);
bool quick_front_watch_running(const platform::AppHandle& app);
bool quick_geometry_writer_running(const platform::AppHandle& app);

}  // namespace tallyhand::app
