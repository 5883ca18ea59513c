#pragma once
// The Windows Firewall rule through netsh. Built for Windows; it speaks only
// through a Launcher, so the tests run it here against a recording fake.
#include "platform/firewall.hpp"
#include "platform/launch.hpp"

namespace tallyhand::platform {

// The Windows Firewall route, run through a Launcher: `netsh` to look the rule
// up, and an elevated `cmd.exe` (started by PowerShell's RunAs, which shows the
// consent prompt) to delete and re-add it.
class NetshFirewall final : public Firewall {
public:
    explicit NetshFirewall(Launcher& launcher) : launcher_(launcher) {}
    FirewallRuleState rule_state(std::string_view name) override;
    Result<void> add_rule(const FirewallRule& rule) override;

private:
    Launcher& launcher_;
};

}  // namespace tallyhand::platform
