#pragma once
// Spool files and hook events.
//
// Every hook call leaves one small JSON file in the spool folder. This module
// is the only definition of what such a file may hold: it reads one file into a
// `HookEvent` (or says why it cannot), and it does the whole-folder work around
// that: replay, the file cap and quarantine. Reading never touches the file;
// replay deletes stale files and moves malformed ones aside, and leaves the
// files of the events it returns for the caller to delete once applied.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::core {

// Largest spool file that is read at all.
inline constexpr std::uint64_t kMaxSpoolFileBytes = 1'048'576;
// A file received longer ago than this is dropped unread.
inline constexpr std::uint64_t kSpoolStaleMs = 86'400'000;
// Numbers below this are seconds, from here on milliseconds.
inline constexpr double kSecondsThreshold = 100'000'000'000.0;
// The replay never reads more spool files than this.
inline constexpr std::size_t kSpoolReplayCap = 5'000;

// ---------------------------------------------------------------------------
// The file as the hook scripts write it.

// "receivedAt": an integer, any other number, or a text.
using TimeValue = std::variant<std::int64_t, double, std::string>;

struct RawPayload {
    std::optional<std::string> session_id;
    std::optional<std::string> transcript_path;
    std::optional<std::string> cwd;
    std::optional<std::string> hook_event_name;
    std::optional<std::string> source;
    std::optional<std::string> session_title;
    std::optional<std::string> prompt;
    std::optional<std::string> message;
    std::optional<std::string> notification_type;
    std::optional<std::string> reason;
};

struct RawExtra {
    std::optional<std::uint32_t> claude_pid;  // "claudePid"
};

struct RawEnvelope {
    std::optional<std::uint32_t> v;
    std::optional<std::string> event;
    std::optional<TimeValue> received_at;  // "receivedAt"
    RawPayload payload;
    RawExtra extra;
};

// Parses the JSON text of one spool file (byte-order mark already removed).
// The error is the JSON reader's description with the position of the first
// problem in the text.
Result<RawEnvelope> parse_envelope(std::string_view text);

// Unix milliseconds of a "receivedAt" value: seconds or milliseconds by size,
// a numeric text read as a number, any other text as a date-time. None when
// the value gives no usable time.
std::optional<std::uint64_t> time_value_ms(const TimeValue& value);

// ---------------------------------------------------------------------------
// The parsed event.

namespace hook {
struct SessionStart {
    std::optional<std::string> source;
    std::optional<std::string> session_title;
};
struct UserPromptSubmit {
    std::optional<std::string> prompt;  // exactly as written
};
struct Notification {
    std::optional<std::string> message;
    std::optional<std::string> notification_type;
};
struct Stop {};
struct SubagentStart {};
struct SubagentStop {};
struct SessionEnd {
    std::optional<std::string> reason;
};
struct Other {
    std::string name;
};
}  // namespace hook

// The event's kind with the payload that kind carries. The variant's index is
// the kind's number (SessionStart 0 … Other 7).
struct HookKind {
    std::variant<hook::SessionStart, hook::UserPromptSubmit, hook::Notification, hook::Stop, hook::SubagentStart,
                 hook::SubagentStop, hook::SessionEnd, hook::Other>
        payload;

    // The hook event name: the fixed name of the kind, or the name of `Other`.
    std::string_view name() const;

    template <class K>
    bool is() const {
        return std::holds_alternative<K>(payload);
    }
    template <class K>
    const K* get() const {
        return std::get_if<K>(&payload);
    }
};

// Builds the kind for an event name (compared exactly after trimming) from the
// payload fields that kind carries.
HookKind hook_kind_from(std::string_view event_name, const RawPayload& payload);

struct HookEvent {
    std::optional<std::uint64_t> received_at;  // Unix ms
    HookKind kind;
    std::string session_id;  // trimmed, never empty
    std::optional<std::string> cwd;
    std::optional<std::string> transcript_path;
    std::optional<std::uint32_t> claude_pid;
    std::uint32_t version = 1;
};

