#include "app/history/week_cost.hpp"

#include <algorithm>
#include <bit>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "app/data/settings.hpp"
#include "app/history/week_figures.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/history/transcript_json.hpp"
#include "app/history/transcript_reader.hpp"
#include "core/common/datetime.hpp"
#include "core/common/json.hpp"
#include "core/registry.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

// Results of files read ahead of the one being merged. A result holds one
// record per message of its file, so a window this wide stays small, and one
// large file does not keep the other workers idle for long.
constexpr std::size_t kWeekReadAhead = 512;
static_assert(kReadPadding >= simdjson::SIMDJSON_PADDING);

// One usage line as read, before it meets the tally.
struct UsageLine {
    std::string_view id;
    std::uint64_t timestamp_ms = 0;
    std::string_view model;
    TokenCounts counts;
};

// The rules of one line that holds `"usage"`; none when it prices nothing.
// The texts point into the parser's document.
template <class Obj, class Get>
std::optional<UsageLine> usage_line(const Obj& root, const Get& get, std::uint64_t keep_from_ms) {
    auto message = get.object(root, "message");
    if (!message || !get.has(*message, "usage")) return std::nullopt;
    auto ts = get.text(root, "timestamp");
    if (!ts) return std::nullopt;
    auto t = parse_rfc3339_ms(*ts);
    if (!t || *t < keep_from_ms) return std::nullopt;

    UsageLine line;
    line.timestamp_ms = *t;
    // The message id when there is one (it must then be a text), else the line's uuid.
    auto id = get.has(*message, "id") ? get.text(*message, "id") : get.text(root, "uuid");
    if (!id) return std::nullopt;
    line.id = *id;
    if (auto model = get.text(*message, "model")) line.model = *model;
    if (auto u = get.object(*message, "usage")) {
        line.counts.input = get.count(*u, "input_tokens");
        line.counts.output = get.count(*u, "output_tokens");
        line.counts.cache_read = get.count(*u, "cache_read_input_tokens");
        line.counts.cache_creation = get.count(*u, "cache_creation_input_tokens");
        if (auto cc = get.object(*u, "cache_creation")) {
            line.counts.cache_creation_1h =
                std::min(get.count(*cc, "ephemeral_1h_input_tokens"), line.counts.cache_creation);
        }
    }
    return line;
}

// One message of a file as its lines priced it: the first line's time and
// model, the highest cost and the counts that gave it (a streamed reply is
// written in several lines with one id).
struct FileMessage {
    std::string id;
    std::uint64_t timestamp_ms = 0;
    double cost_usd = 0;
    std::uint32_t label = 0;  // into the file's own labels
    TokenCounts counts;
};

// What reading one transcript gave. Everything that does not need the
// tally's state (parsing, pricing, folding a reply's lines into one) is done
// here, on the reading thread; the merge is left one map update per message.
struct FileRead {
    bool ok = false;
    // The file no longer held what was read of it: read from its start.
    bool restarted = false;
    std::uint64_t consumed = 0;  // bytes of complete lines read
    core::ReadMark mark;         // of the consumed bytes' end, when any
    // In the order of their first lines. A deque keeps each message where it
    // was put, so the pricer's index can point at the ids it already holds
    // rather than keep copies of its own.
    std::deque<FileMessage> messages;
    std::vector<std::string> labels;
};

// Prices the usage lines of one file, folding lines that share an id.
class FilePricer {
public:
    explicit FilePricer(FileRead& out) : out_(out) {}

