#pragma once
// Files another user left in the data folder while one of its folders was
// open to them: start-up tightens the folders, but a file planted before that
// keeps its owner, and a second hard link lets its planter change it later.
// A folder, FIFO, socket, link or device at the name of one of the program's
// files stops the program using that file for good. Nothing the program reads,
// runs, writes or hands to Claude Code may be such an entry.
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/common/disk_interface.hpp"

namespace tallyhand::app {

// One entry the sweep met: why it is not trusted, and why it could not be
// moved (empty once moved).
struct UntrustedEntry {
    std::filesystem::path path;
    std::error_code reason;
    std::error_code move_error;
};

struct UntrustedSweep {
    std::vector<UntrustedEntry> entries;
    std::size_t moved() const;
    void add(UntrustedSweep more);
};

// The sweep of the copy that holds the data folder, run once it has claimed
// the single instance and never by a later start (which hands over without
// touching the folder). Moves aside, into the quarantine folder and by rename
// only (never read, never copied), what is not what the program makes at its
// place, by the table of the folder's entries (app/data/data_folder_names.hpp):
// at the name of one of its files anything but a regular file of the user's
// with one name (`disk::untrusted`); at the name of its socket anything but a
// socket of the user's (an earlier run's, which the channel's start replaces);
// at a name of the top the program does not make, anything that is neither a
// folder nor a regular file of the user's (a socket, FIFO, link or device
// someone planted there, or another user's file); and the same as at a file's name in the folders that hold only files
// (spool, answers, decisions, status-line captures, the phone and remote
// files) and at the log's names in `logs`. The program then makes fresh files
// of its own where it needs them. The quarantine is left alone, and so are the
// hook scripts and toast icons, whose makers replace a bad copy (a folder
// moved aside first); the sub-folders themselves are `hold_own_folders`'s
// (app/data/held_folders.hpp), which runs first, and the running lock the
// claim's.
// Logs nothing: it runs before the log is opened, which it may set aside.
UntrustedSweep quarantine_untrusted_files(disk::DiskInterface& disk, const std::filesystem::path& data_dir);

// Before the claim: what stands at the running lock's name and is no lock a
// copy could hold (anything but a regular file of the user's), without which
// no start could tell whether a copy runs. A file of the user's there is left
// as it is, whatever its names: a running copy may hold it.
UntrustedSweep set_aside_claim_blockers(disk::DiskInterface& disk, const std::filesystem::path& data_dir);

// Logs each entry of the sweep, with its reason, and each that stayed.
void log_untrusted_sweep(const UntrustedSweep& sweep);

// The sentences a start prints for the entries it could not move, one line
// each; empty when every one moved.
std::string unmoved_entries_text(const UntrustedSweep& sweep);

}  // namespace tallyhand::app
