// This machine's terminal host against a real tmux server of the test's own.
#include "platform/linux/terminal_linux.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>

#include "platform/fake/fake_process.hpp"
#include "platform/linux/folder_watch_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "tests/support/linux/tmux_fixture.hpp"
#include "tests/support/linux/user_namespace.hpp"

using namespace tallyhand;
using namespace tallyhand::platform;
using tallyhand::test::TmuxFixture;

namespace {

std::shared_ptr<TmuxHost> host_for(const TmuxFixture& t, std::optional<std::filesystem::path> registry = std::nullopt) {
    auto o = t.options();
    o.registry_dir = std::move(registry);
    return std::make_shared<TmuxHost>(o, std::make_shared<LinuxLauncher>(), std::make_shared<LinuxProcessControl>());
}

WindowHandle handle_of(const TmuxFixture& t, const std::string& pane) {
    const auto server = static_cast<std::uint32_t>(std::stoul(t.line({"display-message", "-p", "#{pid}"})));
    return *tmux_window_handle(server, t.line({"display-message", "-p", "-t", pane, "#{window_id}"}));
}

// This machine's process table and launcher, counting what is read of the
// table (a process followed until it ends is not a read) and every tmux run.
class CountingProcesses final : public ProcessControl {
public:
    LinuxProcessControl real;
    mutable std::atomic<int> reads{0};
    Result<std::vector<ProcessEntry>> list() const override {
        ++reads;
        return real.list();
    }
    std::optional<ProcessEntry> info(std::uint32_t pid) const override {
        ++reads;
        return real.info(pid);
    }
    bool has_exited(std::uint32_t pid) const override {
        ++reads;
        return real.has_exited(pid);
    }
    Result<std::map<std::uint32_t, ClaudeProcess>> claude_among(const std::set<std::uint32_t>& pids) const override {
        ++reads;
        return real.claude_among(pids);
    }
    std::set<ProcessMark> ended_among(const std::set<ProcessMark>& processes) const override {
        return real.ended_among(processes);
    }
    std::optional<std::uint64_t> created_at_now() const override { return real.created_at_now(); }
    bool terminate(std::uint32_t pid, std::uint32_t code) override { return real.terminate(pid, code); }
};

class CountingLauncher final : public Launcher {
public:
    LinuxLauncher real;
    std::atomic<int> runs{0};
    Result<std::uint32_t> spawn_detached(const LaunchRequest& job) override { return real.spawn_detached(job); }
    Result<RunOutput> run(const LaunchRequest& job) override {
        ++runs;
        return real.run(job);
    }
    using Launcher::open_with_desktop;
    Result<void> open_with_desktop(std::string_view target, OpenerEnded ended) override {
        return real.open_with_desktop(target, std::move(ended));
    }
};

// Processes with no terminal (as a script starts `claude -p`), killed when
// it goes. Once they run, the boot clock has passed their start, so a look
// taken now is later than each of them.
struct Loners {
    std::vector<pid_t> pids;
    explicit Loners(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::setsid();
                ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            pids.push_back(pid);
        }
        const LinuxProcessControl processes;
        for (const pid_t pid : pids) {
            (void)test::eventually([&] {
                auto e = processes.info(static_cast<std::uint32_t>(pid));
                return e && e->name == "sleep" && processes.created_at_now() > e->created_at;
            });
        }
    }
    ~Loners() {
        for (const pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

TEST(TmuxArguments, TextsArriveUnchanged) {
    struct Case {
        std::string in, literal, format;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"ends;", "ends\\;", "ends\\;"},
        {"a\\;", "a\\\\;", "a\\\\;"},
        {";", "\\;", "\\;"},
        {"mid;dle", "mid;dle", "mid;dle"},
        {"#(touch x) #{pid} ##", "#(touch x) #{pid} ##", "##(touch x) ##{pid} ####"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tmux_literal_arg(c.in), c.literal) << c.in;
        EXPECT_EQ(tmux_format_arg(c.in), c.format) << c.in;
    }
    EXPECT_EQ(tmux_window_handle(0x2a0c4, "@7"), (WindowHandle{0x2a0c4} << 32) | 7);
    EXPECT_EQ(tmux_tab_id((WindowHandle{0x2a0c4} << 32) | 7), (TabRuntimeId{0x2a0c4, 7}));
    EXPECT_FALSE(tmux_window_handle(12, "%7"));
    EXPECT_FALSE(tmux_window_handle(0, "@7"));
}

TEST(TmuxHost, FindsThePaneOfAProcessOrOfItsAncestor) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto direct = t.new_session("work", t.standin());
    const auto nested = t.new_window("work", t.standin(true));
    auto direct_pid = t.claude_pid_in(direct), nested_pid = t.claude_pid_in(nested);
    ASSERT_TRUE(direct_pid && nested_pid);
    ASSERT_NE(*nested_pid, t.pane_pid(nested));  // a shell sits between
    auto host = host_for(t);
    for (auto [pid, pane] : {std::pair{*direct_pid, direct}, std::pair{*nested_pid, nested}}) {
        auto w = host->find_console_window(pid);
        ASSERT_TRUE(w) << w.error().os_text;
        EXPECT_EQ(w->pane, pane);
        EXPECT_EQ(w->handle, handle_of(t, pane));
        EXPECT_TRUE(host->window_exists(w->handle));
        EXPECT_TRUE(host->window_process_image(w->handle).ends_with("tmux"));
    }
    auto gone = host->find_console_window(*nested_pid);
    ASSERT_TRUE(gone);
    t.run({"kill-window", "-t", nested});
    // The pane's process takes its hang-up a moment after tmux returns, and
    // a pane whose process still runs counts as there.
    EXPECT_TRUE(test::eventually([&] { return !host->window_exists(gone->handle); }));
    EXPECT_EQ(host->window_process_image(gone->handle), "");
}

// The window watch asks after every window every few seconds: while every
// window's process runs as it ran, that costs no tmux run and no read of the
// process table; a window whose process ended (or whose id now names another
// process) is gone at the next look.
TEST(TmuxHost, WindowsAreLookedAtAgainOnlyWhenTheirProcessEnded) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto a = t.new_session("work", t.standin());
    const auto b = t.new_window("work", t.standin());
    // A terminal program outside tmux: any process of ours, named by pid and start time.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{program};
    std::optional<ProcessEntry> emulator;
    ASSERT_TRUE(test::eventually([&] {
        emulator = LinuxProcessControl().info(static_cast<std::uint32_t>(program));
        return emulator && emulator->name == "sleep";
    }));
    ProcessEntry other_start = *emulator;
    other_start.created_at += 1;

