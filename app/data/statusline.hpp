#pragma once
// The status-line mode: Claude Code starts `tallyhand --statusline` at every
// refresh of a session's status line and pipes a JSON document about the
// session to it. The mode echoes the document (unless quiet) and saves it,
// byte for byte, as `statusline/<session_id>.json` and `statusline/_latest.json`
// in the data folder, where the desktop application's tick reads it.
//
// It runs once per refresh per session, so it stays small: no logging, no
// settings, no threads, no ICU or TLS. It saves only into a data folder and a
// `statusline/` that are the person's alone (owned by them, closed to others'
// writes, `statusline/` never reached through a link), through temporary
// files it makes itself under names nobody can foretell; a folder it will not
// use, or a capture it could not write, saves nothing and says why in one
// line on standard error. Claude Code shows only standard output, so the
// status line is the same either way; every other failure is silent.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/data/data_dir.hpp"
#include "core/common/environment.hpp"
#include "core/session_id.hpp"
#include "core/common/result.hpp"

namespace tallyhand::app {

inline constexpr const char* kLatestCapture = "_latest.json";
// A larger document is echoed but not saved.
inline constexpr std::size_t kMaxStatuslineCapture = 1024 * 1024;

// The status-line mode: an exact "--statusline" (`args` without the program
// path) that stands first, or after nothing but the options the mode reads
// ("--quiet", "--data-dir FOLDER"), so a status-line command written by hand
// in either order never starts the desktop application. Other spellings
// ("--StatusLine", "--statusline=1") do not count.
bool is_statusline_mode(const std::vector<std::string>& args);
// "--quiet" anywhere among the arguments.
bool has_quiet_flag(const std::vector<std::string>& args);

// The status-line command of a copy that runs on a data folder other than
// the default names it after "--data-dir" (app/data/data_dir_option.hpp), so
// the captures of sessions started anywhere (without the copy's environment)
// reach that copy.

// The program's status-line branch, called first by the entry in the
// status-line mode; "--quiet" anywhere after the program path makes it quiet,
// "--data-dir <full path>" names the data folder. A "--data-dir", or a data
// folder, it cannot use saves nothing and says why in one line on standard
// error (Claude Code shows only standard output). Always returns exit code 0.
int run_statusline(int argc, char** argv, const Environment& env);

// The line on standard error of a status line whose "--data-dir" could not
// be used, from the option's own sentence.
std::string statusline_folder_refusal(const std::string& option_error);

// The data folder the arguments after the program path name: none inside when
// they name none (the environment decides), and the option's sentence when it
// is not read as the programs read it (nothing is saved then).
Result<std::optional<std::filesystem::path>> statusline_data_folder(const std::vector<std::string>& args);

// Reads standard input, echoes it unless quiet, and saves it under
// `data_folder`, else the data folder of `data_dir` over `env`. Returns the
// sentence (with its line feed) that says why a folder was not used.
std::optional<std::string> capture_statusline(bool quiet, const Environment& env,
                                              const std::optional<std::filesystem::path>& data_folder = std::nullopt);

// The same with its streams and data folder given (the folder is asked for
// only after the echo, as `data_dir` is). `in_fd` / `out_fd` are read and
// written with plain system calls. An empty folder saves nothing.
std::optional<std::string> capture_statusline_io(int in_fd, int out_fd, bool quiet,
                                                 const std::function<std::filesystem::path()>& resolve_dir);

// What saving one document came to.
struct CaptureSave {
    bool saved = false;                  // the session's file was written
    std::optional<std::string> refusal;  // why its folder was not used: a sentence
};
// Saves one received document under `<data folder>/statusline` when it is a
// JSON object whose "session_id" is a text that `is_valid_session_id`
// accepts, and both folders are the person's alone (made owner-only when
// missing).
CaptureSave save_statusline_capture(std::string_view bytes, const std::filesystem::path& data_folder);

// Writes `bytes` to the file `name` of the folder open as `dir_fd`, through
// a temporary sibling "<stem>.tmp<pid>-<n>" (n random) that it makes itself
// (owner-only; a file or link already at that name is left alone and
// another name taken) and renames over `name`. On failure `name` is
// untouched and the temporary file is removed.
Result<void, std::error_code> write_capture_file(int dir_fd, const std::string& name, std::string_view bytes);

// The temporary sibling of a capture file for a process id and a number: the
// text after the last dot of the file name is replaced by "tmp<pid>-<n>" (a
// name without a dot gets ".tmp<pid>-<n>" appended). The number is random,
// so nobody can put a file at the name a capture is about to use.
std::string capture_temp_name(const std::string& name, long pid, std::uint64_t n);
std::filesystem::path capture_temp_path(const std::filesystem::path& target, long pid, std::uint64_t n);

// The session-id rule, shared with the core's spool reader.
using core::is_valid_session_id;

// Reads a file descriptor to its end, retrying interrupted reads. A closed or
// missing descriptor reads as empty; any other read error gives none.
std::optional<std::string> read_all_fd(int fd);

}  // namespace tallyhand::app
