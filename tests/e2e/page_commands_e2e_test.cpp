// The application's commands as the popup calls them on the real program:
// over the popup's page connection, against the program's own data folder
// and a Claude Code folder of fixture files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/claude_run.hpp"
#include "tests/e2e/page_client.hpp"
#include "tests/e2e/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;
using std::chrono::seconds;

// A scratch folder with the program's data folder and a Claude Code folder.
struct CommandsScratch {
    explicit CommandsScratch(const std::string& name)
        : root(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(root);
        fs::create_directories(data());
        fs::create_directories(claude() / "projects");
        // Past the first-run steps, as a returning user is.
        std::ofstream(data() / "settings.json") << R"({"onboardingDone": true})";
    }
    ~CommandsScratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path data() const { return root / "data"; }
    fs::path claude() const { return root / "claude"; }
    fs::path root;
};

// The real program on the scratch folders.
struct CommandsProgram : test::ProgramRun {
    // A later start of the same test writes to an output file of its own: the
    // earlier start's printed address must never be read as the new one's.
    explicit CommandsProgram(const CommandsScratch& s, const std::string& out = "tallyhand.out")
        : ProgramRun(s.root / out, env(s)) {}
    static test::ProgramEnv env(const CommandsScratch& s) {
        auto e = test::program_env(s.root, s.data());
        e.insert(e.end(), {{"TALLYHAND_CLAUDE_DIR", s.claude().string()}, {"TALLYHAND_FAKE_NOTIFIER", "1"}});
        return e;
    }
};

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// One transcript of Claude Code's: the user's prompts in `cwd`.
void transcript(const fs::path& claude, const std::string& id, const std::string& cwd,
                const std::vector<std::string>& prompts, fs::file_time_type when) {
    std::string text;
    for (const auto& p : prompts)
        text += json::compact(
                    json::Value{{"type", "user"}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", p}}}}) +
                "\n";
    const fs::path file = claude / "projects" / ("-w-" + fs::path(cwd).filename().string()) / (id + ".jsonl");
    write_file(file, text);
    fs::last_write_time(file, when);
}

// A hook event in the spool, as the hook script leaves it.
void spooled(const fs::path& data, const std::string& name, const std::string& kind, const json::Value& payload,
             std::optional<pid_t> claude_pid = std::nullopt) {
    json::Value event{{"event", kind}, {"payload", payload}};
    if (claude_pid) event["extra"] = {{"claudePid", *claude_pid}};
    write_file(data / "spool" / (name + ".json"), json::compact(event));
}

// A long sleep under the program name `name` (a copy of sleep), so the
// process table shows it by that name.
class StandIn {
public:
    StandIn(const fs::path& dir, const std::string& name) {
        const fs::path exe = dir / name;
        fs::create_directories(dir);
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(exe.c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~StandIn() {
        if (running()) ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // False once it has ended (and been reaped).
    bool running() {
        if (reaped_) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
        return !reaped_;
    }

private:
    pid_t pid_ = 0;
    bool reaped_ = false;
};

std::vector<std::string> ids(const json::Value& list) {
    std::vector<std::string> out;
    if (list.is_array())
        for (const auto& e : list) out.push_back(e.value("id", ""));
    return out;
}

json::Value live_row(const json::Value& state, const std::string& id) {
    for (const auto& r : state["sessions"])
        if (r.value("id", "") == id) return r;
    return nullptr;
}

TEST(PageCommandsEndToEnd, SearchHistoryReadsTheClaudeFolder) {
    CommandsScratch s("page_search");
    const auto now = fs::file_time_type::clock::now();
    // Older than six hours: past sessions, not ones the engine adopts as running at start.
    transcript(s.claude(), "0b7c1a52-8f7e-4a51-9a10-5d7d6c1e2f01", "/w/billing",
               {"Refactor the invoice exporter", "and its tests"}, now - std::chrono::hours(8));
    transcript(s.claude(), "0b7c1a52-8f7e-4a51-9a10-5d7d6c1e2f02", "/w/docs", {"Write the changelog"},
               now - std::chrono::hours(7));

    CommandsProgram program(s);
    auto popup = program.popup();
    ASSERT_TRUE(popup) << program.output();

    auto found = popup->invoke("search_history", {{"query", "invoice"}});
    ASSERT_EQ(found.value("ok", false), true) << found.dump();
    ASSERT_EQ(ids(found["value"]), std::vector<std::string>{"0b7c1a52-8f7e-4a51-9a10-5d7d6c1e2f01"});
    const auto& hit = found["value"][0];
    EXPECT_EQ(hit.value("title", ""), "Refactor the invoice exporter");
    EXPECT_EQ(hit.value("project", ""), "billing");
    EXPECT_EQ(hit.value("cwd", ""), "/w/billing");

    // Words of either session: newest first.
    auto both = popup->invoke("search_history", {{"query", "the"}});
    ASSERT_EQ(both.value("ok", false), true) << both.dump();
    EXPECT_EQ(ids(both["value"]), (std::vector<std::string>{"0b7c1a52-8f7e-4a51-9a10-5d7d6c1e2f02",
                                                            "0b7c1a52-8f7e-4a51-9a10-5d7d6c1e2f01"}));

    auto nothing = popup->invoke("search_history", {{"query", "no such words anywhere"}});
    EXPECT_EQ(nothing.value("ok", false), true);
    EXPECT_EQ(nothing["value"].size(), 0u);

    auto bad = popup->invoke("search_history", json::Value::object());
    EXPECT_EQ(bad.value("ok", true), false);
    EXPECT_EQ(bad.value("error", "").rfind("invalid args `query` for command `search_history`", 0), 0u) << bad.dump();
}

TEST(PageCommandsEndToEnd, RowCommandsChangeTheTableAndTheSavedLists) {
    CommandsScratch s("page_rows");
    // Two processes a session names as its Claude Code: one named like it,
    // one that is something else by now.
    StandIn agent(s.root / "bin", "claude"), other(s.root / "bin", "sleep");
    const std::string three = "33333333-3333-4333-8333-333333333333", four = "44444444-4444-4444-8444-444444444444";
    spooled(s.data(), "3-start", "SessionStart", {{"session_id", three}, {"cwd", "/w/shop"}}, agent.pid());
    spooled(s.data(), "4-start", "SessionStart", {{"session_id", four}, {"cwd", "/w/shop"}}, other.pid());
    for (const std::string id : {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"}) {
        spooled(s.data(), id.substr(0, 1) + "-start", "SessionStart", {{"session_id", id}, {"cwd", "/w/shop"}});
        spooled(s.data(), id.substr(0, 1) + "-prompt", "UserPromptSubmit",
                {{"session_id", id}, {"cwd", "/w/shop"}, {"prompt", "Tidy the cart " + id.substr(0, 1)}});
    }
    const std::string one = "11111111-1111-4111-8111-111111111111", two = "22222222-2222-4222-8222-222222222222";

    CommandsProgram program(s);
    auto popup = program.popup();
    ASSERT_TRUE(popup) << program.output();
    ASSERT_TRUE(test::eventually([&] { return popup->state()["sessions"].size() == 4; }, seconds(10)))
        << popup->state().dump();

    // A name given in the popup shows in the row and is saved.
    auto renamed = popup->invoke("rename_session", {{"sessionId", one}, {"name", "  Billing fix  "}});
    EXPECT_EQ(renamed.value("ok", false), true) << renamed.dump();
    EXPECT_TRUE(
        test::eventually([&] { return live_row(popup->state(), one).value("title", "") == "Billing fix"; }, seconds(5)))
        << popup->state().dump();
    EXPECT_TRUE(test::eventually(
        [&] { return test::slurp(s.data() / "session-names.json").find("Billing fix") != std::string::npos; },
        seconds(5)))
        << test::slurp(s.data() / "session-names.json");

    // Removing a row closes it: out of the live list, into Recently closed.
    auto removed = popup->invoke("remove_row", {{"sessionId", one}});
    EXPECT_EQ(removed.value("ok", false), true) << removed.dump();
    EXPECT_TRUE(test::eventually(
        [&] {
            auto state = popup->state();
            return live_row(state, one).is_null() && ids(state["closed"]) == std::vector<std::string>{one};
        },
        seconds(5)))
        << popup->state().dump();

    // A session without a known process: nothing is killed, and its row
    // leaves what the windows show until the next push rebuilds the table.
    auto killed = popup->invoke("kill_session", {{"sessionId", two}});
    EXPECT_EQ(killed.value("ok", false), true) << killed.dump();
    EXPECT_TRUE(live_row(popup->state(), two).is_null()) << popup->state().dump();

    // A session whose process is Claude Code: the process is ended. One whose
    // process is something else now: that process is left alone.
    EXPECT_EQ(live_row(popup->state(), three).value("pid", 0), agent.pid());
    EXPECT_EQ(popup->invoke("kill_session", {{"sessionId", three}}).value("ok", false), true);
    EXPECT_TRUE(test::eventually([&] { return !agent.running(); }, seconds(5)));
    EXPECT_EQ(popup->invoke("kill_session", {{"sessionId", four}}).value("ok", false), true);
    const fs::path log_file = s.data() / "logs" / "tallyhand.log";
    EXPECT_TRUE(test::eventually(
        [&] { return test::slurp(log_file).find("kill_session command failed") != std::string::npos; }, seconds(5)))
        << test::slurp(log_file);
    EXPECT_NE(test::slurp(log_file).find("not Claude Code"), std::string::npos) << test::slurp(log_file);
    EXPECT_TRUE(other.running());

    // Forgetting the closed entry takes it off the list and marks it
    // forgotten in its file.
    auto forgot = popup->invoke("forget_closed", {{"sessionId", one}});
    EXPECT_EQ(forgot.value("ok", false), true) << forgot.dump();
    EXPECT_TRUE(test::eventually(
        [&] {
            auto saved = json::parse(test::slurp(s.data() / "closed-sessions.json"));
            return ids(popup->state()["closed"]).empty() && saved.ok() && saved->size() == 1 &&
                   (*saved)[0].value("id", "") == one && (*saved)[0].value("forgotten", false);
        },
        seconds(5)))
        << popup->state().dump() << test::slurp(s.data() / "closed-sessions.json");

    // Bad arguments are refused in one sentence naming the key and command.
    auto bad = popup->invoke("rename_session", {{"sessionId", one}});
    EXPECT_EQ(bad.value("ok", true), false);
    EXPECT_EQ(bad.value("error", "").rfind("invalid args `name` for command `rename_session`", 0), 0u) << bad.dump();
}

// The shelves as the person left them come back at the next start. A pinned
// session is renamed, then cleared (Claude Code's /clear ends the session and
// starts a new id in the same process): the pin follows the new id and its
// title, pinned.json says so at once, and a restart shows the same pin.
TEST(PageCommandsEndToEnd, APinFollowsItsSessionThroughARenameAClearAndARestart) {
    CommandsScratch s("pins_kept");
    StandIn agent(s.root / "bin", "claude");
    const std::string before = "77777777-7777-4777-8777-777777777777", after = "88888888-8888-4888-8888-888888888888";
    spooled(s.data(), "a-start", "SessionStart", {{"session_id", before}, {"cwd", "/w/shop"}}, agent.pid());
    spooled(s.data(), "a-prompt", "UserPromptSubmit",
            {{"session_id", before}, {"cwd", "/w/shop"}, {"prompt", "Tidy the cart"}}, agent.pid());
    auto saved_pins = [&] {
        auto saved = json::parse(test::slurp(s.data() / "pinned.json"));
        return saved ? *saved : json::Value();
    };
    json::Value pinned;
    {
        CommandsProgram program(s);
        auto popup = program.popup();
        ASSERT_TRUE(popup) << program.output();
        ASSERT_TRUE(test::eventually(
            [&] {
                auto row = live_row(popup->state(), before);
                return !row.is_null() && row.value("pid", 0) == agent.pid();
            },
            seconds(30)))
            << popup->state().dump();
        auto pin = popup->invoke("shelve_session", {{"sessionId", before}, {"shelf", "pinned"}});
        ASSERT_EQ(pin.value("ok", false), true) << pin.dump();

        auto renamed = popup->invoke("rename_session", {{"sessionId", before}, {"name", "Billing fix"}});
        ASSERT_EQ(renamed.value("ok", false), true) << renamed.dump();
        EXPECT_TRUE(test::eventually(
            [&] {
                auto saved = saved_pins();
                return saved.size() == 1 && saved[0].value("title", "") == "Billing fix";
            },
            seconds(10)))
            << test::slurp(s.data() / "pinned.json");

        spooled(s.data(), "a-end", "SessionEnd", {{"session_id", before}, {"reason", "clear"}}, agent.pid());
        ASSERT_TRUE(test::eventually([&] { return live_row(popup->state(), before).is_null(); }, seconds(10)))
            << popup->state().dump();
        spooled(s.data(), "b-start", "SessionStart", {{"session_id", after}, {"cwd", "/w/shop"}, {"source", "clear"}},
                agent.pid());
        spooled(s.data(), "b-prompt", "UserPromptSubmit",
                {{"session_id", after}, {"cwd", "/w/shop"}, {"prompt", "Start the refund flow"}}, agent.pid());
        EXPECT_TRUE(test::eventually(
            [&] {
                pinned = popup->state()["pinned"];
                return pinned.size() == 1 && pinned[0].value("id", "") == after &&
                       pinned[0].value("title", "") == "Start the refund flow" && saved_pins() == pinned;
            },
            seconds(10)))
            << pinned.dump() << test::slurp(s.data() / "pinned.json");
        program.stop();
    }
    ASSERT_EQ(saved_pins(), pinned) << test::slurp(s.data() / "pinned.json");

    CommandsProgram again(s, "tallyhand-again.out");
    auto popup = again.popup();
    ASSERT_TRUE(popup) << again.output();
    // Once the engine has said anything (the carry-over runs before its first
    // state), its pushes have had their say over the shelves too.
    json::Value state;
    ASSERT_TRUE(test::eventually(
        [&] {
            state = popup->state();
            return state.contains("closed") && !state["closed"].empty();
        },
        seconds(60)))
        << state.dump() << test::program_log(s.data());
    EXPECT_EQ(state["pinned"], pinned) << state.dump();
    EXPECT_EQ(saved_pins(), pinned) << test::slurp(s.data() / "pinned.json");
}

// The updater's two commands on a copy that was not installed by an
// installer: both answer in a sentence, and neither reaches the network.
TEST(PageCommandsEndToEnd, UpdateCommandsExplainWhyThisCopyCannotUpdate) {
    CommandsScratch s("page_update");
    CommandsProgram program(s);
    auto popup = program.popup();
    ASSERT_TRUE(popup) << program.output();

    auto check = popup->invoke("update_check");
    EXPECT_EQ(check.value("ok", true), false) << check.dump();
    EXPECT_NE(check.value("error", "").find("this copy can't update itself; update it the way you installed it"),
              std::string::npos)
        << check.dump();
    auto install = popup->invoke("update_install");
    EXPECT_EQ(install.value("ok", true), false) << install.dump();
    EXPECT_NE(install.value("error", "").find("no update to install"), std::string::npos) << install.dump();
}

// `shell_echo` through the program's dispatcher: the answer is the arguments
// as sent, and the "shell://echo" event with the same payload reaches the
// calling window only, after the answer.
TEST(PageCommandsEndToEnd, ShellEchoAnswersAndEchoesToTheCallerOnly) {
    CommandsScratch s("page_echo");
    CommandsProgram program(s);
    auto popup = program.popup();
    ASSERT_TRUE(popup) << program.output();
    auto quick = program.window("quick");
    ASSERT_TRUE(quick) << program.output();
    for (auto* page : {popup.get(), quick.get()}) {
        auto listening = page->invoke("plugin:event|listen", {{"event", "shell://echo"}, {"handler", 7}});
        ASSERT_EQ(listening.value("ok", false), true) << listening.dump();
    }

    const json::Value payloads[] = {
        json::Value::object(),
        {{"text", "hello"}, {"n", 2}},
        {{"text", "h\u00e9llo \u2713 \U0001F600"}, {"quote", "\"'\\"}, {"empty", ""}},
        {{"nested", {{"a", {1, 2.5, {{"b", nullptr}}, true}}}}, {"big", 9007199254740993ULL}, {"neg", -12}},
    };
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload.dump());
        auto r = popup->invoke("shell_echo", payload);
        ASSERT_EQ(r.value("ok", false), true) << r.dump();
        EXPECT_EQ(r["value"], payload);
        auto event = popup->next_event();
        EXPECT_EQ(event, (json::Value{{"t", "event"}, {"event", "shell://echo"}, {"payload", payload}}));
    }
    // Arguments that are no object never reach the command.
    auto refused = popup->invoke("shell_echo", json::Value::array({1, 2}));
    EXPECT_EQ(refused.value("ok", true), false);
    EXPECT_EQ(refused.value("error", ""), "The arguments of shell_echo must be a JSON object.");

    // The quick menu heard none of the popup's echoes: its first event is its own.
    auto own = quick->invoke("shell_echo", {{"from", "quick"}});
    ASSERT_EQ(own.value("ok", false), true) << own.dump();
    EXPECT_EQ(quick->next_event()["payload"], (json::Value{{"from", "quick"}}));
    EXPECT_EQ(quick->waiting_events(), 0u);
    EXPECT_EQ(popup->waiting_events(), 0u);
}

// The tests' page client when the program dies under it: every later call and
// every page it tries to open answer with what was waited for, and nothing is
// thrown at the test (a write to the dead connection is a broken pipe).
TEST(PageCommandsEndToEnd, APageWhoseProgramIsKilledAnswersWithWhatItWaitedFor) {
    CommandsScratch s("page_killed");
    CommandsProgram program(s);
    const auto address = program.address();
    ASSERT_TRUE(address) << program.output();
    auto popup = program.popup();
    ASSERT_TRUE(popup) << program.output();
    ASSERT_TRUE(popup->state().is_object());

    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    (void)program.wait_exit(seconds(30));
    // The first call may still be written into the connection and find its end
    // only when it reads; the next ones are written into a connection known gone.
    for (const char* cmd : {"get_state", "shell_echo", "get_state"}) {
        const auto r = popup->invoke(cmd);
        EXPECT_EQ(r.value("ok", true), false) << r.dump();
        const std::string said = r.value("error", "");
        const std::string waited = std::string("the answer to `") + cmd + "`";
        EXPECT_TRUE(said.starts_with("the page's connection to the program ended while waiting for " + waited + ": "))
            << r.dump();
    }
    EXPECT_TRUE(popup->next_event(seconds(1)).is_null());
    EXPECT_FALSE(test::PageClient::open(*address, "popup"));
}

// A page left alone answers the program's pings, as a browser does: the
// program lets go of a page that stays silent past its limit, and a test's
// page may wait on Claude Code longer than that.
TEST(PageCommandsEndToEnd, APageLeftAloneLongerThanTheSilenceLimitStaysConnected) {
    CommandsScratch s("page_left_alone");
    auto env = CommandsProgram::env(s);
    env.push_back({"TALLYHAND_PAGE_SILENCE_MS", "1500"});
    test::ProgramRun program(s.root / "tallyhand.out", env);
    ASSERT_TRUE(program.address()) << program.output();
    auto popup = program.popup();
    ASSERT_TRUE(popup) << program.output();
    ASSERT_TRUE(popup->state().is_object());
    // Nothing asked for three silence limits: the time alone is the case.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    const auto r = popup->invoke("get_state");
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
}

// The reboot road without the reboot: two sessions live when SIGTERM comes
// (their first prompt a moment before, so no periodic snapshot has seen them),
// their processes gone before the next start. The snapshot written at the
// signal names both, and the next start shows both in Recently closed at once,
// not after a tick has found them dead and retired them minutes later.
TEST(PageCommandsEndToEnd, SessionsOpenAtTheSystemsQuitAreClosedAtTheNextStartOnceTheirProcessIsGone) {
    CommandsScratch s("carry_over");
    const std::string one = "55555555-5555-4555-8555-555555555555", two = "66666666-6666-4666-8666-666666666666";
    {
        // Folders of their own: a running copy cannot be copied over.
        StandIn first(s.root / "bin-1", "claude"), second(s.root / "bin-2", "claude");
        {
            CommandsProgram program(s);
            auto popup = program.popup();
            ASSERT_TRUE(popup) << program.output();
            // The snapshot thread's first pass is behind us: what it wrote
            // names neither session.
            ASSERT_TRUE(test::eventually([&] { return fs::exists(s.data() / "live-sessions.json"); }, seconds(60)))
                << test::program_log(s.data());
            for (const auto& [id, pid] : {std::pair{one, first.pid()}, std::pair{two, second.pid()}}) {
                spooled(s.data(), id.substr(0, 1) + "-start", "SessionStart", {{"session_id", id}, {"cwd", "/w/shop"}},
                        pid);
                spooled(s.data(), id.substr(0, 1) + "-prompt", "UserPromptSubmit",
                        {{"session_id", id}, {"cwd", "/w/shop"}, {"prompt", "Tidy the cart " + id.substr(0, 1)}}, pid);
            }
            ASSERT_TRUE(test::eventually(
                [&] {
                    auto state = popup->state();
                    return !live_row(state, one).is_null() && !live_row(state, two).is_null();
                },
                seconds(30)))
                << popup->state().dump();
            program.stop();  // SIGTERM
        }
        auto kept = json::parse(test::slurp(s.data() / "live-sessions.json"));
        ASSERT_TRUE(kept) << test::slurp(s.data() / "live-sessions.json");
        EXPECT_EQ(ids((*kept)["sessions"]), (std::vector<std::string>{one, two}));
        EXPECT_TRUE(first.running() && second.running());
    }  // both processes killed

    CommandsProgram again(s, "tallyhand-again.out");
    auto popup = again.popup();
    ASSERT_TRUE(popup) << again.output();
    // The carry-over runs before the engine's first state: Recently closed
    // holds both as soon as the engine has said anything.
    json::Value state;
    ASSERT_TRUE(test::eventually(
        [&] {
            state = popup->state();
            return state.contains("closed") && !state["closed"].empty();
        },
        seconds(60)))
        << state.dump() << test::program_log(s.data());
    std::vector<std::string> closed = ids(state["closed"]);
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<std::string>{one, two})) << state.dump();
    for (const auto& c : state["closed"]) {
        EXPECT_EQ(c.value("restart", false), true) << c.dump();
        EXPECT_EQ(c.value("title", "").rfind("Tidy the cart ", 0), 0u) << c.dump();
    }
    EXPECT_TRUE(live_row(state, one).is_null() && live_row(state, two).is_null()) << state.dump();
    EXPECT_TRUE(test::program_logged(s.data(), "sessions open at the last restart kept for Reopen all"));
}

}  // namespace
