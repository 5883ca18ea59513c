/*
 * Works out from the environment and the disk where Claude Code keeps its settings and whether our
 * hooks are in them, holding no state of its own.
 */
#include "app/data/claude_settings.hpp"

#include "core/common/disk_interface.hpp"
#include "core/common/echo.hpp"
#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "core/registry.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

std::optional<std::string> claude_folder_refusal(const Environment& env) {
    auto v = env.non_empty("CLAUDE_CONFIG_DIR");
    // A relative value such as "conf" would mean /a/conf to a session in /a and /b/conf to one in
    // /b.
    if (!v || fs::path(*v).is_absolute()) return std::nullopt;
    return "Tallyhand needs CLAUDE_CONFIG_DIR to be a full path, not \"" + text::echo_value(*v) +
           "\": Claude Code reads a relative one from each session's own folder, so Tallyhand could not find its "
           "settings, sessions and transcripts.";
}

std::optional<fs::path> claude_settings_json_path(const Environment& env) {
    auto dir = core::claude_dir(env);
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

bool hooks_present(const disk::DiskInterface& disk, const std::optional<fs::path>& claude_settings) {
    if (!claude_settings) return false;
    auto root = core::read_settings(disk, *claude_settings);
    // Unreadable settings and settings without our entries both give false.
    return root && core::has_our_hook_entries(*root);
}

}  // namespace tallyhand::app
