#pragma once
// The prompts waiting for the person: agent questions (`asks`) and
// permission prompts (`perms`), each list in arrival order behind a lock of
// its own. The shared context holds the one the program runs with.
//
// A question is changed in place while it waits (`edit_ask`), so the records
// are read under the lock: `visit_asks` and `visit_perms` hand each record to
// the caller there. No function takes one lock while holding the other.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shared/records.hpp"
#include "core/common/clock.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::app {

// How long the id of a permission prompt that left is remembered: its request
// file stays in `perms` until its hook ends, at most the hook's wait after it
// was written, and must not come back as a new prompt meanwhile.
inline constexpr std::uint64_t kLeftPermMemoryMs = 2 * kPermLifetimeMs;
// At most this many such ids are kept (the oldest go first).
inline constexpr std::size_t kLeftPermsKept = 4'096;

class PendingPrompts {
public:
    // `clock` says when a question is due; the same clock as the session
    // table's.
    explicit PendingPrompts(const Clock* clock = &SystemClock::instance());
    PendingPrompts(const PendingPrompts&) = delete;
    PendingPrompts& operator=(const PendingPrompts&) = delete;

    // Called after each question or prompt is added, outside the locks; one
    // listener (the engine loop, which rests until something needs it).
    void on_added(std::function<void()> added);

    // --- questions ---
    void add_ask(std::shared_ptr<PendingAsk> ask);
    bool has_ask(const std::string& ask_id) const;
    // Takes the question out of the list; null when it is not there.
    std::shared_ptr<PendingAsk> take_ask(const std::string& ask_id);
    // Runs `change` on the question under the lock; false when it is not
    // there or `change` refuses it.
    bool edit_ask(const std::string& ask_id, const std::function<bool(PendingAsk&)>& change);
    // The ids of a session's questions, in arrival order.
    std::vector<std::string> ask_ids_of(const std::string& session_id) const;
    // Takes out every question whose deadline has come by the clock, leaving
    // persistent and orphaned ones.
    std::vector<std::shared_ptr<PendingAsk>> take_due_asks();
    void visit_asks(const std::function<void(const PendingAsk&)>& see) const;
    // The records as listed now, in arrival order. A question's fields may
    // still change under `edit_ask`: read them through `visit_asks` where a
    // change could be under way.
    std::vector<std::shared_ptr<PendingAsk>> snapshot_asks() const;
    bool no_asks() const;

    // --- permission prompts ---
    void add_perm(std::shared_ptr<PendingPerm> perm);
    bool has_perm(const std::string& perm_id) const;
    // Pending now, or taken out of the list (or marked) within the last
    // `kLeftPermMemoryMs`.
    bool knows_perm(const std::string& perm_id) const;
    // Remembers an id that was never listed (a prompt left to the terminal
    // at once) as one that left.
    void mark_perm_left(const std::string& perm_id);
    // Remembers that a prompt that left was answered in the terminal, so a
    // late answer from a page or a phone can be told so.
    void mark_answered_in_terminal(const std::string& perm_id);
    // Whether a prompt that left (within the memory above) was answered in
    // the terminal.
    bool answered_in_terminal(const std::string& perm_id) const;
    // Takes the prompt out of the list; null when it is not there.
    std::shared_ptr<PendingPerm> take_perm(const std::string& perm_id);
    // Takes out every prompt `drop` picks, keeping the others in order.
    std::vector<std::shared_ptr<PendingPerm>> take_perms_if(const std::function<bool(const PendingPerm&)>& drop);
    void visit_perms(const std::function<void(const PendingPerm&)>& see) const;
    // The prompts as listed now, in arrival order.
    std::vector<std::shared_ptr<PendingPerm>> snapshot_perms() const;
    bool no_perms() const;

private:
    void tell_added() const;
    const Clock* clock_;
    // Outside the program's lock order: held only to copy the listener.
    mutable std::mutex added_mu_;
    std::function<void()> added_;
    mutable Mutex<std::vector<std::shared_ptr<PendingAsk>>> asks_{"asks", LockId::asks};
    struct PermTable {
        std::vector<std::shared_ptr<PendingPerm>> pending;
        // Ids that left, oldest first, with when they left and whether the
        // terminal answered them.
        struct Left {
            std::string id;
            std::uint64_t at = 0;
            bool in_terminal = false;
        };
        std::deque<Left> left;
        // Drops what is older than the memory.
        void forget_old(std::uint64_t now);
    };
    void remember_left(PermTable& table, const std::string& perm_id) const;
    mutable Mutex<PermTable> perms_{"perms", LockId::perms};
};

}  // namespace tallyhand::app
