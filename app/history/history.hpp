#pragma once
// The history index and its search: a digest of every Claude Code transcript
// (its session id, folder, titles, first prompt and a bounded text of the
// user's prompts), kept in `history-index.json` in the data folder and
// brought up to date only when someone searches.
//
// Saving. A refresh usually changes a few entries of thousands, so it does
// not rewrite the whole file: it appends the changed entries to
// `history-index.journal`, whose first line names the `history-index.json` it
// extends (its size and a hash of its bytes). Loading reads the file, then
// replays the journal when it extends exactly that file, up to its first torn
// or broken record. Once the journal outgrows the file, the next save writes
// the whole index to `history-index.json` again (compaction) and starts a new
// journal. Replaying a journal twice gives the same index, so a crash between
// the two steps of a compaction loses nothing; a journal that names another
// file (one written by a copy that knows no journal) is ignored, and entries
// it held are read again from their transcripts.
//
// Locking. `history` (the lock `HistoryTable` of `history_table.hpp` holds
// the index under) is taken only for short steps: to install the loaded file,
// to merge a batch of freshly read entries, to remove entries and to run the
// search. Reading transcripts,
// loading and saving the file happen with `history` released, so a first
// search over gigabytes of transcripts never holds up a jump or a shelf
// change that looks an entry up. Refreshes are serialised by the index's own
// `refresh_gate`, and only a refresh changes the entries: while it holds the
// gate it may read the entries without `history`, because every other user
// only reads them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "app/data/data_folder_names.hpp"
#include "app/shared/command_table.hpp"
#include "core/read_mark.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/environment.hpp"
#include "core/common/json.hpp"
#include "core/common/result.hpp"
#include "core/common/sync.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app {

struct SharedCtx;

inline constexpr const char* kHistoryIndexFile = own_name("history-index.json");
inline constexpr const char* kHistoryJournalFile = own_name("history-index.journal");
// The journal is compacted once it is larger than the index file and this.
inline constexpr std::uint64_t kJournalMinCompactBytes = std::uint64_t{4} << 20;
inline constexpr std::size_t kPromptCapBytes = 16'000;
inline constexpr std::size_t kPromptHeadBytes = 4'000;
inline constexpr std::size_t kPromptTailBytes = 12'000;
inline constexpr std::size_t kFirstPromptChars = 200;
inline constexpr std::size_t kTitleChars = 80;
inline constexpr std::size_t kSnippetChars = 70;
inline constexpr std::size_t kMaxHits = 40;

// One transcript. The JSON keys are the camel-case names of the fields.
struct Entry {
    std::string id;                           // the file name without ".jsonl": the session id
    std::string path;                         // the transcript's path as text; its key in the index
    std::optional<std::string> cwd;           // the first `cwd` met; never replaced
    std::optional<std::string> custom_title;  // from the latest "custom-title" line
    std::optional<std::string> ai_title;      // from the latest "ai-title" line
    std::optional<std::string> first_prompt;  // the first counted prompt, at most 200 characters
    std::string prompts;                      // counted prompts joined by "\n", capped
    std::uint64_t mtime_ms = 0;               // the transcript's last-write time when last read
    std::uint64_t offset = 0;                 // bytes consumed: 0 or just past a line feed
    bool operator==(const Entry&) const = default;
};

// The lower-cased texts a search looks in, kept with each entry so that a
// search does not lower-case the whole index again.
struct SearchText {
    std::string title;  // of the display title
    std::string cwd;    // empty without a folder
    std::string prompts;
    bool operator==(const SearchText&) const = default;
};
SearchText search_text(const Entry& entry);

struct IndexedEntry {
    Entry entry;
    SearchText lower;
    // The bytes before `entry.offset` as this run last read them (none for an
    // entry loaded from the file, until it is read again): a transcript that
    // holds others there now is indexed again from its start
    // (`core::read_from`). Kept in memory only.
    core::ReadMark mark;
};

