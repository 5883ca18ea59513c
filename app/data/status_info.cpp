/*
 * Turns a status-line capture, already parsed as JSON, into a `StatusInfo`, leaving a field absent
 * when its value can't be used. `parse_status_info` walks the document with `member`, which hands
 * a null pointer on when a section is missing. The number and time readers take that null as "no
 * value", so the walk needs no check at each level. Numbers stay doubles until `to_u64` makes the
 * final conversion to an integer. The duration parser and the merge of two usage readings stand
 * apart from that walk and work on their arguments alone.
 */
#include "app/data/status_info.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/common/text.hpp"

namespace tallyhand::app {
namespace {

// A double holds 2^64 exactly but not the largest 64-bit integer, so the bound is tested against
// this value. Casting a double at or above it would be undefined behaviour.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Drops the fraction; 2^64 and above saturate; negative or non-finite is none.
std::optional<std::uint64_t> to_u64(double v) {
    if (!std::isfinite(v) || v < 0) return std::nullopt;
    if (v >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Optional sign, digits with an optional fraction and an optional exponent;
// the whole text must be used.
std::optional<double> decimal_float(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Counts digits on both sides of the point, so ".5" and "5." pass while "." and "-" are
    // refused. It also keeps out "inf" and "nan", which from_chars would accept.
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // from_chars does not take a leading '+'.
    std::string_view body = s[0] == '+' ? s.substr(1) : s;
    double v = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ptr != body.data() + body.size()) return std::nullopt;
    // An out-of-range text reads as infinity, which the caller refuses.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
    if (ec != std::errc()) return std::nullopt;
    return v;
}

// The member `key` of `obj` when `obj` is an object that has it.
const json::Value* member(const json::Value* obj, const char* key) {
    // Accepting null lets lookups nest. The result points into `obj`, so it is valid only while
    // that document lives unchanged.
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
}

}  // namespace

std::optional<double> json_number(const json::Value* value) {
    if (!value) return std::nullopt;
    std::optional<double> v;
    if (value->is_number()) {
        v = value->get<double>();
    } else if (value->is_string()) {
        v = decimal_float(text::trim(value->get_ref<const std::string&>()));
    }
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> json_epoch_ms(const json::Value* value) {
    auto v = json_number(value);
    if (!v || *v <= 0) return std::nullopt;
    // Scaling comes before the fraction is dropped, so 1700000000.5 seconds becomes 1700000000500,
    // while 1700000000000 is already milliseconds and stays.
    return to_u64(*v < kEpochSecondsBelow ? *v * 1000.0 : *v);
}

std::optional<std::uint64_t> parse_duration_ms(std::string_view text) {
    std::string_view s = text::trim(text);
    // One digit and a unit are the least that can be valid; this also keeps `back()` off an empty
    // view.
    if (s.size() < 2) return std::nullopt;
    std::uint64_t unit = 0;
    switch (s.back()) {
        case 'm':
            unit = 60'000;
            break;
        case 's':
            unit = 1'000;
            break;
        case 'h':
            unit = 3'600'000;
            break;
        default:
            return std::nullopt;
    }
    std::string_view digits = s.substr(0, s.size() - 1);
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    // Dividing the limit avoids a product that wraps: for hours the largest accepted count is
    // 5124095576030.
    if (n > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
    return n * unit;
}

std::optional<UsageSample> merge_usage_samples(const std::optional<UsageSample>& a,
                                               const std::optional<UsageSample>& b) {
    if (!a) return b;
    if (!b) return a;
    const std::uint64_t apart =
        a->resets_at_ms > b->resets_at_ms ? a->resets_at_ms - b->resets_at_ms : b->resets_at_ms - a->resets_at_ms;
    UsageSample out;
    out.resets_at_ms = std::max(a->resets_at_ms, b->resets_at_ms);
    // With resets at 1000000 (80%) and 1060000 (5%), the gap is exactly 60000, so 80% wins; at
    // 1060001 the later window's 5% does.
    if (apart > kUsageMergeWindowMs) {
        out.used_percentage = a->resets_at_ms > b->resets_at_ms ? a->used_percentage : b->used_percentage;
    } else {
        out.used_percentage = std::max(a->used_percentage, b->used_percentage);
    }
    return out;
}

StatusInfo parse_status_info(const json::Value& capture, std::uint64_t mtime_ms) {
    StatusInfo info;
    info.mtime_ms = mtime_ms;
    if (!capture.is_object()) return info;
    const json::Value* root = &capture;

    if (const json::Value* cost = member(root, "cost"); cost && cost->is_object())
        info.cost_usd = json_number(member(cost, "total_cost_usd"));

    const json::Value* window = member(root, "context_window");
    // Sizes below 1 are dropped, since truncation would turn them into a window of 0.
    if (auto size = json_number(member(window, "context_window_size")); size && *size >= 1)
        info.context_window_size = to_u64(*size);
    if (const json::Value* usage = member(window, "current_usage")) {
        if (usage->is_object()) {
            double sum = 0;
            // A missing or unusable count adds 0, so 10 and 200 with no third count give 210.
            for (const char* k : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
                sum += json_number(member(usage, k)).value_or(0);
            if (sum >= 1) info.context_tokens = to_u64(sum);
        } else if (auto n = json_number(usage)) {
            // A plain number may be 0 here, unlike the sum above; a negative one becomes absent.
            info.context_tokens = to_u64(*n);
        }
    }
    info.used_percentage = json_number(member(window, "used_percentage"));
    auto in = json_number(member(window, "total_input_tokens"));
    auto out = json_number(member(window, "total_output_tokens"));
    // One total is enough, but with neither the field stays absent instead of showing 0.
    if (in || out) info.total_tokens = to_u64(in.value_or(0) + out.value_or(0));

    const json::Value* cache = member(root, "prompt_cache");
    info.cache_expires_at = json_epoch_ms(member(cache, "expires_at"));
    if (const json::Value* ttl = member(cache, "ttl"); ttl && ttl->is_string())
        info.cache_ttl = ttl->get<std::string>();
    if (const json::Value* warm = member(cache, "warm"); warm && warm->is_boolean())
        info.cache_warm = warm->get<bool>();

    const json::Value* seven = member(member(root, "rate_limits"), "seven_day");
    auto pct = json_number(member(seven, "used_percentage"));
    auto resets = json_epoch_ms(member(seven, "resets_at"));
    // Both halves are required, because `merge_usage_samples` weighs a percentage by its reset
    // time.
    if (pct && resets) info.seven_day = UsageSample{*pct, *resets};
    return info;
}

}  // namespace tallyhand::app
