#pragma once
// Unicode text helpers shared by every module, so that trimming, splitting,
// grapheme counting and case mapping follow one set of rules everywhere.
// Texts are UTF-8. Grapheme clusters are UAX #29 extended clusters (ICU);
// "white space" is the Unicode White_Space property.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/utf8.hpp"

namespace tallyhand::text {

// Inline so that the small programs that only check a name or a variable (the
// status-line front) need nothing of ICU.
inline bool is_valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8::decode(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}
bool is_white_space(char32_t cp);
// A letter or a digit: Unicode Alphabetic, or a number (Nd, Nl, No).
bool is_alphanumeric(char32_t cp);

// Trims Unicode white space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Splits on runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// Number of Unicode scalar values (invalid bytes count one each).
std::size_t char_count(std::string_view s);
// The first `n` scalar values.
std::string_view take_chars(std::string_view s, std::size_t n);

// Extended grapheme clusters.
std::size_t grapheme_count(std::string_view s);
std::vector<std::string_view> graphemes(std::string_view s);
// The text cut to at most `limit` clusters: unchanged when it fits, otherwise
// the first `limit` - 1 clusters without trailing white space, then "…".
std::string truncate_graphemes(std::string_view s, std::size_t limit);

// Full Unicode case mapping (locale-independent).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// A decimal floating-point number as number readers accept it: one optional
// sign, then digits with an optional fraction ("5.", ".5") and an optional
// exponent ("1e3", "2E-4"), or one of the words inf, infinity and nan in any
// case. Nothing may come before or after it. Too large reads as infinity and
// too small as zero.
std::optional<double> read_decimal(std::string_view s);

// ASCII-only helpers, for protocol words.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Which quote marks `escape_markup` turns into entities. Element text needs
// none; attribute values need both, and XML and HTML spell the apostrophe
// differently (HTML 4 has no &apos;).
enum class MarkupQuotes { Keep, Xml, Html };

// Escapes "&", "<" and ">" (and the quote marks `quotes` names) so that a
// text can be placed inside markup unchanged.
std::string escape_markup(std::string_view s, MarkupQuotes quotes);

}  // namespace tallyhand::text
