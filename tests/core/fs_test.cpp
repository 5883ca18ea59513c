/*
 * These tests run the disk:: writers against real files in a temporary folder made for each test,
 * then judge the result from the outside: contents, permission bits, owner, inode, error code and
 * leftover names. Where the process-wide write counter is checked, it is read before the calls and
 * compared as a difference, since other tests move it too. The umask, the file-size limit and the
 * SIGXFSZ handler also belong to the whole process, so a test that changes one restores it before
 * its next ASSERT, which could leave the test early.
 */
#include "core/common/fs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/test_support.hpp"

using namespace tallyhand;
namespace fs = std::filesystem;

namespace {

// Follows links and keeps only the nine read, write and execute bits. A missing path yields
// unknown permissions, which mask to 0777, so it cannot pass for the 0600 or 0700 the tests
// expect.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }

// Uses lstat, so a link at the path is described itself rather than its target. The result starts
// zeroed and the return value is not checked: a missing path shows up as inode 0.
struct stat facts(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

// A file open to everyone, as another user leaves one where they may write.
void plant_file(const fs::path& p) {
    // The chmod after the write is needed because the umask may trim the mode a file is created
    // with, while chmod ignores it.
    test::write_file(p, "planted");
    ::chmod(p.c_str(), 0666);
}

// Matches ".tmp" anywhere in a name, which covers both the default form, such as
// ".a.json.tmp-812-7", and a custom one such as "latest.tmp42".
std::vector<std::string> temp_leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& n : test::list_dir(dir)) {
        if (n.find(".tmp") != std::string::npos) out.push_back(n);
    }
    return out;
}

}  // namespace

TEST(WriteSynced, ExactModeEvenOverAnExistingFileOrAStrictUmask) {
    test::TempDir t;
    const fs::path existing = t / "hook.sh";
    const fs::path fresh = t / "statusline.sh";
    // The old text is 14 bytes and the new one 10, so a write that did not cut the file would
    // leave four stale bytes at the end.
    test::write_file(existing, "old and longer");
    fs::permissions(existing, fs::perms::all);
    const mode_t before = ::umask(0277);  // would strip the owner's write and exec bits
    auto a = disk::write_synced(existing, "#!/bin/sh\n", fs::perms::owner_all);
    // This file has no earlier mode to inherit: creating it with 0700 under the mask gives 0700 &
    // ~0277 = 0500. Reaching 0700 takes a mode set independently of the umask, just as the
    // existing file has to be narrowed from 0777.
    auto b = disk::write_synced(fresh, "#!/bin/sh\n", fs::perms::owner_all);
    ::umask(before);
    for (const auto& [path, w] : {std::pair{existing, a}, std::pair{fresh, b}}) {
        ASSERT_TRUE(w.ok()) << path << ": " << w.error().message();
        EXPECT_EQ(test::read_file(path), "#!/bin/sh\n") << path;
        EXPECT_EQ(mode_of(path), 0700u) << path;
    }
}

