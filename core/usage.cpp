/*
 * Turns an append-only transcript of JSON lines into running token figures, reading just what was
 * added since the last call. `update_transcript_usage` finds where to resume, reads one bounded
 * block and hands each complete line to `apply_line`, which folds it into a copy of the state that
 * replaces the original at the end. `session_usage` does this for the main transcript and for the
 * newest sidechain files, so the caller has to keep the same state object between calls.
 */
#include "core/usage.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/log_target.hpp"

namespace tallyhand::core {

namespace {

// Tests against max - b, which cannot wrap, before adding; a sum that would overflow sticks at the
// maximum instead of starting again near zero.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A missing key, a negative number, a fraction or a non-number counts as 0, so one odd field does
// not spoil the rest of the record.
std::uint64_t token_field(const json::Value& usage, const char* key) {
    auto it = usage.find(key);
    if (it == usage.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    return 0;
}

// Folds one line into `state`. Model, text and the last_* figures are overwritten by later lines,
// but `total_tokens` adds up, so lines must come in file order and no line may be passed twice.
void apply_line(TranscriptUsage& state, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Cheap pre-check: most transcript lines are user, tool or progress lines.
    if (line.find("assistant") == std::string_view::npos) return;
    // The word may just be quoted in a user's text, so the parsed fields decide below. A line that
    // does not parse is skipped for good, as the caller moves past it anyway.
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return;
    const json::Value& obj = *parsed;
    auto msg = obj.find("message");
    bool assistant = false;
    if (auto type = obj.find("type"); type != obj.end() && type->is_string() && *type == "assistant")
        assistant = true;
    else if (msg != obj.end() && msg->is_object()) {
        auto role = msg->find("role");
        assistant = role != msg->end() && role->is_string() && *role == "assistant";
    }
    if (!assistant || msg == obj.end() || !msg->is_object()) return;

    if (auto model = msg->find("model"); model != msg->end() && model->is_string()) {
        auto t = text::trim(model->get_ref<const std::string&>());
        if (!t.empty()) state.model = std::string(t);
    }
    if (auto usage = msg->find("usage"); usage != msg->end()) {
        if (usage->is_object()) {
            const auto input = token_field(*usage, "input_tokens");
            const auto creation = token_field(*usage, "cache_creation_input_tokens");
            const auto read = token_field(*usage, "cache_read_input_tokens");
            const auto output = token_field(*usage, "output_tokens");
            state.has_usage = true;
            state.last_input_tokens = input;
            state.last_cache_read_tokens = read;
            state.last_cache_creation_tokens = creation;
            // Cache reads stay out of the running total but count in `context_tokens`. With input
            // 10, creation 200, read 5000 and output 30, the total grows by 240 while the context
            // is 5210.
            state.total_tokens = sat_add(sat_add(sat_add(state.total_tokens, output), input), creation);
        } else if (!state.usage_warned) {
            state.usage_warned = true;
            log::warn(kUsageLog,
                      "transcript `message.usage` is present but not an object; token stats degraded for this file "
                      "(R-23.1)");
        }
    }
    if (auto content = msg->find("content"); content != msg->end()) {
        if (content->is_string()) {
            auto t = text::trim(content->get_ref<const std::string&>());
            if (!t.empty()) state.last_text = std::string(t);
        } else if (content->is_array()) {
            // Text parts are trimmed and joined with one space. A message without any text, such
            // as one holding only tool calls, leaves the earlier `last_text` in place.
            std::string joined;
            for (const auto& part : *content) {
                if (!part.is_object()) continue;
                auto type = part.find("type");
                auto txt = part.find("text");
                if (type == part.end() || !type->is_string() || *type != "text") continue;
                if (txt == part.end() || !txt->is_string()) continue;
                auto t = text::trim(txt->get_ref<const std::string&>());
                if (t.empty()) continue;
                if (!joined.empty()) joined += ' ';
                joined += t;
            }
            if (!joined.empty()) state.last_text = std::move(joined);
        }
    }
}

// Bytes [offset, offset + want) of an opened file into `out` (fewer at its
// end); false when a read fails.
bool read_block(disk::ReadableFile& file, std::uint64_t offset, std::uint64_t want, std::string& out) {
    // Sized up front so that reads land directly in the buffer. A read may return less than asked,
    // hence the loop; the final resize drops what the file did not have.
    out.resize(static_cast<std::size_t>(want));
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = file.read_at(offset + got, std::span<char>(out.data() + got, out.size() - got));
        if (!n) return false;
        if (*n == 0) break;
        got += *n;
    }
    out.resize(got);
    return true;
}

}  // namespace

std::uint64_t TranscriptUsage::context_tokens() const {
    return sat_add(sat_add(last_input_tokens, last_cache_read_tokens), last_cache_creation_tokens);
}

void update_transcript_usage(const disk::DiskInterface& disk, TranscriptUsage& state, const fs::path& transcript) {
    // The path comes from a hook event: only a regular file, opened without
    // waiting (a FIFO there would hold the caller forever).
    if (auto facts = disk.stat(transcript); facts && facts->kind == disk::EntryKind::regular && state.read_as &&
                                            *state.read_as == std::pair{facts->size, facts->mtime_ns})
        return;
    auto opened = disk.open_read(transcript);
    if (!opened) return;
    disk::ReadableFile& file = **opened;
    // Size and time are taken before the content is read, so anything appended later makes the
    // next stat differ from `read_as` and is picked up then.
    const std::uint64_t size = file.size();
    const std::uint64_t offset = state.offset;
    const std::pair<std::uint64_t, std::int64_t> read_as{size, file.mtime_ns()};
    // Grown or not, a file that no longer holds what was read is another
    // file: going on from the offset would add its tail to the figures of the
    // one it replaced.
    const auto from = read_from(file, size, offset, state.mark);
    if (!from) return;
    const bool replaced = *from == ReadFrom::start;
    // Nothing new to read, but the time may have changed; remembering it spares the next call the
    // open.
    if (size == offset && !replaced) {
        state.read_as = read_as;
        return;
    }

    // Work on a copy so that a failed read leaves the state exactly as it was.
    TranscriptUsage next = state;
    std::uint64_t start = offset;
    bool skip_partial = false;
    // The old total belongs to other content and restarts at 0; model, text and last_* stay until
    // a newer line overwrites them. A file of 2 MiB is read from 1.5 MiB, one of up to 512 KiB
    // from its beginning.
    if (replaced) {
        next.approximate = true;
        next.total_tokens = 0;
        start = size > kTailBytes ? size - kTailBytes : 0;
        skip_partial = size > kTailBytes;
    } else if (size - offset > kMaxReadBytes) {
        // Too much was added to read at once. With offset 1 MiB and size 10 MiB, reading resumes
        // at 9.5 MiB; the total is kept, but the lines in between are never counted.
        next.approximate = true;
        start = size > kTailBytes ? size - kTailBytes : 0;
        skip_partial = start > offset;
    }

    const std::uint64_t want = std::min<std::uint64_t>(size - start, kMaxReadBytes);
    std::string block;
    if (!read_block(file, start, want, block)) return;

    std::size_t pos = 0;
    if (skip_partial) {
        // The tail starts at an arbitrary byte, so everything up to the first newline is taken as
        // the rest of a cut line and dropped.
        auto nl = block.find('\n');
        if (nl == std::string::npos) {
            // The whole tail lies inside one line; moving the offset to the end keeps the next
            // call from reading it again.
            next.offset = size;
            next.read_as = read_as;
            next.mark = read_mark_of(block);
            state = std::move(next);
            return;
        }
        pos = nl + 1;
    }
    std::string_view view(block);
    for (;;) {
        auto nl = view.find('\n', pos);
        // A last line without its newline may still be being written, so it is left for the next
        // call: of "{a}\n{b" four bytes are consumed, and the offset becomes start + 4.
        if (nl == std::string_view::npos) break;
        apply_line(next, view.substr(pos, nl - pos));
        pos = nl + 1;
    }
    next.offset = start + pos;
    next.read_as = read_as;
    // The mark has to match the bytes that end at the new offset, so the unfinished line is left
    // out of it.
    if (pos > 0) {
        next.mark = read_mark_of(std::string_view(block).substr(0, pos));
    } else if (next.offset != offset) {
        // Started afresh and nothing consumed: the bytes before the new start.
        next.mark = read_mark_at(file, next.offset).value_or(ReadMark{});
    }
    state = std::move(next);
}

void collect_sidechain_transcripts(const disk::DiskInterface& disk, const fs::path& folder,
                                   std::vector<SidechainFile>& out, int depth) {
    // The starting folder is depth 0, so folders up to eight levels below it are still listed.
    if (depth > kSidechainMaxDepth) return;
    auto entries = disk.list(folder);
    if (!entries) return;
    for (const auto& entry : *entries) {
        const fs::path path = folder / entry.name;
        if (entry.kind == disk::EntryKind::directory) {
            collect_sidechain_transcripts(disk, path, out, depth + 1);
        } else if (entry.kind == disk::EntryKind::regular && path.extension() == ".jsonl") {
            out.push_back({path, entry.mtime_ns});
        }
    }
}

void session_usage(const disk::DiskInterface& disk, SessionUsage& state, const fs::path& main_transcript) {
    update_transcript_usage(disk, state.main, main_transcript);
    fs::path folder = main_transcript;
    // Sidechains are looked for in the folder named like the transcript without its extension:
    // "abc.jsonl" leads to "abc".
    folder.replace_extension();
    std::vector<SidechainFile> found;
    collect_sidechain_transcripts(disk, folder, found, 0);
    // Newest first, so that the cap cuts off the oldest; the path breaks ties and keeps the choice
    // the same from call to call.
    std::sort(found.begin(), found.end(), [](const SidechainFile& a, const SidechainFile& b) {
        if (a.written_ns != b.written_ns) return a.written_ns > b.written_ns;
        return a.path < b.path;
    });
    if (found.size() > kSidechainCap) {
        if (!state.sidechain_cap_warned) {
            state.sidechain_cap_warned = true;
            log::warn(kUsageLog, "session sidechain transcript count exceeds cap; tracking the newest only (R-23.3)",
                      {{"found", found.size()}, {"cap", kSidechainCap}});
        }
        found.resize(kSidechainCap);
    }
    // Drops the state of files no longer among those found, which keeps the map within the cap. A
    // file that comes back later starts with an empty state at offset 0.
    for (auto it = state.sidechains.begin(); it != state.sidechains.end();) {
        bool kept =
            std::any_of(found.begin(), found.end(), [&](const SidechainFile& f) { return f.path == it->first; });
        it = kept ? std::next(it) : state.sidechains.erase(it);
    }
    for (const auto& f : found) update_transcript_usage(disk, state.sidechains[f.path], f.path);
}

// The unit is chosen before rounding, so 999999 gives "1000k" and not "1M". A trailing ".0" is
// removed: 2000 gives "2k", 1500 gives "1.5k".
std::string format_tokens(std::uint64_t count) {
    auto scaled = [](double v, const char* suffix) {
        std::string s = fmt::format("{:.1f}", v);
        if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
        return s + suffix;
    };
    if (count < 1000) return std::to_string(count);
    if (count < 1000000) return scaled(static_cast<double>(count) / 1000.0, "k");
    return scaled(static_cast<double>(count) / 1000000.0, "M");
}

}  // namespace tallyhand::core
