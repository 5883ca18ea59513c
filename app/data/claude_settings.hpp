#pragma once
// Claude Code's settings file as the program reads it: where it lies and
// whether our hooks are in it, and the settings' choice of resume shell.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/common/environment.hpp"
#include "core/common/json_fwd.hpp"

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::app {

// The sentence that refuses a CLAUDE_CONFIG_DIR naming a relative folder:
// each Claude Code session reads it against its own working folder, so no
// one folder of ours would be the sessions'. None when it is unset, empty or
// a full path.
std::optional<std::string> claude_folder_refusal(const Environment& env);

// Claude Code's settings.json: the core's `claude_dir` joined with "settings.json".
std::optional<std::filesystem::path> claude_settings_json_path(const Environment& env);
// True when the file can be read as settings and one of its hook lists holds
// one of our entries (our status-line command alone does not count); read
// through `disk`.
bool hooks_present(const disk::DiskInterface& disk, const std::optional<std::filesystem::path>& claude_settings);

}  // namespace tallyhand::app
