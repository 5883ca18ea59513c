#include "app/desktop/registrations.hpp"

#include "app/data/log_target.hpp"
#include "app/desktop/links.hpp"
#include "app/desktop/notify.hpp"
#include "core/common/environment.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"
#include "platform/autostart.hpp"
#include "platform/registry.hpp"
#include "platform/system.hpp"

namespace tallyhand::app {
namespace {

std::optional<std::string> env_text(const Environment& env, const char* name) {
    auto v = env.non_empty(name);
    if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// The first failing write of the scheme stops the rest, so a half-written
// scheme never points at a command we did not finish writing.
Result<void> write_scheme(platform::Registry& reg, const std::string& program, const std::string& data_folder) {
    const std::string key = session_link_scheme_key();
    const std::string icon = key + "\\DefaultIcon";
    const std::string command = key + "\\shell\\open\\command";
    if (auto r = reg.create_key(key); !r) return r;
    if (auto r = reg.set_string(key, "", "URL:Tallyhand session link"); !r) return r;
    if (auto r = reg.set_string(key, "URL Protocol", ""); !r) return r;
    if (auto r = reg.create_key(icon); !r) return r;
    if (auto r = reg.set_string(icon, "", "\"" + program + "\",0"); !r) return r;
    if (auto r = reg.create_key(command); !r) return r;
    return reg.set_string(command, "", session_link_open_command(program, data_folder));
}

}  // namespace

bool data_dir_isolated(const Environment& env) { return env_text(env, "TALLYHAND_DATA_DIR").has_value(); }

std::string toast_identity_base(const Environment& env) {
    return env_text(env, "TALLYHAND_AUMID_BASE").value_or(std::string(kDefaultToastIdentityBase));
}

std::string toast_identity_key(const Environment& env) {
    return toast_identity_base(env) + "\\" + std::string(kToastAppId);
}

std::string session_link_scheme_key() { return "Software\\Classes\\" + std::string(kSessionLinkScheme); }

std::string path_text(const std::filesystem::path& p) { return utf8::lossy(p.native()); }

void register_toast_identity(platform::Registry& registry, const Environment& env,
                             const ToastIconSource& app_toast_icon) {
    if (data_dir_isolated(env) && !env_text(env, "TALLYHAND_AUMID_BASE")) {
        log::debug(kTarget, "skipping toast identity registration under data-dir isolation (R-24.2)");
        return;
    }
    const std::string key = toast_identity_key(env);
    if (auto r = registry.create_key(key); !r) {
        log::warn(kNotifyTarget, "failed to create AUMID registry key (R-24.2)", {{"error", r.error()}});
        return;
    }
    if (auto r = registry.set_string(key, "DisplayName", "Tallyhand"); !r)
        log::warn(kNotifyTarget, "failed to set AUMID DisplayName", {{"error", r.error()}});
    if (auto icon = app_toast_icon ? app_toast_icon() : std::nullopt) {
        if (auto r = registry.set_string(key, "IconUri", path_text(*icon)); !r)
            log::warn(kNotifyTarget, "failed to set AUMID IconUri", {{"error", r.error()}});
    }
    log::info(kNotifyTarget, "toast identity registered (R-24.2)", {{"aumid", kToastAppId}});
}

void register_session_link_scheme(platform::Registry& registry, const platform::SystemInfo& system,
                                  const Environment& env) {
    // The link handler starts the front, which hands the link to this program.
    auto exe = system.program_path();
    if (!exe) {
        log::warn(kJumpTarget, "jump: cannot resolve exe for URL scheme", {{"error", exe.error()}});
        return;
    }
    // A copy on a data folder of its own keeps links coming to itself.
    std::string folder = env_text(env, "TALLYHAND_DATA_DIR").value_or("");
    if (auto r = write_scheme(registry, path_text(*exe), folder); !r) {
        log::warn(kJumpTarget, "failed to register session link scheme", {{"error", r.error()}});
        return;
    }
    log::info(kJumpTarget, "session link scheme registered", {{"scheme", kSessionLinkScheme}});
}

void sync_autostart(platform::Autostart& autostart, bool enable, bool isolated) {
    if (isolated) {
        log::debug(kTarget, "skipping real autostart sync under TALLYHAND_DATA_DIR isolation (R-3.3)",
                   {{"enable", enable}});
        return;
    }
    // Ask first, so an entry already as wanted is not rewritten; when the
    // question fails, only turning it on is attempted (off stays untouched).
    auto current = autostart.is_enabled();
    if (current && *current == enable) {
        // An entry of a run with another environment starts the program on
        // other folders: written again. One that cannot be read is left.
        if (!enable) return;
        auto fresh = autostart.is_current();
        if (!fresh || *fresh) return;
    }
    if (!current && !enable) return;
    Result<void> r = enable ? autostart.enable() : autostart.disable();
    if (!r) log::warn(kTarget, "failed to sync autostart", {{"error", r.error()}, {"enable", enable}});
}

}  // namespace tallyhand::app
