#include "app/history/history.hpp"
#include "app/history/history_read.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "app/shared/services.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/history/transcript_json.hpp"
#include "app/history/transcript_reader.hpp"
#include "core/common/fs.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"
#include "core/listing.hpp"
#include "core/registry.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

static_assert(kReadPadding >= simdjson::SIMDJSON_PADDING);

constexpr std::string_view kCustomTitleNeedle = "\"custom-title\"";
constexpr std::string_view kAiTitleNeedle = "\"ai-title\"";
constexpr std::string_view kUserNeedle = "\"type\":\"user\"";
constexpr std::string_view kToolUseIdNeedle = "\"tool_use_id\"";
// Freshly read entries are merged into the index in batches of this many,
// each under a short hold of `history`.
constexpr std::size_t kMergeBatch = 64;
constexpr std::size_t kHistoryReadAhead = 256;
// A transcript with at least this much to read is split over the threads.
constexpr std::uint64_t kSplitBytes = std::uint64_t{64} << 20;
// The largest index file that is read (far above what 16 kB of prompts per
// transcript can reach in practice).
constexpr std::uint64_t kMaxIndexBytes = std::uint64_t{4} << 30;

bool contains(std::string_view hay, std::string_view needle) {
    return find_bytes(hay, needle) != std::string_view::npos;
}

// Once an entry has its folder, only lines that can change it are parsed:
// titles, and user lines that are not tool results.
bool worth_parsing(std::string_view line) {
    if (contains(line, kCustomTitleNeedle) || contains(line, kAiTitleNeedle)) return true;
    return contains(line, kUserNeedle) && !contains(line, kToolUseIdNeedle);
}

// What one line does to an entry, worked out without the entry, so that the
// lines of one transcript can be read on several threads and applied in
// file order.
struct LineEffect {
    enum class Kind : std::uint8_t { none, ai_title, custom_title, prompt };
    Kind kind = Kind::none;
    // Whether the line passes the byte screening; a line read while no
    // folder was known is applied only if the entry still has none or it
    // passes.
    bool screened_in = true;
    std::optional<std::string> cwd;   // the line's text `cwd`, while no folder is known
    std::optional<std::string> text;  // the trimmed title (none: cleared) or prompt
};

template <class Obj, class Get>
void title_effect(LineEffect& out, LineEffect::Kind kind, const Obj& root, const Get& get, std::string_view key) {
    auto t = get.text(root, key);
    if (!t) return;  // a title that is not text changes nothing
    out.kind = kind;
    auto trimmed = text::trim(*t);
    if (!trimmed.empty()) out.text = std::string(trimmed);
}

template <class Obj, class Get>
void line_effect(LineEffect& out, const Obj& root, const Get& get, bool want_cwd) {
    if (want_cwd) {
        if (auto cwd = get.text(root, "cwd")) out.cwd = std::string(*cwd);
    }
    auto type = get.text(root, "type");
    if (!type) return;
    if (*type == "ai-title") return title_effect(out, LineEffect::Kind::ai_title, root, get, "aiTitle");
    if (*type == "custom-title") return title_effect(out, LineEffect::Kind::custom_title, root, get, "customTitle");
    if (*type != "user") return;
    if (get.flag(root, "isSidechain") || get.flag(root, "isMeta")) return;
    auto message = get.object(root, "message");
    if (!message) return;
    auto content = get.member(*message, "content");
    if (!content) return;
    std::string prompt;
    if (auto t = get.as_text(*content)) {
        prompt = std::string(*t);
    } else {
        bool first = true;
        const bool array = get.each(*content, [&](auto item) {
            auto block = get.as_object(item);
            if (!block) return;
            auto kind = get.text(*block, "type");
            auto body = get.text(*block, "text");
            if (!kind || *kind != "text" || !body) return;
            if (!first) prompt += '\n';
            prompt += *body;
            first = false;
        });
        if (!array) return;
    }
    const std::string_view trimmed = text::trim(prompt);
    if (trimmed.empty() || trimmed.front() == '<') return;
    out.kind = LineEffect::Kind::prompt;
    out.text = trimmed.size() == prompt.size() ? std::move(prompt) : std::string(trimmed);
}

