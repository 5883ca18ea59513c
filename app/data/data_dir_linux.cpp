// The private temporary folder on this machine.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "app/data/data_dir.hpp"
#include "core/common/echo.hpp"
#include "core/common/environment.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

// `$TMPDIR` when it is set, valid UTF-8 and absolute, else /tmp.
fs::path temp_base(const Environment& env) {
    auto v = env.non_empty("TMPDIR");
    if (!v || !text::is_valid_utf8(*v)) return "/tmp";
    fs::path p(*v);
    return p.is_absolute() ? p : fs::path("/tmp");
}

// A folder this user owns, that is no symbolic link and that nobody else may
// enter. Anything else under a shared temporary folder may have been planted.
bool is_private_dir(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

fs::path fresh_private_dir(const fs::path& base, const std::string& stem) {
    std::string tmpl = (base / (stem + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) return fs::path(tmpl);
    return base / stem;
}

}  // namespace

namespace {

// One folder of ours must be the user's own; true when others may write it.
Result<bool> check_one(const fs::path& p, const std::string& what) {
    const uid_t me = ::geteuid();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return err("Tallyhand cannot look at its " + what + " " + text::echo_value(p.string()) + ".");
    if (st.st_uid != me)
        return err("Tallyhand will not use its " + what + " " + text::echo_value(p.string()) +
                   " because another user owns it. Give it back to your user or choose another folder with "
                   "TALLYHAND_DATA_DIR.");
    if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) != 0)
        return err("Tallyhand cannot use its " + what + " " + text::echo_value(p.string()) +
                   " because the link leads nowhere.");
    if (!S_ISDIR(st.st_mode))
        return err("Tallyhand cannot use its " + what + " " + text::echo_value(p.string()) +
                   " because it is not a folder.");
    if (st.st_uid != me)
        return err("Tallyhand will not use its " + what + " " + text::echo_value(p.string()) +
                   " because it leads to a folder another user owns. Choose another folder with TALLYHAND_DATA_DIR.");
    return (st.st_mode & 022) != 0;
}

}  // namespace

Result<void> secure_data_folder(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) {
        fs::create_directories(dir.parent_path(), ec);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return err("Tallyhand cannot create its data folder " + text::echo_value(dir.string()) + ".");
    }
    // Every folder is checked before any is changed: a refused start leaves
    // them all as they were.
    std::vector<fs::path> to_tighten;
    auto top = check_one(dir, "data folder");
    if (!top) return err(top.error());
    if (*top) to_tighten.push_back(dir);
    for (const char* name : kDataSubfolders) {
        fs::path sub = dir / name;
        struct stat st {};
        if (::lstat(sub.c_str(), &st) != 0) continue;  // made 0700 when first needed
        auto open = check_one(sub, "folder");
        if (!open) return err(open.error());
        if (*open) to_tighten.push_back(sub);
    }
    // Refused now rather than at every later write: a folder the program
    // cannot write loses settings, answers and decisions without a word.
    const int writable = ::access(dir.c_str(), W_OK) == 0 ? 0 : errno;
    if (writable == EROFS || writable == EACCES)
        return err("Tallyhand cannot use its data folder " + text::echo_value(dir.string()) +
                   (writable == EROFS ? " because it is on a read-only file system."
                                      : " because your user may not write in it.") +
                   " Choose another folder with TALLYHAND_DATA_DIR.");
    for (const auto& p : to_tighten)
        if (::chmod(p.c_str(), 0700) != 0)
            return err("Tallyhand will not use its folder " + text::echo_value(p.string()) +
                       " because other users may change its files and it could not make it private.");
    return {};
}

UserTempDir::UserTempDir(const Environment& env) : base_(temp_base(env)) {}

fs::path UserTempDir::path() const {
    std::string stem = "tallyhand-" + std::to_string(::geteuid());
    fs::path dir = base_ / stem;
    // mkdir is atomic: either we make it 0700 now or we check what is there.
    if (::mkdir(dir.c_str(), 0700) == 0 || is_private_dir(dir)) return dir;
    // Made once so every caller gets the same folder.
    std::lock_guard lock(mutex_);
    if (!fresh_) fresh_ = fresh_private_dir(base_, stem);
    return *fresh_;
}

}  // namespace tallyhand::app
