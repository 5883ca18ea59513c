#include "app/data/pinned.hpp"

#include <fstream>
#include <limits>
#include <set>
#include <iterator>

#include "app/data/log_target.hpp"
#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/datetime.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

std::optional<Pinned> from_array(const json::Value& a) {
    // id, project, title, cwd, pinnedAtMs and optionally later.
    if (a.size() < 5 || a.size() > 6) return std::nullopt;
    Pinned p;
    if (!a[0].is_string() || !a[1].is_string() || !a[2].is_string()) return std::nullopt;
    p.id = a[0].get<std::string>();
    p.project = a[1].get<std::string>();
    p.title = a[2].get<std::string>();
    if (a[3].is_string()) {
        p.cwd = a[3].get<std::string>();
    } else if (!a[3].is_null()) {
        return std::nullopt;
    }
    if (!a[4].is_number_unsigned() && !(a[4].is_number_integer() && a[4].get<std::int64_t>() >= 0)) return std::nullopt;
    p.pinned_at_ms = a[4].get<std::uint64_t>();
    if (a.size() == 6) {
        if (!a[5].is_boolean()) return std::nullopt;
        p.later = a[5].get<bool>();
    }
    return p;
}

std::optional<Pinned> from_object(const json::Value& o) {
    for (const char* required : {"id", "project", "title", "pinnedAtMs"})
        if (!o.contains(required)) return std::nullopt;
    Pinned p;
    json::Fields f(o);
    f.get("id", p.id).get("project", p.project).get("title", p.title).get("cwd", p.cwd);
    f.get("pinnedAtMs", p.pinned_at_ms);
    std::optional<bool> later;
    f.get("later", later);
    if (!f.ok()) return std::nullopt;
    p.later = later.value_or(false);
    return p;
}

void move_aside(disk::DiskInterface& disk, const fs::path& file, const std::string& reason) {
    const auto moved = disk::move_corrupt_aside(disk, file, unix_now_ms());
    if (moved.error) {
        log::warn(kTarget, "pinned.json is unusable and could not be moved aside; the shelves start empty",
                  {{"path", file.string()}, {"error", reason}, {"move_error", moved.error.message()}});
        return;
    }
    log::warn(kTarget, "pinned.json is unusable; moved aside and the shelves start empty",
              {{"path", moved.to.string()}, {"error", reason}});
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits a top-level JSON array into the texts of its elements without
// judging what is inside them, so that one element the strict reader refuses
// (a key given twice, bytes that are not UTF-8) costs only that element.
// None when the text is not an array whose brackets, strings and commas are
// in order; an empty list for "[]".
std::optional<std::vector<std::string_view>> array_elements(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto skip_ws = [&] {
        while (i < n && is_json_space(s[i])) ++i;
    };
    auto skip_string = [&]() -> bool {  // at the opening quote
        for (++i; i < n; ++i) {
            if (s[i] == '\\')
                ++i;
            else if (s[i] == '"') {
                ++i;
                return true;
            }
        }
        return false;
    };
    auto skip_value = [&]() -> bool {
        if (i >= n) return false;
        if (s[i] == '"') return skip_string();
        if (s[i] == '{' || s[i] == '[') {
            std::vector<char> open;
            while (i < n) {
                const char c = s[i];
                if (c == '"') {
                    if (!skip_string()) return false;
                    continue;
                }
                if (c == '{' || c == '[')
                    open.push_back(c == '{' ? '}' : ']');
                else if (c == '}' || c == ']') {
                    if (open.empty() || open.back() != c) return false;
                    open.pop_back();
                    if (open.empty()) {
                        ++i;
                        return true;
                    }
                }
                ++i;
            }
            return false;
        }
        const std::size_t start = i;
        while (i < n && !is_json_space(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
        return i > start;
    };

    skip_ws();
    if (i >= n || s[i] != '[') return std::nullopt;
    ++i;
    std::vector<std::string_view> out;
    skip_ws();
    if (i < n && s[i] == ']') {
        ++i;
    } else {
        for (;;) {
            skip_ws();
            const std::size_t start = i;
            if (!skip_value()) return std::nullopt;
            out.push_back(s.substr(start, i - start));
            skip_ws();
            if (i < n && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < n && s[i] == ']') {
                ++i;
                break;
            }
            return std::nullopt;
        }
    }
    skip_ws();
    if (i != n) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> read_text_file(const disk::DiskInterface& disk, const fs::path& file) {
    // Files of the data folder and Claude Code's settings: a FIFO or device
    // planted under the name must not freeze the (main) thread that reads.
    auto read = disk.read(file, std::numeric_limits<std::uint64_t>::max());
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::optional<Pinned> pinned_from_json(const json::Value& v) {
    if (v.is_array()) return from_array(v);
    if (v.is_object()) return from_object(v);
    return std::nullopt;
}

std::optional<std::vector<Pinned>> parse_pinned(std::string_view text) {
    text = json::strip_bom(text);
    std::vector<Pinned> out;
    std::set<std::string> seen;
    auto take = [&](const json::Value& element) {
        auto p = pinned_from_json(element);
        if (!p || p->id.empty() || !seen.insert(p->id).second) return;
        out.push_back(std::move(*p));
    };
    if (auto elements = array_elements(text)) {
        for (std::string_view element : *elements) {
            if (auto parsed = json::parse(element)) take(*parsed);
        }
        return out;
    }
    // Not an array: valid JSON of another shape is an empty list; anything
    // else is not JSON at all.
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    if (parsed->is_array())
        for (const auto& element : *parsed) take(element);
    return out;
}

std::vector<Pinned> load_pinned(disk::DiskInterface& disk, const fs::path& data_dir) {
    const fs::path file = data_dir / kPinnedFile;
    if (!disk.stat(file)) return {};
    auto read = disk.read_own(file, std::numeric_limits<std::uint64_t>::max());
    if (!read) {
        move_aside(disk, file, "the file cannot be read");
        return {};
    }
    auto entries = parse_pinned(*read);
    if (!entries) {
        // Only a file that is not JSON at all is kept aside; one bad entry
        // costs that entry alone (and the next save drops it).
        move_aside(disk, file, json::parse(json::strip_bom(*read)).error());
        return {};
    }
    return std::move(*entries);
}

}  // namespace tallyhand::app
