#pragma once
// Every entry the program itself makes directly in its data folder, named
// once, here. The code that makes or opens one takes its name from this
// table through `own_name` (which does not compile for a name the table does
// not list), and so do the folders the run holds by descriptor
// (`hold_own_folders`), the sweep of what others planted
// (`quarantine_untrusted_files`) and the sweep of temporary files: a name
// the program starts to use is known to all of them, or nothing builds.
//
// Header only, with no dependencies: the hook helper, a static program of its
// own, takes its names from here too.
#include <string_view>

namespace tallyhand::app {

// What the program makes at a name.
enum class OwnKind : unsigned char {
    file,    // a regular file of the user's with one name
    folder,  // a folder of the user's, private to them
    socket,  // a socket the running copy listens on; each start replaces it
};

// What the sweep of planted entries does inside one of the folders.
enum class Inside : unsigned char {
    nothing,  // a file or socket: nothing is inside
    files,    // holds only files: every entry that is not a regular file of the user's goes
    logs,     // only the log file's own names are looked at (app/data/logging.hpp)
    left,     // left alone: its owner replaces what is wrong there (the hook scripts, the toast
              // icons), or nothing ever reads it (the quarantine)
};

struct OwnEntry {
    std::string_view name;
    OwnKind kind;
    Inside inside = Inside::nothing;
    // The single-instance claim's lock, which tells a later start that a copy
    // runs: looked at before the claim, and then only for what no copy could
    // hold (`set_aside_claim_blockers`); the holder's sweep leaves it.
    bool claim = false;
    // Set: `name` is the start of a family of names that all end in `tail`
    // (one per window, say).
    std::string_view tail = {};

    constexpr bool names(std::string_view entry) const {
        if (tail.empty()) return entry == name;
        return entry.size() > name.size() + tail.size() && entry.starts_with(name) && entry.ends_with(tail);
    }
};

inline constexpr OwnEntry kOwnEntries[] = {
    // Which start runs on the folder (held locked for the whole run; the hooks
    // test it too), and the path of the running copy's hand-over socket.
    {"running.lock", OwnKind::file, Inside::nothing, true},
    {"running.socket", OwnKind::file},
    // Agent questions from the relay each Claude Code session starts.
    {"mcp.sock", OwnKind::socket},
    {"settings.json", OwnKind::file},
    {"mcp.json", OwnKind::file},
    {"pinned.json", OwnKind::file},
    {"closed-sessions.json", OwnKind::file},
    {"session-names.json", OwnKind::file},
    {"live-sessions.json", OwnKind::file},
    {"live-sessions.prev.json", OwnKind::file},
    {"history-index.json", OwnKind::file},
    {"history-index.journal", OwnKind::file},
    {"tray-state.jsonl", OwnKind::file},
    {"notifier-calls.jsonl", OwnKind::file},
    {"claude-skills-made", OwnKind::file},
    // The owner-only pages the desktop's opener gets instead of an address
    // with a secret: the popup's, and "open-<window>.html" for the others.
    {"open.html", OwnKind::file},
    {"open-", OwnKind::file, Inside::nothing, false, ".html"},

    {"spool", OwnKind::folder, Inside::files},
    {"spool-quarantine", OwnKind::folder, Inside::left},
    {"answers", OwnKind::folder, Inside::files},
    {"perms", OwnKind::folder, Inside::files},
    {"perm-answers", OwnKind::folder, Inside::files},
    {"asks", OwnKind::folder, Inside::files},
    {"hooks", OwnKind::folder, Inside::left},
    {"logs", OwnKind::folder, Inside::logs},
    {"phone", OwnKind::folder, Inside::files},
    {"remote", OwnKind::folder, Inside::files},
    {"statusline", OwnKind::folder, Inside::files},
    {"toast-icons", OwnKind::folder, Inside::left},
};

// The table's entry for `name` as it stands in the folder; none when the
// program makes nothing there.
constexpr const OwnEntry* own_entry(std::string_view name) {
    for (const auto& e : kOwnEntries)
        if (e.names(name)) return &e;
    return nullptr;
}

// `name` as the table holds it: the one way code names an entry of the data
// folder. A name the table lacks stops the build here.
consteval const char* own_name(std::string_view name) {
    for (const auto& e : kOwnEntries)
        if (e.name == name) return e.name.data();
    throw "the data folder's entries (kOwnEntries) do not list this name";
}

}  // namespace tallyhand::app
