#pragma once
// What the transcript finder remembers between passes: the sessions already
// searched for a transcript the hooks never named (`transcript_lookups`), and
// the modification time of each transcript last read for an AI title
// (`ai_title_mtime`). `TranscriptReads` owns the two and their locks; the
// shared context holds the one the program runs with. The code that keeps
// them is `app/history/transcripts.*`.
//
// Each table is held across a whole pass that writes what it finds into
// `store`, so a session is searched for, or a title read, once however many
// passes run at a time: the passes run as callables under the lock.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/common/sync.hpp"

namespace tallyhand::app {

// Session id -> the transcript's last-write time (Unix ms) when it was last
// read for a title.
using TitleReadTimes = std::map<std::string, std::uint64_t>;

class TranscriptReads {
public:
    TranscriptReads() = default;
    TranscriptReads(const TranscriptReads&) = delete;
    TranscriptReads& operator=(const TranscriptReads&) = delete;

    // Runs `search` on the ids searched for so far under the lock and returns
    // what it returns.
    template <class Search>
    auto with_searched(Search&& search) {
        return searched_.with(std::forward<Search>(search));
    }

    // Runs `refresh` on the times titles were read at under the lock and
    // returns what it returns.
    template <class Refresh>
    auto with_title_times(Refresh&& refresh) {
        return title_times_.with(std::forward<Refresh>(refresh));
    }
    TitleReadTimes title_times() const;

private:
    mutable Mutex<std::set<std::string>> searched_{"transcript_lookups", LockId::transcript_lookups};
    mutable Mutex<TitleReadTimes> title_times_{"ai_title_mtime", LockId::ai_title_mtime};
};

}  // namespace tallyhand::app
