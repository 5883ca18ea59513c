#include "core/common/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_support.hpp"

using namespace tallyhand;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }

}  // namespace

TEST(WriteSynced, ExactModeEvenOverAnExistingFileOrAStrictUmask) {
    test::TempDir t;
    const fs::path existing = t / "hook.sh";
    const fs::path fresh = t / "statusline.sh";
    test::write_file(existing, "old and longer");
    fs::permissions(existing, fs::perms::all);
    const mode_t before = ::umask(0277);  // would strip the owner's write and exec bits
    auto a = disk::write_synced(existing, "#!/bin/sh\n", fs::perms::owner_all);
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
    EXPECT_EQ(w.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(test::read_file(victim), "keep");
}

TEST(WriteTempSibling, NamedByTheSharedCounterAndGoneOnFailure) {
    test::TempDir t;
    const fs::path target = t / "closed-sessions.json";
    const auto counter = disk::atomic_write_count();
    auto tmp = disk::write_temp_sibling(target, "[]");
    ASSERT_TRUE(tmp.ok()) << tmp.error().message();
    EXPECT_EQ(*tmp, disk::atomic_temp_path(target, static_cast<long>(::getpid()), counter));
    EXPECT_EQ(disk::atomic_write_count(), counter + 1);
    EXPECT_EQ(test::read_file(*tmp), "[]");
    EXPECT_EQ(mode_of(*tmp), 0600u);
    EXPECT_FALSE(fs::exists(target));

    // A folder that does not exist: nothing is created, the counter still moves.
    auto missing = disk::write_temp_sibling(t / "absent" / "x.json", "{}");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(t / "absent"));
    EXPECT_EQ(disk::atomic_write_count(), counter + 2);
}
