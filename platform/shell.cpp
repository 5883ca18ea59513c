/*
 * Runs the desktop shell as a model of windows, trays and monitors, shown through pages that a
 * loopback server hands to a browser. A page's message enters at socket_message, is checked
 * against the permissions of its window's label, and is answered there or as a task on the main
 * thread, often through a Responder. Blocking work goes to a pool of worker threads. Separate
 * mutexes guard the queue, model, connections, values and listeners; events gathered under
 * model_mu are dispatched after its release. ShellBuilder::build comes first, then run or
 * run_pending, and destroying the Shell shuts the core down.
 */
#include "platform/shell.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/thread.hpp"
#include "platform/shell_core.hpp"

namespace tallyhand::platform {

// Returns a pointer into the context's own list, so it holds only while `windows` is left
// unchanged; null when no window has the label.
const WindowConfig* AppContext::find_window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

// --------------------------------------------------------------- responder --

struct Responder::State {
    // Set by whichever comes first of resolve, resolve_ordered, reject and the destructor. The one
    // that finds it false may call the sink, so a call gets a single answer even when two threads
    // race.
    std::atomic<bool> answered{false};
    Sink sink;
    // Runs when the last copy of the Responder goes, on whatever thread drops it. A handler that
    // throws or lets go of its responder thus still gives the page an answer instead of leaving
    // the call open.
    ~State() {
        if (!answered.exchange(true) && sink) sink(false, "The command ended without an answer.");
    }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

namespace {
template <class J>
Result<std::string> json_text(const J& value) {
    // Turns a throw from the JSON writer into an error value, which callers pass on as a rejected
    // command or a failed emit.
    try {
        return json::compact(value);
    } catch (const std::exception& e) {
        return err(std::string("The value cannot be written as JSON: ") + e.what());
    }
}
}  // namespace

void Responder::resolve(const json::Value& value) const {
    // The exchange marks the call answered before the value is written, so from here on nobody
    // else can answer. A value that cannot be written must therefore go to the sink directly:
    // reject() would find the flag set and do nothing.
    if (!state_ || state_->answered.exchange(true) || !state_->sink) return;
    auto text = json_text(value);
    if (text) state_->sink(true, std::move(*text));
    else state_->sink(false, text.error());
}

void Responder::resolve_ordered(const json::Ordered& value) const {
    if (!state_ || state_->answered.exchange(true) || !state_->sink) return;
    auto text = json_text(value);
    if (text) state_->sink(true, std::move(*text));
    else state_->sink(false, text.error());
}

void Responder::reject(std::string error) const {
    if (state_ && !state_->answered.exchange(true) && state_->sink) state_->sink(false, std::move(error));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

namespace detail {

namespace {
constexpr const char* kTarget = "tallyhand_platform::shell";

std::string random_secret() {
    // 32 random bytes become 64 hex digits, the high half of a byte first: 0x3f gives hex[3] and
    // hex[15], "3f". An empty string tells build() that the random source failed.
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}
}  // namespace

// ------------------------------------------------------------- worker pool --

// Blocking work of commands. The threads are detached: a body that blocks for
// long must never hold up the end of the process.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
    explicit WorkerPool(unsigned threads) : want_(threads == 0 ? 1 : threads) {}

    // Queues the task and adds a thread when none is counted as waiting and fewer than `want_`
    // have been started. Fails after stop(), or when there is no thread at all to run the task.
    Result<void> submit(std::function<void()> task) {
        {
            std::lock_guard lk(mu_);
            if (stopped_) return err("The shell has shut down.");
            tasks_.push_back(std::move(task));
            if (idle_ == 0 && started_ < want_) {
                // The thread is detached and may still be inside a task when the shell is gone;
                // its own reference keeps the mutex, the condition and the queue alive until it
                // returns.
                auto self = shared_from_this();
                auto t = spawn_named("tallyhand-worker", [self] { self->work(); });
                if (!t) {
                    // If other workers exist, a failed start is no loss: the task stays queued for
                    // them. With none it would wait forever, so it is taken back; the lock is
                    // still held, so the last entry is the one just added.
                    if (started_ == 0) {
                        tasks_.pop_back();
                        return err("The worker pool could not start a thread: " + t.error());
                    }
                } else {
                    ++started_;
                    t->detach();
                }
            }
        }
        cv_.notify_one();
        return {};
    }

    // Drops the queued tasks and wakes the waiting workers so that they return. A task already
    // running is not interrupted; its worker sees `stopped_` when it comes back to the wait.
    void stop() {
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            tasks_.clear();
        }
        cv_.notify_all();
    }

private:
    void work() {
        std::unique_lock lk(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lk, [&] { return stopped_ || !tasks_.empty(); });
            --idle_;
            if (stopped_) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // The task runs unlocked, so it may submit more work itself, and other workers can
            // take theirs meanwhile.
            lk.unlock();
            // An exception that left a detached thread would end the whole process.
            try {
                task();
            } catch (const std::exception& e) {
                log::error(kTarget, "a worker task ended with an exception", {{"error", e.what()}});
            }
            // Frees the task's captures before the lock is taken again; their destructors may run
            // code that calls submit().
            task = nullptr;
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    unsigned want_;
    unsigned started_ = 0;
    unsigned idle_ = 0;
    bool stopped_ = false;
};

// --------------------------------------------------------------- main loop --

ShellCore::ShellCore(AppContext c, std::vector<Monitor> monitors) : ctx(std::move(c)) {
    model.monitors = std::move(monitors);
    // The pointer starts at the centre of the first monitor, the one primary_monitor() reports: at
    // position 0,0 with 1920 by 1080 that is 960,540. Dividing by 2.0 keeps the half of an odd
    // size. Without monitors the cursor stays as the model made it.
    if (!model.monitors.empty()) {
        const auto& m = model.monitors.front();
        model.cursor = {m.position.x + m.size.width / 2.0, m.position.y + m.size.height / 2.0};
    }
    // The building thread counts as the main one until run() claims the role for its caller, so
    // post_sync runs tasks inline there before the loop starts.
    main_id_ = std::this_thread::get_id();
}

ShellCore::~ShellCore() = default;

bool ShellCore::is_shut() const {
    std::lock_guard lk(q_mu_);
    return shut_;
}

void ShellCore::set_main_thread(std::thread::id id) {
    std::lock_guard lk(q_mu_);
    main_id_ = id;
}

bool ShellCore::on_main_thread() const {
    std::lock_guard lk(q_mu_);
    return main_id_ == std::this_thread::get_id();
}

// Tasks run in the order they were posted, and one posted before run() waits for the loop. The
// flags are read under the lock that guards the queue, so no task can slip in after run() or
// shutdown() has emptied it for good.
Result<void> ShellCore::post(std::function<void()> task) {
    {
        std::lock_guard lk(q_mu_);
        if (shut_ || loop_ended_) return err("The event loop has ended.");
        queue_.push_back(std::move(task));
    }
    q_cv_.notify_one();
    return {};
}

// Runs the task on the main thread and waits for it. On that thread itself it runs at once,
// because waiting there for its own loop would never end. On another thread the caller must hold
// no lock that the task, or one queued before it, needs.
Result<void> ShellCore::post_sync(std::function<void()> task) {
    if (on_main_thread()) {
        task();
        return {};
    }
    // Held by the queued task and, for a moment, by the caller. If the task is dropped unrun, or
    // throws before `ran` is set, the last reference goes and the destructor answers false, which
    // releases the waiting thread.
    struct Done {
        std::promise<bool> promise;
        bool ran = false;
        ~Done() {
            if (!ran) promise.set_value(false);
        }
    };
    auto done = std::make_shared<Done>();
    auto fut = done->promise.get_future();
    auto r = post([done, task = std::move(task)] {
        task();
        done->ran = true;
        done->promise.set_value(true);
    });
    if (!r) {
        done->ran = true;
        return r;
    }
    // Without this the waiting thread would itself keep Done alive, the destructor would not run
    // for a dropped task, and fut.get() would block forever.
    done.reset();
    if (!fut.get()) return err("The event loop has ended.");
    return {};
}

// The first call fixes the exit code; later ones leave it alone. run() tests the flag ahead of the
// queue, so tasks still waiting are dropped, not run.
void ShellCore::request_exit(int code) {
    log::flush();
    {
        std::lock_guard lk(q_mu_);
        if (!exit_requested_) exit_code_ = code;
        exit_requested_ = true;
    }
    q_cv_.notify_all();
}

// Builds the configured windows, announces the start page and calls `setup`, then works through
// the queue until an exit is requested. A window or a `setup` that fails ends the call with an
// error before the loop begins.
Result<int> ShellCore::run() {
    set_main_thread(std::this_thread::get_id());
    std::vector<PendingEvent> events;
    for (const auto& cfg : ctx.windows) {
        if (!cfg.create) continue;
        Result<Window> w = [&] {
            std::lock_guard lk(model_mu);
            return build_window_locked(cfg, events);
        }();
        if (!w) return err("The window " + cfg.label + " could not be built: " + w.error());
    }
    // Held back until the configured windows are built and model_mu is free, so that code the
    // events reach can look windows up.
    dispatch(std::move(events));
    if (server) {
        std::string url = start_url();
        std::printf("Tallyhand is running. Open %s in a browser to use it.\n", url.c_str());
        std::fflush(stdout);
        // The log gets the address without the secret that start_url() puts into the printed one.
        log::info(kTarget, "pages served on the loopback interface",
                  {{"address", "http://127.0.0.1:" + std::to_string(server->port()) + "/"}});
    }
    // Runs on the main thread ahead of the loop: what it posts waits until the loop starts, and an
    // exit it requests ends the loop before its first task.
    if (setup) {
        auto app = handle();
        if (auto r = setup(app); !r) return err(r.error());
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lk(q_mu_);
            q_cv_.wait(lk, [&] { return exit_requested_ || !queue_.empty(); });
            if (exit_requested_) break;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // One failing task must not end the loop. Its captures are freed at the end of this pass,
        // and if the last copy of an unanswered Responder is among them, that answers the page.
        try {
            task();
        } catch (const std::exception& e) {
            log::error(kTarget, "a main-thread task ended with an exception", {{"error", e.what()}});
        }
    }
    std::deque<std::function<void()>> dropped;
    int code;
    {
        // Closing the queue and emptying it happen under one lock, so post() cannot add a task in
        // between that nobody would run. The tasks are destroyed after the lock is released, as
        // their captures may call back into the shell.
        std::lock_guard lk(q_mu_);
        loop_ended_ = true;
        dropped.swap(queue_);
        code = exit_code_;
    }
    dropped.clear();  // waiters of dropped synchronous tasks learn that the loop ended
    return code;
}

// Runs what is queued, and what those tasks post in turn, without waiting for more; an exit
// request leaves the rest queued. It does not claim the main thread as run() does, so call it on
// the thread that counts as main: elsewhere a task that uses post_sync would wait for itself. An
// exception passes to the caller.
std::size_t ShellCore::run_pending() {
    std::size_t n = 0;
    // Bounded, so a task that keeps posting itself cannot spin forever.
    while (n < 100000) {
        std::function<void()> task;
        {
            std::lock_guard lk(q_mu_);
            if (queue_.empty() || exit_requested_) break;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
        ++n;
    }
    return n;
}

// Takes the shell apart, starting with the threads that call into it. The Shell's destructor and
// move assignment come here, and a second call returns at once. Handles may outlive it: they find
// `shut_` set or the maps empty.
void ShellCore::shutdown() {
    {
        std::lock_guard lk(q_mu_);
        if (shut_) return;
        shut_ = true;
    }
    server.reset();  // stops the server's thread before anything it calls goes away
    if (pool) pool->stop();
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lk(q_mu_);
        loop_ended_ = true;
        dropped.swap(queue_);
    }
    q_cv_.notify_all();
    dropped.clear();
    // Handlers and values may hold handles to the shell; dropping them breaks
    // those cycles.
    std::map<std::uint64_t, WindowState> windows;
    std::map<std::string, TrayState, std::less<>> trays;
    {
        // The map contents are swapped out under their lock and destroyed outside it, because
        // handlers and values may call back into the shell as they go and would then need the same
        // lock.
        std::lock_guard lk(model_mu);
        windows.swap(model.windows);
        trays.swap(model.trays);
        model.by_label.clear();
    }
    windows.clear();
    trays.clear();
    std::map<std::type_index, std::shared_ptr<void>> values;
    {
        std::lock_guard lk(values_mu_);
        values.swap(values_);
    }
    values.clear();
    std::map<std::uint64_t, std::pair<std::string, AppEventHandler>> listeners;
    {
        std::lock_guard lk(listeners_mu_);
        listeners.swap(listeners_);
    }
    listeners.clear();
    invoke_handler = nullptr;
    setup = nullptr;
}

// ------------------------------------------------------------------ values --

bool ShellCore::manage(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lk(values_mu_);
    if (shut_) return false;
    // One value per type: a second one is refused with false and the first stays.
    return values_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ShellCore::state(std::type_index type) {
    std::lock_guard lk(values_mu_);
    auto it = values_.find(type);
    // The returned reference keeps the value alive even if shutdown() empties the map meanwhile.
    return it == values_.end() ? nullptr : it->second;
}

// ------------------------------------------------------------------ events --

std::uint64_t ShellCore::add_listener(std::string event, AppEventHandler handler) {
    std::lock_guard lk(listeners_mu_);
    // Ids only grow, so an old id passed to remove_listener cannot hit a listener added later.
    std::uint64_t id = next_listener_++;
    listeners_.emplace(id, std::make_pair(std::move(event), std::move(handler)));
    return id;
}

void ShellCore::remove_listener(std::uint64_t id) {
    std::lock_guard lk(listeners_mu_);
    listeners_.erase(id);
}

// Hands one event to the program's own listeners, as tasks on the main thread, and to the pages
// that listen for it. Success means that it was handed on, not that a handler has run. `text` is
// the payload already written as JSON, or the error from writing it, which is returned after the
// shutdown and injected() checks.
Result<void> ShellCore::emit_all(std::string_view event, const Result<std::string>& text) {
    if (is_shut()) return err("The shell has shut down.");
    {
        std::lock_guard lk(model_mu);
        if (auto r = injected(ShellOp::Emit, {}); !r) return r;
    }
    if (!text) return err(text.error());
    std::vector<AppEventHandler> handlers;
    {
        std::lock_guard lk(listeners_mu_);
        for (const auto& [id, l] : listeners_)
            if (l.first == event) handlers.push_back(l.second);
    }
    AppEvent ev{std::string(event), *text};
    auto app = handle();
    // The handlers were copied under the lock, so a listener removed after that still gets this
    // event. A post() that fails because the loop has ended is ignored.
    for (auto& h : handlers) (void)post([app, h, ev] { h(app, ev); });
    send_to_pages({}, true, event, *text);
    return {};
}

// Reaches just the pages open under `label`, not the listeners added with add_listener. A label
// that has no page, or none that listens, is still a success.
Result<void> ShellCore::emit_label(std::string_view label, std::string_view event, const Result<std::string>& text) {
    if (is_shut()) return err("The shell has shut down.");
    {
        std::lock_guard lk(model_mu);
        if (auto r = injected(ShellOp::Emit, label); !r) return r;
    }
    if (!text) return err(text.error());
    send_to_pages(label, false, event, *text);
    return {};
}

// Picks the connections under conn_mu_ and sends after releasing it. A page needs both a rule that
// allows the event for its label and a listener for it, and gets one message however many of its
// handlers listen. `label` is ignored when `all` is set.
void ShellCore::send_to_pages(std::string_view label, bool all, std::string_view event, const std::string& payload) {
    if (!server) return;
    std::vector<std::uint64_t> targets;
    {
        std::lock_guard lk(conn_mu_);
        for (const auto& [id, c] : conns_) {
            if (!all && c.label != label) continue;
            if (!event_allowed(ctx.event_rules, c.label, event)) continue;
            bool listening = false;
            for (const auto& [h, e] : c.listeners) listening = listening || e == event;
            if (listening) targets.push_back(id);
        }
    }
    if (targets.empty()) return;
    // `payload` is JSON text already and goes in as it is; the bare event name has to be encoded
    // first.
    std::string msg = "{\"t\":\"event\",\"event\":" + json::compact(json::Value(std::string(event))) +
                      ",\"payload\":" + payload + "}";
    for (auto id : targets) server->send(id, msg);
}

// ------------------------------------------------------------------- pages --

std::string ShellCore::start_url() const {
    if (!server) return {};
    // The secret is made of hex digits, so it needs no escaping in the query.
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/?secret=" + secret;
}

std::vector<std::string> ShellCore::connected_labels() {
    std::lock_guard lk(conn_mu_);
    std::vector<std::string> out;
    for (const auto& [id, c] : conns_)
        if (std::find(out.begin(), out.end(), c.label) == out.end()) out.push_back(c.label);
    return out;
}

bool ShellCore::label_connected(std::string_view label) {
    std::lock_guard lk(conn_mu_);
    for (const auto& [id, c] : conns_)
        if (c.label == label) return true;
    return false;
}

// Asks the model, not the configured list: a window that the configuration names but that was not
// built is refused.
bool ShellCore::accept_socket(std::string_view label) {
    std::lock_guard lk(model_mu);
    return model.by_label.count(label) > 0;
}

void ShellCore::socket_opened(std::uint64_t id, std::string label) {
    log::debug(kTarget, "page connected", {{"label", label}});
    std::lock_guard lk(conn_mu_);
    conns_[id] = Connection{std::move(label), {}};
}

void ShellCore::socket_closed(std::uint64_t id) {
    std::lock_guard lk(conn_mu_);
    conns_.erase(id);
}

// On success `text` is JSON and goes in unquoted; on failure it is a plain sentence and is encoded
// as a JSON string. Call 7 answered with null becomes
// {"t":"result","id":7,"ok":true,"value":null}.
void ShellCore::reply(std::uint64_t conn, std::uint64_t call, bool ok, const std::string& text) {
    if (!server) return;
    std::string msg = "{\"t\":\"result\",\"id\":" + std::to_string(call);
    if (ok) msg += ",\"ok\":true,\"value\":" + text + "}";
    else msg += ",\"ok\":false,\"error\":" + json::compact(json::Value(text)) + "}";
    server->send(conn, msg);
}

void ShellCore::reply_value(std::uint64_t conn, std::uint64_t call, const json::Value& value) {
    auto text = json_text(value);
    if (text) reply(conn, call, true, *text);
    else reply(conn, call, false, text.error());
}

namespace {
bool valid_event_name(std::string_view s) {
    // From 1 to 256 bytes; blanks, dots and quotation marks are among what the loop refuses.
    if (s.empty() || s.size() > 256) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}
}  // namespace

// Takes one message from a page: an object with t "invoke", a non-negative whole number as id, a
// command name and optional args. Without a usable id there is nothing to address an answer to, so
// such a message is dropped; problems found after that are answered under the id.
void ShellCore::socket_message(std::uint64_t id, std::string text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
        log::debug(kTarget, "ignored a page message that is not a JSON object");
        return;
    }
    const json::Value& msg = *parsed;
    auto t = msg.find("t");
    auto call_it = msg.find("id");
    auto cmd_it = msg.find("cmd");
    if (t == msg.end() || *t != "invoke" || call_it == msg.end() || !call_it->is_number_unsigned()) return;
    std::uint64_t call = call_it->get<std::uint64_t>();
    if (cmd_it == msg.end() || !cmd_it->is_string()) {
        reply(id, call, false, "A command needs a name.");
        return;
    }
    std::string cmd = cmd_it->get<std::string>();
    json::Value args = json::Value::object();
    if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
        if (!a->is_object()) {
            reply(id, call, false, "The arguments of " + cmd + " must be a JSON object.");
            return;
        }
        args = *a;
    }
    // The label is the one socket_opened recorded for the connection, not something the message
    // says, and the permission checks below rest on it. If the connection has closed meanwhile,
    // the command is dropped.
    std::string label;
    {
        std::lock_guard lk(conn_mu_);
        auto c = conns_.find(id);
        if (c == conns_.end()) return;
        label = c->second.label;
    }
    // Commands that start with plugin: are the shell's own and have their own access list; the
    // others belong to the program and are checked against its command list.
    if (cmd.starts_with("plugin:")) {
        handle_plugin(id, call, label, cmd, args);
        return;
    }
    if (!app_command_allowed(ctx.app_commands, label, cmd)) {
        log::warn(kTarget, "refused a command that this window may not call", {{"label", label}, {"command", cmd}});
        reply(id, call, false, not_allowed_text(cmd));
        return;
    }
    // Weak, since the task sits in the shell's own queue and the handler may keep the responder: a
    // strong reference would hold the shell in a cycle. An answer that comes after the shell is
    // gone is discarded.
    std::weak_ptr<ShellCore> weak = weak_from_this();
    Responder responder([weak, id, call](bool ok, std::string text) {
        if (auto core = weak.lock()) core->reply(id, call, ok, text);
    });
    auto r = post([weak, cmd, args = std::move(args), label, responder]() mutable {
        auto core = weak.lock();
        if (!core) return;
        InvokeCall c{cmd, std::move(args), label, responder};
        // The handler may answer at once, or keep a copy of the responder and answer later from
        // another thread. Returning false means that it does not know the command.
        bool handled = core->invoke_handler && core->invoke_handler(core->handle(), c);
        if (!handled) responder.reject(not_found_text(cmd));
    });
    if (!r) responder.reject(r.error());
}

// Answers event and app commands on the thread that brought the message and posts window commands
// to the main thread. The access check comes first, before an argument is read.
void ShellCore::handle_plugin(std::uint64_t conn, std::uint64_t call, const std::string& label, const std::string& cmd,
                              const json::Value& args) {
    if (!ctx.acl.allows(cmd, label, true)) {
        log::warn(kTarget, "refused a shell command that this window may not call", {{"label", label}, {"command", cmd}});
        reply(conn, call, false, not_allowed_text(cmd));
        return;
    }
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto bad_arg = [&](const char* key, const char* kind) {
        reply(conn, call, false,
              "The argument " + std::string(key) + " of " + cmd + " must be " + std::string(kind) + ".");
    };
    if (cmd == "plugin:event|listen") {
        auto event = text_arg("event");
        auto h = args.find("handler");
        if (!event || !valid_event_name(*event)) return bad_arg("event", "a valid event name");
        if (h == args.end() || !h->is_number_unsigned()) return bad_arg("handler", "a whole number");
        // The page picks this number, and gets it back as the id that unlisten takes as `eventId`.
        // Listening again under the same number replaces the earlier event instead of adding one.
        std::uint64_t hid = h->get<std::uint64_t>();
        {
            std::lock_guard lk(conn_mu_);
            auto c = conns_.find(conn);
            if (c == conns_.end()) return;
            // Tested before the entry is added, so a page holds at most 4096 listeners; at that
            // bound even a number already in use is refused.
            if (c->second.listeners.size() >= 4096) {
                reply(conn, call, false, "This page listens to too many events.");
                return;
            }
            c->second.listeners[hid] = *event;
        }
        reply_value(conn, call, hid);
        return;
    }
    if (cmd == "plugin:event|unlisten") {
        auto h = args.find("eventId");
        if (h == args.end() || !h->is_number_unsigned()) return bad_arg("eventId", "a whole number");
        {
            std::lock_guard lk(conn_mu_);
            auto c = conns_.find(conn);
            // An id that is not registered is ignored, and the answer is still success.
            if (c != conns_.end()) c->second.listeners.erase(h->get<std::uint64_t>());
        }
        reply_value(conn, call, nullptr);
        return;
    }
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
        auto event = text_arg("event");
        if (!event || !valid_event_name(*event)) return bad_arg("event", "a valid event name");
        json::Value payload = args.contains("payload") ? args.at("payload") : json::Value();
        Result<void> r;
        if (cmd == "plugin:event|emit") {
            r = emit_all(*event, json_text(payload));
        } else {
            // The target may be a plain label or an object with a `label` string, so a missing
            // text argument is an error only once both forms have been tried.
            std::optional<std::string> target = text_arg("target");
            if (auto t = args.find("target"); t != args.end() && t->is_object() && t->contains("label") &&
                                              t->at("label").is_string())
                target = t->at("label").get<std::string>();
            if (!target) return bad_arg("target", "a window label");
            r = emit_label(*target, *event, json_text(payload));
        }
        if (r) reply_value(conn, call, nullptr);
        else reply(conn, call, false, r.error());
        return;
    }
    if (cmd.starts_with("plugin:app|")) {
        // 11 is the length of "plugin:app|". The answers come from the context or are fixed, so
        // they need no task on the main thread.
        std::string_view name = std::string_view(cmd).substr(11);
        if (name == "name") return reply_value(conn, call, ctx.product_name);
        if (name == "version") return reply_value(conn, call, ctx.version);
        if (name == "identifier") return reply_value(conn, call, ctx.identifier);
        if (name == "shell_version") return reply_value(conn, call, "1.0.0");
        if (name == "bundle_type") return reply_value(conn, call, nullptr);
        if (name == "supports_multiple_windows") return reply_value(conn, call, true);
        return reply(conn, call, false, not_found_text(cmd));
    }
    if (cmd.starts_with("plugin:window|")) {
        std::weak_ptr<ShellCore> weak = weak_from_this();
        Responder responder([weak, conn, call](bool ok, std::string text) {
            if (auto core = weak.lock()) core->reply(conn, call, ok, text);
        });
        // Posted, so that window commands run on the main thread in the order they were accepted
        // here.
        auto r = post([weak, label, cmd, args, responder] {
            if (auto core = weak.lock()) core->handle_window_command(label, cmd, args, responder);
        });
        if (!r) responder.reject(r.error());
        return;
    }
    reply(conn, call, false, not_found_text(cmd));
}

namespace {
json::Value monitor_json(const Monitor& m) {
    return {{"name", m.name},
            {"size", {{"width", m.size.width}, {"height", m.size.height}}},
            {"position", {{"x", m.position.x}, {"y", m.position.y}}},
            {"workArea",
             {{"position", {{"x", m.work_area.x}, {"y", m.work_area.y}}},
              {"size", {{"width", m.work_area.width}, {"height", m.work_area.height}}}}},
            {"scaleFactor", m.scale_factor}};
}
json::Value opt_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : json::Value(); }
}  // namespace

