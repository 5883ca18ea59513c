#pragma once
// The tray on this machine: a status notifier item on the session bus
// (org.kde.StatusNotifierItem, registered with the desktop's
// org.kde.StatusNotifierWatcher), with its menu served over the
// com.canonical.dbusmenu interface.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_host.hpp"

namespace tallyhand::platform {

class StatusNotifierTray final : public TrayHost {
public:
    // `bus_address`: DBUS_SESSION_BUS_ADDRESS as read at the program's entry.
    explicit StatusNotifierTray(std::optional<std::string> bus_address);
    // Stops answering the desktop; the icon leaves the tray with the
    // connection.
    ~StatusNotifierTray() override;
    Result<TrayShown, FacilityError> show(std::string icon_id, TrayHostLook look, std::vector<TrayHostEntry> menu,
                                          TrayHostEvents events) override;
    void update(TrayHostLook look) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The picture as the tray protocol carries it: ARGB, 32 bits per pixel, most
// significant byte first.
std::vector<std::uint8_t> argb_in_network_order(const std::vector<std::uint8_t>& rgba);
// A menu label: the menu protocol takes a lone "_" as the mark of an access
// key, so a written one is doubled.
std::string dbusmenu_label(std::string_view text);

}  // namespace tallyhand::platform
