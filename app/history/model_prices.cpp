/*
 * Turns a model id into a price-table key, the key into a row or a label, and a row plus token
 * counts into dollars. Ids are reduced in one place, `model_key`, so pricing and labelling agree
 * on what is the same model. A key without a row still gets its own label, though its cost comes
 * from the fallback prices.
 */
#include "app/history/model_prices.hpp"

#include <algorithm>
#include <vector>

#include "core/common/text.hpp"

namespace tallyhand::app {

namespace {

constexpr TokenPrices p(double in, double out, double read, double w5, double w1) { return {in, out, read, w5, w1}; }

bool all_of_range(std::string_view s, char lo, char hi) {
    // The empty check matters because `all_of` holds for an empty range: without it the blank last
    // piece of "claude-opus-" would pass as digits.
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return c >= lo && c <= hi; });
}
bool is_letters(std::string_view s) { return all_of_range(s, 'a', 'z'); }
bool is_digits(std::string_view s) { return all_of_range(s, '0', '9'); }

}  // namespace

// The order matters only for the first-match rule; every key is unique.
const std::array<ModelPrice, kModelPriceCount> kModelPrices{{
    {"opus-5-5", p(4, 20, 0.2, 5, 8), std::nullopt},
    {"sonnet-5-5", p(2, 10, 0.2, 2.5, 4), std::nullopt},
    {"haiku-5-5", p(0.1, 0.5, 0.01, 0.125, 0.2), LongContextTier{100'000, p(0.5, 2.5, 0.05, 0.625, 1)}},
    {"fable-5-1", p(10, 50, 0.25, 12.5, 20), std::nullopt},
    {"fable-5", p(10, 50, 1, 12.5, 20), std::nullopt},
    {"opus-5", p(5, 25, 0.5, 6.25, 10), std::nullopt},
    {"sonnet-5", p(2, 10, 0.2, 2.5, 4), std::nullopt},
    {"opus-4-8", p(5, 25, 0.5, 6.25, 10), std::nullopt},
    {"opus-4-7", p(5, 25, 0.5, 6.25, 10), std::nullopt},
    {"opus-4-6", p(5, 25, 0.5, 6.25, 10), std::nullopt},
    {"sonnet-4-6", p(3, 15, 0.3, 3.75, 6), std::nullopt},
    {"opus-4-5", p(5, 25, 0.5, 6.25, 10), std::nullopt},
    {"sonnet-4-5", p(3, 15, 0.3, 3.75, 6), std::nullopt},
    {"haiku-4-5", p(1, 5, 0.1, 1.25, 2), std::nullopt},
    {"opus-4-1", p(15, 75, 1.5, 18.75, 30), std::nullopt},
    {"opus-4", p(15, 75, 1.5, 18.75, 30), std::nullopt},
    {"sonnet-4", p(3, 15, 0.3, 3.75, 6), std::nullopt},
    {"sonnet-3-7", p(3, 15, 0.3, 3.75, 6), std::nullopt},
    {"haiku-3-5", p(0.8, 4, 0.08, 1, 1.6), std::nullopt},
    {"opus-3", p(15, 75, 1.5, 18.75, 30), std::nullopt},
    {"haiku-3", p(0.25, 1.25, 0.03, 0.3, 0.5), std::nullopt},
}};

std::optional<std::string> model_key(std::string_view model) {
    std::string s = text::ascii_lower(text::trim(model));
    // Peels bracketed suffixes from the right, so "claude-opus-4-6[1m]" becomes "claude-opus-4-6"
    // and several in a row all go. A closing bracket with no opening one, or nothing left in
    // front, gives no key.
    while (!s.empty() && s.back() == ']') {
        const auto open = s.rfind('[');
        if (open == std::string::npos) return std::nullopt;
        s = std::string(text::trim_end(std::string_view(s).substr(0, open)));
        if (s.empty()) return std::nullopt;
    }
    constexpr std::string_view kPrefix = "claude-";
    if (!std::string_view(s).starts_with(kPrefix)) return std::nullopt;

    std::vector<std::string_view> parts;
    std::string_view rest = std::string_view(s).substr(kPrefix.size());
    for (;;) {
        const auto dash = rest.find('-');
        parts.push_back(rest.substr(0, dash));
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    // An eight-digit date must go before the shapes are tested: "opus-4-20250514" would otherwise
    // read as major 4 and minor 20250514, and "opus-4-5-20251101" would have four pieces and match
    // nothing.
    if (!parts.empty() && parts.back().size() == 8 && is_digits(parts.back())) parts.pop_back();

    std::string_view family, major, minor;
    if (parts.size() == 3 && is_letters(parts[0]) && is_digits(parts[1]) && is_digits(parts[2])) {
        family = parts[0], major = parts[1], minor = parts[2];
    } else if (parts.size() == 3 && is_digits(parts[0]) && is_digits(parts[1]) && is_letters(parts[2])) {
        major = parts[0], minor = parts[1], family = parts[2];
    } else if (parts.size() == 2 && is_letters(parts[0]) && is_digits(parts[1])) {
        family = parts[0], major = parts[1];
    } else if (parts.size() == 2 && is_digits(parts[0]) && is_letters(parts[1])) {
        major = parts[0], family = parts[1];
    } else {
        return std::nullopt;
    }
    std::string key;
    key.reserve(family.size() + major.size() + minor.size() + 2);
    key.append(family).append("-").append(major);
    // A zero minor is dropped, so "claude-opus-4-0" and "claude-opus-4" share the key "opus-4".
    if (!minor.empty() && minor != "0") key.append("-").append(minor);
    return key;
}

std::string model_label(std::string_view model) {
    const auto key = model_key(model);
    if (!key) return "Other";
    const auto dash = key->find('-');  // every key has one
    std::string family = key->substr(0, dash);
    std::string rest = key->substr(dash + 1);
    // The arithmetic holds because `model_key` lets through just families of one or more letters a
    // to z.
    family[0] = static_cast<char>(family[0] - 'a' + 'A');
    std::replace(rest.begin(), rest.end(), '-', '.');
    return family + " " + rest;
}

const ModelPrice* price_row(std::string_view key) {
    for (const auto& row : kModelPrices) {
        // Whole keys are compared, so "opus-4" cannot pick up the "opus-4-5" row. The pointer
        // leads into the constant table; the caller does not own it.
        if (row.key == key) return &row;
    }
    return nullptr;
}

double usage_cost(const ModelPrice* row, const TokenCounts& c) {
    const TokenPrices* prices = row ? &row->normal : &kFallbackPrices;
    if (row && row->long_context) {
        // Summed wide so that absurd counts cannot wrap below the threshold.
        const unsigned __int128 prompt_side = static_cast<unsigned __int128>(c.input) + c.cache_read + c.cache_creation;
        // The comparison is strict and the switch covers output too: for "haiku-5-5" a prompt side
        // of 100,000 keeps output at 0.5, while 100,001 moves it to 2.5.
        if (prompt_side > row->long_context->threshold) prices = &row->long_context->prices;
    }
    // The cap keeps the unsigned subtraction below from wrapping. With 1,000 created and 400 for
    // one hour, 600 get the five-minute price; a one-hour count of 1,500 is cut to 1,000 and
    // leaves none.
    const std::uint64_t one_hour = std::min(c.cache_creation_1h, c.cache_creation);
    const double sum = static_cast<double>(c.output) * prices->output + static_cast<double>(c.input) * prices->input +
                       static_cast<double>(c.cache_read) * prices->cache_read +
                       static_cast<double>(c.cache_creation - one_hour) * prices->cache_write_5m +
                       static_cast<double>(one_hour) * prices->cache_write_1h;
    // Prices are per million tokens: 1,000 input and 200 output on "opus-4-5" sum to 5,000 +
    // 5,000, which is 0.01 dollars.
    return sum / 1'000'000.0;
}

double usage_cost(std::string_view model, const TokenCounts& counts) {
    const auto key = model_key(model);
    return usage_cost(key ? price_row(*key) : nullptr, counts);
}

}  // namespace tallyhand::app
