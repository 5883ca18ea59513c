#pragma once
// What takes a permission prompt off the page when nobody answered it in
// Tallyhand: only the prompt's own evidence that Claude Code stopped waiting
// for it. With Claude Code 2.1:
//   - Its hook ended. Claude Code ends the waiting hook when the person
//     presses Esc or No in the terminal, stops the background agents or ends
//     the session, and the hook ends by itself once its wait runs out or
//     Claude Code is gone; every way out takes its request back out of
//     `perms`. A request gone is a prompt nobody here can answer any more, so
//     it leaves at once.
//   - The terminal closed the dialog (the session's own agent only). Yes in
//     the terminal leaves the hook waiting, but Claude Code's registry file of
//     the session stops saying "waiting" the moment its dialog closes. A
//     background agent's prompt shows in the terminal only after its hook has
//     given up, so for it the registry says nothing.
//   - The prompt's tool use has its result in the transcript (the tick's look,
//     housekeeping.hpp), for a Claude Code that keeps no registry.
// The session's other events say nothing of a prompt: its Stop and its next
// prompt come while its background agents' prompts wait, and a message typed
// while the dialog is open is queued with a prompt event of its own. Where
// nothing shows, the prompt stays: the terminal can still answer, and the
// hook's own end clears it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/housekeeping.hpp"
#include "app/shared/records.hpp"
#include "core/common/clock.hpp"
#include "core/registry.hpp"

namespace tallyhand::app {

struct SharedCtx;
struct TickServices;

// How long the registry must have said something other than "waiting" before
// it counts: the status may pass through "busy" between two dialogs.
inline constexpr std::uint64_t kDialogClosedHoldMs = 1'000;

// Whether, by the session's registry entry, the terminal closed the dialog of
// a prompt of `session_id` whose hook asked at `asked_at_ms`: the entry
// belongs to that session and has said something other than "waiting" since a
// time after the hook asked and at least `hold_ms` before `now_ms`. The
// program may pick the request up later than the person answers (a brisk
// Yes, an Enter typed ahead): the hook's time is the fair reference. How: the tool runs
// when the entry says "busy". None when the entry does not show it.
std::optional<TerminalDecision> dialog_closed(const core::RegistryEntry& entry, std::string_view session_id,
                                              std::uint64_t asked_at_ms, std::uint64_t now_ms, std::uint64_t hold_ms);

// How long a row held for a prompt whose hook ended waits for word of how
// the dialog closed before it lets go.
inline constexpr std::uint64_t kHeldRowWordMs = 10'000;

// The rows that go on waiting for the person after a prompt of the session's
// own agent left as its hook ended, until Claude Code's registry entry or
// transcript says how the dialog closed. Claude Code ends the hook and writes
// both at about the same moment, and on a busy machine the hook's end may be
// seen first: the row must not show, even for a moment, the work it showed
// before the prompt came. A row lets go once the word comes, once the session
// sends a status-setting event or is gone or dead, or after
// `kHeldRowWordMs`.
struct HeldRows {
    struct Held {
        std::string session;
        std::string tool;
        std::string input;
        std::uint64_t asked_at = 0;
        std::uint64_t ended_at = 0;  // when the hook's end was seen (wall ms)
        // The same moment by the steady clock, which the limit counts from: a
        // wall clock set back must not hold the row for as long again.
        std::uint64_t ended_steady_ms = 0;
    };
    std::vector<Held> held;
};

// Whether the terminal has answered `p` already, by what the look at open
// prompts goes by (the session's registry entry, else its transcript): asked
// when the person answers it from a page or a phone. A dialog that closed
// less than `kDialogClosedHoldMs` ago is asked about again once the hold is
// over (`sleep` waits). A background agent's prompt never is.
bool answered_in_terminal(SharedCtx& ctx, const std::optional<std::filesystem::path>& registry_dir,
                          const PendingPerm& p, const Clock& wall,
                          const std::function<void(std::chrono::milliseconds)>& sleep);

// Looks at every open permission prompt: one whose request left `perms`
// leaves as its hook ended, one of a session's own agent whose dialog the
// registry shows closed leaves as answered in the terminal, each through
// `TickServices::drop_perms_claude_left`. The row first takes what the
// registry (or, for a hook that ended, the transcript) says of the session:
// working when the tool runs, idle when it was refused; without that word
// yet, the row is held in `rows` and looked at again at every call. Says
// whether there is anything to look at again: a prompt open or a row held.
// With neither it reads nothing.
bool check_open_prompts(SharedCtx& ctx, const TickServices& s, HeldRows& rows);

}  // namespace tallyhand::app
