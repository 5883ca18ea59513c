#include "core/hooks_config.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/common/disk_interface.hpp"
#include "core/common/echo.hpp"
#include "core/common/fs.hpp"
#include "core/common/json.hpp"
#include "core/common/text.hpp"

namespace tallyhand::core {

namespace {

struct HookEventEntry {
    const char* name;
    const char* matcher;  // nullptr: none
    int timeout;
};

constexpr std::array<HookEventEntry, 7> kEvents{{
    {"SessionStart", nullptr, 10},
    {"UserPromptSubmit", nullptr, 10},
    {"Notification", kNotificationMatcher, 10},
    {"Stop", nullptr, 10},
    {"SubagentStart", nullptr, 10},
    {"SubagentStop", nullptr, 10},
    {"SessionEnd", nullptr, 10},
}};
constexpr HookEventEntry kPermissionEvent{"PermissionRequest", nullptr, 90};

std::string io_text(const std::error_code& ec) { return ec.message(); }

// Reads a whole file; the error code tells "not found" apart from the rest.
Result<std::string, std::error_code> read_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return err(std::make_error_code(std::errc::is_a_directory));
    // Claude Code's settings may be a link into the user's dotfiles, but
    // never a FIFO or device that would block the caller.
    return disk::RealDisk().read(path, std::numeric_limits<std::uint64_t>::max());
}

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

// ".<name>.zk-tmp-<stamp>": hidden, and never a name a reader takes.
std::string temp_name(const std::string& name) {
    std::string out;
    out.reserve(name.size() + 40);
    out.append(".").append(name).append(".zk-tmp-").append(backup_stamp());
    return out;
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

SettingsError io_error(std::string message) { return SettingsError{SettingsError::Kind::Io, std::move(message), {}}; }

// Stamp, back up, write: the one sequence every change ends with.
Result<std::optional<fs::path>, SettingsError> commit(const fs::path& path, const json::Value& root) {
    auto stamp = backup_stamp();
    auto backup = backup_settings(path, stamp);
    if (!backup) return err(io_error(backup.error()));
    auto written = write_settings(path, root, *backup);
    if (!written) return err(written.error());
    return *backup;
}

// Writes a settings object from which our entries were removed and marks the
// change with the backup it made.
Result<HookChange, SettingsError> commit_removal(const fs::path& settings_path, const json::Value& root,
                                                 HookChange change) {
    auto backup = commit(settings_path, root);
    if (!backup) return err(backup.error());
    change.backup = std::move(*backup);
    change.changed = true;
    return change;
}

json::Value make_entry(const std::string& command, const HookEventEntry& event_def) {
    json::Value hook = json::Value::object();
    hook["command"] = command;
    hook["timeout"] = event_def.timeout;
    hook["type"] = "command";
    json::Value entry = json::Value::object();
    entry["hooks"] = json::Value::array({hook});
    if (event_def.matcher) entry["matcher"] = event_def.matcher;
    return entry;
}

struct Added {
    std::vector<std::string> events;
    std::optional<fs::path> backup;
};

// Adds our entry to each listed event that has none; writes only when one was added.
template <class EventDefs>
Result<Added, SettingsError> add_entries(const fs::path& settings_path, const EventDefs& event_defs,
                                         const std::string& command) {
    auto read = read_settings(settings_path);
    if (!read) return err(read.error());
    json::Value root = std::move(*read);
    const SettingsError shape{SettingsError::Kind::UnexpectedShape, {}, {}};
    if (!root.is_object()) return err(shape);
    // A key that is present counts as present whatever its value: `"hooks":
    // null` is a shape we do not understand, and writing over it would throw
    // away whatever the user meant by it.
    if (!root.contains("hooks")) root["hooks"] = json::Value::object();
    auto& hooks = root["hooks"];
    if (!hooks.is_object()) return err(shape);
    Added out;
    for (const HookEventEntry& event_def : event_defs) {
        if (!hooks.contains(event_def.name)) hooks[event_def.name] = json::Value::array();
        auto& arr = hooks[event_def.name];
        if (!arr.is_array()) return err(shape);
        bool ours = std::any_of(arr.begin(), arr.end(), [](const json::Value& e) { return hook_entry_is_ours(e); });
        if (ours) continue;
        arr.push_back(make_entry(command, event_def));
        out.events.emplace_back(event_def.name);
    }
    if (out.events.empty()) return out;
    auto backup = commit(settings_path, root);
    if (!backup) return err(backup.error());
    out.backup = std::move(*backup);
    return out;
}

// Script copies go through a temporary sibling and a rename: Claude Code may
// run the script at any moment and must never see half of it.
Result<void> copy_script(const fs::path& from, const fs::path& to) {
    auto bytes = read_file(from);
    if (!bytes) return err(disk::read_error_text(from, bytes.error()));
    fs::path tmp = to.parent_path() / temp_name(to.filename().string());
    auto w = disk::write_synced(tmp, *bytes, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    if (!w) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
        return err(io_text(w.error()));
    }
    std::error_code ec;
    fs::rename(tmp, to, ec);
    if (ec) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
        return err(io_text(ec));
    }
    return {};
}

std::optional<std::string> statusline_command(const json::Value& root) {
    auto sl = root.find("statusLine");
    if (sl == root.end() || !sl->is_object()) return std::nullopt;
    auto cmd = sl->find("command");
    if (cmd == sl->end() || !cmd->is_string()) return std::nullopt;
    return cmd->get<std::string>();
}

}  // namespace

