#pragma once
// `tallyhand://` links and second launches.
//
// A toast button, a toast body or any other launcher points at a session with
// a `tallyhand://` link; the desktop turns that into a fresh start of the
// program with the link as its argument. Only one copy runs, so a later start
// hands its arguments to the running one and ends, and the running one decides
// here what to do with them. The same module serves the toast-clicked
// listener's jumps and windows, starts the jump for a session link given at first start, and keeps pages
// other than our own out of the program's windows.
//
// Nothing here touches a window: window work is posted to the UI thread, and
// jumps and toast actions run on short-lived threads of their own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/data_dir.hpp"
#include "app/desktop/notify.hpp"
#include "core/common/result.hpp"
#include "core/common/sync.hpp"
#include "platform/single_instance.hpp"

namespace tallyhand::platform {
class Launcher;
}  // namespace tallyhand::platform

namespace tallyhand::app {

// The application's identifier, which names our single instance.
inline constexpr std::string_view kSingleInstanceId = "com.mossfield.tallyhand";

// How long a session link given at first start waits before the jump, so the
// engine has had a moment to discover the session.
inline constexpr std::chrono::milliseconds kStartupLinkDelay{3000};

// What the link handlers need of the running application. The desktop shell
// fills these in when it builds its windows. Every member may be called from
// any thread, except `show_popup`, `show_ask_window` and `show_prompt`, which
// run only inside tasks given to `post_to_main`. Threads keep their own copy
// of the host.
struct LinkHost {
    // Queues a task for the UI thread; false when it could not be queued.
    std::function<bool(std::function<void()>)> post_to_main;
    std::function<Result<void>()> show_popup;
    std::function<Result<void>()> show_ask_window;
    // The ask window on one prompt ("p:<id>" or "a:<id>"), as its toast's
    // click asks.
    std::function<Result<void>(const std::string& prompt)> show_prompt;
    // The terminal jump; the error sentence when it did not happen.
    std::function<Result<void>(const std::string& session_id)> jump_to_session;
    // "wake" or "compact" typed into a session (or a background compaction).
    std::function<Result<void>(const std::string& action, const std::string& session_id)> run_session_action;
    // Starts a detached thread (unnamed when the name is empty); the OS's
    // reason when none starts.
    std::function<Result<void>(std::string name, std::function<void()> body)> start_thread = start_detached_thread;
    // How the start-up link thread waits before its jump.
    std::function<void(std::chrono::milliseconds)> sleep = sleep_for;

