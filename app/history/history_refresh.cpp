// Bringing the history index up to date from Claude Code's transcripts, and
// the searches that do it first (the popup's and the phone link's).
#include "app/history/history.hpp"
#include "app/history/history_read.hpp"
#include "app/history/history_table.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "app/shared/services.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/history/transcript_reader.hpp"
#include "core/common/fs.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"
#include "core/listing.hpp"
#include "core/registry.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

// Freshly read entries are merged into the index in batches of this many,
// each under a short hold of `history`.
constexpr std::size_t kMergeBatch = 64;
constexpr std::size_t kHistoryReadAhead = 256;
// A transcript with at least this much to read is split over the threads.
constexpr std::uint64_t kSplitBytes = std::uint64_t{64} << 20;

IndexedEntry indexed(Entry e) {
    IndexedEntry out;
    out.lower = search_text(e);
    out.entry = std::move(e);
    return out;
}

// Reads the index file and its journal with `history` released; an empty
// index for any failure. The search texts are lower-cased here, in parallel.
LoadedHistory load_index_files(const disk::DiskInterface& disk, const fs::path& data_dir, const HistoryEnv& env) {
    auto loaded = load_history_files(disk, data_dir);
    const unsigned threads = reader_threads_for(loaded.files.snapshot_bytes + loaded.files.journal_bytes, env.threads,
                                                std::uint64_t{2} << 20);
    std::vector<IndexedEntry*> all;
    all.reserve(loaded.entries.size());
    for (auto& [key, e] : loaded.entries) all.push_back(&e);
    ordered_parallel<SearchText>(
        all.size(), threads, kHistoryReadAhead, "tallyhand-history",
        [&](std::size_t i) { return search_text(all[i]->entry); },
        [&](std::size_t i, SearchText&& lower) { all[i]->lower = std::move(lower); });
    return loaded;
}

// What reading one transcript gave the refresh.
struct EntryUpdate {
    bool replace = false;  // install `entry` (new, restarted or read)
    bool read = false;     // a successful read: the index is dirty
    IndexedEntry entry;
};

struct Job {
    std::string key;
    std::string id;
    fs::path path;
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
    const IndexedEntry* current = nullptr;  // none: a new entry
    bool restart = false;                   // the file shrank below the entry's offset
    std::uint64_t bytes = 0;                // to read
};

EntryUpdate read_job(const disk::DiskInterface& disk, const Job& job, unsigned threads, std::uint64_t piece_bytes) {
    EntryUpdate u;
    Entry e;
    if (job.current && !job.restart) {
        e = job.current->entry;
    } else {
        e.id = job.id;
        e.path = job.key;
        u.replace = true;  // a new or restarted entry goes in whether or not it can be read
    }
    core::ReadMark mark = job.current && !job.restart ? job.current->mark : core::ReadMark{};
    if (job.size != e.offset || job.mtime_ms != e.mtime_ms) {
        const std::uint64_t offset = e.offset;
        bool restarted = false;
        if (parse_transcript_for_history(disk, e, job.path, job.size, threads, piece_bytes, mark, restarted)) {
            // Re-reading only an unfinished last line changes nothing, and
            // the file is not written again for it.
            u.read = restarted || e.offset != offset || e.mtime_ms != job.mtime_ms;
            e.mtime_ms = job.mtime_ms;
            u.replace = u.replace || u.read;
        }
    }
    if (u.replace) {
        u.entry = indexed(std::move(e));
        u.entry.mark = mark;
    }
    return u;
}

