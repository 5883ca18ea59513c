/*
 * Checks the JSON layer from text to typed fields and back: exact parse errors and positions, the
 * nesting limit, number kinds, string decoding, written output and field extraction. Rejected
 * inputs go through a helper that turns a parse result into one comparable string, and the field
 * tests share a record whose defaults show whether a field was written. Many tests are tables of
 * input and expected text, looped over with the input printed on failure. The writer and reader
 * are also run against each other, so their rules for numbers and strings have to stay in step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/common/json.hpp"
#include "core/common/json_deep.hpp"

using namespace tallyhand;

namespace {

// Folds success and failure into one string, so a text that parses by mistake fails the comparison
// with "<parsed>" shown in place of the expected message.
std::string parse_error(std::string_view text) {
    auto r = json::parse(text);
    return r.ok() ? std::string("<parsed>") : r.error();
}

}  // namespace

// The message wording and the position are both compared in full, so changing either in the parser
// means updating this table.
TEST(JsonParse, RejectsWithPosition) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Positions are 1-based. Running out of input is reported one past the last character, so `1.`
    // fails at column 3. A duplicate key is reported at the opening quote of its second
    // occurrence: in `{"a":1,"a":2}` that quote is the eighth character. A bad escape points at
    // its backslash, and a bad surrogate pair at the backslash of its first half, even when the
    // second escape is the one that does not fit. A misspelt literal such as `tru` points at its
    // start.
    const Case cases[] = {
        {"", "unexpected end of input at line 1 column 1"},
        {"   ", "unexpected end of input at line 1 column 4"},
        {"{\"a\":1,\"a\":2}", "duplicate key `a` at line 1 column 8"},
        // A duplicate deep inside is found too, and its position counts lines.
        {"{\n  \"x\": [\n    {\"k\": 1,\n     \"k\": 2}\n  ]\n}", "duplicate key `k` at line 4 column 6"},
        {"{\"a\":{\"b\":{\"c\":1,\"c\":1}}}", "duplicate key `c` at line 1 column 18"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{\"a\":1}\n}", "trailing characters at line 2 column 1"},
        {"{\"a\":1,}", "expected an object key at line 1 column 8"},
        {"[1,]", "expected a value at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` after an object key at line 1 column 6"},
        {"{\"a\":1", "unexpected end of input at line 1 column 7"},
        {"tru", "invalid literal at line 1 column 1"},
        {"NaN", "expected a value at line 1 column 1"},
        {"01", "invalid number at line 1 column 1"},
        {"-", "unexpected end of input at line 1 column 2"},
        {"1.", "unexpected end of input at line 1 column 3"},
        {"1.e3", "invalid number at line 1 column 3"},
        {"+1", "expected a value at line 1 column 1"},
        {"1e999", "number out of range at line 1 column 1"},
        {"\"a\tb\"", "control character in string at line 1 column 3"},
        {"\"\\x\"", "invalid escape in string at line 1 column 2"},
        {"\"\\u12g4\"", "invalid \\u escape at line 1 column 2"},
        {"\"\\ud800\"", "unpaired surrogate in \\u escape at line 1 column 2"},
        {"\"\\udc00\"", "unpaired surrogate in \\u escape at line 1 column 2"},
        {"\"\\ud800\\u0041\"", "unpaired surrogate in \\u escape at line 1 column 2"},
        {"\"abc", "unexpected end of input at line 1 column 5"},
        // Columns count characters: "é" is one column.
        {"[\"é\", \xff]", "expected a value at line 1 column 7"},
        {"\"\xc3\x28\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},          // overlong "/"
        {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},      // encoded surrogate
        {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // above U+10FFFF
        {"\xEF\xBB\xBF{}", "expected a value at line 1 column 1"},               // a BOM must be stripped first
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, DepthLimitStopsHostileNesting) {
    // Exactly 512 levels are accepted, which fixes the limit as inclusive; the next opening
    // bracket is the one that fails.
    std::string ok(512, '[');
    ok += std::string(512, ']');
    EXPECT_TRUE(json::parse(ok).ok());

    // None of these brackets is closed, yet the depth error is expected rather than the
    // end-of-input one, so the parser has to stop at bracket 513 without reading the rest.
    std::string deep(100000, '[');
    EXPECT_EQ(parse_error(deep), "nesting deeper than 512 levels at line 1 column 513");
    // Objects count towards the same limit as arrays. The search is for the message alone, since
    // the column depends on the length of the repeated key text.
    std::string objs;
    for (int i = 0; i < 600; ++i) objs += "{\"a\":";
    EXPECT_NE(parse_error(objs).find("nesting deeper than 512 levels"), std::string::npos);
}

TEST(JsonParse, CuttingDeepNestingKeepsTheTopReadable) {
    // Wraps `inner` in alternating objects and arrays, starting with an object. The closers are
    // collected in opening order and then reversed so that they match: two levels around 1 give
    // open `{"k":[` and close `}]`, which becomes `{"k":[1]}`.
    const auto nest = [](int levels, const std::string& inner) {
        std::string open, close;
        for (int i = 0; i < levels; ++i) {
            open += i % 2 ? "[" : "{\"k\":";
            close += i % 2 ? ']' : '}';
        }
        return open + inner + std::string(close.rbegin(), close.rend());
    };
    // 100,000 levels under a call's arguments: the top stays readable and
    // only the deep container is cut.
    const std::string text = R"({"id":7,"cmd":"c","args":{"a":)" + nest(100000, "1") + R"(,"b":2}})";
    // The key "b" sits after the deep value in the text, so reading it below proves that parsing
    // resumes correctly behind the cut part.
    auto v = json::parse_cutting_deep(text);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ((*v)["id"], 7);
    EXPECT_EQ((*v)["args"]["b"], 2);
    // "args" itself is still a readable object here, so a true result has to come from something
    // nested beneath it, not from the value passed in.
    EXPECT_TRUE(json::holds_discarded((*v)["args"]));
    EXPECT_FALSE(json::holds_discarded((*v)["id"]));
    // The same text is refused outright by the strict entry point; cutting is a choice the caller
    // makes by calling the other function.
    EXPECT_NE(parse_error(text).find("nesting deeper than 512 levels"), std::string::npos);

    // Within the limit nothing is cut.
    auto shallow = json::parse_cutting_deep(nest(500, "[1,{\"x\":null}]"));
    ASSERT_TRUE(shallow.ok());
    EXPECT_FALSE(json::holds_discarded(*shallow));

    // The cut part is still read by the grammar: broken text there is an error.
    struct Case {
        std::string inner;
        const char* error;
    };
    // Each fragment is placed under 600 wrappers, well past level 512, so its error can only be
    // found by checking text that is being thrown away. Positions are left out of the expectations
    // because the wrappers shift them.
    const Case broken[] = {
        {"[1,2}", "expected `,` or `]`"},    {"{\"a\" 1}", "expected `:` after an object key"},
        {"{1:2}", "expected an object key"}, {"[\"\xff\"]", "invalid UTF-8 in string"},
        {"[tru]", "invalid literal"},        {"[1,]", "expected a value"},
    };
    for (const auto& c : broken) {
        auto r = json::parse_cutting_deep(nest(600, c.inner));
        ASSERT_FALSE(r.ok()) << c.inner;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.inner << ": " << r.error();
    }
    // A cut value still has to be the whole document; text after its last closer is an error.
    EXPECT_FALSE(json::parse_cutting_deep(nest(600, "1") + " x").ok());
    // Here the depth does not end the read. The parser goes through all 100,000 brackets and fails
    // because they are never closed, unlike the strict parse of the same text.
    EXPECT_NE(json::parse_cutting_deep(std::string(100000, '[')).error().find("unexpected end of input"),
              std::string::npos);
}

// An integer literal keeps an exact integer kind while it fits 64 bits, signed or unsigned, and
// becomes a double beyond that. A fraction or an exponent makes it a double even when the value is
// whole.
TEST(JsonParse, NumbersKeepTheirKind) {
    auto v = json::parse(R"([0, -0, 42, -42, 9223372036854775807, 9223372036854775808,
        18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809,
        3.0, 1e3, 1E-2, 1e-400])");
    ASSERT_TRUE(v.ok()) << v.error();
    const auto& a = *v;
    EXPECT_TRUE(a[0].is_number_unsigned());
    // Negative zero without a fraction stays an integer; it does not turn into the double -0.0.
    EXPECT_TRUE(a[1].is_number_integer());
    EXPECT_EQ(a[2].get<std::uint64_t>(), 42u);
    EXPECT_EQ(a[3].get<std::int64_t>(), -42);
    EXPECT_EQ(a[4].get<std::uint64_t>(), 9223372036854775807ull);
    // This is 2^63, one above the signed maximum, so it needs the unsigned kind to stay exact.
    EXPECT_EQ(a[5].get<std::uint64_t>(), 9223372036854775808ull);
    EXPECT_EQ(a[6].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    // 2^64 is one past the unsigned maximum and falls back to a double, which can hold this power
    // of two exactly.
    EXPECT_TRUE(a[7].is_number_float());
    EXPECT_DOUBLE_EQ(a[7].get<double>(), 18446744073709551616.0);
    EXPECT_EQ(a[8].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    // One below the signed minimum; no integer kind holds it, so it becomes a double as well.
    EXPECT_TRUE(a[9].is_number_float());
    for (int i : {10, 11, 12, 13}) EXPECT_TRUE(a[i].is_number_float()) << i;
    EXPECT_EQ(a[11].get<double>(), 1000.0);
    EXPECT_EQ(a[12].get<double>(), 0.01);
    // Underflow quietly gives zero, whereas overflow such as 1e999 is a parse error.
    EXPECT_EQ(a[13].get<double>(), 0.0);
}

TEST(JsonParse, StringsDecodeEscapesAndUtf8) {
    // The raw literal hands the backslashes to the parser untouched, so the decoding tested is the
    // parser's and not the compiler's.
    auto v = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "a\u0000b", "héllo 👋"])");
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
    EXPECT_EQ((*v)[1], "é€");
    // The two escapes form one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, a single
    // character in the result.
    EXPECT_EQ((*v)[2], "😀");
    // The explicit length of 3 is needed because building the expected string from a plain literal
    // would stop at the embedded zero byte.
    EXPECT_EQ((*v)[3].get<std::string>(), std::string("a\0b", 3));
    EXPECT_EQ((*v)[4], "héllo 👋");
}

TEST(JsonParse, WhitespaceAndBom) {
    EXPECT_TRUE(json::parse(" \r\n\t{ \"a\" : [ 1 , 2 ] } \n").ok());
    EXPECT_EQ(json::strip_bom("\xEF\xBB\xBF{}"), "{}");
    EXPECT_EQ(json::strip_bom("{}"), "{}");
    // A partial mark of two bytes is left as it is; all three bytes have to be present before
    // anything is removed.
    EXPECT_EQ(json::strip_bom("\xEF\xBB"), "\xEF\xBB");
    // The parser rejects a leading mark, so callers have to strip it before parsing.
    auto v = json::parse(json::strip_bom("\xEF\xBB\xBF{\"k\":true}"));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)["k"], true);
}

TEST(JsonWrite, PrettyLayout) {
    // This type writes keys in insertion order, which is why "b" comes before "a" and "z" before
    // "y" in the expected text.
    json::Ordered o;
    o["b"] = 1;
    o["a"] = json::Ordered::array({1, "x"});
    o["e"] = json::Ordered::object();
    o["f"] = json::Ordered::array();
    o["n"] = {{"z", nullptr}, {"y", false}};
    // Empty containers stay on one line, indentation is two spaces per level, and no newline
    // follows the last brace.
    EXPECT_EQ(json::pretty(o),
              "{\n"
              "  \"b\": 1,\n"
              "  \"a\": [\n"
              "    1,\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"e\": {},\n"
              "  \"f\": [],\n"
              "  \"n\": {\n"
              "    \"z\": null,\n"
              "    \"y\": false\n"
              "  }\n"
              "}");
    // A plain value sorts its keys by byte.
    json::Value v = {{"b", 1}, {"B", 2}, {"a", 3}};
    // Byte order puts capitals first: "B" is 0x42 and "a" is 0x61, although "B" was listed after
    // "b".
    EXPECT_EQ(json::compact(v), R"({"B":2,"a":3,"b":1})");
    EXPECT_EQ(json::compact(o), R"({"b":1,"a":[1,"x"],"e":{},"f":[],"n":{"z":null,"y":false}})");
}

TEST(JsonWrite, Numbers) {
    struct Case {
        double d;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Whole doubles keep a ".0" so that they read back as doubles rather than integers. Very large
    // and very small magnitudes switch to an exponent without a plus sign or padding, while 1e15
    // is still written out in full. NaN and the infinities have no JSON form and become null.
    const Case cases[] = {
        {3.0, "3.0"},           {120.0, "120.0"},
        {-20.5, "-20.5"},       {0.0, "0.0"},
        {-0.0, "-0.0"},         {0.1, "0.1"},
        {1e21, "1e21"},         {1.5e-7, "1.5e-7"},
        {0.001234, "0.001234"}, {1e15, "1000000000000000.0"},
        {123.456, "123.456"},   {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::nan(""), "null"}, {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::compact(json::Value(c.d)), c.text) << c.d;
    EXPECT_EQ(json::compact(json::Value(std::int64_t{-5})), "-5");
    // The unsigned maximum has to go through an unsigned path; treated as signed it would come out
    // as -1.
    EXPECT_EQ(json::compact(json::Value(std::uint64_t{18446744073709551615ull})), "18446744073709551615");
    // Every written double reads back as itself.
    for (double d : {0.1, 1.0 / 3, 2.5e-300, 6.02214076e23, 123456789.125}) {
        auto back = json::parse(json::compact(json::Value(d)));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->get<double>(), d);
    }
}

TEST(JsonWrite, StringsEscapeAndRepairUtf8) {
    // Newline and tab use their short escapes and other control characters below 0x20 use four hex
    // digits, while 0x7f and é pass through unescaped. The expected text is split in pieces
    // because a raw literal cannot express the 0x7f byte.
    EXPECT_EQ(json::compact(json::Value("q\"b\\n\n\t\x01\x1f\x7f é")), R"("q\"b\\n\n\t\u0001\u001f)"
                                                                       "\x7f"
                                                                       R"( é")");
    // Bytes that are not UTF-8 become U+FFFD instead of failing the write.
    EXPECT_EQ(json::compact(json::Value(std::string("a\xff"
                                                    "b"))),
              "\"a\xEF\xBF\xBD"
              "b\"");
    // Round trip through the reader.
    std::string s = "line\r\n\"quoted\" \\ tab\t \x02 👋";
    auto back = json::parse(json::pretty(json::Value(s)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->get<std::string>(), s);
}

// The streaming writer places commas itself and shares the value rules of
// `compact`, so a text written member by member equals the tree's.
TEST(JsonWrite, StreamingWriterMatchesTreeForm) {
    std::string out;
    // The writer appends to the caller's string, which is read below straight after the outermost
    // end call, with no flush or finish step.
    json::Writer w(out);
    w.begin_object();
    // Inside an object each value is preceded by its key, while array elements are written without
    // one. Two empty containers come first, so a comma has to follow a closed container but not an
    // opening bracket.
    w.key("a");
    w.begin_array();
    w.end_array();
    w.key("b");
    w.begin_object();
    w.end_object();
    w.key("list");
    w.begin_array();
    w.u64(18446744073709551615ull);
    w.i64(-5);
    w.f64(2.0);
    w.f64(1e21);
    w.f64(std::nan(""));
    w.boolean(false);
    w.null();
    w.string("\x1f\"\u00e9");
    // Containers nested as array elements check that the comma state of the outer list survives
    // opening and closing an inner level.
    w.begin_object();
    w.key("k");
    w.boolean(true);
    w.end_object();
    w.begin_array();
    w.u64(0);
    w.end_array();
    w.end_array();
    w.key("z");
    w.f64(0.1);
    w.end_object();

    // The insertion-ordered type is used so that the tree's keys come out in the same order as the
    // writer calls above.
    json::Ordered tree = json::Ordered::object();
    tree["a"] = json::Ordered::array();
    tree["b"] = json::Ordered::object();
    tree["list"] =
        json::Ordered::array({18446744073709551615ull, std::int64_t{-5}, 2.0, 1e21, std::nan(""), false, nullptr,
                              "\x1f\"\u00e9", json::Ordered{{"k", true}}, json::Ordered::array({0})});
    tree["z"] = 0.1;
    EXPECT_EQ(out, json::compact(tree));
    // The fixed text guards against a mistake shared by both paths, which comparing them with each
    // other would miss.
    EXPECT_EQ(
        out,
        R"({"a":[],"b":{},"list":[18446744073709551615,-5,2.0,1e21,null,false,null,"\u001f\"é",{"k":true},[0]],"z":0.1})");
}

namespace {

// Most defaults differ from zero and empty, so a field left alone can be told from one overwritten
// with a zero value. The two optionals start in opposite states, one empty and one holding 99, to
// separate a missing key from an explicit null.
struct Record {
    std::string name = "def";
    bool flag = true;
    std::int64_t i64 = -1;
    std::uint64_t u64 = 1;
    std::uint32_t u32 = 7;
    std::int32_t i32 = -7;
    double d = 0.5;
    std::optional<std::string> opt_name;
    std::optional<std::uint32_t> opt_pid = 99u;
    json::Value any;
};

// Reads `text` into a Record; returns the error or "" on success.
std::string read(std::string_view text, Record& r) {
    auto v = json::parse(text);
    if (!v.ok()) return "parse: " + v.error();
    json::Fields f(*v);
    // The type of each target selects the check and the range. The order of this chain, not the
    // order of keys in the text, decides which error is reported when several fields are bad.
    f.get("name", r.name)
        .get("flag", r.flag)
        .get("i64", r.i64)
        .get("u64", r.u64)
        .get("u32", r.u32)
        .get("i32", r.i32)
        .get("d", r.d)
        .get("opt_name", r.opt_name)
        .get("opt_pid", r.opt_pid)
        .get("any", r.any);
    return f.ok() ? "" : f.error();
}

}  // namespace

TEST(JsonFields, DefaultsUnknownKeysAndNull) {
    Record r;
    // Unknown keys are skipped whatever they hold, nested containers and nulls included.
    ASSERT_EQ(read(R"({"extra": [1, 2], "other": {"x": null}})", r), "");
    EXPECT_EQ(r.name, "def");
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.u32, 7u);
    EXPECT_EQ(r.opt_pid, 99u);  // a missing optional keeps its default
    EXPECT_FALSE(r.opt_name);

    Record n;
    // Null is accepted here because the targets are optionals or a generic value; for a plain
    // field such as "name" it is a type error.
    ASSERT_EQ(read(R"({"opt_name": null, "opt_pid": null, "any": null, "d": 2})", n), "");
    EXPECT_FALSE(n.opt_name);
    EXPECT_FALSE(n.opt_pid);  // null reads as absent
    EXPECT_TRUE(n.any.is_null());
    EXPECT_EQ(n.d, 2.0);  // an integer is a number

    Record full;
    // The integers sit at the edge of their type's range, the last values accepted before the
    // range errors tested further down.
    ASSERT_EQ(read(R"({"name": "x", "flag": false, "i64": -9223372036854775808, "u64": 18446744073709551615,
        "u32": 4294967295, "i32": -2147483648, "d": -1.5e3, "opt_name": "n", "opt_pid": 0, "any": [true]})",
                   full),
              "");
    EXPECT_EQ(full.name, "x");
    EXPECT_FALSE(full.flag);
    EXPECT_EQ(full.i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(full.u64, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(full.u32, 4294967295u);
    EXPECT_EQ(full.i32, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(full.d, -1500.0);
    EXPECT_EQ(full.opt_name, "n");
    // Zero is a present value and must not be confused with an absent one.
    EXPECT_EQ(full.opt_pid, 0u);
    EXPECT_EQ(full.any, json::Value::array({true}));
}

TEST(JsonFields, WrongTypesAndRanges) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Errors quote numbers and null but name only the kind for strings and arrays. Numbers appear
    // as the writer would print them, not as typed: 1e3 is shown as 1000.0. An integer field
    // refuses any double, even a whole one like 3.0, and an optional field applies the same checks
    // as a plain one.
    const Case cases[] = {
        {R"({"name": 5})", "invalid value for `name`: expected a string, found 5"},
        {R"({"name": null})", "invalid value for `name`: expected a string, found null"},
        {R"({"flag": "true"})", "invalid value for `flag`: expected a boolean, found a string"},
        {R"({"flag": 1})", "invalid value for `flag`: expected a boolean, found 1"},
        {R"({"u32": -1})", "invalid value for `u32`: expected an unsigned 32-bit integer, found -1"},
        {R"({"u32": 4294967296})", "invalid value for `u32`: expected an unsigned 32-bit integer, found 4294967296"},
        {R"({"u32": 3.0})", "invalid value for `u32`: expected an unsigned 32-bit integer, found 3.0"},
        {R"({"u32": 1e3})", "invalid value for `u32`: expected an unsigned 32-bit integer, found 1000.0"},
        {R"({"u32": "3"})", "invalid value for `u32`: expected an unsigned 32-bit integer, found a string"},
        {R"({"opt_pid": -5})", "invalid value for `opt_pid`: expected an unsigned 32-bit integer, found -5"},
        {R"({"opt_pid": 2.5})", "invalid value for `opt_pid`: expected an unsigned 32-bit integer, found 2.5"},
        {R"({"u64": -1})", "invalid value for `u64`: expected an unsigned 64-bit integer, found -1"},
        {R"({"u64": 18446744073709551616})",
         "invalid value for `u64`: expected an unsigned 64-bit integer, found 1.8446744073709552e19"},
        {R"({"i64": 9223372036854775808})",
         "invalid value for `i64`: expected a signed 64-bit integer, found 9223372036854775808"},
        {R"({"i32": 2147483648})", "invalid value for `i32`: expected a signed 32-bit integer, found 2147483648"},
        {R"({"i32": -2147483649})", "invalid value for `i32`: expected a signed 32-bit integer, found -2147483649"},
        {R"({"d": "1"})", "invalid value for `d`: expected a number, found a string"},
        {R"({"d": [1]})", "invalid value for `d`: expected a number, found an array"},
        {R"([1])", "expected an object, found an array"},
        // The first error wins; later fields are not read.
        {R"({"name": 1, "u32": -1})", "invalid value for `name`: expected a string, found 1"},
    };
    for (const auto& c : cases) {
        // A fresh record for each case keeps values stored by an earlier one from leaking into the
        // next.
        Record r;
        EXPECT_EQ(read(c.text, r), c.error) << c.text;
    }
    // After an error the later fields stay untouched.
    Record r;
    // "flag" is read before "u32" in the chain, so its failure stops the valid 1 from being stored
    // and the default 7 remains.
    EXPECT_FALSE(read(R"({"flag": 0, "u32": 1})", r).empty());
    EXPECT_EQ(r.u32, 7u);
}

// Our data files let the last of two equal keys count; other errors still stop the read.
TEST(JsonParse, LastDuplicateKeyWinsWhenAskedFor) {
    // The later value replaces the earlier one whole, without merging: the array under "c" gives
    // way to an object, and the number under "a" to a string. The rule holds in nested objects
    // too.
    auto v = json::parse(R"({"a": 1, "b": {"c": [1], "c": {"d": 2}}, "a": "x"})", json::DuplicateKeys::last_wins);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(json::compact(*v), R"({"a":"x","b":{"c":{"d":2}}})");
    // The repeated key at column 10 is passed over, and the error comes from the closing brace
    // after the trailing comma at column 17.
    auto bad = json::parse(R"({"a": 1, "a": 2,})", json::DuplicateKeys::last_wins);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "expected an object key at line 1 column 17");
}
