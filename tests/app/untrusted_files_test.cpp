// Start-up's sweep of files another user left in the data folder.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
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

// Every kind of entry another user can leave, at every kind of name the
// program needs: each is moved aside under its own name and logged with its
// reason; nothing is read; a second start finds nothing.
TEST(UntrustedFiles, EveryPlantedKindAtEveryNameTheProgramNeedsIsMovedAside) {
    struct Kind {
        const char* what;
        std::function<void(MemoryDisk&, const fs::path&)> plant;
        const char* reason;
    };
    const Kind kinds[] = {
        {"another user's file",
         [](MemoryDisk& d, const fs::path& p) {
             d.add_file(p, "x");
             d.set_facts(p, false, 1);
         },
         "another user owns the file"},
        {"a file with a second name",
         [](MemoryDisk& d, const fs::path& p) {
             d.add_file(p, "x");
             d.set_facts(p, true, 2);
         },
         "the file has another name (a hard link)"},
        {"a link", [](MemoryDisk& d, const fs::path& p) { d.add_symlink(p); }, "the file is a link"},
        {"a FIFO, socket or device", [](MemoryDisk& d, const fs::path& p) { d.add_special(p); },
         "the file is not a regular file"},
        {"a folder",
         [](MemoryDisk& d, const fs::path& p) {
             d.add_dir(p);
             d.add_file(p / "inside", "x");
         },
         "the file is a folder"},
    };
    const fs::path names[] = {
        "running.socket",      "settings.json",        "mcp.json",           "open.html",
        "pinned.json",         "closed-sessions.json", "session-names.json", "live-sessions.json",
        "logs/tallyhand.log",  "logs/tallyhand.log.1", "spool/e.json",       "perms/p.json",
        "perm-answers/p.json", "answers/a.json",       "asks/a.json",        "statusline/s.json",
        "phone/devices.json",  "remote/remote.json",
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        MemoryDisk disk;
        disk.add_dir(kPlantedData);
        for (const auto& name : names) kind.plant(disk, kPlantedData / name);
        const std::uint64_t opens = disk.open_count();

        test::LogCapture log;
        const auto sweep = quarantine_untrusted_files(disk, kPlantedData);
        log_untrusted_sweep(sweep);
        EXPECT_EQ(sweep.moved(), std::size(names));
        EXPECT_EQ(unmoved_entries_text(sweep), "");
        EXPECT_EQ(disk.open_count(), opens) << "nothing refused is read";
        for (const auto& name : names) {
            SCOPED_TRACE(name.string());
            EXPECT_FALSE(disk.exists(kPlantedData / name));
            // Two planted entries of one name: the second gets a number.
            const fs::path aside = kPlantedData / "spool-quarantine" / name.filename();
            EXPECT_TRUE(disk.exists(aside) || disk.exists(aside.string() + ".1"));
            EXPECT_TRUE(log.contains({"quarantining an untrusted file of the data folder",
                                      (kPlantedData / name).string(), std::string("reason=") + kind.reason}));
        }
        EXPECT_TRUE(quarantine_untrusted_files(disk, kPlantedData).entries.empty()) << "a second start finds nothing";
    }
}

