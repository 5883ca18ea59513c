// A copy started on a data folder of its own (`--data-dir`) turns the status
// line on, and Claude Code runs the installed command the way it does:
// `sh -c "<command>"` with the status-line document on standard input, in an
// environment that knows nothing of that folder. The capture must land in the
// copy's folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;

TEST(StatuslineEndToEnd, ACopyOnItsOwnDataFolderGetsTheCapturesOfEverySession) {
    const fs::path root = fs::temp_directory_path() / ("statusline_e2e-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // A name a shell would take apart if it were not quoted as one word.
    const fs::path data = root / "own data's $(x) | y";
    const fs::path claude = root / "claude", home = root / "home", elsewhere = root / "elsewhere";
    for (const auto& d : {claude, home, elsewhere, root / "no-registry"}) fs::create_directories(d);

    test::ProgramEnv env;
    for (auto& [k, v] : test::program_env(root, data))
        if (k != "TALLYHAND_DATA_DIR") env.emplace_back(k, v);
    env.insert(env.end(), {{"TALLYHAND_CLAUDE_DIR", claude.string()},
                           {"HOME", home.string()},
                           {"TALLYHAND_SESSIONS_DIR", (root / "no-registry").string()}});
    test::ProgramRun program(root / "tallyhand.out", env, {"--data-dir", data.string()});
    auto popup = program.popup();
    ASSERT_TRUE(popup) << program.output();
    auto on = popup->invoke("set_setting", {{"key", "statuslineCapture"}, {"value", true}});
    ASSERT_TRUE(on.value("ok", false)) << on.dump();

    std::string command;
    ASSERT_TRUE(test::eventually(
        [&] {
            auto settings = json::parse(test::slurp(claude / "settings.json"));
            if (!settings || !settings->contains("statusLine")) return false;
            command = (*settings)["statusLine"].value("command", "");
            return !command.empty();
        },
        std::chrono::seconds(30)))
        << test::slurp(claude / "settings.json") << test::program_log(data);

    const std::string id = "5b0e7c1d-2f3a-4b5c-8d9e-" + std::to_string(100000000000 + ::getpid());
    const std::string doc = R"({"session_id":")" + id + R"(","model":{"id":"m"},"cwd":")" + elsewhere.string() + "\"}";
    { std::ofstream(root / "statusline-in.json") << doc; }
    // Claude Code's way: the command line as one `sh -c` argument, the
    // document on standard input; no variable of the copy's in sight.
    const std::string run = "cd " + core::sh_quote(elsewhere.string()) + " && env -i /bin/sh -c " +
                            core::sh_quote(command) + " < " + core::sh_quote((root / "statusline-in.json").string()) +
                            " > " + core::sh_quote((root / "statusline-out.txt").string());
    ASSERT_EQ(std::system(run.c_str()), 0) << command;

    EXPECT_EQ(test::slurp(data / "statusline" / (id + ".json")), doc) << command;
    EXPECT_EQ(test::slurp(data / "statusline" / "_latest.json"), doc) << command;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << command;
    EXPECT_FALSE(fs::exists(root / "x")) << command;

    program.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
