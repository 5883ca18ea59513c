// Two starts of the real program on one data folder: the second start hands
// its arguments to the running one, as the desktop does when the user opens a
// session link or starts the program again, and exits at once.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

// The environment of both starts: one data folder, desktop entries kept out
// of the user's own folders, and a desktop whose opener only writes down what
// it was given (one line per call: the number of arguments, then the first).
test::ProgramEnv launch_env(const fs::path& root) {
    auto env = test::program_env(root, root / "data");
    env.emplace_back("TALLYHAND_CLAUDE_DIR", (root / "claude").string());
    env.emplace_back("DISPLAY", ":99");
    const char* path = std::getenv("PATH");
    env.emplace_back("PATH", (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    return env;
}

void write_recording_opener(const fs::path& root) {
    fs::create_directories(root / "bin");
    const fs::path opener = root / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> " << sh_quote((root / "opened").string())
                          << "\n";
    fs::permissions(opener, fs::perms::owner_all);
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(test::slurp(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A start of the program that is expected to end on its own: its exit code
// (124 when it was still running after 60 s), its output in `out`.
int start_once(const test::ProgramEnv& env, const fs::path& out) {
    const std::string cmd = "timeout 60 " + test::program_command(env) + " > " + sh_quote(out.string()) + " 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path private_folder(const fs::path& p) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    return p;
}

// A start from another environment (a cron job, an ssh login) has another
// runtime folder: it still finds the copy running on the data folder and
// hands over; when that copy does not answer, it ends with a sentence naming
// both folders, and never runs as a second copy.
TEST(SecondLaunch, AnotherRuntimeFolderHandsOverOrEndsWithASentence) {
    const fs::path root = fs::temp_directory_path() / ("second_launch_env-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data");
    std::ofstream(root / "data" / "settings.json") << R"({"onboardingDone": true})";
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};
    auto env_with = [&](const fs::path& runtime) {
        auto env = test::program_env(root, root / "data");
        env.emplace_back("TALLYHAND_CLAUDE_DIR", (root / "claude").string());
        env.emplace_back("XDG_RUNTIME_DIR", private_folder(runtime).string());
        return env;
    };
    test::ProgramRun first(root / "first.out", env_with(root / "run-a"));
    const auto address = first.address();
    ASSERT_TRUE(address) << first.output();

    EXPECT_EQ(start_once(env_with(root / "run-b"), root / "second.out"), 0) << test::slurp(root / "second.out");
    EXPECT_EQ(test::slurp(root / "second.out"),
              "Tallyhand is already running. Open " + *address + " in a browser to use it.\n");
    EXPECT_TRUE(test::program_logged(root / "data", "second instance launched; surfacing the existing window"));
    EXPECT_TRUE(fs::is_empty(root / "run-b"));

    // The running copy's socket is gone (a cleaner emptied its folder).
    for (const auto& e : fs::directory_iterator(root / "run-a")) fs::remove(e.path());
    EXPECT_EQ(start_once(env_with(root / "run-b"), root / "third.out"), 1) << test::slurp(root / "third.out");
    EXPECT_EQ(test::slurp(root / "third.out"),
              "Tallyhand is already running on the data folder " + (root / "data").string() +
                  " but did not answer at its hand-over socket in " + (root / "run-a").string() +
                  ", so this start ends here. Try again in a moment.\n");
    EXPECT_FALSE(first.wait_exit(std::chrono::seconds(0)).has_value());  // the first one runs on
}

// The hand-over socket the running copy's record names is held by another
// user (one who could write where it was): a later start sends that user
// nothing, and instead of asking the person to wait, which never helps, says
// who holds it and what to do.
TEST(SecondLaunch, AHandOverSocketAnotherUserHoldsIsToldWithWhatToDo) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    const fs::path root = fs::temp_directory_path() / ("second_launch_other-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data");
    std::ofstream(root / "data" / "settings.json") << R"({"onboardingDone": true})";
    struct Cleanup {
        fs::path root;
        pid_t listener = 0;
        ~Cleanup() {
            if (listener > 0) {
                ::kill(listener, SIGTERM);
                ::waitpid(listener, nullptr, 0);
            }
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const fs::path theirs = root / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const fs::path their_socket = theirs / "handover.sock";
    const fs::path heard = root / "heard.out";
    const std::string script = "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.bind(" +
                               json::Value(their_socket.string()).dump() +
                               ")\ns.listen(4)\nprint('ready',flush=True)\nwhile True:\n  c,_=s.accept()\n"
                               "  d=c.recv(65536)\n  print('GOT',len(d),flush=True)\n  c.close()\n";
    const std::string cmd = "exec setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c " +
                            sh_quote(script) + " > " + sh_quote(heard.string()) + " 2>&1";
    cleanup.listener = ::fork();
    if (cleanup.listener == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(test::eventually([&] { return test::slurp(heard).find("ready") != std::string::npos; }))
        << test::slurp(heard);

    auto env = test::program_env(root, root / "data");
    env.emplace_back("TALLYHAND_CLAUDE_DIR", (root / "claude").string());
    env.emplace_back("XDG_RUNTIME_DIR", private_folder(root / "run").string());
    test::ProgramRun first(root / "first.out", env);
    ASSERT_TRUE(first.address()) << first.output();
    std::ofstream(root / "data" / "running.socket", std::ios::trunc) << their_socket.string() << "\n";

    EXPECT_EQ(start_once(env, root / "second.out"), 1) << test::slurp(root / "second.out");
    // Named, and told only what a person without the administrator's rights
    // can do: the folder is not theirs to change.
    const passwd* them = ::getpwuid(65534);
    const std::string who = them ? std::string(them->pw_name) + " (uid 65534)" : std::string("uid 65534");
    EXPECT_EQ(test::slurp(root / "second.out"),
              "Tallyhand is already running on the data folder " + (root / "data").string() + ", but the user " + who +
                  ", not you, holds the socket in " + theirs.string() +
                  " where it takes later starts, so this start ends here and hands that user nothing. Quit the "
                  "running Tallyhand from its tray menu and start it again. If a later start is refused like this "
                  "again, tell the administrator of this computer that " +
                  who + " can put files in " + theirs.string() + ".\n");
    // At most connected to and let go before a byte: nothing of the start
    // reached them.
    for (const auto& line : lines_of(heard)) {
        if (line.starts_with("GOT ")) {
            EXPECT_EQ(line, "GOT 0");
        }
    }
    EXPECT_FALSE(first.wait_exit(std::chrono::seconds(0)).has_value());  // the first one runs on
}

// With no runtime folder in the environment, another user may have made the
// usual private folder's name first (or made it open to all): the program
// passes it by for a fresh private folder of its own, and a later start
// still reaches it.
TEST(SecondLaunch, APlantedTemporaryFolderIsPassedBy) {
    const fs::path root = fs::temp_directory_path() / ("second_launch_tmp-" + std::to_string(::getpid()));
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};
    const fs::path planted = root / "tmp" / ("tallyhand-" + std::to_string(::geteuid()));
    const auto folder = [&](uid_t owner, fs::perms mode) {
        return [&planted, owner, mode] {
            fs::create_directories(planted);
            fs::permissions(planted, mode, fs::perm_options::replace);
            return ::chown(planted.c_str(), owner, static_cast<gid_t>(-1)) == 0;
        };
    };
    struct Case {
        std::string what;
        std::function<bool()> plant;
    } cases[] = {
        {"another user's", folder(65534, fs::perms::owner_all)},
        {"open to all", folder(::geteuid(), fs::perms::all)},
        {"a link to a private folder",
         [&] {
             const fs::path target = root / "elsewhere";
             fs::create_directories(target);
             fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(target, planted);
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        fs::create_directories(root / "data");
        fs::create_directories(root / "tmp");
        std::ofstream(root / "data" / "settings.json") << R"({"onboardingDone": true})";
        ASSERT_TRUE(c.plant());
        auto env = test::program_env(root, root / "data");
        env.emplace_back("TALLYHAND_CLAUDE_DIR", (root / "claude").string());
        env.emplace_back("XDG_RUNTIME_DIR", "");
        env.emplace_back("TMPDIR", (root / "tmp").string());
        {
            test::ProgramRun first(root / "first.out", env);
            const auto address = first.address();
            ASSERT_TRUE(address) << first.output();
            EXPECT_EQ(start_once(env, root / "second.out"), 0) << test::slurp(root / "second.out");
            EXPECT_EQ(test::slurp(root / "second.out"),
                      "Tallyhand is already running. Open " + *address + " in a browser to use it.\n");
            EXPECT_TRUE(fs::is_empty(planted));
            // The hand-over socket is in a fresh folder beside it, of this
            // user only.
            std::string recorded = test::slurp(root / "data" / "running.socket");
            if (!recorded.empty() && recorded.back() == '\n') recorded.pop_back();
            const fs::path record(recorded);
            const fs::path socket_folder = record.parent_path();
            EXPECT_EQ(socket_folder.parent_path(), root / "tmp") << record;
            EXPECT_TRUE(socket_folder.filename().string().starts_with(planted.filename().string() + "-")) << record;
            struct stat st {};
            ASSERT_EQ(::lstat(socket_folder.c_str(), &st), 0) << record;
            EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) << record;
        }
    }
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
    write_recording_opener(root);
    test::ProgramRun first(root / "first.out", launch_env(root));

    const auto address = first.address();
    ASSERT_TRUE(address) << first.output();
    // On a desktop the popup opens in the browser at start, through the
    // owner-only page that forwards to it: the opener never sees a secret.
    const std::string popup_opening = "1 " + (root / "data" / "open.html").string();
    ASSERT_TRUE(test::eventually([&] { return lines_of(root / "opened").size() == 1; }, seconds(60)))
        << test::slurp(log_file);
    EXPECT_EQ(lines_of(root / "opened"), std::vector<std::string>{popup_opening});
    EXPECT_EQ(fs::status(root / "data" / "open.html").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    auto popup = test::PageClient::open(*address, "popup");
    ASSERT_TRUE(popup);
    // A page tells what its tab shows as it connects; this one is in view.
    popup->report(true, true);
    auto second = [&](const std::vector<std::string>& args) {
        const std::string cmd = "timeout 30 " + test::program_command(launch_env(root), args) + " > " +
                                sh_quote((root / "second.out").string()) + " 2>&1";
        return std::system(cmd.c_str());
    };
    // The running copy's address, told to the second start.
    const std::string told = "Tallyhand is already running. Open " + *address + " in a browser to use it.\n";

    // A session link: the running program takes it (the session is unknown,
    // so it falls back to the popup), and the second start exits 0. The
    // popup's page is open, so it is asked to come forward; nothing opens.
    EXPECT_EQ(second({"\"tallyhand://session/ABC-123/\""}), 0) << test::slurp(root / "second.out");
    EXPECT_EQ(test::slurp(root / "second.out"), told);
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
    EXPECT_TRUE(test::eventually(
        [&] {
            popup->invoke("plugin:app|version");
            return popup->surfaced() > 0;
        },
        seconds(20)));
    EXPECT_EQ(lines_of(root / "opened").size(), 1u);

    // The person closed the popup's tab and starts the program again: the
    // popup opens in the browser once more, and the address is printed.
    popup.reset();
    auto start_page = test::PageClient::start_page(*address);
    ASSERT_TRUE(start_page);
    auto popup_open = [&] {
        const json::Value view = start_page->invoke("start|view");
        for (const auto& w : view["value"]["windows"])
            if (w.value("label", "") == "popup") return w.value("open", true);
        return true;
    };
    ASSERT_TRUE(test::eventually([&] { return !popup_open(); }, seconds(10)));
    EXPECT_EQ(second({}), 0) << test::slurp(root / "second.out");
    EXPECT_EQ(test::slurp(root / "second.out"), told);
    EXPECT_TRUE(test::eventually(
        [&] {
            return test::slurp(log_file).find("second instance launched; surfacing the existing window") !=
                   std::string::npos;
        },
        seconds(20)))
        << test::slurp(log_file);
    EXPECT_TRUE(test::eventually([&] { return lines_of(root / "opened").size() == 2; }, seconds(20)));
    EXPECT_EQ(lines_of(root / "opened"), (std::vector<std::string>{popup_opening, popup_opening}));

    // The popup's page came, then the person turned to another tab: a
    // browser ignores a tab out of view that asks to come forward, so a
    // second start opens the popup in a new tab in front.
    auto behind = test::PageClient::open(*address, "popup");
    ASSERT_TRUE(behind);
    behind->report(false, false);
    EXPECT_EQ(second({}), 0) << test::slurp(root / "second.out");
    EXPECT_TRUE(test::eventually([&] { return lines_of(root / "opened").size() == 3; }, seconds(20)))
        << test::slurp(log_file);
    // One running program: the second starts never became one.
    EXPECT_EQ(test::slurp(root / "second.out").find("Tallyhand is running"), std::string::npos);
}

}  // namespace
