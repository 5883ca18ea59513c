/*
 * Turns JSON text into nlohmann values with a recursive-descent parser, turns values back into
 * text, and copies object members into typed variables. The parse functions differ only in how
 * they set the parser's policies for repeated keys, deep nesting and text that is not Unicode. The
 * parser's reading methods share one cursor and one error string: whichever fails first records
 * the error, and its callers just pass false up to run(). The value dumpers and the streaming
 * Writer share the same string and double routines, so both escape and format alike. Fields stops
 * at its first failure and turns later reads into no-ops, so a chain of reads needs one check at
 * the end.
 */
#include "core/common/json.hpp"

#include "core/common/json_deep.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "core/common/utf8.hpp"

namespace tallyhand::json {
namespace {

// Deep enough for every file we read; shallow enough that hostile input cannot
// exhaust the stack of a worker thread.
constexpr int kMaxDepth = 512;

// What a container past kMaxDepth does: fail the whole text, or be read to its end and stand as a
// discarded value.
enum class DeepNesting { reject, cut };
// What a string's text that is not Unicode does: fail the whole text, or
// stand as U+FFFD.
enum class BadText { reject, mend };

// ---------------------------------------------------------------------------
// Reading

class Parser {
public:
    // Keeps a view of the text, not a copy, so the text must outlive run(). The defaults are the
    // strict choices.
    Parser(std::string_view text, DuplicateKeys duplicates, DeepNesting deep = DeepNesting::reject,
           BadText bad = BadText::reject)
        : s_(text), duplicates_(duplicates), deep_(deep), bad_(bad) {}

    // Accepts exactly one value with optional whitespace around it; empty input fails as an
    // unexpected end. The cursor is not reset and the error is moved out, so a parser serves for
    // one run.
    Result<Value> run() {
        Value root;
        skip_ws();
        if (!value(root, 0)) return err(std::move(error_));
        skip_ws();
        if (pos_ != s_.size()) {
            fail_at(pos_, "trailing characters");
            return err(std::move(error_));
        }
        return root;
    }

private:
    bool eof() const { return pos_ >= s_.size(); }
    // Has no bounds check: eof() must be ruled out before the call.
    char peek() const { return s_[pos_]; }

    // Skips only the four whitespace characters JSON allows. Any other space-like character stays
    // under the cursor and is refused by whatever reads next.
    void skip_ws() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // Line and column are 1-based; the column counts characters, not bytes, so
    // it matches what an editor shows for non-ASCII text.
    bool fail_at(std::size_t at, std::string_view what) {
        if (at > s_.size()) at = s_.size();
        // The position is worked out by rescanning from the start, so the cost falls on failing
        // texts alone and the reading loops need not count lines.
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < at; ++i) {
            if (s_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        std::size_t column = 1;
        for (std::size_t i = line_start; i < at; ++i) {
            // UTF-8 continuation bytes have the form 10xxxxxx and add no column. In "é x" the x is
            // at byte 3, but C3 and the space add one each and A9 none, so it is reported at
            // column 3.
            if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++column;
        }
        error_.assign(what);
        error_ += " at line " + std::to_string(line) + " column " + std::to_string(column);
        return false;
    }

    // At the end of the text the given message gives way to the end-of-input one, which is why
    // callers that already know they are at the end pass an empty string.
    bool fail_here(std::string_view what) {
        return fail_at(pos_, eof() ? std::string_view("unexpected end of input") : what);
    }

    // `depth` is the number of containers around this value. The root has 0 and the outermost
    // container reads its contents at 1, so 512 nested containers are accepted and the 513th goes
    // to too_deep().
    bool value(Value& out, int depth) {
        if (eof()) return fail_here("");
        switch (peek()) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"': {
                std::string str;
                if (!string(str)) return false;
                out = std::move(str);
                return true;
            }
            case 't':
                return literal("true", out, Value(true));
            case 'f':
                return literal("false", out, Value(false));
            case 'n':
                return literal("null", out, Value(nullptr));
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
                return fail_here("expected a value");
        }
    }

