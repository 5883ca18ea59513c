#pragma once
// The United States keyboard layout's answers, for hosts whose consoles take
// text rather than keys (tmux here) and for tests of the key records.
#include "platform/terminal.hpp"

namespace tallyhand::platform {

class UsKeyboardLayout final : public KeyboardLayout {
public:
    std::int16_t vk_key_scan(char16_t unit) const override;
    std::uint32_t scan_code(std::uint16_t virtual_key) const override;
};

}  // namespace tallyhand::platform