void apply_effect(Entry& e, LineEffect&& l) {
    if (l.cwd) {
        if (e.cwd) {
            if (!l.screened_in) return;
        } else {
            e.cwd = std::move(l.cwd);
        }
    } else if (e.cwd && !l.screened_in) {
        return;
    }
    switch (l.kind) {
        case LineEffect::Kind::none:
            return;
        case LineEffect::Kind::ai_title:
            e.ai_title = std::move(l.text);
            return;
        case LineEffect::Kind::custom_title:
            e.custom_title = std::move(l.text);
            return;
        case LineEffect::Kind::prompt:
            if (!e.first_prompt) e.first_prompt = truncate_chars(*l.text, kFirstPromptChars);
            append_prompt(e.prompts, *l.text);
            return;
    }
}

// Works out the effects of the lines of a run of blocks of complete lines,
// in order, and hands each one that does anything to `sink`. Until a line
// with a folder is met every line is parsed, since it may carry the folder;
// from then on only the lines that pass the screening are.
class HistoryLines {
public:
    HistoryLines(bool folder_known, std::function<void(LineEffect&&)> sink, simdjson::dom::parser& parser)
        : folder_known_(folder_known), sink_(std::move(sink)), parser_(parser) {}

    void block(std::string_view b) {
        std::size_t pos = 0;
        while (pos < b.size() && !folder_known_) {
            const std::size_t nl = b.find('\n', pos);
            const std::string_view line = b.substr(pos, nl - pos);
            parse(line, worth_parsing(line));
            pos = nl + 1;
        }
        if (pos < b.size()) screened(b.substr(pos));
    }

private:
    // The lines that hold a title needle, or the user needle and no tool
    // result id. The needles are looked for in one pass over the block: the
    // search goes on from a line's first needle to its end only until a title
    // needle settles it.
    void screened(std::string_view b) {
        // Dashes and the "y" of "type" are rare in transcripts; most letters are not.
        static const NeedleSet needles{{kCustomTitleNeedle, 7, 11}, {kAiTitleNeedle, 3, 7}, {kUserNeedle, 2, 8}};
        constexpr std::size_t kUser = 2;
        std::size_t pos = 0;
        while (pos < b.size()) {
            auto hit = needles.find(b, pos);
            if (hit.at == std::string_view::npos) return;
            const std::string_view line = line_at(b, hit.at);
            const std::size_t end = static_cast<std::size_t>(line.data() - b.data()) + line.size();
            // No needle holds a line feed: one that starts in the line lies in it.
            const std::string_view upto_end = b.substr(0, end);
            while (hit.which == kUser) {
                const auto more = needles.find(upto_end, hit.at + 1);
                if (more.at == std::string_view::npos) break;
                hit = more;
            }
            if (hit.which != kUser || !contains(line, kToolUseIdNeedle)) parse(line, true);
            pos = end + 1;
        }
    }

    void parse(std::string_view line, bool screened_in) {
        LineEffect out;
        out.screened_in = screened_in;
        const bool want_cwd = !folder_known_;
        transcript_json::with_object(parser_, line, 0, [&](const auto& root, const auto& get) {
            line_effect(out, root, get, want_cwd);
            return 0;
        });
        if (out.cwd) folder_known_ = true;
        if (out.cwd || out.kind != LineEffect::Kind::none) sink_(std::move(out));
    }

    bool folder_known_;
    std::function<void(LineEffect&&)> sink_;
    simdjson::dom::parser& parser_;
};

// --- the index file ---------------------------------------------------------

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t cp;
            const std::size_t len = utf8::decode(s, i, cp);
            if (len == 0) {
                out += "\xEF\xBF\xBD";  // not UTF-8: U+FFFD, as every writer of ours does
                ++i;
            } else {
                out.append(s.data() + i, len);
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& s) {
    if (s) {
        append_json_string(out, *s);
    } else {
        out += "null";
    }
}

