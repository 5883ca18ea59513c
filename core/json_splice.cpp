/*
 * Edits JSON by changing only the bytes concerned, so the spacing, order and escapes of the rest
 * stay as written. A locator walks the text once and yields a tree of nodes holding byte ranges;
 * lookups pick a node from that tree, and the editing calls insert, replace or erase at its
 * offsets. New values are rendered in a style read from the text itself. Nodes are plain offsets
 * into the current bytes, so after an edit the tree must be read again with root() before the next
 * one.
 */
#include "core/json_splice.hpp"

#include "core/common/json.hpp"

namespace tallyhand::core::json_splice {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A recursive reader over text the strict reader already accepted: it only
// records where things are.
class Locator {
public:
    // Holds only a view, so the text must outlive the locator and stay unchanged while it runs.
    explicit Locator(std::string_view text) : text_(text) {}

    std::size_t skip(std::size_t pos) const {
        while (pos < text_.size() && is_blank(text_[pos])) ++pos;
        return pos;
    }

    // A backslash skips two bytes, so the escaped quote in "a\"b" does not end the string. The
    // result is one past the closing quote, clamped to the text's length.
    std::size_t string_end(std::size_t pos) const {
        // `pos` is the opening quote.
        ++pos;
        while (pos < text_.size() && text_[pos] != '"') pos += text_[pos] == '\\' ? 2 : 1;
        return std::min(pos + 1, text_.size());
    }

    std::string key_text(std::size_t begin, std::size_t end) const {
        std::string_view token = text_.substr(begin, end - begin);
        if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
        auto decoded = json::parse(token);
        return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string(token);
    }

    // On entry `pos` is the value's first byte; on return it is one past its last, the same as the
    // node's exclusive `end`. Blanks after the value are left for the caller to skip.
    Node value(std::size_t& pos) const {
        Node node;
        node.begin = pos;
        const char c = pos < text_.size() ? text_[pos] : '\0';
        if (c == '{') {
            node.kind = Node::Kind::object;
            pos = skip(pos + 1);
            while (pos < text_.size() && text_[pos] != '}') {
                Node::Member m;
                m.key_begin = pos;
                m.key_end = string_end(pos);
                m.key = key_text(m.key_begin, m.key_end);
                pos = skip(m.key_end);
                // The colon is stepped over unchecked, which relies on the text having passed the
                // strict reader.
                pos = skip(pos + 1);  // the colon
                m.value = value(pos);
                node.members.push_back(std::move(m));
                pos = skip(pos);
                if (pos < text_.size() && text_[pos] == ',') pos = skip(pos + 1);
            }
            node.end = std::min(pos + 1, text_.size());
            pos = node.end;
        } else if (c == '[') {
            node.kind = Node::Kind::array;
            pos = skip(pos + 1);
            while (pos < text_.size() && text_[pos] != ']') {
                node.items.push_back(value(pos));
                pos = skip(pos);
                if (pos < text_.size() && text_[pos] == ',') pos = skip(pos + 1);
            }
            node.end = std::min(pos + 1, text_.size());
            pos = node.end;
        } else if (c == '"') {
            node.end = pos = string_end(pos);
        } else {
            // Numbers, true, false and null run up to a blank, a comma or a closing bracket. At
            // the end of the text this gives an empty node.
            while (pos < text_.size() && !is_blank(text_[pos]) && text_[pos] != ',' && text_[pos] != ']' &&
                   text_[pos] != '}')
                ++pos;
            node.end = pos;
        }
        return node;
    }

private:
    std::string_view text_;
};

std::string key_token(std::string_view key) { return json::compact(json::Ordered(std::string(key))); }

}  // namespace

// With duplicate keys the last one wins: for {"a":1,"a":2} the index is 1.
std::optional<std::size_t> Node::member_index(std::string_view key) const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].key == key) found = i;
    return found;
}

// The pointer leads into this node's own members, so it is valid only while the node lives
// unchanged.
const Node* Node::member(std::string_view key) const {
    auto i = member_index(key);
    return i ? &members[*i].value : nullptr;
}

