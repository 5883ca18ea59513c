#include "platform/linux/launch_linux.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/files.hpp"
#include "platform/linux/process_linux.hpp"
#include "tests/platform/platform_test_util.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

void write_script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << body;
    fs::permissions(p, fs::perms::owner_all);
}

TEST(FindProgram, SearchesOnlyAbsoluteFoldersOfThePath) {
    TempDir dir;
    write_script(dir.path() / "tool", "#!/bin/sh\n");
    std::ofstream(dir.path() / "plain") << "not executable";
    fs::create_directory(dir.path() / "folder");
    const std::string abs = dir.path().string();
    ASSERT_EQ(::chdir(abs.c_str()), 0);

    struct Case {
        std::string program, path;
        bool found;
    } cases[] = {
        {"tool", "/nonexistent:" + abs, true},
        {"tool", ".", false},              // the working folder is never searched
        {"tool", ":/nonexistent", false},  // nor is an empty entry
        {"tool", "", false},
        {"plain", abs, false},  // not executable
        {"folder", abs, false},
        {"./tool", abs, false},  // relative paths are refused
        {abs + "/tool", "", true},
        {abs + "/missing", abs, false},
        {"", abs, false},
    };
    for (const auto& c : cases) {
        auto r = find_program(c.program, c.path);
        EXPECT_EQ(r.ok(), c.found) << c.program << " in " << c.path;
        if (r.ok()) {
            EXPECT_EQ(*r, dir.path() / "tool");
        } else {
            EXPECT_FALSE(r.error().empty());
        }
    }
    ASSERT_EQ(::chdir("/"), 0);
}

TEST(Launcher, RunPassesArgumentsVerbatimAndCapturesBothStreams) {
    LinuxLauncher l;
    LaunchRequest job;
    job.program = "sh";
    // Shell syntax inside an argument is data for the program, never code.
    job.args = {"-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "$(id)", "a b", "`x`;&|", ""};
    auto r = l.run(job);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "$(id)|a b|`x`;&|||");
    EXPECT_EQ(r->err, "oops\n");
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->succeeded());
    EXPECT_FALSE(r->timed_out);
}

TEST(Launcher, RunFeedsInputUsesTheFolderAndFiltersTheEnvironment) {
    // The children inherit the launcher's environment, not the process's.
    Environment env = Environment::from_process();
    env.set("TALLYHAND_TEST_DROP", "1").set("TALLYHAND_TEST_KEEP", "kept");
    LinuxLauncher l(env);
    TempDir dir;
    LaunchRequest job;
    job.program = "sh";
    job.args = {"-c", "cat; pwd; echo \"${TALLYHAND_TEST_DROP-unset} $TALLYHAND_TEST_KEEP $TALLYHAND_TEST_NEW\""};
    job.cwd = dir.path();
    job.stdin_data = std::string(200000, 'x');  // larger than a pipe buffer
    job.env_remove = {"TALLYHAND_TEST_DROP"};
    job.env_set = {{"TALLYHAND_TEST_NEW", "new"}, {"TALLYHAND_TEST_KEEP", "over"}};
    auto r = l.run(job);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->succeeded()) << r->err;
    EXPECT_EQ(r->out, std::string(200000, 'x') + fs::canonical(dir.path()).string() + "\nunset over new\n");
}

TEST(Launcher, TimeLimitKillsAHungChildAndItsChildren) {
    LinuxLauncher l;
    TempDir dir;
    LaunchRequest job;
    job.program = "sh";
    // The grandchild holds the output pipe open: the limit must end it too.
    job.args = {"-c", "echo started; sleep 30 & echo $! > " + (dir.path() / "grandchild").string() + "; wait"};
    job.time_limit = std::chrono::milliseconds(300);
    auto t0 = std::chrono::steady_clock::now();
    auto r = l.run(job);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->succeeded());
    EXPECT_FALSE(r->exit_code);
    EXPECT_EQ(r->out, "started\n");
    EXPECT_LT(took, std::chrono::seconds(10));

    auto gc = files::read_all(dir.path() / "grandchild");
    ASSERT_TRUE(gc.ok());
    auto gpid = static_cast<std::uint32_t>(std::stoul(*gc));
    LinuxProcessControl pc;
    EXPECT_TRUE(test::eventually([&] { return pc.has_exited(gpid); }));
}

