#pragma once
// The two programs Tallyhand ships, side by side in one folder: the small
// front that users, links and Claude Code start (`tallyhand`), and the
// desktop application it hands every start but the status line to
// (`tallyhand-desktop`). Claude Code runs the status-line command at every
// refresh of every session, so that start must cost no more than a small
// program; the desktop application loads what it needs only when it runs.
//
// Whatever the desktop application writes down for others to start (Claude
// Code's status-line command, the link handler, start at login) names the
// front, never itself: `front_program_beside`.
#include <filesystem>
#include <system_error>

#include "core/common/result.hpp"

namespace tallyhand::platform {

#ifdef _WIN32
inline constexpr const char* kFrontProgramFile = "tallyhand.exe";
inline constexpr const char* kDesktopProgramFile = "tallyhand-desktop.exe";
#else
inline constexpr const char* kFrontProgramFile = "tallyhand";
inline constexpr const char* kDesktopProgramFile = "tallyhand-desktop";
#endif

// Full path of the running executable, as the operating system reports it
// (links resolved).
Result<std::filesystem::path, std::error_code> running_executable();

// The front and the desktop program in the folder of `executable` (either of
// the two).
std::filesystem::path front_program_beside(const std::filesystem::path& executable);
std::filesystem::path desktop_program_beside(const std::filesystem::path& executable);

// Runs `program` in place of this process with the same arguments (`argv`,
// its first entry included) and the same environment. Here the process
// becomes that program, keeping its id, so the call returns only when it
// could not (the error says why). On Windows the program runs as a child
// that inherits the standard handles, and the call returns its exit code
// once it has ended.
Result<int, std::error_code> run_in_place(const std::filesystem::path& program, char** argv);

}  // namespace tallyhand::platform
