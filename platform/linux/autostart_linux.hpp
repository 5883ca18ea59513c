#pragma once
// Start at login on this machine: an XDG autostart entry.
#include <filesystem>

#include "platform/autostart.hpp"
#include "platform/linux/xdg.hpp"

namespace tallyhand::platform {

// An XDG autostart entry, <config home>/autostart/tallyhand.desktop, starting
// the given executable with no arguments. An entry marked Hidden (how desktops
// record "switched off") counts as disabled.
class XdgAutostart final : public Autostart {
public:
    XdgAutostart(std::filesystem::path config_home, std::filesystem::path executable);
    Result<bool> is_enabled() const override;
    Result<void> enable() override;
    Result<void> disable() override;
    std::filesystem::path entry_path() const;

private:
    std::filesystem::path config_home_;
    std::filesystem::path executable_;
};

}  // namespace tallyhand::platform
