#pragma once
// The Pinned and Later shelves as `pinned.json` stores them.
//
// The shelves are the one list the user curates by hand, so reading them is
// forgiving per entry (a broken entry is skipped, the rest load) and a file
// that cannot be used at all is kept aside instead of being replaced by the
// next save.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/data/data_folder_names.hpp"
#include "core/common/json_fwd.hpp"

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::app {

inline constexpr const char* kPinnedFile = own_name("pinned.json");

// One shelf entry. `later` marks the Later shelf; every other entry is pinned.
struct Pinned {
    std::string id;
    std::string project;
    std::string title;
    std::optional<std::string> cwd;
    std::uint64_t pinned_at_ms = 0;
    bool later = false;
    bool operator==(const Pinned&) const = default;
};

// A whole file as text; none when it cannot be opened or read (a folder, an
// I/O error).
std::optional<std::string> read_text_file(const disk::DiskInterface& disk, const std::filesystem::path& file);

// One entry in its object form ({"id", "project", "title", "cwd"?,
// "pinnedAtMs", "later"?}; other keys ignored) or its array form (the same
// members in that order, "cwd" may be null, "later" may be left off). None
// when a required member is missing or has the wrong type.
std::optional<Pinned> pinned_from_json(const json::Value& v);

// The entries of a `pinned.json` text (a leading byte-order mark allowed):
// elements that cannot be read (not an entry, a key given twice, text that is
// not UTF-8) are skipped, and so are entries with an empty id or an id
// already taken by an earlier entry. Text that is not JSON gives none; JSON
// that is not an array gives an empty list.
std::optional<std::vector<Pinned>> parse_pinned(std::string_view text);

// The shelves at start, from `pinned.json` in `data_dir` on `disk`. A missing file gives
// an empty list. A file that exists but cannot be read or is not JSON at all
// also gives an empty list; it is logged and renamed
// "pinned.json.corrupt-<stamp>" so that the next save of the shelves does not
// destroy it. A readable array keeps every entry that can be read.
std::vector<Pinned> load_pinned(disk::DiskInterface& disk, const std::filesystem::path& data_dir);

}  // namespace tallyhand::app
