// The terminal integration on this machine, end to end: the decisions of
// `app/terminal/` driving the tmux host against a tmux server of the test's
// own, with stand-in `claude` processes in its panes and, where a user would
// be looking, an attached client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <tuple>

#include "app/terminal/focus.hpp"
#include "app/terminal/foreground.hpp"
#include "app/terminal/jump.hpp"
#include "app/terminal/launch.hpp"
#include "app/terminal/plain_words.hpp"
#include "app/terminal/reopen.hpp"
#include "app/terminal/typing.hpp"
#include "platform/linux/terminal_linux.hpp"
#include "tests/app/terminal_rig.hpp"
#include "tests/support/linux/tmux_fixture.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::eventually;
using tallyhand::test::TmuxFixture;

namespace {

const std::string kTmuxId = "0b5f2c8e-1d2a-4c3b-9e8f-123456789abc";
const std::string kFork = "aaaabbbb-cccc-dddd-eeee-ffff00001111";

struct Real {
    explicit Real(TmuxFixture& t)
        : processes(std::make_shared<platform::LinuxProcessControl>()),
          host(std::make_shared<platform::TmuxHost>(t.options(), std::make_shared<platform::LinuxLauncher>(),
                                                    processes)) {}
    std::shared_ptr<platform::LinuxProcessControl> processes;
    std::shared_ptr<platform::TmuxHost> host;
};

JumpResult jump(Real& r, std::uint32_t pid, std::string title = "t") {
    std::promise<JumpResult> reply;
    auto answer = reply.get_future();
    jump_worker(JumpRequest{kTmuxId, {std::move(title)}, std::nullopt, std::nullopt, pid, false}, *r.host, *r.processes,
                std::move(reply));
    return answer.get();
}

// The windows of the server: "name|folder|pane pid" per line.
std::vector<std::string> windows_of(const TmuxFixture& t, const std::string& target_session = "") {
    std::vector<std::string> args{"list-windows", "-F", "#{window_name}|#{pane_current_path}|#{pane_pid}"};
    if (target_session.empty()) {
        args.insert(args.begin() + 1, "-a");
    } else {
        args.insert(args.begin() + 1, {"-t", target_session});
    }
    std::vector<std::string> out;
    std::istringstream in(t.line(args));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(TerminalOnTmux, JumpSelectsTheWindowAndPaneOfEachSession) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto a = t.new_session("work", t.standin());
    const auto b = t.new_window("work", t.standin(true));
    const auto c = t.new_session("other", t.standin());
    auto pa = t.claude_pid_in(a), pb = t.claude_pid_in(b), pc = t.claude_pid_in(c);
    ASSERT_TRUE(pa && pb && pc);
    ASSERT_TRUE(t.attach_client("work"));
    ASSERT_EQ(t.client_pane(), a);
    Real r(t);
    for (auto [pid, pane] : {std::pair{*pb, b}, std::pair{*pa, a}, std::pair{*pc, c}, std::pair{*pb, b}}) {
        auto outcome = jump(r, pid);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, JumpOutcome::focused);
        EXPECT_EQ(t.client_pane(), pane);
    }
    // Outside tmux and alive: the sentence, and nothing is resumed.
    auto outside = jump(r, static_cast<std::uint32_t>(::getpid()));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "could not reach the session's console: the process does not run in a tmux pane");
}

TEST(TerminalOnTmux, TypingPutsTheExactTextIntoThePane) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto pane = t.new_session("work", t.standin());
    auto pid = t.claude_pid_in(pane);
    ASSERT_TRUE(pid);
    Real r(t);
    const std::vector<std::string> texts{
        "it's \"quoted\"; $(touch " + (t.dir() / "dollar").string() + ") #(touch " + (t.dir() / "hash").string() +
            ") `id` Enter C-c",
        "\xc3\xbcn\xc3\xaf"
        "c\xc3\xb8"
        "d\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 end;",
        "back\\;",
        "-l -- ;",
    };
    for (const auto& text : texts) {
        ASSERT_TRUE(type_into_session(*r.host, TerminalServices::sleep_for, *pid, text)) << text;
        // Typed, echoed by the terminal, then printed again by the stand-in
        // once Enter arrived.
        EXPECT_TRUE(eventually([&] {
            const auto screen = t.capture(pane);
            auto first = screen.find(text);
            return first != std::string::npos && screen.find(text, first + text.size()) != std::string::npos;
        })) << text
            << "\n---\n"
            << t.capture(pane);
    }
    EXPECT_FALSE(std::filesystem::exists(t.dir() / "dollar"));
    EXPECT_FALSE(std::filesystem::exists(t.dir() / "hash"));
    auto unreachable =
        type_into_session(*r.host, TerminalServices::sleep_for, static_cast<std::uint32_t>(::getpid()), "x");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), "could not reach the session's console: the process does not run in a tmux pane");
}

