#include "app/data/statusline.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "app/data/data_dir.hpp"
#include "app/data/data_dir_option.hpp"
#include "core/common/echo.hpp"
#include "core/common/fs.hpp"
#include "core/common/json.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

bool is_statusline_mode(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--statusline") return true;
        if (args[i] == "--quiet") continue;
        if (!is_data_dir_option(args[i])) return false;
        // The folder of the spaced form is the next word, whatever it says.
        if (args[i].find('=') == std::string::npos) ++i;
    }
    return false;
}

bool has_quiet_flag(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--quiet") != args.end();
}

std::optional<std::string> read_all_fd(int fd) {
    std::string buf;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buf.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return buf;
        if (errno == EINTR) continue;
        // Started with standard input closed: nothing was sent.
        if (errno == EBADF && buf.empty()) return buf;
        return std::nullopt;
    }
}

fs::path capture_temp_path(const fs::path& target, long pid, std::uint64_t n) {
    return target.parent_path() / capture_temp_name(target.filename().string(), pid, n);
}

namespace {

// A descriptor closed when it goes.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

const char* const kUnsaved = " This status line was not saved, so Tallyhand cannot show its figures.\n";

std::string shown(const fs::path& folder) { return text::echo_value(folder.string()); }

std::string cannot_use(const fs::path& folder, const std::error_code& e) {
    const std::string why = e == std::errc::not_a_directory ? std::string("it is not a folder") : e.message();
    return "Tallyhand can't save status lines in " + shown(folder) + ": " + why + "." + kUnsaved;
}

// Why a folder that was opened is not one to save in; none when it is the
// person's alone.
std::optional<std::string> refusal_of(int fd, const fs::path& folder) {
    const disk::OwnFolder own = disk::own_folder(fd);
    switch (own.refusal) {
        case disk::OwnFolder::Refusal::none:
            return std::nullopt;
        case disk::OwnFolder::Refusal::unreadable:
            return cannot_use(folder, own.error);
        case disk::OwnFolder::Refusal::other_user:
            return "Tallyhand won't save status lines in " + shown(folder) + ": it belongs to another user (uid " +
                   std::to_string(own.owner) + "), who could read them." + kUnsaved;
        case disk::OwnFolder::Refusal::open_to_others:
            return "Tallyhand won't save status lines in " + shown(folder) +
                   ": other users can write in it. Make it private with chmod go-w." + kUnsaved;
    }
    return std::nullopt;
}

// The data folder as the person named it (a link of their own may lead to
// it), made owner-only with its missing parents when there is none.
Result<int, std::string> open_data_folder(const fs::path& dir) {
    struct stat link {};
    if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != ::geteuid())
        return err("Tallyhand won't save status lines in " + shown(dir) + ": it is a link another user made." +
                   kUnsaved);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (auto e = disk::make_private_dirs(dir)) return err(cannot_use(dir, e));
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return err(cannot_use(dir, last_error()));
    return fd;
}

// `statusline/` inside the data folder, made owner-only when missing, never
// through a link.
Result<int, std::string> open_capture_folder(int data_fd, const fs::path& data) {
    const fs::path dir = data / kStatuslineDir;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(data_fd, kStatuslineDir, flags);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(data_fd, kStatuslineDir, 0700) != 0 && errno != EEXIST) return err(cannot_use(dir, last_error()));
        fd = ::openat(data_fd, kStatuslineDir, flags);
    }
    if (fd >= 0) return fd;
    const std::error_code e = last_error();
    struct stat st {};
    if (::fstatat(data_fd, kStatuslineDir, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return err("Tallyhand won't save status lines in " + shown(dir) + ": it is a link, not a folder." + kUnsaved);
    return err(cannot_use(dir, e));
}

}  // namespace

std::string capture_temp_name(const std::string& name, long pid, std::uint64_t n) {
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    return stem + ".tmp" + std::to_string(pid) + "-" + std::to_string(n);
}

namespace {

// A number nobody can foretell (the clock's where the system gives none: the
// name is only a name, the file is made here or not at all).
std::uint64_t unforeseeable() {
    std::uint64_t n = 0;
    if (::getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) return n;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(now.tv_sec);
}

}  // namespace

Result<void, std::error_code> write_capture_file(int dir_fd, const std::string& name, std::string_view bytes) {
    // One process per refresh per session: no flush to disk, and a name of its
    // own per write instead of a shared counter. Made here and now, or not
    // at all: a file already at that name is no one's to write into, and
    // another name is taken.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = capture_temp_name(name, static_cast<long>(::getpid()), unforeseeable());
        fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return err(last_error());
    auto written = disk::write_all(fd, bytes);
    if (::close(fd) != 0 && written) written = err(last_error());
    if (written && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) written = err(last_error());
    if (!written) ::unlinkat(dir_fd, tmp.c_str(), 0);
    return written;
}