TEST(WriteSynced, RefusesALinkPlantedAtTheName) {
    test::TempDir t;
    const fs::path victim = t / "victim";
    test::write_file(victim, "keep");
    fs::create_symlink(victim, t / ".settings.json.zk-tmp-1");
    auto w = disk::write_synced(t / ".settings.json.zk-tmp-1", "x", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(w.ok());
    // This is ELOOP, the code open gives when told not to follow a link and the last path
    // component is one.
    EXPECT_EQ(w.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(test::read_file(victim), "keep");
}

TEST(WriteTempSibling, NamedUnforeseeablyAndGoneOnFailure) {
    test::TempDir t;
    const fs::path target = t / "closed-sessions.json";
    const auto counter = disk::atomic_write_count();
    auto tmp = disk::write_temp_sibling(target, "[]");
    ASSERT_TRUE(tmp.ok()) << tmp.error().message();
    // The writer's form, but not the name the count alone would give.
    EXPECT_TRUE(tmp->filename().string().starts_with(".closed-sessions.json.tmp-" + std::to_string(::getpid()) + "-"))
        << *tmp;
    EXPECT_NE(*tmp, disk::atomic_temp_path(target, static_cast<long>(::getpid()), counter));
    EXPECT_EQ(disk::atomic_write_count(), counter + 1);
    EXPECT_EQ(test::read_file(*tmp), "[]");
    EXPECT_EQ(mode_of(*tmp), 0600u);
    // Only the sibling is written at this stage; the target does not appear until something
    // renames the sibling over it.
    EXPECT_FALSE(fs::exists(target));

    // A folder that does not exist: nothing is created, the count still moves.
    auto missing = disk::write_temp_sibling(t / "absent" / "x.json", "{}");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(t / "absent"));
    EXPECT_EQ(disk::atomic_write_count(), counter + 2);
}

// Whoever may write in a folder can put a file at the name a write is about
// to use: that file is never written through (where the writer runs as root,
// another user's file would otherwise be filled with the bytes and renamed
// into place, still theirs), and the write still lands, in a file of its own.
TEST(WriteAtomic, AFilePlantedAtATemporaryNameIsNeverWrittenThrough) {
    // Null if the system has no such user. The pointer refers to storage owned by the C library,
    // which a later getpwnam call may overwrite.
    const passwd* nobody = ::getpwnam("nobody");
    struct Case {
        const char* what;
        // Plants its files in the folder; gives the options the write uses.
        std::function<disk::ReplaceOptions(const fs::path& dir, const fs::path& target)> plant;
    } cases[] = {
        {"at every name the count would give next",
         [](const fs::path&, const fs::path& target) {
             // The counter is read here, just before the write under test, so the planted names
             // start at the very next one. With a count of 10, the names for 10 to 73 are taken,
             // and stepping the count a few times finds no free name.
             const auto next = disk::atomic_write_count();
             for (std::uint64_t n = next; n < next + 64; ++n)
                 plant_file(disk::atomic_temp_path(target, static_cast<long>(::getpid()), n));
             return disk::ReplaceOptions{};
         }},
        {"at the name a namer gives first",
         [](const fs::path& dir, const fs::path&) {
             plant_file(dir / ".first");
             disk::ReplaceOptions o;
             // The call count sits behind a shared_ptr because std::function copies the lambda:
             // every copy then advances the same count, and copying the options cannot start again
             // at ".first". The second name is reached only if the writer asks again after the
             // first is refused.
             o.temp_name = [dir, calls = std::make_shared<int>(0)](const fs::path&) {
                 return dir / ((*calls)++ == 0 ? ".first" : ".second");
             };
             return o;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir t;
        fs::permissions(t.path(), fs::perms::all);
        const fs::path target = t / "answers.json";
        const auto options = c.plant(t.path(), target);
        std::vector<std::pair<fs::path, ino_t>> planted;
        // The folder is listed before the write, so it holds planted files only. Their inodes are
        // kept to tell later whether a file is still the same one or was replaced.
        for (const auto& name : test::list_dir(t.path())) {
            if (nobody && ::geteuid() == 0) {
                // Giving a file away needs root. Without it the planted files stay the runner's
                // own, and the content and inode checks still apply.
                ASSERT_EQ(::lchown((t / name).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            }
            planted.emplace_back(t / name, facts(t / name).st_ino);
        }
        auto w = disk::replace_file(target, "the person's answer", options);
        ASSERT_TRUE(w.ok()) << w.error().message();
        EXPECT_EQ(test::read_file(target), "the person's answer");
        // When not run as root, the owner is the same for planted and written files, so only the
        // inode comparison below proves that the target is a new file.
        const struct stat written = facts(target);
        EXPECT_EQ(written.st_uid, ::geteuid());
        EXPECT_EQ(written.st_mode & 0777, 0600u);
        for (const auto& [path, inode] : planted) {
            EXPECT_EQ(test::read_file(path), "planted") << path;
            EXPECT_EQ(facts(path).st_ino, inode) << path;
            EXPECT_NE(written.st_ino, inode) << "the planted file was renamed into place";
        }
    }
}

TEST(WriteAtomic, TemporaryNames) {
    // The name is a dot, the target's file name, ".tmp-", the process id and the counter, in the
    // target's folder. A bare name gets "./" as its folder. A file name that is not valid UTF-8,
    // or is empty because the path ends in a slash, is replaced by "tallyhand".
    const std::tuple<const char*, long, std::uint64_t, const char*> cases[] = {
        {"/d/settings.json", 812, 7, "/d/.settings.json.tmp-812-7"},
        {"/d/closed-sessions.json", 5, 0, "/d/.closed-sessions.json.tmp-5-0"},
        {"plain", 1, 2, "./.plain.tmp-1-2"},
        {"/d/\xff\xfe", 3, 4, "/d/.tallyhand.tmp-3-4"},
        {"/d/", 3, 4, "/d/.tallyhand.tmp-3-4"},
    };
    for (const auto& [target, pid, counter, want] : cases) {
        EXPECT_EQ(disk::atomic_temp_path(target, pid, counter).string(), want) << target;
    }
}

TEST(WriteAtomic, CreatesFolderChainOwnerOnlyAndCountsEveryCall) {
    test::TempDir tmp;
    const fs::path a = tmp / "x/y/z/a.json";
    const fs::path b = tmp / "x/b.json";
    const auto before = disk::atomic_write_count();
    ASSERT_TRUE(disk::write_atomic(a, "one"));
    ASSERT_TRUE(disk::write_atomic(a, "two"));
    ASSERT_TRUE(disk::write_atomic(b, ""));
    // Creating, overwriting and writing an empty body each count once.
    EXPECT_EQ(disk::atomic_write_count(), before + 3);
    EXPECT_EQ(test::read_file(a), "two");
    EXPECT_EQ(test::read_file(b), "");
    // Each level that had to be made is checked, not just the innermost one.
    for (const char* d : {"x", "x/y", "x/y/z"}) EXPECT_EQ(mode_of(tmp / d), 0700u) << d;
    EXPECT_EQ(mode_of(a), 0600u);
    EXPECT_TRUE(temp_leftovers(tmp / "x/y/z").empty());
}

TEST(WriteAtomic, ConcurrentWritersNeverShareATemporaryFile) {
    test::TempDir tmp;
    const auto before = disk::atomic_write_count();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Each thread writes a single repeated letter, thread 3 for instance 1000 times
                // 'd', so any mix of two writers shows as a second letter. The index is captured
                // by value because the loop goes on changing it.
                std::string body(1000, static_cast<char>('a' + t));
                EXPECT_TRUE(disk::write_atomic(tmp / "shared.json", body));
            }
        });
    }
    for (auto& th : threads) th.join();
    // Eight threads with 25 writes each make 200; a lost update to the counter would leave it
    // short.
    EXPECT_EQ(disk::atomic_write_count(), before + 200);
    auto got = test::read_file(tmp / "shared.json");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1000u);
    EXPECT_EQ(got->find_first_not_of(got->front()), std::string::npos);  // one writer's bytes, whole
    EXPECT_TRUE(temp_leftovers(tmp.path()).empty());
}

