#pragma once
// Reading one transcript line as JSON, for the transcript readers' .cpp files
// only (it pulls in simdjson, a large header).
//
// Lines are parsed in place by simdjson, which validates the whole line at
// several gigabytes per second. The one thing it refuses that is valid JSON
// is an integer beyond 64 bits; such a line is read again by the general
// reader, so both give the same answers. The rules that read a line are
// written once, over an accessor `get` that works with either parser's values.
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/common/json.hpp"

namespace tallyhand::app::transcript_json {

// A count: a JSON integer that is not negative, else 0.
inline std::uint64_t count_of(simdjson::dom::element e) {
    switch (e.type()) {
        case simdjson::dom::element_type::INT64: {
            const std::int64_t v = e.get_int64().value_unsafe();
            return v < 0 ? 0 : static_cast<std::uint64_t>(v);
        }
        case simdjson::dom::element_type::UINT64:
            return e.get_uint64().value_unsafe();
        default:
            return 0;
    }
}

inline std::uint64_t count_of(const json::Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        return i < 0 ? 0 : static_cast<std::uint64_t>(i);
    }
    return 0;
}

// Shared conveniences over an accessor's element-level operations.
template <class Self, class Obj>
struct GetBase {
    const Self& self() const { return static_cast<const Self&>(*this); }
    auto object(const Obj& o, std::string_view k) const -> std::optional<Obj> {
        auto e = self().member(o, k);
        return e ? self().as_object(*e) : std::nullopt;
    }
    std::optional<std::string_view> text(const Obj& o, std::string_view k) const {
        auto e = self().member(o, k);
        return e ? self().as_text(*e) : std::nullopt;
    }
    std::uint64_t count(const Obj& o, std::string_view k) const {
        auto e = self().member(o, k);
        return e ? self().as_count(*e) : 0;
    }
    bool has(const Obj& o, std::string_view k) const { return self().member(o, k).has_value(); }
    // True only for the JSON value true.
    bool flag(const Obj& o, std::string_view k) const {
        auto e = self().member(o, k);
        return e && self().is_true(*e);
    }
};

struct SimdGet : GetBase<SimdGet, simdjson::dom::object> {
    using Elem = simdjson::dom::element;
    using Obj = simdjson::dom::object;
    std::optional<Elem> member(const Obj& o, std::string_view k) const {
        Elem e;
        if (o.at_key(k).get(e)) return std::nullopt;
        return e;
    }
    std::optional<Obj> as_object(Elem e) const {
        Obj o;
        if (e.get_object().get(o)) return std::nullopt;
        return o;
    }
    std::optional<std::string_view> as_text(Elem e) const {
        std::string_view s;
        if (e.get_string().get(s)) return std::nullopt;
        return s;
    }
    std::uint64_t as_count(Elem e) const { return count_of(e); }
    bool is_true(Elem e) const {
        bool b = false;
        return !e.get_bool().get(b) && b;
    }
    // Calls `fn(item)` for each item; false when `e` is not an array.
    template <class Fn>
    bool each(Elem e, Fn&& fn) const {
        simdjson::dom::array a;
        if (e.get_array().get(a)) return false;
        for (Elem item : a) fn(item);
        return true;
    }
};

struct NlohmannGet : GetBase<NlohmannGet, const json::Value*> {
    using Elem = const json::Value*;
    using Obj = const json::Value*;
    std::optional<Elem> member(Obj o, std::string_view k) const {
        auto it = o->find(k);
        if (it == o->end()) return std::nullopt;
        return &*it;
    }
    std::optional<Obj> as_object(Elem e) const {
        if (!e->is_object()) return std::nullopt;
        return e;
    }
    std::optional<std::string_view> as_text(Elem e) const {
        if (!e->is_string()) return std::nullopt;
        return std::string_view(e->get_ref<const std::string&>());
    }
    std::uint64_t as_count(Elem e) const { return count_of(*e); }
    bool is_true(Elem e) const { return e->is_boolean() && e->get<bool>(); }
    template <class Fn>
    bool each(Elem e, Fn&& fn) const {
        if (!e->is_array()) return false;
        for (const auto& item : *e) fn(&item);
        return true;
    }
};

// Lines longer than this are parsed by a parser of their own that is freed
// right after, so one huge line does not keep a reader's memory high.
inline constexpr std::size_t kLargeLine = std::size_t{1} << 20;

// Every line that carries token counts has this key; others are skipped unparsed.
inline constexpr std::string_view kUsageNeedle = "\"usage\"";

// Parses `line`, which must be followed in memory by at least
// SIMDJSON_PADDING readable bytes, and when it is a JSON object calls
// `fn(root, get)`; returns what `fn` returns. Lines that are no JSON object
// give `fallback`.
template <class R, class Fn>
R with_object(simdjson::dom::parser& parser, std::string_view line, R fallback, Fn&& fn) {
    simdjson::dom::element doc;
    simdjson::error_code e;
    if (line.size() > kLargeLine) {
        simdjson::dom::parser own;
        e = own.parse(line.data(), line.size(), false).get(doc);
        if (!e) {
            simdjson::dom::object root;
            if (doc.get_object().get(root)) return fallback;
            return fn(root, SimdGet{});
        }
    } else {
        e = parser.parse(line.data(), line.size(), false).get(doc);
        if (!e) {
            simdjson::dom::object root;
            if (doc.get_object().get(root)) return fallback;
            return fn(root, SimdGet{});
        }
    }
    if (e != simdjson::NUMBER_ERROR) return fallback;
    auto v = json::parse(line);
    if (!v || !v->is_object()) return fallback;
    const json::Value* root = &*v;
    return fn(root, NlohmannGet{});
}

}  // namespace tallyhand::app::transcript_json
