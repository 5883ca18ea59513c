/*
 * Carries out commands that a page sends about settings, hooks, kept sessions and folders. The
 * `_command` functions take the caller's app handle, fetch what the work needs from it, and mostly
 * hand over to a `_body` function that gets its environment as a parameter. The bodies share one
 * order: check the input, make the change, then publish or record it, so a refused or failed step
 * returns a sentence and the later steps don't run. Hook installs and removals edit Claude Code's
 * settings file and finish by setting the app's own installed flag to match.
 */
#include "app/commands/inline_commands.hpp"

#include <system_error>

#include "app/data/log_target.hpp"
#include "app/history/closed_sessions.hpp"
#include "app/data/data_dir.hpp"
#include "app/desktop/registrations.hpp"
#include "app/state/row_commands.hpp"
#include "app/data/setting_keys.hpp"
#include "app/shared/services.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/state/ui_state_push.hpp"
#include "app/desktop/windows.hpp"
#include "app/data/world.hpp"
#include "core/common/echo.hpp"
#include "core/common/log.hpp"
#include "core/hooks_config.hpp"
#include "platform/launch.hpp"
#include "platform/registry.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// The converter that SetSettingArgs::read runs on `value`. JSON numbers are refused whether whole
// or fractional: 5 gives "expected true, false or a text, found a number". A null, an array or an
// object is refused too, under its JSON type name.
Result<SettingValue> setting_value(const json::Value& v) {
    if (v.is_boolean()) return SettingValue{v.get<bool>()};
    if (v.is_string()) return SettingValue{v.get<std::string>()};
    return err("expected true, false or a text, found " + std::string(v.is_number() ? "a number" : json::type_name(v)));
}

// Publishes through the setup services when they are registered, and otherwise through the shared
// context. With neither in place nothing is pushed, so a setting can be saved that early without
// an error.
void push_if_ready(const platform::AppHandle& app) {
    if (auto services = app.state<SetupServices>())
        push_ui_state_if_ready(app, *services);
    else if (shared_ctx(app))
        push_ui_state(app);
}
}  // namespace

// A value of the wrong type is turned down here, while the arguments are read, so set_setting_body
// deals with booleans and texts and nothing else.
void SetSettingArgs::read(commands::ArgReader& r) { r.required("key", key).converted("value", value, setting_value); }

Result<void> set_setting_body(const platform::AppHandle& app, const ClaudeConfigEnv& env, const std::string& key,
                              const SettingValue& value) {
    // The key comes from the page, so it is checked before it reaches the settings store, and it
    // goes through echo_value before it is quoted back.
    if (!is_setting_key(key)) {
        // Built by appending: g++ 12 warns falsely on a literal + a temporary string.
        std::string sentence = "\"";
        sentence += text::echo_value(key);
        sentence += "\" is not a setting.";
        return err(sentence);
    }
    // The limit counts bytes, not characters: an "é" in UTF-8 takes two. A text of exactly
    // kMaxSettingTextBytes passes, and booleans skip the check.
    if (const auto* text = std::get_if<std::string>(&value); text && text->size() > kMaxSettingTextBytes) {
        std::string sentence = "The value of \"";
        sentence += text::echo_value(key);
        sentence += "\" can be at most " + std::to_string(kMaxSettingTextBytes) + " bytes long.";
        return err(sentence);
    }
    auto saved = world(app)->settings->update(key, value);
    if (!saved) return err(saved.error());
    // Works from what the store handed back, not from the value passed in. It runs before the push
    // so that the published state is taken after the side effects.
    apply_setting_side_effects(app, env, key, *saved);
    push_if_ready(app);
    return {};
}

void clear_kept_body(SharedCtx& ctx, const std::optional<std::string>& session_id) {
    ctx.store.with([&](core::SessionStore& store) {
        for (auto& c : store.closed) {
            // An entry with neither mark is left alone, its group included, so a call that finds
            // nothing to clear doesn't mark the list as changed.
            if (!c.restart && !c.window_closed) continue;
            if (session_id && c.id != *session_id) continue;
            c.restart = false;
            c.window_closed = false;
            c.group.reset();
            store.closed_dirty = true;
        }
    });
    // Called after the store callback has returned, not from inside it. The save and the push are
    // both requested even when no entry matched.
    persist_closed_sessions(ctx);
    push_ui_state(ctx.app);
}

Result<fs::path> folder_to_open(const std::string& path) {
    // One sentence serves the empty, relative, missing and not-a-folder cases, with the path
    // echoed as the page sent it.
    const auto not_found = [&] { return err("Folder not found: " + text::echo_value(path)); };
    // The system would read the path only up to the NUL and open another folder.
    if (path.find('\0') != std::string::npos) return err(std::string("A folder path cannot hold a NUL character."));
    // Only an absolute path names the same folder whatever our working folder
    // is, and it can never be read as an option by the opener.
    if (path.empty() || path.front() == '-') return not_found();
    const fs::path p(path);
    if (!p.is_absolute()) return not_found();
    std::error_code ec;
    // The error_code form doesn't throw on a file system error. A path that can't be examined
    // gives false and is answered as not found.
    if (!fs::is_directory(p, ec)) return not_found();
    // Resolves links and dot segments: without links, "/srv/a/../b" becomes "/srv/b". The folder
    // can vanish between the two calls, so the resolved path is tested again before it is
    // returned.
    auto canonical = fs::canonical(p, ec);
    if (ec || !fs::is_directory(canonical, ec)) return not_found();
    return canonical;
}

