// The real program on a desktop with a tray: a stand-in panel on a private
// session bus sees its icon and menu, and the menu's Quit ends it with code 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fake/linux/fake_tray_host.hpp"
#include "tests/e2e/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;

// Starts the panel first, since the program is given its bus address through the environment, then
// waits for the tray item, checks menu and tooltip, and clicks Quit by the id the menu reported.
// Where the panel cannot start, the test is skipped, not failed.
TEST(TrayQuit, ThePanelsQuitEndsTheProgramWithCodeZero) {
    auto panel = platform::fake::FakeTrayHost::start();
    if (!panel.ok()) GTEST_SKIP() << panel.error();
    const fs::path root = fs::temp_directory_path() / ("tray_quit-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data");
    // Declared before `run`, so destroyed after it: the folder goes only once the program's handle
    // is gone, also when an ASSERT returns early.
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            // The overload taking an error code keeps a failed removal from throwing out of the
            // destructor.
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};
    // The temporary stream closes at the semicolon, so the settings are written before the program
    // starts.
    std::ofstream(root / "data" / "settings.json") << R"({"onboardingDone": true})";
    auto env = test::program_env(root, root / "data");
    env.emplace_back("TALLYHAND_CLAUDE_DIR", (root / "claude").string());
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", (*panel)->bus_address());
    test::ProgramRun run(root / "run.out", env);

    ASSERT_TRUE((*panel)->wait_for_item(test::kProgramStartLimit)) << run.output();
    auto menu = (*panel)->read_menu();
    ASSERT_TRUE(menu.ok()) << menu.error();
    // Fatal on a mismatch, because element 0 is read below.
    ASSERT_EQ(menu->size(), 1u);
    EXPECT_EQ((*menu)[0].label, "Quit Tallyhand");
    auto item = (*panel)->read_item();
    ASSERT_TRUE(item.ok()) << item.error();
    EXPECT_EQ(item->tooltip_text, "no sessions");

    ASSERT_TRUE((*panel)->click((*menu)[0].id).ok()) << run.output();
    EXPECT_EQ(run.wait_exit(std::chrono::seconds(60)), 0) << run.output();
}

}  // namespace
