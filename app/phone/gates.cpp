/*
 * Judges peer addresses by range, by recent failures and by connection pace, and thins out
 * repeated log lines. Allow-list text becomes address and prefix pairs, and a peer is compared
 * with them bit by bit after an IPv4-mapped address is reduced to its IPv4 part. The failure log
 * and the pace each keep a map by address behind their own lock, while the log limiter keeps one
 * counter behind a mutex. All three measure time with the clock they were given. A lockout is set
 * when a failure is recorded and removed by a later admit call.
 */
#include "app/phone/gates.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "app/data/log_target.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app::phone {
namespace {

bool is_mapped(const IpAddress& ip) {
    if (!ip.v6) return false;
    for (int i = 0; i < 10; ++i)
        if (ip.bytes[i] != 0) return false;
    return ip.bytes[10] == 0xFF && ip.bytes[11] == 0xFF;
}

bool prefix_equal(const std::uint8_t* a, const std::uint8_t* b, unsigned bits) {
    unsigned whole = bits / 8;
    if (!std::equal(a, a + whole, b)) return false;
    unsigned rest = bits % 8;
    if (rest == 0) return true;
    std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

std::optional<unsigned> parse_prefix(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so a long run of digits cannot overflow. The tighter limit of
        // 32 or 128 is left to the caller, which knows the address family.
        if (v > 255) return std::nullopt;
    }
    return v;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string s(text);
    IpAddress ip;
    if (s.find(':') == std::string::npos) {
        if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
        return ip;
    }
    ip.v6 = true;
    if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    return ip;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

IpAddress IpAddress::unmapped() const {
    if (!is_mapped(*this)) return *this;
    return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

AllowList parse_allow_list(std::string_view text) {
    AllowList out;
    std::size_t i = 0;
    auto is_sep = [](char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < text.size()) {
        while (i < text.size() && is_sep(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_sep(text[i])) ++i;
        // Separators at the end of the text leave an empty piece, which is neither a range nor a
        // rejection.
        if (i == start) continue;
        std::string_view piece = text.substr(start, i - start);
        std::string_view addr = piece, prefix_text;
        const bool has_prefix = piece.find('/') != std::string_view::npos;
        if (has_prefix) {
            addr = piece.substr(0, piece.find('/'));
            prefix_text = piece.substr(piece.find('/') + 1);
        }
        auto ip = IpAddress::parse(addr);
        std::optional<unsigned> prefix;
        if (ip) prefix = has_prefix ? parse_prefix(prefix_text) : std::optional<unsigned>(ip->v6 ? 128u : 32u);
        if (!ip || !prefix || *prefix > (ip->v6 ? 128u : 32u)) {
            out.rejected.emplace_back(piece);
            continue;
        }
        out.ranges.push_back({*ip, static_cast<std::uint8_t>(*prefix)});
    }
    return out;
}

bool range_matches(const AddressRange& range, const IpAddress& peer) {
    IpAddress ip = peer.unmapped();
    if (ip.v6 != range.address.v6) return false;
    return prefix_equal(ip.bytes.data(), range.address.bytes.data(), range.prefix);
}

bool is_default_allowed(const IpAddress& peer) {
    static const AllowList builtin =
        parse_allow_list("10.0.0.0/8 127.0.0.0/8 172.16.0.0/12 192.168.0.0/16 100.64.0.0/10 ::1/128 fc00::/7");
    return std::any_of(builtin.ranges.begin(), builtin.ranges.end(),
                       [&](const AddressRange& r) { return range_matches(r, peer); });
}

bool address_allowed(const std::vector<AddressRange>& list, const IpAddress& ip) {
    if (list.empty()) return is_default_allowed(ip);
    return std::any_of(list.begin(), list.end(), [&](const AddressRange& r) { return range_matches(r, ip); });
}

bool FailureLog::record_failed_attempt(const IpAddress& ip) {
    bool shut = false;
    {
        auto fails = fails_.lock();
        const std::uint64_t now = clock_.now_ms();
        auto [it, fresh] = fails->try_emplace(ip, Record{now, std::nullopt, 0});
        Record& rec = it->second;
        // A failure exactly window_ms after the first still counts in the same window; a later one
        // starts a new window at 1.
        const std::uint64_t elapsed = now >= rec.window_start ? now - rec.window_start : 0;
        if (elapsed > policy_.window_ms) {
            rec.window_start = now;
            rec.count = 1;
        } else if (++rec.count >= policy_.max_failures) {
            // A further failure in the same window gets here again and moves the end of the
            // lockout on.
            rec.locked_until = now + policy_.lockout_ms;
            shut = true;
        }
        (void)fresh;
    }
    // Logged after the block above has released the lock, so no other caller waits on the log.
    if (shut) log::warn(kTarget, "phone link: too many failed attempts, address shut out", {{"ip", ip.text()}});
    return shut;
}

bool FailureLog::admit(const IpAddress& ip) {
    auto fails = fails_.lock();
    auto it = fails->find(ip);
    // An address with failures but no lockout is let in with its count kept.
    if (it == fails->end() || !it->second.locked_until) return true;
    if (clock_.now_ms() < *it->second.locked_until) return false;
    fails->erase(it);
    return true;
}

std::size_t FailureLog::size() { return fails_.lock()->size(); }

bool HandshakeRate::take(const IpAddress& ip) {
    // With 5 per second and a burst of 20, interval is 200 ms and ahead is 3,800 ms. An idle
    // address may start 20 at once, taking its due time to 4,000 ms ahead; the next is refused
    // until 200 ms have passed. Raising both settings to at least 1 avoids a division by zero and
    // a wrap below zero.
    const std::uint64_t interval = 1000 / std::max<std::uint32_t>(1, pace_.per_second);
    const std::uint64_t ahead = interval * (std::max<std::uint32_t>(1, pace_.burst) - 1);
    const std::uint64_t now = clock_.now_ms();
    auto due = due_.lock();
    // Addresses that have caught up with their pace are forgotten, so a LAN
    // of many addresses holds no more than those that are busy right now.
    if (due->size() >= 1024) std::erase_if(*due, [&](const auto& e) { return e.second <= now; });
    std::uint64_t& next = (*due)[ip];
    // Idle time earns no more than one burst, and the unsigned subtraction below cannot wrap. A
    // refusal adds no interval, so retrying does not lengthen the wait.
    next = std::max(next, now);
    if (next - now > ahead) return false;
    next += interval;
    return true;
}

std::size_t HandshakeRate::size() { return due_.lock()->size(); }

bool LinePace::allow(std::uint64_t& left_out) {
    std::lock_guard lock(mu_);
    const std::uint64_t now = clock_.now_ms();
    if (!window_start_ || now - *window_start_ >= window_ms_) {
        window_start_ = now;
        written_ = 0;
    }
    if (written_ >= per_window_) {
        ++left_out_;
        return false;
    }
    ++written_;
    // The count outlives the window change: with 2 lines per window and 5 calls, the first line of
    // the next window reports 3 left out.
    left_out = std::exchange(left_out_, 0);
    return true;
}

}  // namespace tallyhand::app::phone
