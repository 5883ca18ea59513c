// Jump, close and the typed session actions as the commands run them, against
// a tmux server of the test's own with a stand-in `claude` in its panes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/commands/session_commands.hpp"
#include "app/terminal/session_jump.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/linux/terminal_linux.hpp"
#include "tests/app/terminal_rig.hpp"
#include "tests/support/linux/tmux_fixture.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::eventually;
using tallyhand::test::TmuxFixture;

namespace {

const std::string kA = "aaaaaaaa-0000-0000-0000-00000000000a";
const std::string kB = "bbbbbbbb-0000-0000-0000-00000000000b";
const std::string kC = "cccccccc-0000-0000-0000-00000000000c";

// A stand-in Claude Code: a copy of the system shell named `claude` (so the
// process table names it so) running a loop that answers every line it reads,
// so typed text shows twice: echoed, then answered.
struct Standin {
    // copy_file is called without an overwrite option, so it throws if the target exists: one
    // directory holds one Standin. The folder must be created before either file is put in it.
    explicit Standin(const std::filesystem::path& dir) : path(dir / "cli" / "claude"), script(dir / "cli" / "loop.sh") {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file("/bin/sh", path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        // The file holds a literal backslash-n for printf to expand. `IFS=` and `-r` keep leading
        // blanks and backslashes, so an answer repeats the line exactly. The script is passed to
        // the copied shell as an argument, so it needs no execute permission.
        std::ofstream(script) << "while IFS= read -r l; do printf 'got:%s\\n' \"$l\"; done\n";
    }
    std::vector<std::string> command() const { return {path.string(), script.string()}; }
    // The same command as shell text, for a pane whose shell runs it with `-c`. The single quotes
    // keep blanks in the paths intact but would break on a path that itself contains a single
    // quote.
    std::string line() const { return "'" + path.string() + "' '" + script.string() + "'"; }
    std::filesystem::path path;
    std::filesystem::path script;
};

// Member order matters here: `claude` needs the directory of `t`, and `host` needs the options of
// `t` as well as `processes`. `rig` is declared last, so it is destroyed first, while the tmux
// fixture it works against still exists.
struct TmuxRig {
    TmuxFixture t;
    Standin claude{t.dir()};
    std::shared_ptr<platform::LinuxProcessControl> processes = std::make_shared<platform::LinuxProcessControl>();
    std::shared_ptr<platform::TmuxHost> host =
        std::make_shared<platform::TmuxHost>(t.options(), std::make_shared<platform::LinuxLauncher>(), processes);
    std::unique_ptr<test::TerminalRig> rig;

    TmuxRig() { rig = std::make_unique<test::TerminalRig>(Environment{}, host, processes); }