    auto processes = std::make_shared<CountingProcesses>();
    auto launcher = std::make_shared<CountingLauncher>();
    TmuxHost host(t.options(), launcher, processes);
    const WindowHandle wa = handle_of(t, a), wb = handle_of(t, b);
    const WindowHandle term = *terminal_window_handle(*emulator), reused = *terminal_window_handle(other_start);
    const std::set<WindowHandle> all{wa, wb, term};
    EXPECT_EQ(host.existing_windows(all), all);
    EXPECT_FALSE(host.window_exists(reused));

    processes->reads = 0;
    launcher->runs = 0;
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(host.existing_windows(all), all);
        EXPECT_TRUE(host.window_exists(wa));
        EXPECT_TRUE(host.window_exists(term));
    }
    EXPECT_EQ(processes->reads, 0);
    EXPECT_EQ(launcher->runs, 0);

    // The pane's process ends: tmux closes the window once it sees the end.
    ASSERT_EQ(::kill(static_cast<pid_t>(t.pane_pid(b)), SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return !host.window_exists(wb); }));
    EXPECT_EQ(host.existing_windows(all), (std::set<WindowHandle>{wa, term}));
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);
    reap.pid = 0;
    EXPECT_FALSE(host.window_exists(term));
    EXPECT_EQ(host.existing_windows(all), std::set<WindowHandle>{wa});
}

