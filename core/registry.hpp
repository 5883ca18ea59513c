#pragma once
// Claude Code's folder and its session registry: one small JSON file per
// running session, written by several Claude Code versions under several key
// names. Every call reads the file system afresh; nothing is cached.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"  // Status

namespace tallyhand {
class Environment;
}

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::core {

namespace fs = std::filesystem;

struct RegistryEntry {
    std::optional<std::uint64_t> started_at;  // Unix ms
    std::optional<std::uint64_t> updated_at;  // Unix ms
    // When `status` last changed (Unix ms); none where Claude Code does not say.
    std::optional<std::uint64_t> status_updated_at;
    std::string session_id;  // never empty
    std::optional<std::string> cwd;
    std::optional<std::string> name;
    std::optional<std::string> name_source;
    std::optional<std::string> status;
    std::optional<std::string> kind;
    std::optional<std::string> entrypoint;
    std::optional<std::uint32_t> pid;  // never 0
    // When the process started, as the process listing counts it (clock ticks
    // since boot here): with the pid it names one process, so a pid handed to
    // another program since is told apart.
    std::optional<std::uint64_t> proc_start;

    bool operator==(const RegistryEntry&) const = default;
};

// Claude Code's folder, for everything read or written there (hooks, status
// line, registry, transcripts, history, skills): TALLYHAND_CLAUDE_DIR (as is),
// else CLAUDE_CONFIG_DIR (as is), else USERPROFILE/.claude, else HOME/.claude.
std::optional<fs::path> claude_dir(const Environment& env);
// Claude Code's user configuration `.claude.json` (its MCP entries), where
// Claude Code itself keeps it: in CLAUDE_CONFIG_DIR when that is set, else in
// the home folder (USERPROFILE, else HOME).
std::optional<fs::path> claude_user_config(const Environment& env);
// TALLYHAND_SESSIONS_DIR (as is), else claude_dir(env)/sessions.
std::optional<fs::path> registry_dir(const Environment& env);

// Every "*.json" file of the folder (a link followed) in path order, listed
// and read through `disk`; bad files are skipped.
std::vector<RegistryEntry> load_registry(const disk::DiskInterface& disk, const fs::path& folder);
// One registry file read through `disk`; none when it cannot be read or
// holds no session.
std::optional<RegistryEntry> read_registry_file(const disk::DiskInterface& disk, const fs::path& path);
// Whether the process an entry names runs Claude Code now: its pid, and the
// process that started when the entry says, where it says.
using EntryRuns = std::function<bool(const RegistryEntry&)>;

// One entry per session, each at the place of its session's first file.
// Claude Code leaves its file behind when it is killed, and a resume of the
// conversation writes another under the new pid: the entry whose process
// runs speaks for the session, so a leftover never makes a running session
// look ended. Among several that run, or none, the latest report decides
// (then the later file).
std::vector<RegistryEntry> one_entry_per_session(const std::vector<RegistryEntry>& entries, const EntryRuns& runs);

// The entry of `session_id` whose process runs, if any (the latest report
// among several).
std::optional<RegistryEntry> running_entry_of(const std::vector<RegistryEntry>& entries, std::string_view session_id,
                                              const EntryRuns& runs);

// Drops entries whose last known time lies before `cutoff_ms`; untimed entries stay.
std::vector<RegistryEntry> drop_stale_registry_entries(std::vector<RegistryEntry> entries, std::uint64_t cutoff_ms);
// "busy" (any case, trimmed) -> Working; anything else or nothing -> Idle.
Status registry_status(const std::optional<std::string>& status);
// claude, node or bun, with or without ".exe", in any case.
bool is_claude_process_name(std::string_view image_name);

}  // namespace tallyhand::core
