/*
 * Holds the real disk and the in-memory disk to one set of expectations for listing, reading,
 * replacing, renaming, ownership checks and held folders. The parameterized fixture builds one of
 * the two, and each test then works through the common interface, turning to the concrete type or
 * the file system only to set up or inspect what the interface does not offer. Separate tests
 * cover what belongs to one side: FIFOs, permission bits and timestamps on the real disk, injected
 * failures and open counts in memory. The last test covers environment lookups.
 */
#include "core/common/disk_interface.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "core/common/environment.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
namespace fs = std::filesystem;
using disk::EntryKind;

namespace {

// The same contract runs against a real folder and the in-memory disk, so a
// test written against the fake means the same thing on the machine.
struct DiskCase {
    // Set for the real disk only. It is declared before disk, so the disk is destroyed first,
    // while the temporary folder's owner still exists.
    std::unique_ptr<test::TempDir> tmp;
    std::unique_ptr<disk::DiskInterface> disk;
    // Points at the object disk owns and owns nothing itself. It is null for the real disk, so the
    // tests also use it to tell which kind is running.
    test::MemoryDisk* memory = nullptr;
    fs::path root;

    // Plants a file without going through the interface under test, so a read test does not depend
    // on replace working.
    void put(const fs::path& rel, const std::string& bytes) {
        if (memory) {
            memory->add_file(root / rel, bytes);
        } else {
            test::write_file(root / rel, bytes);
        }
    }
};

class DiskContract : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            c.tmp = std::make_unique<test::TempDir>();
            c.root = c.tmp->path();
            c.disk = std::make_unique<disk::RealDisk>();
        } else {
            auto m = std::make_unique<test::MemoryDisk>(&clock);
            // The raw pointer has to be taken before the move below hands the disk over.
            c.memory = m.get();
            c.root = "/mem/root";
            m->add_dir(c.root);
            c.disk = std::move(m);
        }
    }
    // Declared before c and so destroyed after it, because the memory disk is given this clock's
    // address.
    ManualClock clock{1'700'000'000'000};
    DiskCase c;
};

