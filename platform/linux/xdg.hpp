#pragma once
// Freedesktop conventions shared by the facilities that map onto them: the
// per-user folders and the quoting of desktop-entry command lines.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/environment.hpp"
#include "core/common/result.hpp"

namespace tallyhand::platform::xdg {

struct Dirs {
    std::filesystem::path config_home;  // ~/.config: autostart/, mimeapps.list
    std::filesystem::path data_home;    // ~/.local/share: applications/
};

// From XDG_CONFIG_HOME / XDG_DATA_HOME (absolute values only), else HOME.
Result<Dirs> user_dirs(const Environment& env);

// One argument written for an Exec line: in double quotes, with the
// desktop-entry escapes applied, only when it holds a character the rules
// reserve (or is empty); otherwise as it stands, a percent sign doubled.
// Openers that read the line without the rules (xdg-open 1.1.3 without a
// detected desktop splits it at blanks and runs the first word, quotes and
// all) can then run an entry whose paths need no quoting. Fails for text an
// Exec line cannot carry (control characters).
Result<std::string> exec_arg(std::string_view arg);

// Builds an Exec value: each argument as exec_arg writes it, except the ones
// given as field codes ("%u"), which go in bare.
Result<std::string> exec_line(const std::vector<std::string>& args);

// Reads "Key=value" lines of the [Desktop Entry] group; other groups ignored.
std::string entry_value(std::string_view file_text, std::string_view key);

}  // namespace tallyhand::platform::xdg
