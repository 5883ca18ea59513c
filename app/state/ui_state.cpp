/*
 * Turns a `UiState` into the JSON the pages receive, keeps the current published form in
 * `AppState`, and sends a state only when it differs visibly from the one sent before. The `put`
 * templates hold the field rules once: with `json::Writer` they append text, with `ValueWriter`
 * they build a tree. `publish_form` pairs a state with its text, and both are shared as constants,
 * so an edit replaces the pair instead of changing it. The cached pair and the last sent pair each
 * have their own lock.
 */
#include "app/state/ui_state.hpp"

#include <utility>
#include <variant>

#include "platform/shell/shell.hpp"

namespace tallyhand::app {
namespace {

// Builds a value tree through the calls of `json::Writer`, so one set of
// field rules serves the text form and the value form alike.
class ValueWriter {
public:
    void begin_object() { open(json::Value::object()); }
    void end_object() { stack_.pop_back(); }
    void begin_array() { open(json::Value::array()); }
    void end_array() { stack_.pop_back(); }
    void key(std::string_view name) { key_.assign(name); }
    void string(std::string_view text) { slot() = std::string(text); }
    void u64(std::uint64_t v) { slot() = v; }
    void i64(std::int64_t v) { slot() = v; }
    void f64(double v) { slot() = v; }
    void boolean(bool v) { slot() = v; }
    void null() { slot() = nullptr; }

    // Moves the tree out, so it is called once, after the outermost container is closed.
    json::Value take() { return std::move(root_); }

private:
    // Where the next value goes: the root, the end of the open array, or the
    // open object's member named by the last key.
    json::Value& slot() {
        // For `begin_object`, `key("a")`, `begin_array`, `u64(1)`: the root becomes {}, its member
        // "a" becomes [], then a null is appended to that array and overwritten by 1, giving
        // {"a":[1]}.
        if (stack_.empty()) return root_;
        json::Value& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(nullptr);
            return top.back();
        }
        return top[key_];
    }
    void open(json::Value empty) {
        json::Value& s = slot();
        // The empty container is placed in its parent before its address is kept, so later writes
        // land in the tree and not in a copy.
        s = std::move(empty);
        stack_.push_back(&s);
    }