void ShellCore::handle_window_command(const std::string& caller, const std::string& cmd, const json::Value& args,
                                      const Responder& responder) {
    std::string_view name = std::string_view(cmd).substr(std::string_view("plugin:window|").size());
    AppHandle app = handle();
    // Turns a Result into the answer: its value goes through `to_json`, its error becomes the
    // rejection.
    auto done = [&](auto result, auto to_json) {
        if (result) responder.resolve(to_json(*result));
        else responder.reject(result.error());
    };
    auto ident = [](auto v) { return json::Value(v); };
    auto size_json = [](PhysicalSize s) { return json::Value{{"width", s.width}, {"height", s.height}}; };
    auto pos_json = [](PhysicalPosition p) { return json::Value{{"x", p.x}, {"y", p.y}}; };

    // Commands about the screens need no window.
    if (name == "primary_monitor") return done(app.primary_monitor(), opt_monitor_json);
    if (name == "available_monitors")
        return done(app.available_monitors(), [](const std::vector<Monitor>& ms) {
            json::Value a = json::Value::array();
            for (const auto& m : ms) a.push_back(monitor_json(m));
            return a;
        });
    if (name == "cursor_position")
        return done(app.cursor_position(), [](PhysicalPoint p) { return json::Value{{"x", p.x}, {"y", p.y}}; });
    if (name == "monitor_from_point") {
        auto x = args.find("x");
        auto y = args.find("y");
        if (x == args.end() || y == args.end() || !x->is_number() || !y->is_number())
            return responder.reject("The arguments x and y of " + cmd + " must be numbers.");
        return done(app.monitor_from_point(x->get<double>(), y->get<double>()), opt_monitor_json);
    }
    if (name == "get_all_windows") {
        json::Value a = json::Value::array();
        for (const auto& w : app.windows()) a.push_back(w.label());
        return responder.resolve(a);
    }

    // A page acts on its own window unless `label` names another; a `label` that is not text is
    // ignored.
    std::string label = caller;
    if (auto l = args.find("label"); l != args.end() && l->is_string()) label = l->get<std::string>();
    auto win = app.get_window(label);
    if (!win) return responder.reject("The window " + label + " does not exist.");
    const Window& w = *win;
    // Commands that yield nothing resolve to JSON null. A Result<void> has no value for `done` to
    // read, so `as_unit` gives it an empty one.
    auto unit = [](Unit) { return json::Value(); };
    auto as_unit = [](Result<void> r) -> Result<Unit> {
        if (!r) return err(r.error());
        return Unit{};
    };
    // This copy, taken under the lock, answers the questions about closable, decorated, resizable
    // and the like further down. If the window has left the model by now, the defaults of
    // WindowConfig answer.
    WindowConfig cfg;
    {
        std::lock_guard lk(model_mu);
        auto it = model.windows.find(w.native_handle());
        if (it != model.windows.end()) cfg = it->second.config;
    }
    if (name == "hide") return done(as_unit(w.hide()), unit);
    if (name == "start_dragging") return responder.resolve(nullptr);  // the browser moves nothing
    if (name == "internal_toggle_maximize") return done(as_unit(w.toggle_maximize()), unit);
    if (name == "is_visible") return done(w.is_visible(), ident);
    if (name == "is_focused") return done(w.is_focused(), ident);
    if (name == "is_minimized") return done(w.is_minimized(), ident);
    if (name == "is_maximized") return done(w.is_maximized(), ident);
    if (name == "is_always_on_top") return done(w.is_always_on_top(), ident);
    if (name == "inner_size") return done(w.inner_size(), size_json);
    if (name == "outer_size") return done(w.outer_size(), size_json);
    if (name == "inner_position") return done(w.inner_position(), pos_json);
    if (name == "outer_position") return done(w.outer_position(), pos_json);
    if (name == "scale_factor") return done(w.scale_factor(), ident);
    if (name == "title") return done(w.title(), ident);
    if (name == "current_monitor") return done(w.current_monitor(), opt_monitor_json);
    if (name == "is_closable") return responder.resolve(cfg.closable);
    if (name == "is_decorated") return responder.resolve(cfg.decorations);
    if (name == "is_maximizable") return responder.resolve(cfg.maximizable);
    if (name == "is_minimizable") return responder.resolve(cfg.minimizable);
    if (name == "is_resizable") return responder.resolve(cfg.resizable);
    if (name == "is_enabled") return responder.resolve(true);
    if (name == "is_fullscreen") return responder.resolve(false);
    responder.reject(not_found_text(cmd));
}

