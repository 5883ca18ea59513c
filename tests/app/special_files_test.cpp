// A FIFO where a regular file is expected (planted in the data folder, or
// named by a hook event's transcript path) must never block a reading thread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "app/data/pinned.hpp"
#include "app/data/settings.hpp"
#include "core/hooks_config.hpp"
#include "core/common/disk_interface.hpp"
#include "core/naming.hpp"
#include "core/registry.hpp"
#include "core/usage.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using tallyhand::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs `read` with a FIFO at `fifo`; true when it came back on its own. A
// read that blocks is released by opening the FIFO's other end.
bool returns_without_blocking(const fs::path& fifo, std::function<void()> read) {
    fs::create_directories(fifo.parent_path());
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto done = std::async(std::launch::async, std::move(read));
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    done.wait();
    return false;
}

}  // namespace

TEST(SpecialFiles, NoReadBlocksOnAFifo) {
    struct Case {
        const char* what;
        const char* file;  // inside the case's folder
        std::function<void(const fs::path& dir)> read;
    } cases[] = {
        {"pinned.json", "pinned.json",
         [](const fs::path& d) { EXPECT_TRUE(app::load_pinned(test::real_disk, d).empty()); }},
        {"settings.json", "settings.json", [](const fs::path& d) { (void)app::load_settings(test::real_disk, d); }},
        {"pinned reader", "any.json",
         [](const fs::path& d) { EXPECT_FALSE(app::read_text_file(test::real_disk, d / "any.json")); }},
        {"transcript title", "t.jsonl",
         [](const fs::path& d) { EXPECT_FALSE(core::first_prompt_from_transcript(disk::RealDisk(), d / "t.jsonl")); }},
        {"transcript folder", "t.jsonl",
         [](const fs::path& d) { EXPECT_FALSE(core::cwd_from_transcript(disk::RealDisk(), d / "t.jsonl")); }},
        {"transcript usage", "t.jsonl",
         [](const fs::path& d) {
             core::TranscriptUsage u;
             core::update_transcript_usage(disk::RealDisk(), u, d / "t.jsonl");
             EXPECT_EQ(u.offset, 0u);
         }},
        {"session registry", "4242.json",
         [](const fs::path& d) { EXPECT_TRUE(core::load_registry(disk::RealDisk(), d).empty()); }},
        {"Claude Code settings", "settings.json",
         [](const fs::path& d) { EXPECT_FALSE(core::read_settings(disk::RealDisk(), d / "settings.json").ok()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::path dir = tmp.path() / "d";
        EXPECT_TRUE(returns_without_blocking(dir / c.file, [&] { c.read(dir); }));
    }
}