TEST(TerminalOnTmux, LaunchOpensAWindowInTheFolderWithTheTitleAndArguments) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    Real r(t);
    // A folder tmux would expand if it were read as a format.
    const auto folder = t.dir() / "my project #(echo x)#{pid}";
    std::filesystem::create_directories(folder);
    const auto pwned = t.dir() / "pwned";
    const std::string want_title = "fix ship #(touch " + pwned.string() + ")";
    // No server yet: a detached session of our own holds the first one.
    auto title = start_session_in_terminal(*r.host, folder.string(),
                                           "  -- fix & ship #(touch " + pwned.string() + ")  ", std::nullopt);
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, want_title);
    ASSERT_TRUE(eventually([&] { return t.recorded_pids().size() == 1; }));
    auto windows = windows_of(t, "tallyhand");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].substr(0, windows[0].rfind('|')), want_title + "|" + folder.string());
    auto first = t.recorded_pids()[0];
    EXPECT_EQ(t.record_of(first), (std::vector<std::string>{folder.string(), "[-n]", "[" + want_title + "]"}));

    // A server and a client: the new window joins the client's session and is
    // what the client now shows. Forked, then untitled (no arguments at all).
    t.new_session("work", {"sleep", "600"});
    ASSERT_TRUE(t.attach_client("work"));
    ASSERT_TRUE(start_session_in_terminal(*r.host, folder.string(), "Two  words", kFork));
    ASSERT_TRUE(eventually([&] { return t.recorded_pids().size() == 2; }));
    EXPECT_EQ(t.line({"display-message", "-p", "-t", t.client_pane(), "#{session_name}:#{window_name}"}),
              "work:Two words");
    ASSERT_TRUE(start_session_in_terminal(*r.host, folder.string(), "", std::nullopt));
    ASSERT_TRUE(eventually([&] { return t.recorded_pids().size() == 3; }));
    std::vector<std::vector<std::string>> records;
    for (auto pid : t.recorded_pids()) records.push_back(t.record_of(pid));
    std::sort(records.begin(), records.end());
    EXPECT_NE(std::find(records.begin(), records.end(),
                        std::vector<std::string>{folder.string(), "[--resume]", "[" + kFork + "]", "[--fork-session]",
                                                 "[-n]", "[Two words]"}),
              records.end());
    EXPECT_NE(std::find(records.begin(), records.end(), std::vector<std::string>{folder.string()}), records.end());
    // Nothing the title held ran as a command.
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

// A native install outside the program's search path: the resume runs the
// Claude Code the session ran; without one the sentence says what is missing.
TEST(TerminalOnTmux, AResumeWithoutClaudeOnThePathRunsTheSessionsOwnProgram) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    auto options = t.options();
    options.claude.reset();
    auto processes = std::make_shared<platform::LinuxProcessControl>();
    platform::TmuxHost host(options, std::make_shared<platform::LinuxLauncher>(), processes);
    const auto folder = t.dir() / "project";
    std::filesystem::create_directories(folder);

    auto missing = resume_session_in_terminal(host, folder.string(), kTmuxId, "Old work");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("claude was not found on the search path"), std::string::npos) << missing.error();

    auto resumed = resume_session_in_terminal(host, folder.string(), kTmuxId, "Old work", t.claude());
    ASSERT_TRUE(resumed) << resumed.error();
    ASSERT_TRUE(eventually([&] { return t.recorded_pids().size() == 1; }));
    EXPECT_EQ(t.record_of(t.recorded_pids()[0]),
              (std::vector<std::string>{folder.string(), "[--resume]", "[" + kTmuxId + "]"}));
}

