#pragma once
// The small JSON files through which permission prompts and agent questions
// travel between processes and survive restarts:
//
//   perms/<permId>.json          permission request (the hook script writes it)
//   perm-answers/<permId>.json   the decision the waiting hook script reads
//   asks/<askId>.json            a pending agent question, for after a restart
//   answers/<askId>.json         the user's answer, for the answers thread
//
// Files are handed over whole (temporary name, then one rename); readers take
// only names whose extension is exactly "json". Files that cannot be read or
// do not form their record go to "spool-quarantine".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/log_target.hpp"
#include "app/shared/records.hpp"
#include "app/data/data_dir.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/result.hpp"

namespace tallyhand::app {

inline constexpr std::size_t kMaxPromptIdLength = 128;

// A permission request as the hook script writes it.
struct PermFileRecord {
    std::optional<std::string> session_id;
    std::string tool_name;
    std::string tool_input;  // JSON text of the tool's input
    std::optional<std::string> cwd;
    std::optional<std::string> agent_id;  // the background agent that asks
    bool operator==(const PermFileRecord&) const = default;
};

// A persisted ask read back.
struct AskFileRecord {
    std::string id;
    std::optional<std::string> session_id;
    std::string question;
    std::optional<std::vector<std::string>> options;
    std::optional<std::string> detail;
    std::optional<std::string> context;
    std::optional<std::string> project;
    std::optional<std::vector<core::AskQuestion>> questions;
    bool operator==(const AskFileRecord&) const = default;
};

// An answer file read back (the ask id is the file's stem).
struct AnswerFile {
    std::string answer;
    AnswerKind kind = AnswerKind::text;
    bool operator==(const AnswerFile&) const = default;
};

// Ids come from pages, phones and the hook script and become file names, so
// only [A-Za-z0-9._-] is accepted, 1 to 128 characters, not starting with
// "." and not a Windows device name ("CON", "nul.x", "COM1"). Refusal:
// "invalid id: <id>".
Result<void> validate_prompt_id(std::string_view id);

// The id of a prompt file: its stem, when the extension is exactly "json",
// the name is valid UTF-8 and the stem is not empty.
std::optional<std::string> prompt_file_id(const std::filesystem::path& path);

Result<PermFileRecord> parse_perm_file(std::string_view bytes);
Result<AskFileRecord> parse_ask_file(std::string_view bytes);
Result<AnswerFile> parse_answer_file(std::string_view bytes);

// The files this program writes, byte for byte.
std::string perm_answer_file_text(PermDecision decision, const std::optional<std::string>& reason,
                                  std::uint64_t answered_at_ms);
std::string ask_answer_file_text(std::string_view ask_id, std::string_view answer, AnswerKind kind,
                                 std::uint64_t answered_at_ms);
std::string ask_file_text(const PendingAsk& ask, std::uint64_t created_at_ms);

// Validates the id and writes `<folder>/<id>.json`. The reason is written
// only when it is not blank. Errors: the id refusal or the write's own text.
Result<void> write_perm_answer(disk::DiskInterface& disk, const std::filesystem::path& folder, std::string_view perm_id,
                               PermDecision decision, const std::optional<std::string>& reason, std::uint64_t now_ms);

// asks/<id>.json in the data folder.
std::filesystem::path ask_file_path(const std::filesystem::path& data_dir, std::string_view ask_id);

// Writes the ask's file; a failure is logged ("failed to persist ask file").
void persist_ask_file(disk::DiskInterface& disk, const std::filesystem::path& data_dir, const PendingAsk& ask,
                      std::uint64_t now_ms);

// Moves a bad file out of its folder into `folder` under its own name, or
// the name followed by ".1", ".2", … when taken. Never fails: a file that can
// be neither moved nor copied is deleted.
void quarantine_file(disk::DiskInterface& disk, const std::filesystem::path& path, const std::filesystem::path& folder);

// Folder texts compared with "\" read as "/", trailing separators dropped and
// letter case ignored.
bool same_cwd(std::string_view a, std::string_view b);
// The last component of a folder text (separators "/" and "\").
std::string last_path_component(std::string_view folder);
// Who asks, one name on every surface (the toast, the ask window, the popup's
// card): the session's project, else the last folder of the agent's working
// folder, else "Agent"; never empty.
std::string asker_name(const std::optional<std::string>& project, const std::optional<std::string>& folder);

// The text of a disk error as logs and callers show it: "<text> (os error N)".
std::string disk_error_text(const std::error_code& ec);

// What the page shows when the person's answer to a question
// (`UnsavedKind::answer`) or decision on a prompt (`UnsavedKind::decision`) could not
// be written, so the one waiting on it still waits: a whole sentence that
// names a full disk as such.
enum class UnsavedKind { answer, decision };
std::string not_saved_sentence(UnsavedKind kind, const std::error_code& ec);

// Reads a request, ask or answer file that another process handed over. Only
// a regular file of this user's, reached without following a link, is read:
// anyone else who can place a file in these folders could otherwise put words
// in a prompt the user approves. The refusal reads as `handed_file_error`.
Result<std::string, std::error_code> read_handed_file(const disk::DiskInterface& disk,
                                                      const std::filesystem::path& path);
// Why a handed-over file was not read, for the log.
std::string handed_file_error(const std::error_code& ec);

// Reads and parses a handed-over request (`PermFileRecord`), ask
// (`AskFileRecord`) or answer (`AnswerFile`). A file already gone (its writer
// took it back, or an earlier report or a sweep took it) gives none and is
// left alone. One that cannot be read, or does not form the record, is logged
// as unreadable or malformed and moved into `quarantine`, and gives none.
template <class Record>
std::optional<Record> read_or_quarantine(disk::DiskInterface& disk, const std::filesystem::path& path,
                                         const std::filesystem::path& quarantine);

}  // namespace tallyhand::app
