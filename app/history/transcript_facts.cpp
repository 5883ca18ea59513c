#include "app/history/transcript_facts.hpp"

#include <algorithm>
#include <atomic>

#include "app/data/log_target.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

struct TranscriptFacts::Folder {
    std::string path;
    std::unique_ptr<platform::FolderWatch> watch;
    std::atomic<bool> broken{false};
};

namespace {

// The folder a path names an entry of, as the path's text: "/a/b" of "/a/b/c".
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return path.size() > 1 ? std::string("/") : std::string();
    return path.substr(0, slash);
}

bool missing(const Result<std::vector<disk::EntryInfo>, std::error_code>& r) {
    return !r && r.error() == std::errc::no_such_file_or_directory;
}

}  // namespace

TranscriptFacts::TranscriptFacts(std::shared_ptr<disk::DiskInterface> disk,
                                 std::shared_ptr<platform::FolderWatcher> watcher, const MonotonicClock& clock)
    : disk_(std::move(disk)), watcher_(std::move(watcher)), clock_(clock) {}

TranscriptFacts::~TranscriptFacts() {
    // The watches end (their handlers done) before the tables they write go.
    std::unordered_map<std::string, std::shared_ptr<Folder>> doomed;
    {
        std::lock_guard lk(mu_);
        doomed.swap(folders_);
    }
}

void TranscriptFacts::keep_watching(const std::vector<fs::path>& transcripts) {
    // The tick names the same transcripts every ten seconds while nothing
    // starts or ends: the same list leaves every table as it is.
    {
        std::lock_guard lk(mu_);
        if (std::equal(transcripts.begin(), transcripts.end(), kept_.begin(), kept_.end(),
                       [](const fs::path& a, const std::string& b) { return a.native() == b; }))
            return;
        kept_.clear();
        for (const auto& t : transcripts) kept_.push_back(t.native());
    }
    std::unordered_set<std::string> roots, trees;
    for (const auto& t : transcripts) {
        if (t.empty() || !t.has_parent_path()) continue;
        roots.insert(t.parent_path().native());
        fs::path own = t;
        own.replace_extension();
        trees.insert(own.native());
    }
    std::vector<std::shared_ptr<Folder>> doomed;
    {
        std::lock_guard lk(mu_);
        roots_ = std::move(roots);
        trees_ = std::move(trees);
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (wanted_locked(it->first)) {
                ++it;
                continue;
            }
            forget_folder_locked(it->first);
            doomed.push_back(std::move(it->second));
            it = folders_.erase(it);
        }
        moved_locked();
        std::erase_if(refused_, [&](const auto& e) { return !wanted_locked(e.first); });
        std::erase_if(facts_, [&](const auto& e) { return !wanted_locked(parent_of(e.first)); });
        std::erase_if(listings_,
                      [&](const auto& e) { return !wanted_locked(e.first) && !wanted_locked(parent_of(e.first)); });
    }
    // Ended outside the lock: an ending watch waits for its handler, which takes it.
}

std::set<fs::path> TranscriptFacts::watched() const {
    std::lock_guard lk(mu_);
    std::set<fs::path> out;
    for (const auto& [path, f] : folders_)
        if (!f->broken) out.insert(path);
    return out;
}

void TranscriptFacts::ask_again_refused() const {
    std::vector<std::string> due;
    {
        std::lock_guard lk(mu_);
        if (!watcher_) return;
        for (const auto& [folder, at] : refused_)
            if (!fresh(at)) due.push_back(folder);
    }
    for (const auto& folder : due) {
        bool parent_watched = false;
        {
            std::lock_guard lk(mu_);
            parent_watched = live_locked(parent_of(folder)) != nullptr;
        }
        if (parent_watched) {
            auto facts = disk_->stat(folder);
            if (!facts && facts.error() == std::errc::no_such_file_or_directory) {
                std::lock_guard lk(mu_);
                if (refused_.erase(folder)) moved_locked();
                continue;
            }
        }
        (void)watch_of(folder);
    }
}

std::optional<TranscriptFacts::QuietMark> TranscriptFacts::quiet_mark() const {
    ask_again_refused();
    std::lock_guard lk(mu_);
    if (!watcher_ || !refused_.empty()) return std::nullopt;
    // Worked out again only after the tables changed: with hundreds of
    // sessions a walk over them costs more than the pass it would spare.
    if (!summary_) {
        Summary sum;
        for (const auto& [path, f] : folders_) sum.broken = sum.broken || f->broken;
        for (const auto& [path, kept] : facts_) sum.oldest = std::min(sum.oldest.value_or(kept.at_ms), kept.at_ms);
        for (const auto& [path, kept] : listings_) sum.oldest = std::min(sum.oldest.value_or(kept.at_ms), kept.at_ms);
        summary_ = sum;
    }
    if (summary_->broken) return std::nullopt;
    QuietMark mark{changes_, clock_.now_ms(), 0};
    mark.holds_until_ms = summary_->oldest ? *summary_->oldest + kTranscriptRecheckMs : mark.now_ms;
    return mark;
}

