#include "core/common/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "core/common/utf8.hpp"

namespace tallyhand::text {
namespace {

// Decodes one scalar at s[i]; a byte that does not start a well-formed
// sequence counts as one (non-white) character of its own.
std::size_t step(std::string_view s, std::size_t i, char32_t& cp) {
    const std::size_t len = utf8::decode(s, i, cp);
    if (len == 0) {
        cp = 0xFFFD;
        return 1;
    }
    return len;
}

// Building a break iterator loads rule data; do it once per thread.
icu::BreakIterator* grapheme_iterator() {
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> bi(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) bi.reset();
        return bi;
    }();
    return it.get();
}

// Byte offsets of grapheme cluster boundaries, 0 included: every one up to
// s.size(), or only the first `max_clusters` + 1 after 0 when the text has
// more clusters than that. Segmenting stops there, so asking whether a long
// text is longer than a limit costs only the clusters up to the limit.
std::vector<std::size_t> grapheme_bounds(std::string_view s, std::size_t max_clusters = SIZE_MAX) {
    std::vector<std::size_t> bounds;
    bounds.push_back(0);
    if (s.empty()) return bounds;
    const std::size_t cap = max_clusters == SIZE_MAX ? SIZE_MAX : max_clusters + 1;
    icu::BreakIterator* bi = grapheme_iterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = bi ? utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status) : nullptr;
    bool complete = false;
    if (bi && ut && U_SUCCESS(status)) {
        bi->setText(ut, status);
        if (U_SUCCESS(status)) {
            for (int32_t p = bi->next(); p != icu::BreakIterator::DONE; p = bi->next()) {
                bounds.push_back(static_cast<std::size_t>(p));
                if (bounds.size() - 1 >= cap) break;
            }
            complete = bounds.size() > 1 && (bounds.back() == s.size() || bounds.size() - 1 >= cap);
        }
        // Detach the iterator from the text before it goes away.
        UErrorCode reset = U_ZERO_ERROR;
        UText* empty = utext_openUTF8(nullptr, "", 0, &reset);
        if (empty) {
            bi->setText(empty, reset);
            utext_close(empty);
        }
    }
    if (ut) utext_close(ut);
    if (!complete) {
        // ICU unavailable: fall back to one cluster per scalar value.
        bounds.assign(1, 0);
        char32_t cp;
        for (std::size_t i = 0; i < s.size() && bounds.size() - 1 < cap;) {
            i += step(s, i, cp);
            bounds.push_back(i);
        }
    }
    return bounds;
}

std::string from_unicode(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

bool is_white_space(char32_t cp) {
    // The ASCII members of White_Space are tab to carriage return and space.
    if (cp < 0x80) return cp == U' ' || (cp >= U'\t' && cp <= U'\r');
    return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

bool is_alphanumeric(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        const std::size_t len = utf8::decode(s, i, cp);
        if (len == 0 || !is_white_space(cp)) break;
        i += len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    // An ASCII byte is always a character of its own, so a text that ends in
    // one that is not white space has nothing to cut: the usual case, without
    // a walk.
    if (!s.empty()) {
        const auto last = static_cast<unsigned char>(s.back());
        if (last < 0x80 && !is_white_space(last)) return s;
    }
    // Walk forward: scanning backwards could mistake stray continuation bytes
    // for the tail of a white-space character.
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t len = utf8::decode(s, i, cp);
        const bool white = len != 0 && is_white_space(cp);
        i += len == 0 ? 1 : len;
        if (!white) end = i;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t len = utf8::decode(s, i, cp);
        const bool white = len != 0 && is_white_space(cp);
        if (len == 0) len = 1;
        if (white) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    char32_t cp;
    for (std::size_t i = 0; i < s.size(); ++n) i += step(s, i, cp);
    return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    char32_t cp;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += step(s, i, cp);
    return s.substr(0, i);
}

std::size_t grapheme_count(std::string_view s) { return grapheme_bounds(s).size() - 1; }

std::vector<std::string_view> graphemes(std::string_view s) {
    const auto b = grapheme_bounds(s);
    std::vector<std::string_view> out;
    out.reserve(b.size() - 1);
    for (std::size_t k = 1; k < b.size(); ++k) out.push_back(s.substr(b[k - 1], b[k] - b[k - 1]));
    return out;
}

std::string truncate_graphemes(std::string_view s, std::size_t limit) {
    const auto b = grapheme_bounds(s, limit);
    if (b.size() - 1 <= limit) return std::string(s);
    if (limit == 0) return {};
    std::string out(trim_end(s.substr(0, b[limit - 1])));
    out += "\u2026";
    return out;
}

std::string to_lower(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    return from_unicode(u.toLower(icu::Locale::getRoot()));
}

std::string to_upper(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    return from_unicode(u.toUpper(icu::Locale::getRoot()));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string escape_markup(std::string_view s, MarkupQuotes quotes) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                if (quotes == MarkupQuotes::Keep)
                    out += c;
                else
                    out += "&quot;";
                break;
            case '\'':
                if (quotes == MarkupQuotes::Xml)
                    out += "&apos;";
                else if (quotes == MarkupQuotes::Html)
                    out += "&#39;";
                else
                    out += c;
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::optional<double> read_decimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    const std::string word = ascii_lower(s);
    if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
    auto digits_at = [&](std::size_t& i) {
        std::size_t n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
        return n;
    };
    std::size_t i = 0;
    std::size_t digits = digits_at(i);
    if (i < s.size() && s[i] == '.') {
        ++i;
        digits += digits_at(i);
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits_at(i) == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // The text is a plain decimal number by now; strtod rounds it to
        // infinity or to zero (or the nearest subnormal) as readers do.
        v = std::strtod(std::string(s).c_str(), nullptr);
    } else if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

}  // namespace tallyhand::text
