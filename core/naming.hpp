#pragma once
// Session titles and project labels.
//
// The texts that could name a session (a user's name, a registry name, a hook
// title, prompts) are often raw prompts full of Claude Code's own markup. These
// pure functions turn such a text into a short readable title or reject it,
// clean titles for display, read the first and the latest prompt and the
// working folder from a transcript, and derive the project label shown beside every session.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::core {

inline constexpr std::size_t kTitleGraphemes = 60;
inline constexpr std::size_t kTranscriptLinesRead = 400;
// The longest transcript line read; a longer one is passed over unread.
inline constexpr std::size_t kTranscriptLineBytes = 1024 * 1024;
inline constexpr std::string_view kNoTitle = "(no title)";
inline constexpr std::string_view kUnknownProject = "(unknown)";
inline constexpr std::string_view kEllipsis = "\u2026";

// The title a candidate text yields, not yet cleaned: rename lines, scheduled
// tasks, slash commands, or the text after leading markup blocks. None when the
// text yields nothing.
std::optional<std::string> title_from_text(std::string_view text);

// Display form: bidirectional controls removed, white-space runs collapsed to
// one space, at most 60 grapheme clusters.
std::string clean_title(std::string_view text);

// Whether a user-side text is one Claude Code writes itself when the person
// stops it ("[Request interrupted by user]", "… for tool use]"), not a prompt.
bool is_interruption_text(std::string_view text);

// The text without the bidirectional embedding, override and isolate controls,
// which could reorder what the user reads around the title.
std::string strip_control_chars(std::string_view text);

// At most `limit` grapheme clusters: the first `limit` - 1 with trailing white
// space removed and "…" appended when the text is longer.
std::string truncate_graphemes(std::string_view text, std::size_t limit);

// The first candidate that yields a title, cleaned; "(no title)" when none does.
std::string pick_title(const std::optional<std::string>& a, const std::optional<std::string>& b = std::nullopt,
                       const std::optional<std::string>& c = std::nullopt);

// The first user prompt within a transcript's first 400 lines, raw (it may
// still carry markup).
std::optional<std::string> first_prompt_from_transcript(const disk::DiskInterface& disk,
                                                        const std::filesystem::path& transcript);

// A transcript as it was when it was read for its latest prompt.
struct TranscriptStamp {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;

    bool operator==(const TranscriptStamp&) const = default;
};

// What one read of a transcript for its latest prompt found.
struct TranscriptLook {
    TranscriptStamp stamp;
    std::optional<std::string> prompt;
};

// How much of a transcript's end is read for its latest prompt.
inline constexpr std::uint64_t kLatestPromptReadBytes = std::uint64_t{32} << 20;

// The latest prompt the user typed, raw: the text of the transcript's last
// user line that the hook would take as a prompt (not a tool result, a meta or
// compaction line, nor a text that opens with markup, such as a command's
// output), looked for within the file's last `kLatestPromptReadBytes`. A
// session's title follows its latest prompt while it runs; this gives the same
// title to a session found in its transcript after a restart.
std::optional<std::string> latest_prompt_from_transcript(const disk::DiskInterface& disk,
                                                         const std::filesystem::path& transcript);

// The latest prompt of the transcript at `path`, with the file's size and
// time as it was read. None when it cannot be opened, or when it is still the
// file `promptless` describes, which was found to hold no prompt: a row
// without a prompt would otherwise read its whole transcript's end again at
// each of its events.
std::optional<TranscriptLook> look_for_latest_prompt(const disk::DiskInterface& disk, const std::string& path,
                                                     const std::optional<TranscriptStamp>& promptless);

// The first non-blank top-level "cwd" within a transcript's first 400 lines.
std::optional<std::string> cwd_from_transcript(const disk::DiskInterface& disk,
                                               const std::filesystem::path& transcript);

// The folder's last component as written; "(unknown)" without one.
std::string project_label(const std::optional<std::string>& folder);

}  // namespace tallyhand::core