    void add(const UsageLine& line) {
        const std::uint32_t label = label_of(line.model);
        const double cost = usage_cost(models_[model_slot_].row, line.counts);
        auto it = by_id_.find(line.id);
        if (it == by_id_.end()) {
            const FileMessage& m = out_.messages.emplace_back(
                FileMessage{std::string(line.id), line.timestamp_ms, cost, label, line.counts});
            by_id_.emplace(m.id, out_.messages.size() - 1);
            return;
        }
        FileMessage& m = out_.messages[it->second];
        if (cost > m.cost_usd) {
            m.cost_usd = cost;
            m.counts = line.counts;
        }
    }

private:
    struct Model {
        std::string id;
        const ModelPrice* row = nullptr;
        std::uint32_t label = 0;
    };
    // A file names one or two models: a short list beats a hash map.
    std::uint32_t label_of(std::string_view model) {
        for (std::size_t i = 0; i < models_.size(); ++i) {
            if (models_[i].id == model) {
                model_slot_ = i;
                return models_[i].label;
            }
        }
        Model m;
        m.id = std::string(model);
        const auto key = model_key(model);
        m.row = key ? price_row(*key) : nullptr;
        std::string label = model_label(model);
        auto found = std::find(out_.labels.begin(), out_.labels.end(), label);
        m.label = static_cast<std::uint32_t>(found - out_.labels.begin());
        if (found == out_.labels.end()) out_.labels.push_back(std::move(label));
        model_slot_ = models_.size();
        models_.push_back(std::move(m));
        return models_.back().label;
    }

    FileRead& out_;
    std::vector<Model> models_;
    std::size_t model_slot_ = 0;
    std::unordered_map<std::string_view, std::size_t> by_id_;  // views of the messages' own ids
};

// What a reading thread keeps from one file to the next: its chunk buffer
// and its parser. Made afresh for every file, they had the threads fault the
// same megabyte in again and again, and with more threads the pass got
// slower, the threads queueing on the system's memory map instead of reading.
struct ReaderTools {
    explicit ReaderTools(std::size_t chunk_bytes) : reader(chunk_bytes) {}
    LineChunkReader reader;
    simdjson::dom::parser parser;
};

// The tools of one pass, handed to whichever thread reads next; freed with
// the pass, so an idle tally holds no buffer.
class ToolShelf {
public:
    explicit ToolShelf(std::size_t chunk_bytes) : chunk_(chunk_bytes == 0 ? kDefaultChunkBytes : chunk_bytes) {}
    std::unique_ptr<ReaderTools> take() {
        {
            std::lock_guard lk(mu_);
            if (!free_.empty()) {
                auto t = std::move(free_.back());
                free_.pop_back();
                return t;
            }
        }
        return std::make_unique<ReaderTools>(chunk_);
    }
    void give(std::unique_ptr<ReaderTools> t) {
        std::lock_guard lk(mu_);
        free_.push_back(std::move(t));
    }

private:
    std::size_t chunk_;
    std::mutex mu_;
    std::vector<std::unique_ptr<ReaderTools>> free_;
};

FileRead read_usage_lines(const disk::DiskInterface& disk, const fs::path& path, std::uint64_t offset,
                          const core::ReadMark& mark, std::uint64_t size, std::uint64_t keep_from_ms,
                          ReaderTools& tools) {
    FileRead out;
    auto file = disk.open_read(path);
    if (!file) return out;
    const auto from = core::read_from(**file, size, offset, mark);
    if (!from) return out;
    if (*from == core::ReadFrom::start) {
        out.restarted = true;
        offset = 0;
    }
    FilePricer pricer(out);
    // A one-needle set: it compares 32 or 64 places at once where the
    // processor can, where `find_bytes` compares 16.
    static const NeedleSet usage{{transcript_json::kUsageNeedle, 1, 4}};
    core::ConsumedTail tail;
    auto consumed = tools.reader.read(**file, offset, size - offset, [&](std::string_view block) {
        tail.add(block);
        for (std::size_t at = usage.find(block).at; at != std::string_view::npos;) {
            const std::string_view line = line_at(block, at);
            transcript_json::with_object(tools.parser, line, 0, [&](const auto& root, const auto& get) {
                if (auto u = usage_line(root, get, keep_from_ms)) pricer.add(*u);
                return 0;
            });
            const std::size_t line_end = static_cast<std::size_t>(line.data() - block.data()) + line.size();
            at = usage.find(block, line_end).at;
        }
    });
    if (!consumed) {
        out.messages.clear();
        return out;
    }
    out.ok = true;
    out.consumed = *consumed;
    out.mark = tail.mark();
    return out;
}