TEST(Launcher, CaptureIsCappedAndStartFailuresAreErrors) {
    LinuxLauncher l;
    LaunchRequest big;
    big.program = "head";
    big.args = {"-c", "100000", "/dev/zero"};
    big.max_capture_bytes = 1000;
    auto r = l.run(big);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out.size(), 1000u);
    EXPECT_TRUE(r->truncated);
    EXPECT_TRUE(r->succeeded());

    LaunchRequest missing;
    missing.program = "tallyhand-no-such-program";
    auto m = l.run(missing);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "The program tallyhand-no-such-program was not found on the search path.");

    LaunchRequest bad_cwd;
    bad_cwd.program = "true";
    bad_cwd.cwd = "/nonexistent-folder-for-tallyhand";
    EXPECT_FALSE(l.run(bad_cwd).ok());
    EXPECT_FALSE(l.spawn_detached(missing).ok());
}

TEST(Launcher, DetachedChildRunsOnItsOwnAndIsReaped) {
    LinuxLauncher l;
    TempDir dir;
    LaunchRequest job;
    job.program = "sh";
    job.args = {"-c", "echo done > \"$1\"", "sh", (dir.path() / "out").string()};
    auto pid = l.spawn_detached(job);
    ASSERT_TRUE(pid.ok()) << pid.error();
    // Reaped: the /proc entry disappears instead of lingering as a zombie.
    fs::path proc = "/proc/" + std::to_string(*pid);
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(proc); }));
    EXPECT_EQ(*files::read_all(dir.path() / "out"), "done\n");
}

TEST(Launcher, APipedChildTalksUntilItEndsAndIsAlwaysReaped) {
    LinuxLauncher l;
    auto gone = [](std::uint32_t pid) {
        const fs::path proc = "/proc/" + std::to_string(pid);
        return test::eventually([&] { return !fs::exists(proc); });
    };
    auto read_until = [](PipedChild& c, std::string_view want) {
        std::string got;
        for (int i = 0; i < 100 && got.find(want) == std::string::npos; ++i)
            got += c.read(std::chrono::milliseconds(50)).bytes;
        return got;
    };

    // A child that answers its input, and ends when the input closes.
    LaunchRequest cat;
    cat.program = "cat";
    auto child = l.start_piped(cat);
    ASSERT_TRUE(child.ok()) << child.error();
    const auto cat_pid = (*child)->pid();
    // Nothing written yet: a read that may not wait comes back empty at once.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ((*child)->read(std::chrono::milliseconds(0)).bytes, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    ASSERT_TRUE((*child)->write("one\ntwo\n").ok());
    EXPECT_EQ(read_until(**child, "two\n"), "one\ntwo\n");
    child->reset();
    EXPECT_TRUE(gone(cat_pid));

    // A child that ends on its own: the end is seen and writing fails.
    LaunchRequest quits;
    quits.program = "sh";
    quits.args = {"-c", "echo bye"};
    auto q = l.start_piped(quits);
    ASSERT_TRUE(q.ok()) << q.error();
    std::string said;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        auto got = (*q)->read(std::chrono::milliseconds(50));
        said += got.bytes;
        ended = got.ended;
    }
    EXPECT_EQ(said, "bye\n");
    EXPECT_TRUE(ended);
    EXPECT_FALSE((*q)->write(std::string(1 << 20, 'x')).ok());

    // One that ignores its closed input is killed when let go.
    LaunchRequest stubborn;
    stubborn.program = "sleep";
    stubborn.args = {"600"};
    auto s = l.start_piped(stubborn);
    ASSERT_TRUE(s.ok()) << s.error();
    const auto sleep_pid = (*s)->pid();
    s->reset();
    EXPECT_TRUE(gone(sleep_pid));

    LaunchRequest missing;
    missing.program = "no-such-program-for-tallyhand";
    EXPECT_FALSE(l.start_piped(missing).ok());
}

// A descriptor left open without close-on-exec (as libraries do) must not
// reach any child, whichever way it is started.
TEST(Launcher, ChildrenGetOnlyTheirStandardStreams) {
    const int plain = ::open("/dev/null", O_RDONLY);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(plain, 0);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(::dup2(plain, 101), 101);
    auto fds_of = [](std::uint32_t pid) {
        std::set<int> fds;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
            fds.insert(std::stoi(e.path().filename().string()));
        return fds;
    };
    const std::set<int> standard{0, 1, 2};
    LinuxLauncher l;

    // A waited run lists its own: `ls` adds the folder it reads.
    LaunchRequest list;
    list.program = "ls";
    list.args = {"/proc/self/fd"};
    list.stdin_data = "input";
    auto out = l.run(list);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->out, "0\n1\n2\n3\n");

    // Started ones are looked at from here. The spawn returns after the exec,
    // but the program is still starting then and may hold a file of its own
    // for a moment (its locale): what it inherited stays for good, so the
    // test waits for the list to come down to the three and fails when it
    // never does.
    LaunchRequest sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"600"};
    auto detached = l.spawn_detached(sleeper);
    ASSERT_TRUE(detached.ok()) << detached.error();
    EXPECT_TRUE(test::eventually([&] { return fds_of(*detached) == standard; }))
        << ::testing::PrintToString(fds_of(*detached));
    ::kill(static_cast<pid_t>(*detached), SIGKILL);
    auto piped = l.start_piped(sleeper);
    ASSERT_TRUE(piped.ok()) << piped.error();
    const auto piped_pid = (*piped)->pid();
    EXPECT_TRUE(test::eventually([&] { return fds_of(piped_pid) == standard; }))
        << ::testing::PrintToString(fds_of(piped_pid));
    piped->reset();

    ::close(101);
    ::close(sock);
    ::close(plain);
}

