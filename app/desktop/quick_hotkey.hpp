#pragma once
// Ctrl+Alt+Q from anywhere: a thread of its own registers the system-wide
// hotkey and hands every press to the main thread as the quick-menu toggle.
#include <functional>
#include <memory>

#include "app/data/log_target.hpp"
#include "platform/hotkey.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app {

// The hotkey logs under the jump target, with the session jump.
inline constexpr const char* kQuickHotkeyText = "Ctrl+Alt+Q";
// Registers the hotkey and recognises its presses; any value unique in this
// program will do.
inline constexpr int kQuickHotkeyId = 0x5151;
// Control+Alt+Q; holding the keys down gives one press, not a stream.
inline constexpr std::uint32_t kQuickHotkeyModifiers =
    platform::hotkey_mod::control | platform::hotkey_mod::alt | platform::hotkey_mod::no_repeat;

// Starts "zk-hotkey"; when it cannot start, warns and goes on without a hotkey.
// `missing` runs once the desktop has said it offers no global shortcut (the
// window state's `hotkey_missing` is then set), so the pages can say so.
void start_quick_hotkey(const platform::AppHandle& app, std::shared_ptr<platform::HotkeyService> hotkeys,
                        std::function<void()> missing = {});
// The thread's body: returns only when the wait for presses ends for good, or
// at once when the hotkey cannot be registered.
void quick_jump_hotkey_thread(platform::AppHandle app, std::shared_ptr<platform::HotkeyService> hotkeys,
                              std::function<void()> missing = {});

}  // namespace tallyhand::app
