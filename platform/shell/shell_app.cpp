// The application's handle on the shell, the shell object and its builder, and
// the model driver through which tests and the start page act as the user.
#include <openssl/rand.h>

#include "core/common/environment.hpp"
#include "core/common/log.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/shell_core.hpp"

namespace tallyhand::platform {

namespace detail {
// Draws 32 bytes from OpenSSL and writes them as 64 lowercase hex digits. An empty string means
// that the random source failed; ShellBuilder::build tests for that and gives up, so a new caller
// must test for it too.
std::string random_secret() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        // The high half of the byte comes first: 0x3f gives "3" and then "f".
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

}  // namespace detail

// -------------------------------------------------------------- app handle --

const AppContext& AppHandle::context() const { return core_->ctx; }

// A handle can be without a core, so this and the methods below test core_ before using it. Those
// that return a Result mostly answer with an error, the others with an empty value, zero or
// nothing done.
Result<void> AppHandle::run_on_main_thread(std::function<void()> task) const {
    if (!core_) return err("The shell has shut down.");
    return core_->post(std::move(task));
}

Result<void> AppHandle::run_on_main_thread_sync(std::function<void()> task) const {
    if (!core_) return err("The shell has shut down.");
    return core_->post_sync(std::move(task));
}

bool AppHandle::is_main_thread() const { return core_ && core_->on_main_thread(); }

// The pool is tested as well as the core because build() fills it in separately, after the core
// exists.
Result<void> AppHandle::spawn_blocking(std::function<void()> task) const {
    if (!core_ || !core_->pool) return err("The shell has shut down.");
    return core_->pool->submit(std::move(task));
}

void AppHandle::exit(int code) const {
    if (core_) core_->request_exit(code);
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
    return core_ && core_->manage(type, std::move(value));
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const { return core_ ? core_->state(type) : nullptr; }

// The payload becomes JSON text here, so that emit, emit_ordered and emit_json all meet in
// emit_all with a string. A page's own emit command ends in the same call.
Result<void> AppHandle::emit(std::string_view event, const json::Value& payload) const {
    if (!core_) return err("The shell has shut down.");
    return core_->emit_all(event, detail::json_text(payload));
}

Result<void> AppHandle::emit_ordered(std::string_view event, const json::Ordered& payload) const {
    if (!core_) return err("The shell has shut down.");
    return core_->emit_all(event, detail::json_text(payload));
}

// The text is passed on as it stands and nothing here parses it, so the caller must hand over
// well-formed JSON.
Result<void> AppHandle::emit_json(std::string_view event, const std::string& payload) const {
    if (!core_) return err("The shell has shut down.");
    return core_->emit_all(event, payload);
}

Result<void> AppHandle::emit_to(std::string_view label, std::string_view event, const json::Value& payload) const {
    if (!core_) return err("The shell has shut down.");
    return core_->emit_label(label, event, detail::json_text(payload));
}

// Returns 0 when there is no core to listen on; otherwise the id is the one that unlisten takes.
std::uint64_t AppHandle::listen(std::string event, AppEventHandler handler) const {
    return core_ ? core_->add_listener(std::move(event), std::move(handler)) : 0;
}

void AppHandle::unlisten(std::uint64_t id) const {
    if (core_) core_->remove_listener(id);
}

// An unknown label and a shell that has shut down both give nullopt, so a caller cannot tell them
// apart from the result. The lookup and the making of the Window happen under model_mu, so the
// label and id belong together.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
    if (!core_ || core_->is_shut()) return std::nullopt;
    std::lock_guard lk(core_->model_mu);
    auto it = core_->model.by_label.find(label);
    if (it == core_->model.by_label.end()) return std::nullopt;
    return core_->make_window(it->second, it->first);
}

// The list follows the order of the by_label index and is a snapshot: windows may come or go as
// soon as the lock is released. After shutdown it is empty, not an error.
std::vector<Window> AppHandle::windows() const {
    std::vector<Window> out;
    if (!core_ || core_->is_shut()) return out;
    std::lock_guard lk(core_->model_mu);
    for (const auto& [label, id] : core_->model.by_label) out.push_back(core_->make_window(id, label));
    return out;
}

// Works in two stages: the model is changed under model_mu while events are only collected, then
// the events are dispatched and, for a visible window, its page is opened without the lock. A page
// that fails to open is logged but does not undo the window, so the caller still gets it.
Result<Window> AppHandle::build_window(const WindowConfig& config) const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    std::vector<detail::PendingEvent> events;
    // The lambda exists to bound the lock: model_mu is released when it returns, before dispatch
    // runs.
    Result<Window> r = [&] {
        std::lock_guard lk(core_->model_mu);
        return core_->build_window_locked(config, events);
    }();
    // Dispatched before the result is tested, so events collected by a build that then failed are
    // still delivered.
    core_->dispatch(std::move(events));
    if (!r) return r;
    log::info(kShellTarget, "window built", {{"label", config.label}});
    // A window made to be seen at once is a page to open.
    if (config.visible && core_->windows_are_pages) {
        // Recorded before the page is asked for, in the same order as in open_window_page.
        core_->program_shows(config.label);
        if (auto shown = core_->surface(config.label); !shown)
            log::warn(kShellTarget, "could not open a new window's page",
                      {{"label", config.label}, {"error", shown.error()}});
    }
    return r;
}

