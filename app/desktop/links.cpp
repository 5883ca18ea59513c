/*
 * Turns links, toast clicks and later launches into actions, and decides which URLs a window may
 * load. Arguments pass through the link parsers; a match starts a thread for a jump or session
 * action, or posts a window request to the main thread, and a failed action falls back to the
 * popup. Launches from other copies come in through the single-instance claim to the router, which
 * keeps them until `attach` supplies a host. The navigation guard compares origins and sends
 * foreign web pages to the desktop's browser.
 */
#include "app/desktop/links.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>

#include "app/data/statusline.hpp"
#include "app/data/log_target.hpp"
#include "core/common/echo.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/thread.hpp"
#include "platform/launch.hpp"
#include "platform/registry.hpp"
#include "platform/single_instance.hpp"

namespace tallyhand::app {
namespace {

constexpr std::string_view kScheme = "tallyhand";

// Launchers quote arguments in different ways; a link may arrive with blanks
// around it or wrapped in double quotes.
std::string_view normalise(std::string_view text) {
    // Blanks go first so that surrounding quotes are at the ends when the loops look for them.
    // Text made only of quotes ends up empty, which no parser accepts.
    text = text::trim(text);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

// What follows "tallyhand://", for a link of our scheme (in any case).
std::optional<std::string_view> after_scheme(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    if (!text::iequals_ascii(text.substr(0, sep), kScheme)) return std::nullopt;
    // The result is a view into the caller's text, valid only as long as that text is. `id_after`
    // makes the owned copy that leaves the parsers.
    return text.substr(sep + 3);
}

// Trailing slashes are dropped before the check, so `session/<id>/` and `session/<id>` give the
// same id. Lowering the case afterwards gives one spelling per session. Unlike the scheme, the
// prefix must match in exact case.
std::optional<std::string> id_after(std::string_view rest, std::string_view prefix) {
    if (!rest.starts_with(prefix)) return std::nullopt;
    std::string_view id = rest.substr(prefix.size());
    while (!id.empty() && id.back() == '/') id.remove_suffix(1);
    if (!is_valid_session_id(id)) return std::nullopt;
    return text::ascii_lower(id);
}

void post(const LinkHost& host, std::function<void()> task) {
    // A shell that is shutting down refuses tasks; there is nobody left to tell.
    if (host.post_to_main) (void)host.post_to_main(std::move(task));
}

// The action runs on its own thread because it may take a while, and only its failure reaches the
// person, as the popup. The popup request goes through `post` since windows are handled on the
// main thread. Both lambdas copy `host`, so neither depends on the caller's object still existing.
void start_toast_action(const LinkHost& host, ToastActionLink link) {
    log::info(kTarget, "toast action", {{"session", link.session_id}, {"action", link.action}});
    auto started = host.start_thread("tallyhand-toast-action", [host, link] {
        auto r = host.run_session_action(link.action, link.session_id);
        if (r) return;
        log::warn(kTarget, "toast action failed; opening the popup",
                  {{"session", link.session_id}, {"action", link.action}, {"error", r.error()}});
        post(host, [host] { (void)host.show_popup(); });
    });
    if (!started) log::warn(kTarget, "failed to start a toast action", {{"error", started.error()}});
}

}  // namespace

// The error covers only a thread that could not start; once detached, nothing reports how `body`
// ended. Nobody joins the thread either, so `body` must own whatever it uses.
Result<void> LinkHost::start_detached_thread(std::string name, std::function<void()> body) {
    auto t = spawn_named(std::move(name), std::move(body));
    if (!t) return err(t.error());
    t->detach();
    return {};
}

void LinkHost::sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// ---- link grammar ------------------------------------------------------------

std::optional<std::string> parse_session_link(std::string_view text) {
    auto rest = after_scheme(normalise(text));
    if (!rest) return std::nullopt;
    return id_after(*rest, "session/");
}

std::optional<ToastActionLink> parse_toast_action_link(std::string_view text) {
    auto rest = after_scheme(normalise(text));
    if (!rest) return std::nullopt;
    if (rest->starts_with("wake/")) {
        if (auto id = id_after(*rest, "wake/")) return ToastActionLink{"wake", *id};
        return std::nullopt;
    }
    if (auto id = id_after(*rest, "compact/")) return ToastActionLink{"compact", *id};
    return std::nullopt;
}

bool is_ask_link(std::string_view text) { return text::iequals_ascii(normalise(text), "tallyhand://ask"); }

// Builds `"program" <option> "folder" "%1"`, leaving out the option and folder when `data_folder`
// is empty. The desktop puts the clicked link in place of `%1`; the quotes around it keep the link
// a single argument.
std::string session_link_open_command(std::string_view program_path, std::string_view data_folder) {
    std::string out = platform::quote_command_arg(program_path) + ' ';
    if (!data_folder.empty()) {
        out += kDataDirOption;
        out += ' ';
        out += platform::quote_command_arg(data_folder);
        out += ' ';
    }
    out += "\"%1\"";
    return out;
}

// ---- handlers ----------------------------------------------------------------

void spawn_jump_thread(const LinkHost& host, std::string session_id) {
    auto started = host.start_thread("tallyhand-jump", [host, id = std::move(session_id)] {
        auto r = host.jump_to_session(id);
        if (r) return;
        log::warn(kTarget, "jump failed; opening the popup", {{"session", id}, {"error", r.error()}});
        post(host, [host] {
            if (auto shown = host.show_popup(); !shown)
                log::warn(kTarget, "failed to open popup after a failed jump", {{"error", shown.error()}});
        });
    });
    if (!started) log::warn(kTarget, "failed to spawn jump thread", {{"error", started.error()}});
}

// One launch leads to one action. Each kind of link is sought through all arguments before the
// next kind, so a session link wins over a toast action that stands earlier in the list, and both
// win over an ask link. Without any link, the launch is taken as a wish to see the popup.
void handle_second_instance(const LinkHost& host, const std::vector<std::string>& args, std::string_view /*cwd*/) {
    for (const auto& a : args) {
        if (auto id = parse_session_link(a)) {
            log::info(kTarget, "session link opened", {{"session", *id}});
            spawn_jump_thread(host, *id);
            return;
        }
    }
    for (const auto& a : args) {
        if (auto link = parse_toast_action_link(a)) {
            start_toast_action(host, std::move(*link));
            return;
        }
    }
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return is_ask_link(a); })) {
        log::info(kTarget, "ask link opened");
        post(host, [host] {
            if (auto r = host.show_ask_window(); !r)
                log::warn(kTarget, "failed to show the ask window from a link", {{"error", r.error()}});
        });
        return;
    }
    log::info(kTarget, "second instance launched; surfacing the existing window");
    post(host, [host] {
        if (auto r = host.show_popup(); !r)
            log::warn(kTarget, "failed to surface popup for second instance", {{"error", r.error()}});
    });
}

