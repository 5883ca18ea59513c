#pragma once
// The registry on this machine: the link scheme as a freedesktop URL handler,
// everything else in memory.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/registry.hpp"
#include "platform/linux/xdg.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::platform {

// This machine: the link scheme maps onto a freedesktop URL handler (a desktop
// entry with MimeType x-scheme-handler/<scheme>, made the default in
// mimeapps.list) whenever a scheme key's "shell\open\command" default value is
// written; deleting the scheme key removes both again. Everything else lives in
// an in-memory hive for the life of the process, its writes logged at debug.
class LinuxRegistry final : public Registry {
public:
    explicit LinuxRegistry(xdg::Dirs dirs);
    Result<void> create_key(std::string_view path) override;
    Result<void> set_string(std::string_view key, std::string_view name, std::string_view value) override;
    std::optional<std::string> get_string(std::string_view key, std::string_view name) const override;
    Result<DeleteOutcome> delete_tree(std::string_view path) override;

    std::filesystem::path handler_entry_path(std::string_view scheme) const;
    std::filesystem::path mimeapps_path() const;

private:
    Result<void> install_handler(const std::string& scheme, std::string_view command);
    Result<void> remove_handler(const std::string& scheme);
    xdg::Dirs dirs_;
    mutable Mutex<MemoryHive> hive_;
};

}  // namespace tallyhand::platform
