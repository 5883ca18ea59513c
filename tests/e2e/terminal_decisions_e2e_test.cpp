// Permission prompts of the real Claude Code (run interactively in a tmux
// server of the test's own, permission mode "default") that the person
// decides in the terminal, or that only look decided there:
// - the same command asked for again after it ran: its prompt stays in the
//   program, answerable, through the ticks that look for terminal decisions,
//   and Allow runs it;
// - Esc on a prompt (five times, the same command each time, the first after
//   a turn long enough for a tick to read the registry saying busy): the
//   prompt leaves the program at once and the row waits for the person
//   (idle), never showing work that Claude Code is not doing;
// - what settles a prompt, one session per case: a prompt leaves the page
//   only once Claude Code has stopped waiting for it (Esc, Yes in the terminal
//   on a quick command and on one that runs 40 s, the session's end), and
//   stays answerable through what says nothing of it (the session's Stop and
//   next prompt while a background agent waits, a message typed while the
//   dialog is open);
// - a brisk Yes in the terminal, 0.1 s and 0.4 s after the dialog showed,
//   while the program was held back from picking the request up: the prompt
//   leaves the page within 3 s of the key, the row works, and an Allow from
//   the page afterwards is told it was answered in the terminal;
// - the row leaves "working" within about a second of Claude Code's own idle
//   at the end of a 15 s turn that a maintenance tick read as busy.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "app/asks/prompts.hpp"
#include "tests/e2e/interactive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;

// A text field of a state entry; `missing` when there is no entry.
std::string field(const json::Value& entry, const char* key, const char* missing = "") {
    return entry.is_object() ? entry.value(key, std::string(missing)) : std::string(missing);
}

class TerminalDecisions : public test::InteractiveTest {
protected:
    // Claude Code with our permission hook in manual permission mode, in a
    // pane of its own, at its prompt; the program watching.
    void open_session(const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(prepare(name, /*permission_hook=*/true));
        project_ = folders().project(name + "-project");
        auto settings = core::read_settings(test::real_disk, folders().claude() / "settings.json");
        ASSERT_TRUE(settings.ok());
        (*settings)["permissions"]["defaultMode"] = "default";
        ASSERT_TRUE(core::write_settings(folders().claude() / "settings.json", *settings, std::nullopt).ok());
        ASSERT_NO_FATAL_FAILURE(start());
        pane_ = tmux().new_window(claude_command(project_));
        ASSERT_TRUE(tmux().claude_ready(pane_)) << tmux().screen(pane_);
    }
    // Asks Claude Code to run `command` and waits for its prompt in the
    // program, one other than `before`; its id.
    std::string ask_to_run(const std::string& command, const std::string& before = {}, const std::string& lead = {}) {
        EXPECT_TRUE(tmux().type(pane_, lead + "PLEASE_RUN: " + command)) << tmux().screen(pane_);
        std::string id;
        EXPECT_TRUE(test::eventually(
            [&] {
                id = field(test::perm_for(popup().state(), command), "id");
                return !id.empty() && id != before;
            },
            std::chrono::seconds(120)))
            << popup().state().dump() << tmux().screen(pane_) << program().log();
        return id;
    }
    std::string status() { return field(test::row_in(popup().state(), project_), "status", "gone"); }

    fs::path project_;
    std::string pane_;
};

