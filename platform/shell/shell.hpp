#pragma once
// The desktop shell: windows built from the application configuration, the
// main thread's event loop, named commands invoked from pages, events pushed to
// pages, the tray icon, and values registered by type.
//
// On this machine the pages are served over HTTP on 127.0.0.1 and talk to the
// application over a WebSocket, so they run in any browser; the windows are a
// model (see window.hpp). Every request must name the loopback address and
// port in one `Host`; static pages and assets hold nothing secret. Commands and
// events travel only over WebSockets from the server's own origin that present
// a token: the per-run secret for the start page (carried in the fragment of
// the printed address), or a window's own token, which alone decides the
// window a page speaks for.
//
//   auto shell = ShellBuilder(context)
//                    .invoke_handler(dispatch)
//                    .setup([](AppHandle& app) -> Result<void> { ...; return {}; })
//                    .build();
//   int code = shell->run().value_or(1);
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/common/clock.hpp"
#include "core/common/json_fwd.hpp"
#include "core/common/result.hpp"
#include "platform/shell/shell_acl.hpp"
#include "platform/shell/tray.hpp"
#include "platform/shell/window.hpp"

namespace tallyhand {
class Environment;
}

namespace tallyhand::platform {

// One embedded web asset: its path (beginning with "/") and its bytes,
// compressed with Brotli (RFC 7932).
struct EmbeddedAsset {
    std::string_view path;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// Decompresses one asset; fails on corrupt data.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);
// The content type that follows a path's extension.
std::string_view content_type_for(std::string_view path);

struct PackageInfo {
    std::string name;  // product name
    std::string version;
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The fixed record the shell is built from.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    PackageInfo package_info;
    std::vector<WindowConfig> windows;
    // The window whose page the printed address opens; empty (or a window
    // without a page) leaves the address on the start page.
    std::string main_window;
    // Security settings of the configuration.
    std::optional<std::string> csp;
    bool freeze_prototype = false;
    bool asset_protocol = false;
    bool global_api = true;
    std::vector<std::string> init_scripts;
    std::vector<std::uint8_t> default_window_icon;  // 16 x 16 RGBA
    std::vector<std::string> bundle_icons;
    std::string dev_url;
    std::string frontend_dist;
    std::span<const EmbeddedAsset> assets;
    std::vector<Capability> capabilities;
    std::vector<PermissionManifest> manifests;
    ResolvedAcl acl;
    std::vector<CommandRule> app_commands;
    std::vector<EventRule> event_rules;
    const WindowConfig* find_window(std::string_view label) const;
};

// The developer's start page (windows, trays, start-page buttons) on the
// page server; the printed address's secret opens it too.
inline constexpr const char* kStartPagePath = "/__tallyhand/start";

// The policy this machine's server sends with every response.
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'";

class AppHandle;
struct InvokeCall;  // platform/shell/invoke.hpp
// Returns true when it knows the command (the call is then answered, now or
// later, through the responder); false makes the shell refuse the call with
// "Command … not found". Runs on the main thread.
using InvokeHandler = std::function<bool(const AppHandle&, InvokeCall&)>;

// An event as the application's own listeners receive it: the payload as
// compact JSON text.
struct AppEvent {
    std::string name;
    std::string payload;
};
using AppEventHandler = std::function<void(const AppHandle&, const AppEvent&)>;

namespace detail {
class ShellCore;
}

// A cheap, copyable handle to the running shell; safe to use from any thread
// unless an operation says otherwise. After the shell is gone every operation
// fails (or does nothing).
class AppHandle {
public:
    const AppContext& context() const;

    // --- main thread -------------------------------------------------------
    // Queues a task for the main thread (first in, first out).
    Result<void> run_on_main_thread(std::function<void()> task) const;
    // Runs `task` on the main thread and waits for it; inline when called on
    // the main thread. Fails when the event loop has ended.
    Result<void> run_on_main_thread_sync(std::function<void()> task) const;
    bool is_main_thread() const;
    // Queues a blocking task on the shell's worker pool.
    Result<void> spawn_blocking(std::function<void()> task) const;
    // Flushes the log queue, then ends the event loop: `run` returns `code`.
    void exit(int code) const;

    // --- values registered by type -----------------------------------------
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_any(typeid(T)));
    }

