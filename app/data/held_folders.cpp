#include "app/data/held_folders.hpp"

#include "app/data/data_dir.hpp"
#include "app/data/log_target.hpp"
#include "core/common/echo.hpp"
#include "core/common/log.hpp"
#include "core/common/utf8.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// The refusals of `hold_folder` that mean "not the person's own folder": what
// stands there goes aside. Any other failure leaves the name alone.
bool set_aside_for(const std::error_code& e) {
    return e == std::errc::too_many_symbolic_link_levels || e == std::errc::not_a_directory ||
           e == std::errc::operation_not_permitted;
}

// The first of `base`, `base.1`, `base.2`, … that nothing stands at.
fs::path free_name(const disk::DiskInterface& disk, const fs::path& base) {
    fs::path target = base;
    for (std::uint64_t n = 1; disk.stat(target).ok(); ++n) target = base.string() + "." + std::to_string(n);
    return target;
}

// Moves what stands at `path` out of the way by rename only (never read,
// never copied): into the quarantine, else, for a folder another user owns
// (which only its owner may move to another folder), beside itself in the
// data folder.
FolderSetAside set_aside(disk::DiskInterface& disk, const fs::path& data_dir, const fs::path& path,
                         std::error_code reason) {
    FolderSetAside out{path, reason, {}, {}};
    const std::string name = utf8::lossy(path.filename().string());
    const fs::path into_quarantine = free_name(disk, data_dir / kQuarantineFolder / name);
    if (disk.rename(path, into_quarantine)) {
        out.to = into_quarantine;
        return out;
    }
    const fs::path beside = free_name(disk, data_dir / (name + ".set-aside"));
    if (auto moved = disk.rename(path, beside); !moved) {
        out.move_error = moved.error();
        return out;
    }
    out.to = beside;
    return out;
}

// The held folder's own place in the data folder, when a rename left it
// there under another name.
std::optional<fs::path> where_held_is(const disk::DiskInterface& disk, const fs::path& data_dir,
                                      const disk::EntryInfo& held) {
    auto entries = disk.list(data_dir);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries)
        if (e.kind == disk::EntryKind::directory && e.file_id == held.file_id) return data_dir / e.name;
    return std::nullopt;
}

std::vector<fs::path> own_folders(const fs::path& data_dir) {
    // The quarantine first: the others' refused entries go there.
    std::vector<fs::path> out{data_dir / kQuarantineFolder};
    for (const auto& own : kOwnEntries)
        if (own.kind == OwnKind::folder && own.name != kQuarantineFolder) out.push_back(data_dir / own.name);
    return out;
}

}  // namespace

std::string folder_refusal_text(const std::error_code& reason) {
    if (reason == std::errc::too_many_symbolic_link_levels) return "it is a link";
    if (reason == std::errc::not_a_directory) return "it is not a folder";
    if (reason == std::errc::operation_not_permitted) return "another user owns it";
    return reason.message();
}

HeldFolders hold_own_folders(disk::DiskInterface& disk, const fs::path& data_dir) {
    HeldFolders out;
    // The data folder itself first, as its path leads (the start checked
    // it, a link of the person's own included): the names of its folders
    // are then looked up, moved and made in it, whatever stands at its path.
    if (auto top = disk.hold_folder(data_dir, true); !top) out.unheld.emplace_back(data_dir, top.error());
    for (const fs::path& dir : own_folders(data_dir)) {
        // The data folder is private by now: only the person could put
        // something at the name again, so a second try settles it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto held = disk.hold_folder(dir);
            if (held) break;
            if (!set_aside_for(held.error()) || attempt == 1) {
                out.unheld.emplace_back(dir, held.error());
                break;
            }
            out.set_aside.push_back(set_aside(disk, data_dir, dir, held.error()));
            if (out.set_aside.back().move_error) {
                out.unheld.emplace_back(dir, held.error());
                break;
            }
        }
    }
    return out;
}