// ------------------------------------------------------------ HTTP answers --

namespace {

std::string html_escape(std::string_view s) { return text::escape_markup(s, text::MarkupQuotes::Html); }

// Encodes byte by byte, so UTF-8 text goes out as its bytes: "a b" gives a%20b, and the two bytes
// C3 A9 give %C3%A9. The unsigned type keeps the table index between 0 and 15 for bytes above 127.
std::string url_escape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Labels that pass, 1 to 64 ASCII letters, digits, hyphens or underscores, are put into a script
// tag and into JavaScript text without escaping; allowing more characters here would break that.
bool plain_label(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

HttpReply text_reply(unsigned status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

HttpReply see_start_page() {
    HttpReply r;
    // 303 makes the browser fetch the start page with GET, so reloading it does not repeat the
    // tray action that was posted.
    r.status = 303;
    r.headers.emplace_back("Location", "/");
    return r;
}

}  // namespace

// Copies what it shows under model_mu and builds the HTML after releasing it. The rows call
// label_connected, which takes conn_mu_, so the two locks are not nested.
std::string ShellCore::render_start_page() {
    struct Row {
        std::string label, title, url;
        bool visible, focused;
    };
    std::vector<Row> rows;
    std::vector<std::pair<std::string, TrayConfig>> trays;
    {
        std::lock_guard lk(model_mu);
        for (const auto& [label, id] : model.by_label) {
            const auto& w = model.windows.at(id);
            rows.push_back({label, w.config.title, w.config.url, w.visible, w.focused});
        }
        for (const auto& [id, t] : model.trays) {
            TrayConfig copy;
            copy.tooltip = t.config.tooltip;
            copy.menu = t.config.menu;
            trays.emplace_back(id, std::move(copy));
        }
    }
    std::string h;
    h += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
    h += html_escape(ctx.product_name);
    h += "</title><style>body{font:15px system-ui,sans-serif;margin:2em;max-width:46em}"
         "table{border-collapse:collapse}td,th{padding:.3em .8em;text-align:left;border-bottom:1px solid #ccc}"
         "form{display:inline}</style></head><body>\n<h1>";
    h += html_escape(ctx.product_name);
    h += "</h1>\n<h2>Windows</h2>\n<table><tr><th>Window</th><th>Shown</th><th>In front</th><th>Open here</th></tr>\n";
    for (const auto& r : rows) {
        h += "<tr><td>";
        bool page = false;
        // The label becomes a link only when an embedded page matches the window's url:
        // "main.html" needs an asset with the path "/main.html".
        for (const auto& a : ctx.assets) page = page || a.path == "/" + r.url;
        if (page) {
            h += "<a href=\"/" + html_escape(r.url) + "?label=" + url_escape(r.label) + "\" target=\"_blank\">" +
                 html_escape(r.label) + "</a>";
        } else {
            h += html_escape(r.label);
        }
        h += "</td><td>" + std::string(r.visible ? "yes" : "no") + "</td><td>" + (r.focused ? "yes" : "no") +
             "</td><td>" + (label_connected(r.label) ? "yes" : "no") + "</td></tr>\n";
    }
    h += "</table>\n";
    for (const auto& [id, t] : trays) {
        h += "<h2>Tray icon</h2>\n<p>" + html_escape(t.tooltip) + "</p>\n";
        // url_escape leaves no character that HTML treats specially, so its result can go into the
        // attribute as it is.
        h += "<form method=\"post\" action=\"/__tallyhand/tray/click?tray=" + url_escape(id) +
             "\"><button>Click the tray icon</button></form>\n";
        for (const auto& m : t.menu) {
            h += "<form method=\"post\" action=\"/__tallyhand/tray/menu?tray=" + url_escape(id) +
                 "&amp;item=" + url_escape(m.id) + "\"><button" + (m.enabled ? "" : " disabled") + ">" +
                 html_escape(m.text) + "</button></form>\n";
        }
    }
    h += "</body></html>\n";
    return h;
}

HttpReply ShellCore::serve_asset(const HttpRequestInfo& req) {
    const EmbeddedAsset* found = nullptr;
    for (const auto& a : ctx.assets)
        if (a.path == req.path) found = &a;
    if (!found) return text_reply(404, "Not found.");
    // Unpacked anew for the request; nothing is cached here.
    auto body = decompress_asset(*found);
    if (!body) {
        log::error(kTarget, "an embedded asset could not be decompressed", {{"path", req.path}, {"error", body.error()}});
        return text_reply(500, "This page is damaged.");
    }
    HttpReply r;
    r.content_type = std::string(content_type_for(req.path));
    r.body = std::move(*body);
    if (req.path.ends_with(".html")) {
        // The page learns that it runs in the shell, and as which window,
        // from a script that runs before its modules.
        std::string page = req.path.substr(1);
        std::string wanted = req.query_value("label");
        std::string label;
        {
            std::lock_guard lk(model_mu);
            for (const auto& [l, id] : model.by_label) {
                if (model.windows.at(id).config.url != page) continue;
                // Several windows can share one page. The first one visited is taken, and a later
                // one replaces it only when it is the one asked for: with a visited before b,
                // label=b gives b, while a missing or unknown label gives a.
                if (label.empty() || l == wanted) label = l;
            }
        }
        if (!label.empty() && plain_label(label)) {
            std::string tag = "<script src=\"/__tallyhand/shell.js?label=" + label + "\"></script>";
            // The tag goes right after the opening head tag, ahead of the scripts inside it; if no
            // such tag is found, it goes to the very start of the page.
            auto head = r.body.find("<head");
            std::size_t at = head == std::string::npos ? std::string::npos : r.body.find('>', head);
            if (at == std::string::npos) r.body.insert(0, tag);
            else r.body.insert(at + 1, tag);
        }
    }
    return r;
}

// POST serves the start page's two tray forms: an unknown path is 404, and an action that fails is
// 400 with its reason. Other methods get the start page, the shell script or an embedded asset.
HttpReply ShellCore::handle_http(const HttpRequestInfo& req) {
    if (req.method == "POST") {
        ModelDriver driver(handle());
        Result<void> r;
        if (req.path == "/__tallyhand/tray/click") r = driver.click_tray(req.query_value("tray"));
        else if (req.path == "/__tallyhand/tray/menu")
            r = driver.choose_menu_item(req.query_value("tray"), req.query_value("item"));
        else return text_reply(404, "Not found.");
        if (!r) return text_reply(400, r.error());
        return see_start_page();
    }
    if (req.path == "/") {
        HttpReply r;
        r.content_type = "text/html; charset=utf-8";
        r.body = render_start_page();
        return r;
    }
    if (req.path == "/__tallyhand/shell.js") {
        std::string label = req.query_value("label");
        // The label must be plain because it is written into the script text below as it is, and
        // it must name a window of the model.
        if (!plain_label(label) || !accept_socket(label)) return text_reply(404, "Not found.");
        HttpReply r;
        r.content_type = "text/javascript; charset=utf-8";
        r.body = "globalThis.__TALLYHAND_SHELL__ = Object.freeze({ label: \"" + label + "\", socket: \"" +
                 std::string(kSocketPath) + "\" });\n";
        return r;
    }
    return serve_asset(req);
}

}  // namespace detail

// -------------------------------------------------------------- app handle --

const AppContext& AppHandle::context() const { return core_->ctx; }

// A handle without a core gives the error of a shell that has shut down; with one, post() decides
// whether the loop still takes tasks.
Result<void> AppHandle::run_on_main_thread(std::function<void()> task) const {
    if (!core_) return err("The shell has shut down.");
    return core_->post(std::move(task));
}

Result<void> AppHandle::run_on_main_thread_sync(std::function<void()> task) const {
    if (!core_) return err("The shell has shut down.");
    return core_->post_sync(std::move(task));
}

bool AppHandle::is_main_thread() const { return core_ && core_->on_main_thread(); }

Result<void> AppHandle::spawn_blocking(std::function<void()> task) const {
    // After shutdown() the pool is still there but stopped, and submit() then returns this same
    // error.
    if (!core_ || !core_->pool) return err("The shell has shut down.");
    return core_->pool->submit(std::move(task));
}

// Does not wait: the loop ends when run() next tests the flag, so a task that calls this runs to
// its end first.
void AppHandle::exit(int code) const {
    if (core_) core_->request_exit(code);
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
    return core_ && core_->manage(type, std::move(value));
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const { return core_ ? core_->state(type) : nullptr; }

Result<void> AppHandle::emit(std::string_view event, const json::Value& payload) const {
    if (!core_) return err("The shell has shut down.");
    return core_->emit_all(event, json_text(payload));
}

Result<void> AppHandle::emit_ordered(std::string_view event, const json::Ordered& payload) const {
    if (!core_) return err("The shell has shut down.");
    return core_->emit_all(event, json_text(payload));
}

Result<void> AppHandle::emit_to(std::string_view label, std::string_view event, const json::Value& payload) const {
    if (!core_) return err("The shell has shut down.");
    return core_->emit_label(label, event, json_text(payload));
}

Result<void> AppHandle::emit_to_ordered(std::string_view label, std::string_view event, const json::Ordered& payload) const {
    if (!core_) return err("The shell has shut down.");
    return core_->emit_label(label, event, json_text(payload));
}

// A handle without a core registers nothing and returns 0.
std::uint64_t AppHandle::listen(std::string event, AppEventHandler handler) const {
    return core_ ? core_->add_listener(std::move(event), std::move(handler)) : 0;
}

void AppHandle::unlisten(std::uint64_t id) const {
    if (core_) core_->remove_listener(id);
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    if (!core_ || core_->is_shut()) return std::nullopt;
    std::lock_guard lk(core_->model_mu);
    auto it = core_->model.by_label.find(label);
    if (it == core_->model.by_label.end()) return std::nullopt;
    return core_->make_window(it->second, it->first);
}

std::vector<Window> AppHandle::windows() const {
    std::vector<Window> out;
    if (!core_ || core_->is_shut()) return out;
    std::lock_guard lk(core_->model_mu);
    for (const auto& [label, id] : core_->model.by_label) out.push_back(core_->make_window(id, label));
    return out;
}

// The events are gathered under model_mu and dispatched once it is free, even when the building
// fails.
Result<Window> AppHandle::build_window(const WindowConfig& config) const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    std::vector<detail::PendingEvent> events;
    Result<Window> r = [&] {
        std::lock_guard lk(core_->model_mu);
        return core_->build_window_locked(config, events);
    }();
    core_->dispatch(std::move(events));
    if (r) log::info("tallyhand_platform::shell", "window built", {{"label", config.label}});
    return r;
}

Result<std::optional<Monitor>> AppHandle::primary_monitor() const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    std::lock_guard lk(core_->model_mu);
    if (auto r = core_->injected(ShellOp::PrimaryMonitor, {}); !r) return err(r.error());
    // Having no monitors is a success with an empty answer, not an error; otherwise the first in
    // the list counts as the primary one.
    if (core_->model.monitors.empty()) return std::optional<Monitor>{};
    return std::optional<Monitor>(core_->model.monitors.front());
}