// --- the settings file ------------------------------------------------------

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

Result<json::Value, SettingsError> read_settings(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return json::Value::object();
        return err(io_error(disk::read_error_text(path, bytes.error())));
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

Result<std::optional<fs::path>> backup_settings(const fs::path& path, std::string_view stamp) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return std::optional<fs::path>{};
    const std::string prefix = settings_name(path) + "." + kProductWord + "-backup-";
    const fs::path folder = folder_of(path);
    fs::path backup = folder / (prefix + std::string(stamp));
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) return err(io_text(ec));

    std::vector<fs::path> found;
    fs::directory_iterator it(folder, ec);
    if (ec) return err(io_text(ec));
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
    auto resolved = link_target(path);
    if (!resolved) return fail(io_error(io_text(resolved.error())));
    const fs::path target = std::move(*resolved);
    std::error_code ec;
    if (!target.parent_path().empty()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(io_error(io_text(ec)));
    }
    std::string bytes;
    try {
        bytes = json::pretty(root) + "\n";
    } catch (const std::exception& e) {
        return fail(SettingsError{SettingsError::Kind::Serialize, e.what(), {}});
    }
    // Our own file is owner-only; a linked one lives in the user's folder of
    // choice and keeps the mode the user gave it there.
    auto mode = fs::perms::owner_read | fs::perms::owner_write;
    if (target != path) {
        if (auto st = fs::status(target, ec); !ec && fs::is_regular_file(st)) mode = st.permissions() & fs::perms::all;
    }
    fs::path tmp = folder_of(target) / temp_name(settings_name(target));
    auto w = disk::write_synced(tmp, bytes, mode);
    if (!w) return fail(io_error(io_text(w.error())));
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
        return fail(SettingsError{SettingsError::Kind::Write, io_text(ec), path.string()});
    }
    return {};
}

// --- recognising our entries -------------------------------------------------

bool hook_entry_is_ours(const json::Value& entry) {
    if (!entry.is_object()) return false;
    auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array()) return false;
    for (const auto& h : *hooks) {
        if (!h.is_object()) continue;
        auto cmd = h.find("command");
        if (cmd != h.end() && cmd->is_string() &&
            cmd->get_ref<const std::string&>().find(kProductWord) != std::string::npos)
            return true;
    }
    return false;
}

bool has_our_hook_entries(const json::Value& settings_root) {
    if (!settings_root.is_object()) return false;
    auto hooks = settings_root.find("hooks");
    if (hooks == settings_root.end() || !hooks->is_object()) return false;
    for (const auto& [event, list] : hooks->items()) {
        if (!list.is_array()) continue;
        if (std::any_of(list.begin(), list.end(), [](const json::Value& e) { return hook_entry_is_ours(e); }))
            return true;
    }
    return false;
}

bool is_our_statusline(std::string_view command) {
    const std::string lower = text::ascii_lower(command);
    return lower.find(kProductWord) != std::string::npos && lower.find("--statusline") != std::string::npos;
}

