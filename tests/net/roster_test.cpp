// Whom a full listener lets go for a new connection: the unproven one that
// has waited longest, of the new one's address when that address is at its
// cap; never one vouched for; the new one only when every place is vouched.
#include "platform/net/roster.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using tallyhand::net::detail::Roster;

namespace {

// One step of a case: a connection arrives, is vouched for, makes progress or ends.
struct Step {
    enum Kind { arrive, vouch, progress, leave } kind;
    Roster::Id id;
    std::string peer = "a";
    // For arrivals: admitted, and whom it displaced.
    bool admitted = true;
    std::optional<Roster::Id> shed = std::nullopt;
};

struct Case {
    const char* name;
    Roster::Limits limits;
    std::vector<Step> steps;
    std::size_t held;
};

}  // namespace

TEST(NetRoster, LetsTheLongestWaitingUnprovenConnectionGo) {
    const Case cases[] = {
        {"room for all", {3, 0, 0}, {{Step::arrive, 1}, {Step::arrive, 2}, {Step::arrive, 3}}, 3},
        {"full: the oldest goes, not the newcomer",
         {2, 0, 0},
         {{Step::arrive, 1}, {Step::arrive, 2}, {Step::arrive, 3, "a", true, 1}, {Step::arrive, 4, "a", true, 2}},
         2},
        {"progress puts a connection at the back",
         {2, 0, 0},
         {{Step::arrive, 1}, {Step::arrive, 2}, {Step::progress, 1}, {Step::arrive, 3, "a", true, 2}},
         2},
        {"a vouched connection is never let go",
         {2, 0, 0},
         {{Step::arrive, 1},
          {Step::vouch, 1},
          {Step::arrive, 2},
          {Step::arrive, 3, "a", true, 2},
          {Step::arrive, 4, "a", true, 3}},
         2},
        {"every place vouched: the newcomer is closed",
         {2, 0, 0},
         {{Step::arrive, 1}, {Step::vouch, 1}, {Step::arrive, 2}, {Step::vouch, 2}, {Step::arrive, 3, "a", false}},
         2},
        {"the reserve is never held by unproven ones",
         {4, 2, 0},
         {{Step::arrive, 1},
          {Step::arrive, 2},
          {Step::arrive, 3, "a", true, 1},
          {Step::vouch, 3},
          {Step::arrive, 4},
          {Step::arrive, 5, "a", true, 2},
          {Step::vouch, 5},
          {Step::arrive, 6},
          {Step::arrive, 7, "a", true, 4}},
         4},
        {"an address at its cap loses its own oldest, not another's",
         {10, 0, 2},
         {{Step::arrive, 1, "b"},
          {Step::arrive, 2},
          {Step::arrive, 3},
          {Step::arrive, 4, "a", true, 2},
          {Step::arrive, 5, "b"},
          {Step::arrive, 6, "b", true, 1}},
         4},
        {"a vouched connection leaves its address's count",
         {10, 0, 2},
         {{Step::arrive, 1}, {Step::vouch, 1}, {Step::arrive, 2}, {Step::arrive, 3}, {Step::arrive, 4, "a", true, 2}},
         3},
        {"one that ended frees its place",
         {2, 0, 0},
         {{Step::arrive, 1}, {Step::arrive, 2}, {Step::leave, 1}, {Step::arrive, 3}, {Step::arrive, 4, "a", true, 2}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Roster roster(c.limits);
        for (const Step& s : c.steps) {
            switch (s.kind) {
                case Step::arrive: {
                    SCOPED_TRACE("arrival " + std::to_string(s.id));
                    const auto got = roster.admit(s.id, s.peer);
                    EXPECT_EQ(got.admitted, s.admitted);
                    EXPECT_EQ(got.shed, s.shed);
                    break;
                }
                case Step::vouch:
                    roster.vouch(s.id);
                    break;
                case Step::progress:
                    roster.progressed(s.id);
                    break;
                case Step::leave:
                    roster.leave(s.id);
                    break;
            }
        }
        EXPECT_EQ(roster.held(), c.held);
    }
}

// Ending a connection that was already let go, or vouching twice, changes nothing.
TEST(NetRoster, RepeatedCallsAreHarmless) {
    Roster roster({2, 0, 0});
    roster.admit(1, "a");
    roster.admit(2, "a");
    EXPECT_EQ(roster.admit(3, "a").shed, std::optional<Roster::Id>(1));
    roster.leave(1);
    roster.vouch(2);
    roster.vouch(2);
    roster.progressed(2);
    EXPECT_EQ(roster.held(), 2u);
    EXPECT_EQ(roster.unproven(), 1u);
    EXPECT_EQ(roster.admit(4, "a").shed, std::optional<Roster::Id>(3));
}
