#pragma once
// What one status-line capture says about its session, and the small readers
// the capture's values need. Claude Code writes numbers as JSON numbers or as
// numeric texts, and times in seconds or milliseconds depending on version, so
// every value goes through one tolerant reader; anything unusable is simply
// absent. Nothing here holds state, takes a lock or fails.
//
// The session-id rule (`is_valid_session_id`) is the core's,
// `core/session_id.hpp`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/json.hpp"

namespace tallyhand::app {

// Values below this are seconds; from here on milliseconds.
inline constexpr double kEpochSecondsBelow = 100'000'000'000.0;
// Two 7-day readings whose reset times lie further apart than this describe
// different windows.
inline constexpr std::uint64_t kUsageMergeWindowMs = 60'000;

// One reading of the 7-day rate limit.
struct UsageSample {
    double used_percentage = 0;
    std::uint64_t resets_at_ms = 0;
    bool operator==(const UsageSample&) const = default;
};

// The parsed capture of one session.
struct StatusInfo {
    std::uint64_t mtime_ms = 0;  // the capture file's modification time
    std::optional<double> cost_usd;
    std::optional<std::uint64_t> context_window_size;
    std::optional<std::uint64_t> context_tokens;
    std::optional<double> used_percentage;
    std::optional<std::uint64_t> total_tokens;
    std::optional<std::uint64_t> cache_expires_at;  // Unix ms
    std::optional<std::string> cache_ttl;
    std::optional<bool> cache_warm;
    std::optional<UsageSample> seven_day;
    bool operator==(const StatusInfo&) const = default;
};

// A JSON number, or a text holding a decimal number (surrounding white space
// allowed); finite only.
std::optional<double> json_number(const json::Value* value);
// A positive time in seconds (below 1e11) or milliseconds, as Unix ms.
std::optional<std::uint64_t> json_epoch_ms(const json::Value* value);
// "5m", "30s", "1h" (digits and one lower-case unit) as milliseconds; a
// product beyond the 64-bit range is none.
std::optional<std::uint64_t> parse_duration_ms(std::string_view text);
// The newer window's percentage when the reset times differ by more than a
// minute, else the larger one; the later reset time.
std::optional<UsageSample> merge_usage_samples(const std::optional<UsageSample>& a,
                                               const std::optional<UsageSample>& b);
// The record of one capture; a root that is not an object gives only `mtime_ms`.
StatusInfo parse_status_info(const json::Value& capture, std::uint64_t mtime_ms);

}  // namespace tallyhand::app
