/*
 * Decides whether a toast is shown, words it, and turns a click on it into a jump or a window. A
 * request enters through `notify_toast`, which applies the popup rule and the throttle;
 * `show_toast` words it, feeds the phones, then records it in a file or has `deliver_toast` try
 * three routes in turn. A click on a builder toast comes back as a JSON event that
 * `on_toast_clicked` reads. Callers on different threads share the throttle times and the shown
 * prompt keys, each under its own mutex. `show_remote_alert` stands outside the Notifier, with
 * neither throttle nor record.
 */
#include "app/desktop/notify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/data/log_target.hpp"
#include "app/data/settings.hpp"
#include "core/common/fs.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

// Read in both directions, by `to_text` and `toast_kind_from_text`. A kind without a row here
// would be written as "idle" and so read back as the wrong kind.
constexpr std::pair<ToastKind, std::string_view> kKindNames[] = {
    {ToastKind::Idle, "idle"},         {ToastKind::Attention, "attention"}, {ToastKind::Ask, "ask"},
    {ToastKind::Reminder, "reminder"}, {ToastKind::Cachecold, "cachecold"},
};

// Counted in graphemes rather than bytes, so accented letters and emoji do not use up the title
// early.
constexpr std::size_t kAskTitleGraphemes = 60;

}  // namespace

// ---- kinds and requests --------------------------------------------------

std::string_view to_text(ToastKind kind) {
    for (const auto& [k, name] : kKindNames) {
        if (k == kind) return name;
    }
    // Reached only for a value that has no row in the table.
    return "idle";
}

// The comparison is exact, so "Idle" or " idle" gives none.
std::optional<ToastKind> toast_kind_from_text(std::string_view word) {
    for (const auto& [k, name] : kKindNames) {
        if (name == word) return k;
    }
    return std::nullopt;
}

std::optional<ToastKind> toast_kind_from_json(const json::Value& v) {
    if (v.is_string()) return toast_kind_from_text(v.get_ref<const std::string&>());
    // A unit variant in its tagged form: the name as the only key, null as the value.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return toast_kind_from_text(v.begin().key());
    return std::nullopt;
}

// The switch has no default: a new kind needs its own case, or its toast goes out with empty
// title, body and sound.
ToastTexts toast_texts(const ToastRequest& r) {
    ToastTexts t;
    switch (r.kind) {
        case ToastKind::Idle: {
            t.title = r.name + " finished";
            // Text of white space alone trims to empty and counts as absent, so the body falls
            // back to the message.
            std::string_view assistant = r.assistant_text ? text::trim(*r.assistant_text) : std::string_view();
            if (!assistant.empty()) {
                t.body = std::string(assistant);
                t.body_from_assistant = true;
            } else {
                std::string_view msg = text::trim(r.message);
                // The message "Fix login" gives "Fix login Waiting for new instructions."; a blank
                // one gives "(no title) Waiting for new instructions."
                t.body = std::string(msg.empty() ? "(no title)" : msg) + " Waiting for new instructions.";
            }
            t.sound = "Default";
            break;
        }
        case ToastKind::Attention:
            t.title = r.name + " needs you";
            t.body = r.message;
            t.sound = "Reminder";
            break;
        case ToastKind::Ask: {
            // The question is read once: whole in the title while it fits there,
            // else whole in the body under a title that only names the asker.
            const std::string_view question = text::trim(r.message);
            // The question fits when cutting it to the limit changes nothing. The trimmed text
            // stands on both sides, so outer white space cannot push a short question into the
            // body.
            if (text::truncate_graphemes(question, kAskTitleGraphemes) == question) {
                t.title = r.name + " asks: " + std::string(question);
            } else {
                t.title = r.name + " asks:";
                t.body = std::string(question);
            }
            t.sound = "Reminder";
            break;
        }
        case ToastKind::Reminder:
            t.title = r.name + " still waiting";
            t.body = "Still waiting for your instructions.";
            t.sound = "Default";
            break;
        case ToastKind::Cachecold: {
            t.title = r.name + " cache goes cold in 5 min";
            std::string_view msg = text::trim(r.message);
            // The message "Fix login" gives "Fix login: send a message to keep it warm."
            t.body = std::string(msg.empty() ? "This session" : msg) + ": send a message to keep it warm.";
            t.sound = "Default";
            break;
        }
    }
    return t;
}