void log_held_folders(const HeldFolders& held) {
    for (const auto& e : held.set_aside) {
        if (e.move_error)
            log::warn(kUntrustedLog, "could not set aside what stands at a folder's name in the data folder",
                      {{"path", e.path.string()}, {"reason", folder_refusal_text(e.reason)},
                       {"error", e.move_error.message()}});
        else
            log::warn(kUntrustedLog, "set aside what stood at a folder's name in the data folder; made a folder there",
                      {{"path", e.path.string()}, {"reason", folder_refusal_text(e.reason)}, {"to", e.to.string()}});
    }
    for (const auto& [path, error] : held.unheld)
        log::warn(kUntrustedLog, "a folder of the data folder is not held; it is reached by its name",
                  {{"path", path.string()}, {"error", folder_refusal_text(error)}});
}

std::string unmoved_folders_text(const HeldFolders& held) {
    std::string out;
    for (const auto& e : held.set_aside) {
        if (!e.move_error) continue;
        out += "Tallyhand will not use " + text::echo_value(e.path.string()) + " because " +
               folder_refusal_text(e.reason) + ", and it could not move it aside (" + e.move_error.message() +
               "). Move it out of the way yourself.\n";
    }
    return out;
}

OwnFolderKeeper::OwnFolderKeeper(disk::DiskInterface& disk, fs::path data_dir)
    : disk_(disk), data_dir_(std::move(data_dir)) {}

std::vector<OwnFolderKeeper::Renewed> OwnFolderKeeper::renew_replaced() {
    std::vector<Renewed> out;
    for (const fs::path& dir : own_folders(data_dir_)) {
        const auto held = disk_.held_folder(dir);
        if (!held) continue;
        const auto named = disk_.stat(dir);
        if (named && named->kind == disk::EntryKind::directory && named->file_id == held->file_id) {
            told_.erase(dir);
            continue;
        }
        if (auto renewed = renew(dir, *held)) {
            told_.erase(dir);
            out.push_back(*renewed);
        }
    }
    return out;
}

std::optional<OwnFolderKeeper::Renewed> OwnFolderKeeper::renew(const fs::path& dir, const disk::EntryInfo& held) {
    // Removed by the person (it has no name left anywhere): made again, quietly.
    const bool removed = held.links == 0;
    if (!removed && told_.insert(dir).second)
        log::warn(kUntrustedLog, "a folder of the data folder was replaced while Tallyhand ran",
                  {{"path", dir.string()}});
    bool set_aside_any = false;
    if (disk_.stat(dir)) {
        // A folder of the person's own at the name is taken as it is: only
        // they could have put it there.
        auto taken = disk_.hold_folder(dir);
        if (taken) {
            log::info(kUntrustedLog, "now using the folder at its name in the data folder", {{"path", dir.string()}});
            return Renewed{dir, false, false};
        }
        if (!set_aside_for(taken.error())) return std::nullopt;
        const auto aside = set_aside(disk_, data_dir_, dir, taken.error());
        if (aside.move_error) return std::nullopt;
        log::warn(kUntrustedLog, "set aside what stood at a folder's name in the data folder",
                  {{"path", dir.string()}, {"reason", folder_refusal_text(taken.error())}, {"to", aside.to.string()}});
        set_aside_any = true;
    }
    // Renamed inside the data folder (no one else may move it anywhere else):
    // put back, with everything in it.
    if (const auto at = removed ? std::nullopt : where_held_is(disk_, data_dir_, held)) {
        if (disk_.rename(*at, dir)) {
            if (auto now = disk_.stat(dir); now && now->file_id == held.file_id) {
                log::info(kUntrustedLog, "put the folder back at its name in the data folder",
                          {{"path", dir.string()}, {"from", at->string()}});
                return Renewed{dir, true, set_aside_any};
            }
        }
    }
    if (!disk_.hold_folder(dir)) return std::nullopt;
    log::info(kUntrustedLog, "made the folder anew in the data folder", {{"path", dir.string()}});
    return Renewed{dir, false, set_aside_any};
}

}  // namespace tallyhand::app