TEST(TmuxHost, ProcessesOutsideItsPanesAreUnreachable) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    auto host = host_for(t);
    // A process with no terminal of its own: nothing outside tmux shows it
    // either (a test run from a terminal would otherwise find that one).
    const pid_t loner = ::fork();
    ASSERT_GE(loner, 0);
    if (loner == 0) {
        ::setsid();
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{loner};
    const auto outsider = static_cast<std::uint32_t>(loner);
    ASSERT_TRUE(test::eventually([&] {  // on its own once it runs `sleep`
        auto e = LinuxProcessControl().info(outsider);
        return e && e->name == "sleep";
    }));
    // No server yet: tmux's own words.
    auto none = host->find_console_window(outsider);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ConsoleError::Kind::unreachable);
    EXPECT_NE(none.error().os_text.find(t.socket()), std::string::npos) << none.error().os_text;

    t.new_session("work", t.standin());
    auto outside = host->find_console_window(outsider);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().os_text, "the process does not run in a tmux pane");
    auto missing = host->find_console_window(0x7ffffff0u);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_text, "No such process");
    EXPECT_FALSE(host->open_console_input(0x7ffffff0u));
}

// Many sessions whose Claude Code is in no pane: a look at tmux taken after
// their processes started answers for all of them, with no server as with
// one, and asking again costs no tmux run. A new window moves the version
// on, and a process started in it is found.
TEST(TmuxHost, ProcessesInNoPaneCostOneLookForAll) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    Loners loners(3);
    auto launcher = std::make_shared<CountingLauncher>();
    TmuxHost host(t.options(), launcher, std::make_shared<LinuxProcessControl>());
    auto look_at_all = [&](const std::string& said) {
        for (const pid_t pid : loners.pids) {
            auto w = host.find_console_window(static_cast<std::uint32_t>(pid));
            ASSERT_FALSE(w);
            EXPECT_NE(w.error().os_text.find(said), std::string::npos) << w.error().os_text;
        }
    };
    look_at_all(t.socket());  // no server: tmux's own words
    EXPECT_EQ(launcher->runs, 1);

    t.new_session("work", t.standin());
    look_at_all("the process does not run in a tmux pane");
    EXPECT_EQ(launcher->runs, 2);
    const auto version = host.layout_version();
    look_at_all("the process does not run in a tmux pane");
    EXPECT_EQ(launcher->runs, 2);
    EXPECT_EQ(host.layout_version(), version);

    const auto pane = t.new_window("work", t.standin());
    const auto pid = t.claude_pid_in(pane);
    ASSERT_TRUE(pid);
    auto w = host.find_console_window(*pid);
    ASSERT_TRUE(w) << w.error().os_text;
    EXPECT_EQ(w->pane, pane);
    EXPECT_EQ(launcher->runs, 3);
    EXPECT_NE(host.layout_version(), version);
}

// A tmux that does not answer is asked once for the processes older than the
// failed look, not once for each, and again once a moment has passed; each
// failed look moves the version on, so no caller keeps what it said.
TEST(TmuxHost, AFailedLookAnswersForAMoment) {
    test::TempDir dir;
    const auto hung = dir.path() / "tmux";
    test::write_file(hung, "#!/bin/sh\nexec sleep 60\n");
    std::filesystem::permissions(hung, std::filesystem::perms::owner_all);
    Loners loners(3);
    ManualClock clock(1'000);
    TmuxOptions o;
    o.tmux = hung;
    o.time_limit = std::chrono::milliseconds(200);
    o.clock = &clock;
    auto launcher = std::make_shared<CountingLauncher>();
    TmuxHost host(o, launcher, std::make_shared<LinuxProcessControl>());
    const auto version = host.layout_version();
    for (int round = 1; round <= 2; ++round) {
        for (const pid_t pid : loners.pids) {
            auto w = host.find_console_window(static_cast<std::uint32_t>(pid));
            ASSERT_FALSE(w);
            EXPECT_EQ(w.error().os_text, "tmux did not answer in time");
        }
        EXPECT_EQ(launcher->runs, round);
        EXPECT_EQ(host.layout_version(), version + static_cast<std::uint64_t>(round));
        clock.advance(2'000);
    }
}

TEST(TmuxHost, TheRegistryNamesThePaneButCannotMisleadTheSearch) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto mine = t.new_session("work", t.standin(true));
    const auto other = t.new_window("work", t.standin());
    auto pid = t.claude_pid_in(mine);
    ASSERT_TRUE(pid);
    const auto registry = t.dir() / "sessions";
    std::filesystem::create_directories(registry);
    for (const auto& [pane, want] :
         {std::pair{mine, mine}, std::pair{other, mine}, std::pair{std::string("%999"), mine}}) {
        test::write_file(registry / (std::to_string(*pid) + ".json"),
                         R"({"pid":)" + std::to_string(*pid) + R"(,"sessionId":"x","tmux":"work:@0.)" + pane + R"("})");
        auto w = host_for(t, registry)->find_console_window(*pid);
        ASSERT_TRUE(w) << w.error().os_text;
        EXPECT_EQ(w->pane, want) << "registry names " << pane;
    }
}

TEST(TmuxHost, TabsAreTheWindowsOfASession) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto first = t.new_session("work", t.standin());
    t.run({"rename-window", "-t", first, "alpha beta"});
    const auto second = t.new_window("work", t.standin());
    t.run({"rename-window", "-t", second, "second"});
    t.new_session("elsewhere", t.standin());
    auto host = host_for(t);
    const auto w = handle_of(t, second);
    auto tabs = host->list_tabs(w);
    ASSERT_TRUE(tabs) << tabs.error();
    ASSERT_EQ(tabs->size(), 2u);
    EXPECT_EQ((*tabs)[0].name, "alpha beta");
    EXPECT_EQ((*tabs)[1], (TerminalTab{"second", tmux_tab_id(w)}));
    ASSERT_TRUE(host->select_tab(w, 1));
    EXPECT_EQ(t.line({"display-message", "-p", "-t", "work", "#{pane_id}"}), second);
    EXPECT_FALSE(host->select_tab(w, 2));
}

