#include "app/data/data_dir.hpp"
#include "app/data/held_folders.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "app/data/settings.hpp"
#include "app/data/world.hpp"
#include "core/common/disk_interface.hpp"
#include "platform/launch.hpp"
#include "tests/support/linux/acl.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::TempDir;
using tallyhand::test::write_file;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

}  // namespace

// ---- data folder ----

TEST(DataDir, ResolutionRules) {
    TempDir tmp;
    const std::string priv = (tmp.path() / ("tallyhand-" + std::to_string(::geteuid()))).string();
    using Env = std::optional<std::string>;
    struct Case {
        const char* what;
        Env data, appdata, xdg, home;
        std::string want;
    };
    const Case cases[] = {
        {"data dir wins, used unchanged", "/d/x", "/a", "/x", "/h", "/d/x"},
        {"relative data dir unchanged", "rel/x", "/a", "/x", "/h", "rel/x"},
        {"empty data dir ignored", "", "/a", "/x", "/h", "/a/tallyhand"},
        {"data dir not UTF-8 ignored", "/d/\xff", "/a", "/x", "/h", "/a/tallyhand"},
        {"APPDATA", std::nullopt, "/a", "/x", "/h", "/a/tallyhand"},
        {"empty APPDATA counts as unset", std::nullopt, "", "/x", "/h", "/x/tallyhand"},
        {"APPDATA not UTF-8 ignored", std::nullopt, "/\xfe", "/x", "/h", "/x/tallyhand"},
        {"XDG_DATA_HOME", std::nullopt, std::nullopt, "/x", "/h", "/x/tallyhand"},
        {"relative XDG_DATA_HOME ignored", std::nullopt, std::nullopt, "x", "/h", "/h/.local/share/tallyhand"},
        {"empty XDG_DATA_HOME", std::nullopt, std::nullopt, "", "/h", "/h/.local/share/tallyhand"},
        {"no home: private temporary folder", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         priv + "/tallyhand"},
        {"empty home: private temporary folder", std::nullopt, std::nullopt, std::nullopt, "", priv + "/tallyhand"},
    };
    for (const auto& c : cases) {
        Environment env{{"TMPDIR", tmp.path().string()}};
        const std::pair<const char*, const Env*> vars[] = {
            {"TALLYHAND_DATA_DIR", &c.data}, {"APPDATA", &c.appdata}, {"XDG_DATA_HOME", &c.xdg}, {"HOME", &c.home}};
        for (const auto& [name, value] : vars)
            if (*value) env.set(name, **value);
        const UserTempDir temp(env);
        EXPECT_EQ(data_dir(env, temp).string(), c.want) << c.what;
        // The same from the world the entry builds.
        EXPECT_EQ(World(env).data_dir.string(), c.want) << c.what;
    }
    EXPECT_EQ(mode_of(priv), 0700u);
    // The data folder itself is never created by resolving it.
    EXPECT_FALSE(fs::exists(priv + "/tallyhand"));
}

// A ".." after a link climbs from where the link leads, as the system reads
// it: the folder that is checked and used is that one.
TEST(DataDir, AClimbAfterALinkIsResolvedOnce) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "elsewhere" / "deep");
    fs::create_directory_symlink(tmp.path() / "elsewhere" / "deep", tmp.path() / "way");
    Environment env{{"TALLYHAND_DATA_DIR", (tmp.path() / "way" / ".." / "data").string()}};
    const UserTempDir temp(env);
    const fs::path real = fs::canonical(tmp.path()) / "elsewhere" / "data";
    EXPECT_EQ(data_dir(env, temp), real);
    EXPECT_EQ(World(env).data_dir, real);
}

TEST(DataDir, SubFoldersFollowTheDataFolder) {
    const std::pair<std::function<fs::path(const fs::path&)>, const char*> cases[] = {
        {spool_dir, "/data/one/spool"},     {spool_quarantine_dir, "/data/one/spool-quarantine"},
        {answers_dir, "/data/one/answers"}, {perm_answers_dir, "/data/one/perm-answers"},
        {asks_dir, "/data/one/asks"},       {hooks_dir, "/data/one/hooks"},
    };
    const World one(Environment{{"TALLYHAND_DATA_DIR", "/data/one"}});
    for (const auto& [fn, want] : cases) EXPECT_EQ(fn(one.data_dir).string(), want);
    const World two(Environment{{"TALLYHAND_DATA_DIR", "/data/two"}});
    EXPECT_EQ(spool_dir(two.data_dir).string(), "/data/two/spool");
}

