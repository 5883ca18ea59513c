/*
 * Keeps the waiting questions and permission prompts, each list with its own lock, and wakes one
 * listener after an addition. Taking a record removes it under the lock and hands it to the
 * caller, so of two callers racing for one id a single one gets it. A permission prompt that is
 * taken also leaves its id in a bounded, timed memory, which knows_perm and answered_in_terminal
 * consult. Callbacks that visit, edit or pick records run with the list's lock held; the listener
 * runs with none.
 */
#include "app/shared/pending_prompts.hpp"

#include <algorithm>
#include <iterator>

namespace tallyhand::app {

namespace {

template <class List, class Id>
auto find_id(List& list, const Id& id) {
    // Null entries are skipped, so a match can be dereferenced without another check.
    return std::find_if(list.begin(), list.end(), [&](const auto& p) { return p && p->id == id; });
}

// Takes the record out of the list; null when it is not there.
template <class List, class Id>
typename List::value_type take_id(List& list, const Id& id) {
    auto it = find_id(list, id);
    if (it == list.end()) return nullptr;
    // The pointer is moved out first, because erase destroys the slot it sits in.
    auto out = std::move(*it);
    list.erase(it);
    return out;
}

}  // namespace

PendingPrompts::PendingPrompts(const Clock* clock) : clock_(clock) {}

void PendingPrompts::on_added(std::function<void()> added) {
    std::lock_guard lk(added_mu_);
    added_ = std::move(added);
}

void PendingPrompts::tell_added() const {
    std::function<void()> added;
    {
        std::lock_guard lk(added_mu_);
        // The listener is copied and then called unlocked, so it may itself call on_added or read
        // the lists without deadlock.
        added = added_;
    }
    if (added) added();
}

void PendingPrompts::add_ask(std::shared_ptr<PendingAsk> ask) {
    // The lock is a temporary that ends with this statement, so the question is already visible
    // and the list free when the listener runs.
    asks_.lock()->push_back(std::move(ask));
    tell_added();
}

bool PendingPrompts::has_ask(const std::string& ask_id) const {
    auto asks = asks_.lock();
    return find_id(*asks, ask_id) != asks->end();
}

std::shared_ptr<PendingAsk> PendingPrompts::take_ask(const std::string& ask_id) {
    return take_id(*asks_.lock(), ask_id);
}

bool PendingPrompts::edit_ask(const std::string& ask_id, const std::function<bool(PendingAsk&)>& change) {
    auto asks = asks_.lock();
    auto it = find_id(*asks, ask_id);
    // The change runs while the lock is still held, and not at all when the id is missing.
    return it != asks->end() && change(**it);
}

std::vector<std::string> PendingPrompts::ask_ids_of(const std::string& session_id) const {
    std::vector<std::string> out;
    auto asks = asks_.lock();
    for (const auto& a : *asks)
        if (a && a->session_id == session_id) out.push_back(a->id);
    return out;
}

std::vector<std::shared_ptr<PendingAsk>> PendingPrompts::take_due_asks() {
    std::vector<std::shared_ptr<PendingAsk>> taken;
    auto asks = asks_.lock();
    const std::uint64_t now = clock_->now_ms();
    std::erase_if(*asks, [&](const std::shared_ptr<PendingAsk>& a) {
        // A deadline equal to the present time counts as come: one at 5,000 stays at 4,999 and is
        // taken at 5,000.
        if (a->persistent || a->orphaned || a->deadline_ms > now) return false;
        taken.push_back(a);
        return true;
    });
    return taken;
}

void PendingPrompts::visit_asks(const std::function<void(const PendingAsk&)>& see) const {
    auto asks = asks_.lock();
    for (const auto& a : *asks)
        if (a) see(*a);
}

// Copies the pointers, not the records, so the caller shares each question with the list.
std::vector<std::shared_ptr<PendingAsk>> PendingPrompts::snapshot_asks() const { return *asks_.lock(); }

bool PendingPrompts::no_asks() const { return asks_.lock()->empty(); }

void PendingPrompts::add_perm(std::shared_ptr<PendingPerm> perm) {
    perms_.lock()->pending.push_back(std::move(perm));
    tell_added();
}

bool PendingPrompts::has_perm(const std::string& perm_id) const {
    auto perms = perms_.lock();
    return find_id(perms->pending, perm_id) != perms->pending.end();
}

// The caller must hold the perms lock. Appending keeps the ids in order of leaving, which
// forget_old relies on, and going past 4,096 entries drops the oldest.
void PendingPrompts::remember_left(PermTable& table, const std::string& perm_id) const {
    table.left.push_back({perm_id, clock_->now_ms(), false});
    while (table.left.size() > kLeftPermsKept) table.left.pop_front();
}

// Stops at the first entry still young enough. The memory is 180,000 ms: an id that left at 1,000
// is kept at 181,000 and dropped at 181,001. Testing that now is not before the entry's time keeps
// the unsigned subtraction from wrapping when the clock has stepped back.
void PendingPrompts::PermTable::forget_old(std::uint64_t now) {
    while (!left.empty() && now >= left.front().at && now - left.front().at > kLeftPermMemoryMs) left.pop_front();
}

bool PendingPrompts::knows_perm(const std::string& perm_id) const {
    auto perms = perms_.lock();
    // A listed prompt is known however long it has waited; the age limit applies to ids that have
    // left.
    if (find_id(perms->pending, perm_id) != perms->pending.end()) return true;
    perms->forget_old(clock_->now_ms());
    return std::any_of(perms->left.begin(), perms->left.end(), [&](const auto& l) { return l.id == perm_id; });
}

void PendingPrompts::mark_perm_left(const std::string& perm_id) { remember_left(*perms_.lock(), perm_id); }

void PendingPrompts::mark_answered_in_terminal(const std::string& perm_id) {
    auto perms = perms_.lock();
    // An id can be remembered more than once, so the search starts from the newest entry, the one
    // that will be forgotten last. An id not remembered is ignored.
    for (auto l = perms->left.rbegin(); l != perms->left.rend(); ++l)
        if (l->id == perm_id) {
            l->in_terminal = true;
            return;
        }
}

bool PendingPrompts::answered_in_terminal(const std::string& perm_id) const {
    auto perms = perms_.lock();
    perms->forget_old(clock_->now_ms());
    return std::any_of(perms->left.begin(), perms->left.end(),
                       [&](const auto& l) { return l.id == perm_id && l.in_terminal; });
}

std::shared_ptr<PendingPerm> PendingPrompts::take_perm(const std::string& perm_id) {
    auto perms = perms_.lock();
    auto taken = take_id(perms->pending, perm_id);
    // Done under the same lock as the removal, so knows_perm cannot find the id in neither place.
    // An id that was not listed is not remembered.
    if (taken) remember_left(*perms, perm_id);
    return taken;
}

std::vector<std::shared_ptr<PendingPerm>> PendingPrompts::take_perms_if(
    const std::function<bool(const PendingPerm&)>& drop) {
    std::vector<std::shared_ptr<PendingPerm>> taken;
    auto perms = perms_.lock();
    auto& pending = perms->pending;
    // Moves the picked prompts to the end with both groups still in arrival order: for A, B, C
    // with B picked the list becomes A, C, B, and keep points at B.
    auto keep = std::stable_partition(pending.begin(), pending.end(), [&](const auto& p) { return !drop(*p); });
    taken.assign(std::make_move_iterator(keep), std::make_move_iterator(pending.end()));
    pending.erase(keep, pending.end());
    for (const auto& p : taken) remember_left(*perms, p->id);
    return taken;
}

void PendingPrompts::visit_perms(const std::function<void(const PendingPerm&)>& see) const {
    auto perms = perms_.lock();
    for (const auto& p : perms->pending)
        if (p) see(*p);
}

std::vector<std::shared_ptr<PendingPerm>> PendingPrompts::snapshot_perms() const { return perms_.lock()->pending; }

bool PendingPrompts::no_perms() const { return perms_.lock()->pending.empty(); }

}  // namespace tallyhand::app