// An optional text member: missing or null is absent; any other non-text
// breaks the file.
bool read_optional(const simdjson::dom::object& o, std::string_view key, std::optional<std::string>& out) {
    simdjson::dom::element e;
    if (o.at_key(key).get(e)) return true;
    if (e.is_null()) return true;
    std::string_view s;
    if (e.get_string().get(s)) return false;
    out = std::string(s);
    return true;
}

bool read_u64(const simdjson::dom::object& o, std::string_view key, std::uint64_t& out) {
    simdjson::dom::element e;
    if (o.at_key(key).get(e)) return false;
    if (e.type() == simdjson::dom::element_type::UINT64) {
        out = e.get_uint64().value_unsafe();
        return true;
    }
    if (e.type() == simdjson::dom::element_type::INT64) {
        const std::int64_t v = e.get_int64().value_unsafe();
        if (v < 0) return false;
        out = static_cast<std::uint64_t>(v);
        return true;
    }
    return false;
}

bool read_text(const simdjson::dom::object& o, std::string_view key, std::string& out) {
    std::string_view s;
    if (o.at_key(key).get_string().get(s)) return false;
    out = std::string(s);
    return true;
}

void append_entry_object(std::string& out, const Entry& e) {
    out += "{\"id\":";
    append_json_string(out, e.id);
    out += ",\"path\":";
    append_json_string(out, e.path);
    out += ",\"cwd\":";
    append_optional(out, e.cwd);
    out += ",\"customTitle\":";
    append_optional(out, e.custom_title);
    out += ",\"aiTitle\":";
    append_optional(out, e.ai_title);
    out += ",\"firstPrompt\":";
    append_optional(out, e.first_prompt);
    out += ",\"prompts\":";
    append_json_string(out, e.prompts);
    out += ",\"mtimeMs\":";
    out += std::to_string(e.mtime_ms);
    out += ",\"offset\":";
    out += std::to_string(e.offset);
    out += '}';
}

// One entry object by the rules of the index file; none when it breaks one.
std::optional<Entry> read_entry(simdjson::dom::element value) {
    simdjson::dom::object o;
    if (value.get_object().get(o)) return std::nullopt;
    Entry e;
    if (!read_text(o, "id", e.id) || !read_text(o, "path", e.path) || !read_u64(o, "mtimeMs", e.mtime_ms) ||
        !read_u64(o, "offset", e.offset)) {
        return std::nullopt;
    }
    if (!read_optional(o, "cwd", e.cwd) || !read_optional(o, "customTitle", e.custom_title) ||
        !read_optional(o, "aiTitle", e.ai_title) || !read_optional(o, "firstPrompt", e.first_prompt)) {
        return std::nullopt;
    }
    simdjson::dom::element prompts;
    if (!o.at_key("prompts").get(prompts)) {
        std::string_view p;
        if (prompts.get_string().get(p)) return std::nullopt;
        e.prompts = std::string(p);
    }
    return e;
}

std::string journal_header(std::uint64_t snapshot_bytes, std::uint64_t snapshot_hash) {
    static const char hex[] = "0123456789abcdef";
    std::string h(16, '0');
    for (int i = 15; i >= 0; --i, snapshot_hash >>= 4) h[static_cast<std::size_t>(i)] = hex[snapshot_hash & 0xF];
    return "{\"journal\":1,\"indexBytes\":" + std::to_string(snapshot_bytes) + ",\"indexHash\":\"" + h + "\"}\n";
}

// Applies one journal line; false when it is not a whole record.
bool apply_journal_record(simdjson::dom::parser& parser, HistoryEntries& entries, std::string_view line) {
    simdjson::padded_string padded(line);
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) return false;
    simdjson::dom::object o;
    if (doc.get_object().get(o)) return false;
    std::string key;
    if (!read_text(o, "key", key)) return false;
    simdjson::dom::element value;
    if (!o.at_key("entry").get(value)) {
        auto e = read_entry(value);
        if (!e) return false;
        IndexedEntry ie;
        ie.entry = std::move(*e);
        entries.insert_or_assign(std::move(key), std::move(ie));
        return true;
    }
    bool removed = false;
    if (o.at_key("removed").get(removed) || !removed) return false;
    entries.erase(key);
    return true;
}

