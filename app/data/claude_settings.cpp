#include "app/data/claude_settings.hpp"

#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "core/registry.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

std::optional<fs::path> claude_settings_json_path(const Environment& env) {
    auto dir = core::claude_dir(env);
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

bool hooks_present(const disk::DiskInterface& disk, const std::optional<fs::path>& claude_settings) {
    if (!claude_settings) return false;
    auto root = core::read_settings(disk, *claude_settings);
    return root && core::has_our_hook_entries(*root);
}

}  // namespace tallyhand::app