// The first two handlers hold their own copy of `host`, so they may outlive the one passed in.
// Posting goes through `post`, which drops the task when the host has no `post_to_main`.
ToastClickHandlers toast_click_handlers(const LinkHost& host) {
    ToastClickHandlers h;
    h.spawn_jump = [host](std::string id) { spawn_jump_thread(host, std::move(id)); };
    h.post_to_main = [host](std::function<void()> task) { post(host, std::move(task)); };
    h.show_prompt = host.show_prompt;
    h.show_popup = host.show_popup;
    return h;
}

// Three outcomes: an empty optional when no argument is a session link, the id when the delayed
// jump was scheduled, and an error when its thread could not start. The id says nothing about
// whether the jump worked, as that is known only later.
Result<std::optional<std::string>> start_startup_link(const LinkHost& host, const std::vector<std::string>& args) {
    std::optional<std::string> id;
    // Starts at 1 because the first argument is the program itself. The loop stops at the first
    // valid link, so later ones are ignored.
    for (std::size_t i = 1; i < args.size() && !id; ++i) id = parse_session_link(args[i]);
    if (!id) return std::optional<std::string>{};
    log::info(kTarget, "started from a session link", {{"session", *id}});
    auto started = host.start_thread("", [host, id = *id] {
        // The wait happens on this extra thread, so the start itself is not held up by it.
        host.sleep(kStartupLinkDelay);
        spawn_jump_thread(host, id);
    });
    if (!started) return err("could not start the session link thread: " + started.error());
    return id;
}

// ---- second launch -----------------------------------------------------------

HandoverRouter::HandoverRouter() : state_("handover", LockId::handover) {}

// Handling only starts threads and posts tasks, so doing it under the lock
// costs nothing and keeps hand-overs in arrival order across `attach`.
void HandoverRouter::deliver(std::vector<std::string> args, std::string cwd) {
    auto s = state_.lock();
    if (!s->host) {
        s->waiting.emplace_back(std::move(args), std::move(cwd));
        return;
    }
    handle_second_instance(*s->host, args, cwd);
}

void HandoverRouter::attach(LinkHost host) {
    auto s = state_.lock();
    s->host = std::move(host);
    // Launches that came in before the host was known are replayed oldest first, still under the
    // lock, so a new one cannot overtake them. Clearing the list keeps a second `attach` from
    // replaying them again.
    for (auto& [args, cwd] : s->waiting) handle_second_instance(*s->host, args, cwd);
    s->waiting.clear();
}

