#pragma once
// Token usage from Claude Code transcripts. Transcripts grow to hundreds of
// megabytes and are looked at after every hook event, so each one is read
// incrementally from a remembered offset, every read is bounded, and a file
// that shrinks or jumps is re-read only at its tail.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/read_mark.hpp"

namespace tallyhand::disk {
class DiskInterface;
class ReadableFile;
}  // namespace tallyhand::disk

namespace tallyhand::core {

namespace fs = std::filesystem;

// Incremental reading state of one transcript file.
struct TranscriptUsage {
    std::optional<std::string> model;
    std::optional<std::string> last_text;
    std::uint64_t offset = 0;  // end of the last complete line consumed
    std::uint64_t last_input_tokens = 0;
    std::uint64_t last_cache_read_tokens = 0;
    std::uint64_t last_cache_creation_tokens = 0;
    std::uint64_t total_tokens = 0;  // output + input + cache creation, saturating
    bool approximate = false;        // part of the file was skipped or re-read
    bool has_usage = false;
    bool usage_warned = false;
    // The file's size and time when it was last opened: a pass that finds
    // them unchanged opens nothing.
    std::optional<std::pair<std::uint64_t, std::int64_t>> read_as;
    // The bytes before `offset` as they were read (`read_from`): a file that
    // holds others there now is taken as one that shrank.
    ReadMark mark;

    // input + cache read + cache creation of the latest record, saturating.
    std::uint64_t context_tokens() const;
};

// A session's usage: its own transcript and up to 64 subagent transcripts.
struct SessionUsage {
    TranscriptUsage main;
    std::map<fs::path, TranscriptUsage> sidechains;
    bool sidechain_cap_warned = false;
};

inline constexpr std::uint64_t kMaxReadBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kTailBytes = 512 * 1024;
inline constexpr int kSidechainMaxDepth = 8;
inline constexpr std::size_t kSidechainCap = 64;

// A sidechain transcript found on disk and its last-write time.
struct SidechainFile {
    fs::path path;
    std::int64_t written_ns = 0;
};

// Never fails: any file-system error leaves `state` as it was. A file found
// replaced or rewritten (`read_from`) is read as one that shrank. Transcripts
// are looked at and read, and the sidechain folders listed, through `disk`.
void update_transcript_usage(const disk::DiskInterface& disk, TranscriptUsage& state, const fs::path& transcript);
void session_usage(const disk::DiskInterface& disk, SessionUsage& state, const fs::path& main_transcript);
void collect_sidechain_transcripts(const disk::DiskInterface& disk, const fs::path& folder,
                                   std::vector<SidechainFile>& out, int depth);
// 999, 1.5k, 1000k, 12.3M.
std::string format_tokens(std::uint64_t count);

}  // namespace tallyhand::core