CaptureSave save_statusline_capture(std::string_view bytes, const fs::path& data_folder) {
    CaptureSave out;
    auto doc = json::parse(bytes);
    if (!doc.ok() || !doc->is_object()) return out;
    auto it = doc->find("session_id");
    if (it == doc->end() || !it->is_string()) return out;
    const auto& id = it->get_ref<const std::string&>();
    // The id becomes a file name, so nothing but the id alphabet gets through.
    if (!is_valid_session_id(id)) return out;
    // Only into a folder that is the person's alone: the captures tell
    // which sessions run where, and a folder another user controls could
    // take them or lead the writes elsewhere.
    auto data = open_data_folder(data_folder);
    if (!data) {
        out.refusal = data.error();
        return out;
    }
    const Fd data_fd(*data);
    if (auto refused = refusal_of(data_fd.fd, data_folder)) {
        out.refusal = std::move(refused);
        return out;
    }
    auto captures = open_capture_folder(data_fd.fd, data_folder);
    if (!captures) {
        out.refusal = captures.error();
        return out;
    }
    const Fd dir(*captures);
    if (auto refused = refusal_of(dir.fd, data_folder / kStatuslineDir)) {
        out.refusal = std::move(refused);
        return out;
    }
    if (auto written = write_capture_file(dir.fd, id + ".json", bytes); !written) {
        out.refusal = cannot_use(data_folder / kStatuslineDir, written.error());
        return out;
    }
    out.saved = true;
    // Only after the session's own file: a failure there leaves both files as they were.
    (void)write_capture_file(dir.fd, kLatestCapture, bytes);
    return out;
}

std::optional<std::string> capture_statusline_io(int in_fd, int out_fd, bool quiet,
                                                 const std::function<fs::path()>& resolve_dir) {
    // Echoed as it arrives, so a document of any size passes through to a
    // chained command without being held; only one that fits the cap is kept
    // and saved.
    std::string kept;
    bool over_cap = false;
    bool echo_ok = !quiet;
    bool read_any = false;
    static char chunk[65536];
    for (;;) {
        ssize_t n = ::read(in_fd, chunk, sizeof chunk);
        if (n > 0) {
            read_any = true;
            std::string_view got(chunk, static_cast<std::size_t>(n));
            if (echo_ok) echo_ok = static_cast<bool>(disk::write_all(out_fd, got));
            if (!over_cap && kept.size() + got.size() > kMaxStatuslineCapture) {
                over_cap = true;
                std::string().swap(kept);
            }
            if (!over_cap) kept.append(got);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        // Started with standard input closed: nothing was sent.
        if (errno == EBADF && !read_any) break;
        return std::nullopt;
    }
    if (over_cap) return std::nullopt;
    // No folder (one named wrongly) saves nothing: a relative name would land
    // wherever Claude Code runs.
    if (const fs::path dir = resolve_dir(); !dir.empty()) return save_statusline_capture(kept, dir).refusal;
    return std::nullopt;
}

std::optional<std::string> capture_statusline(bool quiet, const Environment& env,
                                              const std::optional<fs::path>& data_folder) {
    return capture_statusline_io(STDIN_FILENO, STDOUT_FILENO, quiet, [&env, &data_folder] {
        if (data_folder) return *data_folder;
        const UserTempDir temp(env);
        return data_dir(env, temp);
    });
}

Result<std::optional<fs::path>> statusline_data_folder(const std::vector<std::string>& args) {
    // The folder comes from Claude Code's settings, which anyone with the
    // person's editor can change: only a full path is taken, never one that
    // would land beside wherever Claude Code happens to run.
    auto option = read_data_dir_option(args);
    if (!option) return err(option.error());
    return option->folder;
}

std::string statusline_folder_refusal(const std::string& option_error) { return option_error + kUnsaved; }

int run_statusline(int argc, char** argv, const Environment& env) {
    bool quiet = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        if (std::strcmp(argv[i], "--quiet") == 0) quiet = true;
        args.emplace_back(argv[i]);
    }
    // A reader that went away (the chained command ended early) must not turn
    // the echo into a killing signal: the mode always ends with code 0.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // A folder that cannot be used saves nothing rather than landing in
        // another copy's folder; the echo still goes through.
        const auto folder = statusline_data_folder(args);
        if (folder) {
            // Said after the echo, on standard error: Claude Code shows only
            // standard output, so the status line stays as it was.
            if (auto refused = capture_statusline(quiet, env, *folder)) (void)disk::write_all(STDERR_FILENO, *refused);
        } else {
            capture_statusline_io(STDIN_FILENO, STDOUT_FILENO, quiet, [] { return fs::path(); });
            // Only now: the echo comes first, whatever is said here.
            const std::string said = statusline_folder_refusal(folder.error());
            (void)disk::write_all(STDERR_FILENO, said);
        }
    } catch (...) {
        // Out of memory or the like: still silent, still code 0.
    }
    return 0;
}

}  // namespace tallyhand::app
