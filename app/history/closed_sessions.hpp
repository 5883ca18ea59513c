#pragma once
// The Recently closed list on disk: `closed-sessions.json` in the data folder,
// a pretty JSON array of `ClosedSession` records, newest first, forgotten
// entries included. The list itself lives in the session table under `store`;
// this module reads the file once at start and writes it whenever the table
// says the list changed (`closed_dirty`). The file also holds the dead rows
// still waiting out their delay before they retire, as their retirement will
// file them (`core::closed_list_to_save`), so a restart in between keeps them,
// with the program each ran.
//
// The same record is the row of the open-sessions snapshot, which reads and
// writes it with the functions below.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/data_folder_names.hpp"
#include "app/data/log_target.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/common/result.hpp"
#include "core/engine.hpp"

namespace tallyhand::app {

struct SharedCtx;

inline constexpr const char* kClosedSessionsFile = own_name("closed-sessions.json");

// One record as an object in the files' key order; optional members are left
// out when absent and the five flags when false.
json::Ordered closed_session_json(const core::ClosedSession& record);

// One record from a parsed object: `id`, `project`, `title` and a
// non-negative integer `closedAtMs` are required; null reads as absent for the
// optional texts and `cacheExpiresMs` and is refused for the flags and
// `closedAtMs`; unknown keys are ignored. The error names the key, or says that
// an object ("struct ClosedSession") was expected.
Result<core::ClosedSession> closed_session_from_json(const json::Value& value);

// The file's bytes: "[]" for an empty list, else one record per element,
// pretty-printed with a two-space indent, no final line break.
std::string encode_closed_sessions(const std::vector<core::ClosedSession>& list);

// The file's text as start-up reads it: a leading byte-order mark dropped, one
// JSON array (a repeated key counts once, with its last value), elements that
// are not records skipped silently, file order kept. Text that is not an array
// logs "closed-sessions.json unparseable, ignoring" and gives no records.
std::vector<core::ClosedSession> parse_closed_sessions(std::string_view text);

// `closed-sessions.json` in `data_dir`; a missing or unreadable file, or one
// that is not UTF-8, gives an empty list without a message.
std::vector<core::ClosedSession> load_closed_sessions(const disk::DiskInterface& disk,
                                                      const std::filesystem::path& data_dir);

// Sets `cache_expires_ms` of every record whose session has a remembered
// prompt-cache expiry (under `cache_memory`).
void fill_cache_expiry(SharedCtx& ctx, std::vector<core::ClosedSession>& list);

// Writes the list (with the dead rows awaiting retirement) when
// `closed_dirty` is set, clearing it. Calls never overlap
// (one process-wide lock, taken before `store`), so the file always ends with
// the latest copy. A failed write raises the flag again, so the next call
// retries; only the first failure of a streak is logged. Call without holding
// `store`.
void persist_closed_sessions(SharedCtx& ctx);

}  // namespace tallyhand::app
