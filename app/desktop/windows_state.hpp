#pragma once
// Inside of the windows module: the helpers shared by its source files. Not
// for use outside app/desktop/windows*.cpp.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "app/desktop/windows.hpp"
#include "core/common/result.hpp"
#include "platform/shell/window.hpp"

namespace tallyhand::app::detail {

// True when less than `quiet_ms` has passed since `mark` (also when the clock
// reads earlier than the mark).
inline bool within(std::uint64_t now, std::uint64_t mark, std::uint64_t quiet_ms) {
    return now < mark || now - mark < quiet_ms;
}

// Pixel arithmetic runs in 64 bits so that no intermediate overflows; results
// are brought back into the 32-bit range the shell takes.
inline std::int32_t to_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Pulls a window back inside its monitor's work area (top-left corner first
// when it is larger); a given `counted` has its programmatic-move count raised
// before the move.
Result<void> clamp_to_work_area(const platform::Window& w, WindowState* counted);

}  // namespace tallyhand::app::detail