Text::Text(std::string bytes) : bytes_(std::move(bytes)) {}

std::size_t Text::body_offset() const { return std::string_view(bytes_).starts_with(kBom) ? kBom.size() : 0; }

bool Text::blank() const {
    for (std::size_t i = body_offset(); i < bytes_.size(); ++i)
        if (!is_blank(bytes_[i])) return false;
    return true;
}

// Offsets count from the first byte of the text, byte-order mark included, so they can index
// `bytes_` directly.
std::optional<Node> Text::root() const {
    if (blank()) return std::nullopt;
    Locator locator(bytes_);
    std::size_t pos = locator.skip(body_offset());
    return locator.value(pos);
}

std::string_view Text::raw(const Node& node) const {
    return std::string_view(bytes_).substr(node.begin, node.end - node.begin);
}

// The blanks before `pos` when nothing else precedes it on its line, otherwise none. This is how
// the edits tell a member on its own line from one sharing a line, as in { "a": 1 }.
std::optional<std::string> Text::own_line_indent(std::size_t pos) const {
    std::size_t start = pos;
    while (start > 0 && bytes_[start - 1] != '\n') {
        const char c = bytes_[start - 1];
        if (c != ' ' && c != '\t') return std::nullopt;
        --start;
    }
    return bytes_.substr(start, pos - start);
}

std::string Text::line_indent(std::size_t pos) const {
    std::size_t start = bytes_.rfind('\n', pos == 0 ? 0 : pos - 1);
    start = start == std::string::npos ? body_offset() : start + 1;
    // For `pos` 0 the search can match a newline at that very byte, which would put the start past
    // `pos`.
    if (start > pos) start = pos;
    std::size_t end = start;
    while (end < pos && (bytes_[end] == ' ' || bytes_[end] == '\t')) ++end;
    return bytes_.substr(start, end - start);
}

// The first newline decides the line ending, and the root's first member gives the indent unit,
// the layout and the colon spacing. Whatever cannot be read there keeps its default.
Text::Style Text::style() const {
    Style s;
    if (auto nl = bytes_.find('\n'); nl != std::string::npos && nl > 0 && bytes_[nl - 1] == '\r') s.newline = "\r\n";
    auto r = root();
    if (!r || r->kind != Node::Kind::object || r->members.empty()) return s;
    const auto& first = r->members.front();
    if (auto indent = own_line_indent(first.key_begin)) {
        if (!indent->empty()) s.unit = *indent;
    } else {
        s.multiline = false;
    }
    const std::string colon = bytes_.substr(first.key_end, first.value.begin - first.key_end);
    if (colon.find('\n') == std::string::npos && colon.find(':') != std::string::npos) s.colon = colon;
    return s;
}

// `indent` is that of the line the value starts on: children go one unit deeper and the closing
// bracket returns to it. The opening bracket gets no indent, since the caller has already placed
// it.
std::string Text::render(const json::Ordered& value, const std::string& indent, const Style& s) const {
    const bool object = value.is_object();
    if ((!object && !value.is_array()) || value.empty()) return json::compact(value);
    const std::string inner = indent + s.unit;
    std::string out(1, object ? '{' : '[');
    bool first = true;
    const std::string comma = s.colon.ends_with(' ') ? ", " : ",";
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (s.multiline)
            out += (first ? "" : ",") + s.newline + inner;
        else if (!first)
            out += comma;
        first = false;
        if (object) out += key_token(it.key()) + s.colon;
        out += render(*it, inner, s);
    }
    if (s.multiline) out += s.newline + indent;
    out += object ? '}' : ']';
    return out;
}

void Text::set_whole(const json::Ordered& value) {
    // The style has to be read before the bytes it comes from are overwritten.
    const Style s = style();
    bytes_ = bytes_.substr(0, body_offset()) + render(value, "", s) + s.newline;
}

void Text::replace(const Node& node, std::string_view raw) { bytes_.replace(node.begin, node.end - node.begin, raw); }

std::string Text::render_at(const Node& node, const json::Ordered& value) const {
    return render(value, line_indent(node.begin), style());
}

