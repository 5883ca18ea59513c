#pragma once
// The current user's registry: the toast identity and the link scheme are
// written there at every start, and the toast identity is removed on uninstall.
// Key paths are backslash-separated ("Software\Classes\tallyhand") and compared
// without regard to ASCII case, like the registry does. An empty value name is
// the key's default value.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform {

enum class DeleteOutcome { deleted, not_found };

class Registry {
public:
    virtual ~Registry() = default;
    // Creates the key and any missing parents; an existing key is success.
    virtual Result<void> create_key(std::string_view path) = 0;
    // Sets a text value on an existing key, replacing what was there.
    virtual Result<void> set_string(std::string_view key, std::string_view name, std::string_view value) = 0;
    virtual std::optional<std::string> get_string(std::string_view key, std::string_view name) const = 0;
    // Deletes the key with everything under it.
    virtual Result<DeleteOutcome> delete_tree(std::string_view path) = 0;
};

// Splits and checks a key path: no empty components.
Result<std::vector<std::string>> split_key_path(std::string_view path);

// A registry kept in memory: the tree the other implementations build on.
class MemoryHive {
public:
    Result<void> create_key(std::string_view path);
    Result<void> set_string(std::string_view key, std::string_view name, std::string_view value);
    std::optional<std::string> get_string(std::string_view key, std::string_view name) const;
    Result<DeleteOutcome> delete_tree(std::string_view path);
    bool has_key(std::string_view path) const;

private:
    struct Node {
        std::string name;                           // as first written
        std::map<std::string, Node> children;       // by lower-cased name
        std::map<std::string, std::string> values;  // by lower-cased name
    };
    const Node* find(const std::vector<std::string>& parts) const;
    Node root_;
};

// One argument of a command line as Windows programs read theirs: in double
// quotes, a quotation mark inside escaped with a backslash, and backslashes
// doubled where a quotation mark follows them (the closing one too).
std::string quote_command_arg(std::string_view arg);

// Reads a command line as the registry's open command holds it, by the same
// rules: blank-separated arguments, double quotes grouping blanks, backslashes
// escaping a quotation mark. "%1" becomes the "%u" field code.
Result<std::vector<std::string>> parse_open_command(std::string_view command);

}  // namespace tallyhand::platform
