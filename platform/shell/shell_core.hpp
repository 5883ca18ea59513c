#pragma once
// Inside of the shell, shared by its source files (the loop, the pages, the
// application handle, windows and trays). Not for use outside platform/shell/.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/shell/invoke.hpp"
#include "platform/shell/log_target.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/shell_commands.hpp"
#include "platform/shell/shell_server.hpp"

namespace tallyhand::platform::detail {

// 64 hex digits from the system's random source; empty when it fails.
std::string random_secret();

// The start page and its script, and the page at "/" that trades the
// secret for the main window's link (shell_start_page.cpp).
extern const char* const kStartPageHtml;
extern const char* const kStartPageScript;
extern const char* const kMainPageHtml;
extern const char* const kMainPageScript;
// What every window's page runs before its modules (shell_start_page.cpp).
extern const char* const kShellScript;
// What the pages hear as the program ends.
inline constexpr const char* kQuitMessage = R"({"t":"quit"})";

// JSON text of a value; a value that cannot be written (invalid UTF-8) is an
// error sentence instead of an exception.
template <class J>
Result<std::string> json_text(const J& value) {
    try {
        return json::compact(value);
    } catch (const std::exception& e) {
        return err(std::string("The value cannot be written as JSON: ") + e.what());
    }
}

struct WindowState {
    std::uint64_t id = 0;
    WindowConfig config;
    PhysicalPosition position;  // outer
    PhysicalSize inner;
    double scale = 1.0;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool on_top = false;
    bool shown_once = false;
    bool destroyed = false;             // kept until its Destroyed event is delivered
    PhysicalPosition restore_position;  // before maximizing
    PhysicalSize restore_inner;
    std::vector<WindowEventHandler> handlers;
};

struct TrayState {
    TrayConfig config;
};

struct Failure {
    ShellOp op;
    std::string label;  // empty: every window
    std::string error;
};

struct PendingEvent {
    std::uint64_t window = 0;
    WindowEvent event;
};

struct Model {
    std::vector<Monitor> monitors;
    std::map<std::uint64_t, WindowState> windows;
    std::map<std::string, std::uint64_t, std::less<>> by_label;
    PhysicalPoint cursor;
    std::uint64_t foreground = 0;
    std::uint64_t next_id = 1;
    std::map<std::string, TrayState, std::less<>> trays;
    std::vector<Failure> failures;
};

// Blocking work of commands. The threads are detached: a body that blocks for
// long must never hold up the end of the process.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
    explicit WorkerPool(unsigned threads);
    Result<void> submit(std::function<void()> task);
    void stop();

private:
    void work();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    unsigned want_;
    unsigned started_ = 0;
    unsigned idle_ = 0;
    bool stopped_ = false;
};

class ShellCore;

// One call of a shell command, as its row's handler sees it.
struct ShellCall {
    std::uint64_t conn = 0;
    std::string label;  // the calling window
    std::string cmd;
    json::Value args;
    Responder responder;
    std::optional<Window> window;  // for rows that need a window
    WindowConfig config;           // that window's configuration
};

// A row of the shell's command table (shell_commands.cpp).
struct ShellCommandRow {
    std::string_view name;
    bool needs_window = false;
    bool main_thread = false;
    void (*handler)(ShellCore&, ShellCall&) = nullptr;
};

struct Connection {
    std::string label;  // empty for the start page
    bool start_page = false;
    std::map<std::uint64_t, std::string> listeners;  // page handler id -> event name
    // What the page last reported of its tab; nothing reported counts as out
    // of view.
    bool visible = false;
    bool focused = false;
};

class ShellCore : public std::enable_shared_from_this<ShellCore>, public ServerHooks {
public:
    ShellCore(AppContext ctx, std::vector<Monitor> monitors);
    ~ShellCore() override;

    AppContext ctx;
    InvokeHandler invoke_handler;
    std::function<Result<void>(const AppHandle&)> setup;