bool TranscriptFacts::wanted_locked(const std::string& folder) const {
    if (roots_.contains(folder)) return true;
    std::string up = folder;
    for (int depth = 0; depth <= kSessionFolderWatchDepth && !up.empty(); ++depth) {
        if (trees_.contains(up)) return true;
        if (up == "/") return false;
        up = parent_of(up);
    }
    return false;
}

bool TranscriptFacts::fresh(std::uint64_t at_ms) const { return clock_.now_ms() - at_ms < kTranscriptRecheckMs; }

template <class T>
std::optional<T> TranscriptFacts::kept_answer(const std::unordered_map<std::string, Kept<T>>& table,
                                              const std::string& path) const {
    std::lock_guard lk(mu_);
    if (auto it = table.find(path); it != table.end() && fresh(it->second.at_ms)) return it->second.value;
    return std::nullopt;
}

std::shared_ptr<TranscriptFacts::Folder> TranscriptFacts::live_locked(const std::string& folder) const {
    auto it = folders_.find(folder);
    if (it == folders_.end() || it->second->broken) return nullptr;
    return it->second;
}

std::shared_ptr<TranscriptFacts::Folder> TranscriptFacts::watch_of(const std::string& folder) const {
    if (!watcher_) return nullptr;
    std::shared_ptr<Folder> doomed;
    {
        std::lock_guard lk(mu_);
        if (!wanted_locked(folder)) return nullptr;
        if (auto it = folders_.find(folder); it != folders_.end()) {
            if (!it->second->broken) return it->second;
            // Broken: tried again like a refused one.
            doomed = std::move(it->second);
            folders_.erase(it);
            moved_locked();
            refused_[folder] = clock_.now_ms();
        }
        if (auto r = refused_.find(folder); r != refused_.end()) {
            if (fresh(r->second)) return nullptr;
            refused_.erase(r);
        }
    }
    doomed.reset();

    auto f = std::make_shared<Folder>();
    f->path = folder;
    Folder* raw = f.get();
    // The handler never outlives the folder record: the record owns the watch,
    // and a watch's handler has run for the last time when it is destroyed.
    auto started = watcher_->watch(folder, [this, raw](const platform::FolderEvent& e) { on_event(*raw, e); });
    std::lock_guard lk(mu_);
    if (!started) {
        refused_[folder] = clock_.now_ms();
        log::debug(kTarget, "transcript folder not watched; its files are looked at on each pass",
                   {{"folder", folder}, {"error", started.error()}});
        return nullptr;
    }
    f->watch = std::move(*started);
    auto [it, fresh_slot] = folders_.try_emplace(folder, f);
    moved_locked();
    if (!fresh_slot) {
        // Another thread started one meanwhile; this one ends outside the lock.
        auto kept = it->second;
        doomed = std::move(f);
        return kept;
    }
    return f;
}

void TranscriptFacts::on_event(Folder& folder, const platform::FolderEvent& event) const {
    using K = platform::FolderEventKind;
    if (event.kind == K::access) return;
    std::lock_guard lk(mu_);
    ++changes_;
    switch (event.kind) {
        case K::error:
            folder.broken = true;
            moved_locked();
            log::debug(kTarget, "transcript folder watch broke; its files are looked at on each pass",
                       {{"folder", folder.path}, {"error", event.error}});
            [[fallthrough]];
        case K::overflow:
            forget_folder_locked(folder.path);
            return;
        default:
            for (const auto& p : event.paths) touched_locked(p.native());
            // The folder's own time and listing move with any entry made or
            // gone, also when the event names none.
            facts_.erase(folder.path);
            listings_.erase(folder.path);
            moved_locked();
            return;
    }
}

void TranscriptFacts::forget_locked(const std::string& path) const {
    moved_locked();
    facts_.erase(path);
    listings_.erase(path);
    // A folder that appears may be watched at once.
    refused_.erase(path);
}

void TranscriptFacts::forget_folder_locked(const std::string& folder) const {
    moved_locked();
    facts_.erase(folder);
    listings_.erase(folder);
    std::erase_if(facts_, [&](const auto& e) { return parent_of(e.first) == folder; });
    std::erase_if(listings_, [&](const auto& e) { return parent_of(e.first) == folder; });
}

void TranscriptFacts::touched_locked(const std::string& path) const {
    forget_locked(path);
    // Its folder's own time and listing move with it.
    facts_.erase(parent_of(path));
    listings_.erase(parent_of(path));
}

void TranscriptFacts::touched(const std::string& path) const {
    std::lock_guard lk(mu_);
    ++changes_;
    touched_locked(path);
}

