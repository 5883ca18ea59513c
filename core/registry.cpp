/*
 * Turns a folder of session files into entries and chooses among entries that name the same
 * session. load_registry lists and sorts the files, then passes each path to read_registry_file,
 * which looks fields up under alternative keys and gives nothing for a file it cannot use. The
 * choosing functions work on entries already in memory and learn whether a process runs from the
 * callback they are handed. Path order matters beyond the listing, because a tie between equal
 * reports goes to the later entry.
 */
#include "core/registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>

#include "core/common/disk_interface.hpp"
#include "core/common/environment.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/claude_process.hpp"
#include "core/common/text.hpp"
#include "core/log_target.hpp"

namespace tallyhand::core {

namespace {

// The order of the keys is their priority. A value that is missing, not a string or blank lets the
// next key have its turn, unlike in time_field, where a present key ends the search.
std::optional<std::string> text_field(const json::Value& obj, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto it = obj.find(key);
        if (it == obj.end() || !it->is_string()) continue;
        auto t = text::trim(it->get_ref<const std::string&>());
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

// Seconds below 1e11, milliseconds from there on.
std::optional<std::uint64_t> time_from_double(double v) {
    if (!std::isfinite(v) || v <= 0) return std::nullopt;
    // 1700000000 is taken as seconds and becomes 1700000000000, while 1700000000000 is already
    // past the limit and stays as it is.
    double ms = v < 1e11 ? v * 1000.0 : v;
    // The limit is 2^64; converting a double that large to a 64-bit integer would be undefined
    // behaviour.
    if (ms >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

std::optional<double> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // strtod accepts hex and leading blanks; only plain decimal forms count here.
    // The words for infinity and NaN would fail the time test anyway.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return std::nullopt;
    std::string buf(s);
    char* end = nullptr;
    double v = std::strtod(buf.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12-3" passes the character test above
    // but is refused here, as the end pointer stands after "12".
    if (end != buf.c_str() + buf.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> time_field(const json::Value& obj, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto it = obj.find(key);
        if (it == obj.end()) continue;
        // The first key present decides, whatever its value.
        if (it->is_number()) return time_from_double(it->get<double>());
        if (it->is_string()) {
            auto d = parse_decimal(text::trim(it->get_ref<const std::string&>()));
            return d ? time_from_double(*d) : std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// A whole number written as a JSON number or as decimal digits in a string.
std::optional<std::uint64_t> whole_field(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    std::uint64_t v = 0;
    // Unsigned is tested before the general integer case so that a value above the signed 64-bit
    // maximum is not read through int64_t, where it could turn negative and be refused.
    if (it->is_number_unsigned())
        v = it->get<std::uint64_t>();
    else if (it->is_number_integer()) {
        auto i = it->get<std::int64_t>();
        if (i < 0) return std::nullopt;
        v = static_cast<std::uint64_t>(i);
    } else if (it->is_string()) {
        std::string_view s = text::trim(it->get_ref<const std::string&>());
        // from_chars takes no leading plus sign, so one is removed here; the digit test that
        // follows refuses a second one.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // Digits alone can still exceed 64 bits; from_chars reports that as an error, and the
        // field counts as absent.
        if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return v;
}

std::optional<std::uint32_t> pid_field(const json::Value& obj) {
    const auto v = whole_field(obj, "pid");
    // The upper bound protects the narrowing below: 4294967296 would otherwise become pid 0, which
    // an entry must never hold.
    if (!v || *v == 0 || *v > 4294967295ULL) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::optional<fs::path> claude_dir(const Environment& env) {
    if (auto v = env.non_empty("TALLYHAND_CLAUDE_DIR")) return fs::path(*v);
    // Claude Code's own setting moves everything it keeps in its folder; the
    // hooks, the status line and the files read back must follow it there.
    if (auto v = env.non_empty("CLAUDE_CONFIG_DIR")) return fs::path(*v);
    if (auto v = env.non_empty("USERPROFILE")) return fs::path(*v) / ".claude";
    if (auto v = env.non_empty("HOME")) return fs::path(*v) / ".claude";
    return std::nullopt;
}

std::optional<fs::path> claude_user_config(const Environment& env) {
    // Claude Code keeps this file beside its folder, not in it, unless its
    // folder was moved; our own override does not move Claude Code's file.
    if (auto v = env.non_empty("CLAUDE_CONFIG_DIR")) return fs::path(*v) / ".claude.json";
    if (auto v = env.non_empty("USERPROFILE")) return fs::path(*v) / ".claude.json";
    if (auto v = env.non_empty("HOME")) return fs::path(*v) / ".claude.json";
    return std::nullopt;
}

std::optional<fs::path> registry_dir(const Environment& env) {
    if (auto v = env.non_empty("TALLYHAND_SESSIONS_DIR")) return fs::path(*v);
    // Built on claude_dir, so moving that folder moves the registry with it unless the sessions
    // folder is set on its own.
    if (auto c = claude_dir(env)) return *c / "sessions";
    return std::nullopt;
}

std::optional<RegistryEntry> read_registry_file(const disk::DiskInterface& disk, const fs::path& path) {
    // Registry files sit in the data folder; a FIFO or device planted
    // there must not block the reading thread.
    auto bytes = disk.read(path, std::numeric_limits<std::uint64_t>::max());
    if (!bytes) {
        log::debug(kRegistryLog, "skipping unreadable registry file (R-15.1)",
                   {{"path", path.string()}, {"err", bytes.error().message()}});
        return std::nullopt;
    }
    auto parsed = json::parse(json::strip_bom(*bytes));
    if (!parsed || !parsed->is_object()) {
        log::debug(kRegistryLog, "skipping unusable registry file (R-15.1)", {{"path", path.string()}});
        return std::nullopt;
    }
    const json::Value& obj = *parsed;
    RegistryEntry e;
    auto id = text_field(obj, {"sessionId", "session_id", "id"});
    // Without a usable id in the JSON, the file name without its extension serves, so "abc.json"
    // gives the session "abc". The entry is given up when that is blank too, which keeps
    // session_id from ever being empty.
    if (!id) {
        const std::string stem = path.stem().string();
        auto trimmed = text::trim(stem);
        if (!trimmed.empty()) id = std::string(trimmed);
    }
    if (!id) {
        log::debug(kRegistryLog, "skipping unusable registry file (R-15.1)", {{"path", path.string()}});
        return std::nullopt;
    }
    e.started_at = time_field(obj, {"startedAt", "started_at"});
    e.updated_at = time_field(obj, {"updatedAt", "updated_at", "lastActivityAt"});
    e.status_updated_at = time_field(obj, {"statusUpdatedAt", "status_updated_at"});
    e.session_id = std::move(*id);
    e.cwd = text_field(obj, {"cwd", "workingDirectory", "working_directory"});
    e.name = text_field(obj, {"name", "title", "sessionTitle", "session_title"});
    e.name_source = text_field(obj, {"nameSource", "name_source"});
    e.status = text_field(obj, {"status", "state"});
    e.kind = text_field(obj, {"kind", "type"});
    e.entrypoint = text_field(obj, {"entrypoint", "entryPoint"});
    e.pid = pid_field(obj);
    // A start time serves to tell apart processes that share a pid, so it is read only when there
    // is a pid to go with it.
    if (e.pid) e.proc_start = whole_field(obj, "procStart");
    // A start of 0 is treated as not stated, so it is not compared with a real process later.
    if (e.proc_start == std::uint64_t{0}) e.proc_start.reset();
    return e;
}

std::vector<RegistryEntry> load_registry(const disk::DiskInterface& disk, const fs::path& folder) {
    std::vector<RegistryEntry> out;
    std::vector<fs::path> paths;
    auto listed = disk.list_kinds(folder);
    // A folder that cannot be listed gives the same empty result as one without entries; the
    // caller cannot tell the two apart.
    if (!listed) return out;
    for (const auto& entry : *listed) {
        // A link may lead to a registry file; where it leads to anything
        // else, the read below refuses it.
        if (entry.kind != disk::EntryKind::regular && entry.kind != disk::EntryKind::symlink) continue;
        const fs::path p = folder / entry.name;
        const std::string ext = p.extension().string();
        if (ext != ".json" || !text::is_valid_utf8(entry.name)) continue;
        paths.push_back(p);
    }
    // The order of the listing is not relied on. Sorting makes the result repeatable and gives
    // "the later file" a fixed meaning for the tie rules below.
    std::sort(paths.begin(), paths.end());

    for (const auto& path : paths)
        if (auto e = read_registry_file(disk, path)) out.push_back(std::move(*e));
    return out;
}

namespace {

// A missing time counts as 0, so an entry without times loses to one with a time above 0 and ties
// with another that has none. The time of the last status change is not considered.
std::uint64_t latest_report(const RegistryEntry& e) {
    return std::max(e.started_at.value_or(0), e.updated_at.value_or(0));
}

// Whether `b` speaks for its session before `a`: a running process first,
// then the latest report; `b` is the later file, so it wins a tie.
bool speaks_before(const RegistryEntry& a, bool a_runs, const RegistryEntry& b, bool b_runs) {
    if (a_runs != b_runs) return b_runs;
    return latest_report(b) >= latest_report(a);
}

}  // namespace

// Keeps the best entry so far in the slot its session first took, so a replacement changes the
// content but not the order. Say a running entry reported at 100: a stopped one at 900 does not
// displace it, but a later running one at 100 does, by the tie rule.
std::vector<RegistryEntry> one_entry_per_session(const std::vector<RegistryEntry>& entries, const EntryRuns& runs) {
    std::vector<RegistryEntry> out;
    std::vector<bool> out_runs;
    // The keys are views into the strings of `entries`, which stay put for the whole call. Views
    // into `out` would not do, because its elements are overwritten when a better entry comes.
    std::map<std::string_view, std::size_t> place;
    out.reserve(entries.size());
    for (const RegistryEntry& e : entries) {
        // The callback may be empty, and calling an empty std::function throws, so it is tested
        // first. An entry without a pid counts as not running and is never asked about.
        const bool e_runs = e.pid && runs && runs(e);
        auto [it, first] = place.try_emplace(e.session_id, out.size());
        if (first) {
            out.push_back(e);
            out_runs.push_back(e_runs);
            continue;
        }
        if (speaks_before(out[it->second], out_runs[it->second], e, e_runs)) {
            out[it->second] = e;
            out_runs[it->second] = e_runs;
        }
    }
    return out;
}

// Unlike one_entry_per_session, this never falls back to a stopped entry: when no process of the
// session runs, the result is empty.
std::optional<RegistryEntry> running_entry_of(const std::vector<RegistryEntry>& entries, std::string_view session_id,
                                              const EntryRuns& runs) {
    std::optional<RegistryEntry> best;
    for (const RegistryEntry& e : entries) {
        if (e.session_id != session_id || !e.pid || !runs || !runs(e)) continue;
        // The >= lets the later of two equal reports win, the same tie rule as in speaks_before.
        if (!best || latest_report(e) >= latest_report(*best)) best = e;
    }
    return best;
}

// The later of the start and update times decides, or the one that is present. With a cutoff of
// 1000, an entry started at 400 and updated at 1200 stays, one last seen at 999 goes, and one at
// exactly 1000 stays.
std::vector<RegistryEntry> drop_stale_registry_entries(std::vector<RegistryEntry> entries, std::uint64_t cutoff_ms) {
    std::erase_if(entries, [cutoff_ms](const RegistryEntry& e) {
        std::optional<std::uint64_t> last;
        if (e.started_at && e.updated_at)
            last = std::max(*e.started_at, *e.updated_at);
        else
            last = e.started_at ? e.started_at : e.updated_at;
        return last && *last < cutoff_ms;
    });
    return entries;
}

// " Busy " gives Working. "waiting" gives Idle here, so a caller that must notice an open prompt
// has to look at the word itself, as apply_registry_entry does.
Status registry_status(const std::optional<std::string>& status) {
    if (!status) return Status::Idle;
    return text::to_lower(text::trim(*status)) == "busy" ? Status::Working : Status::Idle;
}

bool is_claude_process_name(std::string_view image_name) { return is_claude_name(image_name); }

}  // namespace tallyhand::core
