#pragma once
// What the transcripts of the running sessions look like on disk (each file's
// facts, each folder's listing), kept in memory and held current by watches
// of their folders, so the passes that read transcripts (the maintenance
// tick, the token tally, the 7-day cost) ask the disk nothing about a
// transcript that has not changed.
//
// `TranscriptFacts` is a disk: it passes every call to the disk it wraps and
// answers `stat`, `list` and `list_kinds` from memory where a live watch
// vouches for the answer. The folders watched are those `keep_watching`
// names: the folder of each running session's transcript, the session's own
// folder beside it (`<id>/`, where Claude Code keeps its subagents'
// transcripts) and every folder below that one. A change a watch reports drops
// what it touches; a lost-events report or a broken watch drops the whole
// folder.
//
// A slow poll stays underneath: a remembered answer is used for at most
// `kTranscriptRecheckMs`, since a watch sees nothing of a write made on
// another machine to a shared folder, or by a program that writes without
// closing the file. Where no watch can be had (none given, the facility
// refused), every call reaches the disk as the passes' own periods have it,
// and a refused watch is tried again after the same time (at the latest when
// the quiet mark is asked for, which it keeps off meanwhile). Every folder a
// running session needs is watched, however many: the watches share one
// instance of the facility (`platform/linux/folder_watch_linux.hpp`), and each
// costs little.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "platform/folder_watch.hpp"

namespace tallyhand::app {

struct SharedCtx;

inline constexpr std::uint64_t kTranscriptRecheckMs = 120'000;
// Folders below a session's own folder deeper than this are not watched.
inline constexpr int kSessionFolderWatchDepth = 8;

class TranscriptFacts final : public disk::DiskInterface {
public:
    // `watcher` may be null: nothing is watched and every call reaches `disk`.
    TranscriptFacts(std::shared_ptr<disk::DiskInterface> disk, std::shared_ptr<platform::FolderWatcher> watcher,
                    const MonotonicClock& clock = SteadyClock::instance());
    ~TranscriptFacts() override;
    TranscriptFacts(const TranscriptFacts&) = delete;
    TranscriptFacts& operator=(const TranscriptFacts&) = delete;

    // The transcripts of the running sessions: their folders are watched from
    // the next call that touches them on, and the watches of folders no
    // transcript needs any more end.
    void keep_watching(const std::vector<std::filesystem::path>& transcripts);
    // The folders watched now, for tests and the log.
    std::set<std::filesystem::path> watched() const;
    // While every folder asked about is watched: a count that moves with each
    // change the watches report, and until when every kept answer holds. A
    // pass over the same transcripts that finds the count unchanged before
    // that time would find every file as it left it. None while a folder is
    // not watched, since its files change unseen.
    struct QuietMark {
        std::uint64_t changes = 0;
        std::uint64_t now_ms = 0;
        std::uint64_t holds_until_ms = 0;
    };
    std::optional<QuietMark> quiet_mark() const;

    Result<std::vector<disk::EntryInfo>, std::error_code> list(const std::filesystem::path& dir) const override;
    Result<std::vector<disk::EntryInfo>, std::error_code> list_kinds(const std::filesystem::path& dir) const override;
    Result<disk::EntryInfo, std::error_code> stat(const std::filesystem::path& path) const override;
    Result<std::unique_ptr<disk::ReadableFile>, std::error_code> open_read(
        const std::filesystem::path& path) const override;
    Result<std::unique_ptr<disk::ReadableFile>, std::error_code> open_own(
        const std::filesystem::path& path) const override;
    Result<void, std::error_code> remove(const std::filesystem::path& path) override;
    Result<void, std::error_code> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Result<void, std::error_code> replace(const std::filesystem::path& target, std::string_view bytes) override;
    Result<void, std::error_code> make_dirs(const std::filesystem::path& dir) override;

private:
    struct Folder;
    template <class T>
    struct Kept {
        T value;
        std::uint64_t at_ms = 0;
    };
    using Listing = Result<std::vector<disk::EntryInfo>, std::error_code>;
    using Facts = Result<disk::EntryInfo, std::error_code>;