// The total order of doubles, as a key that sorts like them.
std::int64_t total_order_key(double d) {
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

void collect_jsonl_files(const disk::DiskInterface& disk, const std::string& folder, std::vector<TranscriptFile>& out,
                         int depth) {
    if (depth >= kTranscriptMaxDepth) return;
    auto listing = disk.list(folder);
    if (!listing) return;
    // Paths are joined as text: thousands of files are looked at every 15 s.
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    for (const auto& e : *listing) {
        switch (e.kind) {
            case disk::EntryKind::directory:
                collect_jsonl_files(disk, prefix + e.name, out, depth + 1);
                break;
            case disk::EntryKind::regular:
                // The extension is what follows the last dot of a name that
                // does not start with it.
                if (e.name.size() > 6 && std::string_view(e.name).ends_with(".jsonl")) {
                    out.push_back({prefix + e.name, e.size, e.mtime_ms(), e.mtime_ns, e.file_id});
                }
                break;
            default:  // links are never followed; devices and pipes are no transcripts
                break;
        }
    }
}

void collect_jsonl_files_parallel(const disk::DiskInterface& disk, const std::string& projects,
                                  std::vector<TranscriptFile>& out, unsigned threads) {
    auto listing = disk.list(projects);
    if (!listing) return;
    std::string prefix = projects;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::vector<const disk::EntryInfo*> folders;
    for (const auto& e : *listing) {
        if (e.kind == disk::EntryKind::directory) folders.push_back(&e);
    }
    std::vector<std::vector<TranscriptFile>> found(folders.size());
    ordered_parallel<std::vector<TranscriptFile>>(
        folders.size(), std::min<unsigned>(threads, static_cast<unsigned>(folders.size())), folders.size() + 1,
        "tallyhand-weekcost",
        [&](std::size_t i) {
            std::vector<TranscriptFile> files;
            collect_jsonl_files(disk, prefix + folders[i]->name, files, 1);
            return files;
        },
        [&](std::size_t i, std::vector<TranscriptFile>&& files) { found[i] = std::move(files); });
    // In listing order: a folder's files where the folder stands.
    std::size_t next_folder = 0;
    for (const auto& e : *listing) {
        if (e.kind == disk::EntryKind::directory) {
            auto& files = found[next_folder++];
            std::move(files.begin(), files.end(), std::back_inserter(out));
        } else if (e.kind == disk::EntryKind::regular && e.name.size() > 6 &&
                   std::string_view(e.name).ends_with(".jsonl")) {
            out.push_back({prefix + e.name, e.size, e.mtime_ms(), e.mtime_ns, e.file_id});
        }
    }
}

std::optional<std::uint64_t> WeekCostTally::file_offset(const fs::path& path) const {
    auto it = offsets_.find(path.string());
    if (it == offsets_.end()) return std::nullopt;
    return it->second.bytes;
}

std::uint32_t WeekCostTally::intern_label(const std::string& label) {
    auto [it, inserted] = label_index_.try_emplace(label, static_cast<std::uint32_t>(labels_.size()));
    if (inserted) labels_.push_back(label);
    return it->second;
}

void WeekCostTally::prune_before(std::uint64_t keep_from_ms) {
    std::unordered_set<const std::string*> gone;
    for (const auto& [id, m] : priced_) {
        if (m.timestamp_ms < keep_from_ms) gone.insert(&id);
    }
    if (!gone.empty()) {
        // The files' holds on them go first: their keys go with them.
        for (auto& [path, file] : offsets_)
            std::erase_if(file.held, [&](const std::string* id) { return gone.count(id); });
        std::erase_if(priced_, [&](const auto& kv) { return kv.second.timestamp_ms < keep_from_ms; });
    }
    // Keep only the labels still in use, so the label table cannot grow
    // without bound over weeks of running.
    std::vector<std::uint32_t> remap(labels_.size(), UINT32_MAX);
    std::vector<std::string> kept;
    for (auto& [id, m] : priced_) {
        if (remap[m.label] == UINT32_MAX) {
            remap[m.label] = static_cast<std::uint32_t>(kept.size());
            kept.push_back(labels_[m.label]);
        }
        m.label = remap[m.label];
    }
    labels_ = std::move(kept);
    label_index_.clear();
    for (std::uint32_t i = 0; i < labels_.size(); ++i) label_index_.emplace(labels_[i], i);
}

bool WeekCostTally::let_go(Offset& file) {
    bool left = false;
    for (const std::string* id : file.held) {
        auto it = priced_.find(*id);
        if (it == priced_.end()) continue;
        if (it->second.holders > 1) {
            --it->second.holders;
            continue;
        }
        priced_.erase(it);
        left = true;
    }
    file.held.clear();
    return left;
}

WeekCost WeekCostTally::sums(std::uint64_t now_ms) const {
    WeekCost out;
    out.window_start_ms = window_start_ms_;
    const std::uint64_t day_ago = now_ms > kDayMs ? now_ms - kDayMs : 0;
    const std::uint64_t day_cut = std::max(window_start_ms_, day_ago);
    std::vector<double> per_label(labels_.size(), 0.0);
    std::vector<bool> used(labels_.size(), false);
    for (const auto& [id, m] : priced_) {
        if (m.timestamp_ms < window_start_ms_) continue;
        out.cost_7d_usd += m.cost_usd;
        if (m.timestamp_ms >= day_cut) out.cost_24h_usd += m.cost_usd;
        per_label[m.label] += m.cost_usd;
        used[m.label] = true;
    }
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        if (used[i]) out.by_model.emplace_back(labels_[i], per_label[i]);
    }
    std::stable_sort(out.by_model.begin(), out.by_model.end(), [](const auto& a, const auto& b) {
        return total_order_key(a.second) > total_order_key(b.second);
    });
    return out;
}

