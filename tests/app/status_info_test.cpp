/*
 * Checks the helpers that turn status line JSON into typed figures, from single values up to a
 * whole capture. The value tests pin which forms of ids, numbers, times and durations are
 * accepted, and where each turns into no value. The capture tests then run `parse_status_info` on
 * complete documents, where the same rules show up field by field. An unusable field comes out
 * absent and leaves its neighbours standing. The tests share no state, so they can run in any
 * order.
 */
#include "app/data/status_info.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "app/data/statusline.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

namespace {

json::Value J(std::string_view text) {
    // A failed parse is reported with its text but does not stop the test, since gtest's ASSERT
    // macros need a function returning void. The caller then goes on with a default value, so a
    // mistyped literal may fail a second time further down.
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : json::Value();
}

}  // namespace

TEST(SessionIds, LengthAndAlphabet) {
    // Hex digits of either case and the hyphen pass, up to 64 characters, so `g123` fails on its
    // first letter. Separators and dots must fail because the id becomes the name of the capture's
    // file.
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {std::string(64, 'F'), true},
        {std::string(65, 'a'), false},
        {"0a-B9", true},
        {"a.b", false},
        {"a\\b", false},
        {"a/b", false},
        {"ab cd", false},
        {"g123", false},
        {"\xC3\xA9", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(is_valid_session_id(id), ok) << id;
}

TEST(StatusValues, JsonNumber) {
    // The inner quotes belong to the JSON, so these rows are strings holding a number. Outer
    // spaces, a plus sign and an exponent are fine, but the whole string must be a decimal number
    // that fits a double: `12.5x`, `0x10` and `1e999` give nothing.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"12", 12.0},
        {"-3.5", -3.5},
        {"\" 12.5 \"", 12.5},
        {"\"1e3\"", 1000.0},
        {"\"+2\"", 2.0},
        {"\"abc\"", std::nullopt},
        {"\"12.5x\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\".\"", std::nullopt},
        {"\"1e999\"", std::nullopt},
        {"\"0x10\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        // The value needs a name because `json_number` takes a pointer to it.
        const json::Value v = J(text);
        EXPECT_EQ(json_number(&v), want) << text;
    }
    // A null pointer, as for a missing field, reads as no number.
    EXPECT_EQ(json_number(nullptr), std::nullopt);
}

TEST(StatusValues, EpochMsTakesSecondsOrMilliseconds) {
    // Size decides the unit: 99999999999 is still seconds and is multiplied by 1000, while
    // 100000000000 is already milliseconds. Fractions of a second survive, zero and negatives give
    // nothing, and a huge number is clamped to the largest 64-bit value instead of wrapping.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"1700000000", 1'700'000'000'000ull},
        {"99999999999", 99'999'999'999'000ull},
        {"100000000000", 100'000'000'000ull},
        {"1700000000.9", 1'700'000'000'900ull},
        {"\"1700000000\"", 1'700'000'000'000ull},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"1e30", std::numeric_limits<std::uint64_t>::max()},
        {"\"soon\"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        const json::Value v = J(text);
        EXPECT_EQ(json_epoch_ms(&v), want) << text;
    }
}

TEST(StatusValues, DurationTexts) {
    // Overflow is checked after scaling too. 307445734561825 minutes times 60000 is
    // 18446744073709500000, which just fits 64 bits; one minute more does not.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"5m", 300'000},
        {"1h", 3'600'000},
        {"30s", 30'000},
        {"  5m\t", 300'000},
        {"0s", 0},
        {"5ms", std::nullopt},
        {"5M", std::nullopt},
        {"+5m", std::nullopt},
        {"-5m", std::nullopt},
        {"5", std::nullopt},
        {"m", std::nullopt},
        {"1.5h", std::nullopt},
        {"5 m", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999s", std::nullopt},  // does not fit 64 bits
        {"18446744073709551615h", std::nullopt},  // fits, the product does not
        {"18446744073709551615s", std::nullopt},
        {"307445734561825m", 18'446'744'073'709'500'000ull},
        {"307445734561826m", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_duration_ms(text), want) << text;
}

TEST(StatusValues, MergeUsageSamples) {
    // `b_close` resets exactly 60,000 ms after `a` and `b_far` 61,000 ms after, one on each side
    // of the limit. Beyond it the later reset wins even with the lower percentage, 30 against 40.
    // Each pair is merged both ways round, as the order must not matter.
    const UsageSample a{40, 1'000'000}, b_close{55, 1'060'000}, b_far{30, 1'061'000};
    EXPECT_EQ(merge_usage_samples(a, b_close), (UsageSample{55, 1'060'000}));
    EXPECT_EQ(merge_usage_samples(b_close, a), (UsageSample{55, 1'060'000}));
    EXPECT_EQ(merge_usage_samples(a, b_far), (UsageSample{30, 1'061'000}));
    EXPECT_EQ(merge_usage_samples(b_far, a), (UsageSample{30, 1'061'000}));
    EXPECT_EQ(merge_usage_samples(a, std::nullopt), a);
    EXPECT_EQ(merge_usage_samples(std::nullopt, b_far), b_far);
    EXPECT_EQ(merge_usage_samples(std::nullopt, std::nullopt), std::nullopt);
}

TEST(StatusInfoCapture, ReadsEveryFieldOfARealCapture) {
    const json::Value capture = J(R"({
      "session_id": "abc",
      "cost": {"total_cost_usd": 0.42},
      "context_window": {"context_window_size": 200000, "used_percentage": 12.5,
                         "total_input_tokens": 1000, "total_output_tokens": "250",
                         "current_usage": {"input_tokens": 10, "cache_creation_input_tokens": 20,
                                           "cache_read_input_tokens": 30}},
      "prompt_cache": {"warm": true, "ttl": "5m", "expires_at": 1700000000},
      "rate_limits": {"seven_day": {"used_percentage": "41", "resets_at": 1700600000000}}
    })");
    // Derived fields: context tokens are 10 + 20 + 30 = 60, and the total is 1000 + 250, the
    // latter given as text. `expires_at` is scaled from seconds, while `resets_at` is already in
    // milliseconds.
    StatusInfo want;
    want.mtime_ms = 77;
    want.cost_usd = 0.42;
    want.context_window_size = 200'000;
    want.context_tokens = 60;
    want.used_percentage = 12.5;
    want.total_tokens = 1250;
    want.cache_expires_at = 1'700'000'000'000ull;
    want.cache_ttl = "5m";
    want.cache_warm = true;
    want.seven_day = UsageSample{41, 1'700'600'000'000ull};
    EXPECT_EQ(parse_status_info(capture, 77), want);
}

TEST(StatusInfoCapture, EdgeValues) {
    struct Case {
        const char* capture;
        std::function<bool(const StatusInfo&)> check;
        const char* what;
    };
    // Zero depends on its form: a usage object summing to 0 counts as absent, a plain 0 is kept.
    // The total may be negative in one part, but -10 + 4 = -6 is dropped as a whole.
    const Case cases[] = {
        {R"({"context_window": {"current_usage": {"input_tokens": 0}}})",
         [](const StatusInfo& s) { return !s.context_tokens; }, "usage object summing to 0"},
        {R"({"context_window": {"current_usage": 0}})", [](const StatusInfo& s) { return s.context_tokens == 0u; },
         "usage number 0"},
        {R"({"context_window": {"current_usage": -4}})", [](const StatusInfo& s) { return !s.context_tokens; },
         "negative usage"},
        {R"({"context_window": {"context_window_size": 0}})",
         [](const StatusInfo& s) { return !s.context_window_size; }, "window size 0"},
        {R"({"context_window": {"context_window_size": 0.5}})",
         [](const StatusInfo& s) { return !s.context_window_size; }, "window size below 1"},
        {R"({"context_window": {"total_input_tokens": 0}})", [](const StatusInfo& s) { return s.total_tokens == 0u; },
         "input tokens 0 alone"},
        {R"({"context_window": {"total_input_tokens": -10, "total_output_tokens": 4}})",
         [](const StatusInfo& s) { return !s.total_tokens; }, "negative total"},
        {R"({"prompt_cache": {"expires_at": 1700000000, "ttl": 300, "warm": "yes"}})",
         [](const StatusInfo& s) {
             // A numeric `ttl` and a textual `warm` are dropped without taking the valid expiry
             // with them.
             return s.cache_expires_at == 1'700'000'000'000ull && !s.cache_ttl && !s.cache_warm;
         },
         "cache fields of the wrong type"},
        {R"({"cost": 5})", [](const StatusInfo& s) { return !s.cost_usd; }, "cost not an object"},
        {R"({"rate_limits": {"seven_day": {"used_percentage": 10}}})", [](const StatusInfo& s) { return !s.seven_day; },
         "seven-day without reset"},
        {R"({"context_window": [1, 2]})", [](const StatusInfo& s) { return !s.used_percentage && !s.context_tokens; },
         "path through an array"},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.check(parse_status_info(J(c.capture), 1))) << c.what;

    // A root that is not an object still yields the modification time, and comparing the whole
    // struct catches any other field being set.
    StatusInfo only_mtime;
    only_mtime.mtime_ms = 9;
    EXPECT_EQ(parse_status_info(J("[1, 2]"), 9), only_mtime);
    EXPECT_EQ(parse_status_info(J("\"text\""), 9), only_mtime);
}