    // Only the word's own length is compared: "truex" passes here and fails at the x in the
    // caller. Near the end substr() gives a shorter piece, which compares unequal instead of
    // reading past the text.
    bool literal(std::string_view word, Value& out, Value v) {
        if (s_.substr(pos_, word.size()) != word) return fail_here("invalid literal");
        pos_ += word.size();
        out = std::move(v);
        return true;
    }

    // Starts with the cursor on the opening brace and, on success, leaves it just past the closing
    // one. On failure `out` may hold the members read so far; run() drops it.
    bool object(Value& out, int depth) {
        if (depth > kMaxDepth) return too_deep(out);
        ++pos_;  // '{'
        out = Value::object();
        // Refers into `out`, so `out` must not be assigned again while members are being added.
        auto& map = out.get_ref<Value::object_t&>();
        skip_ws();
        // The empty object is settled before the loop, because the loop insists on a key. That is
        // also what refuses a trailing comma: in {"a":1,} the brace after the comma is not a key.
        if (!eof() && peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (eof() || peek() != '"') return fail_here("expected an object key");
            // Noted before string() moves the cursor, so a duplicate is reported where the
            // repeated key starts.
            const std::size_t key_at = pos_;
            std::string key;
            if (!string(key)) return false;
            auto [it, inserted] = map.try_emplace(std::move(key));
            if (!inserted) {
                if (duplicates_ == DuplicateKeys::reject)
                    return fail_at(key_at, "duplicate key `" + printable(it->first) + "`");
                // When repeats are let through, the last one wins: {"a":1,"a":2} gives 2 for a.
                it->second = Value();
            }
            skip_ws();
            if (eof() || peek() != ':') return fail_here("expected `:` after an object key");
            ++pos_;
            skip_ws();
            // `depth` goes on unchanged, since value() adds the level when it meets a container.
            if (!value(it->second, depth)) return false;
            skip_ws();
            if (eof()) return fail_here("");
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            return fail_here("expected `,` or `}`");
        }
    }

    bool array(Value& out, int depth) {
        if (depth > kMaxDepth) return too_deep(out);
        ++pos_;  // '['
        out = Value::array();
        auto& vec = out.get_ref<Value::array_t&>();
        skip_ws();
        if (!eof() && peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            // The element is made first and filled in place. After a trailing comma, as in [1,],
            // value() finds the bracket and fails with "expected a value".
            vec.emplace_back();
            if (!value(vec.back(), depth)) return false;
            skip_ws();
            if (eof()) return fail_here("");
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            return fail_here("expected `,` or `]`");
        }
    }

    // Called with the cursor still on the opening bracket, which skip_container() relies on. When
    // cutting, parsing goes on normally after the skipped container.
    bool too_deep(Value& out) {
        if (deep_ == DeepNesting::reject) return fail_here("nesting deeper than 512 levels");
        return skip_container(out);
    }

