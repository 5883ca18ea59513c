/*
 * Answers service calls from plain fields that a test sets beforehand, and keeps a trace of
 * several of them. Where an error is injected, it wins over the normal result. The hotkey part is
 * built for two threads: one queues presses or closes, the other sleeps on the shared condition
 * variable. The remaining classes take no lock. A handover needs an earlier successful primary
 * claim.
 */
#include "platform/fake/fake_services.hpp"

#include <arpa/inet.h>

namespace tallyhand::platform::fake {

std::vector<FakeHotkeys::Registration> FakeHotkeys::registrations() const {
    std::lock_guard lk(mu_);
    return regs_;
}

void FakeHotkeys::press(int id) {
    std::lock_guard lk(mu_);
    presses_.push_back(id);
    cv_.notify_all();
}

void FakeHotkeys::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
}

Result<void, FacilityError> FakeHotkeys::register_hotkey(int id, std::uint32_t modifiers, std::uint32_t key) {
    std::lock_guard lk(mu_);
    if (register_error) return err(*register_error);
    regs_.push_back({id, modifiers, key});
    return {};
}

std::optional<int> FakeHotkeys::wait_press() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !presses_.empty() || closed_; });
    // Presses queued before close() are still handed out first; nullopt means closed and drained.
    if (presses_.empty()) return std::nullopt;
    int id = presses_.front();
    presses_.pop_front();
    return id;
}

Result<bool> FakeAutostart::is_enabled() const {
    calls.push_back("query");
    if (query_error) return err(*query_error);
    return enabled;
}

Result<bool> FakeAutostart::is_current() const {
    calls.push_back("current");
    if (query_error) return err(*query_error);
    return current;
}

Result<void> FakeAutostart::enable() {
    calls.push_back("enable");
    if (enable_error) return err(*enable_error);
    enabled = true;
    current = true;
    return {};
}

Result<void> FakeAutostart::disable() {
    calls.push_back("disable");
    if (disable_error) return err(*disable_error);
    // Leaves `current` as it was, so a query after disabling still reports the earlier value.
    enabled = false;
    return {};
}

Result<void> FakeUserPresence::verify(std::string_view prompt) {
    prompts.emplace_back(prompt);
    if (script.empty()) return fallback;
    auto r = std::move(script.front());
    script.pop_front();
    return r;
}

// The blob is a length byte, the label in clear, then the data XORed with 0x5A. Label "ab" and
// data 00 5A give 02 61 62 5A 00.
Result<Bytes> FakeDataProtection::protect(std::span<const std::uint8_t> plain, std::string_view label) {
    if (protect_error) return err(*protect_error);
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    for (auto b : plain) out.push_back(static_cast<std::uint8_t>(b ^ 0x5A));
    return out;
}

Result<Bytes> FakeDataProtection::unprotect(std::span<const std::uint8_t> blob, std::string_view label) {
    if (unprotect_error) return err(*unprotect_error);
    // The order matters: emptiness is ruled out before blob[0] is read, and the length before
    // std::equal walks the label's bytes in the blob.
    if (blob.empty() || blob[0] != label.size() || blob.size() < 1 + label.size() ||
        !std::equal(label.begin(), label.end(), blob.begin() + 1))
        return err("The protected data could not be opened with this user's key.");
    Bytes out;
    for (std::size_t i = 1 + label.size(); i < blob.size(); ++i)
        out.push_back(static_cast<std::uint8_t>(blob[i] ^ 0x5A));
    return out;
}

Result<void> FakeRandom::fill(std::span<std::uint8_t> out) {
    if (error) return err(*error);
    // `next` carries over between calls and wraps as a byte: from 254, three bytes are 254, 255,
    // 0.
    for (auto& b : out) b = next++;
    return {};
}

InterfaceAddress FakeNetworkInfo::v4(std::string adapter, std::string text) {
    InterfaceAddress a;
    a.adapter = std::move(adapter);
    a.text = std::move(text);
    in_addr addr{};
    if (::inet_pton(AF_INET, a.text.c_str(), &addr) == 1) a.ipv4 = ntohl(addr.s_addr);
    return a;
}

FirewallRuleState FakeFirewall::rule_state(std::string_view) { return state; }

Result<void> FakeFirewall::add_rule(const FirewallRule& rule) {
    // Recorded before the error check, so refused attempts show up too.
    added.push_back(rule);
    if (add_error) return err(*add_error);
    state = FirewallRuleState::present;
    return {};
}

Result<InstanceRole> FakeSingleInstance::claim(const Handover& mine, HandoverCallback on_handover,
                                               HandoverAnswer answer, ClaimedCallback on_claimed) {
    if (role && *role == InstanceRole::handed_over) sent.push_back(mine);
    if (role && *role == InstanceRole::primary) {
        // Runs before the callback is stored, so on a first claim a hand_over() made from inside
        // it finds no primary yet.
        if (on_claimed) on_claimed();
        callback_ = std::move(on_handover);
        answer_ = std::move(answer);
    }
    return role;
}

std::optional<std::string> FakeSingleInstance::hand_over(Handover h) {
    if (!callback_) return std::nullopt;
    // The answer is taken before the callback runs, so it reflects the state before this handover
    // is processed. A primary without an answer function yields an empty string, not nullopt.
    std::string said = answer_ ? answer_() : std::string();
    callback_(std::move(h));
    return said;
}

}  // namespace tallyhand::platform::fake
