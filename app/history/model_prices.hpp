#pragma once
// Model ids to price-table keys and display labels, the built-in list prices,
// and the cost of one usage record. Pure: no state, no locks, no files.
//
// Model ids come in several spellings ("claude-opus-4-5-20251101",
// "claude-3-5-haiku-20241022", "Claude-Opus-4-6[1m]"); all of them reduce to
// one key such as "opus-4-5", which both prices the record and groups it in
// the week panel ("Opus 4.5").
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyhand::app {

// US dollars per million tokens.
struct TokenPrices {
    double input = 0;
    double output = 0;
    double cache_read = 0;
    double cache_write_5m = 0;
    double cache_write_1h = 0;
};

// Prices that apply to a whole record once its prompt side (input + cache
// read + cache creation) is above `threshold` tokens.
struct LongContextTier {
    std::uint64_t threshold = 0;
    TokenPrices prices;
};

struct ModelPrice {
    std::string_view key;
    TokenPrices normal;
    std::optional<LongContextTier> long_context;
};

inline constexpr std::size_t kModelPriceCount = 21;
extern const std::array<ModelPrice, kModelPriceCount> kModelPrices;
// For models without a key or without a row.
inline constexpr TokenPrices kFallbackPrices{3, 15, 0.3, 3.75, 6};

// The token counts of one usage record. `cache_creation_1h` is the part of
// `cache_creation` written for one hour (capped at `cache_creation` when
// priced).
struct TokenCounts {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_creation = 0;
    std::uint64_t cache_creation_1h = 0;
    bool operator==(const TokenCounts&) const = default;
};

// "opus-4-5" for "claude-opus-4-5-20251101"; none for ids that are not a
// Claude model id of a known shape.
std::optional<std::string> model_key(std::string_view model);
// "Opus 4.5"; "Other" when the id has no key.
std::string model_label(std::string_view model);
// The price row of a key, when there is one.
const ModelPrice* price_row(std::string_view key);
// The cost of one record in US dollars.
double usage_cost(std::string_view model, const TokenCounts& counts);
// The same with the row already looked up (none: the fallback prices).
double usage_cost(const ModelPrice* row, const TokenCounts& counts);

}  // namespace tallyhand::app