    // Reads one container to its end by the same grammar without building it
    // and without recursion, however deep it goes; it stands as a discarded
    // value.
    bool skip_container(Value& out) {
        // Takes the place of the call stack. For [[1],2] it grows to two entries, the inner
        // bracket pops one, the comma leads on to 2, and the last bracket empties it, which ends
        // the skip.
        std::vector<char> closers;  // the closing bracket of each open container
        for (;;) {
            // At the start of a value.
            bool ended = false;
            skip_ws();
            if (eof()) return fail_here("");
            if (peek() == '{' || peek() == '[') {
                closers.push_back(peek() == '{' ? '}' : ']');
                ++pos_;
                skip_ws();
                // An empty container is a finished value at once. It has to be caught before
                // skip_key(), which would demand a key.
                if (!eof() && peek() == closers.back()) {
                    ++pos_;
                    closers.pop_back();
                    ended = true;
                } else if (closers.back() == '}' && !skip_key()) {
                    return false;
                }
            } else {
                Value scalar;  // never a container here, so no recursion
                // Scalars are still checked in full, so a bad escape or number inside a skipped
                // container fails the text as it would elsewhere.
                if (!value(scalar, 0)) return false;
                ended = true;
            }
            // After a value: close containers until one goes on.
            while (ended) {
                // The container the skip began with is closed, and the cursor is just past its
                // bracket, where the caller goes on reading.
                if (closers.empty()) {
                    // The marker that holds_discarded() looks for; the writers put it out as null.
                    out = Value(Value::value_t::discarded);
                    return true;
                }
                skip_ws();
                if (eof()) return fail_here("");
                if (peek() == ',') {
                    ++pos_;
                    if (closers.back() == '}' && !skip_key()) return false;
                    ended = false;
                } else if (peek() == closers.back()) {
                    ++pos_;
                    // The container just closed is itself a value inside the next one out, so the
                    // loop goes round again to see what follows it.
                    closers.pop_back();
                } else {
                    return fail_here(closers.back() == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
                }
            }
        }
    }

    // Reads a key and its colon and keeps neither, so keys inside a skipped object are not
    // compared with one another.
    bool skip_key() {
        skip_ws();
        if (eof() || peek() != '"') return fail_here("expected an object key");
        std::string key;
        if (!string(key)) return false;
        skip_ws();
        if (eof() || peek() != ':') return fail_here("expected `:` after an object key");
        ++pos_;
        return true;
    }

    // Reads four hex digits at an absolute position and leaves the cursor alone, so looking ahead
    // for the second half of a surrogate pair consumes nothing. On false, `v` may hold a partial
    // value.
    bool hex4(std::size_t at, unsigned& v) {
        if (at + 4 > s_.size()) return false;
        v = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = s_[i];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Appends the decoded text to `out`. Starts on the opening quote and ends just past the
    // closing one; object keys and string values both come through here.
    bool string(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            // Copy runs of plain ASCII in one go.
            std::size_t run = pos_;
            while (run < s_.size()) {
                const auto b = static_cast<unsigned char>(s_[run]);
                if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
                ++run;
            }
            out.append(s_.data() + pos_, run - pos_);
            pos_ = run;
            if (eof()) return fail_here("");
            const auto b = static_cast<unsigned char>(peek());
            if (b == '"') {
                ++pos_;
                return true;
            }
            // JSON allows control characters in a string only as escapes, so a raw line break ends
            // up here too.
            if (b < 0x20) return fail_here("control character in string");
            if (b >= 0x80) {
                char32_t cp;
                const std::size_t len = utf8::decode(s_, pos_, cp);
                if (len == 0 && bad_ == BadText::mend) {
                    out += kReplacement;  // one for each byte that is not UTF-8
                    // Moving on by a single byte lets decoding pick up again at the next byte, so
                    // valid text after a bad one is kept.
                    ++pos_;
                    continue;
                }
                if (len == 0) return fail_here("invalid UTF-8 in string");
                out.append(s_.data() + pos_, len);
                pos_ += len;
                continue;
            }
            // Backslash escape.
            const std::size_t esc_at = pos_;
            ++pos_;
            if (eof()) return fail_here("");
            const char e = peek();
            ++pos_;
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    unsigned u;
                    if (!hex4(pos_, u)) return fail_at(esc_at, "invalid \\u escape");
                    pos_ += 4;
                    char32_t cp = u;
                    // A low half that belongs to a pair is consumed together with its high half
                    // below, so one met here stands alone.
                    if (u >= 0xDC00 && u <= 0xDFFF) {
                        if (bad_ == BadText::mend) {
                            out += kReplacement;
                            break;
                        }
                        return fail_at(esc_at, "unpaired surrogate in \\u escape");
                    }
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        unsigned lo;
                        // The order of the tests matters: the bounds check guards the two
                        // character reads, and `lo` has a full value only once hex4() has
                        // succeeded.
                        if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u' || !hex4(pos_ + 2, lo) ||
                            lo < 0xDC00 || lo > 0xDFFF) {
                            // JavaScript writes half a pair as it stands;
                            // what follows is read on its own.
                            if (bad_ == BadText::mend) {
                                out += kReplacement;
                                break;
                            }
                            return fail_at(esc_at, "unpaired surrogate in \\u escape");
                        }
                        // The six characters of the second escape: backslash, u and four digits.
                        pos_ += 6;
                        cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    utf8::append(out, cp);
                    break;
                }
                default:
                    return fail_at(esc_at, "invalid escape in string");
            }
        }
    }

    // Checks the grammar by hand before converting, because from_chars alone is laxer than JSON:
    // it would take "01" or "1.". The kind is chosen by spelling, so 3 is an integer and 3.0 a
    // double.
    bool number(Value& out) {
        const std::size_t start = pos_;
        const auto digit = [&] { return !eof() && peek() >= '0' && peek() <= '9'; };
        const bool negative = peek() == '-';
        if (negative) ++pos_;
        if (!digit()) return fail_here("invalid number");
        if (peek() == '0') {
            ++pos_;
            if (digit()) return fail_at(start, "invalid number");  // leading zero
        } else {
            while (digit()) ++pos_;
        }
        bool integral = true;
        if (!eof() && peek() == '.') {
            integral = false;
            ++pos_;
            if (!digit()) return fail_here("invalid number");
            while (digit()) ++pos_;
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++pos_;
            if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
            if (!digit()) return fail_here("invalid number");
            while (digit()) ++pos_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + pos_;
        // Integers avoid the double, which would round beyond 2^53. Negative ones are kept signed
        // and the others unsigned, so 18446744073709551615 stays exact. "-0" becomes the integer
        // 0, while "-0.0" keeps its sign as a double.
        if (integral) {
            if (negative) {
                std::int64_t v;
                auto r = std::from_chars(first, last, v);
                if (r.ec == std::errc() && r.ptr == last) {
                    out = v;
                    return true;
                }
            } else {
                std::uint64_t v;
                auto r = std::from_chars(first, last, v);
                if (r.ec == std::errc() && r.ptr == last) {
                    out = v;
                    return true;
                }
            }
            // Too large for 64 bits: fall through to a double.
        }
        // Also reached by integers that do not fit: 18446744073709551616 is read as the nearest
        // double.
        double d = 0;
        auto r = std::from_chars(first, last, d);
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars reports too large and too small with the same code, so the text itself
            // has to tell them apart.
            if (overflows(std::string_view(first, static_cast<std::size_t>(last - first)))) {
                return fail_at(start, "number out of range");
            }
            d = negative ? -0.0 : 0.0;  // underflow reads as zero
        } else if (r.ec != std::errc() || r.ptr != last) {
            return fail_at(start, "invalid number");
        }
        out = d;
        return true;
    }

    // Whether an out-of-range number is too large (rather than too small): the
    // decimal exponent of its first significant digit decides.
    static bool overflows(std::string_view num) {
        // For 1e400, point is 1, first_sig 0 and exp 400, giving 401: too large. For 0.001e-400,
        // point is 1, first_sig 3 and exp -400, giving -402: too small.
        std::size_t i = num[0] == '-' ? 1 : 0;
        std::int64_t point = 0;       // digits before the decimal point
        std::int64_t first_sig = -1;  // index among all mantissa digits
        std::int64_t idx = 0;
        bool after_point = false;
        for (; i < num.size() && num[i] != 'e' && num[i] != 'E'; ++i) {
            if (num[i] == '.') {
                after_point = true;
                continue;
            }
            if (first_sig < 0 && num[i] != '0') first_sig = idx;
            if (!after_point) ++point;
            ++idx;
        }
        if (first_sig < 0) return false;  // zero never overflows
        std::int64_t exp = 0;
        if (i < num.size()) {
            ++i;
            bool neg = false;
            // Reading num[i] is in bounds because number() has already made sure that a digit
            // follows the exponent mark and its sign.
            if (num[i] == '+' || num[i] == '-') neg = num[i++] == '-';
            for (; i < num.size(); ++i) {
                // Stops growing once it reaches 100000000, so an exponent with very many digits
                // cannot overflow the integer.
                if (exp < 100000000) exp = exp * 10 + (num[i] - '0');
            }
            if (neg) exp = -exp;
        }
        return exp + point - first_sig > 0;
    }

    static std::string printable(std::string_view key) {
        // Keys land in log lines; keep control characters out of them.
        std::string out;
        for (char c : key) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // would be escaped as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                static const char* hex = "0123456789abcdef";
                out += "\\u00";
                out.push_back(hex[(c >> 4) & 0xF]);
                out.push_back(hex[c & 0xF]);
            } else {
                out.push_back(c);
            }
        }
        return out;
    }

    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string_view s_;
    DuplicateKeys duplicates_;
    DeepNesting deep_;
    BadText bad_;
    // Byte offset of the next unread character; it only moves forward.
    std::size_t pos_ = 0;
    // Filled by fail_at() and moved out by run().
    std::string error_;
};

