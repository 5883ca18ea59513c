// The one order of the application's locks, and its check in builds without
// NDEBUG.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "core/common/sync.hpp"

#ifndef NDEBUG
namespace tallyhand::lock_order {
namespace {

// Ranks locks by their line in one table and stops the program when a thread takes one out of
// order. At compile time the table is turned into an array of ranks indexed by `LockId`, and an
// assertion refuses a build where the two do not match. At run time each thread keeps its own list
// of held locks: `note_held` appends to it, `note_released` removes from it, and `check` compares
// a wanted lock with everything on it. `check` only reads the list, so it sees just those locks
// that were reported through `note_held` and not yet released.
struct Place {
    LockId id;
    std::string_view why;
};

// A thread holding a lock may take only locks on later lines. A lock that
// nothing is taken under sits low; one held across work that reads other
// tables sits above them.
constexpr Place kOrder[] = {
    {LockId::ui_state_build, "held across a whole build of the UI state, which reads nearly every table below"},
    {LockId::snapshot, "held across a snapshot of the open sessions, which reads `store` and its side tables"},
    {LockId::console, "held across a whole attach-and-type to a session's console, which may reach the terminal host"},
    {LockId::phone_start, "held across a start of the phone server, which sets the link's tables below"},
    {LockId::phone_server, "the phone link's status is built under it from the link's tables below"},
    {LockId::phone_connected, "read for the status under `server`"},
    {LockId::phone_devices, "read for the status under `server`; a device check reads the remote link under it"},
    {LockId::phone_pairing, "read and expired for the status under `server`"},
    {LockId::phone_allow, "the phone link's address ranges, read alone"},
    {LockId::phone_talk, "the phone link's talk modes, read alone"},
    {LockId::phone_app, "the phone app being served, read alone"},
    {LockId::phone_error, "the phone server's last error, read for the status under `server`"},
    {LockId::phone_fails, "the phone gate's failures per address, alone"},
    {LockId::phone_handshakes, "the phone gate's handshake pace per address, alone"},
    {LockId::remote, "the remote link's state; taken under the phone's device list"},
    {LockId::transcript_lookups, "held across the search for missing transcripts, which records each find in `store`"},
    {LockId::closed_title_checked, "held while the closed list in `store` is read for titles to check"},
    {LockId::ai_title_mtime, "held across the title refresh, which writes titles into `store`"},
    {LockId::names_file, "held across a save of the names file, which copies the names out of `store`"},
    {LockId::closed_file, "held across a save of the closed list, which copies `store` and `cache_memory`"},
    {LockId::status_info, "the status-line table, held while the cache memory, calls and wakes are read"},
    {LockId::auto_woke, "held while `store` is asked about a session to wake"},
    {LockId::store, "the session table: below what is held across work on it, above its side tables"},
    {LockId::pins, "the shelves, brought in step with the rows taken from `store`"},
    {LockId::pinned_file, "the shelves' file is written under `pins`, so two saves never overlap"},
    {LockId::cache_memory, "read under `status_info` and for the closed list"},
    {LockId::last_calls, "read with `cache_memory` under `status_info` for the rows' status lines"},
    {LockId::call_cache_ttls, "read with `last_calls` under `status_info` for the rows' status lines"},
    {LockId::asks, "the pending questions, taken alone"},
    {LockId::perms, "the pending permission prompts, taken alone"},
    {LockId::usage, "token usage per session, taken alone"},
    {LockId::marks, "the session marks, taken alone"},
    {LockId::token_totals, "token totals, taken alone"},
    {LockId::desktop_ids, "sessions started from the desktop, taken alone"},
    {LockId::claude_programs, "the executable each session ran, taken alone"},
    {LockId::session_groups, "session groups, taken alone"},
    {LockId::cache_warned, "cache warnings given, taken alone"},
    {LockId::tab_ids, "terminal tab ids per session, taken alone"},
    {LockId::foreground, "the window in front, sampled alone"},
    {LockId::history_refresh,
     "held across a whole refresh of the history index, which takes `history` for short steps"},
    {LockId::history, "the history index, taken for short steps with nothing taken under it"},
    {LockId::week, "the 7-day sample, taken alone"},
    {LockId::week_cost, "the 7-day cost, taken alone"},
    {LockId::ui_state, "the last UI state built, replaced alone"},
    {LockId::ui_state_sent, "the last UI state sent, compared and replaced alone"},
    {LockId::handover, "the hand-over router's state, alone"},
    {LockId::update_state, "the updater's state, alone"},
    {LockId::notify_throttle, "toast throttle, alone"},
    {LockId::notify_prompt_toasts, "prompt toasts shown, alone"},
    {LockId::popup_pin, "popup window state, each alone"},
    {LockId::popup_full_height, "popup window state, each alone"},
    {LockId::popup_dock, "popup window state, each alone"},
    {LockId::popup_user_moved, "popup window state, each alone"},
    {LockId::popup_moves, "popup window state, each alone"},
    {LockId::tray_rect, "popup window state, each alone"},
    {LockId::popup_sizes, "popup window state, each alone"},
    {LockId::popup_save, "popup window state, each alone"},
    {LockId::quick_anchor, "quick menu state, each alone"},
    {LockId::quick_mark, "quick menu state, each alone"},
    {LockId::quick_geometry, "quick menu state, each alone"},
    {LockId::ask_front, "the prompt a person asked to see, read or replaced alone"},
    {LockId::settings, "held across a read-modify-write of the settings file and nothing else, so any holder may save"},
    {LockId::registry, "the registry stand-in's hive, taken inside platform calls"},
    {LockId::test_outer, "the lock checker's own tests"},
    {LockId::test_inner, "the lock checker's own tests"},
};

// Relies on `test_inner` being the last name in `LockId` and on the names having no explicit
// values. A name added after it would fall outside the rank array.
constexpr std::size_t kLockCount = static_cast<std::size_t>(LockId::test_inner) + 1;

// Indexed by the numeric value of a `LockId`, not by table position: `store` has value 0 and
// stands on the 23rd line, so `of[0]` is 22.
struct Ranks {
    int of[kLockCount] = {};
};

constexpr Ranks ranks_of_order() {
    Ranks r;
    // -1 marks a lock without a line. Zero would not do, since it is the rank of the first line,
    // `ui_state_build`.
    for (auto& v : r.of) v = -1;
    // A lower rank means an outer lock. If a lock had two lines the later one would win here; the
    // check below refuses such a table.
    for (std::size_t i = 0; i < std::size(kOrder); ++i)
        r.of[static_cast<std::size_t>(kOrder[i].id)] = static_cast<int>(i);
    return r;
}

constexpr Ranks kRanks = ranks_of_order();

constexpr bool every_lock_placed_once() {
    // Equal sizes together with no -1 left prove one line per lock: a repeated lock would use up a
    // line that another one needs, and that other lock would keep its -1.
    if (std::size(kOrder) != kLockCount) return false;
    for (int v : kRanks.of)
        if (v < 0) return false;
    return true;
}
static_assert(every_lock_placed_once(), "every lock has exactly one line in the order");

int rank_of(LockId id) { return kRanks.of[static_cast<std::size_t>(id)]; }

// `lock` is the address that identifies the entry on release, while `id` gives its rank. `name` is
// borrowed, so the string must live until the lock is released, because `check` may print it.
struct HeldLock {
    const void* lock;
    LockId id;
    const std::string* name;
};

// No path holds more than a handful at once; the record needs no allocation,
// so it works in any thread at any moment, exits included.
constexpr int kMaxHeld = 16;
thread_local HeldLock held[kMaxHeld];
// Only the entries below this count are valid. Both variables are per thread, so they need no lock
// of their own.
thread_local int held_count = 0;

// Flushes first because `std::abort` need not write out buffered streams, and the message would be
// lost.
[[noreturn]] void stop() {
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void check(LockId id, const std::string& name) {
    for (int i = 0; i < held_count; ++i) {
        // Equal ranks fail too, so a thread cannot take the same lock twice, nor two locks sharing
        // an id. Holding `store` (22) and taking `pins` (23) passes; the reverse stops, as 23 is
        // not below 22.
        if (rank_of(held[i].id) < rank_of(id)) continue;
        std::fprintf(stderr,
                     "lock order broken: taking \"%s\" while holding \"%s\"; a lock may be taken only after every "
                     "lock held (core/common/lock_order.cpp)\n",
                     name.c_str(), held[i].name->c_str());
        stop();
    }
}

void note_held(const void* lock, LockId id, const std::string& name) {
    // Tested before the write, so the 17th lock stops the program instead of running past the
    // array.
    if (held_count == kMaxHeld) {
        std::fprintf(stderr, "lock order: more than %d locks held at once, taking \"%s\"\n", kMaxHeld, name.c_str());
        stop();
    }
    held[held_count++] = HeldLock{lock, id, &name};
}

void note_released(const void* lock) {
    // Locks may be released in any order; the search starts at the newest, the usual one to go
    // first. An address not on the list changes nothing.
    for (int i = held_count - 1; i >= 0; --i) {
        if (held[i].lock != lock) continue;
        // Closes the gap and keeps the order of taking: with A, B, C held, releasing B leaves A,
        // C.
        for (int j = i; j + 1 < held_count; ++j) held[j] = held[j + 1];
        --held_count;
        return;
    }
}

}  // namespace tallyhand::lock_order
#endif
