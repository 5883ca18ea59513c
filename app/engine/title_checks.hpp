#pragma once
// The closed sessions whose transcripts were already looked at for a title
// (`closed_title_checked`): the tick looks at each one once per run, a few at
// a time. `TitleChecks` owns the set and its lock; the shared context holds
// the one the program runs with.
#include <set>
#include <string>
#include <utility>

#include "core/common/sync.hpp"

namespace tallyhand::app {

class TitleChecks {
public:
    TitleChecks() = default;
    TitleChecks(const TitleChecks&) = delete;
    TitleChecks& operator=(const TitleChecks&) = delete;

    // Runs `pick` on the ids checked so far under the lock; the tick reads
    // the closed list in `store` inside it, so no check is counted twice
    // against one reading of the list.
    template <class Pick>
    auto with_checked(Pick&& pick) const {
        return checked_.see(std::forward<Pick>(pick));
    }
    void mark_checked(const std::string& session_id);
    std::set<std::string> checked() const;

private:
    mutable Mutex<std::set<std::string>> checked_{"closed_title_checked", LockId::closed_title_checked};
};

}  // namespace tallyhand::app
