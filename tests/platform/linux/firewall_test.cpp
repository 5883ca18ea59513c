/*
 * NoFirewall must report a rule as not_needed and refuse add_rule with the fixed
 * kFirewallNotNeeded text, even when the rule is completely filled in.
 */
#include "platform/linux/firewall_linux.hpp"

#include <gtest/gtest.h>

namespace tallyhand::platform {
namespace {

TEST(NoFirewall, ReportsTheRuleAsNotNeededAndNeverClaimsToAddIt) {
    NoFirewall f;
    EXPECT_EQ(f.rule_state("Tallyhand phone link"), FirewallRuleState::not_needed);
    auto r = f.add_rule({"Tallyhand phone link", 47821, "192.168.1.0/24", "/opt/tallyhand/tallyhand"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kFirewallNotNeeded);
}

}  // namespace
}  // namespace tallyhand::platform