// The path as text: lossy where it is not UTF-8, the same at every refresh.
std::string lossy_path_text(const fs::path& p) {
    const std::string& raw = p.native();
    if (text::is_valid_utf8(raw)) return raw;
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        char32_t cp;
        const std::size_t len = utf8::decode(raw, i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw, i, len);
            i += len;
        }
    }
    return out;
}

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
        all.size(), threads, kHistoryReadAhead, "tallyhand-history", [&](std::size_t i) { return search_text(all[i]->entry); },
        [&](std::size_t i, SearchText&& lower) { all[i]->lower = std::move(lower); });
    return loaded;
}

// Writes what changed since the last save: records appended to the journal,
// or the whole index once the journal has grown past it. Called with the gate
// held and `history` released.
void save_index(HistoryLock& history, HistoryIndex& index, const fs::path& data_dir, const HistoryEnv& env) {
    disk::DiskInterface& disk = *env.disk;
    const std::uint64_t least = env.journal_compact_bytes == 0 ? kJournalMinCompactBytes : env.journal_compact_bytes;
    auto& f = index.files;
    auto saved = [&] {
        auto h = history.lock();
        index.dirty = false;
        index.changed.clear();
    };
    // A journal that ends torn after records this index holds cannot be
    // appended to or started afresh without losing them.
    bool compact = !env.append || !f.snapshot || (!f.journal && f.journal_records > 0);
    if (!compact) {
        const std::string records = history_journal_records(index.entries, index.changed);
        const std::string header = f.journal ? std::string() : journal_header(f.snapshot_bytes, f.snapshot_hash);
        const std::uint64_t after = (f.journal ? f.journal_bytes : header.size()) + records.size();
        if (after > std::max(f.snapshot_bytes, least)) {
            compact = true;
        } else if (f.journal) {
            if (env.append(data_dir / kHistoryJournalFile, records)) {
                f.journal_bytes = after;
                f.journal_records += index.changed.size();
                return saved();
            }
            // Part of the records may have been written.
            f.journal = false;
            f.journal_records = std::max<std::uint64_t>(f.journal_records, 1);
            compact = true;
        } else if (disk.replace(data_dir / kHistoryJournalFile, header + records)) {
            f.journal = true;
            f.journal_bytes = after;
            f.journal_records = index.changed.size();
            return saved();
        } else {
            return;  // still dirty: the next refresh saves again
        }
    }
    // Written off the lock by the one atomic writer. The journal on disk now
    // names another file and is started afresh by the next save.
    const std::string bytes = serialize_history_index(index.entries);
    if (!disk.replace(data_dir / kHistoryIndexFile, bytes)) return;
    f.snapshot = true;
    f.snapshot_bytes = bytes.size();
    f.snapshot_hash = history_snapshot_hash(bytes);
    f.journal = false;
    f.journal_bytes = 0;
    f.journal_records = 0;
    saved();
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
    if (job.size != e.offset || job.mtime_ms != e.mtime_ms) {
        const std::uint64_t offset = e.offset;
        if (parse_transcript_for_history(disk, e, job.path, job.size, threads, piece_bytes)) {
            // Re-reading only an unfinished last line changes nothing, and
            // the file is not written again for it.
            u.read = e.offset != offset || e.mtime_ms != job.mtime_ms;
            e.mtime_ms = job.mtime_ms;
            u.replace = u.replace || u.read;
        }
    }
    if (u.replace) u.entry = indexed(std::move(e));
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
                job.key = lossy_path_text(job.path);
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

// --- text ----------------------------------------------------------------------

std::string truncate_chars(std::string_view s, std::size_t limit) {
    std::string joined;
    joined.reserve(s.size());
    for (auto piece : text::split_white_space(s)) {
        if (!joined.empty()) joined += ' ';
        joined.append(piece);
    }
    if (text::char_count(joined) <= limit) return joined;
    if (limit == 0) return {};
    std::string out(text::take_chars(joined, limit - 1));
    out += "\u2026";
    return out;
}

void append_prompt(std::string& prompts, std::string_view prompt) {
    if (!prompts.empty()) prompts += '\n';
    prompts.append(prompt);
    if (prompts.size() <= kPromptCapBytes) return;
    std::size_t head = kPromptHeadBytes;
    while (head > 0 && utf8::is_continuation(prompts[head])) --head;
    std::size_t tail = prompts.size() - kPromptTailBytes;
    while (tail < prompts.size() && utf8::is_continuation(prompts[tail])) ++tail;
    std::string capped;
    capped.reserve(head + 5 + (prompts.size() - tail));
    capped.append(prompts, 0, head);
    capped += "\n\u2026\n";
    capped.append(prompts, tail, std::string::npos);
    prompts = std::move(capped);
}

// --- reading transcripts -----------------------------------------------------------

namespace {

// A transcript is read on several threads in pieces of this many bytes (by
// default), each piece taking the lines that start in it; at most
// `kPiecesAhead` pieces per thread wait to be applied, which bounds memory.
constexpr std::uint64_t kPieceBytes = std::uint64_t{16} << 20;
constexpr std::size_t kPiecesAhead = 2;
// A piece is read in chunks that stay in the core's own cache while they are
// screened; with every core reading, the memory bus is what runs short.
constexpr std::size_t kPieceChunkBytes = std::size_t{256} << 10;
constexpr std::size_t kBoundaryChunk = std::size_t{64} << 10;

struct PieceRead {
    std::vector<LineEffect> effects;
    std::uint64_t end = 0;  // just past the piece's last line feed; 0 when it has none
    std::error_code error;
};

// The lines of `file` that start in [from, to), the last one read to its end
// (at most up to `size`). Piece 0 starts at a line's start.
PieceRead read_piece(disk::ReadableFile& file, std::uint64_t offset, std::uint64_t size, std::uint64_t piece,
                     std::size_t i, std::size_t pieces, bool folder_known) {
    PieceRead out;
    const std::uint64_t from = offset + i * piece;
    const std::uint64_t to = i + 1 == pieces ? size : from + piece;
    std::uint64_t start = from;
    if (i > 0) {
        // The first line that starts in the piece follows the first line feed
        // at or after the byte before it.
        auto lf = find_line_feed(file, from - 1, to - 1, kBoundaryChunk);
        if (!lf) {
            out.error = lf.error();
            return out;
        }
        if (!*lf) return out;  // one line runs through the whole piece
        start = **lf + 1;
    }
    std::uint64_t stop = size;
    if (i + 1 < pieces) {
        auto lf = find_line_feed(file, to - 1, size, kBoundaryChunk);
        if (!lf) {
            out.error = lf.error();
            return out;
        }
        if (*lf) stop = **lf + 1;
    }
    if (start >= stop) return out;
    LineChunkReader reader(kPieceChunkBytes);
    simdjson::dom::parser parser;
    HistoryLines lines(
        folder_known, [&](LineEffect&& l) { out.effects.push_back(std::move(l)); }, parser);
    auto consumed = reader.read(file, start, stop - start, [&](std::string_view b) { lines.block(b); });
    if (!consumed) {
        out.error = consumed.error();
        return out;
    }
    if (*consumed > 0) out.end = start + *consumed;
    return out;
}

}  // namespace

Result<void, std::error_code> parse_transcript_for_history(const disk::DiskInterface& disk, Entry& entry,
                                                           const fs::path& path, std::uint64_t size) {
    return parse_transcript_for_history(disk, entry, path, size, 1);
}

Result<void, std::error_code> parse_transcript_for_history(const disk::DiskInterface& disk, Entry& entry,
                                                           const fs::path& path, std::uint64_t size, unsigned threads,
                                                           std::uint64_t piece_bytes) {
    if (size <= entry.offset) return {};
    auto file = disk.open_read(path);
    if (!file) return err(file.error());
    // Read into a copy, so that a failing read leaves the entry as it was.
    Entry e = entry;
    const std::uint64_t bytes = size - entry.offset;
    const std::uint64_t piece = piece_bytes == 0 ? kPieceBytes : piece_bytes;
    const std::size_t pieces = threads <= 1 ? 1 : static_cast<std::size_t>((bytes + piece - 1) / piece);
    if (pieces <= 1) {
        LineChunkReader reader;
        simdjson::dom::parser parser;
        HistoryLines lines(
            e.cwd.has_value(), [&](LineEffect&& l) { apply_effect(e, std::move(l)); }, parser);
        auto consumed = reader.read(**file, entry.offset, bytes, [&](std::string_view b) { lines.block(b); });
        if (!consumed) return err(consumed.error());
        if (*consumed == 0) return {};
        e.offset += *consumed;
        entry = std::move(e);
        return {};
    }
    // Pieces are read on worker threads and applied here in file order, so
    // the entry comes out as one reader going through the file makes it.
    // Only the first piece knows whether the folder is known where it starts.
    std::error_code error;
    std::uint64_t end = 0;
    std::atomic<bool> failed{false};
    disk::ReadableFile& f = **file;
    const bool folder_known = e.cwd.has_value();
    ordered_parallel<PieceRead>(
        pieces, threads, threads * kPiecesAhead, "tallyhand-history",
        [&](std::size_t i) {
            if (failed) return PieceRead{};
            PieceRead r = read_piece(f, entry.offset, size, piece, i, pieces, i == 0 && folder_known);
            if (r.error) failed = true;
            return r;
        },
        [&](std::size_t, PieceRead&& r) {
            if (error) return;
            if (r.error) {
                error = r.error;
                return;
            }
            for (auto& l : r.effects) apply_effect(e, std::move(l));
            if (r.end > 0) end = r.end;
        });
    if (error) return err(error);
    if (failed) return err(std::make_error_code(std::errc::io_error));
    if (end == 0) return {};
    e.offset = end;
    entry = std::move(e);
    return {};
}

// --- the index file --------------------------------------------------------------

std::string serialize_history_index(const HistoryEntries& entries) {
    std::size_t guess = 16;
    for (const auto& [key, ie] : entries) guess += key.size() * 2 + ie.entry.prompts.size() + 256;
    std::string out;
    out.reserve(guess);
    out += "{\"entries\":{";
    bool first = true;
    for (const auto& [key, ie] : entries) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_entry_object(out, ie.entry);
    }
    out += "}}";
    return out;
}

