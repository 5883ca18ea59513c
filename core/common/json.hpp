#pragma once
// Strict JSON reading and our JSON writing conventions.
//
// nlohmann::json keeps the last of two equal keys and accepts trailing text in
// some modes, so reading goes through our own front end: it rejects a key given
// twice in one object and any text after the value, and every error names the
// line and column (1-based) of the first problem. Values come back as
// nlohmann::json, whose objects are maps sorted by key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/common/json_fwd.hpp"
#include "core/common/result.hpp"

namespace tallyhand::json {

// Parses one JSON text (RFC 8259; strings must be valid UTF-8; nesting is
// limited to 512 levels). Errors read like
// "duplicate key `a` at line 3 column 5" or "trailing characters at line 1 column 4".
// Integers that fit go to int64/uint64; a number with a fraction or an exponent,
// or an integer outside the 64-bit range, becomes a double.
Result<Value> parse(std::string_view text);

// How `parse` treats a key given twice in one object. Our own data files say
// that the last one counts (a hand-edited file should not lose every entry
// over one repeated key); everything else refuses the text.
enum class DuplicateKeys { reject, last_wins };
Result<Value> parse(std::string_view text, DuplicateKeys duplicates);

// `parse`, except that string text which is not Unicode (a byte that is not
// UTF-8, a \u escape of half a surrogate pair, which JavaScript programs
// write) stands as U+FFFD instead of failing the whole text: for input where
// one bad character must not lose everything around it.
Result<Value> parse_mending_text(std::string_view text);

// The same text without a leading UTF-8 byte-order mark.
std::string_view strip_bom(std::string_view text);

// Pretty form: two-space indent, "key": value, empty objects and arrays closed
// on the same line. Doubles take their shortest round-trip form, whole ones keep
// ".0" (3.0), very large or small ones use a bare exponent (1e21, 1.5e-7), and
// non-finite ones become null. Bytes of a string that are not UTF-8 are written
// as U+FFFD. No trailing newline.
std::string pretty(const Value& v);
std::string pretty(const Ordered& v);
// Compact form, same number rules.
std::string compact(const Value& v);
std::string compact(const Ordered& v);

// Writes one compact JSON text straight from typed records, by the rules of
// `compact` (the same string escapes and number forms), without building a
// value tree first. The caller writes the keys in the order its format fixes
// and simply skips the members it leaves out; the writer places the commas.
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object();
//   w.key("id"); w.string(id);
//   w.key("pid"); w.u64(pid);
//   w.end_object();
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    void string(std::string_view text);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v);  // non-finite: null
    void boolean(bool v);
    void null();

private:
    void separate();
    std::string& out_;
    bool comma_ = false;  // a value was written at this level
};

// A JSON string literal as `compact` and `Writer` write one: control
// characters below U+0020 as their short escape or \u00xx in lower case, other
// text as UTF-8, bytes that are not UTF-8 as U+FFFD.
void append_string(std::string& out, std::string_view text);

// Fills typed record fields from one JSON object by the shared rules:
// a missing key leaves the field at its default, undeclared keys are ignored,
// a value of the wrong JSON type is an error, and null reads as an absent
// optional (null for a non-optional field is a wrong type). The first error is
// kept; later calls are then no-ops.
//
//   json::Fields f(obj);
//   f.get("session_id", rec.session_id).get("pid", rec.pid);
//   if (!f.ok()) return err(f.error());
class Fields {
public:
    // `object` must outlive the reader. A non-object records an error at once.
    explicit Fields(const Value& object);

    Fields& get(std::string_view key, std::string& out);
    Fields& get(std::string_view key, bool& out);
    Fields& get(std::string_view key, std::int64_t& out);
    Fields& get(std::string_view key, std::uint64_t& out);
    Fields& get(std::string_view key, std::uint32_t& out);
    Fields& get(std::string_view key, std::int32_t& out);
    Fields& get(std::string_view key, double& out);  // any JSON number
    Fields& get(std::string_view key, Value& out);   // any value, null included

    template <class T>
    Fields& get(std::string_view key, std::optional<T>& out) {
        if (!ok_) return *this;
        const Value* v = find(key);
        if (!v) return *this;
        if (v->is_null()) {
            out.reset();
            return *this;
        }
        T tmp{};
        get(key, tmp);
        if (ok_) out = std::move(tmp);
        return *this;
    }

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    const Value* find(std::string_view key) const;
    void fail(std::string_view key, std::string_view expected, const Value& got);

    const Value& obj_;
    bool ok_ = true;
    std::string error_;
};

// Name of a value's JSON type as used in error messages ("a string", "null", ...).
std::string_view type_name(const Value& v);

}  // namespace tallyhand::json
