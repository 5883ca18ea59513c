#pragma once
// This machine's terminal host: tmux, the multiplexer that people who run many
// Claude Code sessions here work in, and which Claude Code itself names in its
// session registry ("tmux": "<session>:@<window>.%<pane>").
//
//   Windows                          tmux
//   console window of a process      the tmux window holding the process's pane
//   window handle                    server pid << 32 | window number (@N)
//   "window exists"                  tmux still lists that window
//   tab, tab runtime id              tmux window, {server pid, window number}
//   tab strip of a window            the windows of its tmux session
//   raise the window                 select its window and pane, switch the most
//                                    recently active client to it
//   console input records            `send-keys -l` of their text, `Enter` for CR
//   foreground window's process      the active pane of the most recently active
//                                    attached client; for the chain, that pane's
//                                    foreground process group and its ancestors
//   new tab (wt -w 0)                a new window in that client's session (a new
//                                    detached session "tallyhand" when no server
//                                    runs)
//   new window of tabs (wt -w new)   a new session holding one window per tab
//   console-window fallback          a detached session of its own
//   a process outside tmux           its window is the terminal program's: the
//                                    first ancestor outside the process's
//                                    controlling terminal, named by its pid
//                                    and start time (no tabs, no raising)
//
// Every call runs the tmux client with an argument vector (never a shell
// string) and a time limit. Texts that tmux would read as formats ("#(…)" runs
// a command) or as command separators (a trailing ";") are escaped.
// A desktop window cannot be raised from here; selecting the pane is as far as
// a jump goes.
//
// Nothing here ever attaches a client of its own to the server, not even a
// control-mode one: tmux gives a command that names no target to the most
// recently attached or active client and its session, so any client of ours
// would take the person's place until their next key press. What is in
// front is asked (`list-clients`) when it is wanted, and only when it can have
// changed since tmux last said: the answer is kept while no client's terminal
// was read (input; a watch of each on the program's one folder watcher, asked
// for again at each answer while it is refused), no client or pane came or went
// (the server's open terminals), no command of ours moved the focus, and for
// at most `front_recheck` (a command of another program leaves no sign). The
// pane listing is kept too:
// a pane whose process is still the one listed (same id, same start time)
// is taken as still there, and a process that started before the listing
// was taken and is in none of its panes is in no pane (a pane is older than
// every process in it), so the window watch and the pane search run tmux
// only when something ended or is new. A listing that differs from the one
// kept, or that failed, moves `layout_version` on.
// The listed panes' processes (and the terminal programs of windows asked
// about) are followed until they end (`ProcessControl::ended_among`), so a
// look that finds nothing changed reads no process.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.hpp"
#include "core/common/environment.hpp"
#include "platform/folder_watch.hpp"
#include "platform/linux/launch_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/terminal.hpp"
#include "platform/us_keyboard.hpp"

namespace tallyhand::platform {

// One attached client per line: last activity (whole seconds), terminal (empty
// for control clients), server pid, then its session, window and pane ids and
// the pane's process.
inline constexpr const char* kTmuxClientFormat =
    "#{client_activity}\t#{client_tty}\t#{pid}\t#{session_id}\t#{window_id}\t#{pane_id}\t#{pane_pid}";

// One pane per line: server pid, session, window and pane ids, the pane's
// process.
inline constexpr const char* kTmuxPaneFormat = "#{pid}\t#{session_id}\t#{window_id}\t#{pane_id}\t#{pane_pid}";

struct TmuxOptions {
    std::optional<std::filesystem::path> tmux;    // absolute; none: not installed
    std::optional<std::filesystem::path> claude;  // absolute; none: not on PATH
    // Runs `claude` without arguments: tmux hands a lone word to the shell.
    std::optional<std::filesystem::path> env_program;
    // Before every command: {"-L", name} for a server of its own; empty for
    // the user's server (or the one $TMUX names).
    std::vector<std::string> server_args;
    // Claude Code's session registry, whose files name a session's pane.
    std::optional<std::filesystem::path> registry_dir;
    // Variables the tmux client (and so a server it starts) must not inherit.
    std::vector<std::string> env_remove;
    std::chrono::milliseconds time_limit{3000};
    // The server's socket (`tmux_socket_path`): what is in front is not asked
    // while nothing listens on it. None: not checked.
    std::optional<std::filesystem::path> socket;
    // What is in front is asked again at least this often although nothing
    // showed a change: a command another program sends the server leaves no
    // sign. 0: at every look.
    std::chrono::milliseconds front_recheck{10'000};
    const MonotonicClock* clock = &SteadyClock::instance();
    // Watches the clients' terminals for the person's input; shared with the
    // program's other watches. Null: every look asks.
    FolderWatcher* watcher = &system_folder_watcher();
};

// Where the tmux client started with `server_args` (and this environment)
// finds its server, as tmux itself decides: "-S <path>"; else the folder of
// TMUX_TMPDIR (when it is an absolute, existing folder) or /tmp, then
// "tmux-<uid>", then "-L <name>" or, without one, the socket $TMUX names or
// "default".
std::filesystem::path tmux_socket_path(const std::vector<std::string>& server_args, const Environment& env,
                                       std::uint32_t uid);

// Options for this machine: tmux, claude and env looked up in the absolute
// folders of `path_value`.
TmuxOptions tmux_options_from_path(std::string_view path_value);

class TmuxHost final : public TerminalHost {
public:
    TmuxHost(TmuxOptions options, std::shared_ptr<Launcher> launcher, std::shared_ptr<const ProcessControl> processes);
    ~TmuxHost() override;
    TmuxHost(const TmuxHost&) = delete;
    TmuxHost& operator=(const TmuxHost&) = delete;

