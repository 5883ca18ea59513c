// The running program tracks a real Claude Code session: the hooks drop
// events into the spool, the engine thread ingests them at once (the spool is
// empty again within about a second), the popup's connection sees the session
// working while its prompt runs and idle after it stops, the program raises
// the idle toast after the answer,
// moves the ended session to Recently closed with the first prompt as its
// title, and keeps it there across a restart. A malformed file dropped while
// it runs is quarantined and named in the log, and tracking goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/common/disk_interface.hpp"
#include "tests/e2e/claude_run.hpp"
#include "tests/e2e/page_client.hpp"
#include "tests/e2e/program.hpp"
#include "core/common/json.hpp"
#include "core/events.hpp"
#include "core/spool_name.hpp"
#include "core/hooks_config.hpp"

using tallyhand::test::real_disk;

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;

// A spool file is taken in as the folder watch reports it: far sooner than
// this on a loaded machine, and still well before a broken watch is tried
// again (30 s), which would take the file in as well.
constexpr std::chrono::seconds kTakenIn{15};

std::size_t json_files_in(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        n += core::is_spool_event_file(it->path());
    return n;
}

// The program's environment on the test's folders.
test::ProgramEnv engine_env(const fs::path& root, const fs::path& data, const fs::path& claude, const fs::path& home) {
    auto env = test::program_env(root, data);
    env.insert(env.end(), {{"TALLYHAND_CLAUDE_DIR", claude.string()},
                           {"HOME", home.string()},
                           {"TALLYHAND_FAKE_NOTIFIER", "1"},
                           {"TALLYHAND_LOG", "info"},
                           // Claude Code in print mode reports itself busy in its
                           // registry file until it exits, and a fresh busy report
                           // shows a session working for 30 s: with an empty
                           // registry folder the hooks alone decide the status
                           // this test watches.
                           {"TALLYHAND_SESSIONS_DIR", (root / "no-registry").string()}});
    return env;
}

std::optional<json::Value> closed_record(const fs::path& data, const std::string& id) {
    auto parsed = json::parse(test::slurp(data / "closed-sessions.json"));
    if (!parsed || !parsed->is_array()) return std::nullopt;
    for (const auto& r : *parsed)
        if (r.is_object() && r.value("id", "") == id) return r;
    return std::nullopt;
}

// The status of session `id` in the state the popup reads ("" when it has no
// live row), or of the only live session when `id` is empty.
std::string live_status(const json::Value& state, const std::string& id) {
    if (!state.is_object() || !state.contains("sessions")) return "";
    for (const auto& row : state["sessions"])
        if (id.empty() || row.value("id", "") == id) return row.value("status", "");
    return "";
}

bool in_closed_list(const json::Value& state, const std::string& id) {
    if (!state.is_object() || !state.contains("closed")) return false;
    for (const auto& row : state["closed"])
        if (row.value("id", "") == id) return true;
    return false;
}

// An extra Stop hook of the user's own that keeps Claude Code from exiting
// for two seconds after its answer, so the session is seen idle before it
// ends.
void add_slow_stop_hook(const fs::path& settings) {
    auto doc = json::parse(test::slurp(settings));
    ASSERT_TRUE(doc.ok());
    json::Value v = *doc;
    v["hooks"]["Stop"].push_back({{"hooks", json::Value::array({{{"type", "command"}, {"command", "sleep 2"}}})}});
    std::ofstream(settings, std::ios::trunc) << v.dump(2);
}

