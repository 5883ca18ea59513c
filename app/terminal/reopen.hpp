#pragma once
// `reopen_group`: brings back a whole kept group of recently closed sessions
// (kept because Tallyhand stopped while they were open, or because their
// terminal window was closed with them) as the tabs of one new terminal
// window, or one by one when that cannot be opened.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/engine.hpp"
#include "platform/terminal.hpp"

namespace tallyhand::app {

struct SharedCtx;

struct ReopenEntry {
    std::string folder;  // empty when the closed session has none
    std::string session_id;
    std::string title;
    // The Claude Code the session ran, as its closed entry kept it; the
    // terminal runs it when it finds no claude on its search path (a native
    // install outside it). `reopen_group` keeps it only when it may be run.
    std::optional<std::string> program;
    bool operator==(const ReopenEntry&) const = default;
};

// The kept records of `group` (exact match), in list order.
std::vector<ReopenEntry> kept_group_entries(const std::vector<core::ClosedSession>& closed, const std::string& group);

// Reopens the entries; the titles of those skipped (no folder, a folder that
// is gone or holds ";" or '"', an unusable session id), in order. Errors:
// "nothing left to reopen in that group", "none of these sessions can be
// reopened (folders gone?)", or the first launch error of the one-by-one
// fallback.
Result<std::vector<std::string>> reopen_entries(platform::TerminalHost& host, const std::vector<ReopenEntry>& entries,
                                                const std::function<bool(const std::filesystem::path&)>& is_directory);

// The command body: the group's entries under `store`, each with the program
// a resume of it may run (`program_for_resume`), then `reopen_entries`.
// Nothing in the store changes.
Result<std::vector<std::string>> reopen_group(SharedCtx& ctx, const std::string& group);

}  // namespace tallyhand::app
