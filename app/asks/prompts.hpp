#pragma once
// Permission prompts and agent questions inside the application: the
// `tallyhand-perms` and `tallyhand-answers` threads, the application's
// `AskHost`, and the bodies that write the user's answers. The prompts wait in
// `SharedCtx::prompts`.
//
// Locks are taken one at a time, never nested: `perms`, `asks`, `store`, the
// foreground cache, and `state` inside `write_ask_answer`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/asks/ask_host.hpp"
#include "app/asks/prompt_files.hpp"
#include "app/data/settings.hpp"
#include "app/shared/pending_prompts.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/state/ui_state.hpp"
#include "app/desktop/windows.hpp"
#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "platform/folder_watch.hpp"

namespace tallyhand::app {

// How long a stored foreground chain may be reused by the permission road.
inline constexpr std::uint64_t kForegroundReuseMs = 2'000;
// Decision files nobody collected are removed once older than this.
inline constexpr std::uint64_t kPermAnswerMaxAgeMs = 179'999;
// How often the threads rescan their folder (and sweep old decisions) while
// its watch runs: the watch reports every file, and a queue overflow or a
// broken watch asks for a rescan at once, so this is only a safety net and
// the threads sleep until it is due.
inline constexpr std::uint64_t kPromptRescanSeconds = 60;

// How long a thread may wait for a path before its rescan is due.
inline std::chrono::milliseconds until_rescan(std::uint64_t now_ms, std::uint64_t last_ms) {
    const std::uint64_t due = last_ms + kPromptRescanSeconds * 1000;
    return std::chrono::milliseconds(now_ms >= due ? 0 : due - now_ms);
}
// Texts cut to these many grapheme clusters.
inline constexpr std::size_t kToolNameMax = 200;
inline constexpr std::size_t kToolSummaryMax = 16'384;
inline constexpr std::size_t kAnswerMax = 8'192;

// Whether a session's terminal is the window in front: the process chain of
// the foreground window. The terminal integration provides it.
class TerminalFront {
public:
    virtual ~TerminalFront() = default;
    // A fresh chain, also stored in the shared context's foreground cache
    // (`sampled_at_ms` on the steady clock). Returns within `limit`; an empty
    // chain when it could not tell in time.
    virtual std::vector<std::uint32_t> sample_foreground_chain(SharedCtx& ctx, std::chrono::milliseconds limit) = 0;
};

// What the prompt roads need of the running application.
struct PromptServices {
    std::shared_ptr<disk::DiskInterface> disk;
    std::shared_ptr<platform::FolderWatcher> watcher;
    const Clock* clock = &SystemClock::instance();
    const MonotonicClock* monotonic = &SteadyClock::instance();
    // Rebuilds and publishes the UI state (may be empty in a build without it).
    std::function<void()> push_ui_state;
    // Queues a window task for the main thread.
    std::function<void(SurfaceTask)> surface;
    std::function<bool()> popup_in_view;
    // Puts an agent's notification (who, what) in the popup's pages, which
    // hold its toast back while the person looks at them; false when it could
    // not be handed to them.
    std::function<bool(const std::string& name, const std::string& message)> show_in_popup;
    // Whether a page of the ask window is in view; none: never.
    std::function<bool()> ask_in_view;
    std::function<Settings()> load_settings;
    // Runs a blocking job off the caller's thread (the shell's worker pool).
    std::function<void(std::function<void()>)> spawn_blocking;
    // None: no terminal is ever taken to be in front.
    std::shared_ptr<TerminalFront> front;
    std::chrono::milliseconds foreground_limit{3'000};
    // How long a notification waits for the desktop to take its toast before
    // the agent is answered that it is not confirmed (the desktop's own call
    // limit is 3 s per route).
    std::chrono::milliseconds notice_answer_limit{4'000};
};

// The event that carries an agent's notification to the popup's pages:
// {"name": who, "message": what}.
inline constexpr std::string_view kAgentNoticeEvent = "keelson://notice";

// The services of the running shell, with the given UI-state push.
PromptServices shell_prompt_services(const platform::AppHandle& app, std::function<void()> push_ui_state);

// ---- tables --------------------------------------------------------------------

// Removes the first pending ask with that id and returns it.
std::shared_ptr<PendingAsk> take_pending_ask(SharedCtx& ctx, const std::string& ask_id);
bool asks_empty(SharedCtx& ctx);
// `asks`, then (only when no ask is pending) `perms`, one after the other.
bool no_pending_prompts(SharedCtx& ctx);

struct SessionMatch {
    std::optional<std::string> session_id;
    std::optional<std::string> project;
};
// The session an ask belongs to, by its folder: the same folder, else the same
// last component.
SessionMatch resolve_ask_session(SharedCtx& ctx, const std::optional<std::string>& folder);

// Cancels a pending ask: the waiting call gets `cancelled`. False when none.
bool cancel_pending_ask(SharedCtx& ctx, const PromptServices& s, const std::string& ask_id);
// Cancels the asks and drops the prompts of the sessions that ended.
void drop_prompts_of_ended_sessions(SharedCtx& ctx, const PromptServices& s);
// Drops the permission prompts each session went past: (session id, time of
// an event that shows it went on, a Stop or a new user prompt). Such a prompt
// was answered in the terminal; its hook's wait ends with "defer".
void drop_prompts_moved_past(SharedCtx& ctx, const PromptServices& s,
                             const std::vector<std::pair<std::string, std::uint64_t>>& moved_on);

// ---- permission prompts ----------------------------------------------------------

// The tool name as shown: bidirectional controls removed, at most 200
// clusters, "(unknown tool)" when nothing is left.
std::string clean_tool_name(std::string_view tool_name);
// The tool input as shown: valid JSON re-indented with sorted keys, anything
// else raw with printable "\uXXXX" escapes decoded; at most 16,384 clusters.
std::string tool_summary(std::string_view tool_input);

// Claude Code's name for a tool of our own MCP server (registered as
// "tallyhand") starts with this.
inline constexpr std::string_view kOwnToolPrefix = "mcp__tallyhand__";
// What a permission prompt's toast says after the agent's name. Claude Code
// asks before an agent first uses our question tool, and the person should
// read the question and its options (one per line), not the tool's name;
// every other tool "requests permission to run <tool>".
std::string perm_toast_text(std::string_view tool_name, std::string_view tool_input);

void perms_watcher_thread(std::shared_ptr<SharedCtx> ctx, PromptServices s);
void scan_perms_dir(SharedCtx& ctx, const PromptServices& s, const std::filesystem::path& perms,
                    const std::filesystem::path& quarantine);
void ingest_perm_file(SharedCtx& ctx, const PromptServices& s, const std::filesystem::path& quarantine,
                      const std::filesystem::path& path);
// Deletes decision files older than 179,999 ms.
void sweep_perm_answers(const PromptServices& s, const std::filesystem::path& folder);

// `answer_perm`: writes the decision file, then takes the prompt off the list.
Result<void> apply_perm_answer(SharedCtx& ctx, const PromptServices& s, const std::string& perm_id,
                               PermDecision decision, const std::optional<std::string>& reason);

// ---- agent questions ---------------------------------------------------------------

class AppAskHost final : public AskHost {
public:
    AppAskHost(std::shared_ptr<SharedCtx> ctx, PromptServices services);

    AskTicket ask(AskRequest request) override;
    bool update(const std::string& ask_id, std::optional<std::string> question,
                std::optional<std::vector<std::string>> options, std::optional<std::string> detail) override;
    bool cancel(const std::string& ask_id) override;
    Notice notify(const std::string& message, const std::optional<std::string>& context) override;
    void server_ready() override;

private:
    void toast_unless_in_front(const std::string& ask_id, const std::optional<std::string>& session_id,
                               std::string name, std::string question);

    std::shared_ptr<SharedCtx> ctx_;
    PromptServices s_;
};

// Brings back the asks of a previous run as orphaned; the number brought back.
std::size_t recover_orphaned_asks(SharedCtx& ctx, const PromptServices& s);

// ---- answers -------------------------------------------------------------------------

// `answer_ask`: writes answers/<askId>.json and drops the ask from the cached
// UI state at once. Succeeds once the file is written; what follows only logs.
Result<void> write_ask_answer(AppState& app_state, const std::function<void(const PublishedState&)>& emit_state,
                              disk::DiskInterface& disk, const std::filesystem::path& data_dir,
                              const std::string& ask_id, std::string_view answer, AnswerKind kind,
                              std::uint64_t now_ms);

void answers_watcher_thread(std::shared_ptr<SharedCtx> ctx, PromptServices s);
void scan_answers_dir(SharedCtx& ctx, const PromptServices& s, const std::filesystem::path& answers);
void ingest_answer_file(SharedCtx& ctx, const PromptServices& s, const std::filesystem::path& path);

}  // namespace tallyhand::app