TEST(EngineEndToEnd, ARealSessionIsTrackedClosedAndRemembered) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    const fs::path root = fs::temp_directory_path() / ("engine_e2e-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path claude = root / "claude", data = root / "data", home = root / "home", project = root / "project";
    for (const auto& d : {claude, data, home, project, root / "no-registry"}) fs::create_directories(d);
    // Set up already: no first-run popup in front to hold the toasts back.
    { std::ofstream(data / "settings.json") << R"({"onboardingDone": true})"; }
    auto installed = core::install_hook_commands(real_disk, claude / "settings.json",
                                                 fs::path(TALLYHAND_HOOKS_BUILD_DIR), data / "hooks", false);
    ASSERT_TRUE(installed.ok()) << installed.error();
    add_slow_stop_hook(claude / "settings.json");

    test::ModelApi api(root);
    ASSERT_GT(api.port, 0) << test::slurp(api.log);

    std::string session;
    {
        test::ProgramRun program(root / "tallyhand-1.out", engine_env(root, data, claude, home));
        ASSERT_TRUE(program.started()) << program.output();
        const fs::path log_file = data / "logs" / "tallyhand.log";
        EXPECT_EQ(test::slurp(log_file).find("part=session engine"), std::string::npos) << test::slurp(log_file);

        auto popup = program.popup();
        ASSERT_TRUE(popup) << program.output();
        EXPECT_EQ(popup->state()["sessions"].size(), 0u);

        // The model holds its answer back for three seconds: long enough to
        // see the session working.
        const std::string prompt = "Fix the parser for dates PLEASE_WAIT: 3000";
        auto claude_run = std::async(std::launch::async, [&] {
            return test::run_claude_print(api, claude, home, project, prompt, root / "claude.out");
        });
        std::string seen_working;
        EXPECT_TRUE(test::eventually(
            [&] {
                auto state = popup->state();
                if (live_status(state, "") != "working") return false;
                seen_working = state["sessions"][0].value("id", "");
                return true;
            },
            std::chrono::seconds(60)))
            << popup->state().dump() << test::slurp(log_file);
        // After Stop (and before the session ends) the row is idle.
        EXPECT_TRUE(test::eventually([&] { return live_status(popup->state(), seen_working) == "idle"; },
                                     std::chrono::seconds(60)))
            << popup->state().dump();
        ASSERT_TRUE(claude_run.get()) << test::slurp(root / "claude.out") << test::slurp(api.log);
        // Ended: out of the live list and into Recently closed.
        EXPECT_TRUE(test::eventually([&] {
            auto state = popup->state();
            return live_status(state, seen_working).empty() && in_closed_list(state, seen_working);
        })) << popup->state().dump();

        // Every event is taken in as it lands: nothing waits in the spool.
        EXPECT_TRUE(test::eventually([&] { return json_files_in(data / "spool") == 0; }, kTakenIn))
            << json_files_in(data / "spool") << " files still in the spool";

        // The answer raised the idle toast.
        ASSERT_TRUE(test::eventually([&] {
            return test::slurp(data / "notifier-calls.jsonl").find("\"kind\":\"idle\"") != std::string::npos;
        })) << test::slurp(data / "notifier-calls.jsonl")
            << test::slurp(log_file);
        auto toast = json::parse(test::slurp(data / "notifier-calls.jsonl")
                                     .substr(0, test::slurp(data / "notifier-calls.jsonl").find('\n')));
        ASSERT_TRUE(toast.ok());
        session = toast->value("sessionId", "");
        EXPECT_EQ(session, seen_working);
        EXPECT_EQ(toast->value("project", ""), "project");

        // The ended session is written to Recently closed by the next tick.
        ASSERT_TRUE(test::eventually([&] { return closed_record(data, session).has_value(); }))
            << test::slurp(data / "closed-sessions.json") << test::slurp(log_file);
        auto record = closed_record(data, session);
        EXPECT_EQ(record->value("title", ""), prompt);
        EXPECT_EQ(record->value("project", ""), "project");

        // A malformed file dropped now is quarantined and named; tracking goes on.
        { std::ofstream(data / "spool" / "garbage.json.tmp") << "{ this is not an event"; }
        fs::rename(data / "spool" / "garbage.json.tmp", data / "spool" / "garbage.json");
        EXPECT_TRUE(test::eventually([&] { return fs::exists(data / "spool-quarantine" / "garbage.json"); }, kTakenIn));
        EXPECT_TRUE(test::eventually([&] {
            const std::string log = test::slurp(log_file);
            return log.find("quarantining malformed spool file") != std::string::npos &&
                   log.find("garbage.json") != std::string::npos;
        })) << test::slurp(log_file);
        ASSERT_TRUE(test::run_claude_print(api, claude, home, project, "Now the times", root / "claude2.out"))
            << test::slurp(root / "claude2.out");
        EXPECT_TRUE(test::eventually([&] { return json_files_in(data / "spool") == 0; }, kTakenIn));
        program.stop();
    }

    // A restart loads the list and keeps it.
    {
        test::ProgramRun again(root / "tallyhand-2.out", engine_env(root, data, claude, home));
        ASSERT_TRUE(again.started()) << again.output();
        // Keeping is nothing happening, so there is nothing to wait for: the
        // list must outlast a while of the running program.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        again.stop();
    }
    auto kept = closed_record(data, session);
    ASSERT_TRUE(kept.has_value()) << test::slurp(data / "closed-sessions.json");
    EXPECT_EQ(kept->value("title", ""), "Fix the parser for dates PLEASE_WAIT: 3000");

    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
