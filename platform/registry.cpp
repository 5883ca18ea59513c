/*
 * Keeps a registry tree in memory and converts between single arguments and Windows command-line
 * text. Key paths go through split_key_path first, and names are lower-cased before a lookup, so
 * spelling in another ASCII case finds the same node. create_key makes missing levels, while
 * set_string, reading and deletion work on levels that exist. The tree holds no lock, so threads
 * sharing one must take turns.
 */
#include "platform/registry.hpp"

#include "core/common/text.hpp"

namespace tallyhand::platform {

Result<std::vector<std::string>> split_key_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto end = path.find('\\', start);
        std::string_view part =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty path and a leading, trailing or doubled backslash each give an empty part and
        // fail here. A successful result thus has at least one part, which delete_tree relies on
        // when it takes `end() - 1`.
        if (part.empty()) return err("The registry path \"" + std::string(path) + "\" is not valid.");
        parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

const MemoryHive::Node* MemoryHive::find(const std::vector<std::string>& parts) const {
    const Node* n = &root_;
    for (const auto& p : parts) {
        auto it = n->children.find(text::ascii_lower(p));
        if (it == n->children.end()) return nullptr;
        n = &it->second;
    }
    return n;
}

Result<void> MemoryHive::create_key(std::string_view path) {
    auto parts = split_key_path(path);
    if (!parts) return err(parts.error());
    Node* n = &root_;
    for (const auto& p : *parts) {
        auto& child = n->children[text::ascii_lower(p)];
        if (child.name.empty()) child.name = p;
        n = &child;
    }
    return {};
}

Result<void> MemoryHive::set_string(std::string_view key, std::string_view name, std::string_view value) {
    auto parts = split_key_path(key);
    if (!parts) return err(parts.error());
    // The cast is allowed because this method is not const and the tree belongs to the hive;
    // find() is const so that the readers can share it.
    Node* n = const_cast<Node*>(find(*parts));
    if (!n) return err("The registry key \"" + std::string(key) + "\" does not exist.");
    n->values[text::ascii_lower(name)] = std::string(value);
    return {};
}

std::optional<std::string> MemoryHive::get_string(std::string_view key, std::string_view name) const {
    auto parts = split_key_path(key);
    if (!parts) return std::nullopt;
    const Node* n = find(*parts);
    if (!n) return std::nullopt;
    auto it = n->values.find(text::ascii_lower(name));
    if (it == n->values.end()) return std::nullopt;
    return it->second;
}

bool MemoryHive::has_key(std::string_view path) const {
    auto parts = split_key_path(path);
    return parts && find(*parts) != nullptr;
}

Result<DeleteOutcome> MemoryHive::delete_tree(std::string_view path) {
    auto parts = split_key_path(path);
    if (!parts) return err(parts.error());
    std::vector<std::string> parent_parts(parts->begin(), parts->end() - 1);
    Node* parent = parent_parts.empty() ? &root_ : const_cast<Node*>(find(parent_parts));
    // A missing parent and a missing key give the same outcome; an error is kept for a malformed
    // path.
    if (!parent || parent->children.erase(text::ascii_lower(parts->back())) == 0) return DeleteOutcome::not_found;
    return DeleteOutcome::deleted;
}

std::string quote_command_arg(std::string_view arg) {
    std::string out = "\"";
    // Backslashes copied since the last other character. With one before a mark, two more are
    // added, and parse_open_command reads the three back as one backslash and a literal mark.
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            out += c;
            continue;
        }
        // Backslashes are plain text unless a quotation mark follows them:
        // then they are doubled, and the mark itself takes one more.
        if (c == '"') out.append(slashes + 1, '\\');
        slashes = 0;
        out += c;
    }
    // The closing mark must not be taken for an escaped one.
    out.append(slashes, '\\');
    out += '"';
    return out;
}

Result<std::vector<std::string>> parse_open_command(std::string_view command) {
    std::vector<std::string> args;
    std::string cur;
    // `have` tells an empty argument written as "" from the gap between blanks, so a run of blanks
    // adds nothing.
    bool in_quotes = false, have = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '\\') {
            std::size_t n = 0;
            while (i + n < command.size() && command[i + n] == '\\') ++n;
            if (i + n < command.size() && command[i + n] == '"') {
                // 2k backslashes and a mark: k backslashes, and the mark
                // quotes; 2k+1: k backslashes and the mark as text.
                cur.append(n / 2, '\\');
                if (n % 2 == 1) {
                    cur += '"';
                    i += n;  // past the mark
                } else {
                    i += n - 1;  // the mark is read next
                }
            } else {
                cur.append(n, '\\');
                i += n - 1;
            }
            have = true;
        } else if (c == '"') {
            in_quotes = !in_quotes;
            have = true;
        } else if ((c == ' ' || c == '\t') && !in_quotes) {
            // Compared after the quotes are resolved, so %1 matches quoted or bare, but not as
            // part of a longer argument.
            if (have) args.push_back(cur == "%1" ? "%u" : cur);
            cur.clear();
            have = false;
        } else {
            cur += c;
            have = true;
        }
    }
    if (in_quotes) return err("The link handler command has an unclosed quotation mark.");
    if (have) args.push_back(cur == "%1" ? "%u" : cur);
    if (args.empty() || args[0].empty()) return err("The link handler command names no program.");
    return args;
}

}  // namespace tallyhand::platform
