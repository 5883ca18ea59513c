/*
 * Fills in missing transcript paths and AI titles in the session store, in two passes run one
 * after the other, so a path found by the first is read for its title in the same call. Each pass
 * takes its rows before locking its own table, then holds that table through all its disk work.
 * The store is entered only for the short write, nested inside the table's lock, and the session
 * is looked up again there because it may have gone since the rows were taken.
 */
#include "app/history/transcripts.hpp"

#include <set>
#include <vector>

#include "app/data/log_target.hpp"
#include "app/history/transcript_facts.hpp"
#include "app/history/transcript_reads.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/data/statusline.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/listing.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// The quotes are part of the key: the same key quoted inside a JSON string has a backslash before
// its closing quote and doesn't match.
constexpr std::string_view kAiTitleKey = "\"aiTitle\"";

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value after one occurrence of the key that starts at `at`.
std::optional<std::string> value_after(std::string_view bytes, std::size_t at) {
    std::size_t i = at + kAiTitleKey.size();
    while (i < bytes.size() && json_space(bytes[i])) ++i;
    // Without a colon the match is a string value rather than a key, so the caller goes on to an
    // earlier one.
    if (i >= bytes.size() || bytes[i] != ':') return std::nullopt;
    ++i;
    while (i < bytes.size() && json_space(bytes[i])) ++i;
    if (i >= bytes.size() || bytes[i] != '"') return std::nullopt;
    const std::size_t open = i++;
    for (; i < bytes.size(); ++i) {
        // An escape takes the next byte with it, so an escaped quote doesn't end the value. A
        // backslash as the last byte moves `i` past the end and the loop stops.
        if (bytes[i] == '\\') {
            ++i;
            continue;
        }
        if (bytes[i] != '"') continue;
        // Both quotes go to the parser, which decodes the escapes: with `open` 10 and `i` 14 it
        // gets 5 bytes.
        auto decoded = json::parse(bytes.substr(open, i - open + 1));
        if (!decoded || !decoded->is_string()) return std::nullopt;
        std::string_view trimmed = text::trim(decoded->get_ref<const std::string&>());
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    }
    return std::nullopt;  // no closing quote within the bytes read
}

using Rows = std::vector<std::pair<std::string, std::optional<std::string>>>;

Rows rows_of(SharedCtx& ctx) { return ctx.store.transcript_paths(); }

void search_missing_paths(SharedCtx& ctx, const std::optional<fs::path>& claude_dir) {
    std::vector<std::string> missing;
    for (auto& [id, path] : rows_of(ctx))
        if (!path || path->empty()) missing.push_back(id);
    // Returning before any id is marked as searched lets a later call that has a folder still look
    // for them.
    if (missing.empty() || !claude_dir) return;
    const fs::path projects = *claude_dir / "projects";

    ctx.transcript_reads->with_searched([&](std::set<std::string>& searched) {
        for (const auto& id : missing) {
            // Marked before the search, so an invalid id or a miss isn't tried again either.
            if (!searched.insert(id).second) continue;
            if (!is_valid_session_id(id)) continue;
            auto found = scan_projects_for_transcript(*ctx.disk, projects, id);
            if (!found) continue;
            log::info(kTarget, "found transcript by session id", {{"session", id}, {"path", found->string()}});
            ctx.store.with([&](core::SessionStore& store) {
                auto row = store.sessions.find(id);
                // A path that a hook event brought in the meantime stays.
                if (row != store.sessions.end() &&
                    (!row->second.transcript_path || row->second.transcript_path->empty()))
                    row->second.transcript_path = found->string();
            });
        }
    });
}

void refresh_ai_titles(SharedCtx& ctx) {
    const Rows rows = rows_of(ctx);
    ctx.transcript_reads->with_title_times([&](TitleReadTimes& seen) {
        std::set<std::string_view> live;
        // These views point into `rows`, which must stay unchanged while `live` is used.
        for (const auto& row : rows) live.insert(row.first);
        // Forgets sessions that left the store, which keeps the table from growing; one that comes
        // back is read afresh.
        std::erase_if(seen, [&](const auto& e) { return !live.count(e.first); });

        for (const auto& [id, path] : rows) {
            if (!path || path->empty()) continue;
            auto mtime = file_mtime_ms(transcript_disk(ctx), *path);
            if (!mtime) continue;
            // A new id is stored and read at once. A known one is read on any difference, so a
            // time that moved backwards counts as a change too.
            auto [it, inserted] = seen.try_emplace(id, *mtime);
            if (!inserted) {
                if (it->second == *mtime) continue;
                // Recorded before reading: a failed read waits for the next change.
                it->second = *mtime;
            }
            auto tail = ctx.disk->read_tail(*path, kAiTitleTailBytes);
            if (!tail) continue;
            auto title = latest_ai_title(tail->bytes);
            if (!title) continue;
            ctx.store.with([&](core::SessionStore& store) {
                auto row = store.sessions.find(id);
                if (row == store.sessions.end() || row->second.ai_title == title) return;
                row->second.ai_title = std::move(title);
                core::refresh_title(row->second);
            });
        }
    });
}

}  // namespace

std::optional<fs::path> scan_projects_for_transcript(const disk::DiskInterface& disk, const fs::path& projects,
                                                     std::string_view session_id) {
    auto entries = disk.list(projects);
    if (!entries) return std::nullopt;
    // The id enters the path unchecked here, so `search_missing_paths` and
    // `transcript_path_for_id` validate it first.
    const std::string file = std::string(session_id) + ".jsonl";
    for (const auto& entry : *entries) {
        fs::path candidate = projects / entry.name / file;
        auto facts = disk.stat(candidate);
        if (facts && facts->kind == disk::EntryKind::regular) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> transcript_path_for_id(const disk::DiskInterface& disk,
                                               const std::optional<fs::path>& claude_dir, std::string_view session_id) {
    if (!is_valid_session_id(session_id) || !claude_dir) return std::nullopt;
    return scan_projects_for_transcript(disk, *claude_dir / "projects", session_id);
}

std::optional<std::uint64_t> file_mtime_ms(const disk::DiskInterface& disk, const fs::path& path) {
    auto facts = disk.stat(path);
    // Tested in nanoseconds before the division, which rounds towards zero: -1 ns would otherwise
    // pass as 0 ms, and larger negatives would wrap to huge unsigned values.
    if (!facts || facts->mtime_ns < 0) return std::nullopt;
    return static_cast<std::uint64_t>(facts->mtime_ns / 1'000'000);
}

std::optional<std::string> latest_ai_title(std::string_view bytes) {
    std::size_t end = bytes.size();
    // Keeps the unsigned subtraction below from wrapping when fewer bytes than the key are left.
    while (end >= kAiTitleKey.size()) {
        const std::size_t at = bytes.rfind(kAiTitleKey, end - kAiTitleKey.size());
        if (at == std::string_view::npos) return std::nullopt;
        if (auto v = value_after(bytes, at)) return v;
        if (at == 0) return std::nullopt;
        // The next match must start before `at`: the key has 9 bytes, so a failed match at 50 sets
        // `end` to 58 and the next search starts at 49.
        end = at + kAiTitleKey.size() - 1;  // search on before this occurrence
    }
    return std::nullopt;
}

void find_transcript(SharedCtx& ctx, const std::optional<fs::path>& claude_dir) {
    search_missing_paths(ctx, claude_dir);
    refresh_ai_titles(ctx);
}

}  // namespace tallyhand::app