// There are two kinds of "no monitor": an error when the shell is shut or a failure was injected,
// and a successful empty optional when the list of monitors is empty. The first monitor of the
// list counts as the primary one, so the order given to set_monitors or to the builder matters.
Result<std::optional<Monitor>> AppHandle::primary_monitor() const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    std::lock_guard lk(core_->model_mu);
    // An error from the injected check is returned in place of the model's answer, which lets a
    // caller's failure path be exercised.
    if (auto r = core_->injected(ShellOp::PrimaryMonitor, {}); !r) return err(r.error());
    if (core_->model.monitors.empty()) return std::optional<Monitor>{};
    return std::optional<Monitor>(core_->model.monitors.front());
}

Result<std::vector<Monitor>> AppHandle::available_monitors() const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    std::lock_guard lk(core_->model_mu);
    // The whole list is copied while the lock is held, so the caller's copy is not touched by a
    // later set_monitors. No injected failure is consulted here, unlike in the neighbouring
    // queries.
    return core_->model.monitors;
}

// The empty optional and the error are kept apart as in primary_monitor; which monitor holds the
// point is decided by monitor_at_locked, which relies on model_mu being held here.
Result<std::optional<Monitor>> AppHandle::monitor_from_point(double x, double y) const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    std::lock_guard lk(core_->model_mu);
    if (auto r = core_->injected(ShellOp::MonitorFromPoint, {}); !r) return err(r.error());
    return core_->monitor_at_locked(x, y);
}

Result<PhysicalPoint> AppHandle::cursor_position() const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    std::lock_guard lk(core_->model_mu);
    if (auto r = core_->injected(ShellOp::CursorPosition, {}); !r) return err(r.error());
    return core_->model.cursor;
}

// Reads the model's own value, which focus_other_program sets to 0.
Result<std::uint64_t> AppHandle::foreground_root_window() const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    std::lock_guard lk(core_->model_mu);
    if (auto r = core_->injected(ShellOp::ForegroundWindow, {}); !r) return err(r.error());
    return core_->model.foreground;
}

std::string AppHandle::start_url() const { return core_ ? core_->start_url() : std::string(); }

void AppHandle::add_start_page_action(std::string text, std::function<void(const AppHandle&)> run) const {
    if (core_) core_->add_start_action(std::move(text), std::move(run));
}

void AppHandle::set_page_opener(PageOpener opener) const {
    if (core_) core_->set_page_opener(std::move(opener));
}

std::string AppHandle::window_page_address(const std::string& label) const {
    return core_ ? core_->window_page_address(label) : std::string();
}

// Without a core there is nothing to open, and that counts as success, not as an error.
// page_opening_outcome follows the same rule.
Result<void> AppHandle::open_window_page(const std::string& label) const {
    if (!core_) return {};
    core_->program_shows(label);
    return core_->surface(label, true);
}

void AppHandle::on_window_put_away(std::function<void(const AppHandle&, const std::string& label)> handler) const {
    if (core_) core_->set_put_away_listener(std::move(handler));
}

Result<void> AppHandle::page_opening_outcome(const std::string& label, std::chrono::milliseconds limit) const {
    if (!core_) return {};
    return core_->page_opening_outcome(label, limit);
}

std::vector<std::string> AppHandle::connected_labels() const {
    return core_ ? core_->connected_labels() : std::vector<std::string>{};
}

// ------------------------------------------------------------------- shell --

Shell::Shell(std::shared_ptr<detail::ShellCore> core) : core_(std::move(core)) {}
// Moving leaves the source with a null core_, so its destructor shuts nothing down. Defaulting
// this is enough for that reason.
Shell::Shell(Shell&&) noexcept = default;
// The shell being replaced must be shut down before its pointer is overwritten, since other
// holders of the shared core could keep it alive. The self-assignment test keeps a shell from
// shutting down its own core.
Shell& Shell::operator=(Shell&& o) noexcept {
    if (this != &o) {
        if (core_) core_->shutdown();
        core_ = std::move(o.core_);
    }
    return *this;
}
// Shutdown is called outright and does not wait for the last reference to the core, because others
// may still share it.
Shell::~Shell() {
    if (core_) core_->shutdown();
}