// ---- clicks --------------------------------------------------------------

std::string encode_toast_click(const ToastClickPayload& p) {
    json::Ordered o = json::Ordered::object();
    o["kind"] = std::string(to_text(p.kind));
    o["sessionId"] = p.session_id;
    return json::compact(o);
}

// Every unreadable form ends in none rather than an error, which `on_toast_clicked` answers with
// the popup.
std::optional<ToastClickPayload> read_toast_click_payload(std::string_view text) {
    auto parsed = json::parse(text);  // refuses a member given twice
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    const json::Value& obj = *parsed;
    auto kind_it = obj.find("kind");
    auto id_it = obj.find("sessionId");
    if (kind_it == obj.end() || id_it == obj.end() || !id_it->is_string()) return std::nullopt;
    auto kind = toast_kind_from_json(*kind_it);
    if (!kind) return std::nullopt;
    return ToastClickPayload{*kind, id_it->get<std::string>()};
}

void emit_toast_clicked(const EmitEvent& emit, ToastKind kind, const std::string& key,
                        std::string_view /*activation_arguments*/) {
    // Runs on the platform's toast thread: it must never throw back into it.
    try {
        // Encoding is inside the try as well, so a failure there also drops the click without a
        // word.
        if (emit) emit(kToastClickedEvent, encode_toast_click({kind, key}));
    } catch (...) {
    }
}

// An Ask with key "42" gives "a:42", and an Attention with key "perm-42" gives "p:42". A bare
// "perm-" names no prompt, and an Attention without the prefix is left for the session jump.
std::optional<std::string> toast_prompt(const ToastClickPayload& click) {
    if (click.session_id.empty()) return std::nullopt;
    if (click.kind == ToastKind::Ask) return "a:" + click.session_id;
    if (click.kind == ToastKind::Attention && click.session_id.starts_with(kPermToastPrefix) &&
        click.session_id.size() > kPermToastPrefix.size())
        return "p:" + click.session_id.substr(kPermToastPrefix.size());
    return std::nullopt;
}

void on_toast_clicked(std::string_view payload, const ToastClickHandlers& h) {
    auto click = read_toast_click_payload(payload);
    // The popup is the default. It stays in place for an unreadable payload, a reminder, and a key
    // that is not a session id.
    std::function<Result<void>()> show = h.show_popup;
    if (click) {
        log::debug(kTarget, "toast clicked (R-9.6)",
                   {{"kind", to_text(click->kind)}, {"session_id", click->session_id}});
        if (auto prompt = toast_prompt(*click)) {
            // The handlers are copied into the task because it may run on the UI thread after this
            // call has returned, when `h` may be gone.
            show = [h, prompt = std::move(*prompt)] { return h.show_prompt ? h.show_prompt(prompt) : Result<void>{}; };
        } else if (click->kind != ToastKind::Reminder) {
            // The id came through the platform's toast machinery; it reaches a
            // jump only in the form a session link would give it.
            if (auto id = link_session_id(click->session_id)) {
                if (h.spawn_jump) h.spawn_jump(std::move(*id));
                // A jump opens no window from here, so nothing is posted to the UI thread.
                return;
            }
        }
    }
    if (!h.post_to_main) return;
    h.post_to_main([show] {
        if (!show) return;
        auto r = show();
        if (!r.ok()) log::warn(kTarget, "failed to open window from toast click", {{"error", r.error()}});
    });
}

// ---- the notifier --------------------------------------------------------

bool records_toasts(const Environment& env) { return env.get(kFakeNotifierEnv) == std::optional<std::string>("1"); }

