// Another user who may rename entries of a folder above the data folder puts
// a folder of their own in its place while the program runs: the program
// notices, writes nothing into their folder and stops, saying why. Another
// user who may write in the data folder itself (the person left it open)
// puts folders of their own at its folders' names, the moment the program
// first opens it, or later while it runs: the program runs on folders of its
// own all the same.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/launch.hpp"
#include "tests/e2e/program.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;

struct stat swapped_facts_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) st.st_nlink = 0;
    return st;
}

// A child process that runs `body` as the user nobody and reports one byte
// through a pipe when it is ready (`ready`), and its exit status; killed and
// reaped when this goes.
class NobodyChild {
public:
    NobodyChild(const passwd& nobody, const std::function<int(int ready_fd)>& body) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody.pw_gid) != 0 || ::setuid(nobody.pw_uid) != 0)
                ::_exit(100);
            ::_exit(body(fds[1]));
        }
        ::close(fds[1]);
        ready_ = fds[0];
    }
    ~NobodyChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (ready_ >= 0) ::close(ready_);
    }
    NobodyChild(const NobodyChild&) = delete;
    NobodyChild& operator=(const NobodyChild&) = delete;

    bool ready() {
        pollfd p{ready_, POLLIN, 0};
        char byte = 0;
        return ::poll(&p, 1, 60'000) == 1 && ::read(ready_, &byte, 1) == 1;
    }
    // Its exit status, waited for up to `limit`; none when it did not end.
    std::optional<int> status(std::chrono::seconds limit) {
        int st = 0;
        if (pid_ <= 0 || !test::eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit))
            return std::nullopt;
        pid_ = 0;
        return WIFEXITED(st) ? std::optional<int>(WEXITSTATUS(st)) : std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
};

// Moves each named folder aside (to "<name>.old") and makes one of its own in
// its place, open to all; the number it swapped.
int swap_in_their_folders(int data_fd, const std::vector<std::string>& names) {
    int swapped = 0;
    for (const auto& name : names)
        if (::renameat(data_fd, name.c_str(), data_fd, (name + ".old").c_str()) == 0 &&
            ::mkdirat(data_fd, name.c_str(), 0777) == 0)
            ++swapped;
    return swapped;
}

const std::vector<std::string> kSwappedFolders = {"answers", "asks", "perm-answers", "perms", "spool", "statusline", "logs"};

// The folder at `name` is the person's own and private, and whatever was
// swapped in is set aside holding nothing the program wrote.
void expect_folders_of_own(const fs::path& data, uid_t nobody) {
    for (const auto& name : kSwappedFolders) {
        SCOPED_TRACE(name);
        const struct stat st = swapped_facts_of(data / name);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid()) << "the program runs on a folder another user made";
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(data, ec)) {
        if (swapped_facts_of(e.path()).st_uid != nobody || !e.is_directory()) continue;
        EXPECT_TRUE(fs::is_empty(e.path())) << e.path() << ": the program wrote into the other user's folder";
    }
}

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

