#include "core/naming.hpp"

#include <cstring>
#include <functional>
#include <span>
#include <string.h>
#include <vector>

#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/common/text.hpp"

namespace tallyhand::core {

namespace {

constexpr std::string_view kRenameMarker = "named this session ";
constexpr std::string_view kLeftQuote = "\u201C";
constexpr std::string_view kRightQuote = "\u201D";
constexpr std::string_view kScheduled = "<scheduled-task";

std::string_view trim_start_ws(std::string_view s) { return text::trim_start(s); }

// Rule 1: "… named this session "name"".
std::optional<std::string> from_rename_line(std::string_view t) {
    for (std::string_view open : {std::string_view("\""), kLeftQuote}) {
        std::string marker = std::string(kRenameMarker) + std::string(open);
        std::size_t at = t.find(marker);
        if (at == std::string_view::npos) continue;
        std::string_view rest = t.substr(at + marker.size());
        std::size_t straight = rest.find('"');
        std::size_t curly = rest.find(kRightQuote);
        std::size_t end = std::min(straight, curly);
        std::string_view name = text::trim(rest.substr(0, end == std::string_view::npos ? rest.size() : end));
        while (name.size() >= kEllipsis.size() && name.substr(name.size() - kEllipsis.size()) == kEllipsis)
            name.remove_suffix(kEllipsis.size());
        name = text::trim(name);
        if (!name.empty()) return std::string(name);
    }
    return std::nullopt;
}

// Rule 2: <scheduled-task name="…">.
std::optional<std::string> from_scheduled_task(std::string_view t) {
    if (t.size() < kScheduled.size() || t.substr(0, kScheduled.size()) != kScheduled) return std::nullopt;
    std::string_view rest = t.substr(kScheduled.size());
    std::size_t at = rest.find("name=\"");
    if (at == std::string_view::npos) return std::nullopt;
    rest = rest.substr(at + 6);
    std::size_t close = rest.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    return "Scheduled: " + std::string(rest.substr(0, close));
}

// Rule 3: <command-name>/compact</command-name>.
std::optional<std::string> from_command_name(std::string_view t) {
    constexpr std::string_view open = "<command-name>";
    constexpr std::string_view close = "</command-name>";
    std::size_t a = t.find(open);
    if (a == std::string_view::npos) return std::nullopt;
    std::size_t start = a + open.size();
    std::size_t b = t.find(close, start);
    if (b == std::string_view::npos) return std::nullopt;
    std::string_view name = text::trim(t.substr(start, b - start));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

// Rule 4: drop closed or self-closing blocks at the start; what follows is the title.
std::optional<std::string> after_leading_blocks(std::string_view t) {
    while (!t.empty() && t[0] == '<') {
        std::size_t gt = t.find('>');
        if (gt == std::string_view::npos) return std::nullopt;
        if (gt > 1 && t[gt - 1] == '/') {
            t = trim_start_ws(t.substr(gt + 1));
            continue;
        }
        auto words = text::split_white_space(t.substr(1, gt - 1));
        std::string closing = "</" + std::string(words.empty() ? std::string_view() : words.front()) + ">";
        std::size_t c = t.find(closing);
        if (c == std::string_view::npos) return std::nullopt;
        t = trim_start_ws(t.substr(c + closing.size()));
    }
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Lines of a stream, each kept to at most `kTranscriptLineBytes` bytes: the
// rest of a longer line is read past, never held, so one huge line (a pasted
// file, a tool result) costs no more memory than the cap.
class CappedLines {
public:
    explicit CappedLines(disk::ReadableFile& in) : in_(in) {}

    // The next line without its "\n"; false at the end of the stream. A line
    // longer than the cap comes back cut, with `cut()` set.
    bool next(std::string& line) {
        line.clear();
        cut_ = false;
        bool any = false;
        for (;;) {
            if (pos_ == len_ && !refill()) return any;
            any = true;
            const char* start = buf_ + pos_;
            const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
            const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
            const std::size_t room = kTranscriptLineBytes - std::min(kTranscriptLineBytes, line.size());
            if (take > room) cut_ = true;
            line.append(start, std::min(take, room));
            pos_ += take;
            if (nl) {
                ++pos_;
                return true;
            }
        }
    }
    bool cut() const { return cut_; }

private:
    bool refill() {
        auto got = in_.read_at(offset_, std::span<char>(buf_, sizeof buf_));
        len_ = got ? *got : 0;
        offset_ += len_;
        pos_ = 0;
        return len_ > 0;
    }

    disk::ReadableFile& in_;
    std::uint64_t offset_ = 0;
    char buf_[8192];
    std::size_t pos_ = 0, len_ = 0;
    bool cut_ = false;
};

// Reads up to 400 lines of a transcript and hands each JSON object line to
// `visit` until it returns a result.
std::optional<std::string> scan_transcript(const disk::DiskInterface& disk, const std::filesystem::path& path,
                                           const std::function<std::optional<std::string>(const json::Value&)>& visit) {
    // The path comes from a hook event: a FIFO or device there must not
    // block the caller, so only a regular file is opened, without waiting.
    auto in = disk.open_read(path);
    if (!in) return std::nullopt;
    CappedLines lines(**in);
    std::string line;
    for (std::size_t n = 0; n < kTranscriptLinesRead && lines.next(line); ++n) {
        // A cut line is not whole JSON; it counts toward the 400 all the same.
        if (lines.cut() || !text::is_valid_utf8(line)) continue;
        std::string_view t = text::trim(line);
        if (t.empty()) continue;
        auto v = json::parse(t);
        if (!v.ok() || !v->is_object()) continue;
        if (auto r = visit(*v)) return r;
    }
    return std::nullopt;
}

// The lines of a file from its end back to its start. A line is handed over
// whole when it is at most `kTranscriptLineBytes` long; a longer one is
// passed over unread. Line feeds are looked for in chunks on the way back,
// and at most `budget` bytes are read in all, so a huge transcript costs a
// bounded read.
class LinesFromEnd {
public:
    LinesFromEnd(disk::ReadableFile& in, std::uint64_t budget)
        : in_(in), end_(in.size()), budget_(budget), window_(kChunk) {}

    // The next line back, without its line feed; false at the start of the
    // file, once the budget is spent, or on a read failure.
    bool next(std::string& line) {
        while (!done_) {
            const auto nl = previous_line_feed(end_);
            if (!nl && !reached_start_) break;
            const std::uint64_t start = nl ? *nl + 1 : 0;
            const std::uint64_t end = end_;
            if (nl) {
                end_ = *nl;
            } else {
                done_ = true;
            }
            if (end == start || end - start > kTranscriptLineBytes) continue;
            if (!spend(end - start)) break;
            line.resize(static_cast<std::size_t>(end - start));
            auto got = in_.read_at(start, std::span<char>(line.data(), line.size()));
            if (!got || *got != line.size()) break;
            return true;
        }
        done_ = true;
        return false;
    }

private:
    static constexpr std::size_t kChunk = 64 * 1024;

    bool spend(std::uint64_t n) {
        if (n > budget_) return false;
        budget_ -= n;
        return true;
    }

    // The last line feed before `end`. None with `reached_start_` set when
    // there is none before it; none without it when reading stopped.
    std::optional<std::uint64_t> previous_line_feed(std::uint64_t end) {
        reached_start_ = false;
        while (end > 0) {
            if (end <= window_from_ || end > window_from_ + window_len_) {
                const std::uint64_t from = end > kChunk ? end - kChunk : 0;
                const auto want = static_cast<std::size_t>(end - from);
                if (!spend(want)) return std::nullopt;
                auto got = in_.read_at(from, std::span<char>(window_.data(), want));
                if (!got || *got != want) return std::nullopt;
                window_from_ = from;
                window_len_ = want;
            }
            const auto n = static_cast<std::size_t>(end - window_from_);
            if (const void* nl = ::memrchr(window_.data(), '\n', n))
                return window_from_ + static_cast<std::uint64_t>(static_cast<const char*>(nl) - window_.data());
            end = window_from_;
        }
        reached_start_ = true;
        return std::nullopt;
    }

    disk::ReadableFile& in_;
    std::uint64_t end_;
    std::uint64_t budget_;
    std::vector<char> window_;
    std::uint64_t window_from_ = 0;
    std::size_t window_len_ = 0;
    bool reached_start_ = false;
    bool done_ = false;
};

const json::Value* member(const json::Value& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> non_blank_trimmed(std::string_view s) {
    auto t = text::trim(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::optional<std::string> title_from_text(std::string_view raw) {
    std::string_view t = text::trim(raw);
    if (t.empty()) return std::nullopt;
    if (t[0] != '<') return std::string(t);
    if (auto r = from_rename_line(t); r && !r->empty()) return r;
    if (auto r = from_scheduled_task(t); r && !r->empty()) return r;
    if (auto r = from_command_name(t); r && !r->empty()) return r;
    return after_leading_blocks(t);
}

std::string strip_control_chars(std::string_view s) {
    // U+202A–U+202E are E2 80 AA–AE; U+2066–U+2069 are E2 81 A6–A9.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2) {
            unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
            unsigned char b2 = static_cast<unsigned char>(s[i + 2]);
            if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
                i += 3;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

std::string truncate_graphemes(std::string_view s, std::size_t limit) {
    // Segments only as far as the limit, however long the text.
    return text::truncate_graphemes(s, limit);
}

namespace {

// Controls stripped and white-space runs joined by one space.
std::string collapse(std::string_view s) {
    std::string stripped = strip_control_chars(s);
    std::string joined;
    for (std::string_view piece : text::split_white_space(stripped)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return joined;
}

// The longest prefix of at most `n` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t n) {
    if (n >= s.size()) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace

bool is_interruption_text(std::string_view text) {
    // Lines Claude Code adds on the user's side that the user never typed.
    return text::trim(text).starts_with("[Request interrupted by user");
}

std::string clean_title(std::string_view s) {
    // A title keeps 60 clusters, but a prompt can be a megabyte: clean a
    // growing prefix until it holds more clusters than the title keeps. A
    // cluster boundary depends only on the text before it and the character
    // right after it, so once the prefix reaches past the 61st cluster the
    // kept part is what the whole text would give.
    for (std::size_t window = 4096;; window *= 4) {
        const std::string_view part = utf8_prefix(s, window);
        std::string joined = collapse(part);
        if (part.size() == s.size()) return truncate_graphemes(joined, kTitleGraphemes);
        // More than 61 clusters in the cleaned prefix (cutting to 61 changes
        // it): the title is settled.
        if (truncate_graphemes(joined, kTitleGraphemes + 1) != joined)
            return truncate_graphemes(joined, kTitleGraphemes);
    }
}

std::string pick_title(const std::optional<std::string>& a, const std::optional<std::string>& b,
                       const std::optional<std::string>& c) {
    for (const auto* cand : {&a, &b, &c}) {
        if (!*cand) continue;
        if (auto t = title_from_text(**cand)) return clean_title(*t);
    }
    return std::string(kNoTitle);
}

namespace {

// The text a user line of a transcript carries (the first non-blank text that
// is not a tool result), trimmed; none for any other line.
std::optional<std::string> user_line_text(const json::Value& line) {
    const json::Value* role = nullptr;
    for (const json::Value* cand : {member(line, "role"), member(line, "type")}) {
        if (cand && cand->is_string()) {
            role = cand;
            break;
        }
    }
    const json::Value* message = member(line, "message");
    if (!role && message) {
        const json::Value* r = member(*message, "role");
        if (r && r->is_string()) role = r;
    }
    if (!role || !text::iequals_ascii(role->get_ref<const std::string&>(), "user")) return std::nullopt;

    const json::Value* content = message ? member(*message, "content") : nullptr;
    if (!content) content = member(line, "content");
    if (!content) return std::nullopt;
    if (content->is_string()) return non_blank_trimmed(content->get_ref<const std::string&>());
    if (!content->is_array()) return std::nullopt;
    for (const json::Value& el : *content) {
        if (el.is_object()) {
            const json::Value* type = member(el, "type");
            if (type && type->is_string() && type->get_ref<const std::string&>() == "tool_result") continue;
            const json::Value* t = member(el, "text");
            if (t && t->is_string()) {
                if (auto r = non_blank_trimmed(t->get_ref<const std::string&>())) return r;
            }
        } else if (el.is_string()) {
            if (auto r = non_blank_trimmed(el.get_ref<const std::string&>())) return r;
        }
    }
    return std::nullopt;
}

bool is_true(const json::Value* v) { return v && v->is_boolean() && v->get<bool>(); }

// What the hook takes as a prompt: a user line's text, unless the line is
// Claude Code's own (meta lines, a compaction's summary, an interruption)
// or the text opens with markup.
std::optional<std::string> typed_prompt(const json::Value& line) {
    if (is_true(member(line, "isMeta")) || is_true(member(line, "isCompactSummary"))) return std::nullopt;
    auto said = user_line_text(line);
    if (!said || said->front() == '<' || is_interruption_text(*said)) return std::nullopt;
    return said;
}

std::optional<std::string> latest_prompt_in(disk::ReadableFile& in) {
    LinesFromEnd lines(in, kLatestPromptReadBytes);
    std::string line;
    while (lines.next(line)) {
        // Only a line naming the user's role can hold a prompt.
        if (line.find("\"user\"") == std::string::npos || !text::is_valid_utf8(line)) continue;
        std::string_view t = text::trim(line);
        auto v = json::parse(t);
        if (!v.ok() || !v->is_object()) continue;
        if (auto prompt = typed_prompt(*v)) return prompt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> first_prompt_from_transcript(const disk::DiskInterface& disk,
                                                        const std::filesystem::path& transcript) {
    return scan_transcript(disk, transcript, user_line_text);
}

std::optional<std::string> latest_prompt_from_transcript(const disk::DiskInterface& disk,
                                                         const std::filesystem::path& transcript) {
    // The path comes from a hook event or a listing: only a regular file is
    // opened, without waiting.
    auto in = disk.open_read(transcript);
    if (!in) return std::nullopt;
    return latest_prompt_in(**in);
}

std::optional<TranscriptLook> look_for_latest_prompt(const disk::DiskInterface& disk, const std::string& path,
                                                     const std::optional<TranscriptStamp>& promptless) {
    if (promptless && promptless->path == path) {
        // A link's own facts say nothing of its target: it is read again.
        auto facts = disk.stat(path);
        if (facts && facts->kind == disk::EntryKind::regular && facts->size == promptless->size &&
            facts->mtime_ns == promptless->mtime_ns)
            return std::nullopt;
    }
    auto in = disk.open_read(path);
    if (!in) return std::nullopt;
    TranscriptLook look;
    look.stamp = {path, (*in)->size(), (*in)->mtime_ns()};
    look.prompt = latest_prompt_in(**in);
    return look;
}

std::optional<std::string> cwd_from_transcript(const disk::DiskInterface& disk,
                                               const std::filesystem::path& transcript) {
    return scan_transcript(disk, transcript, [](const json::Value& line) -> std::optional<std::string> {
        const json::Value* cwd = member(line, "cwd");
        if (!cwd || !cwd->is_string()) return std::nullopt;
        return non_blank_trimmed(cwd->get_ref<const std::string&>());
    });
}

std::string project_label(const std::optional<std::string>& folder) {
    if (!folder) return std::string(kUnknownProject);
    std::string_view t = text::trim(*folder);
    while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
    std::size_t sep = t.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? t : t.substr(sep + 1);
    if (last.empty()) return std::string(kUnknownProject);
    return std::string(last);
}

}  // namespace tallyhand::core