std::optional<HistoryEntries> parse_history_index(std::string_view text) {
    // A parser of its own, freed on return: the index is read once per run.
    simdjson::dom::parser parser;
    simdjson::padded_string padded(text);
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) return std::nullopt;
    simdjson::dom::object root;
    if (doc.get_object().get(root)) return std::nullopt;
    HistoryEntries out;
    simdjson::dom::element entries_el;
    if (root.at_key("entries").get(entries_el)) return out;
    simdjson::dom::object entries;
    if (entries_el.get_object().get(entries)) return std::nullopt;
    for (auto field : entries) {
        auto e = read_entry(field.value);
        if (!e) return std::nullopt;
        IndexedEntry ie;
        ie.entry = std::move(*e);
        out.insert_or_assign(std::string(field.key), std::move(ie));
    }
    return out;
}

std::uint64_t history_snapshot_hash(std::string_view b) {
    // Word at a time, so hashing a file of tens of megabytes costs a few
    // milliseconds; it only ever meets hashes of its own.
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ b.size();
    std::size_t i = 0;
    for (; i + 8 <= b.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, b.data() + i, 8);
        h = std::rotl((h ^ w) * 0xBF58476D1CE4E5B9ull, 31);
    }
    for (; i < b.size(); ++i) h = std::rotl((h ^ static_cast<unsigned char>(b[i])) * 0x94D049BB133111EBull, 17);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

