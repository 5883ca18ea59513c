/*
 * Follows which terminal window holds each live session, and files the sessions of a vanished
 * window in the closed list as one group. Each pass asks the host which known windows still exist,
 * deals with the missing ones using sightings from earlier passes, then notes the current
 * sightings, ages old ones and publishes the labels. Closed windows must come first, because their
 * sessions are known only from those earlier sightings. No lock guards the member maps, so passes
 * must not overlap.
 */
#include "app/engine/window_watch.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "app/history/closed_sessions.hpp"
#include "app/data/log_target.hpp"
#include "app/shared/session_groupings.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/terminal/processes.hpp"
#include "app/terminal/services.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app {

namespace {

// A 64-bit handle needs at most 16 digits and the terminator, which fits the buffer.
std::string hex(platform::WindowHandle w) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(w));
    return buf;
}

}  // namespace

// Window 255 first noted at 1000 gives "wff-1000". The time keeps labels apart if the same handle
// value turns up again later.
std::string group_label(platform::WindowHandle window, std::uint64_t now_ms) {
    std::string label = "w";
    label += hex(window);
    label += "-" + std::to_string(now_ms);
    return label;
}

bool session_gone_with_window(platform::TerminalHost& host, const std::vector<core::LiveJumpTarget>& targets,
                              platform::WindowHandle closed, const std::string& session_id,
                              const ConsoleLookup& console_of) {
    auto it = std::find_if(targets.begin(), targets.end(),
                           [&](const core::LiveJumpTarget& t) { return t.session_id == session_id; });
    if (it == targets.end()) return true;
    auto window = console_of(it->claude_pid);
    // A session last noted in window 5 whose process is now found in an existing window 7 has
    // moved, so it did not end with window 5.
    return !window || *window == closed || !host.window_exists(*window);
}

TerminalWindowWatch::TerminalWindowWatch(std::shared_ptr<SharedCtx> ctx, WindowWatchServices services)
    : ctx_(std::move(ctx)), s_(std::move(services)) {}

std::set<platform::WindowHandle> TerminalWindowWatch::existing_windows(platform::TerminalHost& host,
                                                                       std::uint64_t now) const {
    // One look at every window the pass asks about (those with sessions and
    // those of the console cache), for the price of one where the host can.
    std::set<platform::WindowHandle> asked;
    for (const auto& [w, sessions] : window_sessions_) asked.insert(w);
    for (const auto& [pid, cached] : console_cache_) {
        // Uses the same age limit as the cache check in `note_windows`. A cached window left out
        // here would be missing from the answer and look closed there; an expired one is looked up
        // afresh anyway.
        if (cached.window && core::elapsed_ms(now, cached.at_ms) <= kConsoleCacheLifeMs) asked.insert(*cached.window);
    }
    return host.existing_windows(asked);
}

std::size_t TerminalWindowWatch::keep_together(const std::vector<std::string>& ids, const std::string& label,
                                               std::uint64_t now) {
    std::size_t kept = 0;
    ctx_->store.with([&](core::SessionStore& store) {
        for (const auto& id : ids) {
            // A session still listed is moved to the closed list here. One already gone from the
            // rows falls through to the search for its closed entry.
            if (auto row = core::remove_session(store, id)) {
                core::add_tombstone(store, id, now);
                // An untitled session has been removed and given a tombstone by now, but gets no
                // closed entry and is not counted.
                if (row->title == "(no title)") continue;
                auto record = core::closed_session_from_row(*row, now);
                record.window_closed = true;
                record.group = label;
                core::insert_closed_session(store, std::move(record));
                ++kept;
                continue;
            }
            auto entry = std::find_if(store.closed.begin(), store.closed.end(),
                                      [&](const core::ClosedSession& c) { return c.id == id && !c.forgotten; });
            // An entry closed at 500000 still matches at 620000 but not at 620001; older ones are
            // taken as closed for another reason. Adding on the left avoids an unsigned underflow
            // if the close time is later than `now`.
            if (entry != store.closed.end() && entry->closed_at_ms + kClosedEntryMatchMs >= now) {
                entry->window_closed = true;
                entry->group = label;
                // The entry is edited in place, so the list has to be marked as changed by hand.
                store.closed_dirty = true;
                ++kept;
            }
        }
    });
    return kept;
}

void TerminalWindowWatch::keep_sessions_of_closed_windows(platform::TerminalHost& host,
                                                          const std::set<platform::WindowHandle>& existing,
                                                          const std::vector<core::LiveJumpTarget>& targets,
                                                          const ConsoleLookup& console_of, std::uint64_t now) {
    // Collected first because the loop below takes entries out of `window_sessions_`, which must
    // not happen while iterating over it.
    std::vector<platform::WindowHandle> closed_windows;
    for (const auto& [w, sessions] : window_sessions_) {
        if (!existing.contains(w)) closed_windows.push_back(w);
    }
    for (const auto w : closed_windows) {
        // Taking the entry out means a closed window is handled once, whatever is decided below.
        // The node keeps its sightings alive for the rest of this round.
        auto node = window_sessions_.extract(w);
        std::vector<std::string> kept_ids;
        for (const auto& [id, seen] : node.mapped()) {
            if (session_gone_with_window(host, targets, w, id, console_of)) kept_ids.push_back(id);
        }
        // Counted after the filter: if a window held three sessions and two of them moved
        // elsewhere, the one left is a normal close.
        if (kept_ids.size() < 2) {
            log::info(kTarget, "a terminal window with one session closed: a normal close (R-55)",
                      {{"window", hex(w)}});
            continue;
        }
        std::sort(kept_ids.begin(), kept_ids.end());
        // Reuses the label already published for this window, so closed entries and snapshot rows
        // carry the same group.
        auto label_it = window_labels_.find(w);
        const std::string label = label_it != window_labels_.end() ? label_it->second : group_label(w, now);
        const std::size_t kept = keep_together(kept_ids, label, now);
        log::info(kTarget, "a terminal window with several sessions closed; keeping them (R-55)",
                  {{"window", hex(w)}, {"sessions", node.mapped().size()}, {"kept", kept}});
        persist_closed_sessions(*ctx_);
        if (s_.push_ui_state) s_.push_ui_state();
    }
}