void HandoverRouter::set_address(std::string address) { state_.lock()->address = std::move(address); }

std::string HandoverRouter::address() { return state_.lock()->address; }

void HandoverRouter::set_window_check(std::function<std::optional<std::string>()> check) {
    state_.lock()->window_check = std::move(check);
}

// The answer is the address alone, or the address, a line break and the trouble found by the
// window check. `handed_over_line` splits it at the first line break, so the address must not
// contain one.
std::string HandoverRouter::answer() {
    std::string address;
    std::function<std::optional<std::string>()> check;
    {
        // Both values are copied in this block so that the lock is released at its end, before the
        // check runs.
        auto s = state_.lock();
        address = s->address;
        check = s->window_check;
    }
    // Asked outside the lock: it touches the disk.
    if (auto trouble = check ? check() : std::nullopt) return address + "\n" + *trouble;
    return address;
}

std::string handed_over_line(std::string_view answer) {
    const auto cut = answer.find('\n');
    // Without a line break `cut` is `npos`, and `substr` then yields the whole answer as the
    // address.
    const std::string_view address = answer.substr(0, cut);
    std::string why;
    if (cut != std::string_view::npos) {
        // Said by this user's running copy, but printed to a terminal: no
        // control character gets through.
        for (char c : answer.substr(cut + 1))
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) why += c;
        why = text::echo_value(why);
    }
    std::string line = "Tallyhand is already running";
    line += why.empty() ? "." : ", but its window could not be opened. " + why;
    // The address comes from another process, so it is printed only when it has the form of a
    // local page; otherwise the sentence simply leaves it out.
    if (is_own_page_address(address)) line += " Open " + std::string(address) + " in a browser to use it.";
    return line + "\n";
}

// Only the literal loopback prefix with a port is accepted, followed by a small set of plain
// characters. Blanks, quotes, `%`, `?`, `@` and control characters all make the answer false, so
// the address can stand in a printed sentence as it is.
bool is_own_page_address(std::string_view address) {
    if (!address.starts_with("http://127.0.0.1:")) return false;
    for (char c : address) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                           c == '/' || c == '.' || c == '#' || c == '-' || c == '_';
        if (!plain) return false;
    }
    return true;
}

std::unique_ptr<platform::SingleInstance> make_single_instance(const std::filesystem::path& data_dir,
                                                               const Environment& env, const UserTempDir& temp) {
    // The private runtime folder is preferred for the hand-over; where there is none, the user's
    // temporary folder takes its place.
    auto runtime = platform::private_runtime_dir(env);
    return platform::make_single_instance(std::string(kSingleInstanceId), data_dir, runtime ? *runtime : temp.path(),
                                          {own_name("running.lock"), own_name("running.socket")});
}

Result<LaunchRole> claim_instance(platform::SingleInstance& instance, const std::vector<std::string>& args,
                                  std::shared_ptr<HandoverRouter> router, platform::ClaimedCallback on_claimed) {
    std::error_code ec;
    // With the error code, a working directory that cannot be read gives an empty path instead of
    // an exception, and the launch goes on.
    platform::Handover mine{args, std::filesystem::current_path(ec).string()};
    auto role = instance.claim(
        mine, [router](platform::Handover h) { router->deliver(std::move(h.args), std::move(h.cwd)); },
        [router] { return router->answer(); }, std::move(on_claimed));
    if (!role) return err(role.error());
    switch (*role) {
        case platform::InstanceRole::handed_over:
            return LaunchRole::handed_over;
        case platform::InstanceRole::unreachable:
            return LaunchRole::unreachable;
        case platform::InstanceRole::primary:
            break;
    }
    return LaunchRole::primary;
}

// Both paths and the holder's name pass through `echo_value` before they enter the sentence. An
// empty `holder` means the other user's name is not known, and the text then speaks of another
// user in general.
std::string unreachable_sentence(const std::filesystem::path& data_dir, const std::filesystem::path& runtime_dir,
                                 platform::Unreached why, const std::string& holder) {
    const std::string data = text::echo_value(data_dir.string());
    const std::string runtime = text::echo_value(runtime_dir.string());
    if (why == platform::Unreached::other_user) {
        const std::string who = holder.empty() ? std::string("another user of this computer")
                                               : "the user " + text::echo_value(holder) + ", not you,";
        // Only the folder's owner or the administrator can change who may
        // write in it; what the person can do is start the copy again (its
        // start replaces the socket where it may) and say who is in the way.
        return "Tallyhand is already running on the data folder " + data + ", but " + who + " holds the socket in " +
               runtime + " where it takes later starts, so this start ends here and hands that user nothing. Quit "
               "the running Tallyhand from its tray menu and start it again. If a later start is refused like this "
               "again, tell the administrator of this computer that " +
               (holder.empty() ? std::string("another user") : text::echo_value(holder)) + " can put files in " +
               runtime + ".";
    }
    return "Tallyhand is already running on the data folder " + data +
           " but did not answer at its hand-over socket in " + runtime +
           ", so this start ends here. Try again in a moment.";
}