    // --- events ------------------------------------------------------------
    // To every window's pages and to the application's listeners.
    Result<void> emit(std::string_view event, const json::Value& payload) const;
    Result<void> emit_ordered(std::string_view event, const json::Ordered& payload) const;
    // `payload` is already one JSON text (written by the payload's own serializer).
    Result<void> emit_json(std::string_view event, const std::string& payload) const;
    // To the pages of the window with this label only.
    Result<void> emit_to(std::string_view label, std::string_view event, const json::Value& payload) const;
    // Application-wide listener, called on the main thread; returns its id.
    std::uint64_t listen(std::string event, AppEventHandler handler) const;
    void unlisten(std::uint64_t id) const;

    // --- windows and monitors ----------------------------------------------
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;
    Result<Window> build_window(const WindowConfig& config) const;
    Result<std::optional<Monitor>> primary_monitor() const;
    Result<std::vector<Monitor>> available_monitors() const;
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) const;
    Result<PhysicalPoint> cursor_position() const;
    // The root window in front: a window's native handle, or 0 when another
    // program's window is in front.
    Result<std::uint64_t> foreground_root_window() const;

    // --- tray --------------------------------------------------------------
    Result<Tray> create_tray(TrayConfig config) const;

    // --- pages -------------------------------------------------------------
    // The address to open in a browser, the per-run secret in its fragment;
    // empty when pages are not served. It opens the main window's page; the
    // start page listing every window is `kStartPagePath` of the same server,
    // reached with the same secret.
    std::string start_url() const;
    // A button on the start page that runs `run` on the main thread: a way
    // to reach what a global hotkey would open on systems that offer none.
    void add_start_page_action(std::string text, std::function<void(const AppHandle&)> run) const;
    std::vector<std::string> connected_labels() const;
    // Opens a window's page where none of it is connected (a browser tab, say):
    // called with the window's label and the full address of its page, the
    // window's token in the fragment, and `ended`, which the opener calls
    // (from any thread, at most once) with an error when it learns that no
    // page will come. Without one, a window that must show itself waits until
    // a person opens its page from the start page.
    using PageOpenerEnded = std::function<void(Result<void> outcome)>;
    using PageOpener =
        std::function<Result<void>(const std::string& label, const std::string& address, PageOpenerEnded ended)>;
    void set_page_opener(PageOpener opener) const;
    // The full address the opener is given for the window's page (its token
    // in the fragment); empty when pages are not served or it has none.
    std::string window_page_address(const std::string& label) const;
    // How the opening of the window's page under way went: waits up to
    // `limit` for its opener to end, then the opener's error when it failed.
    // No opening under way, an opener still running or one that ended well:
    // success.
    Result<void> page_opening_outcome(const std::string& label, std::chrono::milliseconds limit) const;
    // A person asked for the window (a toast's click): a page of it in front
    // (its tab in view and its browser window focused) is asked forward; with
    // none in front, even where pages of it sit in tabs out of view or in a
    // browser window behind others (which no browser lets come forward), the
    // opener opens a new one, once while that opening is under way. Once the
    // new page connects, the old pages are told to close themselves, unless
    // the person has turned back to one meanwhile.
    Result<void> open_window_page(const std::string& label) const;
    // Called on the main thread when the pages of a window the program shows
    // went away and did not come back (the person closed its tab or the
    // browser, or the browser went): from then on the program's own showing
    // of it opens nothing over the person's work, until a person asks for it
    // (`open_window_page`), a page of it connects, or the program hides it.
    void on_window_put_away(std::function<void(const AppHandle&, const std::string& label)> handler) const;

private:
    friend class detail::ShellCore;
    friend class Shell;
    friend class ModelDriver;
    friend class Window;
    explicit AppHandle(std::shared_ptr<detail::ShellCore> core) : core_(std::move(core)) {}
    bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_any(std::type_index type) const;
    std::shared_ptr<detail::ShellCore> core_;
};

// Owns the shell. Destroying it stops the page server, drops every handler and
// registered value, and makes outstanding handles inert.
class Shell {
public:
    Shell(Shell&&) noexcept;
    Shell& operator=(Shell&&) noexcept;
    ~Shell();