// Transcript path text to entry.
using HistoryEntries = std::map<std::string, IndexedEntry>;

// What the lock `history` guards; absent (null) until the first search of
// the run creates it, and unloaded until that search has read the file.
struct HistoryIndex {
    bool loaded = false;
    bool dirty = false;  // a transcript was read or an entry removed since the last save
    HistoryEntries entries;
    // Keys of the entries read, replaced or removed since the last save.
    std::unordered_set<std::string> changed;
    // What is on disk, as far as this run knows.
    struct Files {
        bool snapshot = false;  // `history-index.json` holds a whole index this run read or wrote
        std::uint64_t snapshot_bytes = 0;
        std::uint64_t snapshot_hash = 0;
        bool journal = false;  // the journal extends that file and ends with a whole record
        std::uint64_t journal_bytes = 0;
        // Records of the journal on disk that this run's index holds; when
        // they are there but the journal cannot be appended to (it ends torn),
        // only a compaction keeps them.
        std::uint64_t journal_records = 0;
    } files;
    // Held by a refresh from start to end; see the top of this file. It
    // guards no data of its own: holding it is the right to change `entries`.
    struct RefreshTurn {};
    Mutex<RefreshTurn> refresh_gate{"history refresh_gate", LockId::history_refresh};
};

// The lock `history`, which `HistoryTable` holds for the program.
using HistoryLock = Mutex<std::shared_ptr<HistoryIndex>>;

// One search result. `cwd` is left out of the JSON when absent.
struct HistoryHit {
    std::string id;
    std::string title;
    std::string project;
    std::optional<std::string> cwd;
    std::uint64_t last_ms = 0;
    std::string matched;  // "title", "folder", or a quoted snippet of the prompts
    bool operator==(const HistoryHit&) const = default;
};

// --- text ------------------------------------------------------------------

// White-space runs become single spaces and the ends are trimmed; a result
// longer than `limit` characters keeps `limit` − 1 of them and "…".
std::string truncate_chars(std::string_view text, std::size_t limit);
// Appends one prompt to `prompts` and applies the 16,000-byte cap.
void append_prompt(std::string& prompts, std::string_view prompt);

// --- reading transcripts ---------------------------------------------------

// Applies the complete lines of `path` between `entry.offset` and `size` to
// the entry and moves its offset past them. `mtime_ms` is left to the caller.
// On an I/O error the entry is unchanged. Reads in bounded chunks.
Result<void, std::error_code> parse_transcript_for_history(const disk::DiskInterface& disk, Entry& entry,
                                                           const std::filesystem::path& path, std::uint64_t size);

// --- the index file ----------------------------------------------------------

// Compact JSON, every entry with all nine keys in their order.
std::string serialize_history_index(const HistoryEntries& entries);
// None when the text breaks any rule of the format: the caller then starts
// from an empty index.
std::optional<HistoryEntries> parse_history_index(std::string_view text);

// The hash that ties a journal to the index file it extends.
std::uint64_t history_snapshot_hash(std::string_view bytes);
// The journal's first line for an index file of these bytes.
std::string history_journal_header(std::string_view snapshot);
// One journal record per key of `keys`: the entry when `entries` holds it,
// its removal otherwise.
std::string history_journal_records(const HistoryEntries& entries, const std::unordered_set<std::string>& keys);

// The index as the files in `data_dir` hold it (the index file and the
// journal that extends it), with the facts of the files; the search texts are
// not filled in. An index file that cannot be read gives an empty index.
struct LoadedHistory {
    HistoryEntries entries;
    HistoryIndex::Files files;
};
LoadedHistory load_history_files(const disk::DiskInterface& disk, const std::filesystem::path& data_dir);

// --- search and titles ---------------------------------------------------------

