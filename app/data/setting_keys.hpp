#pragma once
// Which keys `set_setting` takes.
#include <string_view>

namespace tallyhand::app {

// A typed setting, a key another part keeps in the settings' `extra`, or a
// retired key (taken and ignored). Anything else would only grow the file.
bool is_setting_key(std::string_view key);

}  // namespace tallyhand::app