TEST(DataDir, PlantedTemporaryFolderIsNotUsed) {
    TempDir tmp;
    const Environment env{{"TMPDIR", tmp.path().string()}};
    const fs::path expected = tmp.path() / ("tallyhand-" + std::to_string(::geteuid()));
    fs::create_directory(expected);
    fs::permissions(expected, fs::perms::all);  // shared with everybody: someone else's
    const UserTempDir temp(env);
    fs::path got = temp.path();
    EXPECT_NE(got, expected);
    EXPECT_EQ(got.parent_path(), tmp.path());
    EXPECT_EQ(mode_of(got), 0700u);
    EXPECT_EQ(temp.path(), got);  // stable for the object
    // Another object (another run) makes a folder of its own.
    const UserTempDir again(env);
    EXPECT_NE(again.path(), got);
    EXPECT_EQ(mode_of(again.path()), 0700u);
}

// The data folder and its sub-folders decide which commands get approved, so
// only the user may change them.
TEST(DataFolderSafety, TightensTheUsersOwnAndRefusesOthers) {
    const uid_t other = ::geteuid() + 4242;
    const bool can_chown = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> arrange;
        bool ok;
        const char* sentence;  // part of the refusal
    } cases[] = {
        {"missing: made private", [](const fs::path&) {}, true, ""},
        {"open to all: tightened",
         [](const fs::path& d) {
             fs::create_directory(d);
             ::chmod(d.c_str(), 0777);
         },
         true, ""},
        {"a file, not a folder", [](const fs::path& d) { write_file(d, "x"); }, false, "because it is not a folder"},
        // What stands at a sub-folder's name is the holder's to set aside
        // (app/data/held_folders.hpp), never a reason to refuse.
        {"a sub-folder that is a file",
         [](const fs::path& d) {
             fs::create_directory(d);
             ::chmod(d.c_str(), 0700);
             write_file(d / "answers", "x");
         },
         true, ""},
        {"a link to the user's own folder",
         [](const fs::path& d) {
             fs::create_directory(d.string() + "-real");
             ::chmod((d.string() + "-real").c_str(), 0777);
             fs::create_directory_symlink(d.string() + "-real", d);
         },
         true, ""},
        {"a dangling link", [](const fs::path& d) { fs::create_directory_symlink(d.string() + "-gone", d); }, false,
         "because the link leads nowhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::path dir = tmp.path() / "data";
        c.arrange(dir);
        auto r = secure_data_folder(dir);
        EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error());
        if (!c.ok) {
            EXPECT_NE(r.error().find(c.sentence), std::string::npos) << r.error();
            continue;
        }
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    if (!can_chown) GTEST_SKIP() << "folders of another user can be made only as root";
    struct Foreign {
        const char* what;
        const char* owned_by_other;  // relative to the data folder ("" is the folder itself)
        bool via_link;
    } foreign[] = {{"the folder", "", false}, {"a link's target", "", true}};
    for (const auto& f : foreign) {
        SCOPED_TRACE(f.what);
        TempDir tmp;
        fs::path dir = tmp.path() / "data";
        fs::path real = f.via_link ? tmp.path() / "elsewhere" : dir;
        fs::create_directories(real / "perm-answers");
        ::chmod(real.c_str(), 0777);
        fs::path owned = real / f.owned_by_other;
        ASSERT_EQ(::chown(owned.c_str(), other, other), 0);
        if (f.via_link) fs::create_directory_symlink(real, dir);
        auto r = secure_data_folder(dir);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("another user owns"), std::string::npos) << r.error();
        // Refused folders are left as they were.
        EXPECT_EQ(mode_of(real), 0777u);
    }
}

