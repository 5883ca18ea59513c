#pragma once
// Which keys `set_setting` takes.
#include <cstddef>
#include <string_view>

namespace tallyhand::app {

// A typed setting, a key another part keeps in the settings' `extra`, or a
// retired key (taken and ignored). Anything else would only grow the file.
bool is_setting_key(std::string_view key);

// The longest text a setting takes: what another part keeps in `extra` (the
// phone allow list, the resume shell) is stored as given, and the file is
// read at every use.
inline constexpr std::size_t kMaxSettingTextBytes = 4096;

}  // namespace tallyhand::app