Notifier::Notifier(platform::ToastService& toasts, EmitEvent emit_event, NotifierOutput output, PhoneFeeds& feeds)
    : Notifier(toasts, std::move(emit_event), std::move(output), SteadyClock::instance(), SystemClock::instance(),
               feeds) {}

// The toast service, both clocks and the feeds are kept as references, so they must outlive the
// notifier. The monotonic clock times the throttle; the wall clock stamps phone alerts and
// recorded lines.
Notifier::Notifier(platform::ToastService& toasts, EmitEvent emit_event, NotifierOutput output,
                   const MonotonicClock& monotonic, const Clock& wall, PhoneFeeds& feeds)
    : toasts_(toasts),
      emit_event_(std::move(emit_event)),
      output_(std::move(output)),
      monotonic_(monotonic),
      wall_(wall),
      feeds_(feeds) {}

// The throttle counts per key and kind together: an Idle toast does not hold back an Attention
// toast for the same session.
bool Notifier::notify_toast(const ToastRequest& request, bool suppress, const std::optional<std::string>& id) {
    // Questions are shown even over the popup and never throttled: the agent
    // is blocked until the user answers.
    if (request.kind != ToastKind::Ask) {
        bool pass = false;
        {
            // The look-up and the new entry happen under one lock, so of two threads with the same
            // toast only one passes. The lock is released before `show_toast`, which may write
            // files or call the platform.
            auto map = throttle_.lock();
            // A suppressed toast leaves no time behind, so the next one is not throttled on its
            // account once the popup is out of the way.
            if (!suppress) {
                const std::uint64_t interval = static_cast<std::uint64_t>(kThrottleInterval.count());
                const std::uint64_t now = monotonic_.now_ms();
                // The age stops at 0 when the stored time is not in the past; the unsigned
                // subtraction would otherwise wrap to a huge age and let the toast through.
                auto age = [now](std::uint64_t at) { return now > at ? now - at : 0; };
                auto key = std::make_pair(request.key, request.kind);
                auto it = map->find(key);
                // After a toast at 5,000 ms, one at 14,999 has age 9,999 and is held back; one at
                // 15,000 has age 10,000 and passes.
                if (it == map->end() || age(it->second) >= interval) {
                    // Expired entries go each time a toast passes, which keeps the map from
                    // growing with every session ever seen. This may invalidate `it`, so it is not
                    // used afterwards.
                    std::erase_if(*map, [&](const auto& e) { return age(e.second) >= interval; });
                    (*map)[std::move(key)] = now;
                    pass = true;
                }
            }
        }
        if (!pass) {
            log::debug(kNotifyTarget, "toast throttled/suppressed (R-9.4)",
                       {{"session_id", request.key}, {"kind", to_text(request.kind)}});
            return false;
        }
    }
    show_toast(request, id);
    return true;
}

bool Notifier::notify_text(ToastKind kind, std::string_view key, std::string_view name, std::string_view message,
                           bool suppress) {
    // The members are filled in the order `ToastRequest` declares them. There is no assistant
    // text, so an Idle toast worded here takes its body from the message.
    ToastRequest r{std::string(key), std::string(name), std::string(message), std::nullopt, kind};
    return notify_toast(r, suppress);
}

std::string phone_alert_text(ToastKind kind, std::string_view key, std::string_view title, std::string_view body,
                             std::uint64_t at_ms) {
    json::Value o = json::Value::object();  // sorted by name, as the phones expect
    o["t"] = "alert";
    o["kind"] = std::string(to_text(kind));
    o["sessionId"] = std::string(key);
    o["title"] = std::string(title);
    o["body"] = std::string(body);
    o["atMs"] = at_ms;
    return json::compact(o);
}