// ---------------------------------------------------------------------------
// Writing

void write_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Valid text beyond ASCII is copied as it stands, not escaped. With the replacement for
        // bad bytes, the output is valid UTF-8 whatever the input holds.
        if (b >= 0x80) {
            char32_t cp;
            const std::size_t len = utf8::decode(s, i, cp);
            if (len == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for each byte that is not UTF-8
                ++i;
            } else {
                out.append(s.data() + i, len);
                i += len;
            }
            continue;
        }
        switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[b >> 4]);
                    out.push_back(hex[b & 0xF]);
                } else {
                    out.push_back(static_cast<char>(b));
                }
        }
        ++i;
    }
    out.push_back('"');
}

// Shortest text that reads back as the same double. Whole values keep ".0";
// very large or small magnitudes use an exponent without "+" or leading zeros
// (1e21, 1.5e-7).
void write_double(std::string& out, double d) {
    // JSON has no spelling for infinity or NaN. The null written instead reads back as null, not
    // as a number.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // code below only rearranges those digits and never rounds.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string_view body = sci;
    if (!body.empty() && body[0] == '-') {
        out.push_back('-');
        body.remove_prefix(1);
    }
    // Splits the text into digits and exponent: 1.25e-07 gives the digits "125" and the exponent
    // -7.
    const std::size_t e_at = body.find('e');
    std::string digits;
    for (char c : body.substr(0, e_at)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    std::string_view ex = body.substr(e_at + 1);
    // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is read
    // as part of the number.
    std::from_chars(ex.data() + (ex[0] == '+' ? 1 : 0), ex.data() + ex.size(), exp10);
    const int len = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
    // Whole values below 1e16. 1500 arrives as 1.5e+03: digits "15", kk 4, so two zeros are added
    // to make 1500.0. Zero has the digit "0" and kk 1 and becomes 0.0.
    if (len <= kk && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - len), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        // The point falls inside the digits: 12.5 has the digits "125" and kk 2, so it is set
        // after the second.
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // Small values down to 0.00001. 0.00015 has the digits "15" and kk -3, so three zeros go
        // in after the point. 1e-6 has kk -5 and takes the exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (len > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
}

// A template so that the same code writes both Value and Ordered. A negative `indent` puts
// everything on one line; otherwise it is the number of spaces per level. It calls itself once for
// each level of nesting.
template <class J>
void write_value(std::string& out, const J& v, int indent, int depth) {
    // Does nothing in compact form, which lets both layouts share the array and object code below.
    const auto newline = [&](int d) {
        if (indent < 0) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(d * indent), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::binary:  // never produced by our code
            out += "null";
            return;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            write_double(out, v.template get<double>());
            return;
        case nlohmann::json::value_t::string:
            write_string(out, v.template get_ref<const typename J::string_t&>());
            return;
        case nlohmann::json::value_t::array: {
            // An empty container stays on one line in the indented form too; the general path
            // would put a line break between the brackets.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                write_value(out, e, indent, depth + 1);
            }
            newline(depth);
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                write_string(out, it.key());
                out += indent < 0 ? ":" : ": ";
                write_value(out, it.value(), indent, depth + 1);
            }
            newline(depth);
            out.push_back('}');
            return;
        }
    }
}