// The query's terms: split at white space, lower-cased by the Unicode rules.
std::vector<std::string> query_terms(std::string_view query);
// The custom title, else the AI title, else the first prompt cut to 80
// characters; none when the entry has none of them.
std::optional<std::string> entry_title(const Entry& entry);
// `entry_title`, or "(untitled)".
std::string entry_display_title(const Entry& entry);
// The hit of one entry when every term occurs in its title, folder or prompts.
std::optional<HistoryHit> search_history_index(const std::vector<std::string>& terms, const Entry& entry,
                                               const SearchText& lower);
std::optional<HistoryHit> search_history_index(const std::vector<std::string>& terms, const Entry& entry);
// The search stage: hits of the entries that are not live sessions, newest
// first, one per session, at most 40.
std::vector<HistoryHit> search_entries(const HistoryEntries& entries, std::string_view query,
                                       const std::unordered_set<std::string>& live_ids);
// The session's newest entry (the last met of equal times), or none. The
// caller holds `history`; an absent or unloaded index has no entries.
const Entry* latest_history_entry(const HistoryEntries& entries, std::string_view session_id);
const Entry* latest_history_entry(const std::shared_ptr<HistoryIndex>& index, std::string_view session_id);

// --- refresh -------------------------------------------------------------------

struct HistoryEnv {
    std::shared_ptr<disk::DiskInterface> disk;
    std::function<std::optional<std::filesystem::path>()> claude_dir;
    unsigned threads = 0;                     // transcript readers at most; 0: default_reader_threads()
    std::uint64_t bytes_per_thread = 0;       // 0: reader_threads_for's default
    std::uint64_t journal_compact_bytes = 0;  // 0: kJournalMinCompactBytes
    // A transcript with at least `split_bytes` to read (0: 64 MiB) is read
    // alone on all the threads, in pieces of `piece_bytes` (0: 16 MiB).
    std::uint64_t split_bytes = 0;
    std::uint64_t piece_bytes = 0;
    // Adds bytes at the end of a file of the data folder (made owner-only
    // when missing): the journal grows through it. Without it every save
    // writes the whole index.
    std::function<Result<void, std::error_code>(const std::filesystem::path&, std::string_view)> append;
};
// The program's: the files of the given disk, the appending writer of
// `core/common/fs.hpp` and the core's Claude Code folder.
HistoryEnv history_env(const Environment& environment, std::shared_ptr<disk::DiskInterface> disk);

// Brings the index up to date from Claude Code's transcripts, saves it when
// it changed, and returns the hits of `query` (at most 40, newest first).
// Reports no errors: failures only mean fewer or older entries. Blocking; for
// worker threads.
std::vector<HistoryHit> refresh_history_index(SharedCtx& ctx, const HistoryEnv& env, std::string_view query);
// The same with its parts given: the lock `history`, the data folder and the
// ids of the live sessions (copied under `store` by the caller, who holds no
// lock now).
std::vector<HistoryHit> refresh_history(HistoryLock& history, const std::filesystem::path& data_dir,
                                        const std::unordered_set<std::string>& live_ids, const HistoryEnv& env,
                                        std::string_view query);

// The hits as the `search_history` command answers: objects with the keys
// id, title, project, cwd (when present), lastMs, matched.
json::Ordered history_hits_json(const std::vector<HistoryHit>& hits);
// The body of `search_history`: "Tallyhand is still starting up" before
// set-up has registered the shared context.
Result<json::Ordered> search_history_command(const platform::AppHandle& app, const HistoryEnv& env,
                                             std::string_view query);
// `search_history` as the popup calls it: the history set-up registered with
// the shell (`SetupServices::history`), searched on the worker pool; "Tallyhand
// is still starting up" until set-up has registered it.
struct SearchHistoryArgs {
    std::string query;
    void read(commands::ArgReader& r) { r.required("query", query); }
};
Result<commands::Reply> search_history_page_command(const commands::Caller& c, const SearchHistoryArgs& a);
// The phone link's search: the same objects as a JSON array value.
json::Value phone_search_history(SharedCtx& ctx, const HistoryEnv& env, std::string_view query);

}  // namespace tallyhand::app
