/*
 * Turns transcripts, files with one JSON object per line, into chat entries and a list of the
 * user's prompts. History is read backwards in windows that grow until they hold enough entries,
 * and byte offsets at line starts serve as the cursors between pages. A first view also yields the
 * offset from which newly appended bytes are to be read, and those go through a buffer the caller
 * keeps. The chat and the prompt list share one line parser, so a line shows the same text in
 * both.
 */
#include "app/phone/chat.hpp"

#include <algorithm>

#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/common/text.hpp"
#include "core/naming.hpp"

namespace tallyhand::app::phone {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::uint64_t kBackChunk = 65'536;
// A single session may be searched much further back than each of several, which keeps the total
// read within bounds.
constexpr std::uint64_t kPromptWindowOne = 33'554'432;  // 32 MiB
constexpr std::uint64_t kPromptWindowEach = 4'194'304;  // 4 MiB
constexpr std::size_t kPromptsKept = 200;

// Tests for an object itself, so callers can pass array elements of any kind.
std::optional<std::string> str_field(const json::Value& o, const char* key) {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool is_true(const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> collect_text_blocks(const json::Value& arr) {
    std::vector<std::string> out;
    for (const auto& el : arr)
        if (el.is_object() && str_field(el, "type") == "text")
            if (auto t = str_field(el, "text")) out.push_back(*t);
    return out;
}

std::vector<std::string> collect_labels(const json::Value& arr) {
    std::vector<std::string> out;
    for (const auto& el : arr)
        if (auto l = str_field(el, "label")) out.push_back(*l);
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// A user text as the chat shows it: no pasted-content tags, then the title
// rules (a slash command shows as its name, markup alone gives nothing).
std::optional<std::string> user_text(std::string_view raw) {
    auto title = core::title_from_text(fold_pasted_content(raw));
    if (!title) return std::nullopt;
    return *title;
}

// Only user texts go through the title rules; assistant texts are just trimmed and clipped.
// Whatever ends up empty adds no entry.
void push_text_entry(std::vector<ChatEntry>& out, const std::string& kind, std::string_view raw,
                     const std::optional<std::string>& at) {
    std::string t;
    if (kind == "user") {
        auto u = user_text(raw);
        if (!u) return;
        t = std::move(*u);
    } else {
        t = std::string(raw);
    }
    t = clip_chat_text(t, kChatTextMax);
    if (t.empty()) return;
    out.push_back(ChatEntry{kind, std::move(t), at});
}

void queued_command_entry(std::vector<ChatEntry>& out, const json::Value& line, const std::optional<std::string>& at) {
    auto it = line.find("attachment");
    if (it == line.end() || !it->is_object()) return;
    const json::Value& a = *it;
    if (str_field(a, "type") != "queued_command") return;
    // Only a text other than "prompt" rules the line out; a missing mode counts as a prompt.
    if (auto mode = a.find("commandMode"); mode != a.end() && mode->is_string() && mode->get<std::string>() != "prompt")
        return;
    std::string text;
    auto p = a.find("prompt");
    if (p == a.end()) return;
    if (p->is_string()) {
        text = p->get<std::string>();
    } else if (p->is_array()) {
        text = join(collect_text_blocks(*p), "\n");
    } else {
        return;
    }
    auto u = user_text(text);
    if (!u) return;
    std::string t = clip_chat_text(*u, kChatTextMax);
    if (t.empty()) return;
    // The line's own timestamp wins; the attachment's is the fallback.
    out.push_back(ChatEntry{"user", std::move(t), at ? at : str_field(a, "timestamp")});
}

// Reads [from, to) of an open file whole.
Result<std::string> read_span(disk::ReadableFile& f, std::uint64_t from, std::uint64_t to) {
    // `to` must not be below `from`: the difference is unsigned and sets the buffer's size.
    std::string buf(to - from, '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = f.read_at(from + got, std::span<char>(buf.data() + got, buf.size() - got));
        if (!n) return err(n.error().message());
        // Reads may return less than asked, hence the loop. Zero means the file ends before `to`,
        // for instance because it shrank after its size was taken, and the whole span fails rather
        // than coming back padded with null bytes.
        if (*n == 0) break;
        got += *n;
    }
    if (got != buf.size()) return err(std::string("the file ended early"));
    return buf;
}

// A line as read: valid UTF-8 only, trailing white space (a carriage return) gone.
std::vector<ChatEntry> entries_of_raw_line(std::string_view raw) {
    // A damaged line costs only itself; the lines around it are still read.
    if (!text::is_valid_utf8(raw)) return {};
    return parse_chat_line(text::trim_end(raw));
}

// Entries stay tied to the offset where their line begins, so a page can start exactly at a line.
struct Remembered {
    std::uint64_t offset = 0;
    std::vector<ChatEntry> entries;
};

}  // namespace

std::string clip_chat_text(std::string_view text, std::size_t limit) {
    const std::string_view t = text::trim(text);
    if (text::char_count(t) <= limit) return std::string(t);
    // The limit counts characters, not bytes, and the ellipsis comes on top: "abcdefg" with a
    // limit of 5 gives "abcde" plus the ellipsis, six characters.
    std::string out(text::take_chars(t, limit));
    out += kEllipsis;
    return out;
}

// Two passes, opening tags first and closing tags on the result; the pasted text itself stays.
// "a", opening tag, "b", closing tag, "c" becomes "abc".
std::string fold_pasted_content(std::string_view text) {
    static constexpr std::string_view kOpen = "<pasted_content";
    static constexpr std::string_view kClose = "</pasted_content>";
    std::string step;
    std::size_t i = 0;
    for (;;) {
        const std::size_t at = text.find(kOpen, i);
        if (at == std::string_view::npos) {
            step.append(text.substr(i));
            break;
        }
        step.append(text.substr(i, at - i));
        const std::size_t gt = text.find('>', at + kOpen.size());
        // An opening tag that never closes takes the rest of the text with it.
        if (gt == std::string_view::npos) break;
        i = gt + 1;
    }
    std::string out;
    std::size_t j = 0;
    for (;;) {
        const std::size_t at = step.find(kClose, j);
        if (at == std::string::npos) {
            out.append(step, j);
            break;
        }
        out.append(step, j, at - j);
        j = at + kClose.size();
    }
    return out;
}

std::string summarize_tool_use(const json::Value& block) {
    const std::string name = str_field(block, "name").value_or("tool");
    const json::Value empty = json::Value::object();
    auto in_it = block.is_object() ? block.find("input") : block.end();
    // Bound without a copy, either to the block's own input or to the empty object above, which
    // therefore has to live as long.
    const json::Value& input = (block.is_object() && in_it != block.end()) ? *in_it : empty;
    if (name == "AskUserQuestion") {
        std::string t = "\u2753 ";
        if (input.is_object())
            if (auto qs = input.find("questions"); qs != input.end() && qs->is_array())
                for (const auto& q : *qs) {
                    if (auto question = str_field(q, "question")) t += *question;
                    if (q.is_object())
                        if (auto opts = q.find("options"); opts != q.end() && opts->is_array()) {
                            auto labels = collect_labels(*opts);
                            // Each label gets a line of its own: "Pick" with the options A and B
                            // gives the question followed by two indented lines. The line feed
                            // after the last question is trimmed by the clipping below.
                            if (!labels.empty()) t += "\n  \u00b7 " + join(labels, "\n  \u00b7 ");
                        }
                    t += "\n";
                }
        return clip_chat_text(t, kChatTextMax);
    }
    std::string t = name;
    // The order is the priority, and only the first key holding a text is shown: a tool "Bash"
    // with both a command "ls" and a description gives "Bash: ls".
    for (const char* key : {"command", "file_path", "pattern", "description", "url", "query", "path"}) {
        if (auto v = str_field(input, key)) {
            t += ": " + *v;
            break;
        }
    }
    // A tool entry is a single line, so line breaks inside a command become spaces.
    std::replace(t.begin(), t.end(), '\r', ' ');
    std::replace(t.begin(), t.end(), '\n', ' ');
    return clip_chat_text(t, kToolTextMax);
}

std::vector<ChatEntry> parse_chat_line(std::string_view line) {
    std::vector<ChatEntry> out;
    auto parsed = json::parse(line, json::DuplicateKeys::last_wins);
    if (!parsed || !parsed->is_object()) return out;
    const json::Value& v = *parsed;
    // Lines flagged as side chain or meta are not part of the visible conversation.
    if (is_true(v, "isSidechain") || is_true(v, "isMeta")) return out;
    const auto at = str_field(v, "timestamp");
    const auto type = str_field(v, "type");
    if (type == "attachment") {
        queued_command_entry(out, v, at);
        return out;
    }
    if (type != "user" && type != "assistant") return out;
    auto msg = v.find("message");
    if (msg == v.end() || !msg->is_object()) return out;
    auto content = msg->find("content");
    if (content == msg->end()) return out;
    if (content->is_string()) {
        push_text_entry(out, *type, content->get_ref<const std::string&>(), at);
    } else if (content->is_array()) {
        // Tool calls are held back until the texts are out: text, tool, text in one message
        // becomes text, text, tool. All of them carry the line's timestamp.
        std::vector<ChatEntry> tools;
        for (const auto& el : *content) {
            const auto el_type = str_field(el, "type");
            if (el_type == "text") {
                if (auto t = str_field(el, "text")) push_text_entry(out, *type, *t, at);
            } else if (el_type == "tool_use") {
                tools.push_back(ChatEntry{"tool", summarize_tool_use(el), at});
            }
        }
        for (auto& t : tools)
            if (!t.text.empty()) out.push_back(std::move(t));
    }
    return out;
}

Result<ChatTail> read_chat_tail(const disk::DiskInterface& disk, const fs::path& path, std::uint64_t before) {
    auto file = disk.open_read(path);
    if (!file) return err(file.error().message());
    // Capped at the file's size, so any larger `before` simply means the end.
    const std::uint64_t end = std::min(before, (*file)->size());
    std::uint64_t window = kChatWindowMin;
    std::vector<Remembered> lines;
    std::uint64_t s = 0;
    std::uint64_t past_partial = 0;
    for (;;) {
        // Each round reads the whole window afresh, with `end` fixed: at end 1000 and window 400
        // it starts at 600, and doubled to 800 it starts at 200.
        s = end > window ? end - window : 0;
        auto bytes = read_span(**file, s, end);
        if (!bytes) return err(bytes.error());
        lines.clear();
        std::size_t count = 0;
        std::size_t pos = 0;
        past_partial = end;
        // A window that starts inside the file most likely begins mid-line, so everything up to
        // the first line feed is left to an older page. With `s` 600 and that line feed at index
        // 24, whole lines begin at 625.
        if (s > 0) {
            const std::size_t nl = bytes->find('\n');
            pos = nl == std::string::npos ? bytes->size() : nl + 1;
            if (nl != std::string::npos) past_partial = s + pos;
        }
        while (pos < bytes->size()) {
            const std::size_t nl = bytes->find('\n', pos);
            if (nl == std::string::npos) break;  // no line feed yet: not a line
            auto entries = entries_of_raw_line(std::string_view(*bytes).substr(pos, nl - pos));
            if (!entries.empty()) {
                count += entries.size();
                lines.push_back(Remembered{s + pos, std::move(entries)});
            }
            pos = nl + 1;
        }
        // Stops at the start of the file, at the largest window or with enough entries. The limit
        // on the window bounds the work when long stretches hold nothing to show.
        if (s == 0 || window >= kChatWindowMax || count >= kChatEntriesWanted) break;
        window *= 2;
    }
    // Walks back from the newest line, taking whole lines until enough entries are gathered. The
    // page may exceed the wanted count, because splitting a line would lose or repeat entries at
    // the page border.
    std::size_t first = lines.size();
    std::size_t taken = 0;
    while (first > 0 && taken < kChatEntriesWanted) {
        --first;
        taken += lines[first].entries.size();
    }
    ChatTail tail;
    // `start` is what the next older page passes as `before`. Without entries it lies just after
    // the partial line, so that line is whole in the next read. It is 0 once nothing older can be
    // shown, even if lines without entries come first.
    if (lines.empty()) {
        tail.start = s == 0 ? 0 : past_partial;
    } else if (s == 0 && first == 0) {
        tail.start = 0;
    } else {
        tail.start = lines[first].offset;
    }
    for (std::size_t i = first; i < lines.size(); ++i)
        for (auto& e : lines[i].entries) tail.entries.push_back(std::move(e));
    return tail;
}

Result<ChatView> load_chat_view(const disk::DiskInterface& disk, const fs::path& path) {
    std::uint64_t follow = 0;
    {
        auto file = disk.open_read(path);
        if (!file) return err(file.error().message());
        std::uint64_t hi = (*file)->size();
        // Searches backwards in chunks for the last line feed: in a file of 100 bytes with it at
        // 89, `follow` is 90. A line still being written is thus left out of the history and read
        // later as appended bytes. With no line feed at all `follow` stays 0 and the tail is
        // empty.
        while (hi > 0) {
            const std::uint64_t lo = hi > kBackChunk ? hi - kBackChunk : 0;
            auto chunk = read_span(**file, lo, hi);
            if (!chunk) return err(chunk.error());
            const std::size_t nl = chunk->rfind('\n');
            if (nl != std::string::npos) {
                follow = lo + nl + 1;
                break;
            }
            hi = lo;
        }
    }
    auto tail = read_chat_tail(disk, path, follow);
    if (!tail) return err(tail.error());
    return ChatView{std::move(*tail), follow};
}

Result<ChatTail> load_older_chat(const disk::DiskInterface& disk, const fs::path& path, std::uint64_t before) {
    return read_chat_tail(disk, path, before);
}

// `pending` carries the unfinished line from one call to the next and must be the same string each
// time. With "ab" pending, the bytes "c", line feed, "de" complete the line "abc" and leave "de".
// A character split between two reads does no harm, since UTF-8 is checked on whole lines only.
std::vector<ChatEntry> read_chat_appended(std::string& pending, std::string_view bytes) {
    pending.append(bytes);
    std::vector<ChatEntry> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t nl = pending.find('\n', pos);
        if (nl == std::string::npos) break;
        auto entries = entries_of_raw_line(std::string_view(pending).substr(pos, nl - pos));
        for (auto& e : entries) out.push_back(std::move(e));
        pos = nl + 1;
    }
    pending.erase(0, pos);
    return out;
}

std::vector<PromptEntry> load_prompts(
    const disk::DiskInterface& disk, const std::vector<std::string>& ids,
    const std::function<std::optional<fs::path>(const std::string&)>& transcript_for_session) {
    std::vector<std::pair<std::string, fs::path>> found;
    for (const auto& id : ids)
        if (auto p = transcript_for_session(id)) found.emplace_back(id, std::move(*p));
    const std::uint64_t window = found.size() == 1 ? kPromptWindowOne : kPromptWindowEach;
    std::vector<PromptEntry> all;
    for (const auto& [id, path] : found) {
        auto file = disk.open_read(path);
        // A transcript that cannot be opened or read is passed over, so the others still give
        // their prompts.
        if (!file) continue;
        const std::uint64_t size = (*file)->size();
        const std::uint64_t from = size > window ? size - window : 0;
        auto bytes = read_span(**file, from, size);
        if (!bytes) continue;
        std::string_view rest(*bytes);
        if (from > 0) {
            const std::size_t nl = rest.find('\n');
            // The first piece may be the tail of a cut line and is dropped; without any line feed
            // nothing is left.
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            // A last line without a line feed is tried here too; if it is only half written, it
            // does not parse and gives nothing.
            const std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            // Most lines of a long transcript are tool traffic: screened by bytes, never parsed.
            const bool user = line.find("\"type\":\"user\"") != std::string_view::npos &&
                              line.find("\"tool_use_id\"") == std::string_view::npos;
            // Queued prompts need a test of their own, because their lines have the type
            // "attachment".
            if (!user && line.find("\"queued_command\"") == std::string_view::npos) continue;
            // Claude Code's own note of an interruption stands on the user's side; the person never typed it.
            for (auto& e : entries_of_raw_line(line))
                if (e.kind == "user" && e.text != "(keep-alive: reply OK)" && !core::is_interruption_text(e.text))
                    all.push_back(PromptEntry{id, std::move(e.text), std::move(e.at)});
        }
    }
    // Reversed first because the sort is stable: among entries with equal or missing timestamps
    // the one read last then stays in front.
    std::reverse(all.begin(), all.end());
    std::stable_sort(all.begin(), all.end(), [](const PromptEntry& a, const PromptEntry& b) {
        // Timestamps are compared as text, which gives newest first as long as they share one
        // format whose text order follows time. Undated entries go behind all dated ones.
        if (a.at && b.at) return *a.at > *b.at;
        return a.at.has_value() && !b.at.has_value();
    });
    // Cut only after sorting, so the newest prompts of all sessions together remain, not a share
    // for each.
    if (all.size() > kPromptsKept) all.resize(kPromptsKept);
    return all;
}

json::Value chat_entries_json(const std::vector<ChatEntry>& entries) {
    json::Value arr = json::Value::array();
    for (const auto& e : entries) {
        json::Value o = json::Value::object();
        // An entry without a time has no "at" member at all, rather than a null.
        if (e.at) o["at"] = *e.at;
        o["kind"] = e.kind;
        o["text"] = e.text;
        arr.push_back(std::move(o));
    }
    return arr;
}

json::Value prompt_entries_json(const std::vector<PromptEntry>& entries) {
    json::Value arr = json::Value::array();
    for (const auto& e : entries) {
        json::Value o = json::Value::object();
        if (e.at) o["at"] = *e.at;
        o["id"] = e.id;
        o["text"] = e.text;
        arr.push_back(std::move(o));
    }
    return arr;
}

}  // namespace tallyhand::app::phone
