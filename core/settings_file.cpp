// The settings file itself: reading it leniently, the backups (the person's
// original kept, three more rotating), the atomic write that keeps a linked
// file linked, and the steps every edit of ours ends with (`settings_file.hpp`).
#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "core/common/disk_interface.hpp"
#include "core/common/echo.hpp"
#include "core/common/fs.hpp"
#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "core/settings_file.hpp"

namespace tallyhand::core::settings_file {

namespace {

// The settings file's name for derived names; a name that is not valid text
// falls back to the usual one.
std::string settings_name(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) return "settings.json";
    return name;
}

fs::path folder_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// The file a settings path finally names: the path itself, or the end of its
// chain of symbolic links (relative links count from the link's own folder).
// The end may not exist yet.
Result<fs::path, std::error_code> link_target(const fs::path& path) {
    fs::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const auto st = fs::symlink_status(p, ec);
        if (ec || !fs::is_symlink(st)) return p;
        fs::path next = fs::read_symlink(p, ec);
        if (ec) return err(ec);
        p = next.is_absolute() ? next : folder_of(p) / next;
    }
    return err(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

bool holds_our_entries(std::string_view bytes) {
    std::string_view body = json::strip_bom(bytes);
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return false;
    auto root = json::parse(body);
    if (!root || !root->is_object()) return false;
    if (has_our_hook_entries(*root)) return true;
    auto sl = root->find("statusLine");
    if (sl == root->end() || !sl->is_object()) return false;
    auto cmd = sl->find("command");
    return cmd != sl->end() && cmd->is_string() && is_our_statusline(cmd->get_ref<const std::string&>());
}

// The person's file before our first change is kept under its own name and
// never rotated away: it is what a complete uninstall gives back. A file that
// already holds entries of ours (from an older copy of the program) is not
// the person's original, so it gets an ordinary backup instead.
Result<std::optional<fs::path>> take_backup(const fs::path& path, const Loaded& loaded) {
    if (!loaded.existed) return std::optional<fs::path>{};
    const fs::path original = original_settings_backup(path);
    std::error_code ec;
    const bool have_original = fs::exists(fs::symlink_status(original, ec));
    if (!have_original && !holds_our_entries(loaded.bytes)) {
        fs::copy_file(path, original, fs::copy_options::none, ec);
        if (ec) return err(io_text(ec));
        return std::optional<fs::path>{original};
    }
    return backup_settings(path, backup_stamp());
}

// Once the file is again exactly what the person had, the kept original has
// done its work.
void settle_original(const disk::DiskInterface& disk, const fs::path& path, std::string_view written) {
    const fs::path original = original_settings_backup(path);
    auto kept = read_file(disk, original);
    if (!kept || *kept != written) return;
    std::error_code ignore;
    fs::remove(original, ignore);
}

// A removal that leaves the settings without a single key: when the person's
// original was an empty object (or blank), it comes back byte for byte; when
// there was no file before our first change, the file goes again. Otherwise
// `{}` stays.
struct Emptied {
    bool remove_file = false;
};

Emptied settle_empty_root(const disk::DiskInterface& disk, const fs::path& path, json_splice::Text& text) {
    auto root = text.root();
    if (!root || root->kind != json_splice::Node::Kind::object || !root->members.empty()) return {};
    auto original = read_file(disk, original_settings_backup(path));
    if (original) {
        json_splice::Text kept(*original);
        auto kept_root = kept.root();
        if (kept.blank() || (kept_root->kind == json_splice::Node::Kind::object && kept_root->members.empty()))
            text = std::move(kept);
        return {};
    }
    if (original.error() != std::errc::no_such_file_or_directory) return {};
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) return {};
    return {true};
}

}  // namespace

std::string io_text(const std::error_code& ec) { return ec.message(); }

Result<std::string, std::error_code> read_file(const disk::DiskInterface& disk, const fs::path& path) {
    return disk.read(path, std::numeric_limits<std::uint64_t>::max());
}

std::string temp_name(const std::string& name) {
    std::string out;
    out.reserve(name.size() + 40);
    out.append(".").append(name).append(".zk-tmp-").append(backup_stamp());
    return out;
}

SettingsError io_error(std::string message) { return SettingsError{SettingsError::Kind::Io, std::move(message), {}}; }

Result<Loaded, SettingsError> load_text(const disk::DiskInterface& disk, const fs::path& path) {
    auto bytes = read_file(disk, path);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return Loaded{};
        return err(io_error(disk::read_error_text(path, bytes.error())));
    }
    std::string_view body = json::strip_bom(*bytes);
    if (body.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        auto parsed = json::parse(body);
        if (!parsed) return err(SettingsError{SettingsError::Kind::InvalidJson, parsed.error(), {}});
        if (!parsed->is_object()) return err(SettingsError{SettingsError::Kind::UnexpectedShape, {}, {}});
    }
    return Loaded{std::move(*bytes), true};
}

Result<std::optional<fs::path>, SettingsError> commit(const disk::DiskInterface& disk, const fs::path& path,
                                                      const Loaded& loaded, const std::string& bytes) {
    auto backup = take_backup(path, loaded);
    if (!backup) return err(io_error(backup.error()));
    auto written = write_settings_text(path, bytes, *backup);
    if (!written) return err(written.error());
    settle_original(disk, path, bytes);
    return *backup;
}

