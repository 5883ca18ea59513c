#pragma once
// The writers of session rows besides hook events: Claude Code's registry
// reports (busy, waiting and the user's name inside Claude Code), open human
// prompts that hold a row in Attention, the user's own name for a session, and
// sessions found outside the hooks joining the table.
//
// Like the rest of the table these run under the caller's `store` lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "core/registry.hpp"

namespace tallyhand::core {

// A registry report counts while it is younger than this.
inline constexpr std::uint64_t kRegistryFreshMs = 30'000;
// A transcript written more recently than this still belongs to a working turn.
inline constexpr std::uint64_t kTranscriptQuietMs = 2'000;

// Folds one registry report into its session's row. True when the shown
// status or the title changed; false when the session has no row.
bool apply_registry_entry(SessionStore& store, const RegistryEntry& entry);

// One whole registry pass: every entry in order, then every row the pass did
// not mention loses its registry state (its process id and start time stay).
void apply_registry(SessionStore& store, const std::vector<RegistryEntry>& entries);

// Re-derives `busy` from the row's last report and its age; true when the
// shown status changed.
bool refresh_busy(TrackedSession& row, std::uint64_t now);

// Turns a Working row Idle when a fresh report says Claude Code waits and
// nothing newer (hook event, transcript write) says otherwise; true when the
// shown status changed.
bool infer_idle_from_registry(TrackedSession& row, std::uint64_t now);

// A permission prompt or agent question opened for the session.
void push_human_wait(SessionStore& store, const std::string& session_id);
// A prompt withdrawn, expired or decided.
void clear_human_wait(SessionStore& store, const std::string& session_id);
// A question the user answered: the agent goes on working.
void clear_human_wait_answered(SessionStore& store, const std::string& session_id);
// A permission prompt of the session decided in the terminal, as its
// transcript shows at `decided_at`: the tool ran (`ran`) and the session goes
// on working, or it was refused or interrupted and Claude Code waits for the
// person at its own prompt. Sets what the row falls back to once the prompt
// leaves (`clear_human_wait`); a status a later hook event set stands, and so
// does a busy report of the registry newer than the decision.
void note_terminal_decision(SessionStore& store, const std::string& session_id, bool ran, std::uint64_t decided_at);

// Sets (or, with no or a blank name, removes) the user's name for a session,
// also for a session that has no row yet.
void set_custom_name(SessionStore& store, const std::string& session_id, const std::optional<std::string>& name);

// Adds a row for a session found outside the hooks, unless it is tracked
// already or has ended. `title_text` is a title text the caller found for it (may be
// empty); `time` is when the session was last seen active.
void adopt_session(SessionStore& store, const std::string& session_id, std::optional<std::string> cwd,
                   std::optional<std::string> transcript_path, Status status, std::string_view title_text,
                   std::uint64_t time);

}  // namespace tallyhand::core