// On a search path with neither tmux nor claude (a start from a desktop entry
// on a machine without tmux), every road says tmux is missing, in the one
// sentence the pages show: a resume, a new session, and a jump to a running
// session, outside tmux or in a tmux server the program cannot run tmux for.
TEST(TerminalWithoutTmux, EveryRoadNamesTmux) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto pane = t.new_session("work", t.standin());
    std::optional<std::uint32_t> in_tmux;
    ASSERT_TRUE(eventually([&] { return (in_tmux = t.claude_pid_in(pane)).has_value(); }));
    test::TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_symlink("/usr/bin/env", dir / "bin" / "env");
    auto processes = std::make_shared<platform::LinuxProcessControl>();
    platform::TmuxHost host(platform::tmux_options_from_path((dir / "bin").string()),
                            std::make_shared<platform::LinuxLauncher>(), processes);
    const std::string sentence =
        "tmux is not installed. Tallyhand opens and finds Claude Code sessions through tmux on this computer; install "
        "it and try again.";
    auto resumed = resume_session_in_terminal(host, dir.path().string(), kTmuxId, "Old work");
    ASSERT_FALSE(resumed);
    EXPECT_EQ(terminal_error_for_person(resumed.error(), "resume"), sentence) << resumed.error();
    auto started = start_session_in_terminal(host, dir.path().string(), "New work", std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(terminal_error_for_person(started.error(), "start"), sentence) << started.error();
    for (const std::uint32_t pid : {static_cast<std::uint32_t>(::getpid()), *in_tmux}) {
        SCOPED_TRACE(pid);
        std::promise<JumpResult> reply;
        auto answer = reply.get_future();
        jump_worker(JumpRequest{kTmuxId, {"t"}, std::nullopt, std::nullopt, pid, false}, host, *processes,
                    std::move(reply));
        auto jumped = answer.get();
        ASSERT_FALSE(jumped);
        EXPECT_EQ(terminal_error_for_person(jumped.error(), "jump"), sentence) << jumped.error();
    }
}

TEST(TerminalOnTmux, ReopenGroupOpensOneWindowPerSessionAndReportsTheSkipped) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    t.new_session("work", {"sleep", "600"});
    ASSERT_TRUE(t.attach_client("work"));
    Real r(t);
    const auto a = t.dir() / "a", b = t.dir() / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    const std::vector<ReopenEntry> entries{
        {a.string(), kTmuxId, "Alpha"}, {(t.dir() / "deleted").string(), kFork, "Gone"}, {b.string(), kFork, "Beta"}};
    auto skipped = reopen_entries(*r.host, entries,
                                  [](const std::filesystem::path& p) { return std::filesystem::is_directory(p); });
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(skipped->opened, (std::vector<std::string>{kTmuxId, kFork}));
    EXPECT_EQ(skipped->failed,
              (std::vector<ReopenFailure>{{"Gone", "its folder no longer exists: " + (t.dir() / "deleted").string()}}));
    ASSERT_TRUE(eventually([&] { return t.recorded_pids().size() == 2; }));
    // One new session holds the two, in order; the client was moved to it.
    const auto session = t.line({"display-message", "-p", "-t", t.client_pane(), "#{session_name}"});
    EXPECT_NE(session, "work");
    auto windows = windows_of(t, session);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].substr(0, windows[0].rfind('|')), "Alpha|" + a.string());
    EXPECT_EQ(windows[1].substr(0, windows[1].rfind('|')), "Beta|" + b.string());
    std::vector<std::vector<std::string>> records;
    for (auto pid : t.recorded_pids()) records.push_back(t.record_of(pid));
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (std::vector<std::vector<std::string>>{{a.string(), "[--resume]", "[" + kTmuxId + "]"},
                                                              {b.string(), "[--resume]", "[" + kFork + "]"}}));
}

