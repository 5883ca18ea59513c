#pragma once
// The file toolkit every layer shares: whole-file writes that a reader never
// sees half done (the application's data folder, the platform layer's own small
// files, the hook scripts the core copies), appended lines, and the write loop
// under all of them. A temporary sibling is always a file made there and then
// (O_EXCL, no link followed) under a name nobody can foretell, so a file
// another user put at the name a write would use is never written through:
// the write takes another name instead.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "core/common/result.hpp"

namespace tallyhand::disk {

inline constexpr auto kOwnerReadWrite = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Writes every byte to an open file descriptor, retrying short and interrupted
// writes. A write that takes no bytes at all counts as an I/O error.
Result<void, std::error_code> write_all(int fd, std::string_view bytes);

// Appends `line` to a file opened for appending, whole or not at all: a write
// that fails partway (a full disk takes the start of a line and refuses the
// rest) is cut off again, so the file never ends in a torn line that the
// next line would continue.
Result<void, std::error_code> append_whole(int fd, std::string_view line);

// Appends `line` (with whatever line ending the caller gives it) to `path`,
// creating the file with `mode` when it is missing, and closes it again. The
// file is opened for appending, so each line lands at the end even while
// another writer appends too; a line that cannot be written whole is not
// written at all (`append_whole`). A link at the name, or a file that is not
// a regular file of this user's with one name (`mine`), is refused.
Result<void, std::error_code> append_line(const std::filesystem::path& path, std::string_view line,
                                          std::filesystem::perms mode = kOwnerReadWrite);

// Creates `dir` and its missing ancestors, each new one owner-only (0700).
// Folders that already exist keep their mode. Empty on success.
std::error_code make_private_dirs(const std::filesystem::path& dir);

// Creates or truncates `path` (a symbolic link there, or a file that is not
// this user's own with one name, is refused), gives it exactly `mode`,
// writes `bytes`, flushes them to disk and closes it. A
// failure after the file was opened leaves it in place: callers that name the
// file decide whether a half-written one is removed or left for inspection.
Result<void, std::error_code> write_synced(const std::filesystem::path& path, std::string_view bytes,
                                           std::filesystem::perms mode);

// The temporary sibling's name for a target, a process id and a number:
// ".<name>.tmp-<pid>-<number>" in the target's folder. A target without a
// usable file name uses "tallyhand". The writers take a random number, so
// the name of a write to come cannot be foretold.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long pid, std::uint64_t counter);

// How many temporary siblings this process has named.
std::uint64_t atomic_write_count();

// Whether the file open as `fd` is a regular file of this user's with one
// name: the only kind a writer goes on writing into once it was there
// already (another user's file, or one they keep a second name of, would let
// them read or change what is written).
std::error_code mine(int fd);

// Whether the folder opened as `dir_fd` is this user's alone to change:
// owned by the user the process runs as, and closed to writes of its group
// and others, so nothing of another user's can appear in it or be put in
// place of what is there. The local channel's two ends and the status line
// trust a folder with what only the person may read only so.
struct OwnFolder {
    enum class Refusal : std::uint8_t {
        none,
        unreadable,      // its facts could not be had (`error`)
        other_user,      // another user owns it (`owner`)
        open_to_others,  // its group or others may write in it
    };
    Refusal refusal = Refusal::none;
    unsigned owner = 0;
    std::error_code error;
};
OwnFolder own_folder(int dir_fd);

// Writes `bytes` to a fresh temporary sibling of `target` (0600, flushed,
// made by this call under an unforeseeable name) and returns its path. On
// failure nothing is left behind.
Result<std::filesystem::path, std::error_code> write_temp_sibling(const std::filesystem::path& target,
                                                                  std::string_view bytes);

// How `replace_file` goes about it.
struct ReplaceOptions {
    // Names the temporary sibling; empty: `atomic_temp_path` with this
    // process's id and a random number. A name that is taken is asked for
    // again, a few times: it must give another name each time.
    std::function<std::filesystem::path(const std::filesystem::path& target)> temp_name;
    // Flush the bytes to disk before the rename, so a power cut leaves the old
    // file or the new one. Files rewritten many times a minute may skip it.
    bool sync = true;
    // Create the missing parent folders (owner-only) first.
    bool make_parents = true;
    // The new file's permissions, set exactly whatever the umask (a script
    // that Claude Code runs is owner_all; a file the user linked keeps its own).
    std::filesystem::perms mode = kOwnerReadWrite;
};

// Replaces `target` with `bytes` through a temporary sibling (of the options'
// mode, made by this call: O_EXCL, no link followed) that is renamed over the
// target. On failure the target is untouched, the temporary file is removed,
// and the first failing step's OS error is returned. Logs nothing. Safe from
// any thread.
Result<void, std::error_code> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                           const ReplaceOptions& options = {});

// The same inside the folder open as `dir_fd`: `name` is a file name in it
// (the temporary sibling too), whatever is at the folder's path meanwhile.
// No parent is made.
Result<void, std::error_code> replace_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                                              const ReplaceOptions& options = {});

// `replace_file` with the defaults: parents created, the bytes flushed, the
// temporary sibling named at random.
Result<void, std::error_code> write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tallyhand::disk
