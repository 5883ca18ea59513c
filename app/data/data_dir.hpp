#pragma once
// The data folder.
//
// Every file Tallyhand owns lives in one data folder. It is resolved from the
// environment read at the program's entry, once, and handed down from there.
// Files in it are replaced through `disk::write_atomic`
// (core/common/fs.hpp) so a reader sees either the old or the new contents,
// never a partial file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/data/data_folder_names.hpp"
#include "core/common/result.hpp"

namespace tallyhand {
class Environment;
}

namespace tallyhand::app {

// The user's temporary folder: a folder only this user can enter. It is
// `$TMPDIR` (when set, valid UTF-8 and absolute; else /tmp) joined with
// "tallyhand-<uid>", created 0700 when missing; when that name is taken by
// something that is not this user's private folder, a fresh private folder
// made at most once per object stands in, so every caller sees one folder.
class UserTempDir {
public:
    explicit UserTempDir(const Environment& env);
    UserTempDir(const UserTempDir&) = delete;
    UserTempDir& operator=(const UserTempDir&) = delete;

    std::filesystem::path path() const;

private:
    std::filesystem::path base_;
    mutable std::mutex mutex_;
    mutable std::optional<std::filesystem::path> fresh_;
};

// `TALLYHAND_DATA_DIR` when set, valid UTF-8 and not empty (used unchanged);
// else `tallyhand` in `APPDATA` when set, valid UTF-8 and not empty; else
// `tallyhand` in this machine's per-user data folder (`XDG_DATA_HOME` when
// absolute, else `~/.local/share`); else `tallyhand` in the user's private
// temporary folder. Never fails; creates nothing except, in the last case, the
// private temporary folder itself.
std::filesystem::path data_dir(const Environment& env, const UserTempDir& temp);

// The sub-folders of a data folder, named in the table of the folder's
// entries (app/data/data_folder_names.hpp); the copy that holds the folder
// holds every folder of that table by descriptor, private
// (app/data/held_folders.hpp).
inline constexpr const char* kSpoolFolder = own_name("spool");
inline constexpr const char* kQuarantineFolder = own_name("spool-quarantine");
inline constexpr const char* kAnswersFolder = own_name("answers");
inline constexpr const char* kPermsFolder = own_name("perms");
inline constexpr const char* kPermAnswersFolder = own_name("perm-answers");
inline constexpr const char* kAsksFolder = own_name("asks");
inline constexpr const char* kHooksFolder = own_name("hooks");
inline constexpr const char* kLogsFolder = own_name("logs");
inline constexpr const char* kPhoneFolder = own_name("phone");
inline constexpr const char* kRemoteFolder = own_name("remote");
inline constexpr const char* kStatuslineDir = own_name("statusline");

std::filesystem::path spool_dir(const std::filesystem::path& data);
std::filesystem::path spool_quarantine_dir(const std::filesystem::path& data);
std::filesystem::path answers_dir(const std::filesystem::path& data);
std::filesystem::path perm_answers_dir(const std::filesystem::path& data);
std::filesystem::path asks_dir(const std::filesystem::path& data);
std::filesystem::path hooks_dir(const std::filesystem::path& data);

// Makes sure nobody but the user can change what the program reads from its
// data folder (decision and answer files approve commands): every folder
// above it, as named and as links lead, must belong to the user or root and
// be closed to writes of group and others unless it has the sticky bit (else
// another user could swap the whole folder); the missing ones are made,
// closed to others, and the folder itself 0700. The folder must be a folder
// the user owns (through a link the user made, if it is one), and one that
// group or others may write is tightened to 0700. Anything else is an error
// sentence naming the folder and what to change; the program must not start
// on such a folder. Its sub-folders are not looked at here: the copy that
// holds the folder holds them by descriptor once it is private
// (app/data/held_folders.hpp). The two halves apart:
Result<void> secure_data_folder(const std::filesystem::path& dir);

// What the checks found open to others' writes, to be made private (0700).
struct DataFolderCheck {
    std::vector<std::filesystem::path> to_tighten;
};
// Every check, changing nothing that exists, so a start that turns out to be
// a later one has left the running copy's folder as it was; only a data
// folder that does not exist yet is made (with the folders missing above it):
// no copy can run on a folder that is not there.
Result<DataFolderCheck> check_data_folder(const std::filesystem::path& dir);
// Makes private what the check found open (only the copy that holds the folder).
Result<void> make_data_folder_private(const DataFolderCheck& check);

// The data folder as start-up checked it, held open for the run. A folder put
// in its place later (renamed there by whoever could) is told apart by its
// device and inode; what must still be recorded after that goes into the
// held folder, wherever it now is, never into the one in its place.
class HeldDataFolder {
public:
    // None when the folder cannot be opened.
    static std::shared_ptr<const HeldDataFolder> hold(const std::filesystem::path& dir);
    ~HeldDataFolder();
    HeldDataFolder(const HeldDataFolder&) = delete;
    HeldDataFolder& operator=(const HeldDataFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // True once the path leads to another folder than the one held, or to none.
    bool replaced() const;
    // Appends `line` to the file `name` of the held folder (made owner-only
    // when missing; a link there is not followed).
    std::error_code append_line(const std::string& name, std::string_view line) const;
    // Replaces the file `name` of the held folder with `bytes` (owner-only)
    // through a temporary sibling and a rename, both inside the held folder.
    std::error_code replace_file(const std::string& name, std::string_view bytes) const;

private:
    HeldDataFolder(std::filesystem::path path, int fd, std::uint64_t device, std::uint64_t inode);
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

}  // namespace tallyhand::app