    // The pid of the stand-in in `pane` (the pane's process or its child).
    std::optional<std::uint32_t> claude_in(const std::string& pane) {
        // Polls, because a fresh pane may not yet have its `claude` process. The result stays
        // empty if none appears before `eventually` gives up, so callers check it before
        // dereferencing.
        std::optional<std::uint32_t> found;
        eventually([&] {
            const auto root = t.pane_pid(pane);
            for (std::uint32_t pid : {root}) {
                auto e = processes->info(pid);
                if (e && e->name == "claude") found = pid;
            }
            if (!found) {
                auto table = processes->list();
                if (table) {
                    for (const auto& e : *table)
                        if (e.parent_pid == root && e.name == "claude") found = e.pid;
                }
            }
            return found.has_value();
        });
        return found;
    }
    // `-a` lists the panes of every session on the server, so a pane id missing here is gone
    // altogether, not just in another session. Empty output gives an empty list.
    std::vector<std::string> panes() {
        std::vector<std::string> out;
        std::istringstream in(t.line({"list-panes", "-a", "-F", "#{pane_id}"}));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

}  // namespace

TEST(SessionCommandsOnTmux, JumpSelectsTheSessionsWindowAndPane) {
    TmuxRig r;
    ASSERT_TRUE(r.t.available());
    const auto a = r.t.new_session("work", r.claude.command());
    const auto b = r.t.new_window("work", r.claude.command());
    auto pa = r.claude_in(a), pb = r.claude_in(b);
    ASSERT_TRUE(pa && pb) << r.t.line({"list-panes", "-a", "-F", "#{pane_id} #{pane_pid} #{pane_dead}"});
    r.rig->add_session(kA, *pa, "Alpha", r.t.dir().string());
    r.rig->add_session(kB, *pb, "Beta", r.t.dir().string());
    ASSERT_TRUE(r.t.attach_client("work"));
    // Each step asks for a different pane than the one before, so the second and third jumps pass
    // only if the client really moves.
    for (auto [id, pane] : {std::pair{kB, b}, std::pair{kA, a}, std::pair{kB, b}}) {
        auto outcome = jump_to_session(*r.rig->ctx, id);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, JumpOutcome::focused);
        EXPECT_EQ(r.t.client_pane(), pane);
    }
}

TEST(SessionCommandsOnTmux, ActionsTypeTheirTextIntoThePane) {
    TmuxRig r;
    ASSERT_TRUE(r.t.available());
    const auto pane = r.t.new_session("work", r.claude.command());
    auto pid = r.claude_in(pane);
    ASSERT_TRUE(pid);
    r.rig->add_session(kA, *pid, "Alpha", r.t.dir().string());
    for (const auto& [action, text] : {std::pair{"compact", "/compact"}, std::pair{"clear", "/clear"},
                                       std::pair{"wake", "(keep-alive: reply OK)"}}) {
        auto answer = run_session_action(*r.rig->ctx, action, kA);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, "typed");
        EXPECT_TRUE(eventually([&] { return r.t.capture(pane).find(std::string("got:") + text) != std::string::npos; }))
            << r.t.capture(pane);
    }
    // The wake marked the session before it typed.
    auto marks = r.rig->marks();
    EXPECT_TRUE(marks.marks.count(kA));
}

// Closing ends the stand-in; directly under tmux (or under a shell directly
// under tmux) its window goes with it, under anything else the window stays.
TEST(SessionCommandsOnTmux, CloseEndsTheProcessAndTheWindowItHeld) {
    TmuxRig r;
    ASSERT_TRUE(r.t.available());
    const auto alone = r.t.new_session("work", r.claude.command());
    const auto in_bash = r.t.new_window("work", {"/bin/bash", "-c", r.claude.line() + "; echo after"});
    const auto keeper = r.t.new_window("work", {"/bin/sh", "-c", r.claude.line() + "; exec sleep 600"});
    auto pa = r.claude_in(alone), pb = r.claude_in(in_bash), pc = r.claude_in(keeper);
    ASSERT_TRUE(pa && pb && pc);
    // Read now because the pane will no longer exist when the shell's end is checked below.
    const std::uint32_t bash_pid = r.t.pane_pid(in_bash);
    r.rig->add_session(kA, *pa, "Alpha", r.t.dir().string());
    r.rig->add_session(kB, *pb, "Beta", r.t.dir().string());
    r.rig->add_session(kC, *pc, "Gamma", r.t.dir().string());

    struct Case {
        std::string id;
        std::uint32_t pid;
        std::string pane;
        CloseOutcome outcome;
        bool pane_goes;
    } cases[] = {
        {kA, *pa, alone, CloseOutcome::window, true},
        {kB, *pb, in_bash, CloseOutcome::window, true},
        {kC, *pc, keeper, CloseOutcome::session_only, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto outcome = close_session_body(*r.rig->ctx, c.id);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, c.outcome);
        EXPECT_TRUE(eventually([&] { return r.processes->has_exited(c.pid); }));
        // `gone` is false when the wait runs out. A pane that should close gets up to 5000 ms; for
        // the keeper, the full 500 ms must pass with the pane still listed, which keeps the
        // negative check short.
        const bool gone = eventually(
            [&] {
                auto p = r.panes();
                return std::find(p.begin(), p.end(), c.pane) == p.end();
            },
            std::chrono::milliseconds(c.pane_goes ? 5000 : 500));
        EXPECT_EQ(gone, c.pane_goes);
        // The row moved to Recently closed.
        r.rig->ctx->store.see([&](const core::SessionStore& store) {
            // Both halves are needed: the id must leave the running sessions and also turn up
            // among the closed ones, so a row that was merely dropped fails.
            EXPECT_FALSE(store.sessions.count(c.id));
            EXPECT_TRUE(std::any_of(store.closed.begin(), store.closed.end(),
                                    [&](const core::ClosedSession& s) { return s.id == c.id; }));
        });
    }
    // One look is enough, since the loop has already waited for this shell's pane to disappear.
    EXPECT_TRUE(r.processes->has_exited(bash_pid)) << "the shell under tmux was ended with the session";
    // Closing again: nothing runs any more.
    auto again = close_session_body(*r.rig->ctx, kA);
    // A repeated close counts as a success with its own outcome, not an error, even though the id
    // has already left the running sessions.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, CloseOutcome::already_gone);
}
