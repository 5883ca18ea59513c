// Following a tmux server through one control-mode client: the stream's
// replies and notifications, and the tmux host's look at the front answered
// from it, against a scripted control client (the recording launcher's piped
// child) whose server the test moves.
#include "platform/linux/tmux_control.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>

#include "platform/fake/fake_process.hpp"
#include "platform/linux/terminal_linux.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::platform;

namespace {

struct StreamResult {
    std::vector<TmuxControlStream::Reply> replies;
    bool changed = false;
    bool reshaped = false;
    bool exited = false;
};

StreamResult read_stream(const std::vector<std::string>& chunks) {
    TmuxControlStream stream;
    TmuxControlStream::Update u;
    for (const auto& c : chunks) stream.feed(c, u);
    return {std::move(u.replies), u.changed, u.reshaped, u.exited};
}

}  // namespace

TEST(TmuxControlStream, RepliesAndTheNotificationsThatMoveTheFocus) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<Lines> replies;  // our replies' lines, in order
        bool changed = false;
        bool exited = false;
        bool reshaped = false;
    } cases[] = {
        {"a reply split anywhere",
         {"%begin 17 28", "1 1\n12\ta\n3", "4\tb\n%e", "nd 17 281 1\n"},
         {{"12\ta", "34\tb"}}},
        {"the attach's own reply is not ours", {"%begin 1 2 0\n%end 1 2 0\n%begin 1 3 1\nx\n%end 1 3 1\n"}, {{"x"}}},
        {"an error reply is still a reply", {"%begin 1 4 1\nunknown command\n%error 1 4 1\n"}, {{"unknown command"}}},
        {"a notification inside a reply is its text",
         {"%begin 1 5 1\n%window-pane-changed @1 %2\n%end 1 5 1\n"},
         {{"%window-pane-changed @1 %2"}}},
        {"another client switched session", {"%client-session-changed /dev/pts/3 $1 work\n"}, {}, true},
        {"a client detached", {"%client-detached /dev/pts/3\n"}, {}, true},
        {"a session's window changed", {"%session-window-changed $0 @4\n"}, {}, true},
        {"a window's pane changed", {"%window-pane-changed @4 %9\n"}, {}, true},
        {"sessions came or went", {"%sessions-changed\n"}, {}, true, false, true},
        {"a window came", {"%window-add @3\n%unlinked-window-add @4\n"}, {}, false, false, true},
        {"a window went", {"%unlinked-window-close @4\n"}, {}, true, false, true},
        {"activity moved", {"%subscription-changed tallyhand-activity $0 - - - : $0=17,\n"}, {}, true},
        {"a pane closed", {"%layout-change @1 c19a,80x24,0,0,1 c19a,80x24,0,0,1 *\r\n"}, {}, true, false, true},
        {"renames, output and noise move nothing",
         {"%unlinked-window-renamed @2 sleep\n%output %1 hi\\015\\012\n%pane-mode-changed %1\ngarbage\n\n%\n"
          "%session-changed $1 ours\n"},
         {}},
        {"the server went away", {"%sessions-changed\n%exit\n"}, {}, true, true, true},
        {"an overlong line is dropped, the next one read",
         {"%begin 1 6 1\n", std::string(kTmuxControlLineCap + 10, 'x'), "still the long line\nshort\n%end 1 6 1\n"},
         {{"short"}}},
        {"an unfinished line waits", {"%client-detached /dev/pts/3"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = read_stream(c.chunks);
        std::vector<Lines> lines;
        for (const auto& r : got.replies) lines.push_back(r.lines);
        EXPECT_EQ(lines, c.replies);
        EXPECT_EQ(got.changed, c.changed);
        EXPECT_EQ(got.exited, c.exited);
        EXPECT_EQ(got.reshaped, c.reshaped);
    }
    const auto error = read_stream({"%begin 1 4 1\nno\n%error 1 4 1\n%begin 1 5 1\n%end 1 5 1\n"});
    ASSERT_EQ(error.replies.size(), 2u);
    EXPECT_FALSE(error.replies[0].ok);
    EXPECT_TRUE(error.replies[1].ok);
}

namespace {

// A tmux server as its control client reports it: the attached clients the
// test lays out, answers to our two commands, and notifications on demand.
class ScriptedServer {
public:
    struct Client {
        std::string tty;
        std::uint64_t activity;
        std::string window;  // "@3"
        std::uint32_t pane_pid;
    };
    static constexpr std::uint32_t kServerPid = 700;

    std::shared_ptr<fake::FakePipe> attach() {
        auto pipe = std::make_shared<fake::FakePipe>(9000 + static_cast<std::uint32_t>(pipes.size()));
        std::weak_ptr<fake::FakePipe> weak = pipe;
        pipe->on_write = [this, weak](std::string_view line) {
            auto p = weak.lock();
            if (!p) return;
            const auto n = std::to_string(++number_);
            std::string out = "%begin 1 " + n + " 1\n";
            if (line.starts_with("list-clients")) {
                ++lists;
                for (const auto& c : clients)
                    out += std::to_string(c.activity) + "\t" + c.tty + "\t" + std::to_string(kServerPid) + "\t$0\t" +
                           c.window + "\t%1\t" + std::to_string(c.pane_pid) + "\n";
                // A control client lists itself without a terminal.
                out += "999\t\t700\t$0\t@1\t%1\t1\n";
            } else if (line.starts_with("list-panes")) {
                for (const auto& p : panes) out += p + "\n";
            }
            out += "%end 1 " + n + " 1\n";
            if (answer) p->emit(out);
        };
        // What tmux says first: the attach's own reply and the session.
        pipe->emit("%begin 1 1 0\n%end 1 1 0\n%session-changed $0 work\n");
        pipes.push_back(pipe);
        return pipe;
    }
    void notify(std::string_view line) { pipes.back()->emit(std::string(line) + "\n"); }

    std::vector<Client> clients;
    std::vector<std::string> panes{"700\t$0\t@1\t%1\t501"};
    std::vector<std::shared_ptr<fake::FakePipe>> pipes;
    int lists = 0;
    bool answer = true;

private:
    int number_ = 1;
};

// A listening socket where the server's would be; `close` leaves the file
// behind, as a killed tmux server does.
class ServerSocket {
public:
    explicit ServerSocket(std::filesystem::path path) : path_(std::move(path)) { open(); }
    ~ServerSocket() { close(); }
    void open() {
        close();
        std::filesystem::remove(path_);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path_.native().size(), sizeof addr.sun_path);
        std::copy(path_.native().begin(), path_.native().end(), addr.sun_path);
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd_, SOMAXCONN), 0);
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

struct HostRig {
    HostRig() {
        TmuxOptions o;
        o.tmux = "/usr/bin/tmux";
        o.server_args = {"-L", "work"};
        o.env_remove = {"CLAUDECODE"};
        o.socket = socket;
        o.clock = &clock;
        host = std::make_unique<TmuxHost>(o, launcher, std::make_shared<fake::FakeProcessControl>());
    }
    // The pane pid in front, 0 for nothing.
    std::uint32_t front() {
        const auto p = host->probe_foreground();
        return p.kind == ForegroundProbe::Kind::terminal ? p.terminal.pid : 0;
    }
    std::size_t runs() const {
        std::size_t n = 0;
        for (const auto& c : launcher->calls()) n += c.kind == fake::FakeLauncher::Call::run;
        return n;
    }

    test::TempDir dir;
    std::filesystem::path socket = dir.path() / "s";
    ServerSocket listening{socket};
    ManualClock clock{1'000'000};
    std::shared_ptr<fake::FakeLauncher> launcher = std::make_shared<fake::FakeLauncher>();
    std::unique_ptr<TmuxHost> host;
};

}  // namespace

