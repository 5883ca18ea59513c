#pragma once
// The inbound firewall rule that lets phones and PCs reach the phone link.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace tallyhand::platform {

enum class FirewallRuleState {
    present,
    absent,
    not_needed,  // this machine has no firewall of ours to manage
};

struct FirewallRule {
    std::string name;  // the rule's only identity
    std::uint16_t port = 0;
    std::string remote_addresses;  // comma-separated addresses and ranges
    std::filesystem::path program;
};

inline constexpr std::string_view kFirewallBadChars = "The allow list has characters a firewall rule can't hold.";
inline constexpr std::string_view kFirewallNotAdded =
    "The firewall rule wasn't added (the Windows prompt was declined?).";
inline constexpr std::string_view kFirewallNotNeeded =
    "This computer has no firewall rule to manage, so the phone link needs none.";

class Firewall {
public:
    virtual ~Firewall() = default;
    virtual FirewallRuleState rule_state(std::string_view name) = 0;
    // Replaces any rule of the same name. Success only when the rule is there
    // afterwards.
    virtual Result<void> add_rule(const FirewallRule& rule) = 0;
};

// This machine's firewall facility.
Firewall& firewall();

}  // namespace tallyhand::platform