std::string history_journal_header(std::string_view snapshot) {
    return journal_header(snapshot.size(), history_snapshot_hash(snapshot));
}

std::string history_journal_records(const HistoryEntries& entries, const std::unordered_set<std::string>& keys) {
    std::string out;
    for (const auto& key : keys) {
        out += "{\"key\":";
        append_json_string(out, key);
        auto it = entries.find(key);
        if (it == entries.end()) {
            out += ",\"removed\":true}\n";
        } else {
            out += ",\"entry\":";
            append_entry_object(out, it->second.entry);
            out += "}\n";
        }
    }
    return out;
}

LoadedHistory load_history_files(const disk::DiskInterface& disk, const fs::path& data_dir) {
    LoadedHistory out;
    {
        auto bytes = disk.read(data_dir / kHistoryIndexFile, kMaxIndexBytes + 1);
        if (!bytes || bytes->size() > kMaxIndexBytes) return out;
        auto entries = parse_history_index(*bytes);
        if (!entries) return out;
        out.entries = std::move(*entries);
        out.files.snapshot = true;
        out.files.snapshot_bytes = bytes->size();
        out.files.snapshot_hash = history_snapshot_hash(*bytes);
    }
    auto journal = disk.read(data_dir / kHistoryJournalFile, kMaxIndexBytes + 1);
    if (!journal || journal->size() > kMaxIndexBytes) return out;
    const std::string header = journal_header(out.files.snapshot_bytes, out.files.snapshot_hash);
    if (!std::string_view(*journal).starts_with(header)) return out;  // it extends another file
    out.files.journal_bytes = journal->size();
    simdjson::dom::parser parser;
    std::size_t pos = header.size();
    while (pos < journal->size()) {
        const std::size_t nl = journal->find('\n', pos);
        if (nl == std::string::npos) break;  // torn: the rest was never finished
        if (!apply_journal_record(parser, out.entries, std::string_view(*journal).substr(pos, nl - pos))) break;
        ++out.files.journal_records;
        pos = nl + 1;
    }
    out.files.journal = pos == journal->size();
    return out;
}

