#pragma once
// Finding a session's transcript when the hooks never said where it is, and
// keeping each session's AI title (Claude Code's own `aiTitle`) current.
//
// A session adopted from Claude Code's registry has no transcript path. Its
// transcript is `<session id>.jsonl` in one of the project folders directly
// inside Claude Code's `projects` folder; each id is searched for once per run.
// The AI title is re-read only when a transcript's modification time changes,
// and then only from the last 128 KiB, scanned backwards for the key.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/disk_interface.hpp"

namespace tallyhand::app {

struct SharedCtx;

inline constexpr std::uint64_t kAiTitleTailBytes = 131'072;

// `<id>.jsonl` in the first entry of `projects` (in listing order) that holds
// it as a regular file; one level only.
std::optional<std::filesystem::path> scan_projects_for_transcript(const disk::DiskInterface& disk,
                                                                  const std::filesystem::path& projects,
                                                                  std::string_view session_id);

// The same search for a valid session id below `claude_dir`/projects, with no
// memory of earlier searches.
std::optional<std::filesystem::path> transcript_path_for_id(const disk::DiskInterface& disk,
                                                            const std::optional<std::filesystem::path>& claude_dir,
                                                            std::string_view session_id);

// A file's last-write time in whole Unix milliseconds; none when its facts
// cannot be read or it lies before 1970.
std::optional<std::uint64_t> file_mtime_ms(const disk::DiskInterface& disk, const std::filesystem::path& path);

// The latest non-blank `"aiTitle": "…"` value in the bytes (searched from the
// end; a value that is broken, unterminated or blank gives way to an earlier
// one), trimmed.
std::optional<std::string> latest_ai_title(std::string_view bytes);

// Fills missing transcript paths (each id searched once per run), then
// refreshes the AI titles of transcripts whose modification time changed.
void find_transcript(SharedCtx& ctx, const std::optional<std::filesystem::path>& claude_dir);

}  // namespace tallyhand::app