// Steps of the refresh that look at the transcripts. Called with the gate
// held and `history` released.
void update_from_transcripts(HistoryLock& history, HistoryIndex& index, const disk::DiskInterface& disk,
                             const fs::path& projects, const HistoryEnv& env) {
    auto top = disk.list(projects);
    if (!top) return;  // nothing is added, read or removed

    std::vector<Job> jobs;
    std::vector<std::string> seen_keys;
    std::uint64_t to_read = 0;
    // The project folders are listed on several threads (thousands of files
    // are looked at); their items are taken in listing order all the same.
    std::vector<const disk::EntryInfo*> folders;
    for (const auto& project : *top) {
        if (project.kind == disk::EntryKind::directory) folders.push_back(&project);  // links are not followed
    }
    using Listing = std::optional<std::vector<disk::EntryInfo>>;
    const unsigned list_threads = env.threads == 0 ? default_reader_threads() : env.threads;
    ordered_parallel<Listing>(
        folders.size(), std::min<unsigned>(list_threads, static_cast<unsigned>(folders.size())), folders.size() + 1,
        "tallyhand-history",
        [&](std::size_t i) -> Listing {
            auto items = disk.list(projects / folders[i]->name);
            if (!items) return std::nullopt;
            return std::move(*items);
        },
        [&](std::size_t i, Listing&& items) {
            if (!items) return;
            const fs::path folder = projects / folders[i]->name;
            for (const auto& item : *items) {
                if (item.kind != disk::EntryKind::regular) continue;
                if (item.name.size() <= 6 || !std::string_view(item.name).ends_with(".jsonl")) continue;
                std::string id = item.name.substr(0, item.name.size() - 6);
                if (!text::is_valid_utf8(id)) continue;
                Job job;
                job.path = folder / item.name;
                job.key = utf8::lossy(job.path.native());  // the same text at every refresh
                job.id = std::move(id);
                job.size = item.size;
                job.mtime_ms = item.mtime_ms();
                seen_keys.push_back(job.key);
                // Only a refresh changes the entries, and this one holds the gate.
                auto it = index.entries.find(job.key);
                if (it != index.entries.end()) {
                    job.current = &it->second;
                    job.restart = job.size < it->second.entry.offset;
                    const Entry& cur = it->second.entry;
                    if (!job.restart && job.size == cur.offset && job.mtime_ms == cur.mtime_ms) continue;
                }
                job.bytes = job.size - (job.current && !job.restart ? job.current->entry.offset : 0);
                to_read += job.bytes;
                jobs.push_back(std::move(job));
            }
        });
    const unsigned threads = reader_threads_for(to_read, env.threads, env.bytes_per_thread);

    std::vector<std::pair<const Job*, EntryUpdate>> batch;
    auto merge = [&] {
        if (batch.empty()) return;
        auto guard = history.lock();
        for (auto& [job, u] : batch) {
            index.entries.insert_or_assign(job->key, std::move(u.entry));
            index.changed.insert(job->key);
            if (u.read) index.dirty = true;
        }
        batch.clear();
    };
    auto take = [&](std::size_t i, EntryUpdate&& u) {
        if (!u.replace) return;
        batch.emplace_back(&jobs[i], std::move(u));
        if (batch.size() >= kMergeBatch) merge();
    };
    // A transcript with much to read is read alone, in pieces on all the
    // threads: one thread going through it held up the whole refresh. The
    // rest are read one file per thread.
    const std::uint64_t split = env.split_bytes == 0 ? kSplitBytes : env.split_bytes;
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (threads > 1 && jobs[i].bytes >= split) {
            take(i, read_job(disk, jobs[i], threads, env.piece_bytes));
        } else {
            rest.push_back(i);
        }
    }
    ordered_parallel<EntryUpdate>(
        rest.size(), threads, kHistoryReadAhead, "tallyhand-history",
        [&](std::size_t k) { return read_job(disk, jobs[rest[k]], 1, 0); },
        [&](std::size_t k, EntryUpdate&& u) { take(rest[k], std::move(u)); });
    merge();

    std::unordered_set<std::string_view> seen_set(seen_keys.begin(), seen_keys.end());
    std::vector<std::string> gone;
    for (const auto& [key, e] : index.entries) {
        if (!seen_set.count(key)) gone.push_back(key);
    }
    if (!gone.empty()) {
        auto guard = history.lock();
        for (auto& key : gone) {
            index.entries.erase(key);
            index.changed.insert(std::move(key));
        }
        index.dirty = true;
    }
}

}  // namespace

