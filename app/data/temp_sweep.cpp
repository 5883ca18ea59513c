/*
 * Deletes leftover temporary files, told apart by name and age. The list built by written_folders
 * feeds remove_stale_temp_files, which applies the broad name test, or the strict one when a
 * folder carries only_target. No state is kept between calls, and a folder that cannot be listed
 * or a file that cannot be removed is passed over without an error.
 */
#include "app/data/temp_sweep.hpp"

#include "app/data/data_dir.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
    // Empty is not a number, which is what refuses "a.tmp" and "a.tmp12-" below.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

constexpr std::uint64_t kMinAgeMs = 60'000;

}  // namespace

bool is_our_temp_name(std::string_view name) {
    if (name.size() > 1 && name.front() == '.') {
        if (name.ends_with(".tmp") && name.size() > 5) return true;
        auto at = name.rfind(".tmp-");
        // Past index 1 there is at least one character between the leading dot and the suffix:
        // ".a.tmp-12-3" has it at 2.
        if (at != std::string_view::npos && at > 1) {
            std::string_view rest = name.substr(at + 5);
            auto dash = rest.find('-');
            if (dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1)))
                return true;
        }
    }
    // The status-line capture's "<stem>.tmp<pid>-<n>" (and an earlier
    // version's "<stem>.tmp<pid>").
    auto at = name.rfind(".tmp");
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view rest = name.substr(at + 4);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return all_digits(rest);
    return all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

bool is_atomic_temp_of(std::string_view name, std::string_view target) {
    // The 6 is the leading dot plus ".tmp-", so at least one character must follow them.
    if (name.size() <= target.size() + 6 || name.front() != '.' || name.substr(1, target.size()) != target)
        return false;
    std::string_view rest = name.substr(1 + target.size());
    if (!rest.starts_with(".tmp-")) return false;
    rest.remove_prefix(5);
    auto dash = rest.find('-');
    return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

std::size_t remove_stale_temp_files(disk::DiskInterface& disk, std::span<const SweptFolder> folders,
                                    std::uint64_t now_ms) {
    std::size_t removed = 0;
    for (const auto& dir : folders) {
        auto entries = disk.list(dir.path);
        if (!entries) continue;
        for (const auto& e : *entries) {
            if (e.kind != disk::EntryKind::regular) continue;
            bool ours = dir.only_target.empty() ? is_our_temp_name(e.name) : is_atomic_temp_of(e.name, dir.only_target);
            // Adding to the file's time, not subtracting from now, avoids unsigned wrap for a time
            // in the future; such a file stays. One stamped 100'000 goes from 160'000 on.
            if (!ours || e.mtime_ms() + kMinAgeMs > now_ms) continue;
            if (disk.remove(dir.path / e.name)) ++removed;
        }
    }
    return removed;
}

std::vector<SweptFolder> written_folders(const fs::path& data_dir, const std::optional<fs::path>& claude_settings) {
    std::vector<SweptFolder> out{{data_dir, {}}};
    for (const auto& own : kOwnEntries)
        if (own.kind == OwnKind::folder) out.push_back({data_dir / own.name, {}});
    if (claude_settings && claude_settings->has_parent_path())
        out.push_back({claude_settings->parent_path(), claude_settings->filename().string()});
    return out;
}

}  // namespace tallyhand::app