TEST(WriteAtomic, FailuresKeepTheOldFileAndLeaveNoTemporaryFile) {
    test::TempDir tmp;
    {
        // Rename fails: the target is a folder that is not empty.
        test::write_file(tmp / "closed-sessions.json/keep", "inside");
        auto r = disk::write_atomic(tmp / "closed-sessions.json", "new");
        ASSERT_FALSE(r);
        // Only the presence of an error is asked for here, not a particular code.
        EXPECT_TRUE(r.error());
        EXPECT_EQ(test::read_file(tmp / "closed-sessions.json/keep"), "inside");
        EXPECT_TRUE(temp_leftovers(tmp.path()).empty());
    }
    {
        // Write fails after the temporary file exists: the file-size limit.
        test::write_file(tmp / "pinned.json", "old contents");
        struct rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
        // write fail with EFBIG, which the writer can report.
        auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered; with the hard limit untouched, the old value can be put
        // back without privileges.
        struct rlimit small = old;
        small.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The first 16 of the 4096 bytes still fit, so the failure comes with a partly filled
        // temporary file that has to be removed.
        auto r = disk::write_atomic(tmp / "pinned.json", std::string(4096, 'x'));
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::errc::file_too_large);
        EXPECT_EQ(test::read_file(tmp / "pinned.json"), "old contents");
        EXPECT_TRUE(temp_leftovers(tmp.path()).empty());
    }
    {
        // The parent cannot be made: nothing is written anywhere.
        test::write_file(tmp / "afile", "x");
        // A regular file stands where a folder is needed, so making the parent fails before there
        // is any place for a temporary file.
        auto r = disk::write_atomic(tmp / "afile/sub/t.json", "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::errc::not_a_directory);
    }
}

TEST(WriteAll, PushesEveryByteThroughShortWritesAndReportsAClosedDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Far more than a pipe holds: the writer sees short writes until the reader drains it.
    std::string payload(1 << 20, '\0');
    // Since 31 is odd, the pattern runs through all 256 byte values before repeating, zero
    // included. Shifted or reordered bytes show up, and so would a writer that stopped at a zero
    // byte.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
    std::string got;
    // The reader must be running before the write starts: with nobody draining the pipe, the
    // writer would block once it is full.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    });
    auto w = disk::write_all(fds[1], payload);
    ::close(fds[1]);
    // The reader's loop ends when read returns 0, which happens only after the write end is
    // closed. Joining before that close would hang.
    reader.join();
    ::close(fds[0]);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(got, payload);

    // The descriptor number was closed above, and nothing in this test has opened another since,
    // so it refers to no open file.
    auto closed = disk::write_all(fds[1], "x");
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
    EXPECT_TRUE(disk::write_all(fds[1], "").ok()) << "nothing to write touches nothing";
}