    AppHandle handle() { return AppHandle(shared_from_this()); }
    Window make_window(std::uint64_t id, std::string label) { return Window(shared_from_this(), id, std::move(label)); }
    Tray make_tray(std::string id) { return Tray(shared_from_this(), std::move(id)); }

    // --- main loop ---
    Result<void> post(std::function<void()> task);
    Result<void> post_sync(std::function<void()> task);
    bool on_main_thread() const;
    void request_exit(int code);
    Result<int> run();
    std::size_t run_pending();
    void set_main_thread(std::thread::id id);
    void shutdown();
    bool is_shut() const;

    // --- model ---
    std::mutex model_mu;
    Model model;
    // Fails with the injected error for `op` on `label` (empty: not a window
    // operation). Call with model_mu held.
    Result<void> injected(ShellOp op, std::string_view label) const;
    // Hands window events to the main thread. Call without model_mu.
    void dispatch(std::vector<PendingEvent> events);
    void deliver(const PendingEvent& ev);
    Result<Window> build_window_locked(const WindowConfig& config, std::vector<PendingEvent>& events);
    void destroy_locked(std::uint64_t id, std::vector<PendingEvent>& events);
    void focus_locked(std::uint64_t id, std::vector<PendingEvent>& events);
    void unfocus_all_locked(std::vector<PendingEvent>& events);
    void place_locked(WindowState& w, PhysicalPosition p, std::vector<PendingEvent>& events);
    void resize_locked(WindowState& w, PhysicalSize inner, std::vector<PendingEvent>& events);
    std::optional<Monitor> monitor_of_locked(const WindowState& w) const;
    std::optional<Monitor> monitor_at_locked(double x, double y) const;
    PhysicalSize outer_of(const WindowState& w) const;
    PhysicalRect default_tray_rect_locked() const;

    // --- events ---
    // `payload` is JSON text.
    Result<void> emit_all(std::string_view event, const Result<std::string>& payload);
    Result<void> emit_all(std::string_view event, const std::string& payload);
    Result<void> emit_label(std::string_view label, std::string_view event, const Result<std::string>& payload);
    std::uint64_t add_listener(std::string event, AppEventHandler handler);
    void remove_listener(std::uint64_t id);

