// The private temporary folder on this machine.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/data/data_dir.hpp"
#include "core/common/echo.hpp"
#include "core/common/environment.hpp"
#include "core/common/fs.hpp"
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

// Whether the group `gid` holds nobody but the user `uid`, as a user's private
// group does: no member named but that user, and no other account with it as
// its own group. Then group write is the user's own (the umask 002 habit), as
// Debian's OpenSSH takes it.
bool group_is_only(gid_t gid, uid_t uid) {
    const passwd* owner = ::getpwuid(uid);
    if (!owner) return false;
    const std::string name = owner->pw_name;
    const gid_t owner_gid = owner->pw_gid;
    const group* g = ::getgrgid(gid);
    if (!g) return false;
    bool named = false;
    for (char** m = g->gr_mem; m && *m; ++m) {
        if (name != *m) return false;
        named = true;
    }
    if (!named && owner_gid != gid) return false;
    ::setpwent();
    bool alone = true;
    while (const passwd* p = ::getpwent())
        if (p->pw_gid == gid && p->pw_uid != uid) alone = false;
    ::endpwent();
    return alone;
}

// Whether an access control list on `p` lets a user other than `owner` and
// root write in it, or a group that holds others: its named entries, and the
// owning group's, as far as the mask lets them. None without a list (the
// mode says it all then). With a list, the mode's group bits are the mask,
// which says nothing of who the entries name.
std::optional<bool> acl_lets_others_write(const fs::path& p, uid_t owner, gid_t owning_group) {
    char buf[1024];
    const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", buf, sizeof buf);
    if (n < 0) {
        // No list, or a file system without them.
        if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
        return true;  // one that cannot be read is not vouched for
    }
    constexpr std::size_t kHeader = 4, kEntry = 8;
    if (static_cast<std::size_t>(n) < kHeader || (static_cast<std::size_t>(n) - kHeader) % kEntry != 0) return true;
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    std::vector<Entry> entries;
    std::uint16_t mask = 07;
    for (std::size_t off = kHeader; off < static_cast<std::size_t>(n); off += kEntry) {
        Entry e{};
        std::memcpy(&e.tag, buf + off, 2);
        std::memcpy(&e.perm, buf + off + 2, 2);
        std::memcpy(&e.id, buf + off + 4, 4);
        if (e.tag == 0x10) mask = e.perm;
        entries.push_back(e);
    }
    constexpr std::uint16_t kWrite = 02;
    for (const auto& e : entries) {
        const bool writes = (e.perm & kWrite) != 0;
        switch (e.tag) {
            case 0x02:  // a named user
                if (writes && (mask & kWrite) && e.id != owner && e.id != 0) return true;
                break;
            case 0x04:  // the owning group
                if (writes && (mask & kWrite) && !group_is_only(owning_group, owner)) return true;
                break;
            case 0x08:  // a named group
                if (writes && (mask & kWrite) && !group_is_only(static_cast<gid_t>(e.id), owner)) return true;
                break;
            case 0x20:  // everyone else
                if (writes) return true;
                break;
            default:
                break;
        }
    }
    return false;
}

// A folder above the data folder: whoever may rename its entries may put a
// folder of their own where the data folder was. Only the user and root may,
// unless the sticky bit keeps others to their own entries (as in /tmp); a
// group that holds only the folder's owner adds nobody.
Result<void> check_above(const fs::path& p, const fs::path& dir) {
    const uid_t me = ::geteuid();
    const std::string named = text::echo_value(p.string());
    const std::string data = text::echo_value(dir.string());
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return err("Tallyhand cannot look at the folder " + named + " that holds its data folder " + data + ".");
    // A link's own owner may point it elsewhere whatever its mode.
    if (S_ISLNK(st.st_mode) && st.st_uid != me && st.st_uid != 0)
        return err("Tallyhand will not use its data folder " + data + " because the link " + named +
                   " on the way to it belongs to another user, who could point it at a folder of their own. "
                   "Choose a data folder reached only through your own or root's folders.");
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return err("Tallyhand cannot use its data folder " + data + " because " + named +
                   " on the way to it is not a folder.");
    if (st.st_uid != me && st.st_uid != 0)
        return err("Tallyhand will not use its data folder " + data + " because the folder " + named +
                   " that holds it belongs to another user, who could put a folder of their own in its place. "
                   "Choose a data folder inside folders that belong to you or to root.");
    const std::optional<bool> by_acl = acl_lets_others_write(p, st.st_uid, st.st_gid);
    const bool others_write =
        by_acl ? *by_acl : (st.st_mode & 002) != 0 || ((st.st_mode & 020) != 0 && !group_is_only(st.st_gid, st.st_uid));
    if (others_write && (st.st_mode & S_ISVTX) == 0) {
        const std::string path = text::echo_value(p.string());
        return err("Tallyhand will not use its data folder " + data + " because other users may write in the folder " +
                   named + " that holds it" + (by_acl ? " (an access control entry lets them)" : "") +
                   ", and could put a folder of their own in its place. Take their write permission away (" +
                   (by_acl ? "setfacl -b " + path : "chmod go-w " + path) +
                   "), or give the folder the sticky bit (chmod +t), or choose another data folder.");
    }
    return {};
}