// Replaces everything between the brackets, blanks included. `inner` must already be rendered for
// one unit deeper than the container's line.
void Text::insert_into_empty(const Node& container, const std::string& inner) {
    const Style s = style();
    std::string interior;
    if (s.multiline) {
        const std::string indent = line_indent(container.begin);
        interior = s.newline + indent + s.unit + inner + s.newline + indent;
    } else {
        interior = inner;
    }
    bytes_.replace(container.begin + 1, container.end - container.begin - 2, interior);
}

// The key must be absent, as no lookup is made here.
void Text::insert_member(const Node& object, std::string_view key, const json::Ordered& value) {
    Style s = style();
    if (object.members.empty()) {
        const std::string indent = line_indent(object.begin) + (s.multiline ? s.unit : "");
        insert_into_empty(object, key_token(key) + s.colon + render(value, indent, s));
        return;
    }
    const auto& last = object.members.back();
    const std::string colon = bytes_.substr(last.key_end, last.value.begin - last.key_end);
    // The neighbouring member's colon spacing and layout take precedence over the file's general
    // style.
    if (colon.find('\n') == std::string::npos) s.colon = colon;
    std::string insertion = ",";
    if (auto indent = own_line_indent(last.key_begin)) {
        s.multiline = true;
        insertion += s.newline + *indent + key_token(key) + s.colon + render(value, *indent, s);
    } else {
        s.multiline = false;
        const auto& first = object.members.front();
        // Reuses the gap after the opening brace as the gap after the comma: { "a": 1 } gains ,
        // "b": 2 while {"a":1} gains ,"b":2.
        insertion += bytes_.substr(object.begin + 1, first.key_begin - object.begin - 1);
        insertion += key_token(key) + s.colon + render(value, "", s);
    }
    // Inserting right after the last value leaves the blanks before the closing brace in place.
    bytes_.insert(last.value.end, insertion);
}

void Text::append_item(const Node& array, const json::Ordered& value) {
    Style s = style();
    if (array.items.empty()) {
        const std::string indent = line_indent(array.begin) + (s.multiline ? s.unit : "");
        insert_into_empty(array, render(value, indent, s));
        return;
    }
    const auto& last = array.items.back();
    std::string insertion = ",";
    if (auto indent = own_line_indent(last.begin)) {
        s.multiline = true;
        insertion += s.newline + *indent + render(value, *indent, s);
    } else {
        s.multiline = false;
        insertion += bytes_.substr(array.begin + 1, array.items.front().begin - array.begin - 1);
        insertion += render(value, "", s);
    }
    bytes_.insert(last.end, insertion);
}

// Exactly one comma goes with the member. In {"a":1, "b":2}, removing index 1 erases bytes 6 to 12
// and leaves {"a":1}; removing index 0 erases bytes 1 to 7, so "b" takes the place of "a". A sole
// member leaves {}, and an index out of range changes nothing.
void Text::remove_member(const Node& object, std::size_t index) {
    const auto& m = object.members;
    if (index >= m.size()) return;
    if (m.size() == 1) {
        bytes_.erase(object.begin + 1, object.end - object.begin - 2);
    } else if (index > 0) {
        bytes_.erase(m[index - 1].value.end, m[index].value.end - m[index - 1].value.end);
    } else {
        bytes_.erase(m[0].key_begin, m[1].key_begin - m[0].key_begin);
    }
}

// Follows the same comma rule as remove_member. The item count also comes from the node, so
// removing several items needs a fresh tree each time.
void Text::remove_item(const Node& array, std::size_t index) {
    const auto& v = array.items;
    if (index >= v.size()) return;
    if (v.size() == 1) {
        bytes_.erase(array.begin + 1, array.end - array.begin - 2);
    } else if (index > 0) {
        bytes_.erase(v[index - 1].end, v[index].end - v[index - 1].end);
    } else {
        bytes_.erase(v[0].begin, v[1].begin - v[0].begin);
    }
}

}  // namespace tallyhand::core::json_splice
