#pragma once
// The spool folder's one rule for which files are events to read.
#include <filesystem>

namespace tallyhand::core {

// Whether a file in the spool folder is a finished event the reader takes: a
// hook writes under a temporary name and renames into "*.json", so any other
// name is a write still under way (or a stray).
inline bool is_spool_event_file(const std::filesystem::path& path) { return path.extension() == ".json"; }

}  // namespace tallyhand::core
