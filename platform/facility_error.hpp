#pragma once
// How a desktop facility (the tray, global hotkeys) refuses: the desktop has
// no such facility at all, which the application works around quietly, or it
// has one and this use failed, which is worth a warning.
#include <string>

namespace tallyhand::platform {

struct FacilityError {
    enum class Kind { unavailable, failed };
    Kind kind = Kind::failed;
    std::string text;  // the reason, for the log

    static FacilityError unavailable(std::string text) { return {Kind::unavailable, std::move(text)}; }
    static FacilityError failed(std::string text) { return {Kind::failed, std::move(text)}; }
};

}  // namespace tallyhand::platform