    // Whether `folder` may be watched (a root or below a session folder).
    bool wanted_locked(const std::string& folder) const;
    // The live watch of `folder`, started when wanted and possible; null
    // otherwise. Called without the lock held (a watch starts a thread).
    std::shared_ptr<Folder> watch_of(const std::string& folder) const;
    std::shared_ptr<Folder> live_locked(const std::string& folder) const;
    void on_event(Folder& folder, const platform::FolderEvent& event) const;
    // Asks again for the watches refused long enough ago, whether or not a
    // pass still asks about their folders: a session's own folder is often
    // only looked at through its parent once that is watched. A missing one
    // under a watched parent needs no watch of its own (the parent's tells
    // when it comes).
    void ask_again_refused() const;
    void forget_locked(const std::string& path) const;
    void forget_folder_locked(const std::string& folder) const;
    bool fresh(std::uint64_t at_ms) const;
    // A change made to `path`, by this program or seen by a watch.
    void touched(const std::string& path) const;
    void touched_locked(const std::string& path) const;
    Listing listing(const std::string& dir) const;
    // What `table` remembers for `path`, while it is fresh.
    template <class T>
    std::optional<T> kept_answer(const std::unordered_map<std::string, Kept<T>>& table, const std::string& path) const;

    std::shared_ptr<disk::DiskInterface> disk_;
    std::shared_ptr<platform::FolderWatcher> watcher_;
    const MonotonicClock& clock_;

    mutable std::mutex mu_;
    // The transcripts' folders, and the session folders whose whole tree is watched.
    // Keyed by the paths' text: the passes ask thousands of times a round,
    // and comparing paths part by part would cost more than the calls saved.
    std::unordered_set<std::string> roots_;
    std::unordered_set<std::string> trees_;
    // The transcripts the last `keep_watching` named.
    std::vector<std::string> kept_;
    mutable std::unordered_map<std::string, std::shared_ptr<Folder>> folders_;
    // Folders whose watch was refused, by when it was.
    mutable std::unordered_map<std::string, std::uint64_t> refused_;
    mutable std::unordered_map<std::string, Kept<Facts>> facts_;
    mutable std::unordered_map<std::string, Kept<Listing>> listings_;
    // What `quiet_mark` finds in the tables (a broken watch, the oldest kept
    // answer), kept until they change.
    struct Summary {
        bool broken = false;
        std::optional<std::uint64_t> oldest;
    };
    mutable std::optional<Summary> summary_;
    void moved_locked() const { summary_.reset(); }
    template <class T>
    void keep_locked(std::unordered_map<std::string, Kept<T>>& table, const std::string& key, Kept<T> kept) const {
        // A new answer is never older than the oldest kept: only one that
        // replaces another can move the summary.
        const std::uint64_t at = kept.at_ms;
        if (!table.insert_or_assign(key, std::move(kept)).second) {
            moved_locked();
        } else if (summary_ && !summary_->oldest) {
            summary_->oldest = at;
        }
    }
    // Bumped by every change a watch reports: an answer read from the disk
    // while a change arrived is not kept.
    mutable std::uint64_t changes_ = 0;
};

// The disk the passes that read transcripts look through: the context's
// `transcript_facts`, or its `disk` where there is none.
disk::DiskInterface& transcript_disk(SharedCtx& ctx);
std::shared_ptr<const disk::DiskInterface> transcript_disk_of(const SharedCtx& ctx);

// The context's transcripts' quiet mark; none without `transcript_facts`.
std::optional<TranscriptFacts::QuietMark> transcript_quiet_mark(const SharedCtx& ctx);

// What a pass that reads every running transcript keeps of its last whole
// read, so that it skips a read that could find nothing new. Take the mark
// (`before`) ahead of the files, so that a change during the read moves it.
struct QuietSince {
    std::optional<std::uint64_t> changes;
    std::uint64_t holds_until_ms = 0;

    // No change reported since the last whole read, and every answer it
    // kept still held.
    bool holds(const std::optional<TranscriptFacts::QuietMark>& before) const {
        return before && changes == before->changes && before->now_ms < holds_until_ms;
    }
    // After a whole read: what it kept holds until `after` says (taken once
    // the files were read). Forgotten when either mark is missing.
    void note(const std::optional<TranscriptFacts::QuietMark>& before,
              const std::optional<TranscriptFacts::QuietMark>& after) {
        if (!before || !after) return forget();
        changes = before->changes;
        holds_until_ms = after->holds_until_ms;
    }
    void forget() { changes.reset(); }
};

}  // namespace tallyhand::app