TEST(TmuxHost, AHungTmuxIsStoppedAtTheSamplersLimit) {
    // A tmux that never answers (a wedged server makes the client hang the
    // same way): the chain is empty once the limit has passed, not when the
    // client gives up on its own.
    test::TempDir dir;
    const auto hung = dir.path() / "tmux";
    test::write_file(hung, "#!/bin/sh\nexec sleep 60\n");
    std::filesystem::permissions(hung, std::filesystem::perms::owner_all);
    TmuxOptions o;
    o.tmux = hung;
    TmuxHost host(o, std::make_shared<LinuxLauncher>(), std::make_shared<LinuxProcessControl>());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(host.foreground_chain(std::chrono::milliseconds(300)).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Outside tmux a session's window is its terminal program's: the nearest
// ancestor outside the session's controlling terminal, named by process id
// and start time. A terminal program that ends and whose id is taken by a
// new process is a window that no longer exists.
// What is in front is asked of tmux only when it can have changed: the
// person's input to their client, a client or a pane that came or went, or a
// command of ours that moves the focus. A pane that prints, or a look that
// finds nothing new, runs no tmux.
TEST(TmuxHost, TheClientInFrontIsAskedForOnlyWhenItCanHaveChanged) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    // A pane that keeps printing, as a working session's does.
    const auto a = t.new_session("work", {"/bin/sh", "-c", "while :; do echo busy; sleep 0.05; done"});
    const auto b = t.new_window("work", t.standin());
    ASSERT_TRUE(t.attach_client("work"));
    auto launcher = std::make_shared<CountingLauncher>();
    auto options = t.options();
    ManualClock clock(1'000'000);
    options.clock = &clock;
    options.front_recheck = std::chrono::minutes(1);
    auto host = std::make_shared<TmuxHost>(options, launcher, std::make_shared<LinuxProcessControl>());
    const auto in_front = [&] {
        auto probe = host->probe_foreground();
        return probe.kind == ForegroundProbe::Kind::terminal ? probe.terminal.pid : 0u;
    };
    const std::uint32_t pa = t.pane_pid(a), pb = t.pane_pid(b);
    ASSERT_EQ(in_front(), pa);
    // Every tmux run of the host: a look that asks is one.
    const auto asked = [&] { return launcher->runs.load(); };
    const int first = asked();

    // The pane prints on the person's terminal all along; nothing moved.
    const auto printed = [&] {
        const auto text = t.capture(a);
        return std::count(text.begin(), text.end(), '\n');
    };
    const auto before = printed();
    ASSERT_TRUE(test::eventually([&] { return printed() >= before + 5; }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(in_front(), pa);
    EXPECT_EQ(asked(), first);

    // The person switches to the next window in their client.
    ASSERT_TRUE(t.run_outer({"send-keys", "C-b", "n"}));
    ASSERT_TRUE(test::eventually([&] { return t.client_pane() == b; }));
    EXPECT_EQ(in_front(), pb);
    EXPECT_EQ(asked(), first + 1);
    EXPECT_EQ(in_front(), pb);
    EXPECT_EQ(asked(), first + 1);

    // A jump of ours brings the first window back.
    auto window = host->find_console_window(pa);
    ASSERT_TRUE(window) << window.error().os_text;
    host->raise_window(*window);
    EXPECT_EQ(in_front(), pa);

    // A new window (a new pane on the server) is reason to ask again.
    const int before_new = asked();
    (void)t.new_window("work", t.standin());
    EXPECT_EQ(in_front(), pa);
    EXPECT_EQ(asked(), before_new + 1);

    // A command of another program leaves no sign: asked again once the
    // answer is a minute old.
    ASSERT_TRUE(t.run({"select-window", "-t", b}));
    ASSERT_TRUE(test::eventually([&] { return t.client_pane() == b; }));
    EXPECT_EQ(in_front(), pa);
    clock.advance(60'000);
    EXPECT_EQ(in_front(), pb);
}

// The person's inotify instances all taken when the host starts (a user
// namespace of the test's own with a budget of none): no terminal can be
// watched, so every look asks tmux. Once there is room, the next answer is
// watched on the program's watcher, and from then on tmux is asked only when
// the front can have moved.
TEST(TmuxHost, AFrontWatchRefusedAtStartIsHadOnceThereIsRoom) {
    if (!test::in_own_user_namespace()) {
        EXPECT_EQ(test::rerun_in_own_user_namespace(), 0)
            << "the test in its own user namespace failed (its output is above)";
        return;
    }
    // The namespace's root is not the owner of a /tmp/tmux-0 made outside it.
    test::TempDir sockets;
    ::setenv("TMUX_TMPDIR", sockets.path().c_str(), 1);
    ASSERT_TRUE(test::set_inotify_budget(0)) << "the namespace's budget could not be set";
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto a = t.new_session("work", t.standin());
    const auto b = t.new_window("work", t.standin());
    ASSERT_TRUE(t.attach_client("work"));
    InotifyFolderWatcher watcher;
    auto launcher = std::make_shared<CountingLauncher>();
    auto options = t.options();
    ManualClock clock(1'000'000);
    options.clock = &clock;
    options.front_recheck = std::chrono::minutes(1);
    options.watcher = &watcher;
    auto host = std::make_shared<TmuxHost>(options, launcher, std::make_shared<LinuxProcessControl>());
    const auto in_front = [&] {
        auto probe = host->probe_foreground();
        return probe.kind == ForegroundProbe::Kind::terminal ? probe.terminal.pid : 0u;
    };
    const auto asked = [&] { return launcher->runs.load(); };
    const std::uint32_t pa = t.pane_pid(a), pb = t.pane_pid(b);

    for (int i = 0; i < 3; ++i) {
        const int before = asked();
        EXPECT_EQ(in_front(), pa);
        EXPECT_EQ(asked(), before + 1) << "look " << i << " without a watch";
    }
    EXPECT_EQ(test::inotify_instances_of(::getpid()), 0);

    // Room for a few: the next answer is watched, with one instance.
    ASSERT_TRUE(test::set_inotify_budget(4));
    const int watched = asked() + 1;
    EXPECT_EQ(in_front(), pa);
    EXPECT_EQ(asked(), watched);
    EXPECT_EQ(test::inotify_instances_of(::getpid()), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(in_front(), pa);
    EXPECT_EQ(asked(), watched) << "tmux was asked although nothing could have moved the front";

    // The person's key in their client: asked once, then watched again.
    ASSERT_TRUE(t.run_outer({"send-keys", "C-b", "n"}));
    ASSERT_TRUE(test::eventually([&] { return t.client_pane() == b; }));
    EXPECT_EQ(in_front(), pb);
    EXPECT_EQ(asked(), watched + 1);
    EXPECT_EQ(in_front(), pb);
    EXPECT_EQ(asked(), watched + 1);
    EXPECT_EQ(test::inotify_instances_of(::getpid()), 1);
}

TEST(TerminalProgramWindow, NamedByProcessIdAndStartTime) {
    auto procs = std::make_shared<fake::FakeProcessControl>();
    constexpr std::uint32_t kTty = 0x8801, kOtherTty = 0x8802;
    procs->table = {
        {"systemd", 1, 0, 0, 1, 0},
        {"xterm", 100, 1, 0, 5'000, 0},
        {"bash", 200, 100, 200, 5'100, kTty},
        {"claude.exe", 300, 200, 200, 5'200, kTty},
        {"sshd", 400, 1, 0, 6'000, 0},
        {"sshd", 401, 400, 0, 6'001, 0},  // its own session has no terminal either
        {"bash", 402, 401, 402, 6'100, kOtherTty},
        {"claude.exe", 403, 402, 402, 6'200, kOtherTty},
        {"claude.exe", 500, 1, 0, 7'000, 0},         // no terminal: a background run
        {"claude.exe", 600, 999, 600, 8'000, kTty},  // its parent is gone
    };
    TmuxOptions o;  // no tmux on this machine: every process is outside it
    TmuxHost host(o, std::make_shared<fake::FakeLauncher>(), procs);

    struct Case {
        std::uint32_t pid;
        std::optional<std::uint32_t> emulator;  // none: no window
    } cases[] = {{300, 100}, {403, 401}, {500, std::nullopt}, {600, std::nullopt}, {0x7ffffff0u, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        auto w = host.find_console_window(c.pid);
        if (!c.emulator) {
            ASSERT_FALSE(w);
            EXPECT_EQ(w.error().kind, ConsoleError::Kind::unreachable);
            continue;
        }
        ASSERT_TRUE(w) << w.error().os_text;
        EXPECT_EQ(w->handle, terminal_window_handle(*procs->info(*c.emulator)));
        EXPECT_EQ(w->handle >> 32, *c.emulator);
        EXPECT_EQ(w->pane, "");
        EXPECT_TRUE(is_terminal_window_handle(w->handle));
        EXPECT_TRUE(host.window_exists(w->handle));
        EXPECT_FALSE(host.list_tabs(w->handle));
    }

    // The same terminal program for two sessions is one window; a tmux window
    // of a server with the same process id is another.
    const auto xterm = *host.find_console_window(300);
    EXPECT_EQ(host.find_console_window(200)->handle, xterm.handle);
    EXPECT_NE(tmux_window_handle(100, "@5"), xterm.handle);
    EXPECT_FALSE(is_terminal_window_handle(*tmux_window_handle(100, "@5")));

    // The terminal program ends and a new process takes its id.
    procs->table[1] = {"xterm", 100, 1, 0, 9'000, 0};
    EXPECT_FALSE(host.window_exists(xterm.handle));
    EXPECT_TRUE(host.window_exists(host.find_console_window(300)->handle));
    procs->table.erase(procs->table.begin() + 1);
    EXPECT_FALSE(host.window_exists(xterm.handle));
    EXPECT_FALSE(host.find_console_window(300));
    // Without a start time a process names no window.
    EXPECT_FALSE(terminal_window_handle({"xterm", 100, 1, 0, 0, 0}));
}

// The real process table gives what the window's name is made of: the start
// time and the controlling terminal.
TEST(TerminalProgramWindow, ARealTerminalProgramIsFoundThroughProc) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto pane = t.new_session("work", t.standin(true));
    auto pid = t.claude_pid_in(pane);
    ASSERT_TRUE(pid);
    LinuxProcessControl procs;
    auto self = procs.info(*pid);
    ASSERT_TRUE(self);
    EXPECT_NE(self->terminal, 0u);
    EXPECT_NE(self->created_at, 0u);
    // In a pane the terminal program is tmux's server, which holds the pane's other end.
    auto emulator = terminal_of(procs, *pid);
    ASSERT_TRUE(emulator);
    EXPECT_EQ(emulator->pid, static_cast<std::uint32_t>(std::stoul(t.line({"display-message", "-p", "#{pid}"}))));
    EXPECT_EQ(emulator->terminal, 0u);
    EXPECT_LE(emulator->created_at, self->created_at);
}