// --- refresh ------------------------------------------------------------------------

HistoryEnv history_env(const Environment& environment) {
    HistoryEnv env;
    env.disk = std::make_shared<disk::RealDisk>();
    env.claude_dir = [dir = core::claude_dir(environment)] { return dir; };
    env.append = [](const fs::path& path, std::string_view bytes) { return disk::append_line(path, bytes); };
    return env;
}

std::vector<HistoryHit> refresh_history_index(SharedCtx& ctx, const HistoryEnv& env, std::string_view query) {
    if (!env.claude_dir()) return {};  // no lock taken, nothing loaded or saved
    std::unordered_set<std::string> live;
    {
        auto store = ctx.store.lock();
        for (auto& id : core::session_ids(*store)) live.insert(id);
    }
    return refresh_history(ctx.history, ctx.data_dir, live, env, query);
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
    std::lock_guard gate(index->refresh_gate);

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

    if (index->dirty) save_index(history, *index, data_dir, env);

    auto h = history.lock();
    return search_entries(index->entries, query, live);
}

json::Ordered history_hits_json(const std::vector<HistoryHit>& hits) {
    json::Ordered out = json::Ordered::array();
    for (const auto& h : hits) {
        json::Ordered o = json::Ordered::object();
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
        json::Value out = json::Value::array();
        for (const auto& h : hits) {
            json::Value o = json::Value::object();
            o["id"] = h.id;
            o["title"] = h.title;
            o["project"] = h.project;
            if (h.cwd) o["cwd"] = *h.cwd;
            o["lastMs"] = h.last_ms;
            o["matched"] = h.matched;
            out.push_back(std::move(o));
        }
        return out;
    } catch (const std::exception&) {
        return json::Value::array();
    }
}

}  // namespace tallyhand::app
