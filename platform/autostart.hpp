#pragma once
// Start at login: whether the program starts when the user signs in.
#include <filesystem>
#include <string>

#include "core/common/result.hpp"
#include "platform/xdg.hpp"

namespace tallyhand::platform {

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Result<bool> is_enabled() const = 0;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;  // already off is success
};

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
