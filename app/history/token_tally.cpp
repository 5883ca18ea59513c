#include "app/history/token_tally.hpp"

#include <filesystem>
#include <thread>
#include <unordered_set>

#include "app/history/session_tallies.hpp"
#include "app/history/transcript_facts.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/history/transcript_json.hpp"
#include "app/history/transcript_reader.hpp"
#include "core/common/datetime.hpp"
#include "core/listing.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

template <class Obj, class Get>
void apply(TranscriptTally& t, const Obj& root, const Get& get) {
    auto message = get.object(root, "message");
    if (!message || !get.has(*message, "usage")) return;
    if (!get.flag(root, "isSidechain")) {
        if (auto ts = get.text(root, "timestamp")) {
            if (auto at = parse_rfc3339_ms(*ts)) t.last_call_ms = std::max(t.last_call_ms.value_or(0), *at);
        }
    }
    std::uint64_t context = 0;
    std::uint64_t output = 0;
    if (auto u = get.object(*message, "usage")) {
        context = get.count(*u, "input_tokens") + get.count(*u, "cache_creation_input_tokens") +
                  get.count(*u, "cache_read_input_tokens");
        output = get.count(*u, "output_tokens");
        // The cache lives as long as it was last written for.
        if (auto written = get.object(*u, "cache_creation"); written && !get.flag(root, "isSidechain")) {
            if (get.count(*written, "ephemeral_1h_input_tokens") > 0)
                t.cache_ttl_ms = kHourCacheMs;
            else if (get.count(*written, "ephemeral_5m_input_tokens") > 0)
                t.cache_ttl_ms = kFiveMinuteCacheMs;
        }
    }
    if (auto id = get.text(*message, "id")) {
        const std::uint64_t key = std::hash<std::string_view>{}(*id);
        auto seen = t.outputs.find(key);
        if (seen != t.outputs.end()) {
            if (output > seen->second) {
                t.total += output - seen->second;
                seen->second = output;
            }
            return;
        }
        t.outputs.emplace(key, output);
    }
    t.total += context + output;
}

void tally_parsed(simdjson::dom::parser& parser, TranscriptTally& t, std::string_view line) {
    transcript_json::with_object(parser, line, 0, [&](const auto& root, const auto& get) {
        apply(t, root, get);
        return 0;
    });
}

void reset(TranscriptTally& t, std::string path) {
    t = TranscriptTally{};
    t.path = std::move(path);
}

}  // namespace

void tally_line(TranscriptTally& tally, std::string_view line) {
    if (line.find(transcript_json::kUsageNeedle) == std::string_view::npos) return;
    // simdjson reads ahead: the line gets its padding in a copy.
    std::string padded(line);
    padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::parser parser;
    tally_parsed(parser, tally, std::string_view(padded.data(), line.size()));
}

namespace {

// Where the read of what was appended starts: at the offset, or, after an
// unfinished line longer than the cap, past the bytes already looked at for
// its line feed (the line is passed over for its length).
struct TallyReadStart {
    std::uint64_t from = 0;
    bool pass_over = false;
    // The unfinished line is still unfinished: nothing to read this time.
    bool settled = false;
};

// After an unfinished line only the new bytes can end it. It is kept when its
// line feed comes within the cap; the bytes looked at for that are not read
// again to pass it over. Records in `next` how much of it was seen; none when
// the file could not be read.
std::optional<TallyReadStart> tally_read_start(disk::ReadableFile& file, std::uint64_t size, TranscriptTally& next) {
    TallyReadStart start{next.offset, false, false};
    if (next.scanned == 0) return start;
    const std::uint64_t seen = next.offset + next.scanned;
    const std::uint64_t cap_end = next.offset + kMaxLineBytes;
    std::uint64_t looked = seen;
    if (seen < cap_end) {
        looked = std::min(size, cap_end);
        auto lf = find_line_feed(file, seen, looked);
        if (!lf) return std::nullopt;
        if (*lf) {
            next.scanned = 0;  // ended within the cap: read whole from the offset
        } else if (looked == size) {
            next.scanned = size - next.offset;
            start.settled = true;
            return start;
        }
    }
    if (next.scanned > 0) {
        start.from = looked;
        start.pass_over = true;
    }
    return start;
}

// Tallies the whole lines from `start` to `size` into `next` and moves its
// offset and mark past the last of them; false when the file could not be read.
bool tally_lines_from(disk::ReadableFile& file, std::uint64_t size, const TallyReadStart& start,
                      TranscriptTally& next) {
    LineChunkReader reader;
    simdjson::dom::parser parser;
    std::uint64_t unfinished = 0;
    // The last bytes handed out: the blocks end where the consumed bytes do.
    core::ConsumedTail last;
    auto consumed = reader.read(
        file, start.from, size - start.from,
        [&](std::string_view block) {
            last.add(block);
            for (std::size_t at = find_bytes(block, transcript_json::kUsageNeedle); at != std::string_view::npos;) {
                const std::string_view line = line_at(block, at);
                tally_parsed(parser, next, line);
                const std::size_t line_end = static_cast<std::size_t>(line.data() - block.data()) + line.size();
                at = find_bytes(block, transcript_json::kUsageNeedle, line_end);
            }
        },
        kMaxLineBytes, unfinished, start.pass_over);
    if (!consumed) return false;
    if (start.pass_over && *consumed == 0) {
        // Its line feed has not come yet.
        next.scanned = size - next.offset;
        return true;
    }
    const std::uint64_t before = next.offset;
    next.offset = start.from + *consumed;
    next.scanned = unfinished;
    if (!last.empty()) {
        next.mark = last.mark();
    } else if (next.offset != before) {
        // Only a line passed over for its length was consumed.
        next.mark = core::read_mark_at(file, next.offset).value_or(core::ReadMark{});
    }
    return true;
}

}  // namespace