std::string fake_notifier_line(const ToastRequest& r, const ToastTexts& t, std::uint64_t at_ms,
                               const std::optional<std::string>& id) {
    // Keeps the members in the order they are set. JSON escapes line breaks inside the texts, so
    // one call stays one line of the file.
    json::Ordered o = json::Ordered::object();
    o["v"] = 1;
    o["atMs"] = at_ms;
    o["kind"] = std::string(to_text(r.kind));
    o["sessionId"] = r.key;
    o["project"] = r.name;
    o["title"] = t.title;
    o["body"] = t.body;
    o["sound"] = t.sound;
    o["bodySource"] = t.body_from_assistant ? "assistant" : "fallback";
    if (id) o["id"] = *id;
    return json::compact(o);
}

// Phones are fed before the toast is recorded or delivered, so their alert does not depend on
// whether the desktop toast succeeds.
void Notifier::show_toast(const ToastRequest& request, const std::optional<std::string>& id) {
    ToastTexts texts = toast_texts(request);

    // Built only when a phone listens, or for a prompt or a session that needs
    // the person, whose alerts wait for the devices that are away; sent in
    // test mode too.
    const bool prompt = request.kind == ToastKind::Ask || request.key.starts_with(kPermToastPrefix);
    // Prompts are left out because a permission prompt's toast can be an Attention too: "perm-42"
    // goes to `raised` alone, a session's Attention to `session_alerted` alone.
    const bool needs_you = !prompt && request.kind == ToastKind::Attention;
    const bool listened = feeds_.alerts.receiver_count() > 0;
    if (listened || prompt || needs_you) {
        std::string text = phone_alert_text(request.kind, request.key, texts.title, texts.body, wall_.now_ms());
        if (prompt) feeds_.prompt_alerts.raised(request.key, text);
        if (needs_you) feeds_.prompt_alerts.session_alerted(request.key, text);
        // Comes last because it moves the text the two calls above still read.
        if (listened) feeds_.alerts.send(std::move(text));
    }

    if (output_.record_only) {
        const fs::path& dir = output_.data_dir;
        const auto line = fake_notifier_line(request, texts, wall_.now_ms(), id) + "\n";
        std::error_code e;
        // When another folder stands at the data path, the line goes through the held folder
        // instead of the path, and no folder is created there.
        if (output_.held && output_.held->replaced()) {
            e = output_.held->append_line(kFakeNotifierFile, line);
        } else if (!(e = disk::make_private_dirs(dir))) {
            if (auto w = disk::append_line(dir / kFakeNotifierFile, line); !w) e = w.error();
        }
        if (e) log::warn(kNotifyTarget, "failed to append fake notifier call", {{"err", e.message()}});
        return;
    }
    deliver_toast(request, texts.title, texts.body, texts.sound);
}

// Each route is tried only after the one before it failed. A document toast answers clicks through
// its links, a builder toast through the callback; the shell's notification is handed neither.
void Notifier::deliver_toast(const ToastRequest& request, std::string_view title, std::string_view body,
                             std::string_view sound) {
    const bool alert_kind = request.kind == ToastKind::Attention || request.kind == ToastKind::Ask;
    // The icons are written into the data folder: not into one put in its place.
    std::optional<fs::path> icon;
    if (!output_.held || !output_.held->replaced())
        icon = alert_kind ? alert_toast_icon(output_.data_dir) : app_toast_icon(output_.data_dir);

    std::optional<std::string> icon_text;
    if (icon) icon_text = icon->string();
    auto shown = toasts_.show_document(kToastAppId, toast_document(request, title, body, sound, icon_text));
    if (shown.ok()) return;
    // A platform without toast documents is an expected case and logged at debug level; any other
    // failure is a warning. Both go on to the builder.
    if (shown.error() == platform::kToastDocumentUnavailable)
        log::debug(kNotifyTarget, "toast documents are not available here; showing it through the toast builder");
    else
        log::warn(kNotifyTarget, "protocol toast failed; showing it through the toast builder",
                  {{"error", shown.error()}});

    platform::BuilderToast b{std::string(title), std::string(body), std::nullopt, icon, std::string(sound)};
    // A prompt's toast goes once the prompt is settled, so none is left that
    // asks about nothing.
    const bool prompt = request.kind == ToastKind::Ask || request.key.starts_with(kPermToastPrefix);
    // The tag is the request's key, the same string `withdraw_settled` later passes to `withdraw`.
    if (prompt) b.tag = request.key;
    // The callback owns copies of the emitter, key and kind, since a click can come long after the
    // request is gone.
    platform::ToastActivation on_click = [emit = emit_event_, key = request.key, kind = request.kind](
                                             std::string args) { emit_toast_clicked(emit, kind, key, args); };
    if (toasts_.show_builder(kToastAppId, b, std::move(on_click)).ok()) {
        // Entered only after the builder accepted the toast, so a failed one is never withdrawn.
        if (prompt) prompt_toasts_.lock()->insert(request.key);
        return;
    }

    platform::ShellToast s{std::string(title), std::string(body), std::string(sound), alert_kind ? icon : std::nullopt};
    auto plain = toasts_.show_shell(s);
    if (!plain.ok()) log::warn(kNotifyTarget, "failed to show toast", {{"err", plain.error()}});
}