    AppHandle handle() const;
    // Runs the event loop on the calling thread, which becomes the main
    // thread: creates the configured windows, prints the start address, runs
    // set-up once, then delivers events and tasks until `exit`. Fails when a
    // configured window cannot be built or set-up fails.
    Result<int> run();
    // Runs the queued main-thread tasks on the calling thread (the main
    // thread) without blocking; returns how many ran. For tests and for
    // start-up code that drives the shell before `run`.
    std::size_t run_pending();

private:
    friend class ShellBuilder;
    explicit Shell(std::shared_ptr<detail::ShellCore> core);
    std::shared_ptr<detail::ShellCore> core_;
};

inline constexpr const char* kPageSilenceEnv = "TALLYHAND_PAGE_SILENCE_MS";
// The limit kPageSilenceEnv of `env` names: decimal digits, 1000 to 60000
// milliseconds; none for any other value.
std::optional<std::chrono::milliseconds> page_silence_in(const Environment& env);

class ShellBuilder {
public:
    explicit ShellBuilder(AppContext context);
    ShellBuilder& invoke_handler(InvokeHandler handler);
    ShellBuilder& setup(std::function<Result<void>(const AppHandle&)> setup);
    // Serve the pages over HTTP (the default). Off: the window model only.
    ShellBuilder& serve_pages(bool on);
    // The screens of the model; default: one 1920 x 1080.
    ShellBuilder& monitors(std::vector<Monitor> monitors);
    // The layout in kMonitorsEnv of `env` (read at the program's entry), when
    // set and valid; an invalid one is logged and changes nothing.
    ShellBuilder& monitors_from(const Environment& env);
    // The clock behind the time an opening of a page may take before a
    // window opens its page again; default: the steady clock.
    ShellBuilder& clock(std::shared_ptr<const MonotonicClock> clock);
    // How long a page's connection may answer nothing before it is let go
    // (it is pinged at half the time); default 60 s.
    ShellBuilder& page_silence(std::chrono::milliseconds limit);
    // The limit in kPageSilenceEnv of `env` (read at the program's entry),
    // when `page_silence_in` finds one there. Tests shorten it.
    ShellBuilder& page_silence_from(const Environment& env);
    // Starts the page server (port chosen by the system). The calling thread
    // is the main thread until `run` says otherwise.
    Result<Shell> build();

private:
    struct Parts;
    std::shared_ptr<Parts> parts_;
};

// The operations of the shell that name a failure to inject.
enum class ShellOp {
    OuterPosition,
    InnerPosition,
    OuterSize,
    InnerSize,
    ScaleFactor,
    CurrentMonitor,
    PrimaryMonitor,
    MonitorFromPoint,
    CursorPosition,
    SetPosition,
    SetSize,
    Show,
    Hide,
    SetFocus,
    Minimize,
    Unminimize,
    SetAlwaysOnTop,
    IsVisible,
    IsFocused,
    IsMinimized,
    Emit,
    BuildWindow,
    ForegroundWindow,
    CreateTray,
};

// Drives the model as the person in front of the screen and the system would:
// drags and resizes windows, clicks the tray, moves the pointer, brings other
// programs to the front; and makes operations fail. Used by tests and by the
// start page.
class ModelDriver {
public:
    explicit ModelDriver(const AppHandle& app) : core_(app.core_) {}
    ModelDriver(const Shell& shell) : ModelDriver(shell.handle()) {}

    void set_cursor_position(PhysicalPoint p) const;
    void set_monitors(std::vector<Monitor> monitors) const;
    Result<void> user_move(std::string_view label, PhysicalPosition p) const;
    // A drag of the window's border: the new inner size; refused for a
    // window that is not resizable.
    Result<void> user_resize(std::string_view label, PhysicalSize inner) const;
    Result<void> user_minimize(std::string_view label) const;
    // The window's close control; refused when it is disabled.
    Result<void> user_close(std::string_view label) const;
    // Another program's window comes to the front.
    void focus_other_program() const;
    Result<void> click_tray(std::string_view tray_id, MouseButton button = MouseButton::Left,
                            ButtonState state = ButtonState::Up, TrayEventKind kind = TrayEventKind::Click) const;
    Result<void> choose_menu_item(std::string_view tray_id, std::string_view item_id) const;
    // Every later call of `op` (on the window with `label`, or on any window
    // when empty) fails with `error` until cleared.
    void fail(ShellOp op, std::string error, std::string label = {}) const;
    void clear_failures() const;

private:
    std::shared_ptr<detail::ShellCore> core_;
};

}  // namespace tallyhand::platform