// A native install outside the program's search path, after a restart of the
// program: a kept group reopens as one new tmux session whose windows run the
// Claude Code each session ran, as its closed entry kept it.
TEST(TerminalOnTmux, AKeptGroupWithoutClaudeOnThePathReopensWithTheProgramItsSessionsRan) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    t.new_session("work", {"sleep", "600"});
    ASSERT_TRUE(t.attach_client("work"));
    auto options = t.options();
    options.claude.reset();
    auto processes = std::make_shared<platform::LinuxProcessControl>();
    auto host = std::make_shared<platform::TmuxHost>(options, std::make_shared<platform::LinuxLauncher>(), processes);
    test::TerminalRig rig({}, host, processes);
    const auto a = t.dir() / "a", b = t.dir() / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    rig.ctx->store.with([&](core::SessionStore& store) {
        for (const auto& [folder, id, title] : {std::tuple{a, kTmuxId, "Alpha"}, std::tuple{b, kFork, "Beta"}}) {
            core::ClosedSession c;
            c.id = id;
            c.title = title;
            c.cwd = folder.string();
            c.group = "restart-1";
            c.restart = true;
            c.program = t.claude().string();
            store.closed.push_back(std::move(c));
        }
    });
    auto skipped = reopen_group(*rig.ctx, "restart-1");
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_TRUE(skipped->failed.empty());
    EXPECT_EQ(skipped->opened.size(), 2u);
    ASSERT_TRUE(eventually([&] { return t.recorded_pids().size() == 2; }));
    std::vector<std::vector<std::string>> records;
    for (auto pid : t.recorded_pids()) records.push_back(t.record_of(pid));
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (std::vector<std::vector<std::string>>{{a.string(), "[--resume]", "[" + kTmuxId + "]"},
                                                              {b.string(), "[--resume]", "[" + kFork + "]"}}));
}

// A kept group whose first session's program is gone (and no claude on the
// search path): the other session still reopens, and the first is named with
// the reason; the one that opened leaves the closed list, the other stays.
TEST(TerminalOnTmux, AKeptGroupWhoseFirstSessionCannotStartReopensTheOther) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    t.new_session("work", {"sleep", "600"});
    ASSERT_TRUE(t.attach_client("work"));
    auto options = t.options();
    options.claude.reset();
    auto processes = std::make_shared<platform::LinuxProcessControl>();
    auto host = std::make_shared<platform::TmuxHost>(options, std::make_shared<platform::LinuxLauncher>(), processes);
    test::TerminalRig rig({}, host, processes);
    const auto a = t.dir() / "a", b = t.dir() / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    rig.ctx->store.with([&](core::SessionStore& store) {
        for (const auto& [folder, id, title, program] :
             {std::tuple{a, kTmuxId, "Alpha", (t.dir() / "uninstalled" / "claude").string()},
              std::tuple{b, kFork, "Beta", t.claude().string()}}) {
            core::ClosedSession c;
            c.id = id;
            c.title = title;
            c.cwd = folder.string();
            c.group = "restart-1";
            c.restart = true;
            c.program = program;
            store.closed.push_back(std::move(c));
        }
    });
    auto report = reopen_group(*rig.ctx, "restart-1");
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->opened, std::vector<std::string>{kFork});
    ASSERT_EQ(report->failed.size(), 1u);
    EXPECT_EQ(report->failed[0].title, "Alpha");
    EXPECT_NE(report->failed[0].reason.find("claude was not found on the search path"), std::string::npos)
        << report->failed[0].reason;
    ASSERT_TRUE(eventually([&] { return t.recorded_pids().size() == 1; }));
    EXPECT_EQ(t.record_of(t.recorded_pids().front()),
              (std::vector<std::string>{b.string(), "[--resume]", "[" + kFork + "]"}));
    std::vector<std::string> left;
    for (const auto& c : rig.closed()) left.push_back(c.id);
    EXPECT_EQ(left, std::vector<std::string>{kTmuxId});
}

// Hands every start to this machine's launcher and keeps the words of each.
class TmuxRecordingLauncher final : public platform::Launcher {
public:
    Result<std::uint32_t> spawn_detached(const platform::LaunchRequest& job) override {
        note(job);
        return real_.spawn_detached(job);
    }
    Result<platform::RunOutput> run(const platform::LaunchRequest& job) override {
        note(job);
        return real_.run(job);
    }
    Result<std::unique_ptr<platform::PipedChild>> start_piped(const platform::LaunchRequest& job) override {
        {
            std::lock_guard lk(mu_);
            ++piped_;
        }
        note(job);
        return real_.start_piped(job);
    }
    using platform::Launcher::open_with_desktop;
    Result<void> open_with_desktop(std::string_view target, OpenerEnded ended) override {
        return real_.open_with_desktop(target, std::move(ended));
    }