    Result<ConsoleWindow, ConsoleError> find_console_window(std::uint32_t pid) override;
    std::uint64_t layout_version() override { return version_.load(); }
    bool window_exists(WindowHandle window) override;
    std::set<WindowHandle> existing_windows(const std::set<WindowHandle>& windows) override;
    std::string window_process_image(WindowHandle window) override;
    Result<std::vector<TerminalTab>> list_tabs(WindowHandle window) override;
    Result<void> select_tab(WindowHandle window, std::size_t index) override;
    void raise_window(const ConsoleWindow& window) override;

    const KeyboardLayout& keyboard_layout() const override { return layout_; }
    Result<std::unique_ptr<ConsoleInput>, ConsoleError> open_console_input(std::uint32_t pid) override;

    std::vector<std::uint32_t> foreground_chain(std::chrono::milliseconds limit) override;
    ForegroundProbe probe_foreground() override;

    Result<void> open_tabs(const std::vector<SessionTab>& tabs, TabPlacement placement) override;
    Result<void> open_console(const SessionTab& tab, bool resuming) override;
    const LaunchWords& launch_words() const override { return words_; }

    // Runs one tmux command line (several commands joined by ";" words);
    // standard output, or tmux's complaint as a sentence.
    Result<std::string> run(const std::vector<std::string>& args) const;
    // The same with its own time limit.
    Result<std::string> run(const std::vector<std::string>& args, std::chrono::milliseconds limit) const;

private:
    struct Pane {
        std::uint32_t server_pid = 0;
        std::string session;  // "$3"
        std::string window;   // "@5"
        std::string pane;     // "%7"
        std::uint32_t pane_pid = 0;
        std::uint64_t pane_started = 0;  // the pane process's start time when listed; 0: unknown
    };
    struct Client {
        std::uint64_t activity = 0;
        std::string tty;
        Pane pane;  // its current pane
    };