AppHandle Shell::handle() const { return AppHandle(core_); }
// This and run_pending use core_ untested, so they need a shell that has not been moved from.
Result<int> Shell::run() { return core_->run(); }
std::size_t Shell::run_pending() { return core_->run_pending(); }

// Holds what the setters were given until build() turns it into a core. Fields left alone keep the
// defaults written here.
struct ShellBuilder::Parts {
    AppContext ctx;
    InvokeHandler handler;
    std::function<Result<void>(const AppHandle&)> setup;
    bool serve = true;
    // Unset means the default layout. A list that is set but empty is taken as given and means no
    // monitors at all.
    std::optional<std::vector<Monitor>> monitors;
    unsigned workers = 4;
    // Null means that build() supplies a SteadyClock.
    std::shared_ptr<const MonotonicClock> clock;
    detail::PageServerOptions pages;
};

ShellBuilder::ShellBuilder(AppContext context) : parts_(std::make_shared<Parts>()) { parts_->ctx = std::move(context); }
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
    parts_->handler = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::setup(std::function<Result<void>(const AppHandle&)> setup) {
    parts_->setup = std::move(setup);
    return *this;
}
ShellBuilder& ShellBuilder::serve_pages(bool on) {
    parts_->serve = on;
    return *this;
}
ShellBuilder& ShellBuilder::monitors(std::vector<Monitor> monitors) {
    parts_->monitors = std::move(monitors);
    return *this;
}
// A variable that is missing or empty changes nothing, and one that cannot be parsed is logged and
// ignored. In both cases the monitors set earlier on the builder stay, so the order of calls
// decides: a good layout here replaces an earlier one, and a later monitors() replaces this.
ShellBuilder& ShellBuilder::monitors_from(const Environment& env) {
    auto text = env.non_empty(kMonitorsEnv);
    if (!text) return *this;
    auto parsed = parse_monitor_layout(*text);
    if (parsed) {
        parts_->monitors = std::move(*parsed);
    } else {
        log::warn(kShellTarget, "ignoring the monitor layout in the environment", {{"error", parsed.error()}});
    }
    return *this;
}
ShellBuilder& ShellBuilder::clock(std::shared_ptr<const MonotonicClock> clock) {
    parts_->clock = std::move(clock);
    return *this;
}