bool tally_appended(const disk::DiskInterface& disk, TranscriptTally& tally) {
    auto file = disk.open_read(tally.path);
    if (!file) return false;
    const std::uint64_t size = (*file)->size();
    // Not what was read (replaced, written over in place, truncated), or
    // shorter than the unfinished line already seen: tallied from its start.
    const auto from_where = core::read_from(**file, size, tally.offset, tally.mark);
    if (!from_where) return false;
    if (*from_where == core::ReadFrom::start || size < tally.offset + tally.scanned) reset(tally, tally.path);
    if (size == tally.offset + tally.scanned) return true;
    TranscriptTally next = tally;
    const auto start = tally_read_start(**file, size, next);
    if (!start) return false;
    if (!start->settled && !tally_lines_from(**file, size, *start, next)) return false;
    tally = std::move(next);
    return true;
}

TokenTally::TokenTally(std::shared_ptr<SharedCtx> ctx, TokenTallyServices services)
    : ctx_(std::move(ctx)), s_(std::move(services)) {}

void TokenTally::pass() {
    const Settings settings = s_.settings ? s_.settings() : Settings{};
    if (!settings.show_token_stats) {
        quiet_.forget();
        return;
    }
    // Whether a total, a latest call or a cache time may have moved, or a
    // session came or went: at rest nothing is, and the tables are left as
    // they are rather than built again for every session each pass.
    bool changed = follow_table();
    // With hundreds of sessions at rest, looking at each of them every few
    // seconds is most of what the tally costs; the watches say when it can
    // find nothing. Taken before the files are looked at: a change meanwhile
    // moves the count, and the next pass looks again.
    const auto before = transcript_quiet_mark(*ctx_);
    if (!changed && quiet_.holds(before)) return;
    const FilesRead read = read_changed_files();
    changed = read.changed || changed;
    // A file that could not be read is tried again at the next pass.
    if (read.all_read) {
        quiet_.note(before, transcript_quiet_mark(*ctx_));
    } else {
        quiet_.forget();
    }
    if (changed) publish_figures();
}

bool TokenTally::follow_table() {
    // The sessions' transcripts are copied out of the table only once it has
    // changed; in between a pass asks only after each file.
    const std::uint64_t revision = ctx_->store.revision();
    if (rows_revision_ == revision) return false;
    const auto rows = ctx_->store.transcript_paths();
    rows_revision_ = revision;
    std::unordered_set<std::string_view> live;
    live.reserve(rows.size());
    for (const auto& r : rows) live.insert(r.first);
    bool changed = std::erase_if(states_, [&](const auto& e) { return !live.count(e.first); }) > 0;
    files_.clear();
    for (const auto& [id, path] : rows) {
        if (!path) continue;
        auto [at, added] = states_.try_emplace(id);
        auto& state = at->second;
        if (added || state.path != *path) {
            reset(state, *path);
            changed = true;
        }
        files_.push_back({fs::path(*path), &state});
    }
    return changed;
}

TokenTally::FilesRead TokenTally::read_changed_files() {
    FilesRead read;
    // A folder's time, looked at once per pass however many transcripts wait in it.
    std::map<fs::path, std::optional<std::int64_t>> folders;
    auto folder_time = [&](const fs::path& folder) {
        auto [it, fresh] = folders.try_emplace(folder);
        if (fresh)
            if (auto facts = transcript_disk(*ctx_).stat(folder)) it->second = facts->mtime_ns;
        return it->second;
    };
    for (auto& [file, tally] : files_) {
        auto& state = *tally;
        // A transcript that is not there yet appears with a change of its folder.
        if (state.missing_in && *state.missing_in == folder_time(file.parent_path())) continue;
        auto facts = transcript_disk(*ctx_).stat(file);
        if (!facts) {
            state.missing_in = folder_time(file.parent_path());
            continue;
        }
        state.missing_in.reset();
        const std::pair<std::uint64_t, std::int64_t> now{facts->size, facts->mtime_ns};
        if (state.read_as == now) continue;
        if (!tally_appended(*ctx_->disk, state)) {
            read.all_read = false;
            continue;
        }
        state.read_as = now;
        read.changed = true;
    }
    return read;
}

void TokenTally::publish_figures() {
    std::map<std::string, std::uint64_t> calls;
    std::map<std::string, std::uint64_t> ttls;
    std::map<std::string, std::uint64_t> totals;
    for (const auto& [id, state] : states_) {
        if (state.last_call_ms) calls.emplace(id, *state.last_call_ms);
        if (state.cache_ttl_ms) ttls.emplace(id, *state.cache_ttl_ms);
        totals.emplace(id, state.total);
    }
    ctx_->tallies->set_calls(std::move(calls), std::move(ttls));
    const bool publish = ctx_->tallies->edit_token_totals([&](SessionFigures& table) {
        if (table == totals) return false;
        table = std::move(totals);
        return true;
    });
    if (publish && s_.push_ui_state) s_.push_ui_state();
}

void TokenTally::run() {
    run_periodically(std::chrono::milliseconds(kTokenTallyPeriodMs), FirstPass::after_one_period, s_.sleep,
                     [this] { pass(); });
}

}  // namespace tallyhand::app