std::size_t lines_in(const fs::path& p) {
    const std::string text = test::slurp(p);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(TerminalDecisions, ARepeatedCommandsPromptStaysAnswerable) {
    ASSERT_NO_FATAL_FAILURE(open_session("decisions_repeat"));
    const fs::path count = project_ / "count";
    const std::string command = "echo ran >> " + count.string();
    std::string previous;
    for (std::size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string id = ask_to_run(command, previous);
        ASSERT_FALSE(id.empty());
        previous = id;
        if (run == 2) {
            // The transcript now holds the first run with its result and the
            // second use of the same command: the ticks that look for prompts
            // decided in the terminal pass over this one, twice.
            const auto asked = std::chrono::steady_clock::now();
            ASSERT_TRUE(test::eventually([&] { return program().ticks("perm ingested perm_id=" + id) >= 2u; },
                                         std::chrono::seconds(60)))
                << program().log();
            EXPECT_EQ(field(test::perm_for(popup().state(), command), "id"), id)
                << popup().state().dump() << program().log();
            EXPECT_EQ(program().log().find("answered in the terminal perm_id=" + id), std::string::npos)
                << program().log();
            EXPECT_EQ(status(), "attention");
            std::printf("[ figures ] the repeated command's prompt was still open %.1f s and two ticks after it came\n",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
        }
        // Allowed from the page, it runs.
        auto allowed = popup().invoke("answer_perm", {{"permId", id}, {"decision", "allow"}});
        EXPECT_TRUE(allowed.value("ok", false)) << allowed.dump();
        EXPECT_TRUE(test::eventually([&] { return lines_in(count) == run; }, std::chrono::seconds(60)))
            << test::slurp(count) << tmux().screen(pane_) << program().log();
    }
}

TEST_F(TerminalDecisions, EscOnAPromptLeavesTheRowWaitingNeverWorking) {
    ASSERT_NO_FATAL_FAILURE(open_session("decisions_esc"));
    const fs::path never = project_ / "never";
    const std::string command = "echo refused >> " + never.string();
    std::string previous;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE("Esc " + std::to_string(attempt));
        // The first answer comes after a tick has read Claude Code's
        // registry saying the session is busy: that report is older than
        // the Esc, and must not make the row work once the prompt has left.
        const std::size_t before_turn = program().ticks().value_or(0);
        const std::string id = ask_to_run(command, previous, attempt == 1 ? "PLEASE_WAIT: 12000 " : "");
        ASSERT_FALSE(id.empty());
        if (attempt == 1) {
            ASSERT_GT(program().ticks().value_or(0), before_turn);
        }
        previous = id;
        // Now at once, now after a tick has looked at the open prompt (and
        // Claude Code has perhaps told of it as well).
        if (attempt % 2 == 0) {
            ASSERT_TRUE(test::eventually([&] { return program().ticks("perm ingested perm_id=" + id) >= 1u; },
                                         std::chrono::seconds(60)))
                << program().log();
        }
        ASSERT_EQ(status(), "attention");
        ASSERT_TRUE(tmux().keys(pane_, "Escape")) << tmux().screen(pane_);
        const auto pressed = std::chrono::steady_clock::now();
        const std::size_t at_esc = program().ticks().value_or(0);

        // Watched until a tick after the one that took the prompt away: the
        // row waits for the person all along, and works at no moment.
        std::optional<std::size_t> settled;  // the ticks logged when it was
        std::vector<std::string> seen;
        double took = 0;
        for (;;) {
            const std::size_t ticks = program().ticks().value_or(0);
            const json::Value state = popup().state();
            const std::string now = field(test::row_in(state, project_), "status", "gone");
            if (seen.empty() || seen.back() != now) seen.push_back(now);
            const bool waits = now == "idle" || now == "waiting";
            if (!settled && waits && test::perm_for(state, command).is_null()) {
                settled = ticks;
                took = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
            }
            if (settled && !waits) ADD_FAILURE() << "the row went " << now << " after it settled";
            if (settled && ticks > *settled) break;
            // A tick that began before the Esc reached the transcript cannot
            // see it: the next one must.
            if (!settled && ticks >= at_esc + 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::string shown;
        for (const auto& s : seen) shown += s + " ";
        EXPECT_TRUE(settled.has_value()) << "statuses after Esc: " << shown << "\n"
                                         << popup().state().dump() << program().log();
        EXPECT_EQ(std::find(seen.begin(), seen.end(), "working"), seen.end()) << "statuses after Esc: " << shown << "\n"
                                                                              << program().log();
        // Claude Code ends the waiting hook on Esc and writes the refusal after the hook asked:
        // whichever the program sees first takes the prompt away, never a guess.
        EXPECT_TRUE(program().logged("perm dropped: its hook ended perm_id=" + id) ||
                    program().logged("perm dropped: answered in the terminal perm_id=" + id))
            << program().log();
        std::printf("[ figures ] Esc %d: the prompt left and the row waited %.1f s after the key (%s)\n", attempt,
                    took, shown.c_str());
    }
    EXPECT_FALSE(fs::exists(never));
}

// One Claude Code session per case beside one run of the program.
class PromptsLeave : public test::InteractiveTest {
protected:
    using Clock = std::chrono::steady_clock;

    struct Session {
        fs::path project;
        std::string pane;
    };

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(prepare("prompts_leave", /*permission_hook=*/true));
        auto settings = core::read_settings(test::real_disk, folders().claude() / "settings.json");
        ASSERT_TRUE(settings.ok());
        (*settings)["permissions"]["defaultMode"] = "default";
        ASSERT_TRUE(core::write_settings(folders().claude() / "settings.json", *settings, std::nullopt).ok());
        ASSERT_NO_FATAL_FAILURE(start());
    }

    // Claude Code in `project` (trusted before any Claude Code ran: each
    // writes its configuration back as it goes, over a later entry) and a
    // pane of its own, at its prompt.
    Session open(const fs::path& project) {
        Session s{project, {}};
        s.pane = tmux().new_window(claude_command(s.project));
        EXPECT_TRUE(tmux().claude_ready(s.pane)) << tmux().screen(s.pane);
        return s;
    }
    json::Value row(const Session& s) { return test::row_in(popup().state(), s.project); }
    std::string status(const Session& s) { return field(row(s), "status", "gone"); }
    // The id of the prompt for `command` on the page; empty when none.
    std::string prompt_for(const std::string& command) { return field(test::perm_for(popup().state(), command), "id"); }
    bool prompt_shows(const std::string& command) { return !prompt_for(command).empty(); }
    // Waits until the prompt for each command is on the page.
    bool prompts_come(const Session& s, const std::vector<std::string>& commands) {
        const bool came = test::eventually(
            [&] {
                return std::all_of(commands.begin(), commands.end(),
                                   [&](const std::string& c) { return prompt_shows(c); });
            },
            std::chrono::seconds(90));
        // The whole answer: a connection that failed says why.
        EXPECT_TRUE(came) << popup().invoke("get_state").dump() << tmux().screen(s.pane) << program().log();
        return came;
    }
    // The session's next hook event that starts work (a prompt of its own, or
    // Claude Code's note that an agent finished) has reached the row: it
    // started work after `after` (Unix ms).
    bool work_started_after(const Session& s, std::uint64_t after) {
        return test::eventually(
            [&] {
                const json::Value r = row(s);
                return r.is_object() && r.value("workStartedMs", std::uint64_t{0}) > after;
            },
            std::chrono::seconds(60));
    }
    // A maintenance tick has run since this call: the look at transcripts for
    // terminal decisions with it, and many looks at the open prompts.
    bool a_tick_passes() {
        const std::size_t now = program().ticks().value_or(0);
        return test::eventually([&] { return program().ticks().value_or(0) > now; }, std::chrono::seconds(60));
    }
    // Toasts that said the session needs the person other than its prompts'
    // own (Claude Code's notification of a dialog raises one only for a row
    // that did not already show it).
    std::size_t other_needs_you_toasts(const std::string& session_id) {
        std::istringstream lines(test::slurp(folders().data() / "notifier-calls.jsonl"));
        std::size_t n = 0;
        for (std::string line; std::getline(lines, line);)
            if (auto t = json::parse(line);
                t && t->value("kind", "") == "attention" && t->value("sessionId", "") == session_id)
                ++n;
        return n;
    }
    // The program stopped until the end of the scope (and so on every way out).
    struct Held {
        explicit Held(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
        ~Held() { resume(); }
        void resume() {
            if (pid > 0) ::kill(pid, SIGCONT);
            pid = 0;
        }
        pid_t pid;
    };
    // The one request a hook holds in the program's folder; empty when none
    // or more.
    std::string waiting_request() {
        std::vector<std::string> ids;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folders().data() / "perms", ec))
            if (e.path().extension() == ".json") ids.push_back(e.path().stem().string());
        return ids.size() == 1 ? ids[0] : std::string();
    }
    // Yes in the terminal `after` the dialog showed, while the program cannot
    // pick the request up yet: once it does, the prompt must leave within
    // `within` of the key with the row working, and a later Allow from the
    // page must be told that the terminal answered it.
    void yes_before_the_pick_up(const Session& s, const std::string& directive, const std::string& command,
                                std::chrono::milliseconds after, std::chrono::milliseconds within) {
        const std::string dialog = "Do you want to proceed?";
        std::string id;
        Clock::time_point pressed;
        {
            Held held(program().pid());
            ASSERT_TRUE(tmux().type(s.pane, directive)) << tmux().screen(s.pane);
            ASSERT_TRUE(test::eventually([&] { return tmux().shows(s.pane, dialog); }, std::chrono::seconds(60)))
                << tmux().screen(s.pane);
            const auto shown = Clock::now();
            std::this_thread::sleep_until(shown + after);  // the person's own pace, not a wait for anything
            // Claude Code takes no key in the dialog's first moments: a key it
            // did not take is pressed again.
            bool closed = false;
            for (int tries = 0; tries < 10 && !closed; ++tries) {
                pressed = Clock::now();
                tmux().press(s.pane, "Enter");
                closed =
                    test::eventually([&] { return !tmux().shows(s.pane, dialog); }, std::chrono::milliseconds(300));
            }
            ASSERT_TRUE(closed) << tmux().screen(s.pane);
            std::printf("[ figures ] the key that closed the dialog went %.2f s after it showed\n",
                        std::chrono::duration<double>(pressed - shown).count());
            // Yes leaves the hook waiting, its request in the folder.
            ASSERT_TRUE(test::eventually([&] { return !(id = waiting_request()).empty(); }, std::chrono::seconds(10)))
                << tmux().screen(s.pane);
        }
        ASSERT_NO_FATAL_FAILURE(reopen_popup());
        std::string shown;
        const bool left = test::eventually(
            [&] {
                shown = status(s);
                return program().logged("perm dropped: answered in the terminal perm_id=" + id) &&
                       !prompt_shows(command) && shown == "working";
            },
            within - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed));
        const double took = seconds_since(pressed);
        EXPECT_TRUE(left) << "after " << took << " s the row is " << shown << "\n"
                          << popup().state().dump() << tmux().screen(s.pane) << program().log();
        std::printf("[ figures ] the prompt left %.1f s after the key, the row %s\n", took, shown.c_str());

        // An Allow for it from the page now: told, and nothing reports success.
        auto late = popup().invoke("answer_perm", {{"permId", id}, {"decision", "allow"}});
        EXPECT_FALSE(late.value("ok", true)) << late.dump();
        EXPECT_EQ(late.value("error", ""), std::string(app::kPermAnsweredInTerminal)) << late.dump();
        EXPECT_FALSE(program().logged("perm answered perm_id=" + id)) << program().log();
    }
    bool allow(const std::string& command) {
        auto answered = popup().invoke("answer_perm", {{"permId", prompt_for(command)}, {"decision", "allow"}});
        return answered.value("ok", false);
    }
    static std::uint64_t unix_ms() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }
    static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
    // Answers the session's dialog with `key` as a person does, once it shows
    // (Claude Code lets no key answer a dialog in its first moments, so a key
    // it did not take is pressed again); `pressed`: when the key that closed
    // the dialog went.
    bool answer_in_terminal(const Session& s, const std::string& key, Clock::time_point& pressed) {
        const std::string dialog = "Do you want to proceed?";
        if (!test::eventually([&] { return tmux().shows(s.pane, dialog); }, std::chrono::seconds(30))) return false;
        for (int tries = 0; tries < 5; ++tries) {
            pressed = Clock::now();
            if (!tmux().keys(s.pane, key)) continue;
            if (test::eventually([&] { return !tmux().shows(s.pane, dialog); }, std::chrono::seconds(2))) return true;
        }
        return false;
    }
};