TEST(TmuxFollowedFront, TheLookFollowsTheControlClientsReports) {
    HostRig rig;
    ScriptedServer server;
    rig.launcher->queue_piped(server.attach());
    server.clients = {{"/dev/pts/3", 100, "@1", 501}};

    // The first look starts the control client and asks once.
    EXPECT_EQ(rig.front(), 501u);
    const auto calls = rig.launcher->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].job.program, "/usr/bin/tmux");
    EXPECT_EQ(calls[0].job.args, (std::vector<std::string>{"-L", "work", "-C", "attach-session", "-f",
                                                           "no-output,ignore-size,read-only"}));
    EXPECT_EQ(calls[0].job.env_remove, std::vector<std::string>{"CLAUDECODE"});
    const auto written = server.pipes[0]->written();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], TmuxFrontFollower::kActivityCommand);
    EXPECT_EQ(written[1], TmuxFrontFollower::list_command());
    EXPECT_EQ(written[2], TmuxFrontFollower::panes_command());
    const auto probe = rig.host->probe_foreground();
    EXPECT_EQ(probe.terminal.tab_runtime_id, tmux_tab_id(*tmux_window_handle(ScriptedServer::kServerPid, "@1")));

    struct Step {
        const char* what;
        std::vector<ScriptedServer::Client> clients;  // the server after the move
        std::string notification;                     // what tmux says about it
        std::uint32_t front;                          // pane pid in front after the look
        int lists;                                    // client lists asked for by then
    } steps[] = {
        {"nothing said: nothing asked", {{"/dev/pts/3", 100, "@1", 501}}, "", 501, 1},
        {"another window selected", {{"/dev/pts/3", 100, "@2", 502}}, "%session-window-changed $0 @2", 502, 2},
        {"another pane selected", {{"/dev/pts/3", 100, "@2", 503}}, "%window-pane-changed @2 %7", 503, 3},
        {"noise is not a move",
         {{"/dev/pts/3", 100, "@2", 504}},
         "garbage\n%output %1 x\n%unlinked-window-renamed @2 a",
         503,
         3},
        {"a second client attaches and is the latest",
         {{"/dev/pts/3", 100, "@2", 503}, {"/dev/pts/4", 101, "@5", 505}},
         "%client-session-changed /dev/pts/4 $1 other",
         505,
         4},
        {"typing in the first client's session",
         {{"/dev/pts/3", 102, "@2", 503}, {"/dev/pts/4", 101, "@5", 505}},
         "%subscription-changed tallyhand-activity $0 - - - : $0=102,$1=101,",
         503,
         5},
        {"it switches session",
         {{"/dev/pts/3", 102, "@6", 506}, {"/dev/pts/4", 101, "@5", 505}},
         "%client-session-changed /dev/pts/3 $2 third",
         506,
         6},
        {"both detach", {}, "%client-detached /dev/pts/3\n%client-detached /dev/pts/4", 0, 7},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        server.clients = s.clients;
        if (!s.notification.empty()) server.notify(s.notification);
        EXPECT_EQ(rig.front(), s.front);
        EXPECT_EQ(server.lists, s.lists);
    }
    // No tmux command was run for any of it, and one control client did it all.
    EXPECT_EQ(rig.runs(), 0u);
    EXPECT_EQ(rig.launcher->piped_starts(), 1u);

    // A slow answer is taken by the next look.
    server.answer = false;
    server.clients = {{"/dev/pts/3", 103, "@1", 501}};
    server.notify("%session-window-changed $0 @1");
    EXPECT_EQ(rig.front(), 0u);
    server.pipes[0]->emit("%begin 1 90 1\n103\t/dev/pts/3\t700\t$0\t@1\t%1\t501\n%end 1 90 1\n");
    EXPECT_EQ(rig.front(), 501u);
    EXPECT_EQ(server.lists, 8);
}