    struct PaneListing {
        std::vector<Pane> panes;
        bool fresh = false;  // listed by this call
        // When tmux was asked, as the process table counts a process's
        // start; none when unknown.
        std::optional<std::uint64_t> taken_at;
        // tmux's words when no server listens (the listing is then empty).
        std::optional<std::string> no_server;
        // Whether a process that started at `started` was already running
        // when tmux was asked, so its pane (if any) is listed.
        bool covers(std::uint64_t started) const { return taken_at && started != 0 && started < *taken_at; }
    };
    Result<std::vector<Pane>> list_panes() const;
    static std::vector<Pane> panes_from(const std::vector<std::string_view>& lines);
    // The kept listing, or (with `fresh`, or when none is kept) a new one. A
    // look that failed a moment ago answers again, without asking tmux, for
    // a process that started before it (`started`, as the process table
    // counts it).
    Result<PaneListing> recent_panes(bool fresh, std::uint64_t started = 0) const;
    // Of the processes followed, the kept listing's panes' and the terminal
    // programs', those that ended.
    std::set<ProcessMark> ended() const;
    // Whether the pane's process is still the one that was listed, by a
    // look of `ended`.
    static bool still_there(const Pane& pane, const std::set<ProcessMark>& ended);
    // Whether the terminal program that names the window still runs.
    bool terminal_runs(WindowHandle window, const std::set<ProcessMark>& ended) const;
    // Whether a server listens on the socket (true when it is not known).
    bool server_listens() const;
    // The sentence for a process outside every pane of the followed server.
    std::string not_in_a_pane(const std::vector<std::uint32_t>& ancestors, const std::vector<Pane>& panes) const;
    // Attached clients; an error when no server answers.
    Result<std::vector<Client>> list_clients(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
    // The clients in lines of the client-list format (control clients, which
    // have no terminal, left out).
    static std::vector<Client> clients_from(const std::vector<std::string_view>& lines);
    static std::optional<Client> most_recent(const std::vector<Client>& clients);
    std::optional<Client> most_recent_client(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
    // The client in front as tmux last said, asked again only when it can
    // have changed (see the top of this file).
    std::optional<Client> front_client(std::chrono::milliseconds limit) const;
    // With `front_mu_` held: whether anything since the last answer may have
    // moved the client in front.
    bool front_may_have_moved() const;
    // With `front_mu_` held: keeps an answer and watches the terminals of its clients.
    // The server's open files that are terminals, by number: one for each
    // pane and each attached client (the rest are sockets of commands that
    // come and go, and files of its own). None when they cannot be read.
    static std::optional<std::set<int>> server_terminals(std::uint32_t server_pid);
    void remember_front(const std::vector<Client>& clients, std::uint32_t server_pid,
                        std::optional<std::set<int>> terminals) const;
    Result<Pane, ConsoleError> pane_of(std::uint32_t pid) const;
    std::optional<std::string> registry_pane(std::uint32_t pid) const;
    Result<std::vector<std::string>> command_of(const SessionTab& tab) const;
    // The "new-session"/"new-window" words of one tab.
    Result<std::vector<std::string>> tab_words(const char* verb, const SessionTab& tab,
                                               const std::vector<std::string>& extra) const;

    TmuxOptions opt_;
    std::shared_ptr<Launcher> launcher_;
    std::shared_ptr<const ProcessControl> processes_;
    mutable std::mutex panes_mu_;  // held across a listing, so that threads share one
    mutable std::optional<PaneListing> panes_;
    struct FailedLook {
        std::string error;
        std::optional<std::uint64_t> taken_at;
        std::uint64_t ended_ms = 0;  // on `opt_.clock`
    };
    mutable std::optional<FailedLook> failed_;
    mutable std::atomic<std::uint64_t> version_{0};
    mutable std::mutex terminals_mu_;
    mutable std::map<WindowHandle, ProcessMark> terminals_;  // windows outside tmux, by their program
    UsKeyboardLayout layout_;
    LaunchWords words_{"tmux new-window", "a tmux window", "a tmux session"};

    // One client's terminal watched until it is read: `read` is set by any
    // word of the watch (the read, its end, lost events), and a watch that
    // spoke is spent.
    struct TerminalWatch {
        std::unique_ptr<FolderWatch> watch;
        std::shared_ptr<std::atomic<bool>> read;
    };
    // The last answer to "which client is in front", and what tells whether
    // it still holds.
    struct FrontMemory {
        bool known = false;
        std::uint64_t asked_at_ms = 0;  // on `opt_.clock`
        std::optional<Client> client;   // none: no client attached
        std::uint32_t server_pid = 0;
        // The server's terminals when it was asked: a client or a pane that
        // comes or goes opens or closes one. None: not readable, so every
        // look asks.
        std::optional<std::set<int>> server_terminals;
        // A client's terminal -> the watch of its next read.
        std::map<std::string, TerminalWatch> watched;
        bool watching_all = false;  // every client's terminal is watched
    };
    mutable std::mutex front_mu_;
    mutable FrontMemory front_;
    // Set by the commands of ours that move the focus (a jump, a launch).
    mutable std::atomic<bool> front_moved_{true};
};

// A text as tmux must receive it in one argument so that it arrives unchanged:
// a trailing ";" (which tmux would take for a command separator) escaped.
std::string tmux_literal_arg(std::string_view text);
// A text for an option that tmux expands as a format (-n, -c): every "#"
// doubled, then escaped as above.
std::string tmux_format_arg(std::string_view text);
// The window handle and tab runtime id of tmux window "@N" on a server.
std::optional<WindowHandle> tmux_window_handle(std::uint32_t server_pid, std::string_view window_id);
TabRuntimeId tmux_tab_id(WindowHandle window);

// The window of a terminal program outside tmux: its process id in the high
// half, then a mark bit that no tmux window number reaches, then the low 31
// bits of its start time. A reused process id with another start time is
// another window. None when the entry has no start time.
inline constexpr WindowHandle kTerminalWindowMark = WindowHandle{1} << 31;
std::optional<WindowHandle> terminal_window_handle(const ProcessEntry& emulator);
bool is_terminal_window_handle(WindowHandle window);
// The terminal program that shows `pid`: the nearest ancestor whose
// controlling terminal differs from the process's own. None when the process
// has no terminal or the chain breaks first.
std::optional<ProcessEntry> terminal_of(const ProcessControl& processes, std::uint32_t pid);

}  // namespace tallyhand::platform
