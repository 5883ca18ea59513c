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
    if (!parent || parent->children.erase(text::ascii_lower(parts->back())) == 0) return DeleteOutcome::not_found;
    return DeleteOutcome::deleted;
}

Result<std::vector<std::string>> parse_open_command(std::string_view command) {
    std::vector<std::string> args;
    std::string cur;
    bool in_quotes = false, have = false;
    for (char c : command) {
        if (c == '"') {
            in_quotes = !in_quotes;
            have = true;
        } else if (c == ' ' && !in_quotes) {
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