    // --- values ---
    bool manage(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> state(std::type_index type);

    // --- pages ---
    // The start page's credential; each window's page has its own token.
    std::string secret;
    std::unique_ptr<PageServer> server;
    // Set when the shell serves pages: a window is then whatever its pages
    // show, so it is visible only while a connected page reports its tab in
    // view, and focused only while one reports the focus. The application's
    // show and focus become requests to the pages. Without pages the model
    // stands for native windows and follows the operations.
    bool windows_are_pages = false;
    std::string start_url() const;
    std::vector<std::string> connected_labels();
    bool label_connected(std::string_view label);
    // "<label>.<random>", made on first use and kept for the run; empty when
    // the system's random source fails.
    std::string window_token(const std::string& label);
    void add_start_action(std::string text, std::function<void(const AppHandle&)> run);
    void set_page_opener(AppHandle::PageOpener opener);
    std::string window_page_address(const std::string& label);
    // Brings the window's pages forward, or opens one through the opener when
    // none is connected: one opening per surfacing, and none while an opening
    // is under way and its page may still arrive (the opener still runs, or
    // the browser fetched the page less than kOpeningLimitMs ago, or the
    // opener ended well less than that ago), nor while a page whose
    // connection was cut may still come back (kPageReturnMs).
    // `for_person`: a person asked to see the window. Pages of it that are
    // not in front (a tab out of view, or a browser window behind others:
    // neither comes forward when asked) count as none, and a page cut off a
    // moment ago is not waited for; once the page opened in their place
    // connects, those the person has not turned back to are told to close,
    // so asking again and again leaves one tab, not one more each time.
    // The program's own surfacing (`for_person` false) never opens a window
    // whose pages went away while it was shown (the person closed the tab or
    // the browser): only a person's request, or a page of it connecting,
    // ends that, and a hide by the program forgets it.
    Result<void> surface(const std::string& label, bool for_person = false);
    Result<void> page_opening_outcome(const std::string& label, std::chrono::milliseconds limit);
    // The program shows the window (from now on its pages going away puts it
    // away), or hides it (what the person closed no longer matters: the next
    // showing is a fresh one).
    void program_shows(const std::string& label);
    void program_hides(const std::string& label);
    // Heard on the main thread when a window the program shows was put away
    // and no page of it came back within kPutAwayGraceMs (a reload).
    void set_put_away_listener(std::function<void(const AppHandle&, const std::string& label)> listener);
    static constexpr std::chrono::milliseconds kPutAwayGraceMs{2'000};
    // How long, at most, a person's request waits for an opener that still
    // runs while the browser has fetched nothing: far beyond any browser's
    // start, and short of keeping the window closed for the run.
    static constexpr std::uint64_t kOpenerStuckMs = 300'000;
    // The browser fetched a window's page: it is up, and the page on its way.
    void page_fetched(const std::string& label);
    // How long a window waits for the page it opened before a request opens
    // it again: a browser that closed while loading, or a handler that opens
    // nothing, must not keep the window closed for good. Counted from the
    // later of the opener's end and the browser's fetch of the page; while
    // the opener runs and nothing was fetched, the browser is still starting,
    // however long that takes.
    static constexpr std::uint64_t kOpeningLimitMs = 15'000;
    // How long a window whose page's connection was cut counts as having that
    // page: the page reconnects by itself within seconds, and opening another
    // over the person's work meanwhile would leave two tabs.
    static constexpr std::uint64_t kPageReturnMs = 30'000;
    std::shared_ptr<const MonotonicClock> clock;

    // ServerHooks
    HttpReply handle_http(const HttpRequestInfo& req) override;
    std::optional<SocketGrant> accept_socket(std::string_view token) override;
    void socket_opened(std::uint64_t id, SocketGrant grant) override;
    void socket_message(std::uint64_t id, std::string text) override;
    void socket_closed(std::uint64_t id, bool cleanly) override;

    std::shared_ptr<WorkerPool> pool;

    // The shell's own page commands, one row each (shell_commands.cpp).
    static const std::vector<ShellCommandRow>& command_rows();

private:
    // The event group's rows, which keep each page's listeners.
    static std::vector<ShellCommandRow> event_rows();
    void send_to_pages(std::string_view label_filter, bool all, std::string_view event, const std::string& payload);
    void reply(std::uint64_t conn, std::uint64_t call, bool ok, const std::string& text);
    void reply_value(std::uint64_t conn, std::uint64_t call, const json::Value& value);
    // The answer to a message that names no call it could go to: an error
    // result with a null id, so the sender hears why rather than nothing.
    void unreadable(std::uint64_t conn, const std::string& why);
    // A page's tab came into or out of view, or gained or lost the focus:
    // its window's state in the model follows.
    void page_window_state(std::uint64_t conn, const json::Value& msg);
    // The window's visibility and focus from what its connected pages last
    // reported (none connected: hidden and unfocused).
    void follow_pages(const std::string& label);
    void handle_plugin(std::uint64_t conn, std::uint64_t call, const std::string& label, const std::string& cmd,
                       const json::Value& args);
    // On the main thread: finds the row's window, then runs the row.
    void run_on_main(const ShellCommandRow& row, ShellCall& call);
    void handle_start_page(std::uint64_t conn, std::uint64_t call, const std::string& cmd, const json::Value& args);
    json::Value start_page_view();
    // The main window's page with its token ("/popup.html#popup.…"), or
    // null when there is none to link.
    json::Value main_page_link();
    // The page address with its token for a window, or empty.
    std::string window_href(const std::string& label, const std::string& url);
    HttpReply serve_asset(const HttpRequestInfo& req);

    mutable std::mutex q_mu_;
    std::condition_variable q_cv_;
    std::deque<std::function<void()>> queue_;
    bool loop_ended_ = false;
    bool exit_requested_ = false;
    bool shut_ = false;
    int exit_code_ = 0;
    std::thread::id main_id_;

    std::mutex values_mu_;
    std::map<std::type_index, std::shared_ptr<void>> values_;

    std::mutex listeners_mu_;
    std::uint64_t next_listener_ = 1;
    std::map<std::uint64_t, std::pair<std::string, AppEventHandler>> listeners_;

    std::mutex conn_mu_;
    std::map<std::uint64_t, Connection> conns_;

    // Each row with the grants the capabilities give it, by name; made once
    // from `ctx.acl` when the shell is built.
    std::map<std::string, std::pair<const ShellCommandRow*, ShellCommandGrant>, std::less<>> commands_;

    // The opener of this opening ended: one that failed is forgotten, so the
    // next surfacing opens the window's page again.
    void end_opening(const std::string& label, std::uint64_t serial, const Result<void>& outcome);

    // What a surfacing does: ask the window's pages forward, open a page
    // (under `serial`), or nothing.
    struct SurfacePlan {
        std::vector<std::uint64_t> forward;
        std::uint64_t serial = 0;  // non-zero: open a page
        bool put_away = false;     // the window was put away just now
    };
    SurfacePlan plan_surfacing(const std::string& label, bool for_person);
    // The window's connected pages, and whether one is in front. Call with
    // conn_mu_ held.
    std::pair<std::vector<std::uint64_t>, bool> pages_of_locked(const std::string& label) const;
    // Whether the program's own surfacing must leave a window without pages
    // alone: put away by the person, or a cut page that may come back (one
    // that did not, while shown, puts the window away: `put_away` says so).
    // Call with surface_mu_ held.
    bool left_alone_locked(const std::string& label, std::uint64_t now, bool& put_away);
    // Whether a person's request waits for the opening under way, which may
    // still bring its page. Call with surface_mu_ held.
    bool opening_may_arrive_locked(const std::string& label, std::uint64_t now) const;
    // Runs the opener for the opening `serial`; a refusal forgets it.
    Result<void> open_page(const std::string& label, std::uint64_t serial);
    // Tells the application, on the main thread, that the window was put away.
    void tell_put_away(const std::string& label);

    // Taken before conn_mu_ where both are held: a page connecting ends the
    // opening under way for its window.
    std::mutex surface_mu_;
    std::condition_variable opening_cv_;
    AppHandle::PageOpener page_opener_;
    std::function<void(const AppHandle&, const std::string&)> put_away_listener_;
    struct Opening {
        std::uint64_t serial = 0;
        std::uint64_t started_ms = 0;
        bool opener_ended = false;  // ended well; the page may still come
        std::uint64_t ended_ms = 0;
        std::uint64_t fetched_ms = 0;  // when the browser last fetched the page; 0: not yet
        // The window's pages that were not in front when a person's request
        // opened this one, and those that reconnected while it was under way:
        // the new page replaces them.
        std::vector<std::uint64_t> replaces;
    };
    std::map<std::string, Opening, std::less<>> opening_;             // by label
    std::map<std::string, std::string, std::less<>> opening_failed_;  // label -> the last opener's error
    // label -> when the connection of one of its pages was last cut, while no
    // page of the window has connected since, and whether the program showed
    // the window then.
    struct Cut {
        std::uint64_t at = 0;
        bool shown = false;
    };
    std::map<std::string, Cut, std::less<>> cut_off_;
    // The windows the program shows (shown and not hidden since), and those
    // of them whose pages went away meanwhile.
    std::set<std::string, std::less<>> shown_;
    std::set<std::string, std::less<>> put_away_;
    std::uint64_t next_opening_ = 1;

    std::mutex tokens_mu_;
    std::map<std::string, std::string, std::less<>> window_tokens_;  // label -> token
    // Holding no handle of their own: a handle would keep the shell alive.
    std::vector<std::pair<std::string, std::function<void(const AppHandle&)>>> start_actions_;
};

}  // namespace tallyhand::platform::detail
