#pragma once
// The inbound firewall rule that lets phones and PCs reach the phone link.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"
#include "platform/launch.hpp"

namespace tallyhand::platform {

enum class FirewallRuleState {
    present,
    absent,
    not_needed,  // this machine has no firewall of ours to manage
};

struct FirewallRule {
    std::string name;              // the rule's only identity
    std::uint16_t port = 0;
    std::string remote_addresses;  // comma-separated addresses and ranges
    std::filesystem::path program;
};

inline constexpr std::string_view kFirewallBadChars = "The allow list has characters a firewall rule can't hold.";
inline constexpr std::string_view kFirewallNotAdded = "The firewall rule wasn't added (the Windows prompt was declined?).";
inline constexpr std::string_view kFirewallNotNeeded =
    "This computer has no firewall rule to manage, so the phone link needs none.";

// The command texts of the Windows route, as pure functions.
// `netsh advfirewall firewall show rule name=<name>`: exit code 0 when the rule exists.
std::vector<std::string> netsh_show_rule_args(std::string_view name);
// The `cmd.exe` line that deletes any rule of that name and adds the rule.
std::string netsh_replace_rule_command(const FirewallRule& rule);
// PowerShell's arguments that run `command` in an elevated, hidden `cmd.exe`
// and wait for it (single quotes doubled for PowerShell's quoted string).
std::vector<std::string> elevated_cmd_args(std::string_view command);

class Firewall {
public:
    virtual ~Firewall() = default;
    virtual FirewallRuleState rule_state(std::string_view name) = 0;
    // Replaces any rule of the same name. Success only when the rule is there
    // afterwards.
    virtual Result<void> add_rule(const FirewallRule& rule) = 0;
};

// This machine: no rule exists to manage, and none is ever claimed as added.
class NoFirewall final : public Firewall {
public:
    FirewallRuleState rule_state(std::string_view name) override;
    Result<void> add_rule(const FirewallRule& rule) override;
};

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

Firewall& firewall();

}  // namespace tallyhand::platform