// ---- navigation guard ----------------------------------------------------------

namespace {

// A web view drops leading and trailing controls and blanks and every tab and
// line break before it reads a URL; we read it the same way, so a URL cannot
// look like ours to us and like another to the web view.
std::string clean_url(std::string_view url) {
    // The cast matters where `char` is signed: bytes from 0x80 up would be negative, count as
    // blanks, and be trimmed from the ends of the URL.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
    std::string out;
    out.reserve(url.size());
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

std::optional<std::string> scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto s = url.substr(0, colon);
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(s[0])) return std::nullopt;
    for (char c : s) {
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return text::ascii_lower(s);
}

std::optional<unsigned> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80u;
    if (scheme == "https" || scheme == "wss") return 443u;
    return std::nullopt;
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view raw) {
    const std::string url = clean_url(raw);
    auto scheme = scheme_of(url);
    if (!scheme) return std::nullopt;
    std::string_view rest = std::string_view(url).substr(scheme->size() + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    // Web views treat "\" like "/" in web URLs, so it ends the authority too.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    // "http://127.0.0.1@elsewhere/" names elsewhere; user information never
    // counts as ours.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host = authority;
    std::string_view port;
    // A bracketed host contains colons itself, so the port is sought only after the closing
    // bracket: `[::1]:8080` splits into `[::1]` and 8080. Anything but a colon after the bracket
    // is refused.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        // Splitting at the last colon leaves any earlier one in the host, where the character
        // check below refuses it: `a:b:80` gives the host `a:b` and no origin.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    // Percent escapes, other punctuation and non-ASCII letters all change under
    // host parsing; rather than guess what they become, such hosts are not
    // matched at all.
    const bool bracketed = host.front() == '[';
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        const bool edge = bracketed && (i == 0 || i + 1 == host.size());
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || (bracketed && c == ':') || edge;
        if (!ok) return std::nullopt;
    }

    UrlOrigin o{*scheme, text::ascii_lower(host), default_port(*scheme)};
    if (!port.empty()) {
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checked after every digit, so `value` is at most 65535 before the next
            // multiplication and cannot overflow however long the port is. Leading zeros do no
            // harm: `0080` gives 80.
            if (value > 65535) return std::nullopt;
        }
        o.port = value;
    }
    return o;
}

// True only for http and https URLs outside our origin. If either origin cannot be read, a web URL
// counts as external, so doubt leads to the browser and not into the window.
bool is_external_url(std::string_view url, std::string_view own_origin) {
    auto scheme = scheme_of(clean_url(url));
    if (!scheme || !is_web_scheme(*scheme)) return false;
    const auto mine = url_origin(own_origin);
    const auto theirs = url_origin(url);
    return !(mine && theirs && *mine == *theirs);
}

void open_external_link(platform::Launcher& launcher, std::string_view url) {
    // The opener may start and then fail (no browser set): that is heard too.
    auto ended = [](Result<void> outcome) {
        if (!outcome) log::warn(kTarget, "failed to open a link in the browser", {{"error", outcome.error()}});
    };
    if (auto r = launcher.open_with_desktop(url, ended); !r)
        log::warn(kTarget, "failed to open a link in the browser", {{"error", r.error()}});
}

// True lets the window load the URL; false stops it, whether or not a browser was asked to open
// the page. An unreadable `own_origin` matches nothing, so then no URL loads. The browser gets the
// cleaned URL, the same text that the scheme and origin were judged on.
bool open_external_link_guard(std::string_view url, std::string_view own_origin, platform::Launcher& launcher) {
    const auto mine = url_origin(own_origin);
    const auto theirs = url_origin(url);
    if (mine && theirs && *mine == *theirs) return true;
    // Anything that is not one of our pages must never load in a window that
    // can call the application's commands: web pages go to the browser, and
    // every other kind of URL (files, data, scripts) goes nowhere.
    if (is_external_url(url, own_origin)) open_external_link(launcher, clean_url(url));
    return false;
}

}  // namespace tallyhand::app