Result<std::vector<Monitor>> AppHandle::available_monitors() const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    std::lock_guard lk(core_->model_mu);
    return core_->model.monitors;
}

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

Result<std::uint64_t> AppHandle::foreground_root_window() const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    std::lock_guard lk(core_->model_mu);
    if (auto r = core_->injected(ShellOp::ForegroundWindow, {}); !r) return err(r.error());
    // 0 after ModelDriver::focus_other_program, until something brings a window to the front.
    return core_->model.foreground;
}

std::string AppHandle::start_url() const { return core_ ? core_->start_url() : std::string(); }

std::vector<std::string> AppHandle::connected_labels() const {
    return core_ ? core_->connected_labels() : std::vector<std::string>{};
}

// ------------------------------------------------------------------- shell --

Shell::Shell(std::shared_ptr<detail::ShellCore> core) : core_(std::move(core)) {}
Shell::Shell(Shell&&) noexcept = default;
// The shell being replaced is shut down first, just as its destructor would do. Self-assignment is
// left out, or it would shut down the shell it is meant to keep.
Shell& Shell::operator=(Shell&& o) noexcept {
    if (this != &o) {
        if (core_) core_->shutdown();
        core_ = std::move(o.core_);
    }
    return *this;
}
// Handles copied out may keep the core alive, so it is shut down here and not left to its own
// destructor. A moved-from Shell has no core and does nothing.
Shell::~Shell() {
    if (core_) core_->shutdown();
}