Result<HookChange, SettingsError> commit_removal(const disk::DiskInterface& disk, const fs::path& settings_path,
                                                 const Loaded& loaded, json_splice::Text text, HookChange change) {
    if (settle_empty_root(disk, settings_path, text).remove_file) {
        auto backup = backup_settings(settings_path, backup_stamp());
        if (!backup) return err(io_error(backup.error()));
        std::error_code ec;
        fs::remove(settings_path, ec);
        if (ec) return err(SettingsError{SettingsError::Kind::Write, io_text(ec), settings_path.string()});
        change.backup = std::move(*backup);
        change.changed = true;
        return change;
    }
    auto backup = commit(disk, settings_path, loaded, text.bytes());
    if (!backup) return err(backup.error());
    change.backup = std::move(*backup);
    change.changed = true;
    return change;
}

}  // namespace tallyhand::core::settings_file

namespace tallyhand::core {

std::string SettingsError::text() const {
    switch (kind) {
        case Kind::InvalidJson:
            return "settings file is not valid JSON: " + message;
        case Kind::UnexpectedShape:
            return "settings JSON has an unexpected shape (not an object where one was required)";
        case Kind::Io:
            return message;
        case Kind::Write:
            return "could not write " + path + ": " + message +
                   ". The file may be read-only or open in another program \u2014 fix that, then try again.";
        case Kind::Serialize:
            return "failed to serialize settings: " + message;
    }
    return message;
}

Result<json::Value, SettingsError> read_settings(const disk::DiskInterface& disk, const fs::path& path) {
    // Claude Code's settings may be a link into the user's dotfiles, but
    // never a FIFO or device that would block the caller.
    auto bytes = disk.read(path, std::numeric_limits<std::uint64_t>::max());
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return json::Value::object();
        return err(settings_file::io_error(disk::read_error_text(path, bytes.error())));
    }
    std::string_view body = json::strip_bom(*bytes);
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::Value::object();
    auto parsed = json::parse(body);
    if (!parsed) return err(SettingsError{SettingsError::Kind::InvalidJson, parsed.error(), {}});
    if (!parsed->is_object()) return err(SettingsError{SettingsError::Kind::UnexpectedShape, {}, {}});
    return std::move(*parsed);
}

std::string backup_stamp() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    unsigned long long v = ns > 0 ? static_cast<unsigned long long>(ns) : 0ULL;
    std::string digits = std::to_string(v);
    return std::string(30 - std::min<std::size_t>(30, digits.size()), '0') + digits;
}

fs::path original_settings_backup(const fs::path& settings_path) {
    return settings_file::folder_of(settings_path) /
           (settings_file::settings_name(settings_path) + "." + kProductWord + "-original");
}

Result<std::optional<fs::path>> backup_settings(const fs::path& path, std::string_view stamp) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return std::optional<fs::path>{};
    const std::string prefix = settings_file::settings_name(path) + "." + kProductWord + "-backup-";
    const fs::path folder = settings_file::folder_of(path);
    fs::path backup = folder / (prefix + std::string(stamp));
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) return err(settings_file::io_text(ec));

    std::vector<fs::path> found;
    fs::directory_iterator it(folder, ec);
    if (ec) return err(settings_file::io_text(ec));
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    for (std::size_t i = 0; i + 3 < found.size(); ++i) fs::remove(found[i], ec);
    return std::optional<fs::path>{backup};
}

Result<void, SettingsError> write_settings(const fs::path& path, const json::Value& root,
                                           const std::optional<fs::path>& backup_to_discard) {
    std::string bytes;
    try {
        bytes = json::pretty(root) + "\n";
    } catch (const std::exception& e) {
        if (backup_to_discard) {
            std::error_code ignore;
            fs::remove(*backup_to_discard, ignore);
        }
        return err(SettingsError{SettingsError::Kind::Serialize, e.what(), {}});
    }
    return write_settings_text(path, bytes, backup_to_discard);
}

Result<void, SettingsError> write_settings_text(const fs::path& path, std::string_view bytes,
                                                const std::optional<fs::path>& backup_to_discard) {
    auto fail = [&](SettingsError e) -> Result<void, SettingsError> {
        if (backup_to_discard) {
            std::error_code ignore;
            fs::remove(*backup_to_discard, ignore);
        }
        return err(std::move(e));
    };
    // A settings file that is a link (into a dotfiles folder, say) stays one:
    // the file it points to is replaced, in its own folder, so the rename
    // stays atomic and the link keeps pointing at the live copy.
    auto resolved = settings_file::link_target(path);
    if (!resolved) return fail(settings_file::io_error(settings_file::io_text(resolved.error())));
    const fs::path target = std::move(*resolved);
    std::error_code ec;
    if (!target.parent_path().empty()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(settings_file::io_error(settings_file::io_text(ec)));
    }
    // The file is the person's: it keeps the mode they gave it (in a linked
    // dotfiles folder too). One we create is owner-only.
    auto mode = fs::perms::owner_read | fs::perms::owner_write;
    if (auto st = fs::status(target, ec); !ec && fs::is_regular_file(st)) mode = st.permissions() & fs::perms::all;
    disk::ReplaceOptions options;
    options.make_parents = false;
    options.mode = mode;
    options.temp_name = [](const fs::path& to) {
        return settings_file::folder_of(to) / settings_file::temp_name(settings_file::settings_name(to));
    };
    auto w = disk::replace_file(target, bytes, options);
    if (!w) return fail(SettingsError{SettingsError::Kind::Write, settings_file::io_text(w.error()), path.string()});
    return {};
}

}  // namespace tallyhand::core
