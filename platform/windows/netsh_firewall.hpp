#pragma once
// The Windows Firewall rule through netsh. Built for Windows; it speaks only
// through a Launcher, so the tests run it here against a recording fake.
#include "platform/firewall.hpp"
#include "platform/launch.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tallyhand::platform {

// The command texts of the Windows route, as pure functions.
// `netsh advfirewall firewall show rule name=<name>`: exit code 0 when the rule exists.
std::vector<std::string> netsh_show_rule_args(std::string_view name);
// The `cmd.exe` line that deletes any rule of that name and adds the rule.
std::string netsh_replace_rule_command(const FirewallRule& rule);
// PowerShell's arguments that run `command` in an elevated, hidden `cmd.exe`
// and wait for it (single quotes doubled for PowerShell's quoted string).
std::vector<std::string> elevated_cmd_args(std::string_view command);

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
