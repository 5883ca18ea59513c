#pragma once
// Global shortcuts on this machine: the desktop portal's GlobalShortcuts
// interface on the session bus, where the desktop offers it.
#include <memory>
#include <optional>
#include <string>

#include "platform/hotkey.hpp"

namespace tallyhand::platform {

// The shortcut asked of the desktop portal (org.freedesktop.portal.Desktop,
// interface org.freedesktop.portal.GlobalShortcuts): a session is created,
// the combination is proposed as the preferred trigger (the desktop and the
// person may bind another), and each Activated signal of the session is a
// press. Without a session bus or without the portal, registration fails with
// `kHotkeysUnavailable` at the start of its error. One thread registers and
// then waits, as the interface asks; the wait ends when the bus goes away.
class PortalHotkeys final : public HotkeyService {
public:
    // `bus_address`: DBUS_SESSION_BUS_ADDRESS as read at the program's entry.
    // `description`: what the desktop shows the person for the shortcut.
    PortalHotkeys(std::optional<std::string> bus_address, std::string description);
    ~PortalHotkeys() override;
    Result<void, FacilityError> register_hotkey(int id, std::uint32_t modifiers, std::uint32_t key) override;
    std::optional<int> wait_press() override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The portal's trigger text for a combination ("CTRL+ALT+q"); none for a key
// it has no name for here.
std::optional<std::string> portal_trigger(std::uint32_t modifiers, std::uint32_t key);

}  // namespace tallyhand::platform