std::optional<WeekCost> WeekCostTally::pass(const disk::DiskInterface& disk, const fs::path& projects,
                                            std::uint64_t reset_ms, const Clock& clock, bool publish_anyway) {
    const std::uint64_t window = reset_ms >= kWeekMs ? reset_ms - kWeekMs : 0;
    const std::uint64_t keep = reset_ms >= kWeekKeepMs ? reset_ms - kWeekKeepMs : 0;
    bool changed = false;

    if (window_start_ms_ > window + kHourMs) {
        // The reset time moved back by more than an hour: start over.
        offsets_.clear();
        priced_.clear();
        labels_.clear();
        label_index_.clear();
        window_start_ms_ = 0;
    }
    if (window != window_start_ms_) {
        window_start_ms_ = window;
        changed = true;
        prune_before(keep);
    }

    std::vector<TranscriptFile> files;
    collect_jsonl_files_parallel(disk, projects.string(), files,
                                 options_.threads == 0 ? default_reader_threads() : options_.threads);

    // Decide what to read before reading: the workers then see no shared
    // state, and files with nothing new are never opened.
    ++pass_number_;
    struct Job {
        const TranscriptFile* file;
        Offset* offset;
        std::uint64_t from;
        core::ReadMark mark;
    };
    std::vector<Job> jobs;
    std::uint64_t to_read = 0;
    for (const auto& f : files) {
        if (f.mtime_ms < keep) continue;  // not seen: its offset goes below
        auto [it, inserted] = offsets_.try_emplace(f.path, Offset{});
        Offset& o = it->second;
        o.seen_in_pass = pass_number_;
        // Unchanged since it was read, or empty and never read. Any other
        // change is looked at, a file of the same size too: written over in
        // place or moved over, it holds other bytes.
        if (o.read_as == FileFacts{f.size, f.mtime_ns, f.file_id} || (!o.read_as && f.size == 0)) continue;
        jobs.push_back({&f, &o, o.bytes, o.mark});
        to_read += f.size > o.bytes ? f.size - o.bytes : f.size;
    }
    // Files gone, or last written before the kept hour: their offsets go.
    std::erase_if(offsets_, [&](const auto& kv) { return kv.second.seen_in_pass != pass_number_; });

    // Labels are interned by the merging thread only. Files are merged in
    // the order collected, whatever thread read them, so the first line of a
    // message (its time and model) is the same with any number of threads.
    std::vector<std::uint32_t> labels;
    std::vector<const std::string*> added;
    auto apply = [&](std::size_t i, FileRead&& r) {
        const Job& job = jobs[i];
        if (!r.ok) return;  // tried again next pass, from where it was
        Offset& o = *job.offset;
        std::uint64_t from = job.from;
        if (r.restarted) {
            changed = let_go(o) || changed;
            o.bytes = 0;
            o.mark = {};
            from = 0;
        }
        o.read_as = FileFacts{job.file->size, job.file->mtime_ns, job.file->file_id};
        if (r.consumed == 0) return;
        o.bytes = from + r.consumed;
        o.mark = r.mark;
        labels.clear();
        for (const auto& l : r.labels) labels.push_back(intern_label(l));
        added.clear();
        for (auto& m : r.messages) {
            auto [it, inserted] =
                priced_.try_emplace(std::move(m.id), PricedMessage{m.timestamp_ms, m.cost_usd, labels[m.label]});
            // A reply read once more (its lines span two passes) is held once.
            if (!std::binary_search(o.held.begin(), o.held.end(), &it->first, std::less<const std::string*>{})) {
                ++it->second.holders;
                added.push_back(&it->first);
            }
            if (inserted) {
                changed = true;
            } else if (m.cost_usd > it->second.cost_usd) {
                it->second.cost_usd = m.cost_usd;
                changed = true;
            } else {
                continue;
            }
            if (observer_) observer_(it->first, it->second, m.counts);
        }
        if (!added.empty()) {
            std::sort(added.begin(), added.end(), std::less<const std::string*>{});
            const auto middle = o.held.insert(o.held.end(), added.begin(), added.end());
            std::inplace_merge(o.held.begin(), middle, o.held.end(), std::less<const std::string*>{});
        }
    };
    const unsigned threads = reader_threads_for(to_read, options_.threads, options_.bytes_per_thread);
    ToolShelf shelf(options_.chunk_bytes);
    ordered_parallel<FileRead>(
        jobs.size(), threads, kWeekReadAhead, "tallyhand-weekcost",
        [&](std::size_t i) {
            const Job& j = jobs[i];
            auto tools = shelf.take();
            auto r = read_usage_lines(disk, j.file->path, j.from, j.mark, j.file->size, keep, *tools);
            shelf.give(std::move(tools));
            return r;
        },
        apply);

    if (!changed && !publish_anyway) return std::nullopt;
    return sums(clock.now_ms());
}