TEST(TmuxFollowedFront, AnEndedControlClientIsStartedAgainAfterGrowingPauses) {
    HostRig rig;
    ScriptedServer server;
    server.clients = {{"/dev/pts/3", 100, "@1", 501}};
    rig.launcher->queue_piped(server.attach());
    EXPECT_EQ(rig.front(), 501u);

    // The server goes away: nothing is in front and, while nothing listens
    // on its socket (the file stays) or the file is gone, nothing is started
    // however often the watcher looks.
    server.notify("%sessions-changed\n%exit");
    server.pipes[0]->end();
    rig.listening.close();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rig.front(), 0u);
        rig.clock.advance(1000);
    }
    std::filesystem::remove(rig.socket);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rig.front(), 0u);
        rig.clock.advance(1000);
    }
    EXPECT_TRUE(server.pipes[0]->released());
    EXPECT_EQ(rig.launcher->piped_starts(), 1u);

    // A server is back but starting keeps failing (tmux cannot be run, the
    // server refuses): each try waits twice as long as the one before, up to
    // a minute, and a look between two tries starts nothing.
    rig.listening.open();
    std::vector<std::uint64_t> starts;
    const std::uint64_t t0 = rig.clock.now_ms();
    std::size_t seen = rig.launcher->piped_starts();
    for (int second = 0; second < 300; ++second) {
        EXPECT_EQ(rig.front(), 0u);
        if (rig.launcher->piped_starts() != seen) {
            EXPECT_EQ(rig.launcher->piped_starts(), seen + 1);
            seen = rig.launcher->piped_starts();
            starts.push_back((rig.clock.now_ms() - t0) / 1000);
        }
        rig.clock.advance(1000);
    }
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 1, 3, 7, 15, 31, 63, 123, 183, 243}));

    // A control client that ends at once counts the same.
    auto quick = std::make_shared<fake::FakePipe>();
    quick->emit("%begin 1 1 0\nno sessions\n%error 1 1 0\n%exit\n");
    quick->end();
    rig.launcher->queue_piped(quick);
    rig.clock.advance(3000);
    EXPECT_EQ(rig.front(), 0u);
    EXPECT_TRUE(quick->released());
    ScriptedServer again;
    again.clients = {{"/dev/pts/8", 1, "@3", 808}};
    rig.launcher->queue_piped(again.attach());
    rig.clock.advance(59'000);
    EXPECT_EQ(rig.front(), 0u);
    rig.clock.advance(1000);
    EXPECT_EQ(rig.front(), 808u);

    // One that ran a while ended normally (its session was killed): the next
    // one starts in the same look.
    rig.clock.advance(TmuxFrontFollower::kSettledMs);
    again.pipes[0]->end();
    ScriptedServer third;
    third.clients = {{"/dev/pts/9", 1, "@3", 909}};
    rig.launcher->queue_piped(third.attach());
    EXPECT_EQ(rig.front(), 909u);
    EXPECT_EQ(rig.launcher->piped_starts(), 14u);
}

