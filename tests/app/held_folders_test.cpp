// The data folder's own folders, held by descriptor by the copy that holds
// the folder: what stands at their names and is not the person's own is set
// aside at start, and a name swapped while the program runs is put right.
#include "app/data/held_folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "app/data/data_dir.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
using test::MemoryDisk;

const fs::path kHeldData = "/data";

struct stat held_facts_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) st.st_nlink = 0;
    return st;
}

void make_test_socket(const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// A FIFO, socket, file, link or another user's folder at a folder's name, met
// by a real start: the start goes on, each is moved aside (never read) and
// logged, and every folder the program uses is a private folder of the
// person's own at its name. The check every start makes first lets them
// all pass: they are the holder's business, not a reason to refuse.
TEST(HeldFolders, WhatStandsAtAFolderNameIsSetAsideAndAPrivateFolderMadeThere) {
    const passwd* nobody = ::getpwnam("nobody");
    const bool as_root = ::geteuid() == 0 && nobody != nullptr;
    test::TempDir tmp;
    const fs::path data = tmp / "data";
    fs::create_directory(data);
    struct Plant {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    const Plant plants[] = {
        {"spool", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, "it is not a folder"},
        {"answers", make_test_socket, "it is not a folder"},
        {"asks", [](const fs::path& p) { test::write_file(p, "x"); }, "it is not a folder"},
        {"statusline",
         [&](const fs::path& p) {
             fs::create_directory(tmp / "elsewhere");
             fs::create_directory_symlink(tmp / "elsewhere", p);
         },
         "it is a link"},
        {"perms",
         [&](const fs::path& p) {
             fs::create_directory(p);
             if (as_root) {
                 ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
             }
         },
         "another user owns it"},
    };
    for (const auto& p : plants) p.make(data / p.name);
    // The person's own folder, left open: closed, kept.
    fs::create_directory(data / "perm-answers");
    test::write_file(data / "perm-answers" / "kept", "x");
    fs::permissions(data / "perm-answers", fs::perms::all);

    ASSERT_TRUE(check_data_folder(data)) << "nothing at a sub-folder's name stops a start";
    disk::RealDisk disk;
    test::LogCapture logs;
    const HeldFolders held = hold_own_folders(disk, data);
    log_held_folders(held);
    EXPECT_TRUE(held.unheld.empty());
    EXPECT_EQ(unmoved_folders_text(held), "");

    for (const auto& own : kOwnEntries) {
        if (own.kind != OwnKind::folder) continue;
        SCOPED_TRACE(own.name);
        const struct stat st = held_facts_of(data / own.name);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(disk.held_folder(data / own.name));
    }
    EXPECT_TRUE(fs::exists(data / "perm-answers" / "kept"));
    for (const auto& p : plants) {
        SCOPED_TRACE(p.name);
        if (!as_root && std::string(p.name) == "perms") continue;  // the person's own folder there: kept
        EXPECT_NE(held_facts_of(data / "spool-quarantine" / p.name).st_nlink, 0u) << "moved, not removed";
        EXPECT_TRUE(logs.contains({"set aside what stood at a folder's name", (data / p.name).string(), p.reason}));
    }
    EXPECT_TRUE(fs::is_directory(tmp / "elsewhere")) << "a link's target is left alone";
}

// A name swapped while the program runs (the data folder opened to others for
// a moment): the program wrote into its own folder all along; it tells once,
// sets aside what stands there and puts its folder, with everything in it,
// back at the name. Looking again finds nothing to do.
TEST(OwnFolderKeeper, AFolderSwappedWhileRunningIsToldOnceAndPutBack) {
    MemoryDisk disk;
    disk.add_dir(kHeldData);
    ASSERT_TRUE(hold_own_folders(disk, kHeldData).unheld.empty());
    ASSERT_TRUE(disk.replace(kHeldData / "perm-answers" / "early.json", "{}").ok());

    ASSERT_TRUE(disk.rename(kHeldData / "perm-answers", kHeldData / "x").ok());
    disk.add_dir(kHeldData / "perm-answers");
    disk.set_facts(kHeldData / "perm-answers", false, 1, 0777);
    ASSERT_TRUE(disk.replace(kHeldData / "perm-answers" / "late.json", "{}").ok());
    EXPECT_TRUE(disk.exists(kHeldData / "x" / "late.json")) << "written into the held folder, not theirs";

    test::LogCapture logs;
    OwnFolderKeeper keeper(disk, kHeldData);
    const auto renewed = keeper.renew_replaced();
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_EQ(renewed[0].path, kHeldData / "perm-answers");
    EXPECT_TRUE(renewed[0].restored);
    EXPECT_TRUE(renewed[0].replaced);
    EXPECT_TRUE(disk.exists(kHeldData / "perm-answers" / "early.json"));
    EXPECT_TRUE(disk.exists(kHeldData / "perm-answers" / "late.json"));
    EXPECT_FALSE(disk.exists(kHeldData / "x"));
    EXPECT_EQ(disk.stat(kHeldData / "perm-answers")->file_id, disk.held_folder(kHeldData / "perm-answers")->file_id);
    EXPECT_TRUE(disk.exists(kHeldData / "spool-quarantine" / "perm-answers")) << "theirs set aside";
    EXPECT_TRUE(keeper.renew_replaced().empty());
    EXPECT_EQ(logs.lines().size(), 3u) << "told once, set aside, put back";
}

// A held folder that is nowhere in the data folder any more is made anew
// (what stands at its name set aside first), and a folder of the person's own
// at the name is simply taken.
TEST(OwnFolderKeeper, WhatCannotBePutBackIsMadeAnewAndThePersonsOwnTaken) {
    MemoryDisk disk;
    disk.add_dir(kHeldData);
    disk.add_dir("/gone");
    ASSERT_TRUE(hold_own_folders(disk, kHeldData).unheld.empty());
    ASSERT_TRUE(disk.rename(kHeldData / "spool", "/gone/spool").ok());
    disk.add_dir(kHeldData / "spool");
    disk.set_facts(kHeldData / "spool", false, 1, 0700);
    ASSERT_TRUE(disk.rename(kHeldData / "logs", "/gone/logs").ok());
    disk.add_dir(kHeldData / "logs");

    OwnFolderKeeper keeper(disk, kHeldData);
    auto renewed = keeper.renew_replaced();
    ASSERT_EQ(renewed.size(), 2u);
    for (const auto& r : renewed) {
        SCOPED_TRACE(r.path);
        EXPECT_FALSE(r.restored);
        EXPECT_EQ(r.replaced, r.path.filename() == "spool") << "only theirs was set aside";
        EXPECT_EQ(disk.stat(r.path)->file_id, disk.held_folder(r.path)->file_id);
        EXPECT_TRUE(disk.stat(r.path)->own);
    }
    EXPECT_TRUE(disk.exists(kHeldData / "spool-quarantine" / "spool"));
    EXPECT_TRUE(disk.exists("/gone/spool")) << "the old folder is left where it went";
    EXPECT_TRUE(keeper.renew_replaced().empty());
}

}  // namespace
}  // namespace tallyhand::app
