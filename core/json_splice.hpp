#pragma once
// Edits to a JSON text that someone else wrote by hand: a value is added,
// replaced or removed by splicing its bytes, so everything around it keeps
// its order, indentation, line endings, escapes and number spellings. New
// values are written in the style found in the text (indent unit, line
// ending, the spacing after a key's colon), and a removal takes away exactly
// the bytes an insertion of the same value at the same place would have
// added, so adding and then removing a value gives the text back unchanged.
//
// The text must already have passed the strict reader (`json::parse`); the
// locating parser below trusts it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json_fwd.hpp"

namespace tallyhand::core::json_splice {

// Where one value lies in the text, with its members or items.
struct Node {
    enum class Kind { object, array, scalar };
    struct Member;

    Kind kind = Kind::scalar;
    std::size_t begin = 0;        // first byte of the value
    std::size_t end = 0;          // one past its last byte
    std::vector<Member> members;  // objects, in the text's order
    std::vector<Node> items;      // arrays

    // The last member with this key (the one a reader keeps), if any.
    std::optional<std::size_t> member_index(std::string_view key) const;
    const Node* member(std::string_view key) const;
};

struct Node::Member {
    std::string key;  // decoded
    std::size_t key_begin = 0;
    std::size_t key_end = 0;
    Node value;
};

class Text {
public:
    explicit Text(std::string bytes);

    const std::string& bytes() const { return bytes_; }
    // No value at all: empty, blank, or only a byte-order mark.
    bool blank() const;
    // The located root value; none for a blank text. Every edit moves the
    // bytes, so a node is good until the next edit only.
    std::optional<Node> root() const;
    // The value's bytes as written.
    std::string_view raw(const Node& node) const;

    // A blank text becomes `value` and a line ending.
    void set_whole(const json::Ordered& value);
    void replace(const Node& node, std::string_view raw);
    // `value` written where `node` sits, in the text's style.
    std::string render_at(const Node& node, const json::Ordered& value) const;
    // Appends a member to an object (after its last member).
    void insert_member(const Node& object, std::string_view key, const json::Ordered& value);
    // Appends an item to an array.
    void append_item(const Node& array, const json::Ordered& value);
    void remove_member(const Node& object, std::size_t index);
    void remove_item(const Node& array, std::size_t index);

private:
    struct Style {
        std::string newline = "\n";
        std::string unit = "  ";
        std::string colon = ": ";
        bool multiline = true;
    };
    Style style() const;
    std::size_t body_offset() const;
    // The blanks that start the line holding `pos`, when only blanks precede
    // `pos` on it.
    std::optional<std::string> own_line_indent(std::size_t pos) const;
    std::string line_indent(std::size_t pos) const;
    std::string render(const json::Ordered& value, const std::string& indent, const Style& style) const;
    void insert_into_empty(const Node& container, const std::string& inner);

    std::string bytes_;
};

}  // namespace tallyhand::core::json_splice