namespace {
// Where the quoted program at the start of a status-line command ends. Our
// base command quotes the program's path, and a path may itself hold " | ",
// so the chain separator is looked for only after it. A command that does not
// start with a quote (written by hand) is taken from its start.
std::size_t quoted_program_end(std::string_view command) {
    if (command.empty() || (command[0] != '\'' && command[0] != '"')) return 0;
    std::size_t i = 0;
    // One shell word: quoted runs and backslash escapes glued together, as in
    // '/a/it'\''s/tallyhand' (the POSIX form) or "C:/Apps/x.exe" (Windows).
    while (i < command.size() && command[i] != ' ' && command[i] != '\t') {
        const char c = command[i];
        if (c == '\'') {
            const auto close = command.find('\'', i + 1);
            if (close == std::string_view::npos) return 0;  // unbalanced: not our form
            i = close + 1;
        } else if (c == '"') {
            std::size_t j = i + 1;
            while (j < command.size() && command[j] != '"') j += command[j] == '\\' ? 2 : 1;
            if (j >= command.size()) return 0;
            i = j + 1;
        } else if (c == '\\') {
            i += 2;
        } else {
            ++i;
        }
    }
    return std::min(i, command.size());
}
}  // namespace

ChainedStatusline chained_statusline(std::string_view command) {
    if (!is_our_statusline(command)) return {};
    auto bar = command.find(" | ", quoted_program_end(command));
    if (bar == std::string_view::npos) return {ChainedStatusline::Kind::OursAlone, {}};
    std::string_view rest = text::trim(command.substr(bar + 3));
    // An empty chain is no chain: restoring it would leave a blank command.
    if (rest.empty()) return {ChainedStatusline::Kind::OursAlone, {}};
    return {ChainedStatusline::Kind::OursChained, std::string(rest)};
}

// --- command forms -------------------------------------------------------------

std::string sh_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

namespace {
std::string forward_slashes(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}
std::string join_display(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
    out += name;
    return out;
}
}  // namespace

std::string powershell_hook_command(std::string_view hooks_dir_display) {
    return "powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" +
           forward_slashes(join_display(hooks_dir_display, kPowerShellScript)) + "\"";
}

std::string posix_hook_command(std::string_view hooks_dir) {
    std::string out = "sh ";
    out += sh_quote(join_display(hooks_dir, kShellScript));
    return out;
}

std::string hook_command(const fs::path& hooks_dir) {
#ifdef _WIN32
    return powershell_hook_command(hooks_dir.string());
#else
    return posix_hook_command(hooks_dir.string());
#endif
}

std::string powershell_statusline_base_command(std::string_view program_display) {
    std::string out = "\"";
    out += forward_slashes(program_display);
    out += "\" --statusline";
    return out;
}

std::string posix_statusline_base_command(std::string_view program) { return sh_quote(program) + " --statusline"; }

std::string statusline_base_command(const fs::path& program) {
#ifdef _WIN32
    return powershell_statusline_base_command(program.string());
#else
    return posix_statusline_base_command(program.string());
#endif
}

// --- changes -------------------------------------------------------------------

Result<HookChange> install_hook_commands(const fs::path& settings_path, const fs::path& source_dir,
                                         const fs::path& hooks_dir, bool takeover) {
    std::error_code ec;
    // Owner-only like the rest of the data folder: what lies here runs on
    // every event Claude Code sends.
    if (auto made = disk::make_private_dirs(hooks_dir)) return err(io_text(made));
    // The helper goes first: a script that finds it runs it, so it must never
    // meet one from an older install.
    for (const char* name : {kHookHelper, kPowerShellScript, kShellScript}) {
        const fs::path src = source_dir / name;
        if (!fs::exists(src, ec)) {
            if (name == kHookHelper) {
                fs::remove(hooks_dir / name, ec);
                if (ec) return err(io_text(ec));
            }
            continue;
        }
        auto copied = copy_script(src, hooks_dir / name);
        if (!copied) return err(copied.error());
    }
    const std::string command = hook_command(hooks_dir);

    auto first = add_entries(settings_path, kEvents, command);
    if (!first) return err(first.error().text());
    HookChange change;
    change.events = std::move(first->events);
    change.backup = std::move(first->backup);
    change.changed = !change.events.empty();

    if (takeover) {
        auto second = add_entries(settings_path, std::array<HookEventEntry, 1>{kPermissionEvent}, command);
        if (!second) return err(second.error().text());
        if (!second->events.empty()) {
            change.events.emplace_back(kPermissionEvent.name);
            if (!change.backup) change.backup = std::move(second->backup);
            change.changed = true;
        }
    }
    change.removed = 0;
    return change;
}

