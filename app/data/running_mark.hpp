#pragma once
// The mark by which the hook scripts tell that a running Tallyhand watches
// this data folder: the folder's running lock ("running.lock"), which the
// single-instance claim takes exclusively and holds for the whole run (it
// also decides which start is the running copy). A hook asked for a
// permission decision tests the lock without waiting; when nobody holds it,
// it returns at once and Claude Code asks in the terminal instead of waiting
// for an answer that cannot come. The operating system drops the lock with
// the process, so a crashed or killed Tallyhand never leaves a stale mark
// behind.
#include <filesystem>

#include "app/data/data_folder_names.hpp"

namespace tallyhand::app {

inline constexpr const char* kRunningMarkFile = own_name("running.lock");

// Whether some process holds the mark for `data_dir`, tested as the hooks test
// it (a shared lock, never waited for).
bool running_mark_held(const std::filesystem::path& data_dir);

}  // namespace tallyhand::app
