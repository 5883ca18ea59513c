#pragma once
// A compact of a session that is not running: Claude Code is run once without
// a window in the session's folder, `claude -p --resume <id> /compact`, with
// standard input empty and its output captured. Only the log hears the
// outcome; the action has answered "started" already.
#include <filesystem>
#include <string>
#include <vector>

namespace tallyhand::platform {
class Launcher;
}

namespace tallyhand::app {

inline constexpr const char* kCompactThreadName = "tallyhand-compact";
inline constexpr std::size_t kCompactStderrChars = 300;

// The child's argument vector after the program name.
std::vector<std::string> compact_arguments(const std::string& session_id);

// Body of one "tallyhand-compact" thread. `claude` is looked up in PATH's
// absolute folders only, never in the working folder.
void compact_in_background(platform::Launcher& launcher, const std::string& session_id,
                           const std::filesystem::path& folder);

}  // namespace tallyhand::app
