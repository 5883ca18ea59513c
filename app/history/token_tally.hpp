#pragma once
// The token tally, body of "tallyhand-tokens": every 4 s it reads what each
// session's transcript gained since the last pass (complete lines only, in
// bounded chunks) and keeps `token_totals` (tokens used so far),
// `last_calls` (the latest main-conversation model call) and
// `call_cache_ttls` (how long its prompt cache lives) current. A message
// logged several times adds its input once and its largest output once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/data/settings.hpp"
#include "app/history/transcript_facts.hpp"
#include "core/usage.hpp"

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::app {

struct SharedCtx;

inline constexpr const char* kTokensThreadName = "tallyhand-tokens";
inline constexpr std::uint64_t kTokenTallyPeriodMs = 4'000;
inline constexpr std::uint64_t kFiveMinuteCacheMs = 300'000;
inline constexpr std::uint64_t kHourCacheMs = 3'600'000;

// One transcript's reading state, owned by the tally.
struct TranscriptTally {
    std::string path;
    std::uint64_t offset = 0;  // always just past a line feed
    // The bytes before `offset` as they were read: a file that holds others
    // there now was replaced or rewritten and is tallied again from its start.
    core::ReadMark mark;
    // Bytes after `offset` already seen to hold no line feed (an unfinished
    // last line): a later pass looks only at what came after them.
    std::uint64_t scanned = 0;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> last_call_ms;
    // How long the prompt cache lives by the latest main-conversation write
    // that said (its 5-minute or 1-hour part).
    std::optional<std::uint64_t> cache_ttl_ms;
    // Message id (by its 64-bit hash, which keeps a gigabyte transcript's ids
    // in a few megabytes) -> the highest output seen for it.
    std::unordered_map<std::uint64_t, std::uint64_t> outputs;
    // The file's size and time when it was last read; a pass that finds them
    // unchanged opens nothing.
    std::optional<std::pair<std::uint64_t, std::int64_t>> read_as;
    // Set while the file is missing: the time of its folder then (none when the
    // folder was missing too). It is looked for again once that changes.
    std::optional<std::optional<std::int64_t>> missing_in;
};

// Applies one transcript line (without its line feed) to the tally.
void tally_line(TranscriptTally& tally, std::string_view line);
// Reads the bytes appended since `tally.offset`; false when the file could not
// be read (the state is then unchanged). A file shorter than what was read, or
// whose bytes before the offset changed, is tallied again from its start. An unfinished last line is not read
// again from its start at every pass, and a line longer than `kMaxLineBytes`
// is passed over once its line feed comes.
bool tally_appended(const disk::DiskInterface& disk, TranscriptTally& tally);

struct TokenTallyServices {
    std::function<Settings()> settings;
    std::function<void()> push_ui_state;
    std::function<void(std::chrono::milliseconds)> sleep;
};

class TokenTally {
public:
    TokenTally(std::shared_ptr<SharedCtx> ctx, TokenTallyServices services);
    void pass();
    [[noreturn]] void run();
    const std::map<std::string, TranscriptTally>& states() const { return states_; }

private:
    // Follows the table's sessions and their transcripts; true when one came,
    // went or moved to another file.
    bool follow_table();
    struct FilesRead {
        bool changed = false;  // a file gained lines that were tallied
        bool all_read = true;  // every file that changed could be read
    };
    // Reads what each transcript gained since it was last read.
    FilesRead read_changed_files();
    // The figures into the shared tables, and the UI state when they moved.
    void publish_figures();

    std::shared_ptr<SharedCtx> ctx_;
    TokenTallyServices s_;
    std::map<std::string, TranscriptTally> states_;
    // Each transcript to look at with its state in `states_`, as of the
    // table's revision `rows_revision_` (0: not read yet).
    struct Watched {
        std::filesystem::path file;
        TranscriptTally* state;
    };
    std::vector<Watched> files_;
    std::uint64_t rows_revision_ = 0;
    // Since the last pass that looked at every file and read each one it
    // found changed: another look would find the same while it holds.
    QuietSince quiet_;
};

}  // namespace tallyhand::app
