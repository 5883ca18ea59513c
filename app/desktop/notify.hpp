#pragma once
// Toasts: the Notifier that decides whether a toast is shown and words it, the
// toast document and its delivery routes, the two embedded toast icons, the
// remote alert toast, and what a click on a toast turns into.
//
// Everything that tells the user something through a toast goes through one
// Notifier, so the 10 s throttle and the "popup in front" rule hold for every
// caller alike.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/data/data_dir.hpp"
#include "app/data/log_target.hpp"
#include "app/desktop/phone_feed.hpp"
#include "core/common/clock.hpp"
#include "core/common/environment.hpp"
#include "core/common/json_fwd.hpp"
#include "core/common/result.hpp"
#include "core/common/sync.hpp"
#include "platform/toast.hpp"

namespace tallyhand::app {

// The application user model id under which every toast is shown.
inline constexpr std::string_view kToastAppId = "com.mossfield.tallyhand";
inline constexpr std::string_view kToastClickedEvent = "keelson://toast-clicked";
inline constexpr const char* kFakeNotifierEnv = "TALLYHAND_FAKE_NOTIFIER";
inline constexpr const char* kFakeNotifierFile = own_name("notifier-calls.jsonl");
inline constexpr const char* kToastIconsFolder = own_name("toast-icons");

// ---- kinds and requests --------------------------------------------------

enum class ToastKind : std::uint8_t { Idle = 0, Attention = 1, Ask = 2, Reminder = 3, Cachecold = 4 };

// "idle", "attention", "ask", "reminder", "cachecold".
std::string_view to_text(ToastKind kind);
// Exactly one of the five words; anything else is none.
std::optional<ToastKind> toast_kind_from_text(std::string_view word);
// A JSON string holding one of the five words, or the one-member object form
// of an enumeration ({"idle": null}); anything else is none.
std::optional<ToastKind> toast_kind_from_json(const json::Value& v);

struct ToastRequest {
    std::string key;                            // session id, or the id of the prompt or notice
    std::string name;                           // title prefix: project label, session label or "Agent"
    std::string message;                        // raw event text; its use depends on the kind
    std::optional<std::string> assistant_text;  // idle only
    ToastKind kind = ToastKind::Idle;
    bool operator==(const ToastRequest&) const = default;
};

// The worded toast.
struct ToastTexts {
    std::string title;
    std::string body;
    std::string sound;                 // a Windows notification sound name
    bool body_from_assistant = false;  // "bodySource": "assistant" / "fallback"
    bool operator==(const ToastTexts&) const = default;
};

ToastTexts toast_texts(const ToastRequest& request);

// ---- the toast document --------------------------------------------------

struct ToastAction {
    std::string label;
    std::string link;
    bool operator==(const ToastAction&) const = default;
};

// The key as it goes into a link: lower-cased when it is a session id (1 to 64
// characters, each an ASCII hex digit or "-"), none otherwise.
std::optional<std::string> link_session_id(std::string_view key);
// "tallyhand://ask" for questions, the session link for a session id, else
// "tallyhand://open".
std::string toast_launch_link(const ToastRequest& request);
// "Wake cache" and "Compact" for cache warnings about a session id; else none.
std::vector<ToastAction> toast_actions(const ToastRequest& request);
// The audio source for a sound name; none for "Default" and for names that are
// not plain ASCII letters and digits.
std::optional<std::string> toast_audio_source(std::string_view sound);
// Replaces & < > " ' by their predefined entities (an existing entity is
// escaped again).
std::string xml_escape(std::string_view text);
// The one-line toast document whose click and buttons are tallyhand:// links.
// `icon` is the icon file's path as text, when there is one.
std::string toast_document(const ToastRequest& request, std::string_view title, std::string_view body,
                           std::string_view sound, const std::optional<std::string>& icon);

// ---- toast icons ---------------------------------------------------------

std::span<const unsigned char> app_icon_png();
std::span<const unsigned char> alert_icon_png();

// 64-bit FNV-1a over the bytes.
std::uint64_t fnv1a64(std::span<const unsigned char> bytes);
// stem + "-" + the upper 32 bits of fnv1a64 as eight lower-case hex digits + ".png".
std::string toast_icon_file_name(std::string_view stem, std::span<const unsigned char> bytes);
// Writes the icon under its content-derived name in `folder` unless it is
// there already, removes older files of the same stem, and returns the path;
// none when the folder or the file cannot be made.
std::optional<std::filesystem::path> ensure_toast_icon(const std::filesystem::path& folder, std::string_view stem,
                                                       std::span<const unsigned char> bytes);
std::filesystem::path toast_icons_dir(const std::filesystem::path& data_dir);  // "toast-icons" in it
std::optional<std::filesystem::path> alert_toast_icon(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> app_toast_icon(const std::filesystem::path& data_dir);

// ---- clicks --------------------------------------------------------------

// Emits an application-wide event (to every window and in-process listener).
// Supplied by the desktop shell; an empty one drops the event.
using EmitEvent = std::function<void(std::string_view event, std::string_view payload)>;

struct ToastClickPayload {
    ToastKind kind = ToastKind::Idle;
    std::string session_id;  // the request's key, unchanged
    bool operator==(const ToastClickPayload&) const = default;
};

// {"kind":"…","sessionId":"…"}
std::string encode_toast_click(const ToastClickPayload& payload);
// Both members required, a kind outside the five names or a wrong JSON type
// make it unreadable; other members are ignored.
std::optional<ToastClickPayload> read_toast_click_payload(std::string_view text);

// The builder route's activation callback: emits keelson://toast-clicked with
// the captured kind and key. The platform's activation arguments are ignored.
void emit_toast_clicked(const EmitEvent& emit, ToastKind kind, const std::string& key,
                        std::string_view activation_arguments);

// What the listener of keelson://toast-clicked needs of the application.
struct ToastClickHandlers {
    std::function<void(std::string session_id)> spawn_jump;  // starts the jump thread
    std::function<void(std::function<void()> task)> post_to_main;
    // Opens the ask window on one prompt ("p:<id>" or "a:<id>").
    std::function<Result<void>(const std::string& prompt)> show_prompt;
    std::function<Result<void>()> show_popup;
};

// The prompt a toast names, as the ask window knows it: "a:<id>" for a
// question's toast, "p:<id>" for a permission prompt's; none for any other.
std::optional<std::string> toast_prompt(const ToastClickPayload& click);

// Listener of keelson://toast-clicked: a prompt's toast (a question's, or a
// permission prompt's) opens the ask window on that prompt, reminders and
// unreadable payloads the popup, every other kind jumps to the session. The
// id must be a session id before it reaches a jump (it is lower-cased as a
// link's is); a notice's key opens the popup instead.
void on_toast_clicked(std::string_view payload, const ToastClickHandlers& handlers);

// ---- the notifier --------------------------------------------------------

// `TALLYHAND_FAKE_NOTIFIER` is exactly "1": toasts are recorded, not shown.
bool records_toasts(const Environment& env);

// Where the notifier writes: the data folder (toast icons, the test-mode
// record), and whether it records toasts instead of showing them.
struct NotifierOutput {
    std::filesystem::path data_dir;
    bool record_only = false;
    // The data folder as the start held it (none in tests that do not): once
    // another folder stands at its path, toasts take nothing from there and
    // put nothing there.
    std::shared_ptr<const HeldDataFolder> held;
};

// The key of a permission prompt's toast: this, then the prompt's id.
inline constexpr std::string_view kPermToastPrefix = "perm-";

class Notifier {
public:
    static constexpr std::chrono::milliseconds kThrottleInterval{10'000};

    // `emit_event` carries builder-route clicks back to the application;
    // `feeds` take a copy of each toast shown for the phone link, and keep
    // the prompts' ones for the devices that were away.
    Notifier(platform::ToastService& toasts, EmitEvent emit_event, NotifierOutput output, PhoneFeeds& feeds);
    // The same with injected clocks (tests).
    Notifier(platform::ToastService& toasts, EmitEvent emit_event, NotifierOutput output,
             const MonotonicClock& monotonic, const Clock& wall, PhoneFeeds& feeds);

    // `suppress`: the popup is on screen and in front. `id`: recorded in test
    // mode only. True when the toast went on to be shown (whatever became of
    // the delivery), false when it was suppressed or throttled.
    bool notify_toast(const ToastRequest& request, bool suppress, const std::optional<std::string>& id = std::nullopt);
    bool notify_text(ToastKind kind, std::string_view key, std::string_view name, std::string_view message,
                     bool suppress);

    // Words the toast, sends the phone alert, then records it (test mode) or
    // delivers it. Failures are logged.
    void show_toast(const ToastRequest& request, const std::optional<std::string>& id);
    // Document route, then builder route, then the shell's notification.
    void deliver_toast(const ToastRequest& request, std::string_view title, std::string_view body,
                       std::string_view sound);

    std::chrono::milliseconds throttle_interval() const { return kThrottleInterval; }

    // Takes down the toasts of prompts that are no longer pending (answered,
    // cancelled, timed out or gone with their session). `pending`: the keys
    // of the prompts still waiting, as their toasts carry them (an ask's id,
    // "perm-" and a permission prompt's id).
    void withdraw_settled(const std::set<std::string>& pending);

private:
    platform::ToastService& toasts_;
    EmitEvent emit_event_;
    const NotifierOutput output_;
    const MonotonicClock& monotonic_;
    const Clock& wall_;
    PhoneFeeds& feeds_;
    Mutex<std::map<std::pair<std::string, ToastKind>, std::uint64_t>> throttle_{"throttle mutex",
                                                                                LockId::notify_throttle};
    // The keys of prompt toasts on screen, as far as we know.
    Mutex<std::set<std::string>> prompt_toasts_{"prompt toasts mutex", LockId::notify_prompt_toasts};
};

// The alert text sent to paired phones for one shown toast: compact JSON with
// its members in ascending order of their names.
std::string phone_alert_text(ToastKind kind, std::string_view key, std::string_view title, std::string_view body,
                             std::uint64_t at_ms);

// One notifier-calls.jsonl line (without the newline).
std::string fake_notifier_line(const ToastRequest& request, const ToastTexts& texts, std::uint64_t at_ms,
                               const std::optional<std::string>& id);

// ---- remote alert --------------------------------------------------------

// Answers about one window; each query fails when the shell cannot answer.
struct WindowProbe {
    std::function<Result<bool>()> is_visible;
    std::function<Result<bool>()> is_focused;
    std::function<Result<bool>()> is_minimized;
};

// The toast for an alert from the PC this one follows. `remote_window` is the
// window "remote" when it exists: while it is visible, focused and not
// minimized the alert is already in view and no toast is shown.
void show_remote_alert(platform::ToastService& toasts, const std::optional<WindowProbe>& remote_window,
                       std::string_view computer_name, const json::Value& alert, const std::filesystem::path& data_dir);

}  // namespace tallyhand::app
