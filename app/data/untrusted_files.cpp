#include "app/data/untrusted_files.hpp"

#include <string_view>

#include "app/data/data_dir.hpp"
#include "app/data/log_target.hpp"
#include "core/common/log.hpp"
#include "core/events.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

bool is_subfolder_name(std::string_view name) {
    for (const char* sub : kDataSubfolders)
        if (name == sub) return true;
    return false;
}

// The quarantine is never read, the log is opened on its own terms and the
// hook scripts are replaced by their refresh; everything else here is read.
bool swept(std::string_view sub) { return sub != kQuarantineFolder && sub != kLogsFolder && sub != kHooksFolder; }

}  // namespace

std::size_t quarantine_untrusted_files(disk::DiskInterface& disk, const fs::path& data_dir) {
    const fs::path quarantine = data_dir / kQuarantineFolder;
    std::size_t moved = 0;
    auto sweep = [&](const fs::path& folder, bool top) {
        auto entries = disk.list(folder);
        if (!entries) return;
        for (const auto& e : *entries) {
            if (e.kind == disk::EntryKind::directory) continue;
            // A linked sub-folder is the folder check's business at start-up.
            if (top && is_subfolder_name(e.name)) continue;
            const auto refused = disk::untrusted(e);
            if (!refused) continue;
            const fs::path path = folder / e.name;
            log::warn(kUntrustedLog, "quarantining an untrusted file of the data folder",
                      {{"path", path.string()}, {"reason", disk::refusal_text(refused)}});
            if (auto q = core::quarantine_spool_file(disk, path, quarantine); q) {
                ++moved;
            } else {
                log::warn(kUntrustedLog, "could not quarantine an untrusted file of the data folder",
                          {{"path", path.string()}, {"error", q.error().message()}});
            }
        }
    };
    sweep(data_dir, true);
    for (const char* sub : kDataSubfolders)
        if (swept(sub)) sweep(data_dir / sub, false);
    return moved;
}

}  // namespace tallyhand::app