// Each case brings one or two prompts to the page, does what the person does,
// and then either the last prompt stays answerable (Allow from the page runs
// its command) or it leaves the page within its limit of the key, with the
// row showing what the session does.
TEST_F(PromptsLeave, OnlyWhenClaudeCodeStoppedWaitingForIt) {
    struct Case {
        const char* what;
        // Typed to the session: a command for itself, or an agent per command.
        bool agents;
        std::vector<std::string> commands;
        // What the person does once the prompts are on the page, setting
        // when they did it; false: it could not be done.
        std::function<bool(const Session&, const std::vector<std::string>&, Clock::time_point&)> act;
        // Stays: the last prompt is still answerable after the act and a
        // tick, and the row says "attention". Leaves: within `within` of the
        // act, with the row in one of `rows` ("gone": no row).
        bool stays;
        std::chrono::milliseconds within{0};
        std::set<std::string> rows;
    };
    const auto marks = [&](const std::string& name) { return (folders().root / name).string(); };
    auto key = [&](const char* k) {
        return [this, k](const Session& s, const std::vector<std::string>&, Clock::time_point& pressed) {
            return answer_in_terminal(s, k, pressed);
        };
    };
    const Case cases[] = {
        {"two background agents, the first allowed from the page",
         true,
         {"touch " + marks("agent-1"), "touch " + marks("agent-2")},
         [&](const Session& s, const std::vector<std::string>& commands, Clock::time_point&) {
             const std::uint64_t allowed_at = unix_ms();
             if (!allow(commands[0])) return false;
             // The first agent runs its command and finishes; Claude Code
             // tells the session, which starts a turn of its own and stops.
             return test::eventually([&] { return fs::exists(marks("agent-1")); }, std::chrono::seconds(60)) &&
                    work_started_after(s, allowed_at);
         },
         true},
        {"a message typed to the session while its prompt is open",
         false,
         {"touch " + marks("typed-ahead")},
         [&](const Session& s, const std::vector<std::string>&, Clock::time_point&) {
             const std::uint64_t typed_at = unix_ms();
             // Claude Code queues the message behind its dialog, with a prompt event.
             return tmux().keys(s.pane, "-l " + core::sh_quote("and then say hello")) && tmux().keys(s.pane, "Enter") &&
                    work_started_after(s, typed_at);
         },
         true},
        {"Esc in the terminal",
         false,
         {"touch " + marks("never")},
         key("Escape"),
         false,
         std::chrono::seconds(3),
         {"idle", "waiting"}},
        {"Yes in the terminal on a quick command",
         false,
         {"touch " + marks("quick")},
         key("Enter"),
         false,
         std::chrono::seconds(3),
         {"working", "idle", "waiting"}},
        {"Yes in the terminal on a command that runs 40 s",
         false,
         {"timeout 40 tail -f /dev/null; touch " + marks("slow")},
         key("Enter"),
         false,
         std::chrono::seconds(3),
         {"working"}},
        {"the session ends",
         false,
         {"touch " + marks("ended")},
         [&](const Session& s, const std::vector<std::string>&, Clock::time_point& ended) {
             ended = Clock::now();
             tmux().kill_window(tmux().window_of(s.pane));
             return true;
         },
         false,
         std::chrono::seconds(5),
         {"dead", "gone"}},
    };
    std::vector<fs::path> projects;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        projects.push_back(folders().project("leave-" + std::to_string(i)));
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Session s = open(projects[n++]);
        std::string directive = "PLEASE_RUN: " + c.commands[0];
        if (c.agents) {
            json::Value list = json::Value::array();
            for (const auto& command : c.commands) list.push_back(command);
            directive = "PLEASE_AGENTS: " + list.dump();
        }
        ASSERT_TRUE(tmux().type(s.pane, directive)) << tmux().screen(s.pane);
        if (!prompts_come(s, c.commands)) continue;
        const std::string& last = c.commands.back();
        const std::string id = prompt_for(last);

        auto acted = Clock::now();
        ASSERT_TRUE(c.act(s, c.commands, acted)) << tmux().screen(s.pane) << popup().state().dump() << program().log();
        if (c.stays) {
            ASSERT_TRUE(a_tick_passes()) << program().log();
            const bool stayed = prompt_for(last) == id;
            EXPECT_TRUE(stayed) << popup().state().dump() << tmux().screen(s.pane) << program().log();
            EXPECT_EQ(status(s), "attention") << popup().state().dump();
            EXPECT_EQ(other_needs_you_toasts(field(row(s), "id")), 0u)
                << test::slurp(folders().data() / "notifier-calls.jsonl");
            std::printf("[ figures ] %s: %.1f s after the act and a tick the prompt %s and the row showed %s\n", c.what,
                        seconds_since(acted), stayed ? "was still there" : "had left", status(s).c_str());
            if (stayed) {
                // Still answerable: Allow from the page runs it.
                EXPECT_TRUE(allow(last)) << popup().state().dump();
                const fs::path mark = last.substr(last.rfind(' ') + 1);
                EXPECT_TRUE(test::eventually([&] { return fs::exists(mark); }, std::chrono::seconds(60)))
                    << tmux().screen(s.pane) << program().log();
            }
        } else {
            std::string shown;
            const bool left = test::eventually(
                [&] {
                    shown = status(s);
                    return !prompt_shows(last) && c.rows.count(shown) > 0;
                },
                c.within);
            const double took = seconds_since(acted);
            EXPECT_TRUE(left) << "after " << took << " s the row is " << shown << "\n"
                              << popup().state().dump() << tmux().screen(s.pane) << program().log();
            std::printf("[ figures ] %s: %.1f s after the key the prompt %s and the row showed %s\n", c.what, took,
                        prompt_shows(last) ? "was still there" : "had left", shown.c_str());
        }
        tmux().kill_window(tmux().window_of(s.pane));
    }
    EXPECT_FALSE(fs::exists(marks("never")));
}