std::map<std::string, std::string> TerminalWindowWatch::note_windows(std::vector<core::LiveJumpTarget> targets,
                                                                     const std::set<platform::WindowHandle>& existing,
                                                                     const ConsoleLookup& console_of,
                                                                     std::uint64_t version, std::uint64_t now) {
    // The targets were read at the start of the pass. Sessions just moved to the closed list are
    // dropped here, or they would be noted in a window again.
    ctx_->store.see([&](const core::SessionStore& store) {
        std::erase_if(targets,
                      [&](const core::LiveJumpTarget& t) { return !core::contains_session(store, t.session_id); });
    });
    std::set<std::uint32_t> pids;
    for (const auto& t : targets) pids.insert(t.claude_pid);
    std::erase_if(console_cache_, [&](const auto& e) { return !pids.count(e.first); });

    std::map<std::string, std::string> groups;
    for (const auto& t : targets) {
        std::optional<platform::WindowHandle> window;
        auto cached = console_cache_.find(t.claude_pid);
        // A window found at 100000 is reused up to 279999, and only while it exists. A miss has no
        // time limit and holds as long as the layout version is the same.
        const bool kept =
            cached != console_cache_.end() &&
            (cached->second.window ? core::elapsed_ms(now, cached->second.at_ms) <= kConsoleCacheLifeMs &&
                                         existing.contains(*cached->second.window)
                                   : cached->second.version == version);
        if (kept) {
            window = cached->second.window;
        } else {
            window = console_of(t.claude_pid);
            // Only a real lookup sets the time, so the cache life runs from the lookup and not
            // from the last use.
            console_cache_[t.claude_pid] = {window, now, version};
        }
        if (!window) continue;
        // Refreshed for cached windows too. A session that moved stays under its old window until
        // that sighting ages out, which is why `session_gone_with_window` asks where it is now.
        window_sessions_[*window][t.session_id] = now;
        // An existing label wins and the newly built one is discarded, so a window keeps its label
        // while it has sightings.
        auto label = window_labels_.try_emplace(*window, group_label(*window, now)).first;
        groups[t.session_id] = label->second;
    }
    return groups;
}

void TerminalWindowWatch::forget_old_sightings(std::uint64_t now) {
    for (auto& [w, sessions] : window_sessions_) {
        // The limit spans three watch periods: a session last seen at 8000 stays up to 20000, so a
        // missed pass or two does not remove it.
        std::erase_if(sessions,
                      [&](const auto& e) { return core::elapsed_ms(now, e.second) > kSessionLifeInWindowMs; });
    }
    std::erase_if(window_sessions_, [](const auto& e) { return e.second.empty(); });
    // Must follow the removal of empty windows, since a label lives as long as its window's entry.
    std::erase_if(window_labels_, [&](const auto& e) { return !window_sessions_.count(e.first); });
}

void TerminalWindowWatch::pass() {
    if (!ctx_->terminal || !ctx_->terminal->host) return;
    platform::TerminalHost& host = *ctx_->terminal->host;
    const std::uint64_t now = s_.wall->now_ms();
    // Read before anything is looked up: a change during the pass makes the
    // misses it found be looked up again at the next.
    const std::uint64_t version = host.layout_version();
    const std::set<platform::WindowHandle> existing = existing_windows(host, now);

    // Many sessions may share one process (the Agent SDK runs them so): each
    // process is looked up at most once a pass.
    std::map<std::uint32_t, std::optional<platform::WindowHandle>> looked;
    // Misses are stored as well, so a process without a window is not looked up twice in one pass.
    const ConsoleLookup console_of = [&](std::uint32_t pid) {
        auto it = looked.find(pid);
        if (it == looked.end()) it = looked.emplace(pid, has_console_window(host, pid)).first;
        return it->second;
    };

    std::vector<core::LiveJumpTarget> targets = ctx_->store.live_jump_targets();
    keep_sessions_of_closed_windows(host, existing, targets, console_of, now);
    auto groups = note_windows(std::move(targets), existing, console_of, version, now);
    forget_old_sightings(now);
    ctx_->groupings->set_window_groups(std::move(groups));
}

void TerminalWindowWatch::run() {
    // Nothing is lost by waiting first: with no earlier sightings, the first pass can only note
    // windows, not find one closed.
    run_periodically(std::chrono::milliseconds(kWindowWatchPeriodMs), FirstPass::after_one_period, s_.sleep,
                     [this] { pass(); });
}

}  // namespace tallyhand::app