template <class J>
std::string dump(const J& v, int indent) {
    std::string out;
    write_value(out, v, indent, 0);
    return out;
}

}  // namespace

// The strict form: a repeated key, nesting past the limit or text that is not Unicode fails the
// whole parse.
Result<Value> parse(std::string_view text) { return Parser(text, DuplicateKeys::reject).run(); }
Result<Value> parse(std::string_view text, DuplicateKeys duplicates) { return Parser(text, duplicates).run(); }

Result<Value> parse_mending_text(std::string_view text) {
    return Parser(text, DuplicateKeys::reject, DeepNesting::reject, BadText::mend).run();
}

// A result may contain discarded values in place of containers nested too deeply;
// holds_discarded() tells whether it does.
Result<Value> parse_cutting_deep(std::string_view text) {
    return Parser(text, DuplicateKeys::reject, DeepNesting::cut).run();
}

Result<Value> parse_mending_cutting_deep(std::string_view text) {
    return Parser(text, DuplicateKeys::reject, DeepNesting::cut, BadText::mend).run();
}

// Walks the tree with its own list instead of recursion and stops at the first discarded value.
// The pointers hold because nothing changes the tree meanwhile.
bool holds_discarded(const Value& v) {
    std::vector<const Value*> todo{&v};
    while (!todo.empty()) {
        const Value* at = todo.back();
        todo.pop_back();
        if (at->is_discarded()) return true;
        if (at->is_structured())
            for (const auto& e : *at) todo.push_back(&e);
    }
    return false;
}

