#pragma once
// Minimal UTF-8 decoding and encoding shared by the JSON reader, the JSON
// writer, the text helpers and every reader of bytes that must become text. Strict RFC 3629: no overlong forms, no
// encoded surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace tallyhand::utf8 {

// A byte inside a sequence, never the start of a character.
inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Decodes the scalar value starting at s[i]. Returns the length of the sequence
// (1..4) and stores the value in `cp`, or returns 0 when the bytes at s[i] do not
// start a well-formed sequence.
inline std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t n = s.size();
    if (i >= n) return 0;
    const unsigned char b0 = at(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t v;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        v = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        v = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        v = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (i + len > n) return 0;
    const unsigned char b1 = at(i + 1);
    if (b1 < lo || b1 > hi) return 0;
    v = (v << 6) | (b1 & 0x3F);
    for (std::size_t k = 2; k < len; ++k) {
        const unsigned char b = at(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b & 0x3F);
    }
    cp = v;
    return len;
}

inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace detail {
// Calls `f(cp, bytes)`; true when the walk goes on (`f` may return nothing).
template <class F>
bool visit(F& f, char32_t cp, std::string_view bytes) {
    if constexpr (std::is_void_v<decltype(f(cp, bytes))>) {
        f(cp, bytes);
        return true;
    } else {
        return static_cast<bool>(f(cp, bytes));
    }
}
}  // namespace detail

// The walks over bytes that should be UTF-8 text. Each calls `f(cp, bytes)`
// for each scalar value in order, with the bytes it was read from; an `f`
// that returns false ends the walk.
//
// `for_each_lossy`: each byte that does not belong to a well-formed sequence
// (a cut sequence, an overlong form, an encoded surrogate, a stray
// continuation byte) comes as one U+FFFD, with that byte as `bytes`.
template <class F>
void for_each_lossy(std::string_view s, F&& f) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t len = decode(s, i, cp);
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        }
        const std::string_view bytes = s.substr(i, len);
        i += len;
        if (!detail::visit(f, cp, bytes)) return;
    }
}

// `for_each_valid`: bytes that do not belong to a well-formed sequence are
// passed over.
template <class F>
void for_each_valid(std::string_view s, F&& f) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = decode(s, i, cp);
        if (len == 0) {
            ++i;
            continue;
        }
        const std::string_view bytes = s.substr(i, len);
        i += len;
        if (!detail::visit(f, cp, bytes)) return;
    }
}

// The bytes as UTF-8 text: each byte that does not belong to a well-formed
// sequence becomes one U+FFFD. Valid text comes back unchanged.
inline std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // A well-formed sequence is the one encoding of its value.
    for_each_lossy(s, [&](char32_t cp, std::string_view) { append(out, cp); });
    return out;
}

}  // namespace tallyhand::utf8
