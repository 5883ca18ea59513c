#pragma once
// The session table: every session the hooks and the scans have told of, the
// recently closed ones, the names and the dirty flags of the files kept of
// them. `SessionTable` owns the table and its lock ("store"); the shared
// context holds the one the program runs with.
//
// Most work on the table is several steps that must see it whole (an event
// applied, a row read with its neighbours, a save copied out), so callers
// hand those in as callables: `with` for an edit and `see` for a read. The
// value a callable returns leaves the lock by copy, so nothing of the table
// is reached once it is released. The few one-step questions and changes
// asked from many rooms are functions of their own.
//
// In the lock order the table sits below what is held across work on it (a
// snapshot, a save) and above its side tables (core/common/lock_order.cpp).
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/sync.hpp"
#include "core/engine.hpp"
#include "core/listing.hpp"
#include "core/reports.hpp"

namespace tallyhand::app {

class SessionTable {
public:
    explicit SessionTable(core::SessionStore initial) : table_("store", LockId::store, std::move(initial)) {}
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    template <class Edit>
    auto with(Edit&& edit) {
        return table_.with([&](core::SessionStore& store) {
            // Counted before the edit, under the lock: a reader that took
            // the number and then the table saw this edit or will see the
            // number move.
            revision_.fetch_add(1, std::memory_order_relaxed);
            return std::forward<Edit>(edit)(store);
        });
    }
    // Moves with every edit (or a call that might have edited): a pass that
    // read the table at one revision and finds it unchanged may keep what it
    // built from it. Take it before reading the table.
    std::uint64_t revision() const { return revision_.load(std::memory_order_relaxed); }
    template <class Read>
    auto see(Read&& read) const {
        return table_.see(std::forward<Read>(read));
    }

    // The table's clock, read under the lock because a test may swap it.
    std::uint64_t now_ms() const {
        return see([](const core::SessionStore& s) { return s.now_ms(); });
    }
    std::optional<std::string> transcript_path_of(const std::string& session_id) const {
        return see([&](const core::SessionStore& s) { return core::transcript_path_of(s, session_id); });
    }
    std::set<std::string> session_ids() const {
        return see([](const core::SessionStore& s) { return core::session_ids(s); });
    }
    std::vector<core::SessionSummary> session_summaries() const {
        return see([](const core::SessionStore& s) { return core::session_summaries(s); });
    }
    std::optional<core::JumpTarget> jump_target(const std::string& session_id) const {
        return see([&](const core::SessionStore& s) { return core::jump_target(s, session_id); });
    }
    std::vector<core::LiveJumpTarget> live_jump_targets() const {
        return see([](const core::SessionStore& s) { return core::live_jump_targets(s); });
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> transcript_paths() const {
        return see([](const core::SessionStore& s) { return core::transcript_paths(s); });
    }
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> session_pids() const {
        return see([](const core::SessionStore& s) { return core::session_pids(s); });
    }
    // The processes of one session, none for a session not tracked.
    std::vector<std::uint32_t> pids_of(const std::string& session_id) const {
        return see([&](const core::SessionStore& s) -> std::vector<std::uint32_t> {
            for (auto& [id, pids] : core::session_pids(s))
                if (id == session_id) return pids;
            return {};
        });
    }

    // Sets or, with none or a blank one, removes the person's name for a
    // session, also for a session that has no row yet.
    void set_custom_name(const std::string& session_id, const std::optional<std::string>& name) {
        with([&](core::SessionStore& s) { core::set_custom_name(s, session_id, name); });
    }
    void forget_closed(const std::optional<std::string>& session_id) {
        with([&](core::SessionStore& s) { core::forget_closed_session(s, session_id); });
    }
    // Asks for the next save of the closed list or of the names file.
    void mark_closed_dirty() {
        with([](core::SessionStore& s) { s.closed_dirty = true; });
    }
    void mark_names_dirty() {
        with([](core::SessionStore& s) { s.names_dirty = true; });
    }

private:
    mutable Mutex<core::SessionStore> table_;
    std::atomic<std::uint64_t> revision_{1};
};

}  // namespace tallyhand::app