// The parser does not skip a byte order mark and would fail on it with "expected a value", so it
// has to be taken off first. The result is a view into the same text.
std::string_view strip_bom(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

void append_string(std::string& out, std::string_view text) { write_string(out, text); }

// comma_ says whether a finished value stands before the cursor at this level. An object start,
// key a, 1, key b, null and the end give {"a":1,"b":null}: the comma comes from the second key()
// call. The Writer does not check that begins and ends match, which is up to the caller.
void Writer::separate() {
    if (comma_) out_.push_back(',');
}

void Writer::begin_object() {
    separate();
    out_.push_back('{');
    // The first element inside takes no comma.
    comma_ = false;
}

void Writer::end_object() {
    out_.push_back('}');
    // The closed object counts as a finished value of whatever holds it, so the next sibling gets
    // a comma. No stack of levels is needed for this.
    comma_ = true;
}

void Writer::begin_array() {
    separate();
    out_.push_back('[');
    comma_ = false;
}

void Writer::end_array() {
    out_.push_back(']');
    comma_ = true;
}

void Writer::key(std::string_view name) {
    separate();
    write_string(out_, name);
    out_.push_back(':');
    comma_ = false;  // the member's value follows without a comma
}

void Writer::string(std::string_view text) {
    separate();
    write_string(out_, text);
    comma_ = true;
}

void Writer::u64(std::uint64_t v) {
    separate();
    // Room enough for the longest value, which has 20 digits, so the conversion cannot fail.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
    comma_ = true;
}

void Writer::i64(std::int64_t v) {
    separate();
    // The smallest value takes 20 characters with its sign, so the buffer is large enough.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
    comma_ = true;
}

void Writer::f64(double v) {
    // An infinity or NaN comes out as null, as in write_double().
    separate();
    write_double(out_, v);
    comma_ = true;
}

void Writer::boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    comma_ = true;
}

void Writer::null() {
    separate();
    out_ += "null";
    comma_ = true;
}

std::string pretty(const Value& v) { return dump(v, 2); }
std::string pretty(const Ordered& v) { return dump(v, 2); }
std::string compact(const Value& v) { return dump(v, -1); }
std::string compact(const Ordered& v) { return dump(v, -1); }

// ---------------------------------------------------------------------------
// Typed records

std::string_view type_name(const Value& v) {
    // The names carry their article because they are set straight into messages such as "expected
    // an object, found a string". Signed and unsigned integers share a name, since the difference
    // is only in how they are stored.
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return "a boolean";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return "an integer";
        case Value::value_t::number_float:
            return "a number";
        case Value::value_t::string:
            return "a string";
        case Value::value_t::array:
            return "an array";
        case Value::value_t::object:
            return "an object";
        default:
            return "an unknown value";
    }
}

// A value that is not an object counts as the first failure, so the getters return before they
// look anything up.
Fields::Fields(const Value& object) : obj_(object) {
    if (!obj_.is_object()) {
        ok_ = false;
        error_ = std::string("expected an object, found ") + std::string(type_name(obj_));
    }
}