// `pending` must hold every prompt still waiting, since a shown key missing from it counts as
// settled. With "42" and "perm-7" shown and only "42" pending, "perm-7" is withdrawn.
void Notifier::withdraw_settled(const std::set<std::string>& pending) {
    std::vector<std::string> settled;
    {
        auto shown = prompt_toasts_.lock();
        for (auto it = shown->begin(); it != shown->end();) {
            if (pending.count(*it)) {
                ++it;
                continue;
            }
            settled.push_back(*it);
            // `erase` returns the next position; stepping the erased iterator instead would be
            // undefined.
            it = shown->erase(it);
        }
    }
    // The platform is called after the lock is released, so a thread adding a new prompt toast
    // does not wait for it. The keys are already out of the set, so a later call does not withdraw
    // them again.
    for (const auto& key : settled) {
        toasts_.withdraw(key);
        log::debug(kNotifyTarget, "toast withdrawn: its prompt is settled", {{"session_id", key}});
    }
}

// ---- remote alert --------------------------------------------------------

void show_remote_alert(platform::ToastService& toasts, const std::optional<WindowProbe>& remote_window,
                       std::string_view computer_name, const json::Value& alert, const fs::path& data_dir) {
    if (remote_window) {
        // Turns a missing query into a failed answer; calling an empty `std::function` would
        // throw.
        auto ask = [](const std::function<Result<bool>()>& q) -> Result<bool> {
            if (!q) return err("no answer");
            return q();
        };
        // Each question is asked only if the one before it was answered yes. A window that is
        // hidden, unfocused or cannot answer either of these two does not hold the toast back.
        auto visible = ask(remote_window->is_visible);
        if (visible.ok() && *visible) {
            auto focused = ask(remote_window->is_focused);
            if (focused.ok() && *focused) {
                auto minimized = ask(remote_window->is_minimized);
                // A window that cannot say whether it is minimized is taken as
                // showing the alert already.
                if (!minimized.ok() || !*minimized) return;
            }
        }
    }

    // These defaults stand when the alert is not an object, or a member is missing or not a
    // string; title and body are judged separately.
    std::string title = "Tallyhand";
    std::string body;
    if (alert.is_object()) {
        if (auto it = alert.find("title"); it != alert.end() && it->is_string()) title = it->get<std::string>();
        if (auto it = alert.find("body"); it != alert.end() && it->is_string()) body = it->get<std::string>();
    }
    platform::BuilderToast b{std::move(title), std::move(body), "on " + std::string(computer_name),
                             app_toast_icon(data_dir), std::nullopt};
    // No activation callback is passed, so a click on this toast emits no toast-clicked event.
    auto shown = toasts.show_builder(kToastAppId, b, nullptr);
    if (!shown.ok()) log::warn(kNotifyTarget, "remote alert toast failed (R-68)", {{"error", shown.error()}});
}

}  // namespace tallyhand::app
