#pragma once
// The names users give sessions, on disk: `session-names.json` in the data
// folder, one JSON object mapping a session id to its name. The names live in
// the session table (`custom_names` under `store`); this module reads the file
// once at start and writes it whenever the table says the names changed
// (`names_dirty`).
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app/data/data_folder_names.hpp"
#include "app/data/log_target.hpp"
#include "core/common/disk_interface.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app {

struct SharedCtx;

inline constexpr const char* kSessionNamesFile = own_name("session-names.json");

using SessionNames = std::map<std::string, std::string>;

// The file's bytes: "{}" for no names, else one `"id": "name"` pair per line in
// the table's order, two-space indent, no final line break.
std::string encode_session_names(const SessionNames& names);

// The file's text as start-up reads it: a leading byte-order mark dropped;
// every member whose value is a text that is not blank after trimming becomes
// a name (trimmed); a repeated key counts once, with its last value. Text that
// is not JSON logs "session-names.json unparseable, ignoring", JSON that is not
// an object "session-names.json is not a JSON object, ignoring"; both give no
// names.
SessionNames parse_session_names(std::string_view text);

// `session-names.json` in `data_dir`; a missing or unreadable file, or one that
// is not UTF-8, gives no names without a message.
SessionNames load_session_names(const disk::DiskInterface& disk, const std::filesystem::path& data_dir);

// Writes the names when `names_dirty` is set, clearing it. Calls never overlap
// (one process-wide lock, taken before `store`). A failed write raises the
// flag again, so the next call retries; only the first failure of a streak is
// logged. Call without holding `store`.
void persist_session_names(SharedCtx& ctx);

// Drops the session's custom name (its row falls back to its own title) and
// saves the names. Does nothing before set-up has shared the context.
void clear_session_name(const platform::AppHandle& app, const std::string& session_id);

}  // namespace tallyhand::app
