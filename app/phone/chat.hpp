#pragma once
// A session's conversation as a chat, read from its Claude Code transcript:
// the user's prompts, the assistant's texts and one line per tool call.
// The tail is read in growing windows (512 KiB up to 16 MiB) so a transcript
// of any size costs at most six reads; a followed transcript is read only
// for the bytes appended since the last look, and a line whose line feed has
// not arrived yet waits in `pending` until it has.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json_fwd.hpp"
#include "core/common/result.hpp"

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::app::phone {

struct ChatEntry {
    std::string kind;  // "user", "assistant" or "tool"
    std::string text;  // never empty
    std::optional<std::string> at;
    bool operator==(const ChatEntry&) const = default;
};

struct PromptEntry {
    std::string id;
    std::string text;
    std::optional<std::string> at;
    bool operator==(const PromptEntry&) const = default;
};

inline constexpr std::size_t kChatTextMax = 100'000;
inline constexpr std::size_t kToolTextMax = 300;
inline constexpr std::uint64_t kChatWindowMin = 524'288;     // 512 KiB
inline constexpr std::uint64_t kChatWindowMax = 16'777'216;  // 16 MiB
inline constexpr std::size_t kChatEntriesWanted = 200;

// Trimmed; longer than `limit` characters: the first `limit` and "…".
std::string clip_chat_text(std::string_view text, std::size_t limit);
// Drops the pasted-content tags, keeping the pasted text between them.
std::string fold_pasted_content(std::string_view text);
// One line for a tool_use block.
std::string summarize_tool_use(const json::Value& block);
// The entries of one transcript line (without its line feed).
std::vector<ChatEntry> parse_chat_line(std::string_view line);

struct ChatTail {
    std::vector<ChatEntry> entries;
    std::uint64_t start = 0;  // offset of the first line returned; 0 when the file's start was reached
};
// The entries of the last complete lines ending at or before `before`.
Result<ChatTail> read_chat_tail(const disk::DiskInterface& disk, const std::filesystem::path& path,
                                std::uint64_t before);

struct ChatView {
    ChatTail tail;
    std::uint64_t follow_offset = 0;  // just past the last line feed
};
// The open: the tail up to the end of the last complete line.
Result<ChatView> load_chat_view(const disk::DiskInterface& disk, const std::filesystem::path& path);
// "more": the entries before `before`.
Result<ChatTail> load_older_chat(const disk::DiskInterface& disk, const std::filesystem::path& path,
                                 std::uint64_t before);

// Joins `bytes` to `pending` and gives the entries of every line now
// complete; what follows the last line feed stays pending.
std::vector<ChatEntry> read_chat_appended(std::string& pending, std::string_view bytes);

// The latest user prompts of these sessions (ids without a transcript are
// skipped), newest first, at most 200.
std::vector<PromptEntry> load_prompts(
    const disk::DiskInterface& disk, const std::vector<std::string>& ids,
    const std::function<std::optional<std::filesystem::path>(const std::string&)>& transcript_for_session);

// [{"at"?, "kind", "text"}] in list order.
json::Value chat_entries_json(const std::vector<ChatEntry>& entries);
json::Value prompt_entries_json(const std::vector<PromptEntry>& entries);

}  // namespace tallyhand::app::phone
