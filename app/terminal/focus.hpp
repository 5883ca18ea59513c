#pragma once
// The focus watcher: once a second it looks at what is in front, maps it to a
// live session, remembers which tab belongs to which session (`tab_ids`, which
// later jumps use) and keeps the `marks` record current: the session in front
// (`focused`, `here`), when each session was last looked at, and which still
// have unseen news. A change republishes the UI state.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/result.hpp"
#include "core/listing.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"

namespace tallyhand::app {

struct SharedCtx;
struct SessionMarks;

inline constexpr const char* kFocusThreadName = "tallyhand-focus";
inline constexpr std::size_t kMaxCandidateChain = 32;

// One live session as the matcher sees it.
struct FocusCandidate {
    std::string session_id;
    std::vector<std::string> titles;
    // The Claude Code process first, then (when asked for) its ancestors.
    std::vector<std::uint32_t> chain;
    std::optional<platform::TabRuntimeId> stored_tab;
    bool operator==(const FocusCandidate&) const = default;
};

// Candidates from live targets, the stored tabs and, when given, a process
// listing for the ancestor chains (at most 32 ids; a parent of 0, a process
// missing from the listing or a repeated id ends a chain).
std::vector<FocusCandidate> build_focus_candidates(const std::vector<core::LiveJumpTarget>& targets,
                                                   const std::map<std::string, platform::TabRuntimeId>& tabs,
                                                   const std::vector<platform::ProcessEntry>* processes);
// The same with the chains walked through `parent_of` (none: the process is
// gone; empty function: no chains).
using ParentOf = std::function<std::optional<std::uint32_t>(std::uint32_t)>;
std::vector<FocusCandidate> build_focus_candidates(const std::vector<core::LiveJumpTarget>& targets,
                                                   const std::map<std::string, platform::TabRuntimeId>& tabs,
                                                   const ParentOf& parent_of);
// Under `store`, then under `tab_ids` (never both): every live session with its
// stored tab; with `with_ancestors`, its process chain, each ancestor read once.
std::vector<FocusCandidate> focus_candidates(SharedCtx& ctx, bool with_ancestors);

bool pid_in_chain(const platform::ForegroundTerminal& front, const FocusCandidate& candidate);
// The session in front, or none.
std::optional<std::string> match_focused_session(const platform::ForegroundTerminal& front,
                                                 const std::vector<FocusCandidate>& candidates);

// Gives `session` the tab `id`, taking it from any other session; false when
// nothing changed.
bool assign_tab_id(std::map<std::string, platform::TabRuntimeId>& tab_ids, const std::string& session,
                   const platform::TabRuntimeId& id);

// The marks after one look; true when the UI state must be published again:
// the session in front changed, it came back after a look elsewhere, a session
// left `unseen`, or nothing is in front any more.
bool update_focus_marks(SessionMarks& marks, const std::optional<std::string>& in_front, std::uint64_t now_ms);

// While no page that shows the session in front is in view, the host is
// asked only while a session works (its finish is news unless the person
// looks at it), and at most this often: a look may run a program.
inline constexpr std::uint64_t kHiddenLookMs = 2'000;

// Whether a page that shows the session in front is in view; none: always.
using FocusShown = std::function<bool()>;

// One watcher's memory between passes.
class FocusWatcher {
public:
    FocusWatcher(std::shared_ptr<SharedCtx> ctx, std::uint32_t own_pid, std::function<void()> publish,
                 FocusShown shown = {});
    // One look: probe, match, update `tab_ids` and `marks`, publish on change.
    // While nothing shows the focus, a pass looks only when a session works
    // and the last look is `kHiddenLookMs` old; otherwise it changes nothing.
    void pass();
    // Sleeps 1 s, then a pass, forever.
    [[noreturn]] void run();

private:
    struct ConsoleMatch {
        std::uint32_t pid = 0;
        std::uint64_t at_ms = 0;  // monotonic
        std::optional<std::string> session;
    };
    std::optional<std::string> console_session(const platform::ForegroundTerminal& front);

    std::shared_ptr<SharedCtx> ctx_;
    std::uint32_t own_pid_;
    std::function<void()> publish_;
    FocusShown shown_;
    std::optional<ConsoleMatch> console_memory_;
    std::optional<std::uint64_t> last_look_ms_;  // monotonic
    // (the table's revision, (any live session, any running)) of the last walk.
    std::optional<std::pair<std::uint64_t, std::pair<bool, bool>>> walked_;
};

// The body of "tallyhand-focus"; never returns.
[[noreturn]] void focus_watch_thread(std::shared_ptr<SharedCtx> ctx, std::uint32_t own_pid,
                                     std::function<void()> publish, FocusShown shown = {});
// The body the engine starts as "tallyhand-focus", or none when the context
// has no terminal services. A machine without tmux (or without a client
// attached) simply finds nothing in front each second; nothing is logged.
std::function<void()> focus_thread_body(std::shared_ptr<SharedCtx> ctx, std::uint32_t own_pid,
                                        std::function<void()> publish, FocusShown shown = {});
// Starts "tallyhand-focus"; logs "failed to start the focus watcher" when it
// cannot.
void start_focus_watcher(std::shared_ptr<SharedCtx> ctx, std::uint32_t own_pid, std::function<void()> publish,
                         FocusShown shown = {});

}  // namespace tallyhand::app
