#pragma once
// Permission prompts and agent questions inside the application: the
// `tallyhand-perms` and `tallyhand-answers` threads, the application's
// `AskHost`, and the bodies that write the user's answers. The prompts wait in
// `SharedCtx::prompts`.
//
// The two threads run one loop (`PromptFolderWatch`, prompt_watch.cpp) over
// their own folder: a scan at start, then each file the folder watch reports,
// and a rescan of the whole folder every 60 s. A watch that cannot be made, or
// that ends, never stops the thread: it rescans every second instead and asks
// for the watch again every 30 s, and the person is told once should even the
// rescan fail (the folder cannot be read).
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
#include <thread>
#include <vector>

#include "app/asks/ask_host.hpp"
#include "app/asks/prompt_files.hpp"
#include "app/data/settings.hpp"
#include "app/data/watcher.hpp"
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
// How often they rescan it while they have no watch: the rescan alone then
// finds the hooks' files.
inline constexpr std::uint64_t kUnwatchedRescanMs = 1'000;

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
    // Whether the terminal has answered the prompt already (Claude Code's
    // registry or transcript says so); none: nothing here can tell.
    std::function<bool(const PendingPerm&)> answered_in_terminal;
    // How long an answer waits for the prompt's hook to take it.
    std::chrono::milliseconds answer_take_limit{5'000};
    std::chrono::milliseconds foreground_limit{3'000};
    // How long a notification waits for the desktop to take its toast before
    // the agent is answered that it is not confirmed (the desktop's own call
    // limit is 3 s per route).
    std::chrono::milliseconds notice_answer_limit{4'000};
    // The prompt threads' two waits: for their folder's next change (at most
    // `limit`), and the pause between rescans while they have no watch.
    std::function<Received<FolderChange>(Receiver<FolderChange>&, std::chrono::milliseconds limit)> receive =
        [](Receiver<FolderChange>& r, std::chrono::milliseconds limit) { return r.recv_for(limit); };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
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
// Takes off the list the permission prompts Claude Code no longer waits for,
// each by its own evidence (`PermLeaving`), and returns the ids of those it
// took (one answered meanwhile is not). A prompt
// answered in the terminal also gets "defer", which ends its hook's wait (its
// answer would no longer count); one whose hook ended gets nothing, since
// nobody reads it. Nothing else (another prompt of the session, its Stop, a
// message typed ahead) takes a prompt away: an agent's prompt waits while its
// session goes on. A prompt left with `row_held` keeps its row's wait for the
// person (`core::clear_human_wait` is then the caller's).
std::vector<std::string> drop_perms_claude_left(SharedCtx& ctx, const PromptServices& s,
                                                const std::vector<PermLeft>& left);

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

// Whether a request file was written longer ago than any hook waits
// (`kPermLifetimeMs`): nobody reads a decision for it any more, so it is
// removed rather than shown. Such files are left by a hook that was killed
// outright (its exit trap never ran).
bool request_outlived_its_hook(const disk::DiskInterface& disk, const std::filesystem::path& path,
                               std::uint64_t now_ms);

// When the hook of a request asked: the time its id carries ("perm-" and the
// hook's start in Unix ms, "-" and its process id), else the time its file was
// written (`written_ms`, 0: not known), else the pick-up (`received_ms`). A
// time after the pick-up, or older than any hook waits, is no ask time.
std::uint64_t perm_asked_at(std::string_view perm_id, std::uint64_t written_ms, std::uint64_t received_ms);

// The body of `tallyhand-perms`: `perms_folder_watch`'s loop.
void perms_watcher_thread(std::shared_ptr<SharedCtx> ctx, PromptServices s);
// Ingests every request file of the folder; the listing's error when the
// folder cannot be listed.
Result<void, std::error_code> scan_perms_dir(SharedCtx& ctx, const PromptServices& s,
                                             const std::filesystem::path& perms,
                                             const std::filesystem::path& quarantine);
void ingest_perm_file(SharedCtx& ctx, const PromptServices& s, const std::filesystem::path& quarantine,
                      const std::filesystem::path& path);
// Deletes decision files older than 179,999 ms.
void sweep_perm_answers(const PromptServices& s, const std::filesystem::path& folder);

// What an answer to a prompt whose hook has ended is told.
inline constexpr std::string_view kPermNoLongerWaited =
    "Claude Code is no longer waiting for this answer: the prompt was settled in the terminal, or its session ended.";
// What an answer to a prompt the person answered in the terminal is told.
inline constexpr std::string_view kPermAnsweredInTerminal =
    "This prompt was already answered in the terminal: Claude Code went by that answer.";
// What a second answer to a prompt answered here is told.
inline constexpr std::string_view kPermAlreadyAnswered = "This prompt was already answered.";
// What an answer the hook has not taken within `answer_take_limit` is told.
inline constexpr std::string_view kPermNotTakenYet =
    "Claude Code has not taken the answer yet: look at its terminal to see whether it did.";
// `answer_perm`: the decision for a prompt whose hook waits. A prompt the
// terminal answered already is refused with `kPermAnsweredInTerminal`; one
// that left otherwise or whose hook ended, with its own sentence. Otherwise the
// prompt leaves the list, the decision file is written, and the answer
// succeeds only once the waiting hook took the file (it removes it).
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

// The body of `tallyhand-answers`: `answers_folder_watch`'s loop.
void answers_watcher_thread(std::shared_ptr<SharedCtx> ctx, PromptServices s);
// Handles every answer file of the folder; the listing's error when the
// folder cannot be listed.
Result<void, std::error_code> scan_answers_dir(SharedCtx& ctx, const PromptServices& s,
                                               const std::filesystem::path& answers);
void ingest_answer_file(SharedCtx& ctx, const PromptServices& s, const std::filesystem::path& path);

// ---- the prompt threads' loop ------------------------------------------------------

// One folder a prompt thread keeps.
struct PromptFolder {
    std::filesystem::path folder;
    // One file the watch reported: made, written or moved in, or the old name
    // of a move (gone by now). Removals are not reported.
    std::function<void(const std::filesystem::path&)> take;
    // Every file of the folder; the listing's error when it cannot be listed.
    std::function<Result<void, std::error_code>()> scan;
    // More work of the timed rescan (may be empty).
    std::function<void()> at_rescan;
    // The ERROR logged when the watch cannot be made at start.
    std::string watch_failed;
    // What the person is told, once, when the folder can be neither watched
    // nor read; the reason follows it.
    std::string unreadable;
};

// The loop of both prompt threads over their folder (see the header comment).
// `turn` does one step, so a test drives it with a clock of its own.
class PromptFolderWatch {
public:
    PromptFolderWatch(std::shared_ptr<SharedCtx> ctx, PromptServices s, PromptFolder folder);
    // The watch, then the first scan.
    void start();
    // One wait, what it brought, the watch asked for again when due, the
    // rescan when due.
    void turn();
    [[noreturn]] void run();
    bool watching() const { return watch_.watching(); }

private:
    void rescan(bool timed);

    std::shared_ptr<SharedCtx> ctx_;
    PromptServices s_;
    PromptFolder f_;
    KeptWatch watch_;
    std::uint64_t last_rescan_ = 0;
    bool rescan_soon_ = false;
    bool told_ = false;
};

PromptFolderWatch perms_folder_watch(std::shared_ptr<SharedCtx> ctx, PromptServices s);
PromptFolderWatch answers_folder_watch(std::shared_ptr<SharedCtx> ctx, PromptServices s);

}  // namespace tallyhand::app
