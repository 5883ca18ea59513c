#pragma once
// The tick's upkeep of the application's own queues and folders: agent
// questions past their deadline, permission prompts nobody answered within
// 90 s, the caps of the spool and quarantine folders with the sweep of stray
// spool files, and the one-time check of closed sessions' titles against their
// transcripts (spread over ticks so a long closed list never stalls ingest).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/shared/records.hpp"
#include "core/common/json.hpp"
#include "core/common/result.hpp"

namespace tallyhand::app {

struct SharedCtx;
struct TickServices;

inline constexpr std::size_t kSpoolCap = 5'000;
inline constexpr std::size_t kQuarantineCap = 1'000;
inline constexpr std::uint64_t kStrayFileAgeMs = 60'000;

void expire_asks(SharedCtx& ctx, const TickServices& s);
void expire_perms(SharedCtx& ctx, const TickServices& s);
// Permission prompts of the sessions' own agents whose tool use has its
// result in the session's transcript: decided in the terminal (for a Claude
// Code whose registry does not tell the dialog closed, settled_prompts.hpp).
// They leave as answered in the terminal (`TickServices::drop_perms_claude_left`),
// and the row takes what the result says: working when the tool ran, idle
// when it was refused or interrupted.
void drop_perms_decided_in_terminal(SharedCtx& ctx, const TickServices& s);

// How the person decided a prompt in the terminal.
struct TerminalDecision {
    bool ran = false;             // neither refused nor interrupted
    std::uint64_t at_ms = 0;      // when Claude Code wrote it
};
// What a transcript's lines say of a prompt for `tool_name` with exactly
// `tool_input` whose hook asked at `asked_at_ms`: whether they hold such a use,
// and the decision, a result of such a use that Claude Code wrote at or after
// that time. A result written before it belongs to an earlier run of the same
// command, and a result without a time may; neither decides the prompt.
struct TranscriptLook {
    bool use_seen = false;
    std::optional<TerminalDecision> decided;
};
TranscriptLook look_in_transcript(std::string_view transcript, std::string_view tool_name,
                                  const json::Value& tool_input, std::uint64_t asked_at_ms);
// The decision alone; none: the transcript does not show it decided.
std::optional<TerminalDecision> decided_in_terminal(std::string_view transcript, std::string_view tool_name,
                                                    const json::Value& tool_input, std::uint64_t asked_at_ms);

// How much of a transcript's end the check first reads; it reads further back
// (four times as much each time, up to `kDecidedReadMax`) while what it read
// holds no use of the tool with the prompt's input, so a use whose own line is
// larger than the tail (a long file written) is still found.
inline constexpr std::uint64_t kDecidedTailBytes = 256 * 1024;
inline constexpr std::uint64_t kDecidedReadMax = 8 * 1024 * 1024;
// The decision on one open prompt by its session's transcript, read through
// the context's disk; none when it does not show one.
std::optional<TerminalDecision> transcript_decision(SharedCtx& ctx, const std::string& session_id,
                                                    std::string_view tool_name, std::string_view tool_input,
                                                    std::uint64_t asked_at_ms);
void cap_spool_folders(SharedCtx& ctx, const TickServices& s);
// Moves non-JSON files of the spool at least 60 s old into quarantine; the
// number moved. A missing spool folder gives 0.
Result<std::uint64_t, std::error_code> sweep_stray_spool_files(SharedCtx& ctx, const std::filesystem::path& spool,
                                                               const std::filesystem::path& quarantine,
                                                               std::uint64_t now_ms);
// Checks closed records' titles until `budget_ms` of the steady clock has
// passed; the rest waits for the next tick.
void check_closed_titles(SharedCtx& ctx, const TickServices& s, std::uint64_t budget_ms);

}  // namespace tallyhand::app