// Sorting keeps the comparisons independent of the order in which a disk lists its entries.
std::vector<std::string> sorted_names(const std::vector<disk::EntryInfo>& v) {
    std::vector<std::string> out;
    for (auto& e : v) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_P(DiskContract, ListGivesDirectEntriesWithKindAndSize) {
    c.put("a.json", "12345");
    c.put("sub/deep.json", "x");
    auto l = c.disk->list(c.root);
    ASSERT_TRUE(l.ok());
    // The file inside sub shows up only through its folder: a listing goes one level deep.
    EXPECT_EQ(sorted_names(*l), (std::vector<std::string>{"a.json", "sub"}));
    for (auto& e : *l) {
        if (e.name == "a.json") {
            EXPECT_EQ(e.kind, EntryKind::regular);
            EXPECT_EQ(e.size, 5u);
        } else {
            EXPECT_EQ(e.kind, EntryKind::directory);
        }
    }
    EXPECT_FALSE(c.disk->list(c.root / "missing").ok());
    // Listing a file is an error, not an empty result.
    EXPECT_FALSE(c.disk->list(c.root / "a.json").ok());
    // The listing without facts names the same entries with the same kinds.
    auto kinds = c.disk->list_kinds(c.root);
    ASSERT_TRUE(kinds.ok());
    EXPECT_EQ(sorted_names(*kinds), sorted_names(*l));
    for (auto& e : *kinds) EXPECT_EQ(e.kind, e.name == "a.json" ? EntryKind::regular : EntryKind::directory) << e.name;
    EXPECT_EQ(c.disk->list_kinds(c.root / "missing").error(),
              std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST_P(DiskContract, ReadsWholeCappedRangedAndTail) {
    c.put("t.jsonl", "0123456789");
    // A cap shortens the result without an error: with 10 bytes in the file, a cap of 100 gives
    // them all and a cap of 4 gives the first four. A caller cannot tell from the bytes alone that
    // more follow.
    EXPECT_EQ(c.disk->read(c.root / "t.jsonl", 100).value(), "0123456789");
    EXPECT_EQ(c.disk->read(c.root / "t.jsonl", 4).value(), "0123");
    // From offset 8 only 2 of the 10 bytes asked for remain; an offset past the end gives an empty
    // string and still succeeds.
    EXPECT_EQ(c.disk->read_range(c.root / "t.jsonl", 8, 10).value(), "89");
    EXPECT_EQ(c.disk->read_range(c.root / "t.jsonl", 20, 10).value(), "");
    auto tail = c.disk->read_tail(c.root / "t.jsonl", 3);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(tail->bytes, "789");
    // The offset says where the tail starts in the file: size 10 less the 3 bytes asked for is 7.
    EXPECT_EQ(tail->offset, 7u);
    EXPECT_EQ(tail->file_size, 10u);
    EXPECT_EQ(c.disk->read_tail(c.root / "t.jsonl", 50)->bytes, "0123456789");
    auto missing = c.disk->read(c.root / "nope", 10);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(c.disk->read(c.root, 10).error(), std::make_error_code(std::errc::is_a_directory));
}

// Every thread that reads a file keeps the largest block it ever asked for in
// its heap: a read takes room for the bytes it returns, not a step ahead of
// them, and a long file still comes back whole.
TEST_P(DiskContract, AReadTakesRoomForWhatItReturns) {
    // This is 2,621,443 bytes, two and a half MiB plus 3, so the length is no multiple of a round
    // block size.
    std::string big(5 * 1024 * 1024 / 2 + 3, '\0');
    // The pattern repeats every 23 bytes, which divides no power of two. A block copied to the
    // wrong place therefore shows: 4096 bytes off shifts the letters by 2.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    c.put("small.json", std::string(200, 's'));
    c.put("big.jsonl", big);
    struct Read {
        const char* what;
        std::function<std::string()> run;
        std::string expected;
    };
    // 64 MiB is far above either file's size, so the cap cuts nothing, and a read that reserved
    // room by the cap would fail the capacity check.
    const std::uint64_t any = std::uint64_t{64} << 20;
    const Read reads[] = {
        {"a small file whole", [&] { return c.disk->read(c.root / "small.json", any).value(); }, std::string(200, 's')},
        {"a small file of the user's", [&] { return c.disk->read_own(c.root / "small.json", any).value(); },
         std::string(200, 's')},
        {"a long file whole", [&] { return c.disk->read(c.root / "big.jsonl", any).value(); }, big},
        {"a long file capped", [&] { return c.disk->read(c.root / "big.jsonl", 1'500'000).value(); },
         big.substr(0, 1'500'000)},
        {"a long file from its middle", [&] { return c.disk->read_range(c.root / "big.jsonl", 2'000'000, any).value(); },
         big.substr(2'000'000)},
        {"a long file's tail", [&] { return c.disk->read_tail(c.root / "big.jsonl", 300).value().bytes; },
         big.substr(big.size() - 300)},
    };
    for (const auto& r : reads) {
        const std::string got = r.run();
        EXPECT_EQ(got.size(), r.expected.size()) << r.what;
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
        EXPECT_TRUE(got == r.expected) << r.what;
        // The slack must stay under 4096 bytes whatever the size: the 200-byte file may take at
        // most 4295 bytes of room.
        EXPECT_LT(got.capacity(), got.size() + 4096) << r.what;
    }
}

TEST_P(DiskContract, ReplaceRenameRemove) {
    // Replace creates the missing folders new and deep on the way, and the second call overwrites
    // the existing file.
    ASSERT_TRUE(c.disk->replace(c.root / "new/deep/f.json", "{}").ok());
    EXPECT_EQ(c.disk->read(c.root / "new/deep/f.json", 10).value(), "{}");
    ASSERT_TRUE(c.disk->replace(c.root / "new/deep/f.json", "[1]").ok());
    EXPECT_EQ(c.disk->read(c.root / "new/deep/f.json", 10).value(), "[1]");

    ASSERT_TRUE(c.disk->make_dirs(c.root / "q").ok());
    ASSERT_TRUE(c.disk->rename(c.root / "new/deep/f.json", c.root / "q/f.json").ok());
    EXPECT_FALSE(c.disk->stat(c.root / "new/deep/f.json").ok());
    EXPECT_EQ(c.disk->stat(c.root / "q/f.json")->size, 3u);
    // Rename, unlike replace, does not create the destination's missing folder.
    EXPECT_FALSE(c.disk->rename(c.root / "q/f.json", c.root / "absent/f.json").ok());

    ASSERT_TRUE(c.disk->remove(c.root / "q/f.json").ok());
    // Removing a name that is already gone is reported, so a caller for whom that is fine must
    // accept this error itself.
    EXPECT_EQ(c.disk->remove(c.root / "q/f.json").error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST_P(DiskContract, AnOpenReaderKeepsWhatItOpened) {
    c.put("grow.jsonl", "abc");
    auto f = c.disk->open_read(c.root / "grow.jsonl");
    ASSERT_TRUE(f.ok());
    EXPECT_EQ((*f)->size(), 3u);
    char buf[8];
    // The buffer has room for 8 bytes, but from offset 1 of a 3-byte file only 2 remain. The
    // returned count is what says how much of the buffer is filled.
    EXPECT_EQ((*f)->read_at(1, buf).value(), 2u);
    EXPECT_EQ(std::string(buf, 2), "bc");
    // Reading exactly at the end gives zero bytes, not an error.
    EXPECT_EQ((*f)->read_at(3, buf).value(), 0u);
}

// What the data folder's readers take: a regular file of the user's with one
// name. A second name lets whoever holds it change the file later; another
// user's file or a link is theirs already.
TEST_P(DiskContract, OwnReadsTakeOnlyTheUsersFilesWithOneName) {
    const passwd* nobody = ::getpwnam("nobody");
    // Giving a file to another user needs root and an account to give it to; getpwnam returns null
    // when there is none.
    const bool can_chown = ::geteuid() == 0 && nobody != nullptr;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        std::errc refused;  // {} when read
    };
    const Case cases[] = {
        {"the user's own", [&](const fs::path& p) { c.put(p.filename(), "x"); }, std::errc{}},
        {"a second hard link",
         [&](const fs::path& p) {
             // The callback gets a full path while put wants one relative to the root. The file
             // name alone is enough, since each p lies directly under the root.
             c.put(p.filename(), "x");
             if (c.memory)
                 c.memory->set_facts(p, true, 2);
             else
                 fs::create_hard_link(p, c.root / "other-name");
         },
         std::errc::too_many_links},
        {"another user's",
         [&](const fs::path& p) {
             c.put(p.filename(), "x");
             if (c.memory)
                 c.memory->set_facts(p, false, 1);
             else
                 ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         std::errc::operation_not_permitted},
        {"a link",
         [&](const fs::path& p) {
             if (c.memory) {
                 c.memory->add_symlink(p);
             } else {
                 c.put("target", "x");
                 fs::create_symlink(c.root / "target", p);
             }
         },
         std::errc::too_many_symbolic_link_levels},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Without root, only the real disk's foreign-owner case is left out; the memory disk can
        // state that ownership and still runs it.
        if (!c.memory && !can_chown && k.refused == std::errc::operation_not_permitted) continue;
        const fs::path p = c.root / (std::string(k.what) + ".json");
        k.plant(p);
        // Stat succeeds even for the link, since it reports on the link itself. That gives
        // untrusted the facts it judges below.
        auto facts = c.disk->stat(p);
        ASSERT_TRUE(facts.ok());
        auto read = c.disk->read_own(p, 100);
        if (k.refused == std::errc{}) {
            ASSERT_TRUE(read.ok()) << read.error().message();
            EXPECT_EQ(*read, "x");
            EXPECT_FALSE(disk::untrusted(*facts));
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error(), std::make_error_code(k.refused));
            // The check on plain facts and the read itself must give the same reason, so either
            // can be used to explain a refusal.
            EXPECT_EQ(disk::untrusted(*facts), std::make_error_code(k.refused));
            // The plain read of a file the user may read still works.
            if (k.refused != std::errc::too_many_symbolic_link_levels) {
                EXPECT_TRUE(c.disk->read(p, 100).ok());
            }
        }
        if (c.memory)
            (void)c.memory->remove(p);
        else
            fs::remove(p);
        std::error_code ec;
        // Only some cases on the real disk leave these names behind; the error code overload lets
        // the removal pass quietly when they are missing.
        fs::remove(c.root / "other-name", ec);
        fs::remove(c.root / "target", ec);
    }
}

// A folder the disk holds is reached through what was held, whatever is put
// at its name later: the entries in it, its listing and its folders follow
// the folder wherever it is moved, while `stat`, `rename` and `remove` of the
// name itself see and move what stands there now.
TEST_P(DiskContract, AHeldFolderIsReachedWhateverIsPutAtItsName) {
    const fs::path spool = c.root / "spool";
    ASSERT_TRUE(c.disk->hold_folder(spool).ok()) << "a missing folder is made and held";
    ASSERT_TRUE(c.disk->replace(spool / "a.json", "a").ok());
    const auto held = c.disk->held_folder(spool);
    ASSERT_TRUE(held);
    // The file id is the folder's identity: it matches here while name and held folder agree, and
    // is what tells them apart after the swap.
    EXPECT_EQ(c.disk->stat(spool)->file_id, held->file_id);

    // Someone renames it away and puts another folder at its name.
    ASSERT_TRUE(c.disk->rename(spool, c.root / "moved").ok());
    if (c.memory)
        c.memory->add_dir(spool);
    else
        fs::create_directory(spool);
    EXPECT_NE(c.disk->stat(spool)->file_id, held->file_id) << "the name's facts are what stands there now";
    EXPECT_EQ(c.disk->held_folder(spool)->file_id, held->file_id);

    ASSERT_TRUE(c.disk->replace(spool / "b.json", "b").ok());
    // Making the folder at a held name succeeds and must not disturb what is held, as the listing
    // that follows shows.
    ASSERT_TRUE(c.disk->make_dirs(spool).ok());
    // a.json was written before the swap and b.json after it, yet both are in the held folder.
    EXPECT_EQ(sorted_names(c.disk->list(spool).value()), (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_EQ(c.disk->read_own(spool / "b.json", 10).value(), "b");
    // The same file read under the folder's new name proves that the write followed the folder.
    EXPECT_EQ(c.disk->read(c.root / "moved" / "b.json", 10).value(), "b");
    // What reach returns is a path that leads into the held folder even though the original name
    // now stands for another one.
    EXPECT_EQ(c.disk->read(c.disk->reach(spool / "b.json"), 10).value(), "b");
    // Both paths lie inside the held folder, so this moves an entry there; renaming the folder's
    // own name, as above, acts on what stands at that name.
    ASSERT_TRUE(c.disk->rename(spool / "a.json", spool / "c.json").ok());
    ASSERT_TRUE(c.disk->remove(spool / "b.json").ok());
    EXPECT_EQ(sorted_names(c.disk->list(c.root / "moved").value()), std::vector<std::string>{"c.json"});
    // Nothing went into the folder that stands at the name.
    if (c.memory)
        EXPECT_FALSE(c.memory->exists(spool / "b.json") || c.memory->exists(spool / "c.json"));
    else
        EXPECT_TRUE(fs::is_empty(spool));

    // Holding again takes what stands at the name now.
    ASSERT_TRUE(c.disk->hold_folder(spool).ok());
    // The listing is empty because c.json stayed behind in the moved folder, which this name no
    // longer reaches.
    EXPECT_TRUE(c.disk->list(spool).value().empty());
}

// Holding is refused for a link, a file or a foreign folder, with a distinct error for each. Loose
// permissions on the user's own folder are no ground for refusal; they are tightened instead.
TEST_P(DiskContract, OnlyAFolderOfTheUsersOwnIsHeldAndOneOpenToOthersIsClosed) {
    const passwd* nobody = ::getpwnam("nobody");
    const bool can_chown = ::geteuid() == 0 && nobody != nullptr;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        std::errc refused;  // {} when held
    };
    const Case cases[] = {
        {"open to all",
         [&](const fs::path& p) {
             if (c.memory) {
                 c.memory->add_dir(p);
                 // The memory disk is told its facts outright: the user's own, one name, mode
                 // 0777.
                 c.memory->set_facts(p, true, 1, 0777);
             } else {
                 fs::create_directory(p);
                 fs::permissions(p, fs::perms::all);
             }
         },
         std::errc{}},
        {"a link to a folder",
         [&](const fs::path& p) {
             if (c.memory) {
                 c.memory->add_symlink(p);
             } else {
                 fs::create_directory(c.root / "target");
                 fs::create_directory_symlink(c.root / "target", p);
             }
         },
         std::errc::too_many_symbolic_link_levels},
        {"a file", [&](const fs::path& p) { c.put(p.filename(), "x"); }, std::errc::not_a_directory},
        {"another user's",
         [&](const fs::path& p) {
             if (c.memory) {
                 c.memory->add_dir(p);
                 c.memory->set_facts(p, false, 1, 0700);
             } else {
                 fs::create_directory(p);
                 ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
             }
         },
         std::errc::operation_not_permitted},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // As with files, only the real disk without root skips the foreign-owner case.
        if (!c.memory && !can_chown && k.refused == std::errc::operation_not_permitted) continue;
        const fs::path p = c.root / k.what;
        k.plant(p);
        auto held = c.disk->hold_folder(p);
        if (k.refused == std::errc{}) {
            ASSERT_TRUE(held.ok()) << held.error().message();
            // The plant left mode 0777, so 0700 here can only come from hold_folder itself.
            EXPECT_EQ(c.disk->stat(p)->mode & 0777, 0700u);
        } else {
            ASSERT_FALSE(held.ok());
            EXPECT_EQ(held.error(), std::make_error_code(k.refused));
            // A refused folder leaves nothing held, so later calls on this path are not
            // redirected.
            EXPECT_FALSE(c.disk->held_folder(p));
        }
    }
}

// The parameter picks the disk in SetUp: true builds the real one, false the in-memory one. The
// name function puts Real or Memory in the test names in place of an index.
INSTANTIATE_TEST_SUITE_P(RealAndMemory, DiskContract, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Real" : "Memory"; });

TEST(RealDisk, SpecialFilesAndLinksAreNeverReadOrFollowed) {
    test::TempDir t;
    disk::RealDisk d;
    ASSERT_EQ(::mkfifo((t / "pipe.json").c_str(), 0600), 0);
    // Opening a FIFO with no writer would block a reader forever.
    auto r = d.read(t / "pipe.json", 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::invalid_argument));

    test::write_file(t / "target.json", "secret");
    fs::create_symlink(t / "target.json", t / "link.json");
    fs::create_symlink(t / "missing.json", t / "dangling.json");
    // Both listings report a link as a link and a FIFO as neither file nor folder.
    for (auto l : {d.list(t.path()), d.list_kinds(t.path())}) {
        ASSERT_TRUE(l.ok());
        // The dangling link is listed like the others, because a listing never needs the link's
        // target.
        EXPECT_EQ(sorted_names(*l),
                  (std::vector<std::string>{"dangling.json", "link.json", "pipe.json", "target.json"}));
        for (auto& e : *l) {
            const EntryKind want = e.name == "target.json" ? EntryKind::regular
                                   : e.name == "pipe.json" ? EntryKind::other
                                                           : EntryKind::symlink;
            EXPECT_EQ(e.kind, want) << e.name;
        }
    }
    // Stat describes the link, not the regular file it points to.
    EXPECT_EQ(d.stat(t / "link.json")->kind, EntryKind::symlink);
}

// The modes must be set by replace itself: under a common umask of 022, default creation would
// give 0644 for the file and 0755 for the folder.
TEST(RealDisk, ReplaceIsOwnerOnlyAndTimesAreNanoseconds) {
    test::TempDir t;
    disk::RealDisk d;
    ASSERT_TRUE(d.replace(t / "sub/f.json", "{}").ok());
    struct stat st {};
    ASSERT_EQ(::stat((t / "sub/f.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((t / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto info = d.stat(t / "sub/f.json");
    ASSERT_TRUE(info.ok());
    // st still holds the folder's facts from the check above, so the file is read again before its
    // time is compared.
    ASSERT_EQ(::stat((t / "sub/f.json").c_str(), &st), 0);
    // The cast makes the multiplication 64-bit. 1,700,000,000 seconds and 5 nanoseconds become
    // 1,700,000,000,000,000,005, well within the signed range.
    EXPECT_EQ(info->mtime_ns, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
}

TEST(MemoryDisk, InjectedFailuresTimesAndOpenCount) {
    ManualClock clock(5'000);
    test::MemoryDisk d(&clock);
    // The last argument sets the modification time in milliseconds, in place of the clock's 5,000.
    d.add_file("/s/a.json", "{}", 100);
    d.add_special("/s/fifo.json");
    EXPECT_EQ(d.stat("/s/a.json")->mtime_ms(), 100u);
    d.set_mtime_ms("/s/a.json", 250);
    EXPECT_EQ(d.stat("/s/a.json")->mtime_ms(), 250u);
    EXPECT_EQ(d.read("/s/fifo.json", 10).error(), std::make_error_code(std::errc::invalid_argument));
    // The failure is tied to one operation on one path and is lifted by clear_failures before the
    // disk is used further.
    d.fail(test::MemoryDisk::Op::remove, "/s/a.json", std::errc::permission_denied);
    EXPECT_EQ(d.remove("/s/a.json").error(), std::make_error_code(std::errc::permission_denied));
    d.clear_failures();
    ASSERT_TRUE(d.replace("/s/b.json", "x").ok());
    // A file written by replace takes its time from the manual clock, so the test controls it
    // exactly.
    EXPECT_EQ(d.stat("/s/b.json")->mtime_ms(), 5'000u);
    EXPECT_EQ(d.open_count(), 1u);
    // a.json is still there: the injected failure stopped the removal and did not merely report an
    // error after it.
    EXPECT_EQ(d.names("/s"), (std::vector<std::string>{"a.json", "b.json", "fifo.json"}));
}

TEST(Environment, LookupsSetUnsetAndTheProcessSnapshot) {
    // A variable set to an empty string is still set: get returns the empty string, while
    // non_empty treats it as absent. MISSING has no value under either reading.
    Environment env{{"TALLYHAND_DATA_DIR", ""}, {"HOME", "/home/u"}};
    EXPECT_EQ(env.get("TALLYHAND_DATA_DIR"), "");
    EXPECT_EQ(env.non_empty("TALLYHAND_DATA_DIR"), std::nullopt);
    EXPECT_EQ(env.non_empty("HOME"), "/home/u");
    EXPECT_EQ(env.get("MISSING"), std::nullopt);
    env.set("A", "x=y").unset("HOME");
    EXPECT_FALSE(env.has("HOME"));
    // A value may itself contain an equals sign, so only the first one separates name from value.
    // A was added last yet comes first, and the unset HOME leaves no entry.
    EXPECT_EQ(env.entries(), (std::vector<std::string>{"A=x=y", "TALLYHAND_DATA_DIR="}));
    // The snapshot holds what the process was started with (CTest and make set PATH).
    EXPECT_TRUE(Environment::from_process().non_empty("PATH").has_value());
}
