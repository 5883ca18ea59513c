// The search stage of the history index and the titles of its entries.
#include <algorithm>

#include "app/history/history.hpp"
#include "app/history/transcript_reader.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"

namespace tallyhand::app {

namespace {

// Turns a typed query into history hits. The query is cut into lower-cased terms, each entry's
// title, folder and prompts are tested against them, and the matches are ordered newest first
// before any hit is built. The lower-cased texts come from search_text and are kept beside each
// entry, so a search over the index lower-cases only the query. Nothing here locks:
// refresh_history calls search_entries while it holds `history`.
constexpr std::size_t kSnippetBefore = 30;
constexpr std::size_t kSnippetAfter = 40;

// Full Unicode lower-casing; plain ASCII (most of what people type to
// Claude Code) is lower-cased directly, which gives the same text.
std::string lower(std::string_view s) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // pass for ASCII.
    const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? text::ascii_lower(s) : text::to_lower(s);
}

bool has(std::string_view hay, std::string_view needle) { return find_bytes(hay, needle) != std::string_view::npos; }

bool has_title(const Entry& e) { return e.custom_title || e.ai_title || e.first_prompt; }

// The last folder name, with either kind of slash: "C:\work\app\" gives "app". A missing folder,
// or one made only of slashes, gives an empty string.
std::string project_of(const std::optional<std::string>& cwd) {
    if (!cwd) return {};
    std::string path = *cwd;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string_view rest = path;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

// Quotes the prompts around the first term, in query order, that occurs in them.
std::string snippet(const Entry& e, const SearchText& lower_text, const std::vector<std::string>& terms) {
    for (const auto& term : terms) {
        const std::size_t at = find_bytes(lower_text.prompts, term);
        if (at == std::string_view::npos) continue;
        // Byte positions of the lower-cased text fit the stored one only when
        // lower-casing kept its length.
        const std::string& source = lower_text.prompts.size() == e.prompts.size() ? e.prompts : lower_text.prompts;
        // For a 5-byte term at byte 100 the window is bytes 70 to 145; at byte 12 it starts at 0.
        // Both ends then move outward, so no UTF-8 character is cut.
        std::size_t start = at > kSnippetBefore ? at - kSnippetBefore : 0;
        while (start > 0 && utf8::is_continuation(source[start])) --start;
        std::size_t end = std::min(at + term.size() + kSnippetAfter, source.size());
        while (end < source.size() && utf8::is_continuation(source[end])) ++end;
        return "\u201C" + truncate_chars(std::string_view(source).substr(start, end - start), kSnippetChars) + "\u201D";
    }
    return {};  // not reached: a term outside title and folder is in the prompts
}

}  // namespace

SearchText search_text(const Entry& entry) {
    SearchText t;
    t.title = lower(entry_display_title(entry));
    if (entry.cwd) t.cwd = lower(*entry.cwd);
    t.prompts = lower(entry.prompts);
    return t;
}

// "Fix  Login" gives "fix" and "login"; a blank query gives no terms, and search_entries then
// returns no hits.
std::vector<std::string> query_terms(std::string_view query) {
    std::vector<std::string> terms;
    for (auto piece : text::split_white_space(query)) terms.push_back(lower(piece));
    return terms;
}

// Only the first prompt is shortened; the other two titles are returned whole.
std::optional<std::string> entry_title(const Entry& e) {
    if (e.custom_title) return e.custom_title;
    if (e.ai_title) return e.ai_title;
    if (e.first_prompt) return truncate_chars(*e.first_prompt, kTitleChars);
    return std::nullopt;
}

std::string entry_display_title(const Entry& e) { return entry_title(e).value_or("(untitled)"); }

// Every term must occur somewhere, but not all in the same text. With the title "fix login" and
// the folder "/src/app", the terms "app login" give "folder"; one term found only in the prompts
// gives a snippet instead.
std::optional<HistoryHit> search_history_index(const std::vector<std::string>& terms, const Entry& e,
                                               const SearchText& lt) {
    bool all_in_title = true, all_in_title_or_folder = true;
    for (const auto& term : terms) {
        const bool in_title = has(lt.title, term);
        const bool in_folder = !in_title && has(lt.cwd, term);
        if (!in_title && !in_folder && !has(lt.prompts, term)) return std::nullopt;
        all_in_title = all_in_title && in_title;
        all_in_title_or_folder = all_in_title_or_folder && (in_title || in_folder);
    }
    HistoryHit hit;
    hit.id = e.id;
    hit.title = entry_display_title(e);
    hit.project = project_of(e.cwd);
    hit.cwd = e.cwd;
    hit.last_ms = e.mtime_ms;
    hit.matched = all_in_title ? "title" : all_in_title_or_folder ? "folder" : snippet(e, lt, terms);
    return hit;
}

std::optional<HistoryHit> search_history_index(const std::vector<std::string>& terms, const Entry& entry) {
    return search_history_index(terms, entry, search_text(entry));
}

std::vector<HistoryHit> search_entries(const HistoryEntries& entries, std::string_view query,
                                       const std::unordered_set<std::string>& live_ids) {
    const auto terms = query_terms(query);
    if (terms.empty()) return {};
    // Which entries match is cheap to tell; a hit's title and snippet are
    // built only for the few that are returned.
    std::vector<const IndexedEntry*> matching;
    for (const auto& [key, ie] : entries) {
        if (live_ids.count(ie.entry.id) || !has_title(ie.entry)) continue;
        const SearchText& lt = ie.lower;
        // Must accept exactly what search_history_index accepts, because its result is
        // dereferenced unchecked below.
        const bool all = std::all_of(terms.begin(), terms.end(), [&](const std::string& t) {
            return has(lt.title, t) || has(lt.cwd, t) || has(lt.prompts, t);
        });
        if (all) matching.push_back(&ie);
    }
    std::stable_sort(matching.begin(), matching.end(), [](const IndexedEntry* a, const IndexedEntry* b) {
        return a->entry.mtime_ms > b->entry.mtime_ms;
    });
    std::vector<HistoryHit> out;
    std::unordered_set<std::string_view> ids;
    for (const IndexedEntry* ie : matching) {
        if (out.size() == kMaxHits) break;
        // Entries are keyed by path, so two may share an id. The newest comes first and is kept,
        // and a duplicate takes no place in kMaxHits.
        if (!ids.insert(ie->entry.id).second) continue;
        out.push_back(*search_history_index(terms, ie->entry, ie->lower));
    }
    return out;
}

// On equal times the entry met last wins. The pointer leads into `entries`, so it must not outlive
// that entry.
const Entry* latest_history_entry(const HistoryEntries& entries, std::string_view session_id) {
    const Entry* best = nullptr;
    for (const auto& [key, ie] : entries) {
        if (ie.entry.id != session_id) continue;
        if (!best || ie.entry.mtime_ms >= best->mtime_ms) best = &ie.entry;
    }
    return best;
}

// A refresh changes `loaded` and the entries under `history`, so the caller needs that lock while
// using the result.
const Entry* latest_history_entry(const std::shared_ptr<HistoryIndex>& index, std::string_view session_id) {
    if (!index || !index->loaded) return nullptr;
    return latest_history_entry(index->entries, session_id);
}

}  // namespace tallyhand::app