AppHandle Shell::handle() const { return AppHandle(core_); }
// Needs a Shell that has not been moved from, as do handle()'s users and run_pending().
Result<int> Shell::run() { return core_->run(); }
std::size_t Shell::run_pending() { return core_->run_pending(); }

// build() moves the context, the handler and `setup` out of here, so one builder is good for one
// shell.
struct ShellBuilder::Parts {
    AppContext ctx;
    InvokeHandler handler;
    std::function<Result<void>(const AppHandle&)> setup;
    bool serve = true;
    // Unset means that build() looks at the environment. A list that is set but has no entries is
    // kept, and gives a shell without monitors.
    std::optional<std::vector<Monitor>> monitors;
    unsigned workers = 4;
};

ShellBuilder::ShellBuilder(AppContext context) : parts_(std::make_shared<Parts>()) {
    parts_->ctx = std::move(context);
}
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
ShellBuilder& ShellBuilder::worker_threads(unsigned n) {
    parts_->workers = n;
    return *this;
}

// Takes the monitors from the builder, else from the environment, else from the default layout,
// then wires the core together. A layout in the environment that cannot be parsed costs a warning,
// not the start, and a variable set to nothing counts as unset.
Result<Shell> ShellBuilder::build() {
    std::vector<Monitor> monitors;
    if (parts_->monitors) {
        monitors = *parts_->monitors;
    } else if (const char* env = std::getenv(kMonitorsEnv); env && *env) {
        auto parsed = parse_monitor_layout(env);
        if (parsed) {
            monitors = std::move(*parsed);
        } else {
            log::warn("tallyhand_platform::shell", "ignoring the monitor layout in the environment",
                      {{"error", parsed.error()}});
            monitors = default_monitor_layout();
        }
    } else {
        monitors = default_monitor_layout();
    }
    auto core = std::make_shared<detail::ShellCore>(std::move(parts_->ctx), std::move(monitors));
    core->invoke_handler = std::move(parts_->handler);
    core->setup = std::move(parts_->setup);
    core->pool = std::make_shared<detail::WorkerPool>(parts_->workers);
    // Made before the steps that can fail: an early return below destroys it, and its destructor
    // shuts the core and the pool down. With `serve` off, `server` stays null, start_url() is
    // empty and events reach no page.
    Shell shell(core);
    if (parts_->serve) {
        core->secret = detail::random_secret();
        if (core->secret.empty()) return err("The shell could not make its secret: the system's random source failed.");
        // The server gets a plain pointer to the core. The core owns the server in turn, and
        // shutdown() resets it before taking the rest apart.
        auto server = detail::PageServer::start(core.get(), core->secret);
        if (!server) return err("The page server could not start: " + server.error());
        core->server = std::move(*server);
    }
    return shell;
}

