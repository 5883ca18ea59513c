#pragma once
// System-wide hotkeys: register a key combination for the calling thread, then
// wait for its presses. One thread owns the registration and the wait.
#include <cstdint>
#include <optional>
#include <string>

#include "core/common/result.hpp"
#include "platform/facility_error.hpp"

namespace tallyhand::platform {

namespace hotkey_mod {
inline constexpr std::uint32_t alt = 0x0001;
inline constexpr std::uint32_t control = 0x0002;
inline constexpr std::uint32_t shift = 0x0004;
inline constexpr std::uint32_t win = 0x0008;
inline constexpr std::uint32_t no_repeat = 0x4000;  // holding the keys gives one press
}  // namespace hotkey_mod

inline constexpr std::uint32_t kKeyQ = 0x51;

// The start of the text of every `unavailable` error: the system offers
// programs no global hotkeys.
inline constexpr const char* kHotkeysUnavailable = "Global hotkeys are not available on this computer";

class HotkeyService {
public:
    virtual ~HotkeyService() = default;
    // `unavailable` on a system without global hotkeys; otherwise `failed`
    // with the OS's reason, "<text> (os error N)", e.g. when another program
    // owns the combination.
    virtual Result<void, FacilityError> register_hotkey(int id, std::uint32_t modifiers, std::uint32_t key) = 0;
    // Blocks until a registered hotkey is pressed and gives its id; none when
    // the wait has ended for good.
    virtual std::optional<int> wait_press() = 0;
};

}  // namespace tallyhand::platform
