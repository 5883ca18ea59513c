// The hook entries we own: recognising them (by the product word, so a
// person's own entries are never touched and ours never doubled), adding ours
// to each event with the scripts copied beside, removing them, rewriting the
// commands earlier versions wrote, and finding the shipped scripts.
#include <algorithm>
#include <array>

#include "core/common/disk_interface.hpp"
#include "core/common/echo.hpp"
#include "core/common/fs.hpp"
#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "core/json_splice.hpp"
#include "core/settings_file.hpp"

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

bool node_is_ours(const json_splice::Text& text, const json_splice::Node& node) {
    auto value = json::parse(text.raw(node));
    return value && hook_entry_is_ours(*value);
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
    auto loaded = settings_file::load_text(disk, settings_path);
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
    auto backup = settings_file::commit(disk, settings_path, *loaded, text.bytes());
    if (!backup) return err(backup.error());
    out.backup = std::move(*backup);
    return out;
}

// Removes our entries from the hook lists (only `event` when given): an
// emptied list goes with its key, and an emptied "hooks" with its key.
Result<HookChange, SettingsError> remove_entries(const disk::DiskInterface& disk, const fs::path& settings_path,
                                                 std::optional<std::string_view> event) {
    using json_splice::Node;
    auto loaded = settings_file::load_text(disk, settings_path);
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
    return settings_file::commit_removal(disk, settings_path, *loaded, std::move(text), std::move(change));
}

// Script copies go through a temporary sibling and a rename: Claude Code may
// run the script at any moment and must never see half of it.
Result<void> copy_script(const disk::DiskInterface& disk, const fs::path& from, const fs::path& to) {
    auto bytes = settings_file::read_file(disk, from);
    if (!bytes) return err(disk::read_error_text(from, bytes.error()));
    disk::ReplaceOptions options;
    options.make_parents = false;
    options.mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec;
    options.temp_name = [](const fs::path& target) {
        return target.parent_path() / settings_file::temp_name(target.filename().string());
    };
    auto w = disk::replace_file(to, *bytes, options);
    if (!w) return err(settings_file::io_text(w.error()));
    return {};
}

}  // namespace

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

// --- changes -------------------------------------------------------------------

Result<HookChange> install_hook_commands(const disk::DiskInterface& disk, const fs::path& settings_path,
                                         const fs::path& source_dir, const fs::path& hooks_dir, bool takeover) {
    std::error_code ec;
    // Owner-only like the rest of the data folder: what lies here runs on
    // every event Claude Code sends.
    if (auto made = disk::make_private_dirs(hooks_dir)) return err(settings_file::io_text(made));
    // The helper goes first: a script that finds it runs it, so it must never
    // meet one from an older install.
    for (const char* name : {kHookHelper, kPowerShellScript, kShellScript}) {
        const fs::path src = source_dir / name;
        if (!fs::exists(src, ec)) {
            if (name == kHookHelper) {
                fs::remove(hooks_dir / name, ec);
                if (ec) return err(settings_file::io_text(ec));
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
    auto loaded = settings_file::load_text(disk, settings_path);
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
    auto backup = settings_file::commit(disk, settings_path, *loaded, text.bytes());
    if (!backup) return err(backup.error());
    change.backup = std::move(*backup);
    change.changed = true;
    return change;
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