TEST(AppendLine, CreatesOwnerOnlyAndKeepsConcurrentLinesWhole) {
    test::TempDir t;
    const fs::path file = t / "calls.jsonl";
    // With an empty umask nothing trims the mode, so the 0600 checked below must come from
    // append_line itself.
    const mode_t before = ::umask(0);
    ASSERT_TRUE(disk::append_line(file, "first\n").ok());
    ::umask(before);
    EXPECT_EQ(mode_of(file), 0600u);
    std::vector<std::thread> writers;
    for (char c : {'a', 'b', 'c', 'd'}) {
        writers.emplace_back([&, c] {
            // Each call passes 301 bytes with the newline included, and four threads with 100
            // calls each give the 400 lines counted below.
            for (int i = 0; i < 100; ++i) EXPECT_TRUE(disk::append_line(file, std::string(300, c) + "\n").ok());
        });
    }
    for (auto& w : writers) w.join();
    auto text = test::read_file(file);
    ASSERT_TRUE(text);
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "first");
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // Besides catching torn or joined lines, this stops the test before line[0] is used on an
        // empty line.
        ASSERT_EQ(line.size(), 300u);
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "a line mixes two writers";
    }
    EXPECT_EQ(count, 400);

    auto missing = disk::append_line(t / "absent" / "calls.jsonl", "x\n");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// An appended line goes only into a file of the person's own with one name:
// another user's file at the name, or one they keep a second name of, would
// let them read (and change) every line.
TEST(AppendLine, NeverIntoAFileAnotherUserMadeOrKeepsASecondNameOf) {
    test::TempDir t;
    const fs::path linked = t / "tray-state.jsonl";
    test::write_file(linked, "");
    // The second name raises the file's link count to 2. The file starts empty, so even one
    // appended byte would show.
    fs::create_hard_link(linked, t / "their-name");
    auto twice_named = disk::append_line(linked, "line\n");
    ASSERT_FALSE(twice_named.ok());
    EXPECT_EQ(twice_named.error(), std::errc::too_many_links);
    EXPECT_EQ(test::read_file(linked), "");

    // The link points at nothing yet, so an append that followed it would create "elsewhere".
    fs::create_symlink(t / "elsewhere", t / "calls.jsonl");
    EXPECT_FALSE(disk::append_line(t / "calls.jsonl", "line\n").ok());
    EXPECT_FALSE(fs::exists(t / "elsewhere")) << "a link is not followed";

    const passwd* nobody = ::getpwnam("nobody");
    // The skip comes after the checks that work for any user, so those always run first.
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "another user's file can be made only as root";
    const fs::path theirs = t / "notifier-calls.jsonl";
    // The file is open to everyone and the test runs as root, so permissions would not stop the
    // append: the refusal has to come from a check of the owner.
    plant_file(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto foreign = disk::append_line(theirs, "line\n");
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), std::errc::operation_not_permitted);
    EXPECT_EQ(test::read_file(theirs), "planted");
}

TEST(ReplaceFile, OptionsNameTheTemporaryFileSkipTheFlushAndLeaveParentsAlone) {
    test::TempDir t;
    const fs::path target = t / "latest.json";
    // Gives the same name on every call, so a writer that asks again after a collision gets no way
    // round it.
    auto own_name = [](const fs::path& p) { return p.parent_path() / "latest.tmp42"; };
    const auto counter = disk::atomic_write_count();

    disk::ReplaceOptions quick;
    quick.temp_name = own_name;
    quick.sync = false;
    quick.make_parents = false;
    ASSERT_TRUE(disk::replace_file(target, "{\"a\":1}", quick).ok());
    EXPECT_EQ(test::read_file(target), "{\"a\":1}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(disk::atomic_write_count(), counter) << "an own name takes nothing from the shared counter";
    // The custom name contains ".tmp" too, so this would find it if the rename had not consumed
    // it.
    EXPECT_TRUE(temp_leftovers(t.path()).empty());

    // A link planted at the temporary name is never followed: with a namer
    // that gives no other name, the write fails and the target is kept.
    test::write_file(t / "victim", "keep");
    fs::create_symlink(t / "victim", t / "latest.tmp42");
    auto planted = disk::replace_file(target, "new", quick);
    ASSERT_FALSE(planted.ok());
    // This is EEXIST, what an exclusive create reports for any existing name, a link included,
    // without looking at where the link leads.
    EXPECT_EQ(planted.error(), std::errc::file_exists);
    EXPECT_EQ(test::read_file(target), "{\"a\":1}");
    EXPECT_EQ(test::read_file(t / "victim"), "keep");

    // Without make_parents a missing folder is an error, and nothing is made.
    auto no_parent = disk::replace_file(t / "statusline" / "x.json", "{}", quick);
    ASSERT_FALSE(no_parent.ok());
    EXPECT_EQ(no_parent.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(t / "statusline"));
}
