// The readers of the data folder and of Claude Code's settings read through
// the disk they are given: each case lays its file out on an in-memory disk
// only, so a reader that opened this machine's files would find nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/data/claude_settings.hpp"
#include "app/data/mcp_config.hpp"
#include "app/data/pinned.hpp"
#include "app/data/settings.hpp"
#include "app/data/world.hpp"
#include "core/hooks_config.hpp"
#include "core/common/json.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
namespace fs = std::filesystem;

// Each case pairs a label with a lambda, and the loop at the end hands every lambda a new disk and
// a new folder. Cases therefore share no state and may be reordered or added freely. A failed
// ASSERT returns from its own lambda only, so the cases after it still run.
TEST(DataReaders, ReadThroughTheDiskTheyAreGiven) {
    struct Case {
        const char* reader;
        // `dir` is a real, empty folder; the case's files exist only on `disk`.
        std::function<void(const std::shared_ptr<test::MemoryDisk>& disk, const fs::path& dir)> run;
    } cases[] = {
        {"pinned.json",
         [](const std::shared_ptr<test::MemoryDisk>& disk, const fs::path& dir) {
             disk->add_file(dir / kPinnedFile, R"([{"id":"a","project":"p","title":"T","pinnedAtMs":7}])");
             const auto shelves = load_pinned(*disk, dir);
             // Must stop the case on a mismatch, since the next line indexes the first element.
             ASSERT_EQ(shelves.size(), 1u);
             EXPECT_EQ(shelves[0].id, "a");
         }},
        {"pinned.json that is not JSON, kept aside on the same disk",
         [](const std::shared_ptr<test::MemoryDisk>& disk, const fs::path& dir) {
             disk->add_file(dir / kPinnedFile, "not json");
             EXPECT_TRUE(load_pinned(*disk, dir).empty());
             // Loading has a side effect here: the bad file is gone from its own name, yet the
             // folder still holds one name, so it was renamed rather than deleted.
             EXPECT_FALSE(disk->exists(dir / kPinnedFile));
             EXPECT_EQ(disk->names(dir).size(), 1u);
         }},
        {"whole text file",
         [](const std::shared_ptr<test::MemoryDisk>& disk, const fs::path& dir) {
             disk->add_file(dir / "any.json", "[1]");
             EXPECT_EQ(read_text_file(*disk, dir / "any.json"), "[1]");
         }},
        {"settings change",
         [](const std::shared_ptr<test::MemoryDisk>& disk, const fs::path& dir) {
             disk->add_file(dir / kSettingsFile, R"({"popupPinned": true})");
             SettingsFile file(disk, dir);
             EXPECT_TRUE(file.load().popup_pinned);
             // Changes one key by its JSON name. The popupPinned value set in the file has to come
             // through, so an update that dropped the other settings would fail below.
             auto changed = file.update("notifyIdle", false);
             ASSERT_TRUE(changed.ok()) << changed.error();
             EXPECT_TRUE(changed->popup_pinned);
             EXPECT_FALSE(changed->notify_idle);
         }},
        {"settings of the world",
         [](const std::shared_ptr<test::MemoryDisk>& disk, const fs::path& dir) {
             disk->add_file(dir / kSettingsFile, R"({"popupPinned": true})");
             const World world(Environment{}, dir, disk);
             // Compares the pointers, so the world must hold this very disk and not another with
             // equal files.
             EXPECT_EQ(world.disk, disk);
             EXPECT_TRUE(world.settings->load().popup_pinned);
         }},
        {"mcp.json",
         [](const std::shared_ptr<test::MemoryDisk>& disk, const fs::path& dir) {
             const std::string token(48, 'a');
             // The text comes from the program's own writer, which makes this a round trip: writer
             // and reader have to agree on the format.
             disk->add_file(dir / mcp::kMcpConfigFile, mcp::mcp_config_text({4242, token}));
             // The extra parentheses keep the macro from splitting its arguments at the comma
             // inside the braces.
             EXPECT_EQ(mcp::load_mcp_config(*disk, dir), (mcp::McpConfig{4242, token}));
         }},
        {"our hooks in Claude Code's settings",
         [](const std::shared_ptr<test::MemoryDisk>& disk, const fs::path& dir) {
             const std::string ours = core::posix_hook_command("/data/hooks");
             // The command goes in as a serialized JSON string, which brings its own quotes and
             // escapes, so the raw text around it has none.
             disk->add_file(dir / "settings.json",
                            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":)" +
                                json::compact(json::Value(ours)) + R"(}]}]}})");
             EXPECT_TRUE(hooks_present(*disk, dir / "settings.json"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        // Declared inside the loop so that the folder outlives the run of its case and no files
        // carry over to the next.
        test::TempDir dir;
        c.run(std::make_shared<test::MemoryDisk>(), dir.path());
    }
}
