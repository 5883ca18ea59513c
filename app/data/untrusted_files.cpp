#include "app/data/untrusted_files.hpp"

#include <string_view>

#include "app/data/data_dir.hpp"
#include "app/data/log_target.hpp"
#include "app/data/logging.hpp"
#include "core/common/echo.hpp"
#include "core/common/log.hpp"
#include "core/common/utf8.hpp"
#include "platform/single_instance.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// The files the program keeps directly in the data folder. A name missing
// here is still swept when it is a file; only a folder planted at it is not.
constexpr const char* kDataFiles[] = {
    platform::kRunningLockFile, "running.socket",     "settings.json",      "mcp.json",
    "pinned.json",              "closed-sessions.json", "session-names.json", "live-sessions.json",
    "live-sessions.prev.json",  "history-index.json", "history-index.journal", "tray-state.jsonl",
    "notifier-calls.jsonl",     "claude-skills-made",
};

bool is_one_of(std::string_view name, const auto& names) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

bool is_log_name(std::string_view name) {
    const std::string file = kLogFileName;
    return name == file || name == file + ".1" || name == file + ".2";
}

// Which entries of a folder the sweep looks at, and whether a folder among
// them counts as planted.
enum class Scope {
    top,    // every file; a folder only at the name of one of the program's files
    files,  // a folder that holds only files: everything
    named,  // only the names the predicate gives
};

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
            // The sub-folders (linked ones too) are the folder check's
            // business at start-up; any other folder of the top only where a
            // file of ours belongs.
            if (scope == Scope::top && is_one_of(e.name, kDataSubfolders)) continue;
            if (scope == Scope::top && e.kind == disk::EntryKind::directory && !is_one_of(e.name, kDataFiles)) continue;
            const auto refused = disk::untrusted(e);
            if (!refused) continue;
            const fs::path path = folder / e.name;
            out.entries.push_back({path, refused, move_aside(disk, path, quarantine)});
        }
    };
    sweep(data_dir, Scope::top, nullptr);
    for (const char* sub : kDataSubfolders) {
        const std::string_view name = sub;
        // The quarantine is never read; the hook scripts' refresh replaces a
        // bad copy (moving a folder aside first), and a copy moved away here
        // would count as never installed.
        if (name == kQuarantineFolder || name == kHooksFolder) continue;
        if (name == kLogsFolder) {
            sweep(data_dir / sub, Scope::named, is_log_name);
        } else {
            sweep(data_dir / sub, Scope::files, nullptr);
        }
    }
    return out;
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
