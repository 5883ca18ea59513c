#pragma once
// Which window may call which of the shell's own commands.
//
// The shell publishes its commands in permission manifests (groups of
// commands with named permissions and default sets). The application declares
// capabilities (window labels plus granted permissions); resolving them once
// at start gives the table that every page call of a `plugin:` command is
// checked against.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform {

struct PermissionManifest {
    // "core" for the umbrella set, "core:<group>" for a group of shell
    // commands, or a plug-in's name ("autostart").
    std::string name;
    // Permission name -> commands it allows; every command of a group has
    // "allow-<command>" (underscores written as hyphens).
    std::map<std::string, std::vector<std::string>> permissions;
    // Set name -> member permission ids, either local ("allow-hide") or
    // qualified ("core:window:default"). "default" is the default set.
    std::map<std::string, std::vector<std::string>> sets;
};

struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;  // label patterns ("*" matches any run of characters)
    std::vector<std::string> webviews;
    bool local = true;  // pages served by the application itself only
    std::vector<std::string> permissions;
};

struct AclEntry {
    bool local = true;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::string> scope;
    bool operator==(const AclEntry&) const = default;
};

class ResolvedAcl {
public:
    // Command key ("plugin:window|hide") -> one entry per grant.
    std::map<std::string, std::vector<AclEntry>> allowed;
    std::map<std::string, std::vector<AclEntry>> denied;

    // True when an allowed entry for `key` matches the calling window and
    // context and no denied entry does.
    bool allows(std::string_view key, std::string_view label, bool local_page) const;
};

// "plugin:<group>|<command>" for a command of manifest "core:<group>" or of a
// plug-in manifest "<plugin>".
std::string plugin_command_key(std::string_view manifest, std::string_view command);

// Glob match of a window label against a pattern ("*" and "?").
bool label_matches(std::string_view pattern, std::string_view label);

// The shell's published manifests: "core", its nine groups (app, event, image,
// menu, path, resources, tray, webview, window) and the start-at-login and
// notification plug-ins.
const std::vector<PermissionManifest>& builtin_permission_manifests();

// Expands every granted permission (sets recursively) into entries of the
// allowed table. Fails on a permission that no manifest defines or on a set
// that contains itself.
Result<ResolvedAcl> resolve_capabilities(const std::vector<Capability>& capabilities,
                                         const std::vector<PermissionManifest>& manifests);

// The application's own commands, checked per window label in addition to the
// shell's table: a label may call every command, a listed few, or (without a
// rule) none.
struct CommandRule {
    std::string label;
    bool all = false;
    std::vector<std::string> commands;
};

// Events that only some windows may receive; events without a rule reach every
// window they are sent to.
struct EventRule {
    std::string event;
    std::vector<std::string> labels;
};

bool app_command_allowed(const std::vector<CommandRule>& rules, std::string_view label, std::string_view command);
bool event_allowed(const std::vector<EventRule>& rules, std::string_view label, std::string_view event);

// The refusal texts pages receive.
std::string not_allowed_text(std::string_view command);  // "Command … not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command … not found"

}  // namespace tallyhand::platform