    // How many started programs had this word among their arguments.
    int with_word(const std::string& word) const {
        std::lock_guard lk(mu_);
        return static_cast<int>(std::count_if(words_.begin(), words_.end(), [&](const auto& args) {
            return std::find(args.begin(), args.end(), word) != args.end();
        }));
    }
    int piped() const {
        std::lock_guard lk(mu_);
        return piped_;
    }

private:
    void note(const platform::LaunchRequest& job) {
        std::lock_guard lk(mu_);
        words_.push_back(job.args);
    }
    platform::LinuxLauncher real_;
    mutable std::mutex mu_;
    std::vector<std::vector<std::string>> words_;
    int piped_ = 0;
};

// Our children named `tmux` that have not been reaped.
int tmux_children() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == "tmux") ++n;
    }
    return n;
}

TEST(TerminalOnTmux, FocusAndTheTerminalInFrontFollowTheClient) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto a = t.new_session("work", t.standin());
    const auto b = t.new_window("work", t.standin());
    auto pa = t.claude_pid_in(a), pb = t.claude_pid_in(b);
    ASSERT_TRUE(pa && pb);
    Real r(t);
    test::TerminalRig rig({}, r.host, r.processes);
    rig.add_session("sa", *pa, "Session A");
    rig.add_session("sb", *pb, "Session B");
    FocusWatcher watcher(rig.ctx, static_cast<std::uint32_t>(::getpid()), rig.publisher());
    // tmux moves the client a moment after the command; a later look sees it.
    auto focus_on = [&](const std::string& id) {
        return eventually([&] {
            watcher.pass();
            return rig.marks().focused == id && rig.marks().here;
        });
    };

    // No client: nothing is in front.
    watcher.pass();
    EXPECT_FALSE(rig.marks().here);
    EXPECT_FALSE(session_in_front(*rig.ctx, "sa", ForegroundReuse::always_sample));

    ASSERT_TRUE(t.attach_client("work"));
    ASSERT_TRUE(focus_on("sa"));
    EXPECT_TRUE(session_in_front(*rig.ctx, "sa", ForegroundReuse::always_sample));
    EXPECT_FALSE(session_in_front(*rig.ctx, "sb", ForegroundReuse::always_sample));
    EXPECT_EQ(rig.ctx->terminal_tables->foreground().value().chain.front(), *pa);

    t.run({"select-window", "-t", b});
    ASSERT_TRUE(eventually([&] { return t.client_pane() == b; }));
    ASSERT_TRUE(focus_on("sb"));
    EXPECT_EQ(rig.published, 2);
    const auto server = static_cast<std::int32_t>(std::stol(t.line({"display-message", "-p", "#{pid}"})));
    auto window_of = [&](const std::string& pane) {
        return std::stoi(t.line({"display-message", "-p", "-t", pane, "#{window_id}"}).substr(1));
    };
    EXPECT_EQ(rig.ctx->terminal_tables->tab_ids(),
              (std::map<std::string, platform::TabRuntimeId>{{"sa", {server, window_of(a)}},
                                                             {"sb", {server, window_of(b)}}}));
    EXPECT_TRUE(session_in_front(*rig.ctx, "sb", ForegroundReuse::always_sample));
    EXPECT_FALSE(session_in_front(*rig.ctx, "sa", ForegroundReuse::always_sample));
}