Result<void> install_hooks_body(const platform::AppHandle& app, const ClaudeConfigEnv& env) {
    // An environment with no script source set is treated like a source that finds no scripts.
    // Both the scripts and the settings path must be known before anything is installed.
    auto scripts = env.hook_scripts_source ? env.hook_scripts_source() : std::nullopt;
    if (!scripts) return err(std::string("could not locate bundled hook scripts"));
    auto settings_path = env.claude_settings();
    if (!settings_path) return err(std::string("Claude Code's folder is unknown, so its hooks can't be installed."));
    // Read from the saved settings at install time, so the hooks follow the takeover choice as it
    // stands on disk now.
    const bool takeover = load_settings(*env.disk, env.data_dir).takeover_permissions;
    auto change =
        core::install_hook_commands(*env.disk, *settings_path, *scripts, env.data_dir / kHooksFolder, takeover);
    if (!change) return err(change.error());
    // Joins the event names with commas for the log: events A and B give "A,B", and no events give
    // an empty text.
    std::string events;
    for (const auto& e : change->events) events += (events.empty() ? "" : ",") + e;
    log::info(kTarget, "hook install complete",
              {{"changed", change->changed},
               {"events", events},
               {"backup", change->backup ? change->backup->string() : std::string()},
               {"takeover", takeover}});
    // Reached only once the hook commands are in place, so a failed install leaves the flag as it
    // was. The result of setting the flag becomes the result of the whole call.
    return set_hooks_installed_flag(*app_state_of(app), app, true);
}

Result<void> uninstall_hooks_body(const platform::AppHandle& app, const ClaudeConfigEnv& env) {
    auto settings_path = env.claude_settings();
    if (!settings_path) return err(std::string("Claude Code's folder is unknown, so its hooks can't be removed."));
    auto change = core::uninstall_hook_commands(*env.disk, *settings_path);
    if (!change) return err(change.error().text());
    // The registry clean-up is an extra step after the hooks are out: a failure is logged and the
    // removal still counts. An environment without a registry skips it.
    if (env.registry) {
        auto gone = env.registry->delete_tree(env.toast_identity_key);
        if (!gone)
            log::warn(kNotifyTarget, "failed to remove AUMID registry key", {{"error", gone.error()}});
        else if (*gone == platform::DeleteOutcome::deleted)
            log::info(kNotifyTarget, "toast identity unregistered (R-24.2)");
    }
    log::info(kTarget, "hook uninstall complete", {{"changed", change->changed}, {"removed", change->removed}});
    return set_hooks_installed_flag(*app_state_of(app), app, false);
}

Result<commands::Reply> set_setting_command(const commands::Caller& c, const SetSettingArgs& a) {
    return commands::no_reply(set_setting_body(c.app, *claude_config_env(c.app), a.key, a.value));
}

Result<commands::Reply> clear_kept_command(const commands::Caller& c, const ClearKeptArgs& a) {
    auto ctx = shared_ctx(c.app);
    if (!ctx) return err(std::string(kStillStartingUp));
    clear_kept_body(*ctx, a.session_id);
    return commands::Reply{};
}

// The folder is checked before a launcher is looked for, so a bad path gets its own sentence
// either way. The opener receives the canonical path, while the log shows the path the page sent.
Result<commands::Reply> open_folder_command(const commands::Caller& c, const OpenFolderArgs& a) {
    auto folder = folder_to_open(a.path);
    if (!folder) return err(folder.error());
    auto env = claude_config_env(c.app);
    if (!env->launcher) return err(std::string("No program to open folders with is available."));
    if (auto opened = platform::open_and_check(*env->launcher, folder->string(), kOpenerVerdictLimit); !opened) {
        log::warn(kIpcLog, "failed to open folder", {{"path", text::echo_value(a.path)}, {"error", opened.error()}});
        return err(opened.error());
    }
    return commands::Reply{};
}

Result<commands::Reply> install_hooks_command(const commands::Caller& c, const commands::NoArgs&) {
    return commands::no_reply(install_hooks_body(c.app, *claude_config_env(c.app)));
}

Result<commands::Reply> uninstall_hooks_command(const commands::Caller& c, const commands::NoArgs&) {
    return commands::no_reply(uninstall_hooks_body(c.app, *claude_config_env(c.app)));
}

Result<commands::Reply> show_ask_window_command(const commands::Caller& c, const commands::NoArgs&) {
    // The popup's card clicked: the person asks for the question, so its page
    // opens where none is in front, also after they closed its tab.
    return commands::no_reply(bring_up_ask_window(c.app));
}

// Opening the popup hands back no result here, so the page gets an empty success answer.
Result<commands::Reply> quick_menu_open_keelson_command(const commands::Caller& c, const commands::NoArgs&) {
    open_popup_from_quick(c.app);
    return commands::Reply{};
}

}  // namespace tallyhand::app
