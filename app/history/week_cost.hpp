#pragma once
// The seven-day cost tally: what the model replies of the current seven-day
// limit window would cost at list prices, in total, over the last 24 hours
// and per model. The thread `tallyhand-weekcost` runs one pass every 15 s:
// it reads only what Claude Code appended to its transcripts since the last
// pass, prices every reply once (the highest price seen for a message id
// wins: a streamed reply is written in several lines), and publishes the sums
// under `week_cost`.
//
// The window comes from the reset time R of the seven-day limit that the
// maintenance tick keeps under `week`: it starts at R − 7 days, and messages
// from one hour before that on are kept, so a reset time that wobbles by a few
// minutes does not start the tally over.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/history/model_prices.hpp"
#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "core/read_mark.hpp"

namespace tallyhand::app {

struct SharedCtx;

inline constexpr std::uint64_t kWeekMs = 604'800'000;
inline constexpr std::uint64_t kWeekKeepMs = 608'400'000;  // a week and an hour
inline constexpr std::uint64_t kHourMs = 3'600'000;
inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::chrono::seconds kWeekCostPeriod{15};
// Deeper folders below `projects` are not searched for transcripts.
inline constexpr int kTranscriptMaxDepth = 7;

// The seven-day limit as the status line last reported it (under `week`):
// the used percentage and the reset time R in Unix milliseconds. Written by
// the maintenance tick; the tally reads only R.
struct WeekSample {
    double used_percentage = 0;
    std::uint64_t resets_at_ms = 0;
    bool operator==(const WeekSample&) const = default;
};

// What the tally publishes under `week_cost`.
struct WeekCost {
    // Cost per model label within the window, largest first.
    std::vector<std::pair<std::string, double>> by_model;
    std::uint64_t window_start_ms = 0;  // R − 7 days
    double cost_7d_usd = 0;
    double cost_24h_usd = 0;
    bool operator==(const WeekCost&) const = default;
};

// One priced model reply. The label is an index into the tally's labels.
struct PricedMessage {
    std::uint64_t timestamp_ms = 0;
    double cost_usd = 0;
    std::uint32_t label = 0;
    // The transcripts read that hold it. A file read again from its start
    // (replaced, or written over) lets go of its messages first, so one that
    // no file holds any more leaves the sums, as it would after a restart.
    std::uint32_t holders = 0;
};

using PricedMessages = std::unordered_map<std::string, PricedMessage>;

// A transcript file found below `projects`, with the facts of its listing.
struct TranscriptFile {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t file_id = 0;  // its number on the volume (0: unknown)
};

// Appends the "*.jsonl" files of `folder` and of its subfolders, down to six
// levels below the folder that was given depth 0, in listing order. Symbolic
// links are skipped, files and folders alike; folders that cannot be listed
// are skipped silently.
void collect_jsonl_files(const disk::DiskInterface& disk, const std::string& folder, std::vector<TranscriptFile>& out,
                         int depth);

// The same for `projects` with its folders listed on up to `threads`
// threads (listing thousands of files is most of a pass with nothing new);
// the files come in the same order.
void collect_jsonl_files_parallel(const disk::DiskInterface& disk, const std::string& projects,
                                  std::vector<TranscriptFile>& out, unsigned threads);

// The state of the tally thread (memory only) and its pass.
class WeekCostTally {
public:
    struct Options {
        unsigned threads = 0;                // at most; 0: default_reader_threads()
        std::size_t chunk_bytes = 0;         // 0: the reader's default
        std::uint64_t bytes_per_thread = 0;  // 0: reader_threads_for's default
    };
    // Called for every message stored or re-priced, with the counts that
    // priced it (for checks against an independent reckoning).
    using Observer = std::function<void(std::string_view id, const PricedMessage&, const TokenCounts&)>;

    WeekCostTally() = default;
    explicit WeekCostTally(Options options) : options_(options) {}

    // One pass over the transcripts below `projects` for the reset time R:
    // moves the window, reads what was appended, prices new replies. A file
    // that no longer holds what was read of it (`core::read_from`: replaced,
    // even by a larger one, written over in place, truncated and written
    // again) is read again from its start, its old messages let go. Returns
    // the sums to publish when anything changed or when `publish_anyway`
    // (nothing has been published yet); none otherwise.
    std::optional<WeekCost> pass(const disk::DiskInterface& disk, const std::filesystem::path& projects,
                                 std::uint64_t reset_ms, const Clock& clock, bool publish_anyway);

    // The sums of the messages held now, for the window start held now.
    WeekCost sums(std::uint64_t now_ms) const;

    void set_observer(Observer observer) { observer_ = std::move(observer); }

    std::uint64_t window_start_ms() const { return window_start_ms_; }
    const PricedMessages& priced_messages() const { return priced_; }
    const std::string& label(std::uint32_t index) const { return labels_[index]; }
    std::size_t label_count() const { return labels_.size(); }
    // Saved offsets by transcript path.
    std::optional<std::uint64_t> file_offset(const std::filesystem::path& path) const;
    std::size_t file_offset_count() const { return offsets_.size(); }

private:
    // A file's facts when it was last read: while the listing shows the
    // same, nothing in it can be new.
    struct FileFacts {
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::uint64_t file_id = 0;
        bool operator==(const FileFacts&) const = default;
    };
    struct Offset {
        std::uint64_t bytes = 0;
        std::uint64_t seen_in_pass = 0;
        core::ReadMark mark;  // of the bytes before `bytes`
        std::optional<FileFacts> read_as;
        // The keys in `priced_` of the messages read from this file, sorted
        // by address (a key's place in the map never moves).
        std::vector<const std::string*> held;
    };
    std::uint32_t intern_label(const std::string& label);
    void prune_before(std::uint64_t keep_from_ms);
    // Takes back the file's hold on its messages; whether a message left.
    bool let_go(Offset& file);

    Options options_;
    Observer observer_;
    std::uint64_t window_start_ms_ = 0;
    std::uint64_t pass_number_ = 0;
    std::unordered_map<std::string, Offset> offsets_;
    PricedMessages priced_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::uint32_t> label_index_;
};

// What the thread needs from the rest of the program.
struct WeekCostEnv {
    std::shared_ptr<const disk::DiskInterface> disk;
    const Clock* clock = nullptr;
    std::function<std::optional<std::filesystem::path>()> claude_dir;
    std::function<bool()> show_token_stats;
    std::function<void()> push_ui_state;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The program's: the files of the given disk, the system clock, the core's Claude Code
// folder, `showTokenStats` read afresh from the settings in `data_dir`, and a
// real sleep. `push_ui_state` is the caller's.
WeekCostEnv week_cost_env(const std::filesystem::path& data_dir, std::optional<std::filesystem::path> claude_dir,
                          std::function<void()> push_ui_state, std::shared_ptr<disk::DiskInterface> disk);

// One pass of the thread after its sleep: the settings, the sample under
// `week`, Claude Code's folder, the tally, and the publication under
// `week_cost` followed by `push_ui_state` when the sums changed.
void week_cost_pass(SharedCtx& ctx, WeekCostTally& tally, const WeekCostEnv& env);

// The body of `tallyhand-weekcost`: sleeps 15 s, runs a pass, forever.
[[noreturn]] void week_cost_thread(std::shared_ptr<SharedCtx> ctx, WeekCostEnv env);

}  // namespace tallyhand::app