// The data folder is open to everyone. Another user has put folders of their
// own at two of its folders' names, and watches it: the moment the program
// first opens it, they put folders of their own at the names of the person's
// folders too (a race they mostly win). The program runs on folders of its
// own all the same: it sets theirs aside and makes its own.
TEST(DataFolderSwap, FoldersPlantedOrSwappedAtTheFirstOpenAreSetAsideAndTheProgramRunsOnItsOwn) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody to act as another user";
    test::TempDir tmp;
    const fs::path root = tmp.path();
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path data = root / "data";
    fs::create_directory(data);
    const std::vector<std::string> planted = {"asks", "perms"};
    std::vector<std::string> persons;
    for (const auto& name : kSwappedFolders) {
        if (std::find(planted.begin(), planted.end(), name) != planted.end()) continue;
        persons.push_back(name);
        fs::create_directory(data / name);
        fs::permissions(data / name, fs::perms::owner_all);
    }
    fs::permissions(data, fs::perms::all);

    const passwd them = *nobody;
    NobodyChild swapper(them, [&](int ready) {
        const int data_fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY);
        const int in = ::inotify_init();
        if (data_fd < 0 || in < 0 || ::inotify_add_watch(in, data.c_str(), IN_OPEN) < 0) return 101;
        for (const auto& name : planted)
            if (::mkdirat(data_fd, name.c_str(), 0777) != 0) return 102;
        if (::write(ready, "r", 1) != 1) return 103;
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 120'000) != 1) return 104;
        return swap_in_their_folders(data_fd, persons);
    });
    ASSERT_TRUE(swapper.ready());

    auto env = test::program_env(root, data);
    env.insert(env.end(), {{"TALLYHAND_CLAUDE_DIR", (root / "claude").string()},
                           {"HOME", (root / "home").string()},
                           {"TALLYHAND_SESSIONS_DIR", (root / "no-registry").string()}});
    test::ProgramRun program(root / "tallyhand.out", env);
    ASSERT_TRUE(program.started()) << program.output();
    ASSERT_TRUE(test::program_logged(data, "spool replay complete", test::kProgramStartLimit)) << program.output();
    const auto swapped = swapper.status(std::chrono::seconds(60));
    ASSERT_TRUE(swapped && *swapped <= static_cast<int>(persons.size())) << "the other user's watch failed";
    std::printf("the other user swapped %d of %zu folders before the data folder was closed\n", *swapped,
                persons.size());

    EXPECT_EQ(swapped_facts_of(data).st_mode & 0777, 0700u);
    expect_folders_of_own(data, them.pw_uid);
    EXPECT_NE(test::program_log(data).find("set aside what stood at a folder's name in the data folder"),
              std::string::npos)
        << test::program_log(data);

    // Claude Code's status line, started as the person, saves into the
    // program's own folder (it refuses another user's).
    const std::string doc = R"({"session_id":"5e55-10a1"})";
    test::write_file(root / "status.json", doc);
    const std::string cmd = test::program_command(env, {"--statusline", "--quiet"}) + " < " +
                            core::sh_quote((root / "status.json").string()) + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(test::slurp(data / "statusline" / "5e55-10a1.json"), doc);
}

// The person opens the data folder to everyone for a moment while the
// program runs, and another user swaps one of its folders for their own:
// the program's writes went into its own folder all along; it tells, sets
// theirs aside and puts its own (with what is in it) back at the name.
TEST(DataFolderSwap, AFolderSwappedWhileTheProgramRunsIsPutBack) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody to act as another user";
    test::TempDir tmp;
    const fs::path root = tmp.path();
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path data = root / "data";

    auto env = test::program_env(root, data);
    env.insert(env.end(), {{"TALLYHAND_CLAUDE_DIR", (root / "claude").string()},
                           {"HOME", (root / "home").string()},
                           {"TALLYHAND_FAKE_NOTIFIER", "1"},
                           {"TALLYHAND_SESSIONS_DIR", (root / "no-registry").string()}});
    test::ProgramRun program(root / "tallyhand.out", env);
    ASSERT_TRUE(program.started()) << program.output();
    ASSERT_TRUE(test::program_logged(data, "spool replay complete", test::kProgramStartLimit)) << program.output();
    const ino_t ours = swapped_facts_of(data / "spool").st_ino;

    fs::permissions(data, fs::perms::all);
    NobodyChild swapper(*nobody, [&](int) {
        const int data_fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY);
        return data_fd >= 0 && swap_in_their_folders(data_fd, {"spool"}) == 1 ? 0 : 101;
    });
    ASSERT_EQ(swapper.status(std::chrono::seconds(60)), std::optional<int>(0));
    fs::permissions(data, fs::perms::owner_all);

    ASSERT_TRUE(test::program_logged(data, "put the folder back at its name in the data folder", std::chrono::seconds(60)))
        << test::program_log(data);
    EXPECT_EQ(swapped_facts_of(data / "spool").st_ino, ours) << "its own folder, with what is in it, is back";
    EXPECT_FALSE(fs::exists(data / "spool.old"));
    expect_folders_of_own(data, nobody->pw_uid);
    const std::string log = test::program_log(data);
    const auto told = log.find("a folder of the data folder was replaced while Tallyhand ran");
    EXPECT_NE(told, std::string::npos) << log;
    EXPECT_EQ(log.find("a folder of the data folder was replaced while Tallyhand ran", told + 1), std::string::npos)
        << "told once";
    EXPECT_TRUE(test::eventually([&] {
        return test::slurp(data / "notifier-calls.jsonl").find("set it aside and put its own folder back") !=
               std::string::npos;
    })) << test::slurp(data / "notifier-calls.jsonl");
}

}  // namespace