// What the sweeps act on and what they leave, by the table of the data
// folder's entries. Before the claim only what blocks the running lock goes;
// the copy that holds the folder leaves its own lock and an earlier run's
// agent-question socket (the channel's start replaces it), and sets aside
// what someone planted at a name the program does not make, or at one of its
// names in a form it never makes there.
TEST(UntrustedFiles, EachSweepActsOnlyOnWhatTheProgramDoesNotMakeThere) {
    enum class Sweep { before_claim, holder };
    using Plant = std::function<void(MemoryDisk&, const fs::path&)>;
    const Plant socket = [](MemoryDisk& d, const fs::path& p) { d.add_socket(p); };
    const Plant theirs_socket = [](MemoryDisk& d, const fs::path& p) {
        d.add_socket(p);
        d.set_facts(p, false, 1);
    };
    const Plant fifo = [](MemoryDisk& d, const fs::path& p) { d.add_special(p); };
    const Plant link = [](MemoryDisk& d, const fs::path& p) { d.add_symlink(p); };
    const Plant folder = [](MemoryDisk& d, const fs::path& p) { d.add_dir(p); };
    const Plant own_file = [](MemoryDisk& d, const fs::path& p) { d.add_file(p, "x"); };
    const Plant theirs_file = [](MemoryDisk& d, const fs::path& p) {
        d.add_file(p, "x");
        d.set_facts(p, false, 1);
    };
    const Plant second_name = [](MemoryDisk& d, const fs::path& p) {
        d.add_file(p, "");
        d.set_facts(p, true, 2);
    };
    struct Case {
        const char* what;
        Sweep sweep;
        fs::path name;
        Plant plant;
        const char* reason;  // none: left where it is
    } cases[] = {
        // Left.
        {"the running copy's agent-question socket, before the claim", Sweep::before_claim, "mcp.sock", socket,
         nullptr},
        {"an earlier run's agent-question socket", Sweep::holder, "mcp.sock", socket, nullptr},
        {"the running lock with a second name, before the claim", Sweep::before_claim, "running.lock", second_name,
         nullptr},
        {"the lock this copy holds", Sweep::holder, "running.lock", second_name, nullptr},
        {"a socket planted elsewhere, before the claim", Sweep::before_claim, "planted.sock", theirs_socket, nullptr},
        {"a FIFO planted in a folder of files, before the claim", Sweep::before_claim, "spool/e.json", fifo, nullptr},
        {"a folder at a name the program does not make", Sweep::holder, "photos", folder, nullptr},
        {"the user's file at a name the program does not make", Sweep::holder, "notes.txt", own_file, nullptr},
        {"another user's file among the toast icons", Sweep::holder, "toast-icons/alert-32.png", theirs_file, nullptr},
        // Set aside.
        {"a folder at the running lock", Sweep::before_claim, "running.lock", folder, "the file is a folder"},
        {"a link at the running lock", Sweep::before_claim, "running.lock", link, "the file is a link"},
        {"another user's file at the running lock", Sweep::before_claim, "running.lock", theirs_file,
         "another user owns the file"},
        {"a FIFO at the running lock", Sweep::before_claim, "running.lock", fifo, "the file is not a regular file"},
        {"another user's socket at the agent-question socket", Sweep::holder, "mcp.sock", theirs_socket,
         "another user owns the file"},
        {"a FIFO at the agent-question socket", Sweep::holder, "mcp.sock", fifo, "the file is not a socket"},
        {"a file at the agent-question socket", Sweep::holder, "mcp.sock", own_file, "the file is not a socket"},
        {"a link at the agent-question socket", Sweep::holder, "mcp.sock", link, "the file is a link"},
        {"another user's socket at a name the program does not make", Sweep::holder, "planted.sock", theirs_socket,
         "the file is not a regular file"},
        {"the user's socket at a name the program does not make", Sweep::holder, "left.sock", socket,
         "the file is not a regular file"},
        {"a FIFO at a name the program does not make", Sweep::holder, "pipe", fifo, "the file is not a regular file"},
        {"a link at a name the program does not make", Sweep::holder, "elsewhere", link, "the file is a link"},
        {"a folder at the hand-over record", Sweep::holder, "running.socket", folder, "the file is a folder"},
        {"a folder at a window's opening page", Sweep::holder, "open-quick.html", folder, "the file is a folder"},
        {"a socket in a folder of files", Sweep::holder, "answers/a.json", socket, "the file is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryDisk disk;
        disk.add_dir(kPlantedData);
        const fs::path at = kPlantedData / c.name;
        c.plant(disk, at);
        test::LogCapture log;
        const auto sweep = c.sweep == Sweep::holder ? quarantine_untrusted_files(disk, kPlantedData)
                                                    : set_aside_claim_blockers(disk, kPlantedData);
        log_untrusted_sweep(sweep);
        if (!c.reason) {
            EXPECT_TRUE(sweep.entries.empty()) << sweep.entries.front().path;
            EXPECT_TRUE(disk.exists(at));
            EXPECT_FALSE(disk.exists(kPlantedData / "spool-quarantine")) << "nothing is made for nothing to move";
            continue;
        }
        ASSERT_EQ(sweep.entries.size(), 1u);
        EXPECT_EQ(sweep.entries.front().path, at);
        EXPECT_EQ(sweep.moved(), 1u);
        EXPECT_FALSE(disk.exists(at));
        EXPECT_TRUE(disk.exists(kPlantedData / "spool-quarantine" / c.name.filename()));
        EXPECT_TRUE(log.contains(
            {"quarantining an untrusted file of the data folder", at.string(), std::string("reason=") + c.reason}));
    }
}

// What the sweep leaves: the user's own files, the quarantine, a folder of
// the top that is no file of the program's, the hook scripts (their refresh
// replaces them) and names in the log folder the program does not use.
TEST(UntrustedFiles, LeavesWhatIsTrustedOrNoneOfTheProgramsNames) {
    MemoryDisk disk;
    disk.add_dir(kPlantedData);
    for (const char* own : {"settings.json", "spool/mine.json", "hooks/tallyhand-hook.sh", "logs/tallyhand.log"})
        disk.add_file(kPlantedData / own, "x");
    const auto theirs = [&](const fs::path& p) {
        disk.add_file(p, "x");
        disk.set_facts(p, false, 1);
    };
    theirs(kPlantedData / "spool-quarantine" / "old.json");
    theirs(kPlantedData / "hooks" / "tallyhand-hook-helper");
    disk.add_dir(kPlantedData / "hooks" / "tallyhand-hook.ps1");
    theirs(kPlantedData / "logs" / "other.log");
    disk.add_dir(kPlantedData / "toast-icons");
    disk.add_dir(kPlantedData / "spool-quarantine" / "old-folder");
    EXPECT_TRUE(quarantine_untrusted_files(disk, kPlantedData).entries.empty());
}

// A planted entry that cannot be moved stays, and the start says so in a
// sentence naming it.
TEST(UntrustedFiles, AnEntryThatCannotBeMovedIsNamedInASentence) {
    MemoryDisk disk;
    disk.add_dir(kPlantedData / "mcp.json");
    disk.fail(MemoryDisk::Op::rename, kPlantedData / "mcp.json", std::errc::device_or_resource_busy);
    const auto sweep = quarantine_untrusted_files(disk, kPlantedData);
    ASSERT_EQ(sweep.entries.size(), 1u);
    EXPECT_EQ(sweep.moved(), 0u);
    EXPECT_EQ(unmoved_entries_text(sweep),
              "Tallyhand will not use /data/mcp.json because the file is a folder, and it could not move it aside "
              "(Device or resource busy). Move it out of the way yourself.\n");
}

}  // namespace
}  // namespace tallyhand::app
