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

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/claude_run.hpp"
#include "tests/e2e/page_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;
using core::sh_quote;
using std::chrono::seconds;

// The environment of both starts: one data folder, and desktop entries kept
// out of the user's own folders.
std::string program_env(const fs::path& root) {
    return "env ASAN_OPTIONS=detect_leaks=0 TALLYHAND_DATA_DIR=" + sh_quote((root / "data").string()) +
           " TALLYHAND_CLAUDE_DIR=" + sh_quote((root / "claude").string()) +
           " XDG_DATA_HOME=" + sh_quote((root / "xdg-data").string()) +
           " XDG_CONFIG_HOME=" + sh_quote((root / "xdg-config").string()) + " ";
}

TEST(SecondLaunch, HandsItsArgumentsToTheRunningProgram) {
    const fs::path root = fs::temp_directory_path() / ("second_launch-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data");
    std::ofstream(root / "data" / "settings.json") << R"({"onboardingDone": true})";
    const fs::path out = root / "first.out", log_file = root / "data" / "logs" / "tallyhand.log";

    const pid_t first = ::fork();
    if (first == 0) {
        const std::string cmd = "exec " + program_env(root) + sh_quote(TALLYHAND_EXE) + " > " + sh_quote(out.string()) + " 2>&1";
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Stop {
        pid_t pid;
        fs::path root;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } stop{first, root};

    std::optional<std::string> address;
    ASSERT_TRUE(test::eventually([&] { return (address = test::printed_address(test::slurp(out))).has_value(); },
                                 seconds(60)))
        << test::slurp(out);
    auto popup = test::PageClient::open(*address, "popup");
    ASSERT_TRUE(popup);
    auto visible = [&] { return popup->invoke("plugin:window|is_visible", {{"label", "popup"}}).value("value", false); };
    auto hide = [&] {
        EXPECT_EQ(popup->invoke("plugin:window|hide", {{"label", "popup"}}).value("ok", false), true);
        EXPECT_TRUE(test::eventually([&] { return !visible(); }, seconds(10)));
    };
    hide();

    auto second = [&](const std::string& args) {
        const std::string cmd = program_env(root) + "timeout 30 " + sh_quote(TALLYHAND_EXE) + " " + args + " > " +
                                sh_quote((root / "second.out").string()) + " 2>&1";
        return std::system(cmd.c_str());
    };

    // A session link: the running program takes it (the session is unknown,
    // so it falls back to the popup), and the second start exits 0.
    EXPECT_EQ(second(sh_quote("\"tallyhand://session/ABC-123/\"")), 0) << test::slurp(root / "second.out");
    EXPECT_TRUE(test::eventually(
        [&] { return test::slurp(log_file).find("session link opened session=abc-123") != std::string::npos; },
        seconds(20)))
        << test::slurp(log_file);
    EXPECT_TRUE(test::eventually(
        [&] { return test::slurp(log_file).find("jump failed; opening the popup session=abc-123") != std::string::npos; },
        seconds(20)))
        << test::slurp(log_file);
    EXPECT_TRUE(test::eventually(visible, seconds(10)));

    // A plain start again shows the running program's popup.
    hide();
    EXPECT_EQ(second(""), 0) << test::slurp(root / "second.out");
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