    static Result<void> start_detached_thread(std::string name, std::function<void()> body);
    static void sleep_for(std::chrono::milliseconds d);
};

// ---- link grammar ----------------------------------------------------------

// The session id of a `tallyhand://session/<id>` link, lower-cased. The scheme's
// case is ignored, the "session/" prefix's is not; white space, surrounding
// double quotes and trailing slashes are dropped; the id must be 1 to 64 ASCII
// hexadecimal digits or "-".
std::optional<std::string> parse_session_link(std::string_view text);

struct ToastActionLink {
    std::string action;  // "wake" or "compact"
    std::string session_id;
    bool operator==(const ToastActionLink&) const = default;
};
// `tallyhand://wake/<id>` or `tallyhand://compact/<id>`, with the id rules above.
std::optional<ToastActionLink> parse_toast_action_link(std::string_view text);

// Exactly `tallyhand://ask` (any case), after the same clean-up.
bool is_ask_link(std::string_view text);

// The command the registry stores for the scheme: "<program>" "%1"; with a
// data folder of its own, "<program>" --data-dir "<folder>" "%1", so that a
// link reaches the copy running on that folder. Each path is quoted by the
// rules Windows programs read their command lines with
// (`platform::quote_command_arg`), so a folder name with a quotation mark
// reaches the program whole.
std::string session_link_open_command(std::string_view program_path, std::string_view data_folder = {});

// The launch option that names the data folder; only as the first argument.
inline constexpr std::string_view kDataDirOption = "--data-dir";

// ---- handlers --------------------------------------------------------------

// Starts "tallyhand-jump" for the session. The jump's error opens the popup.
void spawn_jump_thread(const LinkHost& host, std::string session_id);

// The running instance's answer to a later start: the first session link
// wins, then the first wake or compact link, then the ask link; anything else
// brings the popup forward. `args` starts with the program path; `cwd` is
// not used. Never blocks on the jump or the action.
void handle_second_instance(const LinkHost& host, const std::vector<std::string>& args, std::string_view cwd);

// What the toast-clicked listener (`on_toast_clicked`, with the toasts) needs,
// served by the same host: jumps start "tallyhand-jump" as links do.
ToastClickHandlers toast_click_handlers(const LinkHost& host);

// A session link among the arguments after the program path at first start:
// logs "started from a session link" and starts a thread that waits
// `kStartupLinkDelay` and then starts the jump. Gives the session id it acted
// on (none when there was no session link), or an error when the thread could
// not be started, which the caller treats as fatal.
Result<std::optional<std::string>> start_startup_link(const LinkHost& host, const std::vector<std::string>& args);

// ---- second launch ---------------------------------------------------------

// Carries hand-overs from the single-instance listener to the link handlers.
// A later start may arrive before the windows exist; its arguments wait here
// until the host is attached and are then handled in arrival order.
class HandoverRouter {
public:
    HandoverRouter();
    void deliver(std::vector<std::string> args, std::string cwd);
    void attach(LinkHost host);
    // The address the running copy is reached at, which every later start
    // is told; empty until the pages are served.
    void set_address(std::string address);
    std::string address();
    // Why the popup cannot be opened now (a sentence), asked as a later start
    // is answered; none when it can.
    void set_window_check(std::function<std::optional<std::string>()> check);
    // What a later start is told: the address, and on a line of its own why
    // the popup could not be opened, when it could not.
    std::string answer();

private:
    struct State {
        std::optional<LinkHost> host;
        std::string address;
        std::function<std::optional<std::string>()> window_check;
        std::vector<std::pair<std::vector<std::string>, std::string>> waiting;
    };
    Mutex<State> state_;
};

// True for an address of our own page server ("http://127.0.0.1:<port>/…")
// made only of the characters such an address holds: safe to print to a
// terminal and to put into a page's markup.
bool is_own_page_address(std::string_view address);

// The line a later start prints from the running copy's answer
// (`HandoverRouter::answer`): where to find Tallyhand, and why its window did
// not open when it could not.
std::string handed_over_line(std::string_view answer);

// unreachable: a running copy holds this data folder but did not answer.
enum class LaunchRole { primary, handed_over, unreachable };

// This machine's single-instance facility for a data folder: the folder's
// running lock decides, and the running copy's hand-over socket lives in the
// user's runtime folder when that is private, else in `temp` (the user's
// private temporary folder, a fresh one when the usual name was taken), so
// an isolated copy (its own data folder) never hands over to the user's real
// one.
std::unique_ptr<platform::SingleInstance> make_single_instance(const std::filesystem::path& data_dir,
                                                               const Environment& env, const UserTempDir& temp);

// Claims the single instance for this start (`args` is the whole argument
// list, program path first). As the primary, later starts go to `router`; a
// start that reached the running instance gets `handed_over` and should end
// with exit code 0; the instance's `answer()` is then the running copy's
// address (the router's). Later starts are told the router's address. When
// the facility cannot tell whether another copy runs on the folder, the error
// is the sentence that ends this start. `on_claimed` runs only in the start
// that becomes the primary, before later starts can reach it.
Result<LaunchRole> claim_instance(platform::SingleInstance& instance, const std::vector<std::string>& args,
                                  std::shared_ptr<HandoverRouter> router, platform::ClaimedCallback on_claimed = {});

// The sentence a later start ends with when the copy running on `data_dir`
// did not take its hand-over at `runtime_dir`, and what the person can do:
// wait for a copy that may still be starting, or, when another user (named
// by `holder`, as `SingleInstance::unreached_holder` names them) holds the
// socket there, start the running copy again, and tell whoever runs the
// computer should it happen again.
std::string unreachable_sentence(const std::filesystem::path& data_dir, const std::filesystem::path& runtime_dir,
                                 platform::Unreached why = platform::Unreached::no_answer,
                                 const std::string& holder = {});

// ---- navigation guard --------------------------------------------------------

// Scheme, host and port of a `scheme://host[:port]` URL, as a web view would
// compare them: scheme and host in ASCII lower case, the port filled in from
// the scheme's default (http 80, https 443) when absent or equal to it.
struct UrlOrigin {
    std::string scheme;
    std::string host;
    std::optional<unsigned> port;
    bool operator==(const UrlOrigin&) const = default;
};
// None for URLs without an authority, with user information, or with a host
// or port we cannot read with certainty.
std::optional<UrlOrigin> url_origin(std::string_view url);

// True for an http or https URL whose origin is not `own_origin`, the origin
// under which the web view serves our own pages.
bool is_external_url(std::string_view url, std::string_view own_origin);

// Hands the URL to the desktop's opener (the default browser); logs
// "failed to open a link in the browser" when that fails.
void open_external_link(platform::Launcher& launcher, std::string_view url);

// The navigation handler of our windows: our own pages load inside the window;
// any other http(s) page opens in the default browser and the window stays
// where it is; every other navigation is refused. True when the web view may
// navigate.
bool open_external_link_guard(std::string_view url, std::string_view own_origin, platform::Launcher& launcher);

}  // namespace tallyhand::app