WeekCostEnv week_cost_env(const fs::path& data_dir, std::optional<fs::path> claude_dir,
                          std::function<void()> push_ui_state, std::shared_ptr<disk::DiskInterface> disk) {
    WeekCostEnv env;
    env.disk = std::move(disk);
    env.clock = &SystemClock::instance();
    env.claude_dir = [claude_dir = std::move(claude_dir)] { return claude_dir; };
    env.show_token_stats = [disk = env.disk, data_dir] { return load_settings(*disk, data_dir).show_token_stats; };
    env.push_ui_state = std::move(push_ui_state);
    env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return env;
}

void week_cost_pass(SharedCtx& ctx, WeekCostTally& tally, const WeekCostEnv& env) {
    if (!env.show_token_stats()) return;
    const auto sample = ctx.week->sample();
    if (!sample) return;
    auto claude = env.claude_dir();
    if (!claude) return;
    const bool published = ctx.week->cost() != nullptr;
    auto sums = tally.pass(*env.disk, *claude / "projects", sample->resets_at_ms, *env.clock, !published);
    if (!sums) return;
    ctx.week->publish_cost(std::move(*sums));
    if (env.push_ui_state) env.push_ui_state();
}

void week_cost_thread(std::shared_ptr<SharedCtx> ctx, WeekCostEnv env) {
    WeekCostTally tally;
    run_periodically(std::chrono::duration_cast<std::chrono::milliseconds>(kWeekCostPeriod),
                     FirstPass::after_one_period, env.sleep, [&] { week_cost_pass(*ctx, tally, env); });
}

}  // namespace tallyhand::app
