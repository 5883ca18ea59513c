#pragma once
// Following a tmux server's clients without asking it again and again: one
// long-lived control-mode client (`tmux -C attach-session`) per server, which
// tmux tells about every client that attaches, detaches or switches session
// and every window or pane selection. Only then is the client list asked for,
// through the same control client (no new process), and kept until the next
// change.
//
// The control client is started only while the server listens on its socket, is
// told to stay out of the way (no pane output, no say in window sizes, no
// changes), and when it ends it is started again after a pause that doubles
// with every short-lived attempt (1 s up to 60 s), never in a loop. Every
// command it is sent is a fixed text of ours; nothing from outside reaches it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.hpp"
#include "platform/launch.hpp"

namespace tallyhand::platform {

// One attached client per line: last activity (whole seconds), terminal (empty
// for control clients), server pid, then its session, window and pane ids and
// the pane's process.
inline constexpr const char* kTmuxClientFormat =
    "#{client_activity}\t#{client_tty}\t#{pid}\t#{session_id}\t#{window_id}\t#{pane_id}\t#{pane_pid}";

// One pane per line: server pid, session, window and pane ids, the pane's
// process.
inline constexpr const char* kTmuxPaneFormat = "#{pid}\t#{session_id}\t#{window_id}\t#{pane_id}\t#{pane_pid}";

// A line longer than this (no line of ours comes near) is dropped whole.
inline constexpr std::size_t kTmuxControlLineCap = 64 * 1024;

// The output of a control-mode client: replies to our commands between
// "%begin … 1" and "%end"/"%error", notifications outside them.
class TmuxControlStream {
public:
    struct Reply {
        bool ok = true;  // "%end"; false for "%error"
        std::vector<std::string> lines;
    };
    struct Update {
        std::vector<Reply> replies;  // in the order our commands were sent
        bool changed = false;        // a client, session, window or pane selection may have moved
        bool reshaped = false;       // sessions, windows or panes came or went
        bool exited = false;         // "%exit": the control client is leaving
    };
    // Takes the next bytes (lines may be split anywhere) and adds what they
    // completed to `out`.
    void feed(std::string_view bytes, Update& out);

private:
    void line(std::string_view text, Update& out);

    std::string partial_;
    bool overlong_ = false;       // dropping the rest of an overlong line
    std::optional<Reply> block_;  // inside a reply
    bool block_ours_ = false;     // that reply answers one of our commands
};

// One control client of one tmux server, and what it last learnt about the
// server's attached clients and its panes.
class TmuxFrontFollower {
public:
    struct Options {
        // The tmux program with the server's arguments and the environment
        // changes; the control-mode words are added here.
        LaunchRequest tmux;
        // The server's socket: no control client is started while it is
        // missing or nothing listens on it (a killed server leaves it
        // behind). None: unknown, started (with the pauses) regardless.
        std::optional<std::filesystem::path> socket;
        const MonotonicClock* clock = &SteadyClock::instance();
        // How long one look waits for the answer to a client-list request.
        std::chrono::milliseconds reply_wait{500};
    };

    // The request for the client list, one `kTmuxClientFormat` line each.
    static std::string list_command();
    // The request for every pane, one `kTmuxPaneFormat` line each.
    static std::string panes_command();
    // Every session's last activity: tmux checks it once a second itself and
    // says when it moved, so typing in another client's session is noticed.
    static constexpr const char* kActivityCommand =
        "refresh-client -B 'tallyhand-activity::#{S:#{session_id}=#{session_activity},}'\n";
    static constexpr std::uint64_t kFirstPauseMs = 1'000;
    static constexpr std::uint64_t kLongestPauseMs = 60'000;
    // A control client that ran at least this long ended normally (the
    // server's last session closed, its session was killed).
    static constexpr std::uint64_t kSettledMs = 10'000;

    TmuxFrontFollower(std::shared_ptr<Launcher> launcher, Options options);
    ~TmuxFrontFollower();
    TmuxFrontFollower(const TmuxFrontFollower&) = delete;
    TmuxFrontFollower& operator=(const TmuxFrontFollower&) = delete;

    // The server's answer lines to `list_command()` as they stand now, after
    // taking in what the control client reported since the last call
    // (starting it when it is due). None while no control client follows the
    // server or before its first answer.
    std::optional<std::vector<std::string>> clients();
    // The server's answer lines to `panes_command()`, when nothing came or
    // went since it was given; none otherwise (or while no control client
    // runs), and then the caller asks tmux itself. Any thread may ask; it
    // never waits and never starts a control client.
    std::optional<std::vector<std::string>> panes();
    // Ends the control client; the next `clients` starts one at once.
    void stop();

    // For tests: whether a control client runs, and when the next may start.
    bool following() const;
    std::uint64_t next_start_ms() const;

private:
    enum class Pending { activity, list, panes };
    void start(std::uint64_t now);
    void finish(std::uint64_t now);
    // Takes in what arrived, waiting up to `wait`; the bytes read.
    std::size_t take(std::chrono::milliseconds wait);
    bool send(std::string_view command, Pending kind);
    bool pending(Pending kind) const;
    // Asks for the panes again when something came or went.
    void refresh_panes();
    bool server_exists() const;

    std::shared_ptr<Launcher> launcher_;
    Options opt_;
    mutable std::mutex mu_;
    std::unique_ptr<PipedChild> child_;
    TmuxControlStream stream_;
    std::deque<Pending> pending_;
    std::optional<std::vector<std::string>> clients_;
    std::optional<std::vector<std::string>> panes_;
    bool dirty_ = false;
    bool reshaped_ = false;
    bool ended_ = false;
    std::uint64_t started_at_ = 0;
    std::uint64_t next_start_ = 0;
    unsigned short_runs_ = 0;
};

}  // namespace tallyhand::platform
