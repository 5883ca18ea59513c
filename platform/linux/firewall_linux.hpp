#pragma once
// The firewall on this machine: none of ours to manage.
#include "platform/firewall.hpp"

namespace tallyhand::platform {

// This machine: no rule exists to manage, and none is ever claimed as added.
class NoFirewall final : public Firewall {
public:
    FirewallRuleState rule_state(std::string_view name) override;
    Result<void> add_rule(const FirewallRule& rule) override;
};

}  // namespace tallyhand::platform
