#pragma once
// Start at login on this machine: an XDG autostart entry.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/linux/xdg.hpp"

namespace tallyhand::platform {

// An XDG autostart entry, <config home>/autostart/tallyhand.desktop, starting
// the given executable with no arguments, through `env` with the variables
// given (those the running copy was started with that decide which folders
// it uses, so a start at login uses the same). An entry marked Hidden (how
// desktops record "switched off") counts as disabled.
class XdgAutostart final : public Autostart {
public:
    using Variables = std::vector<std::pair<std::string, std::string>>;
    XdgAutostart(std::filesystem::path config_home, std::filesystem::path executable, Variables variables = {});
    Result<bool> is_enabled() const override;
    Result<bool> is_current() const override;
    Result<void> enable() override;
    Result<void> disable() override;
    std::filesystem::path entry_path() const;

private:
    std::filesystem::path config_home_;
    std::filesystem::path executable_;
    Variables variables_;
    // The Exec value `enable` writes.
    Result<std::string> exec_value() const;
};

}  // namespace tallyhand::platform
