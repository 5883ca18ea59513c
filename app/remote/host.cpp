/*
 * Joins the remote link to the desktop program. start_remote_client gathers the machine's
 * facilities into AppRemoteHostParts, builds the host from them, opens the link with that host and
 * registers it with the app, where remote_link_handle finds it later. From then on the link calls
 * back through the host: its messages become window events, alerts become toasts or recorded
 * lines, and its keys are sealed and opened here. A facility that is absent doesn't stop start-up;
 * the calls that need it report failure or do nothing.
 */
#include "app/remote/host.hpp"

#include "app/data/log_target.hpp"
#include "app/desktop/notify.hpp"
#include "app/phone/link.hpp"
#include "app/remote/client.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/data/world.hpp"
#include "app/data/data_dir.hpp"
#include "core/common/clock.hpp"
#include "core/common/fs.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "platform/presence.hpp"
#include "platform/protect.hpp"
#include "platform/toast.hpp"

namespace tallyhand::app::remote {

std::string computer_name_from(const Environment& env, const std::string& host_name) {
    auto v = env.get("COMPUTERNAME");
    if (v && v->find_first_not_of(" \t\r\n") != std::string::npos) return *v;
    if (!host_name.empty()) return host_name;
    return "Computer";
}

RemoteTimings remote_timings_from(const Environment& env) {
    RemoteTimings t;
    const auto v = env.get("TALLYHAND_REMOTE_SILENCE_MS");
    // Five digits at most, so std::stoul can neither throw nor overflow; "99999" passes here and
    // is turned down by the range check below.
    if (!v || v->empty() || v->size() > 5 || v->find_first_not_of("0123456789") != std::string::npos) return t;
    const auto ms = std::stoul(*v);
    if (ms < 1000 || ms > static_cast<unsigned long>(t.silence.count())) return t;
    t.silence = std::chrono::milliseconds(ms);
    // Multiplied before dividing, to lose little to integer division: 7000 gives a ping of 3000
    // ms, 1000 gives 428 ms.
    t.ping = std::chrono::milliseconds(ms * 3 / 7);
    return t;
}

// A byte search, not a parse: it relies on the compact JSON that remote_status_json writes, and a
// space after the colon would hide the match.
bool is_link_message(std::string_view text) { return text.find(R"("t":"link")") != std::string_view::npos; }

AppRemoteHost::AppRemoteHost(platform::AppHandle app, AppRemoteHostParts parts)
    : app_(std::move(app)), parts_(std::move(parts)) {}

void AppRemoteHost::emit_remote_message(const std::string& text) {
    const json::Value payload(text);
    (void)app_.emit_to("remote", "remote://msg", payload);
    // The status goes out app-wide as well, so windows other than the remote one can follow the
    // link.
    if (is_link_message(text)) (void)app_.emit("remote://link", payload);
}

void AppRemoteHost::remote_alert_toast(const std::string& pc, const json::Value& alert) {
    if (auto w = app_.get_window("remote")) {
        auto visible = w->is_visible();
        auto focused = w->is_focused();
        auto minimized = w->is_minimized();
        // Stay quiet only when the window is known to be visible and focused. If either query
        // fails the toast is shown, while a failed minimized query counts as not minimized.
        if (visible && *visible && focused && *focused && (!minimized || !*minimized)) return;
    }
    if (!parts_.toasts && !parts_.record_only) return;
    platform::ShellToast toast;
    auto title = alert.find("title");
    toast.title = title != alert.end() && title->is_string() ? title->get<std::string>() : "Tallyhand";
    auto body = alert.find("body");
    toast.body = body != alert.end() && body->is_string() ? body->get<std::string>() : std::string();
    // The PC's name gets a line of its own: body "Hi" from "Desk" reads "Hi", then "on Desk"; with
    // no body only "on Desk" is left.
    if (!toast.body.empty()) toast.body += "\n";
    toast.body += "on ";
    toast.body += pc;
    // Must come before the use of `parts_.toasts`, which may be null when only recording.
    if (parts_.record_only) {
        json::Ordered line = json::Ordered::object();
        line["v"] = 1;
        line["atMs"] = unix_now_ms();
        line["kind"] = "remote";
        line["pc"] = pc;
        line["title"] = toast.title;
        line["body"] = toast.body;
        const std::string text = json::compact(line) + "\n";
        // Into the data folder start-up checked, even once another stands in its place.
        const auto held = world(app_)->held;
        std::error_code e;
        if (held && held->replaced()) {
            e = held->append_line(kFakeNotifierFile, text);
        } else if (!(e = disk::make_private_dirs(parts_.data_dir))) {
            if (auto w = disk::append_line(parts_.data_dir / kFakeNotifierFile, text); !w) e = w.error();
        }
        // A folder that couldn't be made leaves its error in `e` too, so it reaches the same
        // warning as a failed append.
        if (e) log::warn(kNotifyTarget, "failed to append fake notifier call", {{"err", e.message()}});
        return;
    }
    toast.icon = app_toast_icon(parts_.data_dir);
    if (auto r = parts_.toasts->show_shell(toast); !r)
        log::warn(kNotifyTarget, "remote alert toast failed (R-68)", {{"error", r.error()}});
}

Result<void> AppRemoteHost::verify_user_presence(const std::string& prompt) {
    // With no presence service the check fails; it never passes by default.
    if (!parts_.presence) return err(std::string(platform::kPresenceNotSetUp));
    return parts_.presence->verify(prompt);
}

bool AppRemoteHost::presence_available() { return parts_.presence && parts_.presence->available(); }

std::optional<Bytes> AppRemoteHost::dpapi_protect(std::span<const std::uint8_t> plain) {
    // Sizes that don't fit in 32 bits are refused before the call. Each failure here ends as
    // nullopt, which protect_key turns into an empty text.
    if (!parts_.protection || plain.size() >= (std::uint64_t{1} << 32)) return std::nullopt;
    auto r = parts_.protection->protect(plain, kRemoteKeyLabel);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<Bytes> AppRemoteHost::dpapi_unprotect(std::span<const std::uint8_t> blob) {
    if (!parts_.protection || blob.size() >= (std::uint64_t{1} << 32)) return std::nullopt;
    auto r = parts_.protection->unprotect(blob, kRemoteKeyLabel);
    if (!r) return std::nullopt;
    return std::move(*r);
}

Result<std::shared_ptr<RemoteLink>> remote_link_handle(const platform::AppHandle& app) {
    auto link = app.state<RemoteLink>();
    if (!link) return err(std::string(kRemoteUnavailable));
    return link;
}

void start_remote_client(const platform::AppHandle& app, const std::filesystem::path& data_dir) {
    // Kept in a local because `env` refers into it until the end of this function.
    const auto surroundings = world(app);
    const Environment& env = surroundings->env;
    AppRemoteHostParts parts;
    parts.data_dir = data_dir;
    auto protection = phone::this_machine_protection(env, platform::os_random());
    if (protection) {
        parts.protection = *protection;
    } else {
        // Start-up goes on without protection: dpapi_unprotect then returns nothing, so
        // load_remote_link leaves the link unpaired.
        log::warn(kRemoteTarget, "remote: no data protection for the stored keys (R-68)",
                  {{"error", protection.error()}});
    }
    // The deleter does nothing because the presence object isn't owned here; the shared_ptr only
    // fits it to the parts.
    parts.presence =
        std::shared_ptr<platform::UserPresence>(&platform::user_presence(), [](platform::UserPresence*) {});
    // SharedCtx has to be registered before this runs, or the host has no toast service and drops
    // alerts unless it is recording.
    if (auto ctx = app.state<SharedCtx>()) parts.toasts = ctx->toasts;
    parts.record_only = env.get(kFakeNotifierEnv) == "1";
    parts.computer_name = computer_name_from(env, this_host_name());
    auto host = std::make_shared<AppRemoteHost>(app, std::move(parts));
    RemoteLinkOptions options;
    options.timings = remote_timings_from(env);
    options.disk = surroundings->disk;
    auto link = open_remote_link(data_dir, host, std::move(options));
    if (!app.manage(link)) log::debug(kRemoteTarget, "remote: the link was registered already");
}

}  // namespace tallyhand::app::remote
