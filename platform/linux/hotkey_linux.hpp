#pragma once
// Hotkeys on this machine: none are offered to programs.
#include "platform/hotkey.hpp"

namespace tallyhand::platform {

// This machine offers no global hotkey service to a program: registration
// fails with the system's "not supported" error, and there is nothing to wait
// for.
class UnavailableHotkeys final : public HotkeyService {
public:
    Result<void> register_hotkey(int id, std::uint32_t modifiers, std::uint32_t key) override;
    std::optional<int> wait_press() override;
};

}  // namespace tallyhand::platform
