#include "app/desktop/quick_hotkey.hpp"

#include "app/desktop/windows.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app {

void start_quick_hotkey(const platform::AppHandle& app, std::shared_ptr<platform::HotkeyService> hotkeys,
                        std::function<void()> missing) {
    auto t = spawn_named(
        "zk-hotkey", [app, hotkeys, missing = std::move(missing)] { quick_jump_hotkey_thread(app, hotkeys, missing); });
    if (!t) {
        log::warn(kJumpTarget, "failed to start the quick-jump hotkey thread", {{"error", t.error()}});
        return;
    }
    // Nothing ever stops the thread; it lives as long as the process.
    t->detach();
}

void quick_jump_hotkey_thread(platform::AppHandle app, std::shared_ptr<platform::HotkeyService> hotkeys,
                              std::function<void()> missing) {
    if (auto r = hotkeys->register_hotkey(kQuickHotkeyId, kQuickHotkeyModifiers, platform::kKeyQ); !r) {
        if (r.error().kind == platform::FacilityError::Kind::unavailable) {
            log::info(
                kJumpTarget,
                "global shortcuts are not available on this desktop; the popup's menu button opens the quick menu",
                {{"hotkey", kQuickHotkeyText}});
            // The settings must not offer a shortcut that opens nothing.
            window_state(app)->hotkey_missing.store(true);
            if (missing) missing();
        } else {
            log::warn(kJumpTarget, "quick-jump hotkey could not be registered",
                      {{"hotkey", kQuickHotkeyText}, {"error", r.error().text}});
        }
        return;
    }
    log::info(kJumpTarget, "quick-jump hotkey registered", {{"hotkey", kQuickHotkeyText}});
    while (auto id = hotkeys->wait_press()) {
        if (*id != kQuickHotkeyId) continue;
        // A press that cannot be handed over is lost; the next one tries again.
        (void)app.run_on_main_thread([app] { toggle_quick_menu(app); });
    }
}

}  // namespace tallyhand::app
