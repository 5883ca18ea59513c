/*
 * Swaps the last part of an executable's path for a shipped program's file name, without checking
 * that it exists.
 */
#include "platform/programs.hpp"

namespace tallyhand::platform {

namespace fs = std::filesystem;

fs::path front_program_beside(const fs::path& executable) { return executable.parent_path() / kFrontProgramFile; }

fs::path desktop_program_beside(const fs::path& executable) { return executable.parent_path() / kDesktopProgramFile; }

}  // namespace tallyhand::platform