// ------------------------------------------------------------ model driver --

void ModelDriver::set_cursor_position(PhysicalPoint p) const {
    std::lock_guard lk(core_->model_mu);
    core_->model.cursor = p;
}

void ModelDriver::set_monitors(std::vector<Monitor> monitors) const {
    // Replaces the list alone: this touches neither the windows nor the cursor, and dispatches no
    // event.
    std::lock_guard lk(core_->model_mu);
    core_->model.monitors = std::move(monitors);
}

namespace {
// Shared by user_move, user_resize, user_close and user_focus. It finds the window and runs `f`
// with model_mu held, which is why `f` uses the _locked methods, then dispatches the gathered
// events once the lock is free. A missing window returns before `f` runs; an error from `f` still
// lets the events gathered so far go out.
template <class F>
Result<void> drive(const std::shared_ptr<detail::ShellCore>& core, std::string_view label, F f) {
    if (!core || core->is_shut()) return err("The shell has shut down.");
    std::vector<detail::PendingEvent> events;
    Result<void> r;
    {
        std::lock_guard lk(core->model_mu);
        auto it = core->model.by_label.find(label);
        if (it == core->model.by_label.end()) return err("The window " + std::string(label) + " does not exist.");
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

Result<void> ModelDriver::user_resize(std::string_view label, PhysicalSize inner) const {
    auto core = core_;
    return drive(core_, label, [&](detail::WindowState& w, auto& ev) -> Result<void> {
        // Tested before anything changes, so a refused resize leaves the size alone and adds no
        // event.
        if (!w.config.resizable) return err("The window " + w.config.label + " cannot be resized by hand.");
        core->resize_locked(w, inner, ev);
        return {};
    });
}

// Goes through Window::minimize, as the program's own calls do, instead of changing the model
// through drive().
Result<void> ModelDriver::user_minimize(std::string_view label) const {
    auto w = AppHandle(core_).get_window(label);
    if (!w) return err("The window " + std::string(label) + " does not exist.");
    return w->minimize();
}

Result<void> ModelDriver::user_close(std::string_view label) const {
    return drive(core_, label, [&](detail::WindowState& w, auto& ev) -> Result<void> {
        if (!w.config.closable) return err("The window " + w.config.label + " has no close control.");
        // Adds just the request: the window is still in the model when the event goes out.
        ev.push_back({w.id, WindowEvent::close_requested()});
        return {};
    });
}

Result<void> ModelDriver::user_focus(std::string_view label) const {
    auto core = core_;
    return drive(core_, label, [&](detail::WindowState& w, auto& ev) -> Result<void> {
        core->focus_locked(w.id, ev);
        return {};
    });
}

void ModelDriver::focus_other_program() const {
    std::vector<detail::PendingEvent> events;
    {
        std::lock_guard lk(core_->model_mu);
        core_->unfocus_all_locked(events);
        // 0 stands for none of the shell's windows being in front. It is set under the same lock
        // as the loss of focus, so no reader sees one without the other.
        core_->model.foreground = 0;
    }
    core_->dispatch(std::move(events));
}

void ModelDriver::fail(ShellOp op, std::string error, std::string label) const {
    std::lock_guard lk(core_->model_mu);
    // Goes behind the failures set earlier; clear_failures() empties the whole list.
    core_->model.failures.push_back({op, std::move(label), std::move(error)});
}

void ModelDriver::clear_failures() const {
    std::lock_guard lk(core_->model_mu);
    core_->model.failures.clear();
}

}  // namespace tallyhand::platform
