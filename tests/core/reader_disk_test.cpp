// The core's readers read through the disk they are given: each case lays its
// file out on an in-memory disk only, so a reader that opened this machine's
// files instead would find nothing.
#include <gtest/gtest.h>

#include <functional>

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "core/registry.hpp"
#include "core/usage.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
namespace fs = std::filesystem;

TEST(CoreReaders, ReadThroughTheDiskTheyAreGiven) {
    struct Case {
        const char* reader;
        // `dir` is a real, empty folder; the case's files exist only on `disk`.
        std::function<void(test::MemoryDisk& disk, const fs::path& dir)> run;
    } cases[] = {
        {"transcript token count",
         [](test::MemoryDisk& disk, const fs::path& dir) {
             const fs::path transcript = dir / "s.jsonl";
             disk.add_file(transcript,
                           R"({"type":"assistant","message":{"role":"assistant","model":"claude-x","usage":)"
                           R"({"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
                           R"("output_tokens":5},"content":[{"type":"text","text":"done"}]}})"
                           "\n");
             core::SessionUsage usage;
             core::session_usage(disk, usage, transcript);
             EXPECT_TRUE(usage.main.has_usage);
             EXPECT_EQ(usage.main.total_tokens, 15u);
             EXPECT_EQ(usage.main.last_text, "done");
         }},
        {"session registry",
         [](test::MemoryDisk& disk, const fs::path& dir) {
             disk.add_file(dir / "sessions" / "4242.json", R"({"sessionId":"abc","pid":4242,"status":"busy"})");
             disk.add_file(dir / "sessions" / "notes.txt", "not a registry file");
             const auto entries = core::load_registry(disk, dir / "sessions");
             ASSERT_EQ(entries.size(), 1u);
             EXPECT_EQ(entries[0].session_id, "abc");
             EXPECT_EQ(entries[0].pid, 4242u);
         }},
        // An edit reads the person's file through the disk and writes this
        // machine's: what the disk held is kept around our change.
        {"hook removal",
         [](test::MemoryDisk& disk, const fs::path& dir) {
             const std::string ours = core::posix_hook_command("/data/hooks");
             disk.add_file(
                 dir / "settings.json",
                 R"({"model":"opus","hooks":{"Stop":[{"hooks":[{"type":"command","command":)" +
                     json::compact(json::Value(ours)) + R"(}]}]}})");
             auto change = core::uninstall_hook_commands(disk, dir / "settings.json");
             ASSERT_TRUE(change.ok()) << change.error().text();
             EXPECT_EQ(change->removed, 1u);
             auto written = json::parse(test::read_file(dir / "settings.json").value_or(""));
             ASSERT_TRUE(written.ok());
             EXPECT_EQ(*written, json::parse(R"({"model":"opus"})").value());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        test::TempDir dir;
        test::MemoryDisk disk;
        c.run(disk, dir.path());
    }
}