// A folder another process left open to all, among them the request and
// decision folders of permission prompts, is private once the program starts
// (the data folder made private, then its folders held); the checks alone,
// all that a later start does before it hands over, leave every folder as it
// was.
TEST(DataFolderSafety, EveryFolderItReadsFromIsTightenedOnlyByTheCopyThatHoldsIt) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    std::vector<std::string> names = {"", "perms", "perm-answers", "answers", "asks", "remote", "phone", "toast-icons"};
    for (const auto& own : kOwnEntries)
        if (own.kind == OwnKind::folder) names.emplace_back(own.name);
    for (const auto& n : names) {
        fs::create_directories(dir / n);
        ::chmod((dir / n).c_str(), 0777);
    }
    auto checked = check_data_folder(dir);
    ASSERT_TRUE(checked) << checked.error();
    for (const auto& n : names) EXPECT_EQ(mode_of(dir / n), 0777u) << n;
    ASSERT_TRUE(make_data_folder_private(*checked));
    disk::RealDisk disk;
    EXPECT_TRUE(hold_own_folders(disk, dir).unheld.empty());
    for (const auto& n : names) EXPECT_EQ(mode_of(dir / n), 0700u) << n;
    EXPECT_TRUE(secure_data_folder(dir));
}

// A data folder on a read-only file system stops the start with a sentence
// naming the folder and the cause, instead of failing every later action. The
// file system is mounted in a mount namespace of the test's own, which ends
// with the program.
TEST(DataFolderSafety, ReadOnlyFileSystemStopsTheStartWithASentence) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "ro";
    fs::create_directory(dir);
    platform::LaunchRequest job;
    job.program = "/usr/bin/unshare";
    job.args = {"-m",          "--propagation",
                "private",     "/bin/sh",
                "-c",          "mount -t tmpfs -o ro,mode=0700 none \"$1\" || exit 77; exec \"$0\"",
                TALLYHAND_EXE, dir.string()};
    // The program ends at once; what it had built is no leak to report.
    job.env_set = {{"TALLYHAND_DATA_DIR", dir.string()},
                   {"TALLYHAND_CLAUDE_DIR", (tmp.path() / "claude").string()},
                   {"ASAN_OPTIONS", "detect_leaks=0"}};
    job.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    job.time_limit = std::chrono::seconds(30);
    auto out = platform::launcher().run(job);
    ASSERT_TRUE(out.ok()) << out.error();
    if (out->exit_code == 77 || (out->exit_code == 1 && out->err.find("unshare") == 0))
        GTEST_SKIP() << "no mount namespace here: " << out->err;
    EXPECT_EQ(out->exit_code, 1) << out->err;
    EXPECT_FALSE(out->timed_out) << "the program started on a read-only data folder";
    EXPECT_NE(out->err.find("Tallyhand cannot use its data folder " + dir.string() +
                            " because it is on a read-only file system."),
              std::string::npos)
        << out->err;
    EXPECT_TRUE(fs::is_empty(dir)) << "the mount ended with the program";
}

// A data folder that cannot be made stops the start with a sentence that says
// why and what to do, also when the folder above it is what could not be made.
// Run under a read-only file system mounted in a mount namespace of the
// test's own (root may write anywhere else).
TEST(DataFolderSafety, AFolderThatCannotBeMadeSaysWhyAndWhatToDo) {
    TempDir tmp;
    const fs::path ro = tmp.path() / "ro";
    fs::create_directory(ro);
    for (const fs::path& dir : {ro / "data", ro / "above" / "data"}) {
        SCOPED_TRACE(dir.string());
        platform::LaunchRequest job;
        job.program = "/usr/bin/unshare";
        job.args = {"-m",          "--propagation",
                    "private",     "/bin/sh",
                    "-c",          "mount -t tmpfs -o ro,mode=0755 none \"$1\" || exit 77; exec \"$0\"",
                    TALLYHAND_EXE, ro.string()};
        job.env_set = {{"TALLYHAND_DATA_DIR", dir.string()},
                       {"TALLYHAND_CLAUDE_DIR", (tmp.path() / "claude").string()},
                       {"ASAN_OPTIONS", "detect_leaks=0"}};
        job.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
        job.time_limit = std::chrono::seconds(30);
        auto out = platform::launcher().run(job);
        ASSERT_TRUE(out.ok()) << out.error();
        if (out->exit_code == 77 || (out->exit_code == 1 && out->err.find("unshare") == 0))
            GTEST_SKIP() << "no mount namespace here: " << out->err;
        EXPECT_EQ(out->exit_code, 1) << out->err;
        EXPECT_EQ(out->err, "Tallyhand cannot create its data folder " + dir.string() +
                                " because it would be on a read-only file system. Create the folder yourself, or "
                                "choose another one with --data-dir or TALLYHAND_DATA_DIR.\n");
    }
}

