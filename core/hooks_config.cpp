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
#include "core/json_splice.hpp"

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
// Claude Code's settings may be a link into the user's dotfiles, but never a
// folder, FIFO or device that would block the caller.
Result<std::string, std::error_code> read_file(const disk::DiskInterface& disk, const fs::path& path) {
    return disk.read(path, std::numeric_limits<std::uint64_t>::max());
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

// The settings file as it is on disk: its exact bytes, checked to be an
// object (or blank) before anything is edited.
struct Loaded {
    std::string bytes;
    bool existed = false;
};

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

// Back up, write: the one sequence every change ends with.
Result<std::optional<fs::path>, SettingsError> commit(const disk::DiskInterface& disk, const fs::path& path,
                                                      const Loaded& loaded, const std::string& bytes) {
    auto backup = take_backup(path, loaded);
    if (!backup) return err(io_error(backup.error()));
    auto written = write_settings_text(path, bytes, *backup);
    if (!written) return err(written.error());
    settle_original(disk, path, bytes);
    return *backup;
}

bool node_is_ours(const json_splice::Text& text, const json_splice::Node& node) {
    auto value = json::parse(text.raw(node));
    return value && hook_entry_is_ours(*value);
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

// Writes the edited text of a removal (or removes a file that only we made)
// and marks the change with the backup it made.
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

json::Ordered make_entry(const std::string& command, const HookEventEntry& event_def) {
    json::Ordered hook = json::Ordered::object();
    hook["command"] = command;
    hook["timeout"] = event_def.timeout;
    hook["type"] = "command";
    json::Ordered entry = json::Ordered::object();
    entry["hooks"] = json::Ordered::array();
    entry["hooks"].push_back(std::move(hook));
    if (event_def.matcher) entry["matcher"] = event_def.matcher;
    return entry;
}

json::Ordered one_entry_list(const std::string& command, const HookEventEntry& event_def) {
    json::Ordered list = json::Ordered::array();
    list.push_back(make_entry(command, event_def));
    return list;
}

struct Added {
    std::vector<std::string> events;
    std::optional<fs::path> backup;
};

// Adds our entry to each listed event that has none, in one write, made only
// when one was added. Every shape is checked before anything is edited.
Result<Added, SettingsError> add_entries(const disk::DiskInterface& disk, const fs::path& settings_path,
                                         const std::vector<const HookEventEntry*>& event_defs,
                                         const std::string& command) {
    using json_splice::Node;
    auto loaded = load_text(disk, settings_path);
    if (!loaded) return err(loaded.error());
    json_splice::Text text(loaded->bytes);
    const SettingsError shape{SettingsError::Kind::UnexpectedShape, {}, {}};
    std::vector<const HookEventEntry*> missing;
    if (text.blank()) {
        missing = event_defs;
    } else {
        const Node root = *text.root();
        // A key that is present counts as present whatever its value:
        // `"hooks": null` is a shape we do not understand, and writing over it
        // would throw away whatever the user meant by it.
        const Node* hooks = root.member("hooks");
        if (hooks && hooks->kind != Node::Kind::object) return err(shape);
        for (const HookEventEntry* def : event_defs) {
            const Node* list = hooks ? hooks->member(def->name) : nullptr;
            if (list && list->kind != Node::Kind::array) return err(shape);
            if (list && std::any_of(list->items.begin(), list->items.end(),
                                    [&](const Node& e) { return node_is_ours(text, e); }))
                continue;
            missing.push_back(def);
        }
    }
    Added out;
    if (missing.empty()) return out;
    for (const HookEventEntry* def : missing) out.events.emplace_back(def->name);

    auto root = text.root();
    if (!root || !root->member("hooks")) {
        json::Ordered hooks = json::Ordered::object();
        for (const HookEventEntry* def : missing) hooks[def->name] = one_entry_list(command, *def);
        if (!root) {
            json::Ordered whole = json::Ordered::object();
            whole["hooks"] = std::move(hooks);
            text.set_whole(whole);
        } else {
            text.insert_member(*root, "hooks", hooks);
        }
    } else {
        for (const HookEventEntry* def : missing) {
            const Node now = *text.root();
            const Node& hooks = *now.member("hooks");
            if (const Node* list = hooks.member(def->name))
                text.append_item(*list, make_entry(command, *def));
            else
                text.insert_member(hooks, def->name, one_entry_list(command, *def));
        }
    }
    auto backup = commit(disk, settings_path, *loaded, text.bytes());
    if (!backup) return err(backup.error());
    out.backup = std::move(*backup);
    return out;
}

// Removes our entries from the hook lists (only `event` when given): an
// emptied list goes with its key, and an emptied "hooks" with its key.
Result<HookChange, SettingsError> remove_entries(const disk::DiskInterface& disk, const fs::path& settings_path,
                                                 std::optional<std::string_view> event) {
    using json_splice::Node;
    auto loaded = load_text(disk, settings_path);
    if (!loaded) return err(loaded.error());
    json_splice::Text text(loaded->bytes);
    HookChange change;
    if (text.blank()) return change;
    std::vector<std::string> keys;
    {
        const Node root = *text.root();
        const Node* hooks = root.member("hooks");
        if (!hooks || hooks->kind != Node::Kind::object) return change;
        for (const auto& m : hooks->members)
            if (!event || m.key == *event) keys.push_back(m.key);
    }
    for (const auto& key : keys) {
        const Node root = *text.root();
        const Node& hooks = *root.member("hooks");
        const auto index = hooks.member_index(key);
        const Node& list = hooks.members[*index].value;
        if (list.kind != Node::Kind::array) continue;
        std::vector<std::size_t> ours;
        for (std::size_t i = 0; i < list.items.size(); ++i)
            if (node_is_ours(text, list.items[i])) ours.push_back(i);
        if (ours.empty()) continue;
        change.removed += ours.size();
        // Only a list that our removal emptied goes; one the user left empty stays.
        if (ours.size() == list.items.size()) {
            text.remove_member(hooks, *index);
            continue;
        }
        for (auto it = ours.rbegin(); it != ours.rend(); ++it) {
            const Node again = *text.root();
            text.remove_item(*again.member("hooks")->member(key), *it);
        }
    }
    if (change.removed == 0) return change;
    const Node root = *text.root();
    if (auto index = root.member_index("hooks"); index && root.members[*index].value.members.empty())
        text.remove_member(root, *index);
    return commit_removal(disk, settings_path, *loaded, std::move(text), std::move(change));
}

// Script copies go through a temporary sibling and a rename: Claude Code may
// run the script at any moment and must never see half of it.
Result<void> copy_script(const disk::DiskInterface& disk, const fs::path& from, const fs::path& to) {
    auto bytes = read_file(disk, from);
    if (!bytes) return err(disk::read_error_text(from, bytes.error()));
    disk::ReplaceOptions options;
    options.make_parents = false;
    options.mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec;
    options.temp_name = [](const fs::path& target) {
        return target.parent_path() / temp_name(target.filename().string());
    };
    auto w = disk::replace_file(to, *bytes, options);
    if (!w) return err(io_text(w.error()));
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

Result<json::Value, SettingsError> read_settings(const disk::DiskInterface& disk, const fs::path& path) {
    // Claude Code's settings may be a link into the user's dotfiles, but
    // never a FIFO or device that would block the caller.
    auto bytes = disk.read(path, std::numeric_limits<std::uint64_t>::max());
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

fs::path original_settings_backup(const fs::path& settings_path) {
    return folder_of(settings_path) / (settings_name(settings_path) + "." + kProductWord + "-original");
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
    auto resolved = link_target(path);
    if (!resolved) return fail(io_error(io_text(resolved.error())));
    const fs::path target = std::move(*resolved);
    std::error_code ec;
    if (!target.parent_path().empty()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(io_error(io_text(ec)));
    }
    // The file is the person's: it keeps the mode they gave it (in a linked
    // dotfiles folder too). One we create is owner-only.
    auto mode = fs::perms::owner_read | fs::perms::owner_write;
    if (auto st = fs::status(target, ec); !ec && fs::is_regular_file(st)) mode = st.permissions() & fs::perms::all;
    disk::ReplaceOptions options;
    options.make_parents = false;
    options.mode = mode;
    options.temp_name = [](const fs::path& to) { return folder_of(to) / temp_name(settings_name(to)); };
    auto w = disk::replace_file(target, bytes, options);
    if (!w) return fail(SettingsError{SettingsError::Kind::Write, io_text(w.error()), path.string()});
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

bool hook_entries_name(const json::Value& settings_root, const fs::path& hooks_dir) {
    if (!settings_root.is_object()) return false;
    auto hooks = settings_root.find("hooks");
    if (hooks == settings_root.end() || !hooks->is_object()) return false;
    const std::string now = hook_command(hooks_dir);
    for (const auto& [event, list] : hooks->items()) {
        if (!list.is_array()) continue;
        for (const auto& entry : list) {
            auto inner = entry.is_object() ? entry.find("hooks") : entry.end();
            if (!entry.is_object() || inner == entry.end() || !inner->is_array()) continue;
            for (const auto& h : *inner) {
                auto cmd = h.is_object() ? h.find("command") : h.end();
                if (!h.is_object() || cmd == h.end() || !cmd->is_string()) continue;
                const std::string& text = cmd->get_ref<const std::string&>();
                if (text == now || upgraded_hook_command(text) == now) return true;
            }
        }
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

// Where the first " | " outside quotes lies after the program: our own words
// (a quoted data folder among them) may hold the separator too. A quote left
// open is not our form; the first separator after the program is taken then.
std::size_t chain_bar(std::string_view command) {
    const std::size_t start = quoted_program_end(command);
    for (std::size_t i = start; i < command.size();) {
        const char c = command[i];
        if (command.substr(i, 3) == " | ") return i;
        if (c == '\'') {
            const auto close = command.find('\'', i + 1);
            if (close == std::string_view::npos) return command.find(" | ", start);
            i = close + 1;
        } else if (c == '"') {
            std::size_t j = i + 1;
            while (j < command.size() && command[j] != '"') j += command[j] == '\\' ? 2 : 1;
            if (j >= command.size()) return command.find(" | ", start);
            i = j + 1;
        } else {
            i += c == '\\' ? 2 : 1;
        }
    }
    return std::string_view::npos;
}
}  // namespace

ChainedStatusline chained_statusline(std::string_view command) {
    if (!is_our_statusline(command)) return {};
    auto bar = chain_bar(command);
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

namespace {
std::string posix_hook_command_unguarded(std::string_view script) { return "sh " + sh_quote(script); }
}  // namespace

std::string powershell_hook_command(std::string_view hooks_dir_display) {
    return "powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" +
           forward_slashes(join_display(hooks_dir_display, kPowerShellScript)) + "\"";
}

namespace {

struct HookPlaces {
    std::string data;    // the data folder
    std::string hooks;   // the hooks folder's name in it
    std::string script;  // the script, named from the data folder, quoted
};

HookPlaces hook_places(std::string_view hooks_dir) {
    std::string dir(hooks_dir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const auto slash = dir.find_last_of('/');
    HookPlaces p;
    p.data = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    p.hooks = slash == std::string::npos ? dir : dir.substr(slash + 1);
    p.script = sh_quote(p.hooks + "/" + kShellScript);
    return p;
}

// The checked form an earlier version wrote: the owner of each, not who else
// may write them.
std::string owner_checked_hook_command(std::string_view hooks_dir) {
    const HookPlaces p = hook_places(hooks_dir);
    return "{ cd -P -- " + sh_quote(p.data) + " 2>/dev/null && test -O . && test -O " + sh_quote(p.hooks) +
           " && test -O " + p.script + " && exec sh " + p.script + "; true; }";
}

}  // namespace

std::string posix_hook_command(std::string_view hooks_dir) {
    // Claude Code runs this through `sh -c` as the person. The script runs
    // only from a data folder, hooks folder and script that are the person's
    // own and that nobody else may write (by mode or by an access entry,
    // which shows in the group bits as the entries' mask): a data folder in
    // a shared folder such as /tmp, gone after a reboot and made again by
    // another user, runs nothing, nor one another user was let into. `find`
    // fails (through `false`) for any of them that group or others may
    // write, and for any it cannot look at; `-prune` keeps it out of the
    // folders. The shell stands in the folder it checked, and the script is
    // named from there, so no folder put at the path after the check is
    // used. Always status 0: a hook that refuses must not stand in Claude
    // Code's way.
    const HookPlaces p = hook_places(hooks_dir);
    const std::string hooks = sh_quote(p.hooks);
    // One compound command, so that whatever the caller adds (redirections,
    // a "&") applies to all of it.
    return "{ cd -P -- " + sh_quote(p.data) + " 2>/dev/null && test -O . && test -O " + hooks + " && test -O " +
           p.script + " && find . " + hooks + " " + p.script +
           " -prune '(' -perm -020 -o -perm -002 ')' -exec false {} + 2>/dev/null && exec sh " + p.script + "; true; }";
}

namespace {

// The first form earlier versions wrote: sh '<hooks>/tallyhand-hook.sh', the
// path quoted as `sh_quote` quotes it.
std::optional<std::string> upgraded_unguarded_hook_command(std::string_view command) {
#ifdef _WIN32
    (void)command;
    return std::nullopt;
#else
    constexpr std::string_view kLead = "sh '";
    if (command.substr(0, kLead.size()) != kLead || command.size() < kLead.size() + 1 || command.back() != '\'')
        return std::nullopt;
    std::string path;
    const std::string_view body = command.substr(kLead.size(), command.size() - kLead.size() - 1);
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\'') {
            path += body[i];
            continue;
        }
        if (body.substr(i, 4) != "'\\''") return std::nullopt;
        path += '\'';
        i += 3;
    }
    const std::string tail = std::string("/") + kShellScript;
    if (path.size() <= tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    if (posix_hook_command_unguarded(path) != command) return std::nullopt;
    return posix_hook_command(std::string_view(path).substr(0, path.size() - tail.size()));
#endif
}

}  // namespace

std::optional<std::string> upgraded_hook_command(std::string_view command) {
#ifdef _WIN32
    (void)command;
    return std::nullopt;
#else
    if (auto unguarded = upgraded_unguarded_hook_command(command)) return unguarded;
    // The owner-checked form: { cd -P -- '<data>' 2>/dev/null && test -O . …
    constexpr std::string_view kLead = "{ cd -P -- '";
    if (command.substr(0, kLead.size()) != kLead) return std::nullopt;
    std::string data;
    std::size_t i = kLead.size();
    for (; i < command.size(); ++i) {
        if (command[i] != '\'') {
            data += command[i];
            continue;
        }
        if (command.substr(i, 4) != "'\\''") break;
        data += '\'';
        i += 3;
    }
    if (i >= command.size()) return std::nullopt;
    const std::string hooks_dir = (data == "/" ? data : data + "/") + "hooks";
    if (owner_checked_hook_command(hooks_dir) != command) return std::nullopt;
    return posix_hook_command(hooks_dir);
#endif
}

std::string hook_command(const fs::path& hooks_dir) {
#ifdef _WIN32
    return powershell_hook_command(hooks_dir.string());
#else
    return posix_hook_command(hooks_dir.string());
#endif
}

std::string powershell_statusline_base_command(std::string_view program_display,
                                               std::optional<std::string_view> data_dir_display) {
    std::string out = "\"";
    out += forward_slashes(program_display);
    out += "\" --statusline";
    // A Windows path holds no double quote, so the quotes keep it one word.
    if (data_dir_display) out += " --data-dir \"" + forward_slashes(*data_dir_display) + "\"";
    return out;
}

std::string posix_statusline_base_command(std::string_view program, std::optional<std::string_view> data_dir) {
    std::string out = sh_quote(program) + " --statusline";
    if (data_dir) out += " --data-dir " + sh_quote(*data_dir);
    return out;
}

std::string statusline_base_command(const fs::path& program, const std::optional<fs::path>& data_dir) {
    std::optional<std::string> dir;
    if (data_dir) dir = data_dir->string();
#ifdef _WIN32
    return powershell_statusline_base_command(program.string(), dir);
#else
    return posix_statusline_base_command(program.string(), dir);
#endif
}

// --- changes -------------------------------------------------------------------

Result<HookChange> install_hook_commands(const disk::DiskInterface& disk, const fs::path& settings_path,
                                         const fs::path& source_dir, const fs::path& hooks_dir, bool takeover) {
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
        auto copied = copy_script(disk, src, hooks_dir / name);
        if (!copied) return err(copied.error());
    }
    const std::string command = hook_command(hooks_dir);

    // The permission hook goes in with the others: one click, one write.
    std::vector<const HookEventEntry*> defs;
    for (const HookEventEntry& e : kEvents) defs.push_back(&e);
    if (takeover) defs.push_back(&kPermissionEvent);
    auto added = add_entries(disk, settings_path, defs, command);
    if (!added) return err(added.error().text());
    HookChange change;
    change.events = std::move(added->events);
    change.backup = std::move(added->backup);
    change.changed = !change.events.empty();
    change.removed = 0;
    return change;
}

Result<HookChange, SettingsError> remove_takeover_hooks(const disk::DiskInterface& disk,
                                                        const fs::path& settings_path) {
    return remove_entries(disk, settings_path, kPermissionEvent.name);
}

Result<HookChange, SettingsError> uninstall_hook_commands(const disk::DiskInterface& disk,
                                                          const fs::path& settings_path) {
    return remove_entries(disk, settings_path, std::nullopt);
}

Result<HookChange, SettingsError> upgrade_hook_commands(const disk::DiskInterface& disk,
                                                        const fs::path& settings_path) {
    using json_splice::Node;
    auto loaded = load_text(disk, settings_path);
    if (!loaded) return err(loaded.error());
    json_splice::Text text(loaded->bytes);
    HookChange change;
    if (text.blank()) return change;
    // Each command of ours in the old form, found again after every edit
    // (an edit moves the bytes).
    const auto next_old = [&]() -> std::optional<std::pair<Node, std::string>> {
        const Node root = *text.root();
        const Node* hooks = root.member("hooks");
        if (!hooks || hooks->kind != Node::Kind::object) return std::nullopt;
        for (const auto& event : hooks->members) {
            if (event.value.kind != Node::Kind::array) continue;
            for (const Node& entry : event.value.items) {
                if (!node_is_ours(text, entry)) continue;
                const Node* list = entry.member("hooks");
                if (!list || list->kind != Node::Kind::array) continue;
                for (const Node& hook : list->items) {
                    const Node* cmd = hook.kind == Node::Kind::object ? hook.member("command") : nullptr;
                    if (!cmd) continue;
                    auto value = json::parse(text.raw(*cmd));
                    if (!value || !value->is_string()) continue;
                    if (auto now = upgraded_hook_command(value->get_ref<const std::string&>())) {
                        if (std::find(change.events.begin(), change.events.end(), event.key) == change.events.end())
                            change.events.push_back(event.key);
                        return std::pair{*cmd, std::move(*now)};
                    }
                }
            }
        }
        return std::nullopt;
    };
    while (auto found = next_old()) text.replace(found->first, json::compact(json::Ordered(found->second)));
    if (change.events.empty()) return change;
    auto backup = commit(disk, settings_path, *loaded, text.bytes());
    if (!backup) return err(backup.error());
    change.backup = std::move(*backup);
    change.changed = true;
    return change;
}

namespace {

json::Ordered fresh_statusline(const std::string& command) {
    json::Ordered sl = json::Ordered::object();
    sl["command"] = command;
    sl["padding"] = 0;
    sl["type"] = "command";
    return sl;
}

std::string string_token(std::string_view text) { return json::compact(json::Ordered(std::string(text))); }

// The person's own status-line command as they spelled it in the kept
// original (escapes and spacing included), when it is the command a removal
// gives back.
std::optional<std::string> original_command_token(const disk::DiskInterface& disk, const fs::path& settings_path,
                                                  std::string_view command) {
    auto kept = read_file(disk, original_settings_backup(settings_path));
    if (!kept) return std::nullopt;
    std::string_view body = json::strip_bom(*kept);
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos || !json::parse(body)) return std::nullopt;
    json_splice::Text text(std::move(*kept));
    auto root = text.root();
    const json_splice::Node* sl = root ? root->member("statusLine") : nullptr;
    const json_splice::Node* cmd = sl ? sl->member("command") : nullptr;
    if (!cmd) return std::nullopt;
    auto value = json::parse(text.raw(*cmd));
    if (!value || !value->is_string() || text::trim(value->get_ref<const std::string&>()) != command)
        return std::nullopt;
    return std::string(text.raw(*cmd));
}

}  // namespace

Result<bool, SettingsError> install_statusline(const disk::DiskInterface& disk, const fs::path& settings_path,
                                               const fs::path& program, const std::optional<fs::path>& data_dir) {
    using json_splice::Node;
    const std::string base = statusline_base_command(program, data_dir);
    auto loaded = load_text(disk, settings_path);
    if (!loaded) return err(loaded.error());
    json_splice::Text text(loaded->bytes);
    std::optional<std::string> existing;
    if (!text.blank()) existing = statusline_command(*json::parse(json::strip_bom(loaded->bytes)));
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

    auto root = text.root();
    if (!root) {
        json::Ordered whole = json::Ordered::object();
        whole["statusLine"] = fresh_statusline(command);
        text.set_whole(whole);
    } else if (const Node* sl = root->member("statusLine"); !sl) {
        text.insert_member(*root, "statusLine", fresh_statusline(command));
    } else if (sl->kind != Node::Kind::object) {
        text.replace(*sl, text.render_at(*sl, fresh_statusline(command)));
    } else {
        // The person's status line keeps exactly the keys it had: only the
        // command changes (and a type, when it had none that runs a command).
        if (const Node* cmd = sl->member("command"))
            text.replace(*cmd, string_token(command));
        else
            text.insert_member(*sl, "command", command);
        const Node now = *text.root();
        const Node& line = *now.member("statusLine");
        const Node* type = line.member("type");
        if (!type)
            text.insert_member(line, "type", "command");
        else if (text.raw(*type) != "\"command\"")
            text.replace(*type, string_token("command"));
    }
    auto backup = commit(disk, settings_path, *loaded, text.bytes());
    if (!backup) return err(backup.error());
    return true;
}

Result<bool, SettingsError> remove_statusline(const disk::DiskInterface& disk, const fs::path& settings_path) {
    using json_splice::Node;
    auto loaded = load_text(disk, settings_path);
    if (!loaded) return err(loaded.error());
    json_splice::Text text(loaded->bytes);
    if (text.blank()) return false;
    const auto existing = statusline_command(*json::parse(json::strip_bom(loaded->bytes)));
    if (!existing) return false;
    auto chain = chained_statusline(*existing);
    const Node root = *text.root();
    const auto index = root.member_index("statusLine");
    switch (chain.kind) {
        case ChainedStatusline::Kind::NotOurs:
            return false;
        case ChainedStatusline::Kind::OursChained:
            text.replace(
                *root.members[*index].value.member("command"),
                original_command_token(disk, settings_path, chain.chained).value_or(string_token(chain.chained)));
            break;
        case ChainedStatusline::Kind::OursAlone:
            text.remove_member(root, *index);
            break;
    }
    auto removed = commit_removal(disk, settings_path, *loaded, std::move(text), HookChange{});
    if (!removed) return err(removed.error());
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
