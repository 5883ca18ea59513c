#pragma once
// The two gates every new connection passes before any TLS byte: the address
// allow list and the per-address lockout after failed attempts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::app::phone {

// An IPv4 or IPv6 address (IPv4 in the first 4 bytes).
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    static std::optional<IpAddress> parse(std::string_view text);  // standard text forms, no zone index
    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // Dotted decimal for IPv4, RFC 5952 for IPv6.
    std::string text() const;
    // ::ffff:a.b.c.d as a.b.c.d; any other address unchanged.
    IpAddress unmapped() const;
    auto operator<=>(const IpAddress&) const = default;
};

struct AddressRange {
    IpAddress address;  // as written: host bits are neither cleared nor checked
    std::uint8_t prefix = 0;
    bool operator==(const AddressRange&) const = default;
};

struct AllowList {
    std::vector<AddressRange> ranges;   // in the text's order
    std::vector<std::string> rejected;  // pieces exactly as written
};

// Splits at comma, semicolon, space, tab, CR and LF; each piece is an address
// with an optional "/prefix" (an optional "+" and decimal digits). Never fails.
AllowList parse_allow_list(std::string_view text);
// The built-in rule for an empty list: 10/8, 127/8, 172.16/12, 192.168/16,
// 100.64/10, ::1 and fc00::/7; IPv4-mapped IPv6 judged by its IPv4 part.
bool is_default_allowed(const IpAddress& ip);
bool range_matches(const AddressRange& range, const IpAddress& ip);
// An empty list defers to the built-in rule.
bool address_allowed(const std::vector<AddressRange>& list, const IpAddress& ip);

// Counting window, failures that shut an address out, and how long.
struct LockoutPolicy {
    std::uint64_t window_ms = 600'000;
    std::uint32_t max_failures = 5;
    std::uint64_t lockout_ms = 900'000;
};

// Failed attempts per peer address. The window is fixed at its first failure;
// the fifth failure inside it shuts the address out.
class FailureLog {
public:
    FailureLog(const MonotonicClock& clock, LockoutPolicy policy = {}) : clock_(clock), policy_(policy) {}

    // Counts one failure; true when this failure shut the address out (it
    // then logs the WARN "phone link: too many failed attempts, address shut out").
    bool record_failed_attempt(const IpAddress& ip);
    // The accept gate: false while the address is shut out; a lockout that
    // has passed is forgotten with its count.
    bool admit(const IpAddress& ip);
    std::size_t size();

private:
    struct Record {
        std::uint64_t window_start = 0;
        std::optional<std::uint64_t> locked_until;
        std::uint32_t count = 0;
    };
    const MonotonicClock& clock_;
    LockoutPolicy policy_;
    Mutex<std::map<IpAddress, Record>> fails_{"fails", LockId::phone_fails};
};

// How many connections one address may start: a burst, then a steady pace.
// Failures that prove nothing (a handshake that stalls, fails or is ended
// by the client, silence, a refusal the device could not help) are bounded
// by this pace instead of counting toward the lockout, so a faulty path
// never shuts a paired device out.
struct HandshakePace {
    std::uint32_t burst = 20;
    std::uint32_t per_second = 5;
};

// The pace per address (a generic cell rate: each connection moves the
// address's next due time on by one interval; one too far ahead waits).
class HandshakeRate {
public:
    HandshakeRate(const MonotonicClock& clock, HandshakePace pace) : clock_(clock), pace_(pace) {}
    // False when the address has started its burst's worth faster than its pace.
    bool take(const IpAddress& ip);
    std::size_t size();

private:
    const MonotonicClock& clock_;
    HandshakePace pace_;
    Mutex<std::map<IpAddress, std::uint64_t>> due_{"handshake rate", LockId::phone_handshakes};
};

// Log lines of one kind at a bounded rate: at most `per_window` in each
// window; the next line written says how many were left out.
class LinePace {
public:
    LinePace(const MonotonicClock& clock, std::uint32_t per_window, std::uint64_t window_ms)
        : clock_(clock), per_window_(per_window), window_ms_(window_ms) {}
    // Whether to write this line; `left_out` is then the count since the last.
    bool allow(std::uint64_t& left_out);

private:
    const MonotonicClock& clock_;
    std::uint32_t per_window_;
    std::uint64_t window_ms_;
    std::mutex mu_;
    std::optional<std::uint64_t> window_start_;
    std::uint32_t written_ = 0;
    std::uint64_t left_out_ = 0;
};

}  // namespace tallyhand::app::phone
