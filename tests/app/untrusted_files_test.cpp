// Start-up's sweep of files another user left in the data folder.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/data/untrusted_files.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
using test::MemoryDisk;

const fs::path kPlantedData = "/data";

TEST(UntrustedFiles, WhatAnotherUserCouldChangeIsMovedAsideByName) {
    struct Case {
        fs::path path;
        std::function<void(MemoryDisk&, const fs::path&)> plant;
        bool moved;
        const char* reason;
    };
    const auto own = [](MemoryDisk& d, const fs::path& p) { d.add_file(p, "x"); };
    const auto theirs = [](MemoryDisk& d, const fs::path& p) {
        d.add_file(p, "x");
        d.set_facts(p, false, 1);
    };
    const auto second_name = [](MemoryDisk& d, const fs::path& p) {
        d.add_file(p, "x");
        d.set_facts(p, true, 2);
    };
    const auto link = [](MemoryDisk& d, const fs::path& p) { d.add_symlink(p); };
    const auto special = [](MemoryDisk& d, const fs::path& p) { d.add_special(p); };
    const std::vector<Case> cases = {
        {"settings.json", own, false, ""},
        {"mcp.json", theirs, true, "another user owns the file"},
        {"pinned.json", link, true, "the file is a link"},
        {"closed-sessions.json", second_name, true, "the file has another name (a hard link)"},
        {"running.lock", special, true, "the file is not a regular file"},
        {"spool/e.json", theirs, true, "another user owns the file"},
        {"spool/mine.json", own, false, ""},
        {"phone/devices.json", second_name, true, "the file has another name (a hard link)"},
        {"remote/remote.json", link, true, "the file is a link"},
        {"statusline/s.json", theirs, true, "another user owns the file"},
        {"perms/p.json", theirs, true, "another user owns the file"},
        // The hook refresh replaces these; the log is not read; the quarantine
        // is never read.
        {"hooks/tallyhand-hook.sh", theirs, false, ""},
        {"logs/tallyhand.log", theirs, false, ""},
        {"spool-quarantine/old.json", theirs, false, ""},
    };
    MemoryDisk disk;
    disk.add_dir(kPlantedData);
    for (const auto& c : cases) c.plant(disk, kPlantedData / c.path);
    disk.add_dir(kPlantedData / "statusline" / "folder");
    const std::uint64_t opens = disk.open_count();

    test::LogCapture log;
    EXPECT_EQ(quarantine_untrusted_files(disk, kPlantedData), 9u);
    EXPECT_EQ(disk.open_count(), opens) << "nothing refused is read";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(disk.exists(kPlantedData / c.path), !c.moved);
        if (!c.moved) continue;
        EXPECT_TRUE(disk.exists(kPlantedData / "spool-quarantine" / c.path.filename()));
        EXPECT_TRUE(log.contains({"quarantining an untrusted file of the data folder", (kPlantedData / c.path).string(),
                                  std::string("reason=") + c.reason}));
    }
    EXPECT_TRUE(disk.exists(kPlantedData / "statusline" / "folder"));
    EXPECT_EQ(quarantine_untrusted_files(disk, kPlantedData), 0u) << "a second start finds nothing";
}

}  // namespace
}  // namespace tallyhand::app
