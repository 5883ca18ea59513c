#pragma once
// The active window on an X11 desktop: a few requests of the X protocol over
// the display's local socket (the root window's `_NET_ACTIVE_WINDOW`, which
// every EWMH window manager keeps), with the person's cookie from their
// Xauthority file. No X library: nothing here can end the process, and every
// read is bounded in time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_focus.hpp"

namespace tallyhand::platform {

// A local display: "[unix]:<number>[.<screen>]"; none for any other form
// (another host, a Wayland-only session).
struct LocalDisplay {
    unsigned number = 0;
    unsigned screen = 0;
    bool operator==(const LocalDisplay&) const = default;
};
std::optional<LocalDisplay> parse_local_display(std::string_view display);

// The MIT-MAGIC-COOKIE-1 for the display in an Xauthority file's bytes: the
// first entry for this host (or any host) and that display number (or any).
std::optional<std::string> xauth_cookie(std::string_view file, std::string_view hostname, unsigned display);

class X11DesktopFocus final : public DesktopFocus {
public:
    // `display`: DISPLAY; `xauthority`: the cookie file (XAUTHORITY, else
    // ~/.Xauthority); none: no cookie is sent.
    X11DesktopFocus(std::string display, std::optional<std::filesystem::path> xauthority,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(250));
    ActiveWindow active_window() override;

private:
    std::optional<LocalDisplay> display_;
    std::optional<std::filesystem::path> xauthority_;
    std::chrono::milliseconds limit_;
};

}  // namespace tallyhand::platform
