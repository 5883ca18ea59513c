#include "app/data/untrusted_files.hpp"

#include <iterator>
#include <string_view>

#include "app/data/data_dir.hpp"
#include "app/data/log_target.hpp"
#include "app/data/logging.hpp"
#include "core/common/echo.hpp"
#include "core/common/log.hpp"
#include "core/common/utf8.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

bool is_log_name(std::string_view name) {
    const std::string file = kLogFileName;
    return name == file || name == file + ".1" || name == file + ".2";
}

// Which entries of a folder the sweep looks at, and whether a folder among
// them counts as planted.
enum class Scope {
    top,    // the data folder itself: by the table of its entries
    files,  // a folder that holds only files: everything
    named,  // only the names the predicate gives
};

// Why an entry at a name of the data folder's own is not what the program
// makes there; none when it is.
std::error_code wrong_for(const OwnEntry* own, const disk::EntryInfo& e) {
    if (own && own->kind == OwnKind::socket) {
        // Left by an earlier run, or the running copy's own: the channel's
        // start replaces it. Anything else there is not ours.
        switch (e.kind) {
            case disk::EntryKind::socket:
                return e.own ? std::error_code{} : std::make_error_code(std::errc::operation_not_permitted);
            case disk::EntryKind::symlink:
            case disk::EntryKind::directory:
                return disk::untrusted(e);
            case disk::EntryKind::regular:
            case disk::EntryKind::other:
                return std::make_error_code(std::errc::not_a_socket);
        }
    }
    return disk::untrusted(e);
}

// Renamed under its own name, or its name and ".1", ".2", … while that is taken.
std::error_code move_aside(disk::DiskInterface& disk, const fs::path& path, const fs::path& quarantine) {
    if (auto made = disk.make_dirs(quarantine); !made) return made.error();
    std::string name = utf8::lossy(path.filename().string());
    // Never replace anything already there, dangling links included.
    auto taken = [&](const fs::path& p) { return disk.stat(p).ok(); };
    fs::path target = quarantine / name;
    for (std::uint64_t n = 1; taken(target); ++n) target = quarantine / (name + "." + std::to_string(n));
    if (auto moved = disk.rename(path, target); !moved) return moved.error();
    return {};
}

}  // namespace

std::size_t UntrustedSweep::moved() const {
    std::size_t n = 0;
    for (const auto& e : entries)
        if (!e.move_error) ++n;
    return n;
}

UntrustedSweep quarantine_untrusted_files(disk::DiskInterface& disk, const fs::path& data_dir) {
    const fs::path quarantine = data_dir / kQuarantineFolder;
    UntrustedSweep out;
    auto sweep = [&](const fs::path& folder, Scope scope, bool (*wanted)(std::string_view)) {
        auto entries = disk.list(folder);
        if (!entries) return;
        for (const auto& e : *entries) {
            if (scope == Scope::named && !wanted(e.name)) continue;
            const OwnEntry* own = scope == Scope::top ? own_entry(e.name) : nullptr;
            // The sub-folders are held by descriptor before this sweep
            // (app/data/held_folders.hpp), and the running lock is the
            // claim's (this copy holds it now); any other folder of the top
            // is left where no file or socket of ours belongs.
            if (own && (own->kind == OwnKind::folder || own->claim)) continue;
            if (scope == Scope::top && !own && e.kind == disk::EntryKind::directory) continue;
            const auto refused = wrong_for(own, e);
            if (!refused) continue;
            const fs::path path = folder / e.name;
            out.entries.push_back({path, refused, move_aside(disk, path, quarantine)});
        }
    };
    sweep(data_dir, Scope::top, nullptr);
    for (const auto& sub : kOwnEntries) {
        if (sub.kind != OwnKind::folder) continue;
        const fs::path folder = data_dir / sub.name;
        switch (sub.inside) {
            case Inside::files:
                sweep(folder, Scope::files, nullptr);
                break;
            case Inside::logs:
                sweep(folder, Scope::named, is_log_name);
                break;
            case Inside::nothing:
            case Inside::left:
                break;
        }
    }
    return out;
}

UntrustedSweep set_aside_claim_blockers(disk::DiskInterface& disk, const fs::path& data_dir) {
    UntrustedSweep out;
    for (const auto& own : kOwnEntries) {
        if (!own.claim) continue;
        const fs::path path = data_dir / own.name;
        auto facts = disk.stat(path);
        if (!facts) continue;
        // A copy only ever holds a regular file of its user's: this is none.
        // One of the user's with a second name may be held, and stays.
        if (facts->kind == disk::EntryKind::regular && facts->own) continue;
        const auto refused = disk::untrusted(*facts);
        out.entries.push_back({path, refused, move_aside(disk, path, data_dir / kQuarantineFolder)});
    }
    return out;
}

void UntrustedSweep::add(UntrustedSweep more) {
    entries.insert(entries.end(), std::make_move_iterator(more.entries.begin()),
                   std::make_move_iterator(more.entries.end()));
}

void log_untrusted_sweep(const UntrustedSweep& sweep) {
    for (const auto& e : sweep.entries) {
        log::warn(kUntrustedLog, "quarantining an untrusted file of the data folder",
                  {{"path", e.path.string()}, {"reason", disk::refusal_text(e.reason)}});
        if (e.move_error)
            log::warn(kUntrustedLog, "could not quarantine an untrusted file of the data folder",
                      {{"path", e.path.string()}, {"error", e.move_error.message()}});
    }
    if (const auto n = sweep.moved())
        log::warn(kUntrustedLog, "quarantined untrusted files of the data folder", {{"count", n}});
}

std::string unmoved_entries_text(const UntrustedSweep& sweep) {
    std::string out;
    for (const auto& e : sweep.entries) {
        if (!e.move_error) continue;
        out += "Tallyhand will not use " + text::echo_value(e.path.string()) + " because " +
               disk::refusal_text(e.reason) + ", and it could not move it aside (" + e.move_error.message() +
               "). Move it out of the way yourself.\n";
    }
    return out;
}

}  // namespace tallyhand::app
