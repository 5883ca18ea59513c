// Reading Claude Code's transcripts into history entries: which lines count,
// what each does to its entry, and a long stretch read on several threads in
// pieces that are applied in file order.
#include "app/history/history.hpp"
#include "app/history/history_read.hpp"

#include <atomic>
#include <functional>

#include "app/history/transcript_json.hpp"
#include "app/history/transcript_reader.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

static_assert(kReadPadding >= simdjson::SIMDJSON_PADDING);

constexpr std::string_view kCustomTitleNeedle = "\"custom-title\"";
constexpr std::string_view kAiTitleNeedle = "\"ai-title\"";
constexpr std::string_view kUserNeedle = "\"type\":\"user\"";
constexpr std::string_view kToolUseIdNeedle = "\"tool_use_id\"";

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
    core::ReadMark none;
    bool restarted = false;
    return parse_transcript_for_history(disk, entry, path, size, threads, piece_bytes, none, restarted);
}

Result<void, std::error_code> parse_transcript_for_history(const disk::DiskInterface& disk, Entry& entry,
                                                           const fs::path& path, std::uint64_t size, unsigned threads,
                                                           std::uint64_t piece_bytes, core::ReadMark& mark,
                                                           bool& restarted) {
    restarted = false;
    if (size <= entry.offset) return {};
    auto file = disk.open_read(path);
    if (!file) return err(file.error());
    // Read into a copy, so that a failing read leaves the entry as it was.
    Entry e = entry;
    const auto from = core::read_from(**file, size, entry.offset, mark);
    if (!from) return err(std::make_error_code(std::errc::io_error));
    if (*from == core::ReadFrom::start) {
        e = Entry{};
        e.id = entry.id;
        e.path = entry.path;
    }
    const std::uint64_t start = e.offset;
    const std::uint64_t bytes = size - start;
    const std::uint64_t piece = piece_bytes == 0 ? kPieceBytes : piece_bytes;
    const std::size_t pieces = threads <= 1 ? 1 : static_cast<std::size_t>((bytes + piece - 1) / piece);
    if (pieces <= 1) {
        LineChunkReader reader;
        simdjson::dom::parser parser;
        HistoryLines lines(
            e.cwd.has_value(), [&](LineEffect&& l) { apply_effect(e, std::move(l)); }, parser);
        core::ConsumedTail tail;
        auto consumed = reader.read(**file, start, bytes, [&](std::string_view b) {
            tail.add(b);
            lines.block(b);
        });
        if (!consumed) return err(consumed.error());
        if (*consumed == 0 && start == entry.offset) return {};
        e.offset += *consumed;
        restarted = start != entry.offset;
        mark = *consumed > 0 ? tail.mark() : core::ReadMark{};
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
            PieceRead r = read_piece(f, start, size, piece, i, pieces, i == 0 && folder_known);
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
    if (end == 0 && start == entry.offset) return {};
    if (end > 0) e.offset = end;
    restarted = start != entry.offset;
    mark = end > 0 ? core::read_mark_at(f, end).value_or(core::ReadMark{}) : core::ReadMark{};
    entry = std::move(e);
    return {};
}

}  // namespace tallyhand::app
