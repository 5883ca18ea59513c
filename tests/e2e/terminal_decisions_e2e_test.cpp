// Permission prompts of the real Claude Code (run interactively in a tmux
// server of the test's own, permission mode "default") that the person
// decides in the terminal, or that only look decided there:
// - the same command asked for again after it ran: its prompt stays in the
//   program, answerable, through the ticks that look for terminal decisions,
//   and Allow runs it;
// - Esc on a prompt (five times, the same command each time): the prompt
//   leaves the program within a tick or two and the row waits for the person
//   (idle), never showing work that Claude Code is not doing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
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
    std::string ask_to_run(const std::string& command, const std::string& before = {}) {
        EXPECT_TRUE(tmux().type(pane_, "PLEASE_RUN: " + command)) << tmux().screen(pane_);
        std::string id;
        EXPECT_TRUE(test::eventually(
            [&] {
                id = field(test::perm_for(popup().state(), command), "id");
                return !id.empty() && id != before;
            },
            std::chrono::seconds(60)))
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
        const std::string id = ask_to_run(command, previous);
        ASSERT_FALSE(id.empty());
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
        EXPECT_EQ(std::find(seen.begin(), seen.end(), "working"), seen.end()) << "statuses after Esc: " << shown;
        EXPECT_TRUE(program().logged("perm dropped: answered in the terminal perm_id=" + id)) << program().log();
        std::printf("[ figures ] Esc %d: the prompt left and the row waited %.1f s after the key (%s)\n", attempt,
                    took, shown.c_str());
    }
    EXPECT_FALSE(fs::exists(never));
}

}  // namespace