// Takes the limit as given; the range test belongs to page_silence_in and applies only to values
// from the environment.
ShellBuilder& ShellBuilder::page_silence(std::chrono::milliseconds limit) {
    parts_->pages.silence = limit;
    return *this;
}
// Accepts a plain count of milliseconds from 1000 up to the built-in kPageSilence, so the
// environment can shorten the limit but not lengthen it. "999" is too small, "-5000" holds a
// character that is not a digit, and "100000" has six characters; each gives nullopt.
std::optional<std::chrono::milliseconds> page_silence_in(const Environment& env) {
    auto text = env.non_empty(kPageSilenceEnv);
    // Testing length and digits first is what keeps std::stoul from throwing: at most five digits
    // always fit an unsigned long, and non_empty has ruled out the empty string.
    if (!text || text->size() > 5 || text->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const auto ms = std::stoul(*text);
    if (ms < 1000 || ms > static_cast<unsigned long>(detail::kPageSilence.count())) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

ShellBuilder& ShellBuilder::page_silence_from(const Environment& env) {
    // A value that was refused leaves the limit as it was, without a log line.
    if (auto limit = page_silence_in(env)) page_silence(*limit);
    return *this;
}

// Moves the context, handler and setup out of the builder's parts, so a builder is good for one
// call. The core is filled in completely before the page server starts, because the server is
// handed that core.
Result<Shell> ShellBuilder::build() {
    std::vector<Monitor> monitors = parts_->monitors ? *parts_->monitors : default_monitor_layout();
    auto core = std::make_shared<detail::ShellCore>(std::move(parts_->ctx), std::move(monitors));
    core->invoke_handler = std::move(parts_->handler);
    core->setup = std::move(parts_->setup);
    core->pool = std::make_shared<detail::WorkerPool>(parts_->workers);
    core->clock = parts_->clock ? parts_->clock : std::make_shared<SteadyClock>();
    // Made before the steps that can fail: on an early error return its destructor shuts down the
    // core, and with it the pool already created.
    Shell shell(core);
    if (parts_->serve) {
        // The secret has to be in place before the server starts, and an empty one is treated as a
        // failure to build.
        core->secret = detail::random_secret();
        if (core->secret.empty()) return err("The shell could not make its secret: the system's random source failed.");
        // The server gets a plain pointer while the core holds the server. A shared pointer kept
        // by the server would make a cycle in which neither is ever freed.
        auto server = detail::PageServer::start(core.get(), parts_->pages);
        if (!server) return err("The page server could not start: " + server.error());
        core->server = std::move(*server);
        // Set only once the server is running. build_window reads it to decide whether to open a
        // page, and the page command hide reads it to decide whether to do anything.
        core->windows_are_pages = true;
    }
    return shell;
}

// ------------------------------------------------------------ model driver --

void ModelDriver::set_cursor_position(PhysicalPoint p) const {
    std::lock_guard lk(core_->model_mu);
    // Only the stored position changes; no event is raised. cursor_position returns this value
    // from then on.
    core_->model.cursor = p;
}

void ModelDriver::set_monitors(std::vector<Monitor> monitors) const {
    std::lock_guard lk(core_->model_mu);
    // Replaces the whole list without raising events or moving windows. The first entry becomes
    // the primary monitor.
    core_->model.monitors = std::move(monitors);
}

namespace {
// Shared frame for acts of the user on one window: finds it by label, runs f on its state under
// model_mu, then dispatches the collected events with the lock released. f must therefore use the
// _locked methods of the core and not take model_mu itself. An unknown label returns early, with
// no events.
template <class F>
Result<void> drive(const std::shared_ptr<detail::ShellCore>& core, std::string_view label, F f) {
    if (!core || core->is_shut()) return err("The shell has shut down.");
    std::vector<detail::PendingEvent> events;
    Result<void> r;
    {
        std::lock_guard lk(core->model_mu);
        auto it = core->model.by_label.find(label);
        if (it == core->model.by_label.end()) return err("The window " + std::string(label) + " does not exist.");
        // Relies on by_label and windows agreeing: at() throws if an indexed id has no window
        // state.
        r = f(core->model.windows.at(it->second), events);
    }
    core->dispatch(std::move(events));
    return r;
}
}  // namespace

Result<void> ModelDriver::user_move(std::string_view label, PhysicalPosition p) const {
    auto core = core_;
    return drive(core_, label, [&](detail::WindowState& w, auto& ev) -> Result<void> {
        core->place_locked(w, p, ev);
        return {};
    });
}

// Only resizing by hand is bound by the resizable flag, so the test stands here, before
// resize_locked is called.
Result<void> ModelDriver::user_resize(std::string_view label, PhysicalSize inner) const {
    auto core = core_;
    return drive(core_, label, [&](detail::WindowState& w, auto& ev) -> Result<void> {
        if (!w.config.resizable) return err("The window " + w.config.label + " cannot be resized by hand.");
        core->resize_locked(w, inner, ev);
        return {};
    });
}

// Goes through the Window object instead of drive, so the user's minimize takes the same path as
// one made by the program.
Result<void> ModelDriver::user_minimize(std::string_view label) const {
    auto w = AppHandle(core_).get_window(label);
    if (!w) return err("The window " + std::string(label) + " does not exist.");
    return w->minimize();
}

// Queues a close request and leaves the model alone: the window is still there when this returns,
// and what follows is up to whoever handles the event.
Result<void> ModelDriver::user_close(std::string_view label) const {
    return drive(core_, label, [&](detail::WindowState& w, auto& ev) -> Result<void> {
        if (!w.config.closable) return err("The window " + w.config.label + " has no close control.");
        ev.push_back({w.id, WindowEvent::close_requested()});
        return {};
    });
}

// Both changes are made under one lock, so no reader sees a shell window focused while the
// foreground is already another program's.
void ModelDriver::focus_other_program() const {
    std::vector<detail::PendingEvent> events;
    {
        std::lock_guard lk(core_->model_mu);
        core_->unfocus_all_locked(events);
        core_->model.foreground = 0;
    }
    core_->dispatch(std::move(events));
}

// Appends to the list, so several failures can be waiting at once. The label is an optional
// narrowing for the caller, and the entry stores it before the error text, the reverse of the
// parameter order.
void ModelDriver::fail(ShellOp op, std::string error, std::string label) const {
    std::lock_guard lk(core_->model_mu);
    core_->model.failures.push_back({op, std::move(label), std::move(error)});
}

void ModelDriver::clear_failures() const {
    std::lock_guard lk(core_->model_mu);
    core_->model.failures.clear();
}

}  // namespace tallyhand::platform
