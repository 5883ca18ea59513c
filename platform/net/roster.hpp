#pragma once
// Who holds a listener's connections, and whom to let go when it is full.
// Inside the network core only; no networking header, so it is tested alone.
//
// A connection is unproven from its acceptance until its program vouches for
// it (it showed a valid credential: a bearer token, a page's token, a device's
// signature). When the listener is full, or an address holds its share of
// unproven connections, the new connection does not lose its place to those
// already there: the unproven connection that has waited longest since it
// last made progress (its acceptance, or its last answered request) is let
// go instead. A connection that was vouched for is never let go, and unproven
// ones hold at most `max_total - reserve` places, so the reserve is always
// there for connections that show a credential. Only when every place is held
// by vouched connections is the new one closed.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace tallyhand::net::detail {

class Roster {
public:
    using Id = std::uint64_t;
    struct Limits {
        std::size_t max_total = 256;
        std::size_t reserve = 0;       // places unproven connections never take
        std::size_t max_per_peer = 0;  // unproven ones per address; 0: no cap
    };
    struct Admission {
        bool admitted = false;
        std::optional<Id> shed;  // the connection to let go for this one
    };

    explicit Roster(Limits limits) : limits_(limits) {}

    // A new connection from `peer`: admitted (as unproven), perhaps in the
    // place of another that is then no longer counted; or refused.
    Admission admit(Id id, const std::string& peer);
    // It showed a credential: never let go from now on.
    void vouch(Id id);
    // It made progress (a request answered): its wait starts again.
    void progressed(Id id);
    // It ended (or was let go): no longer counted.
    void leave(Id id);

    std::size_t held() const { return members_.size(); }
    std::size_t unproven() const { return order_.size(); }

private:
    struct Member {
        std::string peer;
        bool vouched = false;
        std::list<Id>::iterator in_order;  // while unproven
        std::list<Id>::iterator in_peer;   // while unproven
    };
    void unlink(Member& m);
    void link(Id id, Member& m);

    Limits limits_;
    std::unordered_map<Id, Member> members_;
    // Unproven connections, longest waiting first: all of them, and by address.
    std::list<Id> order_;
    std::map<std::string, std::list<Id>> by_peer_;
};

}  // namespace tallyhand::net::detail
