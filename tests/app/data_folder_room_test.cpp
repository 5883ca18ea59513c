// The disk of the data folder filling up: the person is told once each time
// it fills, not at every look while it stays full, not again while it hovers
// at the edge, and again once it had room and filled anew.
#include "app/data/data_folder_room.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

namespace {

struct Look {
    const char* what;
    std::optional<disk::Room> room;  // none: the disk cannot tell
    std::uint64_t later_ms;          // since the look before
    bool full;                       // what the look finds
    int told;                        // how often the person was told so far
};

TEST(DataFolderRoom, TheFullDiskIsToldOnceEachTimeItFills) {
    constexpr std::uint64_t kK = 1024;
    const std::vector<Look> looks = {
        {"room", disk::Room{10 * kK * kK, 5000}, 0, false, 0},
        {"the disk cannot tell", std::nullopt, 10'000, false, 0},
        {"almost no bytes left", disk::Room{kFullBelowBytes - 1, 5000}, 10'000, true, 1},
        {"still full, a tick later", disk::Room{0, 5000}, 10'000, true, 1},
        {"some room, below the mark for room again", disk::Room{kRoomAgainBytes - 1, 5000}, 10'000, true, 1},
        {"room again", disk::Room{kRoomAgainBytes, 5000}, 10'000, false, 1},
        {"full again within the hour: not told twice", disk::Room{0, 5000}, 10'000, true, 1},
        {"room again", disk::Room{kRoomAgainBytes, 5000}, 10'000, false, 1},
        {"no file can be made, bytes left", disk::Room{kRoomAgainBytes, 0}, kTellAgainMs, true, 2},
        {"files again", disk::Room{kRoomAgainBytes, 10}, 10'000, false, 2},
        {"a file system that counts no files", disk::Room{kRoomAgainBytes, std::nullopt}, 10'000, false, 2},
        {"full again after an hour", disk::Room{kFullBelowBytes - 1, std::nullopt}, kTellAgainMs, true, 3},
    };
    auto disk = std::make_shared<test::MemoryDisk>();
    ManualClock clock(5'000'000);
    std::vector<std::string> told;
    DataFolderRoom room(
        disk, "/home/me/.local/share/tallyhand", [&](const std::string& s) { told.push_back(s); }, clock);
    test::LogCapture logs;
    for (const auto& l : looks) {
        SCOPED_TRACE(l.what);
        clock.advance(l.later_ms);
        disk->set_room(l.room);
        room.look();
        EXPECT_EQ(room.full(), l.full);
        EXPECT_EQ(static_cast<int>(told.size()), l.told);
    }
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(),
              "The disk that holds Tallyhand's data folder (/home/me/.local/share/tallyhand) is full. Until there is "
              "room on it, Tallyhand cannot learn of new sessions or of what your sessions do, cannot save the "
              "answers you give to prompts and questions (they stay waiting), and cannot keep its settings or its "
              "log. Nothing it has recorded already is lost.");
    EXPECT_TRUE(logs.contains({"ERROR", "the data folder's disk is full", "free_bytes=65535"}));
    EXPECT_TRUE(logs.contains({"INFO", "the data folder's disk has room again", "free_bytes=262144"}));
}

// Where the pages that open its windows are kept on that disk (no runtime
// folder of the person's to keep them in), the sentence says windows may not
// open; kept elsewhere, they open whatever this disk holds.
TEST(DataFolderRoom, TheSentenceListsWindowsOnlyWhereTheyNeedThisDisk) {
    for (const bool windows : {false, true}) {
        auto disk = std::make_shared<test::MemoryDisk>();
        std::vector<std::string> told;
        DataFolderRoom room(disk, "/d", [&](const std::string& s) { told.push_back(s); });
        room.set_windows_on_its_disk(windows);
        disk->set_room(disk::Room{0, 10});
        room.look();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].find("may not be able to open its windows, ") != std::string::npos, windows) << told[0];
        EXPECT_EQ(told[0], data_folder_full_sentence("/d", windows));
    }
}

TEST(DataFolderRoom, OnlyALackOfRoomCountsAsOne) {
    struct Case {
        std::error_code ec;
        bool out;
    };
    const Case cases[] = {
        {std::make_error_code(std::errc::no_space_on_device), true},
        {std::error_code(EDQUOT, std::generic_category()), true},
        {std::error_code(EDQUOT, std::system_category()), true},
        {std::make_error_code(std::errc::read_only_file_system), false},
        {std::make_error_code(std::errc::io_error), false},
        {std::error_code(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(out_of_room(c.ec), c.out) << c.ec.message();
}

}  // namespace
