#pragma once
// An in-memory current-user registry with per-path failure injection and a
// record of every write.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.hpp"

namespace tallyhand::platform::fake {

class FakeRegistry final : public Registry {
public:
    // Operations on these key paths (compared without ASCII case) fail with
    // `error_text`: creating, setting a value on, or deleting the key.
    std::set<std::string> fail_create, fail_set, fail_delete;
    std::string error_text = "Access is denied. (os error 5)";
    std::vector<std::string> writes;  // "create <key>", "set <key> <name>=<value>", "delete <key>"

    Result<void> create_key(std::string_view path) override;
    Result<void> set_string(std::string_view key, std::string_view name, std::string_view value) override;
    std::optional<std::string> get_string(std::string_view key, std::string_view name) const override;
    Result<DeleteOutcome> delete_tree(std::string_view path) override;
    bool has_key(std::string_view path) const;

private:
    bool listed(const std::set<std::string>& set, std::string_view path) const;
    mutable std::mutex mu_;
    MemoryHive hive_;
};

}  // namespace tallyhand::platform::fake