    json::Value root_;
    // Open containers, innermost last. An array may move its elements when it
    // grows, but only the innermost container grows, and its own place in its
    // parent does not move meanwhile.
    std::vector<json::Value*> stack_;
    // Nested objects overwrite this name. That does no harm, because `open` has already used it to
    // find the container's place before any inner key arrives.
    std::string key_;
};

// An absent value leaves the whole member out; it is not written as null. The other `opt_` helpers
// do the same.
template <class W>
void opt_string(W& w, std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    w.key(key);
    w.string(*v);
}

template <class W, class N>
void opt_u64(W& w, std::string_view key, const std::optional<N>& v) {
    if (!v) return;
    w.key(key);
    w.u64(*v);
}

template <class W>
void opt_f64(W& w, std::string_view key, const std::optional<double>& v) {
    if (!v) return;
    w.key(key);
    w.f64(*v);
}

// False leaves the member out, so a reader has to take a missing flag as false. `member` with a
// bool writes both values.
template <class W>
void flag_if_true(W& w, std::string_view key, bool v) {
    if (!v) return;
    w.key(key);
    w.boolean(true);
}

template <class W>
void member(W& w, std::string_view key, std::string_view v) {
    w.key(key);
    w.string(v);
}

// A bare string literal passed as the value would pick this overload, since a pointer converts to
// bool before it converts to `string_view`. Pass text as `std::string` or `std::string_view`.
template <class W>
void member(W& w, std::string_view key, bool v) {
    w.key(key);
    w.boolean(v);
}

// Integers need this separate name: handed to `member`, a count of 3 would convert to bool and be
// written as true.
template <class W>
void member_u64(W& w, std::string_view key, std::uint64_t v) {
    w.key(key);
    w.u64(v);
}

template <class W>
void put_value(W& w, bool v) {
    w.boolean(v);
}

template <class W>
void put_value(W& w, std::uint64_t v) {
    w.u64(v);
}

template <class W>
void put_value(W& w, const std::string& v) {
    w.string(v);
}

template <class W>
void strings(W& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
}

template <class W>
void put(W& w, const SessionRow& r) {
    w.begin_object();
    member(w, "id", r.id);
    member(w, "project", r.project);
    member(w, "title", r.title);
    opt_string(w, "branch", r.branch);
    member(w, "status", core::status_word(r.status));
    member(w, "inferred", r.inferred);
    // Written as elapsed time, the way the row holds it. `comparable` turns it into a moment
    // before two states are compared.
    member_u64(w, "sinceMs", r.since_ms);
    member(w, "cwd", r.cwd);
    member_u64(w, "subagents", r.subagents);
    opt_u64(w, "ageMs", r.age_ms);
    opt_u64(w, "workStartedMs", r.work_started_ms);
    opt_u64(w, "lastWorkMs", r.last_work_ms);
    opt_u64(w, "ctxTokens", r.ctx_tokens);
    opt_u64(w, "ctxPercent", r.ctx_percent);
    opt_string(w, "spend", r.spend);
    member(w, "spendApprox", r.spend_approx);
    opt_string(w, "subagentSpend", r.subagent_spend);
    opt_u64(w, "pid", r.pid);
    opt_string(w, "lastPrompt", r.last_prompt);
    member(w, "unseen", r.unseen);
    member(w, "focused", r.focused);
    member(w, "desktop", r.desktop);
    opt_f64(w, "costUsd", r.cost_usd);
    opt_u64(w, "ctxSize", r.ctx_size);
    opt_u64(w, "totalTokens", r.total_tokens);
    opt_u64(w, "cacheExpiresMs", r.cache_expires_ms);
    opt_string(w, "cacheTtl", r.cache_ttl);
    opt_u64(w, "finishedAtMs", r.finished_at_ms);
    opt_u64(w, "visitedAtMs", r.visited_at_ms);
    member(w, "here", r.here);
    w.end_object();
}

template <class W>
void put(W& w, const core::ClosedSession& c) {
    w.begin_object();
    member(w, "id", c.id);
    member(w, "project", c.project);
    member(w, "title", c.title);
    opt_string(w, "cwd", c.cwd);
    member_u64(w, "closedAtMs", c.closed_at_ms);
    opt_string(w, "lastPrompt", c.last_prompt);
    flag_if_true(w, "userNamed", c.user_named);
    flag_if_true(w, "forgotten", c.forgotten);
    flag_if_true(w, "restart", c.restart);
    flag_if_true(w, "windowClosed", c.window_closed);
    opt_string(w, "group", c.group);
    opt_u64(w, "cacheExpiresMs", c.cache_expires_ms);
    flag_if_true(w, "desktop", c.desktop);
    w.end_object();
}

template <class W>
void put(W& w, const core::AskQuestion& q) {
    w.begin_object();
    opt_string(w, "header", q.header);
    member(w, "question", q.question);
    member(w, "multiSelect", q.multi_select);
    w.key("options");
    strings(w, q.options);
    w.end_object();
}

template <class W>
void put(W& w, const AskView& a) {
    w.begin_object();
    member(w, "id", a.id);
    opt_string(w, "sessionId", a.session_id);
    opt_string(w, "project", a.project);
    member(w, "question", a.question);
    // An absent list leaves the member out, while a list that is present but empty is written as
    // []. The same holds for `questions` below.
    if (a.options) {
        w.key("options");
        strings(w, *a.options);
    }
    if (a.questions) {
        w.key("questions");
        w.begin_array();
        for (const auto& q : *a.questions) put(w, q);
        w.end_array();
    }
    opt_string(w, "detail", a.detail);
    opt_u64(w, "timeoutAt", a.timeout_at);
    opt_string(w, "context", a.context);
    member(w, "orphaned", a.orphaned);
    member_u64(w, "queuedAt", a.queued_at);
    w.end_object();
}

template <class W>
void put(W& w, const PermView& p) {
    w.begin_object();
    member(w, "id", p.id);
    opt_string(w, "sessionId", p.session_id);
    opt_string(w, "project", p.project);
    member(w, "toolName", p.tool_name);
    member(w, "toolInput", p.tool_input);
    opt_string(w, "context", p.context);
    member_u64(w, "queuedAt", p.queued_at);
    opt_u64(w, "expiresAt", p.expires_at);
    w.end_object();
}

template <class W>
void put(W& w, const StateCounts& c) {
    w.begin_object();
    member_u64(w, "attention", c.attention);
    member_u64(w, "working", c.working);
    member_u64(w, "waiting", c.waiting);
    member_u64(w, "idle", c.idle);
    member_u64(w, "dead", c.dead);
    w.end_object();
}

template <class W>
void put(W& w, const UiSettings& s) {
    w.begin_object();
    for (const auto& shown : s.stored) {
        w.key(shown.key);
        // The visitor picks a `put_value` overload by the type the setting holds, so a new kind of
        // setting value needs an overload of its own.
        std::visit([&w](const auto& v) { put_value(w, v); }, shown.value);
    }
    member(w, "mcpCliAvailable", s.mcp_cli_available);
    opt_string(w, "mcpCommand", s.mcp_command);
    opt_string(w, "mcpRegistrationError", s.mcp_registration_error);
    opt_string(w, "mcpPortNotice", s.mcp_port_notice);
    member(w, "dataDir", s.data_dir);
    member(w, "version", s.version);
    member(w, "claudeSettings", s.claude_settings);
    opt_string(w, "buildFolder", s.build_folder);
    flag_if_true(w, "launchAtLoginSkipped", s.launch_at_login_skipped);
    flag_if_true(w, "quickHotkeyMissing", s.quick_hotkey_missing);
    w.end_object();
}

template <class W>
void put(W& w, const WeekView& v) {
    w.begin_object();
    w.key("usedPct");
    w.f64(v.used_pct);
    member_u64(w, "resetsAtMs", v.resets_at_ms);
    w.key("paceDelta");
    w.f64(v.pace_delta);
    opt_f64(w, "costUsd", v.cost_usd);
    opt_f64(w, "cost24hUsd", v.cost_24h_usd);
    if (!v.cost_by_model.empty()) {
        w.key("costByModel");
        w.begin_array();
        for (const auto& m : v.cost_by_model) {
            w.begin_object();
            member(w, "model", m.model);
            w.key("usd");
            w.f64(m.usd);
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
}

template <class W>
void put(W& w, const Pinned& p) {
    w.begin_object();
    member(w, "id", p.id);
    member(w, "project", p.project);
    member(w, "title", p.title);
    opt_string(w, "cwd", p.cwd);
    member_u64(w, "pinnedAtMs", p.pinned_at_ms);
    flag_if_true(w, "later", p.later);
    w.end_object();
}

template <class W>
void put(W& w, const UpdateStatus& u) {
    w.begin_object();
    member(w, "version", u.version);
    member(w, "notes", u.notes);
    member_u64(w, "size", u.size);
    member(w, "state", u.state);
    member_u64(w, "progress", u.progress);
    opt_string(w, "error", u.error);
    w.end_object();
}

// For item types from `core`, the matching `put` must stand above this template. With
// `json::Writer`, lookup by argument does not search this namespace, so a later overload would not
// be found.
template <class W, class T>
void list(W& w, std::string_view key, const std::vector<T>& items) {
    w.key(key);
    w.begin_array();
    for (const auto& item : items) put(w, item);
    w.end_array();
}

// `clock_ms` is not written; it only serves the comparison in `shows_the_same`. A new member of
// the state has to be added both here and there.
template <class W>
void put(W& w, const UiState& s) {
    w.begin_object();
    list(w, "sessions", s.sessions);
    list(w, "closed", s.closed);
    list(w, "asks", s.asks);
    list(w, "perms", s.perms);
    member(w, "hooksInstalled", s.hooks_installed);
    w.key("counts");
    put(w, s.counts);
    if (s.settings) {
        w.key("settings");
        put(w, *s.settings);
    }
    if (s.week) {
        w.key("week");
        put(w, *s.week);
    }
    list(w, "pinned", s.pinned);
    if (s.update) {
        w.key("update");
        put(w, *s.update);
    }
    opt_string(w, "askFront", s.ask_front);
    w.end_object();
}

}  // namespace

void append_ui_state_text(std::string& out, const UiState& state) {
    json::Writer w(out);
    put(w, state);
}

// The reserve is an estimate and not a limit: 10 sessions and 20 closed ones ask for 512 + 4000 +
// 4000 = 8512 bytes, and the string still grows if the text is longer.
std::string ui_state_text(const UiState& state) {
    std::string out;
    // Rows dominate the size; a row is a few hundred bytes.
    out.reserve(512 + 400 * state.sessions.size() + 200 * state.closed.size());
    append_ui_state_text(out, state);
    return out;
}

json::Value ui_state_value(const UiState& state) {
    ValueWriter w;
    put(w, state);
    return w.take();
}

PublishedState publish_form(UiState state) {
    // The text must be made first, because the next line moves the state away.
    auto text = std::make_shared<const std::string>(ui_state_text(state));
    return PublishedState{std::make_shared<const UiState>(std::move(state)), std::move(text)};
}

const PublishedState& initial_ui_state() {
    // Built once, on the first call, even when several threads arrive together; later calls return
    // the same object.
    static const PublishedState initial = publish_form(UiState{});
    return initial;
}

PublishedState get_ui_state(AppState& app_state) {
    try {
        // The copy is made under the lock and shares ownership of state and text, so the caller's
        // snapshot stays valid after another thread replaces the cached one.
        return *app_state.state.lock();
    } catch (const PoisonedError&) {
        throw PoisonedError("state mutex poisoned");
    }
}

Result<PublishedState> edit_cached_ui_state(AppState& app_state, const std::function<void(UiState&)>& edit) {
    try {
        auto cached = app_state.state.lock();
        // The edit works on a copy because other holders may still read the cached state. It runs
        // with the lock held, so `edit` should be short and leave this lock alone. If it throws,
        // the cached pair is unchanged. Nothing is sent from here.
        UiState copy = *cached->state;
        edit(copy);
        *cached = publish_form(std::move(copy));
        return *cached;
    } catch (const PoisonedError&) {
        return err(std::string(kPoisonedLockText));
    }
}

namespace {

// The moment an elapsed time counted up to `clock` started from.
std::uint64_t moment(std::uint64_t clock, std::uint64_t elapsed) { return clock >= elapsed ? clock - elapsed : 0; }

// A row as it compares: elapsed times as moments, what follows the clock left out.
SessionRow comparable(const SessionRow& row, std::uint64_t clock) {
    // Two builds of an unchanged row have different elapsed times but the same moment: clock 10000
    // with 4000 elapsed and clock 12000 with 6000 elapsed both give 6000.
    SessionRow r = row;
    r.since_ms = moment(clock, row.since_ms);
    if (row.age_ms) r.age_ms = moment(clock, *row.age_ms);
    // `apply_marks` derives this from the clock and `since_ms` for idle rows and clears it for
    // others. Status and `since_ms` are compared anyway, so nothing is lost.
    r.finished_at_ms.reset();
    // For the row the user is on, `apply_marks` sets the visit time to the current time, so it
    // would differ on every build.
    if (row.here && row.focused) r.visited_at_ms.reset();
    return r;
}

}  // namespace

bool shows_the_same(const UiState& a, const UiState& b) {
    // Equal sizes let the loop below index both lists. Rows are compared by position, so a changed
    // order counts as a difference.
    if (a.sessions.size() != b.sessions.size()) return false;
    if (a.hooks_installed != b.hooks_installed || a.counts != b.counts || a.settings != b.settings ||
        a.update != b.update || a.asks != b.asks || a.perms != b.perms || a.closed != b.closed || a.pinned != b.pinned ||
        a.ask_front != b.ask_front)
        return false;
    if (a.week.has_value() != b.week.has_value()) return false;
    if (a.week) {
        WeekView wa = *a.week, wb = *b.week;
        // A change in `pace_delta` alone does not cause a send; the pages get its new value with
        // the next state that differs elsewhere.
        wa.pace_delta = wb.pace_delta = 0;
        if (wa != wb) return false;
    }
    for (std::size_t i = 0; i < a.sessions.size(); ++i) {
        const SessionRow& ra = a.sessions[i];
        const SessionRow& rb = b.sessions[i];
        // Most rows differ, when they do, in a word the cheap test sees.
        if (ra.id != rb.id || ra.status != rb.status || ra.title != rb.title) return false;
        // Each row is converted with the clock of its own state; one shared clock would make
        // unchanged rows look different.
        if (comparable(ra, a.clock_ms) != comparable(rb, b.clock_ms)) return false;
    }
    return true;
}

Result<void> send_ui_state(const platform::AppHandle& app, const PublishedState& state) {
    auto cache = app.state<AppState>();
    // Without an `AppState` there is no earlier state to compare with, so the text is emitted on
    // each call.
    if (!cache) return app.emit_json("keelson://state", *state.text);
    try {
        auto sent = cache->sent.lock();
        // An empty `sent` has no state, so the first one goes out. On a match `sent` keeps the
        // older state, and later ones are compared with that. The lock is held through the emit,
        // so threads send in the order in which they record.
        if (sent->state && state.state && shows_the_same(*sent->state, *state.state)) return {};
        *sent = state;
        return app.emit_json("keelson://state", *state.text);
    } catch (const PoisonedError&) {
        return err(std::string(kPoisonedLockText));
    }
}

std::shared_ptr<AppState> app_state_of(const platform::AppHandle& app) {
    auto c = app.state<AppState>();
    // The result is never null. The fallback is a fresh object that is not registered with the
    // app, so what is stored in it is seen only by those who hold this pointer.
    return c ? c : std::make_shared<AppState>();
}

}  // namespace tallyhand::app
