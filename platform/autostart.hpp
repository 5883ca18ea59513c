#pragma once
// Start at login: whether the program starts when the user signs in.
#include <filesystem>
#include <string>

#include "core/common/result.hpp"

namespace tallyhand::platform {

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Result<bool> is_enabled() const = 0;
    // Whether the entry that is there starts the program as `enable` would
    // write it now: one written by a run with another environment is not.
    virtual Result<bool> is_current() const = 0;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;  // already off is success
};

}  // namespace tallyhand::platform
