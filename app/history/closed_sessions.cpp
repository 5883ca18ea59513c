/*
 * Turns closed-session records into JSON and back, and keeps the saved list in step with the
 * session table. At load, bytes pass a size and UTF-8 check, are parsed as an array, and each
 * element is converted on its own, so one bad record does not cost the others. At save, a copy is
 * taken under the store lock, completed with cache expiries, encoded and swapped in after that
 * lock is released. The table's dirty flag decides whether a save does anything, and the file lock
 * spans the whole save.
 */
#include "app/history/closed_sessions.hpp"

#include <map>
#include <optional>

#include "app/data/log_target.hpp"
#include "app/history/session_tallies.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/common/log.hpp"
#include "core/common/sync.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// Larger than any list the program writes by orders of magnitude; a file
// beyond it is treated as unreadable rather than held in memory.
constexpr std::uint64_t kMaxListFileBytes = 64ull << 20;

// Held across each write so that two writers never interleave and the later
// copy always ends up in the file; per file, whether the last write failed
// (only the first failure of a streak is logged).
Mutex<std::map<fs::path, bool>>& closed_file_lock() {
    // Allocated once and never deleted, so the mutex and its map stay valid for a thread still
    // saving while static objects are destroyed at exit.
    static auto* lock = new Mutex<std::map<fs::path, bool>>("closed_file_lock", LockId::closed_file);
    return *lock;
}

}  // namespace

json::Ordered closed_session_json(const core::ClosedSession& r) {
    json::Ordered o = json::Ordered::object();
    o["id"] = r.id;
    o["project"] = r.project;
    o["title"] = r.title;
    if (r.cwd) o["cwd"] = *r.cwd;
    o["closedAtMs"] = r.closed_at_ms;
    if (r.last_prompt) o["lastPrompt"] = *r.last_prompt;
    if (r.user_named) o["userNamed"] = true;
    if (r.forgotten) o["forgotten"] = true;
    if (r.restart) o["restart"] = true;
    if (r.window_closed) o["windowClosed"] = true;
    if (r.group) o["group"] = *r.group;
    if (r.cache_expires_ms) o["cacheExpiresMs"] = *r.cache_expires_ms;
    if (r.desktop) o["desktop"] = true;
    if (r.program) o["program"] = *r.program;
    return o;
}

Result<core::ClosedSession> closed_session_from_json(const json::Value& v) {
    if (!v.is_object())
        return err("invalid type: " + std::string(json::type_name(v)) + ", expected struct ClosedSession");
    // Checked in this order before any value is read, so of several absent keys the first one
    // listed here is the one the error names.
    for (const char* required : {"id", "project", "title", "closedAtMs"})
        if (!v.contains(required)) return err(std::string("missing field `") + required + "`");
    core::ClosedSession r;
    json::Fields f(v);
    f.get("id", r.id).get("project", r.project).get("title", r.title).get("cwd", r.cwd);
    f.get("closedAtMs", r.closed_at_ms).get("lastPrompt", r.last_prompt);
    f.get("userNamed", r.user_named).get("forgotten", r.forgotten).get("restart", r.restart);
    f.get("windowClosed", r.window_closed).get("group", r.group).get("cacheExpiresMs", r.cache_expires_ms);
    f.get("desktop", r.desktop).get("program", r.program);
    // One check after all the reads covers every key, and a partly filled record is never
    // returned.
    if (!f.ok()) return err(f.error());
    return r;
}

std::string encode_closed_sessions(const std::vector<core::ClosedSession>& list) {
    json::Ordered a = json::Ordered::array();
    for (const auto& r : list) a.push_back(closed_session_json(r));
    return json::pretty(a);
}

std::vector<core::ClosedSession> parse_closed_sessions(std::string_view text) {
    auto parsed = json::parse(json::strip_bom(text), json::DuplicateKeys::last_wins);
    std::string problem;
    if (!parsed) {
        problem = parsed.error();
    } else if (!parsed->is_array()) {
        problem = "invalid type: " + std::string(json::type_name(*parsed)) + ", expected a sequence";
    }
    // An empty problem stands for a parsed array, so the dereferences of parsed below are reached
    // only when parsing succeeded.
    if (!problem.empty()) {
        log::warn(kClosedSessionsLog, "closed-sessions.json unparseable, ignoring", {{"error", problem}});
        return {};
    }
    std::vector<core::ClosedSession> out;
    out.reserve(parsed->size());
    for (const auto& element : *parsed)
        if (auto r = closed_session_from_json(element)) out.push_back(std::move(*r));
    return out;
}

std::vector<core::ClosedSession> load_closed_sessions(const disk::DiskInterface& disk, const fs::path& data_dir) {
    // Asks for one byte more than the limit, so an oversized file shows itself by its length:
    // 67108864 bytes are accepted, 67108865 are not.
    auto bytes = disk.read_own(data_dir / kClosedSessionsFile, kMaxListFileBytes + 1);
    if (!bytes || bytes->size() > kMaxListFileBytes || !text::is_valid_utf8(*bytes)) return {};
    return parse_closed_sessions(*bytes);
}

void fill_cache_expiry(SharedCtx& ctx, std::vector<core::ClosedSession>& list) {
    // A record whose id has no remembered expiry keeps the value it already had.
    ctx.tallies->visit_cache_memory([&](const SessionFigures& memory) {
        if (memory.empty()) return;
        for (auto& r : list)
            if (auto it = memory.find(r.id); it != memory.end()) r.cache_expires_ms = it->second;
    });
}

void persist_closed_sessions(SharedCtx& ctx) {
    auto file_lock = closed_file_lock().lock_recover();
    auto copy = ctx.store.with([](core::SessionStore& store) -> std::optional<std::vector<core::ClosedSession>> {
        if (!store.closed_dirty) return std::nullopt;
        // Cleared in the same hold of the store that makes the copy. A change made during the
        // write then raises the flag again and is saved by the next call; clearing it after the
        // write would lose that change.
        store.closed_dirty = false;
        return core::closed_list_to_save(store);
    });
    if (!copy) return;
    // Works on the private copy once the store is released, so the records in the table are not
    // altered.
    fill_cache_expiry(ctx, *copy);
    const fs::path target = ctx.data_dir / kClosedSessionsFile;
    auto written = ctx.disk->replace(target, encode_closed_sessions(*copy));
    // The first use of a path inserts false, so its first failure is logged. Two failures, a
    // success and another failure give two warnings, for the first and the last failure.
    bool& failing = (*file_lock)[target];
    if (written) {
        failing = false;
        return;
    }
    // The list in the store is still the truth: ask the next call to try again.
    ctx.store.mark_closed_dirty();
    if (!failing) log::warn(kTarget, "failed to persist closed-sessions.json", {{"error", written.error().message()}});
    failing = true;
}

}  // namespace tallyhand::app
