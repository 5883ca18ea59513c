/*
 * Checks the text and utf8 helpers on well-formed Unicode and on bytes that are not valid UTF-8. A
 * typical test fills a local table of inputs and expected results, then loops over it and prints
 * the input or a label when a row fails, so a new case is usually one more row. The helpers are
 * called directly and judged by what they return, or by what their callbacks receive. The tests
 * share only constant sample strings and a small repeat function, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/text.hpp"

using namespace tallyhand;

namespace {
// Four emoji of four bytes and three joiners (U+200D) of three bytes make 25 bytes, so byte,
// scalar and cluster counts all differ and a mix-up between them shows.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // one cluster, 7 scalars
// Kept decomposed on purpose: the single scalar U+00E9 would not show whether a cut can separate a
// letter from its mark.
const std::string kEAcute = "e\u0301";                                                     // e + combining acute
// Regional indicators pair up from the left, so four scalars in a row give two clusters, not one
// or four.
const std::string kFlags = "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA";                     // two flags

// An n of zero or less gives an empty string.
std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
}  // namespace

TEST(TextWhiteSpace, TrimAndSplit) {
    struct Case {
        std::string in;
        std::string trimmed;
    };
    // The byte rows need trimming to decode whole sequences: U+00A0 is the bytes C2 A0, so A0
    // alone must stay, and E2 80 begins several Unicode spaces but is not one until a fitting
    // third byte follows.
    const Case cases[] = {
        {"  hi  ", "hi"},
        {"\t\n\r\v\f hi \u0085", "hi"},
        {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000hi\u3000", "hi"},
        {"\u200Bhi\u200B", "\u200Bhi\u200B"},  // zero-width space is not white space
        {"\x1Chi", "\x1Chi"},                  // nor are the information separators
        {"   ", ""},
        {"", ""},
        {"a \xff ", "a \xff"},        // an invalid byte is kept as content
        {"\xa0 x", "\xa0 x"},         // a stray continuation byte is not a no-break space
        {" \xe2\x80x", "\xe2\x80x"},  // an unfinished sequence before a last plain letter
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(text::trim_start("  a b  "), "a b  ");
    EXPECT_EQ(text::trim_end("  a b  "), "  a b");
    EXPECT_EQ(text::trim_end("x\xc2"), "x\xc2");  // a truncated sequence is content

    using V = std::vector<std::string_view>;
    // A run of mixed white space counts as one separator, and the run at the end yields no empty
    // last piece.
    EXPECT_EQ(text::split_white_space("one\n\n\ttwo  \u3000three "), (V{"one", "two", "three"}));
    EXPECT_EQ(text::split_white_space(" \t "), V{});
    EXPECT_EQ(text::split_white_space("a\u200Bb"), V{"a\u200Bb"});
}

TEST(TextGraphemes, CountsExtendedClusters) {
    struct Case {
        std::string in;
        std::size_t clusters;
        std::size_t chars;
    };
    // The literal with the invalid byte is written in two parts because a hex escape takes in
    // every hex digit after it, and b is one.
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {kFamily, 1, 7},
        {kEAcute + kEAcute, 2, 4},
        {kFlags, 2, 4},
        {"\r\n", 1, 2},
        {"\u1100\u1161\u11A8", 1, 3},  // a Hangul syllable in jamo
        {"a\xff"
         "b",
         3, 3},  // an invalid byte stands on its own
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::grapheme_count(c.in), c.clusters) << c.in;
        EXPECT_EQ(text::char_count(c.in), c.chars) << c.in;
    }
    const std::string mixed = "x" + kFamily + kEAcute;
    const auto g = text::graphemes(mixed);
    // Stops the test on a wrong size, since the indexing below would otherwise read past the end.
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[1], kFamily);
    EXPECT_EQ(g[2], kEAcute);
    // The limit counts scalars, not bytes: the two kept here take three bytes. A limit beyond the
    // end returns the whole text.
    EXPECT_EQ(text::take_chars("h\u00e9llo", 2), "h\u00e9");
    EXPECT_EQ(text::take_chars("ab", 5), "ab");
}

TEST(TextGraphemes, Truncate) {
    const std::string ell = "\u2026";
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    // The ellipsis counts towards the limit: 61 letters at limit 60 keep 59 and add one. With 58
    // letters and a space, the first 59 clusters end in that space, which is dropped, leaving 59
    // clusters in all. Limit 1 has room for the ellipsis alone, and limit 0 not even for that.
    const Case cases[] = {
        {repeated("a", 60), 60, repeated("a", 60)},
        {repeated("a", 61), 60, repeated("a", 59) + ell},
        // The space at the cut goes before the ellipsis.
        {repeated("a", 58) + " bbbb", 60, repeated("a", 58) + ell},
        {repeated("a", 57) + " \u3000bbbb", 60, repeated("a", 57) + ell},
        // Clusters are never split: a family emoji or a combining mark stays whole.
        {repeated(kFamily, 5), 3, kFamily + kFamily + ell},
        {repeated(kEAcute, 4), 3, kEAcute + kEAcute + ell},
        {repeated(kEAcute, 3), 3, repeated(kEAcute, 3)},
        {"ab", 1, ell},
        {"abc", 0, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        const std::string got = text::truncate_graphemes(c.in, c.limit);
        EXPECT_EQ(got, c.out) << c.in << " / " << c.limit;
        // At most, not equal: dropped spaces and short inputs leave the result below the limit.
        EXPECT_LE(text::grapheme_count(got), c.limit);
    }
}

TEST(TextCase, FullMappingAndAscii) {
    // One letter becomes two, so upper-casing can change the number of characters.
    EXPECT_EQ(text::to_upper("stra\u00dfe"), "STRASSE");
    // The same capital sigma maps to another small letter at the end of a word, so mapping letters
    // one by one without context would fail here.
    EXPECT_EQ(text::to_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
    EXPECT_EQ(text::to_lower("\u0130"), "i\u0307");  // locale-independent: not Turkish dotless rules
    EXPECT_EQ(text::to_lower("TITLE"), "title");
    EXPECT_EQ(text::to_upper("i"), "I");
    EXPECT_EQ(text::to_lower(""), "");

    EXPECT_EQ(text::ascii_lower("User \u00c4B"), "user \u00c4b");
    EXPECT_TRUE(text::iequals_ascii("User", "uSER"));
    // Equal up to the end of the shorter text is not enough; the lengths must match too.
    EXPECT_FALSE(text::iequals_ascii("user", "users"));
    EXPECT_FALSE(text::iequals_ascii("\u00e4", "\u00c4"));
}

TEST(TextMarkup, EscapesQuotesOnlyWhereTheContextNeedsThem) {
    struct Case {
        text::MarkupQuotes quotes;
        const char* out;
    };
    // The input already holds an escaped ampersand, which comes out as &amp;amp; in every mode.
    // Escaping is therefore not idempotent and must be applied once.
    const Case cases[] = {
        {text::MarkupQuotes::Keep, R"(a &amp;&lt;b&gt; "q" 'x' &amp;amp; é)"},
        {text::MarkupQuotes::Xml, "a &amp;&lt;b&gt; &quot;q&quot; &apos;x&apos; &amp;amp; é"},
        {text::MarkupQuotes::Html, "a &amp;&lt;b&gt; &quot;q&quot; &#39;x&#39; &amp;amp; é"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::escape_markup(R"(a &<b> "q" 'x' &amp; é)", c.quotes), c.out) << static_cast<int>(c.quotes);
        EXPECT_EQ(text::escape_markup("", c.quotes), "");
    }
}

TEST(TextUtf8, Validity) {
    struct Case {
        std::string in;
        bool valid;
    };
    // The rejected rows have plausible bit patterns: C0 AF would decode to 2F, ED A0 80 to D800
    // and F4 90 80 80 to 110000, so checking only lead and continuation bits would let them pass.
    // The NUL row passes its length because a plain literal would end at the NUL.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\u00e9\u20ac\U0001F600", true},
        {"\xc3", false},              // truncated
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.in), c.valid) << c.in;
}

// One U+FFFD per byte that belongs to no well-formed sequence; everything
// around it is kept as it was.
TEST(TextUtf8, LossyReplacesEachBadByteAndKeepsTheRest) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Output can grow to three times the input, as each bad byte becomes three: the four bytes of
    // the sequence cut after three turn into 1 + 9 = 10.
    const Case cases[] = {
        {"empty", "", ""},
        {"valid text unchanged", "a\u00e9\u20ac\U0001F600", "a\u00e9\u20ac\U0001F600"},
        {"a NUL is text", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"two-byte sequence cut at the end", "ab\xC3", "ab" + r},
        {"three-byte sequence cut after two", "\xE2\x82", r + r},
        {"four-byte sequence cut after three", "x\xF0\x9F\x98", "x" + r + r + r},
        {"cut sequence followed by text", "\xE2\x82z\u00e9", r + r + "z\u00e9"},
        {"lone continuation byte", "a\x80" "b", "a" + r + "b"},
        {"overlong two-byte form", "\xC0\xAF", r + r},
        {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
        {"encoded surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"bytes that never start a sequence", "\xF8\xFF", r + r},
        {"a bad byte before a good sequence", "\xFF\u00e9", r + "\u00e9"},
    };
    for (const auto& c : cases) {
        const std::string out = utf8::lossy(c.in);
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_TRUE(text::is_valid_utf8(out)) << c.what;
    }
}

// The two walks over bytes: each value with the bytes it came from, a bad
// byte as U+FFFD (lossy) or passed over (valid), and an early stop.
TEST(TextUtf8, WalksGiveEachValueWithItsBytesAndStopWhenAsked) {
    using Seen = std::vector<std::pair<char32_t, std::string>>;
    struct Case {
        const char* what;
        std::string in;
        Seen lossy;
        Seen valid;
    };
    // Joining the bytes of a lossy list gives back the input exactly. Those bytes are also the
    // only way to tell a real U+FFFD from a replaced byte, as the last row shows.
    const Case cases[] = {
        {"empty", "", {}, {}},
        {"one of each length",
         "a\u00e9\u20ac\U0001F600",
         {{U'a', "a"}, {0xE9, "\u00e9"}, {0x20AC, "\u20ac"}, {0x1F600, "\U0001F600"}},
         {{U'a', "a"}, {0xE9, "\u00e9"}, {0x20AC, "\u20ac"}, {0x1F600, "\U0001F600"}}},
        {"a cut sequence is one value per byte",
         "\xE2\x82z",
         {{0xFFFD, "\xE2"}, {0xFFFD, "\x82"}, {U'z', "z"}},
         {{U'z', "z"}}},
        {"overlong form and stray continuation",
         "\xC0\xAF\x80\u00e9",
         {{0xFFFD, "\xC0"}, {0xFFFD, "\xAF"}, {0xFFFD, "\x80"}, {0xE9, "\u00e9"}},
         {{0xE9, "\u00e9"}}},
        {"a real U+FFFD is text", "\uFFFD\xFF", {{0xFFFD, "\uFFFD"}, {0xFFFD, "\xFF"}}, {{0xFFFD, "\uFFFD"}}},
    };
    for (const auto& c : cases) {
        Seen lossy;
        Seen valid;
        // These callbacks return nothing, so the walk runs to the end; those further down return a
        // bool to stop it. The bytes are copied into strings for the comparison.
        utf8::for_each_lossy(c.in, [&](char32_t cp, std::string_view bytes) { lossy.emplace_back(cp, bytes); });
        utf8::for_each_valid(c.in, [&](char32_t cp, std::string_view bytes) { valid.emplace_back(cp, bytes); });
        EXPECT_EQ(lossy, c.lossy) << c.what;
        EXPECT_EQ(valid, c.valid) << c.what;
    }
    // A walk ends at the first false, and nothing after it is read.
    const std::string in =
        "\xFF"
        "ab\xFF"
        "cd";
    // Run to the end, the lossy walk would make six calls and the valid walk four, so a limit of
    // up to three is reached only if the false is obeyed. At three, the valid walk has seen a, b
    // and c, and the bad bytes it passed over did not count as calls.
    for (std::size_t stop_after = 1; stop_after <= 3; ++stop_after) {
        std::size_t lossy_calls = 0;
        std::size_t valid_calls = 0;
        utf8::for_each_lossy(in, [&](char32_t, std::string_view) { return ++lossy_calls < stop_after; });
        utf8::for_each_valid(in, [&](char32_t, std::string_view) { return ++valid_calls < stop_after; });
        EXPECT_EQ(lossy_calls, stop_after);
        EXPECT_EQ(valid_calls, stop_after);
    }
}

TEST(Text, ReadDecimalAcceptsPlainNumbersAndTheWordsOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    // The whole text must be a number, so a good start such as the inf in "infinite" is not
    // enough. Exponents out of range are not failures: too large gives infinity, too small gives
    // zero. Hex, leading spaces and nan(1), which strtod takes, are refused.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"0", 0.0},
        {"-20.5", -20.5},
        {"+7", 7.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"2E-2", 0.02},
        {"1e+2", 100.0},
        {"inf", inf},
        {"-Infinity", -inf},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"", std::nullopt},
        {".", std::nullopt},
        {"+", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"nan(1)", std::nullopt},
        {"1,5", std::nullopt},
        {"infinite", std::nullopt},
        {"e5", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(text::read_decimal(text), want) << '"' << text << '"';
    // NaN compares unequal even to itself, so it cannot be a row in the table above.
    auto nan = text::read_decimal("-NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}
