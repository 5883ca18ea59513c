#pragma once
// The data folder's own sub-folders (the folder rows of kOwnEntries), held by
// descriptor for the run. Start-up checks the folder and every folder above
// it, but a sub-folder's name can be taken over by whoever may write in the
// data folder until the copy that holds it has made it private: another
// user's folder, a link, a FIFO put there in that moment would otherwise be
// used (or stop every start) from then on. So the copy that holds the data
// folder, once it is private, opens each sub-folder without following a link
// and keeps it open (`DiskInterface::hold_folder`), and every road of the run
// (the engine's spool, the prompt threads, the sweeps, the log, the watches)
// reaches its files through that descriptor: a later swap of the name
// changes nothing. Whatever stands at a name and is not a folder of the
// person's own is set aside (into the quarantine, else beside itself in the
// data folder; a folder another user owns cannot be moved elsewhere), and a
// private folder is made there. One the person owns that others may write is
// closed to them instead.
//
// While it runs the copy looks each second whether each name still leads to
// its folder (`OwnFolderKeeper`); a name that no longer does is told once,
// what stands there is set aside, and its folder is put back at the name (it
// can only have been renamed inside the data folder), or a new one made.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/common/disk_interface.hpp"

namespace tallyhand::app {

// What stood at a sub-folder's name and was not the person's own folder.
struct FolderSetAside {
    std::filesystem::path path;
    std::error_code reason;      // a link, not a folder, another user's folder
    std::filesystem::path to;    // where it went (empty when it stayed)
    std::error_code move_error;  // why it stayed
};

struct HeldFolders {
    std::vector<FolderSetAside> set_aside;
    // Folders that could not be held (the roads reach them by name).
    std::vector<std::pair<std::filesystem::path, std::error_code>> unheld;
};

// Holds the data folder itself (as its checked path leads) and every
// sub-folder of it named in kOwnEntries, the quarantine first (where the
// others' refused entries go), as the header says. Run by the copy that
// holds the folder, once the data folder is private and before anything
// reads its sub-folders. Logs nothing: the log waits for it.
HeldFolders hold_own_folders(disk::DiskInterface& disk, const std::filesystem::path& data_dir);

// Logs what was set aside and what could not be held.
void log_held_folders(const HeldFolders& held);
// One sentence per entry that could not be moved out of the way, for the
// start to print; empty when every one moved.
std::string unmoved_folders_text(const HeldFolders& held);

// The text a refusal of `hold_folder` gives in a log line or a sentence.
std::string folder_refusal_text(const std::error_code& reason);

// Looks after the held folders while the program runs.
class OwnFolderKeeper {
public:
    // A folder whose name led elsewhere, and what became of it.
    struct Renewed {
        std::filesystem::path path;
        bool restored = false;  // the folder held is back at its name (else a new one is there)
        bool replaced = true;   // something not the person's own stood at its name, and was set aside
    };

    OwnFolderKeeper(disk::DiskInterface& disk, std::filesystem::path data_dir);

    // Every held folder whose name no longer leads to it: told once (a WARN
    // line) until its name leads to a folder held again, what stands there
    // set aside, and the folder put back or made anew. Returns those that
    // were put right now.
    std::vector<Renewed> renew_replaced();

private:
    std::optional<Renewed> renew(const std::filesystem::path& dir, const disk::EntryInfo& held);

    disk::DiskInterface& disk_;
    std::filesystem::path data_dir_;
    std::set<std::filesystem::path> told_;
};

}  // namespace tallyhand::app
