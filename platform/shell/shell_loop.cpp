// The shell's main thread: the event loop and its queue, the worker pool that
// runs commands' blocking bodies, command answers, values registered by type
// and application events.
#include "platform/shell/shell.hpp"

#include <atomic>
#include <cstdio>
#include <future>

#include "core/common/log.hpp"
#include "core/common/thread.hpp"
#include "platform/shell/shell_core.hpp"

namespace tallyhand::platform {

// Closures carry work between threads here: post() queues one for the main thread, run() takes
// them out one at a time, and post_sync() also waits for its task to finish. WorkerPool runs tasks
// on detached threads, and a Responder lets whichever thread finishes a call answer it once.
// Emitted events split in two: application handlers are posted to the main thread, while pages get
// a text frame through the server. The queue, model, values, listeners and connections have
// separate mutexes, and the loop and event code take what they need out from under a lock before
// calling it. shutdown() refuses new work first, then stops the server and the pool, and empties
// the containers last.
const WindowConfig* AppContext::find_window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

// --------------------------------------------------------------- responder --

struct Responder::State {
    std::atomic<bool> answered{false};
    Sink sink;
    ~State() {
        if (!answered.exchange(true) && sink) sink(false, "The command ended without an answer.");
    }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::resolve(const json::Value& value) const {
    // exchange() sets the flag and returns its old value in one step, so of two threads answering
    // at once just one gets past. The flag is set before the conversion, which makes a conversion
    // error the call's one answer.
    if (!state_ || state_->answered.exchange(true) || !state_->sink) return;
    auto text = detail::json_text(value);
    if (text)
        state_->sink(true, std::move(*text));
    else
        state_->sink(false, text.error());
}

void Responder::resolve_ordered(const json::Ordered& value) const {
    if (!state_ || state_->answered.exchange(true) || !state_->sink) return;
    auto text = detail::json_text(value);
    if (text)
        state_->sink(true, std::move(*text));
    else
        state_->sink(false, text.error());
}

// The text goes out as it stands, with no check, so the caller must pass complete JSON.
void Responder::resolve_json(std::string text) const {
    if (!state_ || state_->answered.exchange(true) || !state_->sink) return;
    state_->sink(true, std::move(text));
}

void Responder::reject(std::string error) const {
    if (state_ && !state_->answered.exchange(true) && state_->sink) state_->sink(false, std::move(error));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

namespace detail {

// ------------------------------------------------------------- worker pool --

WorkerPool::WorkerPool(unsigned threads) : want_(threads == 0 ? 1 : threads) {}

// Queues the task and starts another worker only when none is idle and the limit is not reached.
// With a limit of 4 and two workers both busy, a third is started; with one of them waiting, none
// is.
Result<void> WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard lk(mu_);
        if (stopped_) return err("The shell has shut down.");
        tasks_.push_back(std::move(task));
        if (idle_ == 0 && started_ < want_) {
            // The thread's own reference keeps the pool alive after it is detached, so the pool
            // must be owned by a shared_ptr.
            auto self = shared_from_this();
            auto t = spawn_named("tallyhand-worker", [self] { self->work(); });
            if (!t) {
                if (started_ == 0) {
                    // With no worker at all nothing would ever run the task, so it is taken back;
                    // mu_ has been held since the push, so the last entry is still this one. If
                    // other workers exist, it stays queued for them.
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

// Discards tasks not yet started and wakes the idle workers so they leave. It does not wait: a
// task already running goes on to its end.
void WorkerPool::stop() {
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        tasks_.clear();
    }
    cv_.notify_all();
}

void WorkerPool::work() {
    std::unique_lock lk(mu_);
    for (;;) {
        // idle_ changes only under mu_, so submit() sees an exact count of the workers waiting
        // here.
        ++idle_;
        cv_.wait(lk, [&] { return stopped_ || !tasks_.empty(); });
        --idle_;
        if (stopped_) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            log::error(kShellTarget, "a worker task ended with an exception", {{"error", e.what()}});
        }
        // Destroys what the task captured before mu_ is taken again; a destructor that called
        // submit() would otherwise deadlock.
        task = nullptr;
        lk.lock();
    }
}

// --------------------------------------------------------------- main loop --

ShellCore::ShellCore(AppContext c, std::vector<Monitor> monitors) : ctx(std::move(c)) {
    model.monitors = std::move(monitors);
    if (!model.monitors.empty()) {
        const auto& m = model.monitors.front();
        // Puts the cursor at the centre of the first monitor: one at x 0 with a width of 1920
        // gives 960. Dividing by 2.0 keeps halves, so a width of 1365 gives 682.5.
        model.cursor = {m.position.x + m.size.width / 2.0, m.position.y + m.size.height / 2.0};
    }
    main_id_ = std::this_thread::get_id();
    auto grants = shell_command_grants(ctx.acl);
    const auto& rows = command_rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Grants are matched to rows by index, so both lists must have the same order and length.
        // The name is copied because the grant itself is moved on the next line.
        std::string name = grants[i].name;
        commands_.emplace(std::move(name), std::pair{&rows[i], std::move(grants[i])});
    }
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

// Callable from any thread, also before run() starts, when tasks wait for the loop. A task
// accepted after request_exit() may be dropped unrun.
Result<void> ShellCore::post(std::function<void()> task) {
    {
        std::lock_guard lk(q_mu_);
        if (shut_ || loop_ended_) return err("The event loop has ended.");
        queue_.push_back(std::move(task));
    }
    q_cv_.notify_one();
    return {};
}

Result<void> ShellCore::post_sync(std::function<void()> task) {
    // Queueing from the main thread and then waiting would block the one thread that empties the
    // queue, so the task runs in place.
    if (on_main_thread()) {
        task();
        return {};
    }
    struct Done {
        std::promise<bool> promise;
        bool ran = false;
        // Runs when the queued task is destroyed without having finished, and wakes the waiter
        // with false.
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
    // Leaves the queued task holding the only reference. If this one were kept, dropping the task
    // would not destroy Done, and get() below would wait forever.
    done.reset();
    if (!fut.get()) return err("The event loop has ended.");
    return {};
}

void ShellCore::request_exit(int code) {
    log::flush();
    {
        std::lock_guard lk(q_mu_);
        // The first request decides the code: exit with 3 and then with 0 ends with 3.
        if (!exit_requested_) exit_code_ = code;
        exit_requested_ = true;
    }
    q_cv_.notify_all();
}

Result<int> ShellCore::run() {
    set_main_thread(std::this_thread::get_id());
    std::vector<PendingEvent> events;
    for (const auto& cfg : ctx.windows) {
        if (!cfg.create) continue;
        // model_mu is held only while the window is built; the events collected are dispatched
        // after it is released.
        Result<Window> w = [&] {
            std::lock_guard lk(model_mu);
            return build_window_locked(cfg, events);
        }();
        if (!w) return err("The window " + cfg.label + " could not be built: " + w.error());
    }
    dispatch(std::move(events));
    if (server) {
        std::string url = start_url();
        std::printf("Tallyhand is running. Open %s in a browser to use it.\n", url.c_str());
        std::fflush(stdout);
        log::info(kShellTarget, "pages served on the loopback interface",
                  {{"address", "http://127.0.0.1:" + std::to_string(server->port()) + "/"}});
    }
    if (setup) {
        auto app = handle();
        if (auto r = setup(app); !r) return err(r.error());
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lk(q_mu_);
            q_cv_.wait(lk, [&] { return exit_requested_ || !queue_.empty(); });
            // Exit is checked before the queue, so tasks still waiting at that point are dropped,
            // not run.
            if (exit_requested_) break;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            log::error(kShellTarget, "a main-thread task ended with an exception", {{"error", e.what()}});
        }
    }
    std::deque<std::function<void()>> dropped;
    int code;
    {
        std::lock_guard lk(q_mu_);
        loop_ended_ = true;
        // Swapped out under the lock but destroyed outside it, since a captured object's
        // destructor may call post(), which takes q_mu_.
        dropped.swap(queue_);
        code = exit_code_;
    }
    dropped.clear();  // waiters of dropped synchronous tasks learn that the loop ended
    return code;
}

// Runs queued tasks on the calling thread without waiting for more, including those that the tasks
// themselves post, and returns how many ran. Unlike in run(), an exception reaches the caller.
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

void ShellCore::shutdown() {
    {
        std::lock_guard lk(q_mu_);
        // A second call returns here, so the teardown below happens once.
        if (shut_) return;
        shut_ = true;
    }
    // A page told that the program is ending says so; one whose connection
    // is merely cut reconnects instead.
    if (server) server->farewell(kQuitMessage, std::chrono::seconds(1));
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
    return values_.emplace(type, std::move(value)).second;
}

// Returns null for a type not registered. The caller shares ownership, so the value outlives its
// removal in shutdown() for as long as the pointer is held.
std::shared_ptr<void> ShellCore::state(std::type_index type) {
    std::lock_guard lk(values_mu_);
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : it->second;
}

// ------------------------------------------------------------------ events --

std::uint64_t ShellCore::add_listener(std::string event, AppEventHandler handler) {
    std::lock_guard lk(listeners_mu_);
    // Ids only grow and the map is sorted by them, so handlers are posted in the order they were
    // added.
    std::uint64_t id = next_listener_++;
    listeners_.emplace(id, std::make_pair(std::move(event), std::move(handler)));
    return id;
}

// A handler that emit_all() has already copied into a posted task still runs after this.
void ShellCore::remove_listener(std::uint64_t id) {
    std::lock_guard lk(listeners_mu_);
    listeners_.erase(id);
}

Result<void> ShellCore::emit_all(std::string_view event, const Result<std::string>& text) {
    if (!text) {
        if (is_shut()) return err("The shell has shut down.");
        std::lock_guard lk(model_mu);
        // Checked before the text's own error, so an injected failure wins here just as in the
        // overload that takes plain text.
        if (auto r = injected(ShellOp::Emit, {}); !r) return r;
        return err(text.error());
    }
    return emit_all(event, *text);
}

Result<void> ShellCore::emit_all(std::string_view event, const std::string& text) {
    if (is_shut()) return err("The shell has shut down.");
    {
        std::lock_guard lk(model_mu);
        if (auto r = injected(ShellOp::Emit, {}); !r) return r;
    }
    std::vector<AppEventHandler> handlers;
    {
        std::lock_guard lk(listeners_mu_);
        for (const auto& [id, l] : listeners_)
            if (l.first == event) handlers.push_back(l.second);
    }
    if (!handlers.empty()) {
        // One event object is shared by the posted tasks, so the payload is not copied for each
        // handler.
        auto ev = std::make_shared<const AppEvent>(AppEvent{std::string(event), text});
        auto app = handle();
        for (auto& h : handlers) (void)post([app, h, ev] { h(app, *ev); });
    }
    send_to_pages({}, true, event, text);
    return {};
}

// Reaches only pages of that label; application listeners are not called.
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

void ShellCore::send_to_pages(std::string_view label, bool all, std::string_view event, const std::string& payload) {
    if (!server) return;
    std::vector<std::uint64_t> targets;
    {
        std::lock_guard lk(conn_mu_);
        // A page gets the event only if its label matches (or all is set), the event rules allow
        // it and it listens for that name.
        for (const auto& [id, c] : conns_) {
            if (!all && c.label != label) continue;
            if (!event_allowed(ctx.event_rules, c.label, event)) continue;
            bool listening = false;
            for (const auto& [h, e] : c.listeners) listening = listening || e == event;
            if (listening) targets.push_back(id);
        }
    }
    if (targets.empty()) return;
    // The state of thousands of sessions runs to megabytes: the frame is put
    // together in one allocation, as growing it piece by piece copied the
    // payload several times and cost as much as building the state.
    const std::string name = json::compact(json::Value(std::string(event)));
    constexpr std::string_view head = "{\"t\":\"event\",\"event\":", middle = ",\"payload\":";
    std::string msg;
    // The extra 1 is for the closing brace. Event tick with payload 5 gives
    // {"t":"event","event":"tick","payload":5}; the payload is pasted in unescaped, so it must
    // already be JSON.
    msg.reserve(head.size() + name.size() + middle.size() + payload.size() + 1);
    msg.append(head).append(name).append(middle).append(payload).push_back('}');
    // Every target but the last gets the frame from msg, and the last takes msg itself: with three
    // targets, indexes 0 and 1 are sent here. back() relies on the empty check above.
    for (std::size_t i = 0; i + 1 < targets.size(); ++i) server->send(targets[i], msg);
    server->send(targets.back(), std::move(msg));
}

}  // namespace detail

}  // namespace tallyhand::platform
