#include "app/data/statusline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "app/data/data_dir.hpp"
#include "app/data/data_dir_option.hpp"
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

fs::path capture_temp_path(const fs::path& target, long pid) {
    std::string name = target.filename().string();
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    return target.parent_path() / (stem + ".tmp" + std::to_string(pid));
}

Result<void, std::error_code> write_capture_file(const fs::path& target, std::string_view bytes) {
    // One process per refresh per session: no flush to disk, and a name of its
    // own per process instead of the shared counter.
    disk::ReplaceOptions options;
    options.temp_name = [](const fs::path& t) { return capture_temp_path(t, static_cast<long>(::getpid())); };
    options.sync = false;
    options.make_parents = false;
    return disk::replace_file(target, bytes, options);
}

bool save_statusline_capture(std::string_view bytes, const fs::path& data_folder) {
    const fs::path dir = data_folder / kStatuslineDir;
    auto doc = json::parse(bytes);
    if (!doc.ok() || !doc->is_object()) return false;
    auto it = doc->find("session_id");
    if (it == doc->end() || !it->is_string()) return false;
    const auto& id = it->get_ref<const std::string&>();
    // The id becomes a file name, so nothing but the id alphabet gets through.
    if (!is_valid_session_id(id)) return false;
    if (disk::make_private_dirs(dir)) return false;
    if (!write_capture_file(dir / (id + ".json"), bytes)) return false;
    // Only after the session's own file: a failure there leaves both files as they were.
    (void)write_capture_file(dir / kLatestCapture, bytes);
    return true;
}

void capture_statusline_io(int in_fd, int out_fd, bool quiet, const std::function<fs::path()>& resolve_dir) {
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
        return;
    }
    if (over_cap) return;
    // No folder (one named wrongly) saves nothing: a relative name would land
    // wherever Claude Code runs.
    if (const fs::path dir = resolve_dir(); !dir.empty()) (void)save_statusline_capture(kept, dir);
}

void capture_statusline(bool quiet, const Environment& env, const std::optional<fs::path>& data_folder) {
    capture_statusline_io(STDIN_FILENO, STDOUT_FILENO, quiet, [&env, &data_folder] {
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

std::string statusline_folder_refusal(const std::string& option_error) {
    return option_error + " This status line was not saved, so Tallyhand cannot show its figures.\n";
}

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
            capture_statusline(quiet, env, *folder);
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