// --- refresh ------------------------------------------------------------------------

HistoryEnv history_env(const Environment& environment, std::shared_ptr<disk::DiskInterface> disk) {
    HistoryEnv env;
    env.disk = std::move(disk);
    env.claude_dir = [dir = core::claude_dir(environment)] { return dir; };
    env.append = [](const fs::path& path, std::string_view bytes) { return disk::append_line(path, bytes); };
    return env;
}

std::vector<HistoryHit> refresh_history_index(SharedCtx& ctx, const HistoryEnv& env, std::string_view query) {
    if (!env.claude_dir()) return {};  // no lock taken, nothing loaded or saved
    std::unordered_set<std::string> live;
    ctx.store.see([&](const core::SessionStore& store) {
        for (auto& id : core::session_ids(store)) live.insert(id);
    });
    return ctx.history->refresh(ctx.data_dir, live, env, query);
}

std::vector<HistoryHit> refresh_history(HistoryLock& history, const fs::path& data_dir,
                                        const std::unordered_set<std::string>& live, const HistoryEnv& env,
                                        std::string_view query) {
    auto claude = env.claude_dir();
    if (!claude) return {};
    const fs::path projects = *claude / "projects";

    std::shared_ptr<HistoryIndex> index;
    {
        auto h = history.lock();
        if (!*h) *h = std::make_shared<HistoryIndex>();
        index = *h;
    }
    // Taken over when poisoned: a refresh that failed half-way leaves entries a
    // later refresh reads again, never a reason to refuse every later search.
    auto gate = index->refresh_gate.lock_recover();

    if (!index->loaded) {
        auto loaded = load_index_files(*env.disk, data_dir, env);
        auto h = history.lock();
        index->entries = std::move(loaded.entries);
        index->files = loaded.files;
        index->changed.clear();
        index->loaded = true;
        index->dirty = false;
    }

    update_from_transcripts(history, *index, *env.disk, projects, env);

    if (index->dirty) save_history_index(history, *index, data_dir, env);

    auto h = history.lock();
    return search_entries(index->entries, query, live);
}

namespace {

// The one form of a hit: the page's answer keeps these keys in this order,
// the phone's message (a value tree) sorts them.
template <class Json>
Json hits_json(const std::vector<HistoryHit>& hits) {
    Json out = Json::array();
    for (const auto& h : hits) {
        Json o = Json::object();
        o["id"] = h.id;
        o["title"] = h.title;
        o["project"] = h.project;
        if (h.cwd) o["cwd"] = *h.cwd;
        o["lastMs"] = h.last_ms;
        o["matched"] = h.matched;
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace

json::Ordered history_hits_json(const std::vector<HistoryHit>& hits) { return hits_json<json::Ordered>(hits); }

Result<json::Ordered> search_history_command(const platform::AppHandle& app, const HistoryEnv& env,
                                             std::string_view query) {
    auto ctx = shared_ctx(app);
    if (!ctx) return err(std::string(kStillStartingUp));
    return history_hits_json(refresh_history_index(*ctx, env, query));
}

Result<commands::Reply> search_history_page_command(const commands::Caller& c, const SearchHistoryArgs& a) {
    auto services = c.app.state<SetupServices>();
    if (!services || !services->history) return err(std::string(kStillStartingUp));
    auto hits = search_history_command(c.app, *services->history, a.query);
    if (!hits) return err(hits.error());
    return commands::Reply{std::move(*hits)};
}

json::Value phone_search_history(SharedCtx& ctx, const HistoryEnv& env, std::string_view query) {
    const auto hits = refresh_history_index(ctx, env, query);
    try {
        return hits_json<json::Value>(hits);
    } catch (const std::exception&) {
        return json::Value::array();
    }
}

}  // namespace tallyhand::app
