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

// A session of a group that did not reopen, and the sentence why.
struct ReopenFailure {
    std::string title;
    std::string reason;
    bool operator==(const ReopenFailure&) const = default;
};

// What a reopening did: the sessions that opened (or, already running, came
// forward), and every one that did not, in list order.
struct ReopenReport {
    std::vector<std::string> opened;  // session ids
    std::vector<ReopenFailure> failed;
    bool operator==(const ReopenReport&) const = default;
};

// The kept records of `group` (exact match), in list order.
std::vector<ReopenEntry> kept_group_entries(const std::vector<core::ClosedSession>& closed, const std::string& group);

// Reopens the entries, every one of them whatever happens to the others: those
// that cannot be launched (no folder, a folder that is gone or holds ";" or
// '"', an unusable session id) fail with their reason; the rest open as the
// tabs of one new window, and when that cannot be opened, one by one, each
// failure its own. The only error: "nothing left to reopen in that group".
Result<ReopenReport> reopen_entries(platform::TerminalHost& host, const std::vector<ReopenEntry>& entries,
                                    const std::function<bool(const std::filesystem::path&)>& is_directory);

// The command body: the group's entries under `store`. A session whose
// conversation runs already is brought forward (`jump_to_session`), never
// resumed a second time; the others reopen (`reopen_entries`), each with the
// program a resume of it may run (`program_for_resume`). Every session that
// opened leaves the closed list, as after a resume from its row.
Result<ReopenReport> reopen_group(SharedCtx& ctx, const std::string& group);

}  // namespace tallyhand::app
