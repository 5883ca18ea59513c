// Temporary files of killed writes go at start; everything else stays.
#include "app/data/temp_sweep.hpp"

#include <gtest/gtest.h>

#include "app/data/data_dir.hpp"
#include "core/common/fs.hpp"
#include "tests/support/memory_disk.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
namespace fs = std::filesystem;

TEST(TempSweep, OurNames) {
    const std::pair<const char*, bool> cases[] = {
        {".settings.json.tmp-123-4", true},  // the atomic writer
        {".pinned.json.tmp-1-0", true},
        {".1733-abc.tmp", true},    // the hook's spool and request files
        {"_latest.tmp4711-18446744073709551615", true},  // the status-line capture
        {"3f2a.tmp99-0", true},
        {"_latest.tmp4711", true},  // an earlier version's capture
        {".1733-abc.9f0e1d2c3b4a5968.tmp", true},  // the hooks' unforeseeable names
        {"3f2a.tmp99-", false},
        {"3f2a.tmp99-x", false},
        {"settings.json", false},
        {".settings.json.tmp-12a-4", false},
        {".settings.json.tmp-123", false},
        {"notes.tmp", false},  // not hidden: a user's file
        {".tmp", false},
        {"a.tmpx1", false},
        {".tmp7", false},
        {"x.tmp", false},
    };
    for (const auto& [name, ours] : cases) EXPECT_EQ(is_our_temp_name(name), ours) << name;
    // The real writer's names are ours.
    EXPECT_TRUE(is_our_temp_name(disk::atomic_temp_path("/d/settings.json", 4242, 7).filename().string()));
    EXPECT_TRUE(is_atomic_temp_of(".settings.json.tmp-4242-7", "settings.json"));
    EXPECT_FALSE(is_atomic_temp_of(".other.json.tmp-4242-7", "settings.json"));
    EXPECT_FALSE(is_atomic_temp_of(".settings.json.tmp", "settings.json"));
}

TEST(TempSweep, RemovesOnlyOurOldTemporaryFiles) {
    const std::uint64_t now = 10'000'000;
    const std::uint64_t old = now - 61'000, fresh = now - 30'000;
    test::MemoryDisk disk;
    const fs::path data = "/data";
    const fs::path claude = "/home/u/.claude";
    disk.add_file(data / ".pinned.json.tmp-10-2", "x", old);
    disk.add_file(data / ".settings.json.tmp-10-3", "x", fresh);  // a write that may still run
    disk.add_file(data / "pinned.json", "[]", old);
    disk.add_file(data / "spool" / ".1733-abc.tmp", "x", old);
    disk.add_file(data / "spool" / "1733-abc.json", "{}", old);
    disk.add_file(data / "perm-answers" / ".p1.tmp", "x", old);
    disk.add_file(data / "statusline" / "_latest.tmp77", "x", old);
    disk.add_file(data / "spool" / "deeper" / ".x.tmp", "x", old);  // not ours to walk into
    disk.add_symlink(data / "asks" / ".a.tmp");
    // Claude Code's folder: only our writer's names for its settings file.
    disk.add_file(claude / ".settings.json.tmp-9-1", "x", old);
    disk.add_file(claude / ".claude.json.tmp", "x", old);
    disk.add_file(claude / "history.tmp12", "x", old);

    auto folders = written_folders(data, claude / "settings.json");
    EXPECT_EQ(remove_stale_temp_files(disk, folders, now), 5u);
    EXPECT_EQ(disk.names(data), (std::vector<std::string>{".settings.json.tmp-10-3", "asks", "perm-answers",
                                                          "pinned.json", "spool", "statusline"}));
    EXPECT_EQ(disk.names(data / "spool"), (std::vector<std::string>{"1733-abc.json", "deeper"}));
    EXPECT_TRUE(disk.names(data / "perm-answers").empty());
    EXPECT_TRUE(disk.names(data / "statusline").empty());
    EXPECT_TRUE(disk.exists(data / "asks" / ".a.tmp"));
    EXPECT_EQ(disk.names(claude), (std::vector<std::string>{".claude.json.tmp", "history.tmp12"}));
    // Missing folders and failing removals are passed over.
    disk.fail(test::MemoryDisk::Op::remove, data / ".settings.json.tmp-10-3", std::errc::permission_denied);
    EXPECT_EQ(remove_stale_temp_files(disk, folders, now + 60'000), 0u);
}
