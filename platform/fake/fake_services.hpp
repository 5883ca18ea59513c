#pragma once
// Recording fakes with failure injection for the smaller facilities: hotkeys,
// start at login, presence checks, data protection, randomness, adapter
// addresses, the firewall rule and the single-instance claim.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/firewall.hpp"
#include "platform/hotkey.hpp"
#include "platform/network.hpp"
#include "platform/presence.hpp"
#include "platform/protect.hpp"
#include "platform/random.hpp"
#include "platform/single_instance.hpp"

namespace tallyhand::platform::fake {

// Registration succeeds unless `register_error` is set (a "taken" key);
// presses are injected and wait_press() hands them out in order. close() ends
// the wait for good.
class FakeHotkeys final : public HotkeyService {
public:
    std::optional<FacilityError> register_error;
    struct Registration {
        int id;
        std::uint32_t modifiers, key;
        bool operator==(const Registration&) const = default;
    };
    std::vector<Registration> registrations() const;
    void press(int id);
    void close();

    Result<void, FacilityError> register_hotkey(int id, std::uint32_t modifiers, std::uint32_t key) override;
    std::optional<int> wait_press() override;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Registration> regs_;
    std::deque<int> presses_;
    bool closed_ = false;
};

class FakeAutostart final : public Autostart {
public:
    bool enabled = false;
    bool current = true;  // the entry is what `enable` writes
    std::optional<std::string> query_error, enable_error, disable_error;
    mutable std::vector<std::string> calls;  // "query", "current", "enable", "disable"

    Result<bool> is_enabled() const override;
    Result<bool> is_current() const override;
    Result<void> enable() override;
    Result<void> disable() override;
};

// Answers from a script, in order; with the script empty, `fallback`.
class FakeUserPresence final : public UserPresence {
public:
    std::deque<Result<void>> script;
    Result<void> fallback = err(std::string(kPresenceNotSetUp));
    std::vector<std::string> prompts;
    bool facility = true;
    Result<void> verify(std::string_view prompt) override;
    bool available() const override { return facility; }
};

// Not protection: a reversible wrapping that still binds the label, so tests
// see a wrong label refused. Either direction can be made to fail.
class FakeDataProtection final : public DataProtection {
public:
    std::optional<std::string> protect_error, unprotect_error;
    Result<Bytes> protect(std::span<const std::uint8_t> plain, std::string_view label) override;
    Result<Bytes> unprotect(std::span<const std::uint8_t> blob, std::string_view label) override;
};

// Counts up from `next` (0, 1, 2, ... as bytes), so drawn values are known.
class FakeRandom final : public RandomSource {
public:
    std::uint8_t next = 0;
    std::optional<std::string> error;
    Result<void> fill(std::span<std::uint8_t> out) override;
};

class FakeNetworkInfo final : public NetworkInfo {
public:
    Result<std::vector<InterfaceAddress>> addresses = std::vector<InterfaceAddress>{};
    Result<std::vector<InterfaceAddress>> unicast_addresses() const override { return addresses; }
    // An IPv4 entry from dotted text.
    static InterfaceAddress v4(std::string adapter, std::string text);
};

class FakeFirewall final : public Firewall {
public:
    FirewallRuleState state = FirewallRuleState::absent;
    std::optional<std::string> add_error;  // else adding makes the rule present
    std::vector<FirewallRule> added;
    FirewallRuleState rule_state(std::string_view name) override;
    Result<void> add_rule(const FirewallRule& rule) override;
};

// Claims as `role` says; a primary keeps the callback, which hand_over() calls
// as a later start would.
class FakeSingleInstance final : public SingleInstance {
public:
    Result<InstanceRole> role = InstanceRole::primary;
    std::vector<Handover> sent;  // what claims that handed over carried
    std::string answered;        // what a claim that handed over hears back
    Result<InstanceRole> claim(const Handover& mine, HandoverCallback on_handover, HandoverAnswer answer = {},
                               ClaimedCallback on_claimed = {}) override;
    std::string answer() const override { return role && *role == InstanceRole::handed_over ? answered : ""; }
    // A later start reaching the primary: its arguments go to the callback,
    // and it hears the primary's answer (none when there is no primary).
    std::optional<std::string> hand_over(Handover h);

private:
    HandoverCallback callback_;
    HandoverAnswer answer_;
};

}  // namespace tallyhand::platform::fake
