// Another user who may rename entries of a folder above the data folder puts
// a folder of their own in its place while the program runs: the program
// notices, writes nothing into their folder and stops, saying why.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/launch.hpp"
#include "tests/e2e/program.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;

TEST(DataFolderSwap, AFolderPutInPlaceOfTheDataFolderWhileItRunsIsNeverUsed) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root, the user nobody and setpriv to act as another user";
    test::TempDir tmp;
    const fs::path root = tmp.path();
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path above = root / "above";
    fs::create_directory(above);
    fs::permissions(above, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path data = above / "data";

    auto env = test::program_env(root, data);
    env.insert(env.end(), {{"TALLYHAND_CLAUDE_DIR", (root / "claude").string()},
                           {"HOME", (root / "home").string()},
                           {"TALLYHAND_FAKE_NOTIFIER", "1"},
                           {"TALLYHAND_SESSIONS_DIR", (root / "no-registry").string()}});
    test::ProgramRun program(root / "tallyhand.out", env);
    ASSERT_TRUE(program.started()) << program.output();
    ASSERT_TRUE(test::program_logged(data, "spool replay complete", test::kProgramStartLimit)) << program.output();

    // The folder above is opened to everyone after the start, and another
    // user moves the data folder aside and makes their own in its place.
    fs::permissions(above, fs::perms::all);
    platform::LaunchRequest swap;
    swap.program = "/usr/bin/setpriv";
    swap.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c", "mv \"$0\" \"$1\" && mkdir \"$0\"",
                 data.string(), (above / "moved").string()};
    swap.time_limit = std::chrono::seconds(30);
    auto swapped = platform::launcher().run(swap);
    ASSERT_TRUE(swapped.ok()) << swapped.error();
    ASSERT_EQ(swapped->exit_code, std::optional<int>(0)) << swapped->err;

    EXPECT_EQ(program.wait_exit(std::chrono::seconds(60)), std::optional<int>(1)) << program.output();
    const fs::path moved = above / "moved";
    EXPECT_NE(test::program_log(moved).find("the data folder was replaced while Tallyhand ran; stopping"),
              std::string::npos)
        << test::program_log(moved);
    const std::string toasts = test::slurp(moved / "notifier-calls.jsonl");
    EXPECT_NE(toasts.find("another folder was put in place of its data folder " + data.string()), std::string::npos)
        << toasts;
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_TRUE(fs::is_empty(data)) << "the program wrote into the other user's folder";
}

}  // namespace
