// The index file `history-index.json` and its journal: their format, loading
// (the file, then the journal replayed when it extends exactly that file) and
// saving (records appended, or the whole index once the journal outgrew it).
#include "app/history/history.hpp"
#include "app/history/history_read.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "app/history/transcript_json.hpp"
#include "core/common/fs.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

// The largest index file that is read (far above what 16 kB of prompts per
// transcript can reach in practice).
constexpr std::uint64_t kMaxIndexBytes = std::uint64_t{4} << 30;

void append_optional(std::string& out, const std::optional<std::string>& s) {
    if (s) {
        json::append_string(out, *s);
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
    json::append_string(out, e.id);
    out += ",\"path\":";
    json::append_string(out, e.path);
    out += ",\"cwd\":";
    append_optional(out, e.cwd);
    out += ",\"customTitle\":";
    append_optional(out, e.custom_title);
    out += ",\"aiTitle\":";
    append_optional(out, e.ai_title);
    out += ",\"firstPrompt\":";
    append_optional(out, e.first_prompt);
    out += ",\"prompts\":";
    json::append_string(out, e.prompts);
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

}  // namespace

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
        json::append_string(out, key);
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
        json::append_string(out, key);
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

void save_history_index(HistoryLock& history, HistoryIndex& index, const fs::path& data_dir, const HistoryEnv& env) {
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

}  // namespace tallyhand::app