// Every folder from the data folder's parent up to the root, as the path names
// them and as the links among them lead; those not made yet are made by the
// start, private to the user.
Result<void> check_folders_above(const fs::path& dir) {
    std::error_code ec;
    const fs::path named = fs::absolute(dir, ec).lexically_normal();
    if (ec) return err("Tallyhand cannot find where its data folder " + text::echo_value(dir.string()) + " is.");
    auto walk = [&](fs::path p) -> Result<void> {
        for (;;) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) {
                if (auto ok = check_above(p, dir); !ok) return ok;
            }
            if (p == p.root_path() || p.parent_path() == p) return {};
            p = p.parent_path();
        }
    };
    fs::path path = named;
    if (path.filename().empty()) path = path.parent_path();
    if (auto ok = walk(path.parent_path()); !ok) return ok;
    // Where the links lead, the data folder's own included, as the system
    // reads the path: a ".." after a link climbs from where the link leads,
    // not from where it stands.
    fs::path as_given = fs::absolute(dir, ec);
    if (ec) return err("Tallyhand cannot find where its data folder " + text::echo_value(dir.string()) + " is.");
    if (as_given.filename().empty()) as_given = as_given.parent_path();
    const fs::path real = fs::weakly_canonical(as_given, ec);
    if (ec) return err("Tallyhand cannot find where its data folder " + text::echo_value(dir.string()) + " is.");
    return real.parent_path() == path.parent_path() ? Result<void>{} : walk(real.parent_path());
}

// Makes the missing folders down to `dir`'s parent; none of them open to
// others whatever the umask. Returns the error of the first that could not be
// made, 0 when none failed.
int make_folders_above(const fs::path& dir) {
    std::error_code ec;
    const fs::path parent = fs::absolute(dir, ec).lexically_normal().parent_path();
    if (ec) return 0;
    std::vector<fs::path> missing;
    for (fs::path p = parent; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
        missing.push_back(p);
        if (p.parent_path() == p) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return 0;
}

// Why the data folder could not be made, and what the person can do.
std::string cannot_create_sentence(const fs::path& dir, int error) {
    std::string why;
    switch (error) {
        case EROFS:
            why = "it would be on a read-only file system";
            break;
        case EACCES:
        case EPERM:
            why = "your user may not write in the folder that would hold it";
            break;
        case ENOSPC:
        case EDQUOT:
            why = "the disk is full";
            break;
        default:
            why = "of an error: " + std::generic_category().message(error);
            break;
    }
    return "Tallyhand cannot create its data folder " + text::echo_value(dir.string()) + " because " + why +
           ". Create the folder yourself, or choose another one with --data-dir or TALLYHAND_DATA_DIR.";
}

}  // namespace

Result<DataFolderCheck> check_data_folder(const fs::path& dir) {
    // Before anything is made: a folder another user can rename entries of
    // lets them swap the whole data folder for one of theirs.
    if (auto above = check_folders_above(dir); !above) return err(above.error());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) {
        const int above = make_folders_above(dir);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            // A folder above that could not be made says more than the missing parent.
            return err(cannot_create_sentence(dir, errno == ENOENT && above != 0 ? above : errno));
    }
    // Only the folder itself: what stands at its sub-folders' names is the
    // business of the copy that holds it, once it is private
    // (app/data/held_folders.hpp), so nothing met there stops a start.
    DataFolderCheck found;
    auto top = check_one(dir, "data folder");
    if (!top) return err(top.error());
    if (*top) found.to_tighten.push_back(dir);
    // Refused now rather than at every later write: a folder the program
    // cannot write loses settings, answers and decisions without a word.
    const int writable = ::access(dir.c_str(), W_OK) == 0 ? 0 : errno;
    if (writable == EROFS || writable == EACCES)
        return err("Tallyhand cannot use its data folder " + text::echo_value(dir.string()) +
                   (writable == EROFS ? " because it is on a read-only file system."
                                      : " because your user may not write in it.") +
                   " Choose another folder with TALLYHAND_DATA_DIR.");
    return found;
}

Result<void> make_data_folder_private(const DataFolderCheck& check) {
    for (const auto& p : check.to_tighten)
        if (::chmod(p.c_str(), 0700) != 0)
            return err("Tallyhand will not use its folder " + text::echo_value(p.string()) +
                       " because other users may change its files and it could not make it private.");
    return {};
}

Result<void> secure_data_folder(const fs::path& dir) {
    auto check = check_data_folder(dir);
    if (!check) return err(check.error());
    return make_data_folder_private(*check);
}

HeldDataFolder::HeldDataFolder(fs::path path, int fd, std::uint64_t device, std::uint64_t inode)
    : path_(std::move(path)), fd_(fd), device_(device), inode_(inode) {}

HeldDataFolder::~HeldDataFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const HeldDataFolder> HeldDataFolder::hold(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // An open folder keeps its identity: asked once, the path alone is then
    // looked at on each check (the engine checks at every turn).
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<const HeldDataFolder>(new HeldDataFolder(dir, fd, held.st_dev, held.st_ino));
}

bool HeldDataFolder::replaced() const {
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0) return true;
    return now.st_dev != device_ || now.st_ino != inode_;
}

std::error_code HeldDataFolder::append_line(const std::string& name, std::string_view line) const {
    const int fd =
        ::openat(fd_, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return {errno, std::generic_category()};
    // Never into a file another user made, or keeps a second name of.
    std::error_code e = disk::mine(fd);
    if (!e)
        if (auto w = disk::append_whole(fd, line); !w) e = w.error();
    ::close(fd);
    return e;
}

std::error_code HeldDataFolder::replace_file(const std::string& name, std::string_view bytes) const {
    if (auto w = disk::replace_file_at(fd_, name, bytes); !w) return w.error();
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