// Whoever may rename the entries of a folder above the data folder may swap
// the whole data folder for one of theirs: such a start is refused with a
// sentence naming that folder, before anything is made.
TEST(DataFolderSafety, FoldersAboveTheDataFolderMustBeClosedToOthersOrSticky) {
    const uid_t other = ::geteuid() + 4242;
    const bool as_root = ::geteuid() == 0;
    struct Case {
        const char* what;
        // Arranges the folders under `t` and gives the data folder.
        std::function<fs::path(const fs::path& t)> arrange;
        const char* refused_at;  // relative to the test's folder; null: accepted
        const char* sentence;
        bool needs_root = false;
    } cases[] = {
        {"a parent open to all",
         [](const fs::path& t) {
             fs::create_directory(t / "open");
             ::chmod((t / "open").c_str(), 0777);
             return t / "open" / "data";
         },
         "open", "because other users may write in the folder"},
        {"a sticky parent open to all, like /tmp",
         [](const fs::path& t) {
             fs::create_directory(t / "shared");
             ::chmod((t / "shared").c_str(), 01777);
             return t / "shared" / "data";
         },
         nullptr, ""},
        {"a group-writable parent whose group holds another user",
         [](const fs::path& t) {
             fs::create_directory(t / "team");
             ::chmod((t / "team").c_str(), 0775);
             const group* shared = ::getgrnam("nogroup");  // the group of the account nobody
             EXPECT_TRUE(shared);
             EXPECT_EQ(::chown((t / "team").c_str(), static_cast<uid_t>(-1), shared ? shared->gr_gid : 0), 0);
             return t / "team" / "data";
         },
         "team", "(chmod go-w ", true},
        {"a group-writable parent of the user's private group (umask 002)",
         [](const fs::path& t) {
             fs::create_directory(t / "mine");
             ::chmod((t / "mine").c_str(), 0775);
             // root's own group, which no other account has or is named in.
             EXPECT_EQ(::chown((t / "mine").c_str(), static_cast<uid_t>(-1), 0), 0);
             return t / "mine" / "data";
         },
         nullptr, "", true},
        {"a parent that lets another user write through an access entry",
         [other](const fs::path& t) {
             fs::create_directory(t / "granted");
             ::chmod((t / "granted").c_str(), 0755);
             EXPECT_TRUE(test::set_access_acl(t / "granted", {{test::AclEntry::owner, 7},
                                                              {test::AclEntry::user, 7, other},
                                                              {test::AclEntry::owning_group, 5},
                                                              {test::AclEntry::mask, 7},
                                                              {test::AclEntry::others, 5}}));
             return t / "granted" / "data";
         },
         "granted", "(an access control entry lets them)"},
        {"an access entry whose write the mask takes away",
         [other](const fs::path& t) {
             fs::create_directory(t / "masked");
             EXPECT_TRUE(test::set_access_acl(t / "masked", {{test::AclEntry::owner, 7},
                                                             {test::AclEntry::user, 7, other},
                                                             {test::AclEntry::owning_group, 5},
                                                             {test::AclEntry::mask, 5},
                                                             {test::AclEntry::others, 5}}));
             return t / "masked" / "data";
         },
         nullptr, ""},
        {"a link on the way, then .., leading into an open folder",
         [](const fs::path& t) {
             fs::create_directories(t / "open" / "deep");
             ::chmod((t / "open").c_str(), 0777);
             ::chmod((t / "open" / "deep").c_str(), 0700);
             fs::create_directory_symlink(t / "open" / "deep", t / "way");
             return t / "way" / ".." / "data";
         },
         "open", "because other users may write in the folder"},
        {"an open folder further up",
         [](const fs::path& t) {
             fs::create_directories(t / "open" / "mine");
             ::chmod((t / "open").c_str(), 0777);
             ::chmod((t / "open" / "mine").c_str(), 0700);
             return t / "open" / "mine" / "data";
         },
         "open", "and could put a folder of their own in its place"},
        {"a link on the way that leads into an open folder",
         [](const fs::path& t) {
             fs::create_directory(t / "open");
             ::chmod((t / "open").c_str(), 0777);
             fs::create_directory_symlink(t / "open", t / "way");
             return t / "way" / "data";
         },
         "way", "because other users may write in the folder"},
        {"a data folder that is a link into an open folder",
         [](const fs::path& t) {
             fs::create_directories(t / "open" / "real");
             ::chmod((t / "open").c_str(), 0777);
             fs::create_directory_symlink(t / "open" / "real", t / "data");
             return t / "data";
         },
         "open", "because other users may write in the folder"},
        {"a parent of another user's",
         [other](const fs::path& t) {
             fs::create_directory(t / "theirs");
             ::chmod((t / "theirs").c_str(), 0755);
             EXPECT_EQ(::chown((t / "theirs").c_str(), other, other), 0);
             return t / "theirs" / "data";
         },
         "theirs", "belongs to another user", true},
        {"a sticky parent of another user's",
         [other](const fs::path& t) {
             fs::create_directory(t / "theirs");
             ::chmod((t / "theirs").c_str(), 01777);
             EXPECT_EQ(::chown((t / "theirs").c_str(), other, other), 0);
             return t / "theirs" / "data";
         },
         "theirs", "belongs to another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !as_root) continue;
        TempDir tmp;
        const fs::path dir = c.arrange(tmp.path());
        const bool existed = fs::exists(fs::symlink_status(dir));
        auto r = secure_data_folder(dir);
        if (!c.refused_at) {
            EXPECT_TRUE(r) << r.error();
            EXPECT_TRUE(fs::is_directory(dir));
            continue;
        }
        ASSERT_FALSE(r);
        const std::string at = (tmp.path() / c.refused_at).string();
        EXPECT_NE(r.error().find("Tallyhand will not use its data folder " + dir.string() + " because"),
                  std::string::npos)
            << r.error();
        EXPECT_NE(r.error().find(" " + at + " "), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.sentence), std::string::npos) << r.error();
        EXPECT_EQ(fs::exists(fs::symlink_status(dir)), existed) << "nothing is made on a refused start";
    }
}

