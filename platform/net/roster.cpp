/*
 * Each unproven connection sits in two lists, one overall and one for its address, longest waiting
 * first, and its member keeps its position in both. Admission sheds from a front, progress moves
 * to the back, vouching takes it off both. Nothing locks here; callers must serialise access.
 */
#include "platform/net/roster.hpp"

namespace tallyhand::net::detail {

void Roster::unlink(Member& m) {
    order_.erase(m.in_order);
    auto it = by_peer_.find(m.peer);
    it->second.erase(m.in_peer);
    // Without this the map would keep an entry for every past address.
    if (it->second.empty()) by_peer_.erase(it);
}

void Roster::link(Id id, Member& m) {
    m.in_order = order_.insert(order_.end(), id);
    auto& mine = by_peer_[m.peer];
    m.in_peer = mine.insert(mine.end(), id);
}

Roster::Admission Roster::admit(Id id, const std::string& peer) {
    Admission out;
    // 256 with a reserve of 16 gives 240; a reserve of 256 or more gives 0 instead of wrapping.
    const std::size_t unproven_cap = limits_.max_total > limits_.reserve ? limits_.max_total - limits_.reserve : 0;
    if (limits_.max_per_peer) {
        auto it = by_peer_.find(peer);
        if (it != by_peer_.end() && it->second.size() >= limits_.max_per_peer) out.shed = it->second.front();
    }
    // A connection already shed for its address frees a place here too, so one departure is
    // enough.
    if (!out.shed && (members_.size() >= limits_.max_total || order_.size() >= unproven_cap)) {
        // Every place is held by connections that showed a credential (or
        // none may be unproven at all): the newcomer is the one to go.
        if (order_.empty()) return out;
        out.shed = order_.front();
    }
    if (out.shed) leave(*out.shed);
    auto [it, fresh] = members_.try_emplace(id, Member{peer, false, {}, {}});
    if (fresh) link(id, it->second);
    out.admitted = true;
    return out;
}

void Roster::vouch(Id id) {
    auto it = members_.find(id);
    if (it == members_.end() || it->second.vouched) return;
    unlink(it->second);
    // Its iterators are now invalid; this flag stops later calls from unlinking again.
    it->second.vouched = true;
}

void Roster::progressed(Id id) {
    auto it = members_.find(id);
    if (it == members_.end() || it->second.vouched) return;
    unlink(it->second);
    link(id, it->second);
}

void Roster::leave(Id id) {
    auto it = members_.find(id);
    if (it == members_.end()) return;
    if (!it->second.vouched) unlink(it->second);
    members_.erase(it);
}

}  // namespace tallyhand::net::detail
