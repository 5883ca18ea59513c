/*
 * Tells which sessions were started from the desktop app by searching the end of their transcripts
 * for a marker. Each pass copies the session lists out of the store, resolves a transcript path
 * per session, and gathers the answers in one map that is handed to the groupings in a single
 * call. Two caches carried between passes, one of read results and one of failed path searches,
 * spare disk work and are trimmed when a pass ends.
 */
#include "app/engine/desktop_watch.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "app/shared/session_groupings.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/history/transcript_facts.hpp"
#include "app/history/transcripts.hpp"
#include "core/listing.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kPattern = "\"entrypoint\":\"";
}  // namespace

std::optional<std::string> transcript_entrypoint(const disk::DiskInterface& disk, const fs::path& path) {
    auto tail = disk.read_tail(path, kEntrypointTailBytes);
    if (!tail) return std::nullopt;
    const std::string_view bytes = tail->bytes;
    // The last match wins: with "cli" earlier and "claude-desktop" later in the tail, the result
    // is "claude-desktop". If that last match has no closing quote, the result is none, with no
    // fallback to an earlier one.
    const auto at = bytes.rfind(kPattern);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + kPattern.size();
    const auto end = bytes.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    // Decoded as UTF-8 with invalid sequences replaced; the comparison with
    // "claude-desktop" is unaffected by any replacement.
    return std::string(bytes.substr(start, end - start));
}

DesktopWatch::DesktopWatch(std::shared_ptr<SharedCtx> ctx, DesktopWatchServices services)
    : ctx_(std::move(ctx)), s_(std::move(services)) {}

// The facts are taken before the tail is read, so a write landing in between leaves the older size
// or time recorded and the next pass reads again. An unreadable tail or absent marker counts as
// false.
bool DesktopWatch::is_desktop(const fs::path& path) {
    auto facts = transcript_disk(*ctx_).stat(path);
    const std::string key = path.string();
    if (facts) {
        auto it = seen_.find(key);
        if (it != seen_.end() && it->second.size == facts->size && it->second.mtime_ns == facts->mtime_ns)
            return it->second.desktop;
    }
    ++tail_reads_;
    const bool desktop = transcript_entrypoint(*ctx_->disk, path) == std::optional<std::string>(kDesktopEntrypoint);
    if (facts) {
        seen_[key] = Seen{facts->size, facts->mtime_ns, desktop};
    } else {
        seen_.erase(key);
    }
    return desktop;
}

DesktopWatch::Projects DesktopWatch::list_projects() const {
    if (!s_.claude_dir) return std::nullopt;
    auto entries = ctx_->disk->list(*s_.claude_dir / "projects");
    if (!entries) return std::nullopt;
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& e : *entries) out.emplace_back(e.name, e.mtime_ns);
    // Sorted so that two listings of the same folders compare equal whatever order the disk
    // returned them in.
    std::sort(out.begin(), out.end());
    return out;
}

void DesktopWatch::pass() {
    const auto [rows, closed] = ctx_->store.see([](const core::SessionStore& store) {
        return std::pair{core::transcript_paths(store), core::visible_closed_sessions(store)};
    });
    std::set<std::string> known;
    for (const auto& [id, flag] : ctx_->groupings->desktop_ids()) known.insert(id);
    std::map<std::string, bool> fresh;
    std::set<std::string> live_paths;
    // A transcript that was not found is looked for again only once a project
    // folder came, went or changed (a new file moves its folder's time); the
    // folders are listed once per pass.
    std::optional<Projects> projects;
    std::set<std::string> asked;
    auto find = [&](const std::string& id) -> std::optional<fs::path> {
        asked.insert(id);
        // The outer optional means "not listed yet in this pass", the inner one "could not be
        // listed". Two failed listings compare equal, so a missing id is not searched for again
        // while listing keeps failing.
        if (!projects) projects = list_projects();
        if (auto it = missing_.find(id); it != missing_.end() && it->second == *projects) return std::nullopt;
        auto found = transcript_path_for_id(*ctx_->disk, s_.claude_dir, id);
        if (found) {
            missing_.erase(id);
        } else {
            missing_[id] = *projects;
        }
        return found;
    };
    for (const auto& [id, recorded] : rows) {
        std::optional<fs::path> path;
        if (recorded) {
            path = fs::path(*recorded);
        } else {
            path = find(id);
        }
        if (!path) continue;
        live_paths.insert(path->string());
        fresh[id] = is_desktop(*path);
    }
    for (const auto& c : closed) {
        // Any recorded id is skipped, whether its flag is true or false.
        if (known.count(c.id) || fresh.count(c.id)) continue;
        auto path = find(c.id);
        fresh[c.id] =
            path && transcript_entrypoint(*ctx_->disk, *path) == std::optional<std::string>(kDesktopEntrypoint);
    }
    // Only live transcripts are looked at again; forget the others.
    std::erase_if(seen_, [&](const auto& e) { return !live_paths.count(e.first); });
    // Ids that no longer needed a search in this pass are dropped.
    std::erase_if(missing_, [&](const auto& e) { return !asked.count(e.first); });

    const bool changed = ctx_->groupings->record_desktop(fresh);
    if (changed && s_.push_ui_state) s_.push_ui_state();
}

void DesktopWatch::run() {
    run_periodically(std::chrono::milliseconds(kDesktopPeriodMs), FirstPass::at_once, s_.sleep, [this] { pass(); });
}

}  // namespace tallyhand::app