// A folder put at the data folder's path while the program runs gets none of
// its writes: the settings and the recorded lines go into the folder start-up
// checked, through its descriptor, wherever it now is.
TEST(DataFolderSafety, WritesAfterASwapGoIntoTheHeldFolder) {
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    fs::create_directory(data);
    auto held = HeldDataFolder::hold(data);
    ASSERT_TRUE(held);
    SettingsFile settings(std::make_shared<disk::RealDisk>(), data);
    settings.write_into(held);
    ASSERT_TRUE(settings.update("rowSort", std::string("seen")));

    fs::rename(data, tmp.path() / "moved");
    fs::create_directory(data);  // what another user could put there
    ASSERT_TRUE(held->replaced());
    ASSERT_TRUE(settings.update("rowSort", std::string("done")));
    EXPECT_FALSE(held->append_line("tray-state.jsonl", "{}\n"));
    EXPECT_TRUE(fs::is_empty(data)) << "nothing is written into the folder put in its place";
    EXPECT_EQ(load_settings(test::real_disk, tmp.path() / "moved").row_sort, RowSort::Done);
    EXPECT_EQ(test::read_file(tmp.path() / "moved" / "tray-state.jsonl"), std::optional<std::string>("{}\n"));
    EXPECT_EQ(fs::status(tmp.path() / "moved" / "settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The folders a start makes on the way to a new data folder are closed to
// others whatever the umask, so the next start accepts them.
TEST(DataFolderSafety, FoldersMadeOnTheWayAreClosedToOthers) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "a" / "b" / "data";
    const mode_t old = ::umask(0);
    auto r = secure_data_folder(dir);
    ::umask(old);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(mode_of(tmp.path() / "a") & 022, 0u);
    EXPECT_EQ(mode_of(tmp.path() / "a" / "b") & 022, 0u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(secure_data_folder(dir));
}
