/*
 * Turns what is in front of the user into session marks. `pass` takes a probe, builds candidates
 * from the live sessions and matches the front terminal against them by process chain, tab title
 * or stored tab. The winner goes first into the tab table and then into the marks, and a publish
 * follows only when the marks report a change. Matching and mark updates work on their arguments
 * alone, while `FocusWatcher` keeps its memory between passes without a lock, so one thread must
 * own it. The thread functions at the end wrap `run`.
 */
#include "app/terminal/focus.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "app/data/log_target.hpp"
#include "app/state/session_marks.hpp"
#include "app/state/session_rows.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/terminal/jump.hpp"
#include "app/terminal/services.hpp"
#include "app/terminal/terminal_tables.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app {
namespace {

// A console window's match is reused while at most this many whole seconds old.
constexpr std::uint64_t kConsoleMemorySeconds = 9;
constexpr std::chrono::milliseconds kFocusPeriod{1000};

}  // namespace

std::vector<FocusCandidate> build_focus_candidates(const std::vector<core::LiveJumpTarget>& targets,
                                                   const std::map<std::string, platform::TabRuntimeId>& tabs,
                                                   const ParentOf& parent_of) {
    std::vector<FocusCandidate> out;
    out.reserve(targets.size());
    for (const auto& t : targets) {
        FocusCandidate c{t.session_id, t.titles, {t.claude_pid}, std::nullopt};
        if (parent_of) {
            // The chain starts with the Claude pid, so `back()` is valid from the first round, and
            // the limit counts that pid too: at most 31 ancestors follow. With parents 50 to 40,
            // 40 to 1 and 1 to 0, the chain is {50, 40, 1}.
            while (c.chain.size() < kMaxCandidateChain) {
                const auto parent = parent_of(c.chain.back());
                if (!parent || *parent == 0) break;
                if (std::find(c.chain.begin(), c.chain.end(), *parent) != c.chain.end()) break;
                c.chain.push_back(*parent);
            }
        }
        if (auto tab = tabs.find(t.session_id); tab != tabs.end()) c.stored_tab = tab->second;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<FocusCandidate> build_focus_candidates(const std::vector<core::LiveJumpTarget>& targets,
                                                   const std::map<std::string, platform::TabRuntimeId>& tabs,
                                                   const std::vector<platform::ProcessEntry>* processes) {
    if (!processes) return build_focus_candidates(targets, tabs, ParentOf{});
    std::unordered_map<std::uint32_t, std::uint32_t> parents;
    // `emplace` keeps the first entry should a pid be listed twice.
    for (const auto& e : *processes) parents.emplace(e.pid, e.parent_pid);
    return build_focus_candidates(targets, tabs, [&](std::uint32_t pid) -> std::optional<std::uint32_t> {
        auto it = parents.find(pid);
        if (it == parents.end()) return std::nullopt;
        return it->second;
    });
}

std::vector<FocusCandidate> focus_candidates(SharedCtx& ctx, bool with_ancestors) {
    const auto targets = ctx.store.live_jump_targets();
    const auto tabs = ctx.terminal_tables->tab_ids();
    if (!with_ancestors || !ctx.terminal || !ctx.terminal->processes)
        return build_focus_candidates(targets, tabs, ParentOf{});
    // Only the sessions' own ancestors are read, each once a pass: a listing
    // of every process on the machine, taken each time, cost more than the
    // rest of the idle program together.
    const auto& processes = *ctx.terminal->processes;
    // An empty value records a failed read, so that pid is not asked about again for the next
    // session. The map lives for this call only; a reused pid cannot inherit a parent from an
    // earlier pass.
    std::unordered_map<std::uint32_t, std::optional<std::uint32_t>> seen;
    return build_focus_candidates(targets, tabs, [&](std::uint32_t pid) {
        auto [it, fresh] = seen.try_emplace(pid);
        if (fresh) {
            if (auto p = processes.info(pid)) it->second = p->parent_pid;
        }
        return it->second;
    });
}

bool pid_in_chain(const platform::ForegroundTerminal& front, const FocusCandidate& candidate) {
    return std::find(candidate.chain.begin(), candidate.chain.end(), front.pid) != candidate.chain.end();
}

// Without a tab title the process chain is the only evidence, and the first candidate in order
// wins when several chains hold the pid. With a title, chain matches narrow the pool in which
// titles are compared. The stored tab is the last resort and is looked up among all candidates,
// not just the pool.
std::optional<std::string> match_focused_session(const platform::ForegroundTerminal& front,
                                                 const std::vector<FocusCandidate>& candidates) {
    std::vector<const FocusCandidate*> by_process;
    for (const auto& c : candidates) {
        if (pid_in_chain(front, c)) by_process.push_back(&c);
    }
    if (!front.tab_title) {
        if (by_process.empty()) return std::nullopt;
        return by_process.front()->session_id;
    }
    std::vector<const FocusCandidate*> pool = by_process;
    // Candidates built without ancestors hold just the Claude pid, so unless that very process is
    // in front, the titles of all sessions compete.
    if (pool.empty()) {
        for (const auto& c : candidates) pool.push_back(&c);
    }
    for (const auto* c : pool) {
        if (tab_title_matches({*front.tab_title}, c->titles)) return c->session_id;
    }
    // Two empty optionals compare equal, so without this test a session with no stored tab would
    // match a terminal that reported none.
    if (front.tab_runtime_id) {
        for (const auto& c : candidates) {
            if (c.stored_tab == front.tab_runtime_id) return c.session_id;
        }
    }
    return std::nullopt;
}

bool assign_tab_id(std::map<std::string, platform::TabRuntimeId>& tab_ids, const std::string& session,
                   const platform::TabRuntimeId& id) {
    if (auto it = tab_ids.find(session); it != tab_ids.end() && it->second == id) return false;
    // Erasing by value before storing keeps a tab with one session at most. If A holds tab T,
    // giving T to B removes A's entry; a second identical call stops at the line above and returns
    // false.
    std::erase_if(tab_ids, [&](const auto& entry) { return entry.second == id; });
    tab_ids[session] = id;
    return true;
}

bool update_focus_marks(SessionMarks& marks, const std::optional<std::string>& in_front, std::uint64_t now_ms) {
    // The session being left gets a last visit at this look's time. This has to run before
    // `focused` is overwritten below, or the old session would be lost.
    if (marks.here && marks.focused && in_front != marks.focused) record_visit(marks, *marks.focused, now_ms);
    if (!in_front) {
        // Only `here` is cleared; `focused` still names the last session. Further empty looks
        // return false because `here` is already off.
        const bool changed = marks.here;
        marks.here = false;
        return changed;
    }
    record_visit(marks, *in_front, now_ms);
    // Coming back to the same session after looking elsewhere is a change too:
    // `here` turns on again and the rows must show it.
    bool changed = marks.focused != in_front || !marks.here;
    marks.focused = in_front;
    marks.here = true;
    // News can arrive for a session that stays in front, so clearing it is a reason to publish
    // even when `focused` and `here` are as before.
    if (marks.unseen.erase(*in_front) > 0) changed = true;
    return changed;
}

FocusWatcher::FocusWatcher(std::shared_ptr<SharedCtx> ctx, std::uint32_t own_pid, std::function<void()> publish,
                           FocusShown shown)
    : ctx_(std::move(ctx)), own_pid_(own_pid), publish_(std::move(publish)), shown_(std::move(shown)) {}

std::optional<std::string> FocusWatcher::console_session(const platform::ForegroundTerminal& front) {
    const std::uint64_t now = ctx_->terminal->steady->now_ms();
    // The age is cut to whole seconds: 9,999 ms gives 9 and is reused, 10,000 ms gives 10 and is
    // matched again. It counts from the match, as reuse does not renew it. Testing `now` against
    // the stored time first keeps the unsigned subtraction from wrapping. A remembered "no
    // session" is reused as well, which spares the chain walk for unrelated windows.
    if (console_memory_ && console_memory_->pid == front.pid && now >= console_memory_->at_ms &&
        (now - console_memory_->at_ms) / 1000 <= kConsoleMemorySeconds)
        return console_memory_->session;
    auto session = match_focused_session(front, focus_candidates(*ctx_, true));
    console_memory_ = ConsoleMatch{front.pid, now, session};
    return session;
}

void FocusWatcher::pass() {
    const auto terminal = ctx_->terminal;
    if (!terminal || !terminal->host) return;
    // Without a live session nothing can be matched, so the host is not
    // asked.
    // Asked every second of the program's life: the rows are walked again
    // only once the table has changed since the last walk.
    const std::uint64_t revision = ctx_->store.revision();
    // The revision was read before the rows. A change slipping in between leaves the older number
    // stored, so the next pass walks once more instead of missing it.
    if (!walked_ || walked_->first != revision) {
        walked_.emplace(revision, ctx_->store.see([&](const core::SessionStore& store) {
            bool live = false;
            bool running = false;
            for (const auto& [id, row] : store.sessions) {
                live = live || core::is_live_jump_target(row);
                const auto status = counted_status(row);
                running = running || status == core::Status::Working || status == core::Status::Waiting;
                if (live && running) break;
            }
            return std::pair{live, running};
        }));
    }
    const auto [any_session, any_running] = walked_->second;
    platform::ForegroundProbe probe;
    if (any_session) {
        // A look may run a program (tmux is asked). Unless a page shows the
        // focus, the marks matter only when a working session finishes (the
        // finish is news unless the person looks at it), so an idle program
        // asks nothing.
        if (shown_ && !shown_()) {
            const std::uint64_t now = terminal->steady->now_ms();
            // A look 1,000 ms after the last one is skipped, one at 2,000 ms goes ahead. No
            // earlier look, or a clock reading below the stored one, counts as due. Looks made
            // while a page was in view also set `last_look_ms_`.
            const bool due =
                any_running && (!last_look_ms_ || now < *last_look_ms_ || now - *last_look_ms_ >= kHiddenLookMs);
            if (!due) return;
        }
        last_look_ms_ = terminal->steady->now_ms();
        probe = terminal->host->probe_foreground();
    }
    // This has to leave before the marks are edited: passing on an empty `in_front` would turn
    // `here` off although nothing moved.
    if (probe.kind == platform::ForegroundProbe::Kind::unchanged) return;

    std::optional<std::string> in_front;
    // A pid of 0 or the program's own counts as nothing in front, so `here` goes off.
    if (probe.kind == platform::ForegroundProbe::Kind::terminal && probe.terminal.pid != 0 &&
        probe.terminal.pid != own_pid_) {
        const auto& front = probe.terminal;
        in_front = front.windows_terminal ? match_focused_session(front, focus_candidates(*ctx_, false))
                                          : console_session(front);
        // Storing the tab now lets a later look recognise the session by it once its title no
        // longer matches.
        if (in_front && front.tab_runtime_id) ctx_->terminal_tables->assign_tab(*in_front, *front.tab_runtime_id);
    }
    // Marks are stamped with wall time, whereas the ages of looks and console matches use the
    // monotonic clock.
    const std::uint64_t now = terminal->wall->now_ms();
    const bool changed =
        ctx_->marks->edit([&](SessionMarks& marks) { return update_focus_marks(marks, in_front, now); });
    // Called after `edit` has returned, since a push of the UI state expects its caller to hold no
    // table lock.
    if (changed && publish_) publish_();
}

void FocusWatcher::run() {
    const std::function<void(std::chrono::milliseconds)> sleep =
        ctx_->terminal ? ctx_->terminal->sleep : TerminalServices::sleep_for;
    run_periodically(kFocusPeriod, FirstPass::after_one_period, sleep, [this] { pass(); });
}

void focus_watch_thread(std::shared_ptr<SharedCtx> ctx, std::uint32_t own_pid, std::function<void()> publish,
                        FocusShown shown) {
    FocusWatcher(std::move(ctx), own_pid, std::move(publish), std::move(shown)).run();
}

std::function<void()> focus_thread_body(std::shared_ptr<SharedCtx> ctx, std::uint32_t own_pid,
                                        std::function<void()> publish, FocusShown shown) {
    // Here a missing host already means no thread, while `start_focus_watcher` checks only for
    // terminal services and leaves the host to `pass`.
    if (!ctx || !ctx->terminal || !ctx->terminal->host) return {};
    return [ctx = std::move(ctx), own_pid, publish = std::move(publish), shown = std::move(shown)] {
        focus_watch_thread(ctx, own_pid, publish, shown);
    };
}

void start_focus_watcher(std::shared_ptr<SharedCtx> ctx, std::uint32_t own_pid, std::function<void()> publish,
                         FocusShown shown) {
    if (!ctx->terminal) {
        log::warn(kTarget, "failed to start the focus watcher", {{"error", "no terminal is known"}});
        return;
    }
    // Copied out before `ctx` is moved into the thread body, so the call does not go through a
    // pointer already given away.
    auto start = ctx->terminal->start_thread;
    auto started =
        start(kFocusThreadName, [ctx = std::move(ctx), own_pid, publish = std::move(publish),
                                 shown = std::move(shown)] { focus_watch_thread(ctx, own_pid, publish, shown); });
    if (!started) log::warn(kTarget, "failed to start the focus watcher", {{"error", started.error()}});
}

}  // namespace tallyhand::app
