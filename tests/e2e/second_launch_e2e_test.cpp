// Two starts of the real program on one data folder: the second start hands
// its arguments to the running one, as the desktop does when the user opens a
// session link or starts the program again, and exits at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/claude_run.hpp"
#include "tests/e2e/page_client.hpp"
#include "tests/e2e/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;
using core::sh_quote;
using std::chrono::seconds;

// The environment of both starts: one data folder, and desktop entries kept
// out of the user's own folders.
test::ProgramEnv launch_env(const fs::path& root) {
    auto env = test::program_env(root, root / "data");
    env.emplace_back("TALLYHAND_CLAUDE_DIR", (root / "claude").string());
    return env;
}

TEST(SecondLaunch, HandsItsArgumentsToTheRunningProgram) {
    const fs::path root = fs::temp_directory_path() / ("second_launch-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data");
    std::ofstream(root / "data" / "settings.json") << R"({"onboardingDone": true})";
    const fs::path log_file = root / "data" / "logs" / "tallyhand.log";
    // Made before the run, so the folder goes only once the run has stopped.
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};
    test::ProgramRun first(root / "first.out", launch_env(root));

    const auto address = first.address();
    ASSERT_TRUE(address) << first.output();
    auto popup = test::PageClient::open(*address, "popup");
    ASSERT_TRUE(popup);
    auto visible = [&] {
        return popup->invoke("plugin:window|is_visible", {{"label", "popup"}}).value("value", false);
    };
    auto hide = [&] {
        EXPECT_EQ(popup->invoke("plugin:window|hide", {{"label", "popup"}}).value("ok", false), true);
        EXPECT_TRUE(test::eventually([&] { return !visible(); }, seconds(10)));
    };
    hide();

    auto second = [&](const std::vector<std::string>& args) {
        const std::string cmd = "timeout 30 " + test::program_command(launch_env(root), args) + " > " +
                                sh_quote((root / "second.out").string()) + " 2>&1";
        return std::system(cmd.c_str());
    };

    // A session link: the running program takes it (the session is unknown,
    // so it falls back to the popup), and the second start exits 0.
    EXPECT_EQ(second({"\"tallyhand://session/ABC-123/\""}), 0) << test::slurp(root / "second.out");
    EXPECT_TRUE(test::eventually(
        [&] { return test::slurp(log_file).find("session link opened session=abc-123") != std::string::npos; },
        seconds(20)))
        << test::slurp(log_file);
    EXPECT_TRUE(test::eventually(
        [&] {
            return test::slurp(log_file).find("jump failed; opening the popup session=abc-123") != std::string::npos;
        },
        seconds(20)))
        << test::slurp(log_file);
    EXPECT_TRUE(test::eventually(visible, seconds(10)));

    // A plain start again shows the running program's popup.
    hide();
    EXPECT_EQ(second({}), 0) << test::slurp(root / "second.out");
    EXPECT_TRUE(test::eventually(
        [&] {
            return test::slurp(log_file).find("second instance launched; surfacing the existing window") !=
                   std::string::npos;
        },
        seconds(20)))
        << test::slurp(log_file);
    EXPECT_TRUE(test::eventually(visible, seconds(10)));
    // One running program: the second starts never became one.
    EXPECT_EQ(test::slurp(root / "second.out").find("Tallyhand is running"), std::string::npos);
}

}  // namespace
