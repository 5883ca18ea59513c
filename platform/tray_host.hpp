#pragma once
// The desktop's own tray, where the desktop has one: the program's icon, its
// tooltip and its menu shown in the panel, and the person's clicks on them
// handed back. What the icon shows is decided by the application's tray
// model; this facility only carries it to the desktop.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "platform/facility_error.hpp"

namespace tallyhand::platform {

// The start of the text of every `unavailable` error: the desktop has no tray
// to show an icon in (no session bus, or no tray host on it).
inline constexpr const char* kTrayUnavailable = "No tray is available on this desktop";

struct TrayHostEntry {
    std::string id;
    std::string text;
    bool enabled = true;
    bool operator==(const TrayHostEntry&) const = default;
};

// What the icon shows.
struct TrayHostLook {
    std::string title;    // the program's name
    std::string tooltip;  // the summary of the sessions
    std::vector<std::uint8_t> rgba;
    std::uint32_t side = 0;        // the picture is side x side RGBA pixels
    bool needs_attention = false;  // a session waits for the person
    bool operator==(const TrayHostLook&) const = default;
};

struct TrayHostEvents {
    // A click on the icon itself.
    std::function<void()> activate;
    // A menu entry chosen, by its id.
    std::function<void(const std::string& entry_id)> choose;
    // The desktop's tray took the icon: when it is shown, and again each time
    // a tray that started later, or started again, takes it.
    std::function<void()> placed;
};

enum class TrayShown {
    in_tray,
    // The desktop has a session bus but no tray on it yet (at login the
    // panel may start after the program): the icon goes into the tray as
    // soon as one appears.
    waiting_for_tray,
};

class TrayHost {
public:
    virtual ~TrayHost() = default;
    // Puts the icon in the desktop's tray, or waits for a tray to put it in,
    // and answers the desktop from then on, on a thread of the facility's
    // own, until it is destroyed. The events run on that thread. Fails as
    // `unavailable` when the desktop can have no tray (no session bus).
    virtual Result<TrayShown, FacilityError> show(std::string icon_id, TrayHostLook look,
                                                  std::vector<TrayHostEntry> menu, TrayHostEvents events) = 0;
    // A new look; the desktop is told what changed.
    virtual void update(TrayHostLook look) = 0;
};

}  // namespace tallyhand::platform