Result<HookChange, SettingsError> remove_takeover_hooks(const fs::path& settings_path) {
    auto read = read_settings(settings_path);
    if (!read) return err(read.error());
    json::Value root = std::move(*read);
    HookChange change;
    auto hooks = root.find("hooks");
    if (hooks == root.end() || !hooks->is_object()) return change;
    auto arr = hooks->find(kPermissionEvent.name);
    if (arr == hooks->end() || !arr->is_array() || arr->empty()) return change;
    const auto before = arr->size();
    arr->erase(std::remove_if(arr->begin(), arr->end(), [](const json::Value& e) { return hook_entry_is_ours(e); }),
               arr->end());
    change.removed = before - arr->size();
    if (change.removed == 0) return change;
    if (arr->empty()) hooks->erase(arr);
    if (hooks->empty()) root.erase(hooks);
    return commit_removal(settings_path, root, std::move(change));
}

Result<HookChange, SettingsError> uninstall_hook_commands(const fs::path& settings_path) {
    auto read = read_settings(settings_path);
    if (!read) return err(read.error());
    json::Value root = std::move(*read);
    HookChange change;
    auto hooks = root.find("hooks");
    if (hooks == root.end() || !hooks->is_object()) return change;
    std::vector<std::string> emptied;
    for (auto it = hooks->begin(); it != hooks->end(); ++it) {
        if (!it->is_array()) continue;
        const auto before = it->size();
        it->erase(std::remove_if(it->begin(), it->end(), [](const json::Value& e) { return hook_entry_is_ours(e); }),
                  it->end());
        const auto gone = before - it->size();
        change.removed += gone;
        // Only an array that our removal emptied goes; one the user left empty stays.
        if (gone > 0 && it->empty()) emptied.push_back(it.key());
    }
    for (const auto& key : emptied) hooks->erase(key);
    if (change.removed == 0) return change;
    if (hooks->empty()) root.erase(hooks);
    return commit_removal(settings_path, root, std::move(change));
}

Result<bool, SettingsError> install_statusline(const fs::path& settings_path, const fs::path& program) {
    const std::string base = statusline_base_command(program);
    auto read = read_settings(settings_path);
    if (!read) return err(read.error());
    json::Value root = std::move(*read);
    const auto existing = statusline_command(root);
    std::string previous;
    if (existing) {
        auto chain = chained_statusline(*existing);
        if (chain.kind == ChainedStatusline::Kind::NotOurs)
            previous = *existing;
        else if (chain.kind == ChainedStatusline::Kind::OursChained)
            previous = chain.chained;
    }
    const std::string_view prev_trimmed = text::trim(previous);
    const std::string command = prev_trimmed.empty() ? base + " --quiet" : base + " | " + std::string(prev_trimmed);
    if (existing && *existing == command) return false;
    auto& sl = root["statusLine"];
    if (!sl.is_object()) sl = json::Value::object();
    sl["type"] = "command";
    sl["command"] = command;
    if (!sl.contains("padding")) sl["padding"] = 0;
    auto backup = commit(settings_path, root);
    if (!backup) return err(backup.error());
    return true;
}

Result<bool, SettingsError> remove_statusline(const fs::path& settings_path) {
    auto read = read_settings(settings_path);
    if (!read) return err(read.error());
    json::Value root = std::move(*read);
    const auto existing = statusline_command(root);
    if (!existing) return false;
    auto chain = chained_statusline(*existing);
    switch (chain.kind) {
        case ChainedStatusline::Kind::NotOurs:
            return false;
        case ChainedStatusline::Kind::OursChained:
            root["statusLine"]["command"] = chain.chained;
            break;
        case ChainedStatusline::Kind::OursAlone:
            root.erase("statusLine");
            break;
    }
    auto backup = commit(settings_path, root);
    if (!backup) return err(backup.error());
    return true;
}

// --- finding the shipped scripts ---------------------------------------------------

bool holds_hook_script(const fs::path& dir) {
    // Only the script this platform's hook command names counts: a folder
    // with just the other one would install a command that runs nothing.
    std::error_code ec;
    return fs::is_regular_file(dir / platform_hook_script(), ec);
}

std::optional<fs::path> hook_scripts_source_dir(const std::optional<fs::path>& override_dir,
                                                const std::optional<fs::path>& resource_dir,
                                                const std::optional<fs::path>& program_dir) {
    std::vector<fs::path> candidates;
    if (override_dir && !override_dir->empty()) candidates.push_back(*override_dir);
    if (resource_dir) {
        candidates.push_back(*resource_dir / "hooks");
        candidates.push_back(*resource_dir / "_up_" / "hooks");
    }
    if (program_dir) candidates.push_back(*program_dir / "hooks");
    for (const auto& c : candidates)
        if (holds_hook_script(c)) return c;
    return std::nullopt;
}

}  // namespace tallyhand::core