TEST(Launcher, OpenerGetsExactlyOneArgument) {
    TempDir dir;
    auto log = dir.path() / "args";
    write_script(dir.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + log.string() + ".tmp; mv " +
                                              log.string() + ".tmp " + log.string() + "\n");
    LinuxLauncher l(Environment::from_process().set("PATH", dir.path().string() + ":/usr/bin:/bin"));
    ASSERT_TRUE(l.open_with_desktop("/home/me/My Project; rm -rf ~").ok());
    ASSERT_TRUE(test::eventually([&] { return fs::exists(log); }));
    EXPECT_EQ(*files::read_all(log), "1\n/home/me/My Project; rm -rf ~\n");

    for (const char* refused : {"", "--help", "-x"}) EXPECT_FALSE(l.open_with_desktop(refused).ok()) << refused;
}

// How the opener ended is heard: xdg-open's own codes become sentences, and a
// command that waits for the verdict hears of a failure, while an opener that
// keeps running (a browser started in the foreground) counts as opened.
TEST(Launcher, TheOpenersEndIsHeard) {
    TempDir dir;
    struct Case {
        const char* script;
        bool ok;
        const char* says;
    } cases[] = {
        {"exit 0", true, ""},
        {"exit 3", false, "No program to open it with was found on this computer (xdg-open ended with code 3)."},
        {"exit 4", false, "The program that should open it failed (xdg-open ended with code 4)."},
        {"kill -9 $$", false, "The desktop's opener (xdg-open) was stopped by signal 9."},
        {"echo $$ > running.tmp && mv running.tmp running.pid; exec sleep 600", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        write_script(dir.path() / "xdg-open", "#!/bin/sh\ncd " + dir.path().string() + "\n" + c.script + "\n");
        LinuxLauncher l(Environment::from_process().set("PATH", dir.path().string() + ":/usr/bin:/bin"));
        auto opened = open_and_check(l, "/tmp/some folder", std::chrono::milliseconds(c.ok ? 300 : 30'000));
        EXPECT_EQ(opened.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(opened.error(), c.says);
        }
    }
    // The opener still running is ours to end.
    const fs::path pid_file = dir.path() / "running.pid";
    ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file); }));
    if (auto pid = files::read_all(pid_file); pid && !(*pid).empty()) ::kill(std::stoi(*pid), SIGKILL);
}

// The system reads each word only up to a NUL, so "rm\0 -rf" would run as
// "rm": a job with a NUL in any word, its folder or a variable never starts.
TEST(Launcher, AWordHoldingANulNeverRuns) {
    TempDir dir;
    const fs::path ran = dir.path() / "ran";
    const std::string nul(1, '\0');
    auto touch = [&] {
        LaunchRequest job;
        job.program = "sh";
        job.args = {"-c", "touch '" + ran.string() + "'"};
        return job;
    };
    struct Case {
        const char* what;
        std::function<void(LaunchRequest&)> spoil;
    } cases[] = {
        {"an argument", [&](LaunchRequest& j) { j.args.push_back("a" + nul + "b"); }},
        {"the program", [&](LaunchRequest& j) { j.program = "sh" + nul + "x"; }},
        {"the folder", [&](LaunchRequest& j) { j.cwd = fs::path(dir.path().string() + nul + "/x"); }},
        {"a variable",
         [&](LaunchRequest& j) {
             j.env_set = {{"A", "b" + nul + "c"}};
         }},
    };
    LinuxLauncher l;
    ASSERT_TRUE(l.run(touch()).ok());
    ASSERT_TRUE(fs::exists(ran)) << "the unspoilt job runs";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(ran);
        auto job = touch();
        c.spoil(job);
        auto r = l.run(job);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "A word of the command holds a NUL character, so it was not run.");
        EXPECT_FALSE(l.spawn_detached(job).ok());
        EXPECT_FALSE(fs::exists(ran));
    }
    EXPECT_FALSE(l.open_with_desktop("/tmp" + nul + "/x").ok());
}

}  // namespace
}  // namespace tallyhand::platform
