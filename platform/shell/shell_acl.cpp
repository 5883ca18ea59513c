/*
 * Decides which window may call which command and receive which event. The built-in manifests name
 * permissions and sets; `resolve_capabilities` expands each capability's permission ids through
 * them into a table from command key to grants, and `ResolvedAcl::allows` looks a call up there by
 * key, window label and page origin. Table keys come from `plugin_command_key`, so a lookup has to
 * use the same form. The application's own commands and events bypass that table: they are checked
 * against plain rule lists, where a command without a rule is refused and an event without one is
 * let through.
 */
#include "platform/shell/shell_acl.hpp"

#include <algorithm>
#include <set>

namespace tallyhand::platform {
namespace {

// Permission names use hyphens while commands keep their underscores: `emit_to` is granted by
// `allow-emit-to`, and the permission still lists `emit_to`.
std::string hyphenated(std::string_view command) {
    std::string s(command);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// One group of shell commands: every command gets allow-/deny- permissions,
// and `defaults` (command names) form the default set.
PermissionManifest group(std::string name, const std::vector<std::string>& defaults,
                         const std::vector<std::string>& others) {
    PermissionManifest m;
    m.name = std::move(name);
    std::vector<std::string> default_set;
    // Each permission holds just its one command, in the original spelling, because that spelling
    // ends up in the table key.
    auto add = [&](const std::string& cmd) { m.permissions["allow-" + hyphenated(cmd)] = {cmd}; };
    for (const auto& c : defaults) {
        add(c);
        // The name carries no colon, which makes `Resolver::expand` look for it in this same
        // manifest.
        default_set.push_back("allow-" + hyphenated(c));
    }
    // These get a permission but stay out of the default set, so a capability has to name them, as
    // in `core:window:allow-set-focus`.
    for (const auto& c : others) add(c);
    m.sets["default"] = std::move(default_set);
    return m;
}

std::vector<PermissionManifest> make_manifests() {
    std::vector<PermissionManifest> out;

    PermissionManifest core;
    core.name = "core";
    // This manifest has no commands of its own. Its members are full ids, so `core:default`
    // recurses into the default set of each group named here; a name without a matching manifest
    // below would make the whole resolution fail.
    core.sets["default"] = {"core:path:default",      "core:event:default", "core:window:default",
                            "core:webview:default",   "core:app:default",   "core:image:default",
                            "core:resources:default", "core:menu:default",  "core:tray:default"};
    out.push_back(std::move(core));

    out.push_back(group("core:app",
                        {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                         "supports_multiple_windows", "version", "shell_version"},
                        {"app_show", "app_hide", "default_window_icon", "set_app_theme"}));
    out.push_back(group("core:event", {"emit", "emit_to", "listen", "unlisten"}, {}));
    out.push_back(group("core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}));
    out.push_back(group("core:menu",
                        {"append",
                         "create_default",
                         "get",
                         "insert",
                         "is_checked",
                         "is_enabled",
                         "items",
                         "new",
                         "popup",
                         "prepend",
                         "remove",
                         "remove_at",
                         "set_accelerator",
                         "set_as_app_menu",
                         "set_as_help_menu_for_nsapp",
                         "set_as_window_menu",
                         "set_as_windows_menu_for_nsapp",
                         "set_checked",
                         "set_enabled",
                         "set_icon",
                         "set_text",
                         "text"},
                        {}));
    out.push_back(group(
        "core:path",
        {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}, {}));
    out.push_back(group("core:resources", {"close"}, {}));
    out.push_back(group(
        "core:tray",
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
         "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
        {}));
    out.push_back(group("core:webview",
                        {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
                        {"create_webview", "create_webview_window", "set_webview_size", "set_webview_position",
                         "set_webview_focus", "set_webview_zoom", "webview_close", "reparent"}));
    // hide and start_dragging are not in the window group's default set; a
    // capability grants them by name.
    out.push_back(group("core:window",
                        {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                         "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                         "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                         "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                         "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                         "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                         "scale_factor",       "scene_identifier",   "theme",           "title"},
                        {"hide", "start_dragging", "show", "close", "destroy", "minimize", "maximize", "unmaximize",
                         "unminimize", "set_focus", "set_size", "set_position", "set_always_on_top", "set_skip_taskbar",
                         "start_resize_dragging", "set_title", "create", "center", "toggle_maximize"}));

    // Built by hand rather than through `group`, and without the `core:` prefix, so its keys read
    // like `plugin:autostart|enable`.
    PermissionManifest autostart;
    autostart.name = "autostart";
    for (const char* c : {"enable", "disable", "is_enabled"}) autostart.permissions["allow-" + hyphenated(c)] = {c};
    autostart.sets["default"] = {"allow-enable", "allow-disable", "allow-is-enabled"};
    out.push_back(std::move(autostart));

    PermissionManifest notification;
    notification.name = "notification";
    for (const char* c :
         {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
          "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch", "list_channels",
          "delete_channel", "create_channel", "permission_state"})
        notification.permissions["allow-" + hyphenated(c)] = {c};
    // Each entry must equal `allow-` plus the hyphenated form of a command listed above; one that
    // matches nothing makes any capability using this default set fail to resolve.
    notification.sets["default"] = {"allow-is-permission-granted",
                                    "allow-request-permission",
                                    "allow-notify",
                                    "allow-register-action-types",
                                    "allow-register-listener",
                                    "allow-cancel",
                                    "allow-get-pending",
                                    "allow-remove-active",
                                    "allow-get-active",
                                    "allow-check-permissions",
                                    "allow-show",
                                    "allow-batch",
                                    "allow-list-channels",
                                    "allow-delete-channel",
                                    "allow-create-channel",
                                    "allow-permission-state"};
    out.push_back(std::move(notification));
    return out;
}

// Expands one permission id depth first. It refers to the manifests without copying them, so they
// must outlive it.
struct Resolver {
    const std::vector<PermissionManifest>& manifests;
    // The ids of the sets now being expanded, from the outermost down to the current one; meeting
    // one of them again means a cycle.
    std::set<std::string> in_progress;

    const PermissionManifest* find(std::string_view name) const {
        for (const auto& m : manifests)
            if (m.name == name) return &m;
        return nullptr;
    }

    // Adds the commands that one permission id allows, as (manifest, command).
    Result<void> expand(const std::string& id, std::vector<std::pair<std::string, std::string>>& out) {
        // Splits at the last colon because manifest names can contain one:
        // `core:window:allow-hide` gives `core:window` and `allow-hide`, and `core:default` gives
        // `core` and `default`.
        auto colon = id.rfind(':');
        if (colon == std::string::npos) return err("the permission " + id + " names no manifest");
        std::string manifest = id.substr(0, colon);
        std::string name = id.substr(colon + 1);
        const PermissionManifest* m = find(manifest);
        if (!m) return err("the permission " + id + " names an unknown manifest");
        // Sets are looked up before permissions, so a name present in both is taken as the set.
        if (auto s = m->sets.find(name); s != m->sets.end()) {
            if (!in_progress.insert(id).second) return err("the permission set " + id + " contains itself");
            for (const auto& member : s->second) {
                // A bare member belongs to the set's own manifest: `allow-emit` inside
                // `core:event:default` becomes `core:event:allow-emit`. A member with a colon is
                // already a full id.
                std::string qualified = member.find(':') == std::string::npos ? manifest + ":" + member : member;
                if (auto r = expand(qualified, out); !r) return r;
            }
            // Removed once the set is done, so the same set reached again by another branch is
            // expanded again and not mistaken for a cycle.
            in_progress.erase(id);
            return {};
        }
        if (auto p = m->permissions.find(name); p != m->permissions.end()) {
            for (const auto& cmd : p->second) out.emplace_back(manifest, cmd);
            return {};
        }
        return err("the permission " + id + " is not defined");
    }
};

}  // namespace

// Drops a leading `core:` (5 characters), so `core:window` with `set_focus` gives
// `plugin:window|set_focus`. The command keeps its underscores.
std::string plugin_command_key(std::string_view manifest, std::string_view command) {
    std::string_view group = manifest;
    if (group.starts_with("core:")) group.remove_prefix(5);
    std::string key = "plugin:";
    key += group;
    key += '|';
    key += command;
    return key;
}

// The whole label has to match, not just a part of it: `main-*` accepts `main-2` and `main-`, but
// not `main`. An empty pattern matches only an empty label.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with single-star backtracking.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the star and the label position where its run begins, then first tries
            // letting it cover nothing.
            star = p++;
            mark = l;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and matching resumes after
            // it. With `a*c` on `abcc`, the star first takes `b`, the pattern runs out with one
            // `c` left, and the star then takes `bc` so that the last `c` matches.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The label is used up here, so anything but trailing stars left in the pattern means no
    // match.
    return p == pattern.size();
}

// A matching denial wins over any grant, and a key with no grant at all is refused.
bool ResolvedAcl::allows(std::string_view key, std::string_view label, bool local_page) const {
    auto matches = [&](const AclEntry& e) {
        // The origin must be equal both ways: a grant for local pages does not cover other pages,
        // nor the reverse.
        if (e.local != local_page) return false;
        // One matching pattern is enough; an entry with no window patterns matches no label.
        return std::any_of(e.windows.begin(), e.windows.end(),
                           [&](const std::string& pat) { return label_matches(pat, label); });
    };
    if (auto d = denied.find(std::string(key)); d != denied.end())
        if (std::any_of(d->second.begin(), d->second.end(), matches)) return false;
    auto a = allowed.find(std::string(key));
    if (a == allowed.end()) return false;
    return std::any_of(a->second.begin(), a->second.end(), matches);
}

const std::vector<PermissionManifest>& builtin_permission_manifests() {
    // Built on the first call, once even when threads race for it, and then shared, so callers may
    // keep the reference.
    static const std::vector<PermissionManifest> manifests = make_manifests();
    return manifests;
}

// The first permission that cannot be expanded fails the whole call, so no partly filled table is
// returned.
Result<ResolvedAcl> resolve_capabilities(const std::vector<Capability>& capabilities,
                                         const std::vector<PermissionManifest>& manifests) {
    ResolvedAcl acl;
    for (const auto& cap : capabilities) {
        AclEntry entry{cap.local, cap.windows, cap.webviews, std::nullopt};
        for (const auto& perm : cap.permissions) {
            // A fresh resolver for each permission starts with no sets in progress.
            Resolver r{manifests, {}};
            std::vector<std::pair<std::string, std::string>> cmds;
            if (auto res = r.expand(perm, cmds); !res) return err(res.error());
            // Grants for one key add up: two capabilities that allow the same command leave two
            // entries, each with its own windows. A repeated entry changes nothing, since `allows`
            // asks only whether one matches.
            for (const auto& [manifest, cmd] : cmds) acl.allowed[plugin_command_key(manifest, cmd)].push_back(entry);
        }
    }
    return acl;
}

// Labels are compared exactly, without wildcards, and the first rule for the label decides alone;
// a later rule for the same label is not consulted. No rule means refusal.
bool app_command_allowed(const std::vector<CommandRule>& rules, std::string_view label, std::string_view command) {
    for (const auto& r : rules) {
        if (r.label != label) continue;
        if (r.all) return true;
        return std::find(r.commands.begin(), r.commands.end(), command) != r.commands.end();
    }
    return false;
}

// Works the other way round from commands: a rule restricts its event to the labels listed, and an
// empty list closes it to every label. Here too the first rule for the event decides.
bool event_allowed(const std::vector<EventRule>& rules, std::string_view label, std::string_view event) {
    for (const auto& r : rules)
        if (r.event == event) return std::find(r.labels.begin(), r.labels.end(), label) != r.labels.end();
    return true;
}

// Worded apart from `not_found_text`, so a refusal by the rules can be told from an unknown
// command.
std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace tallyhand::platform
