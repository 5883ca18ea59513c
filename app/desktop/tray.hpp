#pragma once
// The notification-area icon: its picture, the tooltip that sums up the
// sessions, the left click that shows or hides the popup, and the menu whose
// one item ends the program.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/data/log_target.hpp"
#include "core/common/result.hpp"
#include "platform/shell/shell.hpp"
#include "platform/toast.hpp"

namespace tallyhand::app {

inline constexpr const char* kTrayId = "tallyhand-tray";
inline constexpr const char* kQuitItemId = "tallyhand-quit";
inline constexpr const char* kQuitItemText = "Quit Tallyhand";

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};
// The grey of the icon while no session is attention, working, waiting or idle.
inline constexpr Rgb kIdleTrayColour{110, 118, 129};

// The icon's emblem in one colour: 32 x 32 RGBA pixels, a filled disc with a
// softened edge on a transparent ground.
std::vector<std::uint8_t> tray_emblem(Rgb colour);
// The picture the icon starts with: the grey emblem.
std::vector<std::uint8_t> initial_tray_icon();

// "Tallyhand — no sessions", or the non-zero counts in this order joined by
// " · ": needs you, working, waiting, idle, dead.
std::string tray_tooltip(std::uint32_t needs_you, std::uint32_t working, std::uint32_t waiting, std::uint32_t idle,
                         std::uint32_t dead);

// Builds the quit item, the menu and the icon and registers both handlers.
// An error here ends set-up.
Result<platform::Tray> build_tray(const platform::AppHandle& app);

void on_tray_menu_event(const platform::AppHandle& app, const std::string& item_id);
void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayIconEvent& event);

// Set once by the quit handler, before the snapshot files are deleted, so a
// snapshot pass that starts afterwards writes nothing. One per application,
// registered with the shell.
struct QuitState {
    std::atomic<bool> requested{false};

    // What the system's quit runs before the program ends: the engine's
    // snapshot of the sessions open at that moment, once the engine has
    // carried the previous one over (before that, the old files must stay).
    void set_keep_open_sessions(std::function<void()> keep);
    void keep_open_sessions();

    // The toasts the program shows, taken off the screen on every way out: a
    // click on one left behind would go to a program that has gone.
    void set_toasts(std::shared_ptr<platform::ToastService> toasts);
    void withdraw_toasts();

private:
    std::mutex keep_mutex_;
    std::function<void()> keep_;
    std::shared_ptr<platform::ToastService> toasts_;
};
// The application's quit state, registered on first use; none once the shell
// has shut down.
std::shared_ptr<QuitState> quit_state(const platform::AppHandle& app);
bool quit_requested(const platform::AppHandle& app);

// The system's request to end (SIGTERM at shutdown or log-out, SIGINT): the
// program ends in order like the person's Quit, but first writes
// live-sessions.json afresh and keeps it, which only the person's Quit forgets.
void quit_for_the_system(const platform::AppHandle& app);

// Where the person's Quit came from, for the log: the tray menu's item or
// the popup's own button (a browser tab has no tray menu to choose from).
enum class QuitFrom { TrayMenu, PopupButton };

// The person's Quit: logs where it came from, then ends the program as the
// tray menu's "Quit Tallyhand" does (live-sessions.json and
// live-sessions.prev.json go, failures ignored).
void quit_for_the_person(const platform::AppHandle& app, QuitFrom from);


}  // namespace tallyhand::app
