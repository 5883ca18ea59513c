/*
 * Reports every firewall rule as not needed and refuses to add one, through one instance made on
 * first use.
 */
#include "platform/linux/firewall_linux.hpp"

namespace tallyhand::platform {

FirewallRuleState NoFirewall::rule_state(std::string_view) { return FirewallRuleState::not_needed; }

Result<void> NoFirewall::add_rule(const FirewallRule&) { return err(std::string(kFirewallNotNeeded)); }

Firewall& firewall() {
    static NoFirewall f;
    return f;
}

}  // namespace tallyhand::platform