// A brisk Yes in the terminal, 0.1 s and 0.4 s after the dialog showed, while
// the program is held stopped so that it picks the request up only after the
// key. A run of the program of its own: the page connection the test holds
// reads nothing while the program is stopped or the test waits on the
// terminal, so it is opened afresh after each hold.
TEST_F(PromptsLeave, ABriskYesBeforeThePickUpLeavesTheRowWorking) {
    const struct {
        const char* what;
        const char* mark;
        std::chrono::milliseconds after;
    } cases[] = {
        {"Yes 0.1 s after the dialog", "brisk-1", std::chrono::milliseconds(100)},
        {"Yes 0.4 s after the dialog", "brisk-4", std::chrono::milliseconds(400)},
    };
    std::vector<fs::path> projects;
    for (const auto& c : cases) projects.push_back(folders().project(c.mark));
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Session s = open(projects[n++]);
        const std::string command = "timeout 20 tail -f /dev/null; touch " + (folders().root / c.mark).string();
        ASSERT_NO_FATAL_FAILURE(
            yes_before_the_pick_up(s, "PLEASE_RUN: " + command, command, c.after, std::chrono::seconds(3)));
        tmux().kill_window(tmux().window_of(s.pane));
    }
}

// A turn of 15 s that a maintenance tick reads as busy in Claude Code's
// registry: the row says "working" while the turn runs, and leaves it within
// about a second of Claude Code's own idle (its Stop), not at the next tick.
TEST_F(PromptsLeave, TheRowLeavesWorkingWithClaudeCodesIdle) {
    const Session s = open(folders().project("turn"));
    // Claude Code's registry entry of the session.
    fs::path entry;
    ASSERT_TRUE(test::eventually(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(folders().claude() / "sessions", ec)) {
                auto doc = json::parse(test::slurp(e.path()));
                if (doc && doc->is_object() && doc->value("cwd", "") == s.project.string()) entry = e.path();
            }
            return !entry.empty();
        },
        std::chrono::seconds(30)));
    const auto says = [&] {
        auto doc = json::parse(test::slurp(entry));
        return doc && doc->is_object() ? doc->value("status", "") : std::string();
    };
    bool measured = false;
    for (int turn = 1; turn <= 3 && !measured; ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        // Begun just after a tick ended, the turn has the next one inside it;
        // whether it had is checked below, and a turn without one is run again.
        const std::size_t before = program().ticks().value_or(0);
        ASSERT_TRUE(test::eventually([&] { return program().ticks().value_or(0) > before; }, std::chrono::seconds(30)));
        ASSERT_TRUE(tmux().type(s.pane, "PLEASE_WAIT: 15000 take your time")) << tmux().screen(s.pane);
        ASSERT_TRUE(test::eventually([&] { return says() == "busy"; }, std::chrono::seconds(30))) << test::slurp(entry);
        const std::size_t at_busy = program().ticks().value_or(0);
        EXPECT_TRUE(test::eventually([&] { return status(s) == "working"; }, std::chrono::seconds(2)))
            << popup().state().dump();
        ASSERT_TRUE(test::eventually([&] { return says() == "idle"; }, std::chrono::seconds(60))) << test::slurp(entry);
        const auto idle = Clock::now();
        const bool tick_inside = program().ticks().value_or(0) > at_busy;
        std::string shown;
        const bool followed =
            test::eventually([&] { return (shown = status(s)) != "working"; }, std::chrono::seconds(12));
        const double took = seconds_since(idle);
        if (!tick_inside) {
            std::printf("[ figures ] turn %d had no tick inside it; run again\n", turn);
            continue;
        }
        measured = true;
        EXPECT_TRUE(followed && took <= 1.5) << "the row said working " << took << " s after Claude Code's idle\n"
                                             << popup().state().dump() << program().log();
        EXPECT_EQ(shown, "idle");
        std::printf("[ figures ] the row left working %.2f s after Claude Code's idle\n", took);
    }
    EXPECT_TRUE(measured) << "no turn had a tick inside it";
}

}  // namespace