// ---------------------------------------------------------------------------
// Reading one file.

struct SpoolError {
    enum class Kind { Empty, TooLarge, InvalidJson, MissingSessionId, ImpossibleSessionId, MissingEventName, Io };
    Kind kind = Kind::Empty;
    std::uint64_t size = 0;  // TooLarge: the size found
    std::string detail;      // InvalidJson: the reader's text; Io: the system's text

    static SpoolError empty() { return {Kind::Empty, 0, {}}; }
    static SpoolError too_large(std::uint64_t n) { return {Kind::TooLarge, n, {}}; }
    static SpoolError invalid_json(std::string d) { return {Kind::InvalidJson, 0, std::move(d)}; }
    static SpoolError missing_session_id() { return {Kind::MissingSessionId, 0, {}}; }
    static SpoolError impossible_session_id() { return {Kind::ImpossibleSessionId, 0, {}}; }
    static SpoolError missing_event_name() { return {Kind::MissingEventName, 0, {}}; }
    static SpoolError io(std::string d) { return {Kind::Io, 0, std::move(d)}; }

    // The text used in log lines, e.g. "spool file exceeds 1048577 bytes".
    std::string text() const;
};

struct SpoolRead {
    // `Unread`: the system could not read the file just now (out of file
    // handles or memory); nothing is wrong with it, so it stays where it is
    // for the next pass.
    enum class Kind { Event, Malformed, Stale, Unread };
    Kind kind = Kind::Stale;
    HookEvent event;   // Event only
    SpoolError error;  // Malformed and Unread

    static SpoolRead of_event(HookEvent e) { return {Kind::Event, std::move(e), {}}; }
    static SpoolRead malformed(SpoolError e) { return {Kind::Malformed, {}, std::move(e)}; }
    static SpoolRead stale() { return {Kind::Stale, {}, {}}; }
    static SpoolRead unread(SpoolError e) { return {Kind::Unread, {}, std::move(e)}; }
};

// A failure to open or read that says nothing about the file: the process or
// the system is out of file handles or memory, or the call was interrupted.
bool transient_read_error(const std::error_code& ec);

// Reads and checks one spool file. Never throws, never logs, never touches the
// file; `now_ms` serves only the stale test.
// Opened without blocking; anything but a regular file is an I/O error.
SpoolRead read_spool_file(const disk::DiskInterface& disk, const std::filesystem::path& path, std::uint64_t now_ms);

// The same checks on bytes already in memory (the file's whole content).
SpoolRead read_spool_bytes(std::string_view bytes, std::uint64_t now_ms);

// ---------------------------------------------------------------------------
// Whole folders.

struct SpoolReplay {
    std::vector<std::pair<HookEvent, std::filesystem::path>> events;  // in apply order
    std::uint64_t quarantined = 0;
    std::uint64_t discarded_old = 0;
    std::uint64_t capped = 0;
};

// One pass over the spool folder: caps it at 5,000 JSON files (oldest go),
// deletes stale files, quarantines malformed ones and returns the events ordered
// by receive time (untimed first, ties in read order). A missing folder is an
// empty replay; a folder that cannot be listed is an error. Only regular files
// count (a link is not followed).
Result<SpoolReplay, std::error_code> replay_spool(disk::DiskInterface& disk, const std::filesystem::path& spool_dir,
                                                  const std::filesystem::path& quarantine_dir, std::uint64_t now_ms);

// Keeps at most `max_files` regular files (only "*.json" ones count when
// `json_only`) by deleting the oldest; returns how many deletions succeeded.
Result<std::uint64_t, std::error_code> enforce_file_cap(disk::DiskInterface& disk, const std::filesystem::path& dir,
                                                        std::size_t max_files, bool json_only);

// Moves a bad file into the quarantine folder under its own name, or the name
// with ".1", ".2", … when that is taken.
Result<void, std::error_code> quarantine_spool_file(disk::DiskInterface& disk, const std::filesystem::path& path,
                                                    const std::filesystem::path& quarantine_dir);

}  // namespace tallyhand::core