// Null means the key is absent; a member that holds JSON null gives a pointer to that value.
const Value* Fields::find(std::string_view key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
}

// The getters call this only while ok_ is still true, so the first failure is the one kept. A
// number is quoted, as in "expected a boolean, found 1"; other values are named by kind, which
// keeps their content out of the message.
void Fields::fail(std::string_view key, std::string_view expected, const Value& got) {
    ok_ = false;
    error_ = "invalid value for `" + std::string(key) + "`: expected " + std::string(expected) + ", found ";
    if (got.is_number()) {
        error_ += compact(got);
    } else {
        error_ += type_name(got);
    }
}

// An absent key is no error and leaves `out` as it was, so the caller's initial value serves as
// the default. A member that is null is present, and fails as the wrong type.
Fields& Fields::get(std::string_view key, std::string& out) {
    if (!ok_) return *this;
    const Value* v = find(key);
    if (!v) return *this;
    if (!v->is_string()) {
        fail(key, "a string", *v);
        return *this;
    }
    out = v->get_ref<const std::string&>();
    return *this;
}

Fields& Fields::get(std::string_view key, bool& out) {
    if (!ok_) return *this;
    const Value* v = find(key);
    if (!v) return *this;
    if (!v->is_boolean()) {
        fail(key, "a boolean", *v);
        return *this;
    }
    out = v->get<bool>();
    return *this;
}

namespace {

// The integer a JSON value holds, when it is written as one (no fraction, no
// exponent) and lies in [lo, hi].
template <class I>
bool integer_in_range(const Value& v, I& out) {
    // Must be tested first: is_number_integer() is true for unsigned values too, and reading one
    // above the signed maximum as signed would change it.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
        out = static_cast<I>(u);
        return true;
    }
    if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<I>) {
            // The sign is checked before the cast. For a 64-bit target, -1 would turn into the
            // largest unsigned value and pass the upper limit.
            if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<I>::max()) return false;
        } else {
            if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) return false;
        }
        out = static_cast<I>(s);
        return true;
    }
    return false;
}

}  // namespace

// The integer getters differ only in the range that the type of `out` sets and in the wording of
// the error. A value that is refused leaves `out` unchanged.
Fields& Fields::get(std::string_view key, std::int64_t& out) {
    if (!ok_) return *this;
    const Value* v = find(key);
    if (v && !integer_in_range(*v, out)) fail(key, "a signed 64-bit integer", *v);
    return *this;
}

Fields& Fields::get(std::string_view key, std::uint64_t& out) {
    if (!ok_) return *this;
    const Value* v = find(key);
    if (v && !integer_in_range(*v, out)) fail(key, "an unsigned 64-bit integer", *v);
    return *this;
}

// 4294967295 is the largest value taken; 4294967296 fails instead of wrapping to 0.
Fields& Fields::get(std::string_view key, std::uint32_t& out) {
    if (!ok_) return *this;
    const Value* v = find(key);
    if (v && !integer_in_range(*v, out)) fail(key, "an unsigned 32-bit integer", *v);
    return *this;
}

Fields& Fields::get(std::string_view key, std::int32_t& out) {
    if (!ok_) return *this;
    const Value* v = find(key);
    if (v && !integer_in_range(*v, out)) fail(key, "a signed 32-bit integer", *v);
    return *this;
}

// Integers are accepted as well, so 3 and 3.0 read alike; beyond 2^53 an integer may be rounded.
Fields& Fields::get(std::string_view key, double& out) {
    if (!ok_) return *this;
    const Value* v = find(key);
    if (!v) return *this;
    if (!v->is_number()) {
        fail(key, "a number", *v);
        return *this;
    }
    out = v->get<double>();
    return *this;
}

// Copies the member whatever its type, null included, so it adds no failure of its own. The caller
// checks the content.
Fields& Fields::get(std::string_view key, Value& out) {
    if (!ok_) return *this;
    if (const Value* v = find(key)) out = *v;
    return *this;
}

}  // namespace tallyhand::json