Result<disk::EntryInfo, std::error_code> TranscriptFacts::stat(const fs::path& file) const {
    const std::string& path = file.native();
    // A kept answer needs no look at the watch: whatever ends or breaks a
    // watch, or makes its folder unwanted, drops what it vouched for.
    if (auto kept = kept_answer(facts_, path)) return *kept;
    const auto watch = watch_of(parent_of(path));
    if (!watch) return disk_->stat(file);
    std::uint64_t seen = 0;
    {
        std::lock_guard lk(mu_);
        if (auto it = facts_.find(path); it != facts_.end() && fresh(it->second.at_ms)) return it->second.value;
        seen = changes_;
    }
    auto facts = disk_->stat(file);
    std::lock_guard lk(mu_);
    // A folder's own time moves with what happens inside it, which only a
    // watch of that folder sees.
    const bool folder = facts && facts->kind == disk::EntryKind::directory;
    if (changes_ == seen && !watch->broken && (!folder || live_locked(path)))
        keep_locked(facts_, path, Kept<Facts>{facts, clock_.now_ms()});
    return facts;
}

TranscriptFacts::Listing TranscriptFacts::listing(const std::string& dir) const {
    if (auto kept = kept_answer(listings_, dir)) return *kept;
    std::shared_ptr<Folder> parent;
    std::uint64_t seen = 0;
    {
        std::lock_guard lk(mu_);
        if (!live_locked(dir) && watcher_ && wanted_locked(dir)) {
            parent = live_locked(parent_of(dir));
            if (parent) {
                // A folder known not to exist, while its parent's watch would tell of it.
                if (auto it = listings_.find(dir);
                    it != listings_.end() && missing(it->second.value) && fresh(it->second.at_ms))
                    return it->second.value;
                seen = changes_;
            }
        }
    }
    if (parent) {
        // Most sessions never get a folder of their own: one that is missing
        // is not watched (which would fail), its parent's watch tells when it
        // comes.
        auto entries = disk_->list(dir);
        if (missing(entries)) {
            std::lock_guard lk(mu_);
            if (changes_ == seen && !parent->broken)
                keep_locked(listings_, dir, Kept<Listing>{entries, clock_.now_ms()});
            return entries;
        }
    }
    auto watch = watch_of(dir);
    if (!watch) return disk_->list(dir);
    {
        std::lock_guard lk(mu_);
        if (auto it = listings_.find(dir); it != listings_.end() && fresh(it->second.at_ms)) return it->second.value;
        seen = changes_;
    }
    auto entries = disk_->list(dir);
    std::lock_guard lk(mu_);
    if (changes_ == seen && !watch->broken) keep_locked(listings_, dir, Kept<Listing>{entries, clock_.now_ms()});
    return entries;
}

Result<std::vector<disk::EntryInfo>, std::error_code> TranscriptFacts::list(const fs::path& dir) const {
    return listing(dir.native());
}

Result<std::vector<disk::EntryInfo>, std::error_code> TranscriptFacts::list_kinds(const fs::path& dir) const {
    // Where the folder may be watched, its listing with the facts is kept
    // and serves later calls of both kinds.
    bool wanted = false;
    {
        std::lock_guard lk(mu_);
        wanted = watcher_ && wanted_locked(dir.native());
    }
    return wanted ? listing(dir.native()) : disk_->list_kinds(dir);
}

Result<std::unique_ptr<disk::ReadableFile>, std::error_code> TranscriptFacts::open_read(const fs::path& path) const {
    return disk_->open_read(path);
}

Result<std::unique_ptr<disk::ReadableFile>, std::error_code> TranscriptFacts::open_own(const fs::path& path) const {
    return disk_->open_own(path);
}

Result<void, std::error_code> TranscriptFacts::remove(const fs::path& path) {
    auto r = disk_->remove(path);
    touched(path.native());
    return r;
}

Result<void, std::error_code> TranscriptFacts::rename(const fs::path& from, const fs::path& to) {
    auto r = disk_->rename(from, to);
    touched(from.native());
    touched(to.native());
    return r;
}

Result<void, std::error_code> TranscriptFacts::replace(const fs::path& target, std::string_view bytes) {
    auto r = disk_->replace(target, bytes);
    touched(target.native());
    return r;
}

Result<void, std::error_code> TranscriptFacts::make_dirs(const fs::path& dir) {
    auto r = disk_->make_dirs(dir);
    touched(dir.native());
    return r;
}

disk::DiskInterface& transcript_disk(SharedCtx& ctx) {
    if (ctx.transcript_facts) return *ctx.transcript_facts;
    return *ctx.disk;
}

std::optional<TranscriptFacts::QuietMark> transcript_quiet_mark(const SharedCtx& ctx) {
    return ctx.transcript_facts ? ctx.transcript_facts->quiet_mark() : std::nullopt;
}

std::shared_ptr<const disk::DiskInterface> transcript_disk_of(const SharedCtx& ctx) {
    if (ctx.transcript_facts) return ctx.transcript_facts;
    return ctx.disk;
}

}  // namespace tallyhand::app