TEST(TerminalOnTmux, FollowingTheFocusLeavesThePersonsClientTheTargetOfTheirCommands) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto a = t.new_session("work", t.standin());
    const auto b = t.new_window("work", t.standin());
    const auto c = t.new_session("other", t.standin());
    auto pa = t.claude_pid_in(a), pb = t.claude_pid_in(b), pc = t.claude_pid_in(c);
    ASSERT_TRUE(pa && pb && pc);
    // The person's terminal: a real client, attached from a pane of a second
    // server.
    ASSERT_TRUE(t.attach_client("work"));
    const auto tty = t.client_tty();
    const auto person = t.client_name();
    ASSERT_FALSE(person.empty());

    auto launcher = std::make_shared<TmuxRecordingLauncher>();
    auto processes = std::make_shared<platform::LinuxProcessControl>();
    auto host = std::make_shared<platform::TmuxHost>(t.options(), launcher, processes);
    test::TerminalRig rig({}, host, processes);
    rig.add_session("sa", *pa, "Session A");
    rig.add_session("sb", *pb, "Session B");
    rig.add_session("sc", *pc, "Session C");
    FocusWatcher watcher(rig.ctx, static_cast<std::uint32_t>(::getpid()), rig.publisher());
    auto focus_on = [&](const std::string& id) {
        return eventually([&] {
            watcher.pass();
            return rig.marks().focused == id && rig.marks().here;
        });
    };
    // Everything the running program does with the server between the
    // person's key presses: the focus look, the window watch, a jump's search.
    ASSERT_TRUE(focus_on("sa"));
    for (auto pid : {*pa, *pb, *pc}) {
        auto window = host->find_console_window(pid);
        ASSERT_TRUE(window) << window.error().os_text;
        EXPECT_TRUE(host->window_exists(window->handle));
    }

    // The person's own commands, which name no target, still act on their
    // client and its session; no session is attached by anyone but them.
    EXPECT_EQ(t.line({"display-message", "-p", "#{client_name}"}), person);
    EXPECT_EQ(t.line({"new-window", "-d", "-P", "-F", "#{session_name}", "--", "sleep", "600"}), "work");
    EXPECT_EQ(t.line({"list-sessions", "-F", "#{session_name}=#{session_attached}"}), "other=0\nwork=1");
    EXPECT_EQ(t.control_clients(), 0);

    struct Move {
        const char* what;
        std::vector<std::string> command;
        const char* focused;
    } moves[] = {
        {"select-window", {"select-window", "-t", b}, "sb"},
        {"switch-client to another session", {"switch-client", "-c", tty, "-t", "other"}, "sc"},
        {"switch-client back", {"switch-client", "-c", tty, "-t", "work"}, "sb"},
        {"select-window back", {"select-window", "-t", a}, "sa"},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(m.what);
        ASSERT_TRUE(t.run(m.command));
        EXPECT_TRUE(focus_on(m.focused));
    }
    // A selection in a session nobody looks at moves nothing.
    ASSERT_TRUE(t.run({"new-window", "-d", "-t", "other:", "--", "sleep", "600"}));
    ASSERT_TRUE(t.run({"select-window", "-t", "other:1"}));
    for (int i = 0; i < 3; ++i) watcher.pass();
    EXPECT_EQ(rig.marks().focused, "sa");
    EXPECT_TRUE(rig.marks().here);
    EXPECT_EQ(t.line({"display-message", "-p", "#{client_name}"}), person);
    EXPECT_EQ(t.control_clients(), 0);
    EXPECT_EQ(launcher->piped(), 0);

    // The server goes: nothing is in front, and no tmux runs while none
    // listens (the socket file tmux left behind is not a server).
    ASSERT_TRUE(std::filesystem::exists(t.socket_path()));
    ASSERT_TRUE(t.run({"kill-server"}));
    EXPECT_TRUE(eventually([&] {
        watcher.pass();
        return !rig.marks().here;
    }));
    ASSERT_TRUE(eventually([&] { return !t.listening(); }));
    const int asked = launcher->with_word("list-clients");
    for (int i = 0; i < 5; ++i) watcher.pass();
    EXPECT_EQ(launcher->with_word("list-clients"), asked);
    EXPECT_EQ(tmux_children(), 0);
}

TEST(TerminalOnTmux, ASessionInAServerNotFollowedIsToldSo) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto a = t.new_session("work", t.standin());
    ASSERT_TRUE(t.claude_pid_in(a));
    ASSERT_TRUE(t.attach_client("work"));
    // The second server, the one that holds the person's terminal, runs a
    // session of its own.
    const auto outer_pane =
        t.run_outer({"new-window", "-d", "-P", "-F", "#{pane_pid}", "--", "/bin/sh", t.claude().string()});
    ASSERT_TRUE(outer_pane);
    const auto pid = static_cast<std::uint32_t>(std::stoul(*outer_pane));
    ASSERT_TRUE(eventually([&] {
        const auto pids = t.recorded_pids();
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
    }));
    Real r(t);
    auto outcome = jump(r, pid);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "could not reach the session's console: the process runs in a tmux server that is not followed (the "
              "one followed listens on " +
                  t.socket_path().string() + ")");
}