TEST(TmuxFollowedFront, KeptPanesAnswerThatAWindowExists) {
    HostRig rig;
    ScriptedServer server;
    server.clients = {{"/dev/pts/3", 100, "@1", 501}};
    rig.launcher->queue_piped(server.attach());
    const auto w1 = *tmux_window_handle(ScriptedServer::kServerPid, "@1");
    const auto w9 = *tmux_window_handle(ScriptedServer::kServerPid, "@9");
    // No control client yet: tmux is asked.
    EXPECT_FALSE(rig.host->window_exists(w1));
    EXPECT_EQ(rig.runs(), 1u);

    EXPECT_EQ(rig.front(), 501u);
    EXPECT_TRUE(rig.host->window_exists(w1));
    EXPECT_EQ(rig.runs(), 1u);
    // "Gone" is never taken from the kept panes.
    EXPECT_FALSE(rig.host->window_exists(w9));
    EXPECT_EQ(rig.runs(), 2u);

    // A window comes: until the new listing arrives, tmux is asked.
    server.panes.push_back("700\t$0\t@9\t%9\t509");
    server.notify("%window-add @9");
    EXPECT_FALSE(rig.host->window_exists(w1));
    EXPECT_EQ(rig.runs(), 3u);
    EXPECT_TRUE(rig.host->window_exists(w9));
    EXPECT_TRUE(rig.host->window_exists(w1));
    EXPECT_EQ(rig.runs(), 3u);

    // Once the control client is gone, tmux is asked again.
    rig.host->stop_following_front();
    EXPECT_FALSE(rig.host->window_exists(w1));
    EXPECT_EQ(rig.runs(), 4u);
}

TEST(TmuxFollowedFront, LettingGoEndsTheControlClientAndTheNextLookStartsOne) {
    HostRig rig;
    ScriptedServer server;
    server.clients = {{"/dev/pts/3", 100, "@1", 501}};
    rig.launcher->queue_piped(server.attach());
    EXPECT_EQ(rig.front(), 501u);
    rig.host->stop_following_front();
    EXPECT_TRUE(server.pipes[0]->released());
    rig.host->stop_following_front();  // nothing left to end
    rig.launcher->queue_piped(server.attach());
    EXPECT_EQ(rig.front(), 501u);
    EXPECT_EQ(rig.launcher->piped_starts(), 2u);
}

TEST(TmuxSocketPath, WhereTheTmuxClientLooksForItsServer) {
    test::TempDir tmp;
    const std::string dir = tmp.path().string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Environment env;
        std::string want;
    } cases[] = {
        {"the default server", {}, {}, "/tmp/tmux-1000/default"},
        {"a named server", {"-L", "work", "-f", "/dev/null"}, {}, "/tmp/tmux-1000/work"},
        {"a name joined to its flag", {"-Lwork"}, {}, "/tmp/tmux-1000/work"},
        {"a path", {"-S", "/run/t/s"}, {{"TMUX", "/x,1,0"}}, "/run/t/s"},
        {"the server we run in", {}, {{"TMUX", "/tmp/tmux-1000/own,77,3"}}, "/tmp/tmux-1000/own"},
        {"a name wins over $TMUX", {"-L", "work"}, {{"TMUX", "/tmp/tmux-1000/own,77,3"}}, "/tmp/tmux-1000/work"},
        {"an empty $TMUX", {}, {{"TMUX", ""}}, "/tmp/tmux-1000/default"},
        {"TMUX_TMPDIR", {}, {{"TMUX_TMPDIR", dir}}, dir + "/tmux-1000/default"},
        {"a missing TMUX_TMPDIR", {}, {{"TMUX_TMPDIR", dir + "/gone"}}, "/tmp/tmux-1000/default"},
        {"a relative TMUX_TMPDIR", {}, {{"TMUX_TMPDIR", "rel"}}, "/tmp/tmux-1000/default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tmux_socket_path(c.args, c.env, 1000).string(), c.want);
    }
}
