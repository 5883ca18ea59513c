// The ids of permission prompts that left stay known while a hook may still
// hold their request file, so a rescan never shows them again.
#include <gtest/gtest.h>

#include "app/shared/pending_prompts.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

std::shared_ptr<PendingPerm> perm(std::string id) {
    auto p = std::make_shared<PendingPerm>();
    p->id = std::move(id);
    return p;
}

TEST(PendingPerms, IdsThatLeftAreKnownForTheMemoryWindow) {
    ManualClock clock{1'800'000'000'000};
    PendingPrompts prompts(&clock);
    for (const char* id : {"answered", "by-evidence", "open"}) prompts.add_perm(perm(id));
    EXPECT_TRUE(prompts.take_perm("answered"));
    EXPECT_EQ(prompts.take_perms_if([](const PendingPerm& p) { return p.id == "by-evidence"; }).size(), 1u);
    prompts.mark_perm_left("deferred-at-once");
    for (const char* id : {"answered", "by-evidence", "open", "deferred-at-once"})
        EXPECT_TRUE(prompts.knows_perm(id)) << id;
    EXPECT_FALSE(prompts.knows_perm("never-seen"));
    EXPECT_FALSE(prompts.has_perm("answered"));

    clock.advance(kLeftPermMemoryMs);
    EXPECT_TRUE(prompts.knows_perm("answered"));
    clock.advance(1);
    for (const char* id : {"answered", "by-evidence", "deferred-at-once"}) EXPECT_FALSE(prompts.knows_perm(id)) << id;
    EXPECT_TRUE(prompts.knows_perm("open"));

    // Only so many are kept: the oldest go first.
    for (std::size_t i = 0; i <= kLeftPermsKept; ++i) prompts.mark_perm_left("id-" + std::to_string(i));
    EXPECT_FALSE(prompts.knows_perm("id-0"));
    EXPECT_TRUE(prompts.knows_perm("id-1"));
    EXPECT_TRUE(prompts.knows_perm("id-" + std::to_string(kLeftPermsKept)));
}

}  // namespace
}  // namespace tallyhand::app
