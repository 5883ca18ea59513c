/*
 * Checks how one spool file becomes a hook event and how a folder of such files is replayed,
 * capped and quarantined. JSON text goes in either as bytes or through a disk interface, and the
 * SpoolRead that comes back is an event, stale, malformed or unread. The folder tests then follow
 * what each outcome does to the file: kept for the caller, deleted, moved to quarantine or left
 * for a later pass. The current time is handed to reads and replays as an argument, so age rules
 * don't depend on the day the tests run. Each test builds its own folder or fake disk, so they
 * need no particular order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>

#include "core/common/disk_interface.hpp"
#include "core/common/log.hpp"
#include "core/events.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

using tallyhand::test::real_disk;

using namespace tallyhand;
using namespace tallyhand::core;
namespace fs = std::filesystem;

namespace {

// The folder comes from a macro set at build time, so the fixtures are found whatever the working
// directory is.
const fs::path kFixtures = fs::path(TALLYHAND_FIXTURES_DIR) / "core" / "spool";
// In milliseconds, the unit of received_at. Receive times in files read against it must lie less
// than a day before it, or the read gives Stale instead of an event.
constexpr std::uint64_t kNow = 1'704'448'800'000;  // 2024-01-05T10:00:00Z

using test::TempDir;

// Writes a file under `dir` and returns its path, for calls that read it back.
fs::path put(const TempDir& dir, const std::string& name, std::string_view body) {
    // Callers pass names with a folder in them, such as "spool/late.json", without making that
    // folder first.
    fs::path p = dir / name;
    test::write_file(p, body);
    return p;
}

// Builds the smallest file that reads as an event. Both arguments are pasted in without escaping,
// so a receive time that is text must bring its own quotes. For example stop_file("5", "1000")
// gives {"event":"Stop","payload":{"session_id":"5"},"receivedAt":1000}, and without a second
// argument the receivedAt key is left out altogether.
std::string stop_file(std::string_view session, std::optional<std::string_view> received = std::nullopt) {
    std::string s = R"({"event":"Stop","payload":{"session_id":")" + std::string(session) + "\"}";
    if (received) s += ",\"receivedAt\":" + std::string(*received);
    return s + "}";
}

// Counts from the real clock, not from kNow, because the file cap compares modification times on
// disk. A negative number makes the file older, so it is deleted sooner.
void set_mtime(const fs::path& p, int seconds_from_now) {
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(seconds_from_now));
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading one file

TEST(SpoolReader, MalformedFixturesGiveTheirError) {
    using K = SpoolError::Kind;
    // One fixture with the error it must give. The kind is compared exactly, the text only in
    // part, since parser messages go on to name a position that would tie the table to the
    // fixture's layout.
    struct Case {
        const char* file;
        K kind;
        const char* text_part;  // must appear in the error text
    };
    // The rows also fix the order of the checks: the file named for lacking both event and session
    // must report the session id, so that test comes before the one for the event name. Only a
    // file with nothing but white space counts as Empty; a form feed is not JSON white space, so
    // it is a syntax error instead.
    const Case cases[] = {
        {"empty.json", K::Empty, "empty or whitespace-only spool file"},
        {"bom_only.json", K::Empty, "empty or whitespace-only spool file"},
        {"whitespace_only.json", K::Empty, "empty or whitespace-only spool file"},
        {"form_feed_before_object.json", K::InvalidJson, "invalid JSON: "},
        {"no_payload.json", K::MissingSessionId, "payload missing session_id"},
        {"blank_session_id.json", K::MissingSessionId, "payload missing session_id"},
        {"no_event_no_session.json", K::MissingSessionId, "payload missing session_id"},
        {"path_like_session_id.json", K::ImpossibleSessionId, "payload session_id is not a session id"},
        {"long_session_id.json", K::ImpossibleSessionId, "payload session_id is not a session id"},
        {"no_event_name.json", K::MissingEventName, "envelope missing event name"},
        {"duplicate_top_key.json", K::InvalidJson, "invalid JSON: "},
        {"duplicate_nested_key.json", K::InvalidJson, "invalid JSON: "},
        {"second_object.json", K::InvalidJson, "invalid JSON: "},
        {"half_written.json", K::InvalidJson, "invalid JSON: "},
        {"top_level_array.json", K::InvalidJson, "struct RawEnvelope"},
        {"v_negative.json", K::InvalidJson, "u32"},
        {"v_fraction.json", K::InvalidJson, "u32"},
        {"v_exponent.json", K::InvalidJson, "u32"},
        {"v_string.json", K::InvalidJson, "u32"},
        {"v_too_big.json", K::InvalidJson, "u32"},
        {"event_number.json", K::InvalidJson, "expected a string"},
        {"payload_null.json", K::InvalidJson, "struct RawPayload"},
        {"payload_array.json", K::InvalidJson, "struct RawPayload"},
        {"extra_null.json", K::InvalidJson, "struct RawExtra"},
        {"session_id_number.json", K::InvalidJson, "expected a string"},
        {"cwd_object.json", K::InvalidJson, "expected a string"},
        {"prompt_bool.json", K::InvalidJson, "expected a string"},
        {"claude_pid_negative.json", K::InvalidJson, "u32"},
        {"claude_pid_fraction.json", K::InvalidJson, "u32"},
        {"claude_pid_string.json", K::InvalidJson, "u32"},
        {"received_bool.json", K::InvalidJson, "data did not match any variant of untagged enum TimeValue"},
        {"received_array.json", K::InvalidJson, "data did not match any variant of untagged enum TimeValue"},
        {"received_object.json", K::InvalidJson, "data did not match any variant of untagged enum TimeValue"},
    };
    for (const auto& c : cases) {
        SpoolRead r = read_spool_file(real_disk, kFixtures / c.file, kNow);
        // Fatal, because the error compared below describes a failure only when the read was
        // malformed. It ends the whole test, so the fixtures after a wrong one are not tried in
        // that run.
        ASSERT_EQ(r.kind, SpoolRead::Kind::Malformed) << c.file;
        EXPECT_EQ(r.error.kind, c.kind) << c.file << ": " << r.error.text();
        EXPECT_NE(r.error.text().find(c.text_part), std::string::npos) << c.file << ": " << r.error.text();
    }
}

// Tries each text field with a number, a boolean, an array and an object, then with null. Only the
// wrong types may cost the event.
TEST(SpoolReader, EveryPayloadFieldMustBeTextOrNull) {
    for (const char* key : {"session_id", "transcript_path", "cwd", "hook_event_name", "source", "session_title",
                            "prompt", "message", "notification_type", "reason"}) {
        for (const char* bad : {"1", "false", "[]", "{}"}) {
            // For "cwd" and "1" this gives {"event":"Stop","payload":{"session_id":"5","cwd":1}}.
            // When session_id itself is under test the good one is left out, because a repeated
            // key is InvalidJson too and would let the test pass for the wrong reason.
            std::string json = std::string(R"({"event":"Stop","payload":{)") +
                               (std::string(key) == "session_id" ? "" : R"("session_id":"5",)") + "\"" + key +
                               "\":" + bad + "}}";
            SpoolRead r = read_spool_bytes(json, kNow);
            ASSERT_EQ(r.kind, SpoolRead::Kind::Malformed) << json;
            EXPECT_EQ(r.error.kind, SpoolError::Kind::InvalidJson) << json;
        }
        // A file needs a session id to be an event, so session_id can't be the null field here.
        // Its turn uses an undeclared key "x" instead, giving {"session_id":"5","x":null} as the
        // payload.
        std::string with_null = std::string(R"({"event":"Stop","payload":{"session_id":"5",)") +
                                (std::string(key) == "session_id" ? R"("x")" : "\"" + std::string(key) + "\"") +
                                ":null}}";
        EXPECT_EQ(read_spool_bytes(with_null, kNow).kind, SpoolRead::Kind::Event) << with_null;
    }
}

TEST(SpoolReader, WrongTypeNamesItsPosition) {
    // The second line's value is the first problem, ahead of the bad "v" after it.
    SpoolRead r = read_spool_bytes("{\"event\":\"Stop\",\n  \"payload\": {\"session_id\": 7},\n \"v\": -1}", kNow);
    ASSERT_EQ(r.kind, SpoolRead::Kind::Malformed);
    // Line and column count from 1. In the second line the two spaces, "payload", the colon, a
    // space and the brace fill columns 1 to 14, "session_id" takes 15 to 26, then colon and space,
    // so the 7 stands at column 29.
    EXPECT_EQ(r.error.text(), "invalid JSON: invalid type: integer `7`, expected a string at line 2 column 29");
}

// Follows one fixture of each kind through the reader and checks the fields that kind carries.
// Each read must be an event before its fields are looked at.
TEST(SpoolReader, RealClientHookInputParses) {
    SpoolRead start = read_spool_file(real_disk, kFixtures / "real_session_start.json", kNow);
    ASSERT_EQ(start.kind, SpoolRead::Kind::Event) << start.error.text();
    const HookEvent& e = start.event;
    EXPECT_EQ(e.session_id, "3f2b9c1e-7d4a-4b8e-9f10-2a6c5d8e1b7f");
    // The same instant as kNow, so the event has an age of zero.
    EXPECT_EQ(e.received_at, 1'704'448'800'000u);
    EXPECT_EQ(e.cwd, "/home/dev/shop");
    // Fatal, since the next line dereferences the optional.
    ASSERT_TRUE(e.transcript_path);
    EXPECT_NE(e.transcript_path->find(".jsonl"), std::string::npos);
    EXPECT_EQ(e.claude_pid, 4242u);
    EXPECT_EQ(e.version, 1u);
    // The kind is checked first because get returns a pointer that is used at once in the lines
    // below.
    ASSERT_TRUE(e.kind.is<hook::SessionStart>());
    EXPECT_EQ(e.kind.get<hook::SessionStart>()->source, "startup");
    // An optional text the client did not send stays empty and is no error.
    EXPECT_FALSE(e.kind.get<hook::SessionStart>()->session_title);

    SpoolRead prompt = read_spool_file(real_disk, kFixtures / "real_user_prompt_submit.json", kNow);
    ASSERT_EQ(prompt.kind, SpoolRead::Kind::Event) << prompt.error.text();
    EXPECT_EQ(prompt.event.kind.get<hook::UserPromptSubmit>()->prompt, "Fix the failing checkout test");
    EXPECT_EQ(prompt.event.received_at, 1'704'448'801'000u);

    // The event name comes from the payload; the Stop's "message" is not carried.
    SpoolRead stop = read_spool_file(real_disk, kFixtures / "real_stop.json", kNow);
    ASSERT_EQ(stop.kind, SpoolRead::Kind::Event) << stop.error.text();
    EXPECT_TRUE(stop.event.kind.is<hook::Stop>());
    EXPECT_EQ(stop.event.received_at, 1'704'448'802'000u);

    SpoolRead note = read_spool_file(real_disk, kFixtures / "real_notification.json", kNow);
    ASSERT_EQ(note.kind, SpoolRead::Kind::Event) << note.error.text();
    // The pointer is null when the event is of another kind, so it is tested before use.
    const auto* n = note.event.kind.get<hook::Notification>();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->notification_type, "permission_prompt");
    EXPECT_EQ(n->message, "Claude needs your permission to use Bash");
    // Neither the process id nor the receive time is required: without them the file is still an
    // event and both fields are empty.
    EXPECT_FALSE(note.event.claude_pid);
    EXPECT_FALSE(note.event.received_at);

    SpoolRead end = read_spool_file(real_disk, kFixtures / "real_session_end.json", kNow);
    ASSERT_EQ(end.kind, SpoolRead::Kind::Event) << end.error.text();
    EXPECT_EQ(end.event.kind.get<hook::SessionEnd>()->reason, "prompt_input_exit");
    // This is 100 seconds after kNow. A receive time ahead of the clock does not make an event
    // stale or malformed.
    EXPECT_EQ(end.event.received_at, 1'704'448'900'000u);

    // Together with bom_only.json, which must be Empty, this covers a byte order mark with and
    // without an event behind it.
    SpoolRead bom = read_spool_file(real_disk, kFixtures / "bom_event.json", kNow);
    EXPECT_EQ(bom.kind, SpoolRead::Kind::Event) << bom.error.text();
}

TEST(SpoolReader, SizeLimitIsExactAndTestedBeforeReading) {
    TempDir dir;
    std::string body = stop_file("5");
    // Spaces after the object are legal JSON, so the file can be brought to exactly the limit
    // without changing what it means.
    std::string exact = body + std::string(kMaxSpoolFileBytes - body.size(), ' ');
    SpoolRead ok = read_spool_file(real_disk, put(dir, "exact.json", exact), kNow);
    EXPECT_EQ(ok.kind, SpoolRead::Kind::Event) << ok.error.text();

    // One more space is the only difference from the file accepted above, so a shift of the limit
    // by a single byte fails one of the two reads.
    SpoolRead big = read_spool_file(real_disk, put(dir, "big.json", exact + " "), kNow);
    ASSERT_EQ(big.kind, SpoolRead::Kind::Malformed);
    EXPECT_EQ(big.error.kind, SpoolError::Kind::TooLarge);
    // The number in the text is not the size of the file found: a file megabytes over the limit
    // gives the same text in the test of growing files below.
    EXPECT_EQ(big.error.text(), "spool file exceeds 1048577 bytes");
}

namespace {

// A file that grew after it was opened: its size at open is older than what
// reading finds. Remembers how far any read reached.
class GrownDisk final : public disk::DiskInterface {
public:
    // The size given here is only what the file claims when opened. It may be smaller or larger
    // than the bytes that reads will find.
    GrownDisk(std::string bytes, std::uint64_t size_at_open) : bytes_(std::move(bytes)), at_open_(size_at_open) {}
    // Highest offset plus buffer length that any read asked for, whether or not there were bytes
    // there. It shows how much the reader was ready to hold.
    std::uint64_t furthest = 0;

    Result<std::unique_ptr<disk::ReadableFile>, std::error_code> open_read(const fs::path&) const override {
        // The interface makes opening const, yet reads must record how far they went, so the
        // constness is cast away. That is allowed only while the disk object itself is not const.
        // The file refers back to the disk, which must therefore outlive it. The path is ignored:
        // any name opens the same bytes.
        return std::unique_ptr<disk::ReadableFile>(std::make_unique<File>(const_cast<GrownDisk&>(*this)));
    }
    // Its one file is the user's own.
    Result<std::unique_ptr<disk::ReadableFile>, std::error_code> open_own(const fs::path& p) const override {
        return open_read(p);
    }
    // Reading one file needs nothing but opening it. The other operations answer with an error, so
    // a read that came to depend on one of them would not go unnoticed as a silent success.
    Result<std::vector<disk::EntryInfo>, std::error_code> list(const fs::path&) const override { return err(refuse()); }
    Result<disk::EntryInfo, std::error_code> stat(const fs::path&) const override { return err(refuse()); }
    Result<void, std::error_code> remove(const fs::path&) override { return err(refuse()); }
    Result<void, std::error_code> rename(const fs::path&, const fs::path&) override { return err(refuse()); }
    Result<void, std::error_code> replace(const fs::path&, std::string_view) override { return err(refuse()); }
    Result<void, std::error_code> make_dirs(const fs::path&) override { return err(refuse()); }

private:
    // Being nested, it can use the disk's private bytes and size directly and needs no copy of
    // them.
    struct File final : disk::ReadableFile {
        explicit File(GrownDisk& d) : d(d) {}
        GrownDisk& d;
        // Stays at the old value however much the reads return; this mismatch is what the class is
        // for.
        std::uint64_t size() const override { return d.at_open_; }
        std::int64_t mtime_ns() const override { return 0; }
        Result<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<char> buf) override {
            // Recorded before the end-of-file test, so a request that lies wholly past the end
            // counts as well.
            d.furthest = std::max(d.furthest, offset + buf.size());
            // Zero bytes means end of file. This also keeps the subtraction below from wrapping,
            // as the offset is then smaller than the size.
            if (offset >= d.bytes_.size()) return std::size_t{0};
            // A read may return less than asked. With 47 bytes, a request for 100 at offset 10
            // gets 37, and the next one at offset 47 gets none.
            std::size_t n = std::min(buf.size(), static_cast<std::size_t>(d.bytes_.size() - offset));
            std::copy_n(d.bytes_.data() + offset, n, buf.data());
            return n;
        }
    };
    static std::error_code refuse() { return std::make_error_code(std::errc::operation_not_supported); }
    std::string bytes_;
    std::uint64_t at_open_;
};

}  // namespace

// The read sizes itself by the file at open; a file that grew meanwhile is
// still read to its end, but never held past one byte over the limit.
TEST(SpoolReader, AFileThatGrewAfterOpeningIsReadOnButCapped) {
    // The event takes 47 bytes, so an opening size of 10 covers only a part of it: a reader that
    // trusted that size would see cut JSON.
    const std::string body = stop_file("6f0");
    const std::string at_limit = body + std::string(kMaxSpoolFileBytes - body.size(), ' ');
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t size_at_open;
        std::optional<std::string> error;  // none: the event is read
    } cases[] = {
        {"as opened", body, body.size(), std::nullopt},
        {"grew a little", body, 10, std::nullopt},
        {"grew to the limit", at_limit, 10, std::nullopt},
        {"grew one byte past it", at_limit + " ", 10, "spool file exceeds 1048577 bytes"},
        {"grew far past it", at_limit + std::string(3 << 20, ' '), 10, "spool file exceeds 1048577 bytes"},
        {"shrank", body, body.size() + 100, std::nullopt},
    };
    // In the last row the file claims 147 bytes and holds 47. The early end must be taken as the
    // end of the file, not as an error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GrownDisk disk(c.bytes, c.size_at_open);
        // The path is a mere label, since this disk opens the same bytes for every name.
        SpoolRead r = read_spool_file(disk, "/spool/e.json", kNow);
        if (c.error) {
            ASSERT_EQ(r.kind, SpoolRead::Kind::Malformed);
            EXPECT_EQ(r.error.text(), *c.error);
        } else {
            ASSERT_EQ(r.kind, SpoolRead::Kind::Event) << r.error.text();
            EXPECT_EQ(r.event.session_id, "6f0");
        }
        // One byte past the limit is enough to tell a file at the limit from a larger one, so
        // asking for more would only waste memory. The opening size is allowed for as well, though
        // in these rows it is below the limit.
        EXPECT_LE(disk.furthest, std::max<std::uint64_t>(c.size_at_open, kMaxSpoolFileBytes) + 1);
    }
}

TEST(SpoolReader, UnreadableFilesAreIoErrors) {
    TempDir dir;
    // A folder with a proper .json name, to show that the name alone does not make something
    // readable.
    fs::create_directories(dir.path() / "folder.json");
    for (const fs::path& p : {dir.path() / "missing.json", dir.path() / "folder.json"}) {
        SpoolRead r = read_spool_file(real_disk, p, kNow);
        ASSERT_EQ(r.kind, SpoolRead::Kind::Malformed) << p;
        EXPECT_EQ(r.error.kind, SpoolError::Kind::Io) << p;
        // rfind with position 0 can match only at the very start, so this tests for a prefix. The
        // next check wants something after it, namely the reason.
        EXPECT_EQ(r.error.text().rfind("io error: ", 0), 0u) << r.error.text();
        EXPECT_GT(r.error.text().size(), std::string("io error: ").size());
    }
}

// A failure that says something about the file makes it malformed; one that
// says only that the system is short of handles or memory just now leaves it
// for the next pass, which reads it whole.
TEST(SpoolReader, TransientReadFailuresLeaveTheFileForTheNextPass) {
    // These paths exist only on the in-memory disk, so nothing on the machine running the tests is
    // touched.
    const fs::path spool = "/data/spool";
    const fs::path quarantine = "/data/spool-quarantine";
    struct Case {
        const char* what;
        // Puts the trouble on the file after it was added. It takes the disk and path as arguments
        // because each case gets a fresh disk.
        std::function<void(test::MemoryDisk&, const fs::path&)> spoil;
        // What the read must return. The checks on the replay are derived from it: Unread means
        // the file is kept, Malformed that it goes to quarantine.
        SpoolRead::Kind kind;
    } cases[] = {
        {"out of file handles",
         [](test::MemoryDisk& d, const fs::path& p) {
             d.fail(test::MemoryDisk::Op::open, p, std::errc::too_many_files_open);
         },
         SpoolRead::Kind::Unread},
        {"the system out of file handles",
         [](test::MemoryDisk& d, const fs::path& p) {
             d.fail(test::MemoryDisk::Op::open, p, std::errc::too_many_files_open_in_system);
         },
         SpoolRead::Kind::Unread},
        {"out of memory",
         [](test::MemoryDisk& d, const fs::path& p) {
             d.fail(test::MemoryDisk::Op::open, p, std::errc::not_enough_memory);
         },
         SpoolRead::Kind::Unread},
        {"not allowed to read it",
         [](test::MemoryDisk& d, const fs::path& p) {
             d.fail(test::MemoryDisk::Op::open, p, std::errc::permission_denied);
         },
         SpoolRead::Kind::Malformed},
        {"another user's file", [](test::MemoryDisk& d, const fs::path& p) { d.set_facts(p, false, 1); },
         SpoolRead::Kind::Malformed},
        {"a second name", [](test::MemoryDisk& d, const fs::path& p) { d.set_facts(p, true, 2); },
         SpoolRead::Kind::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::MemoryDisk disk;
        const fs::path file = spool / "e.json";
        disk.add_file(file, stop_file("5"));
        c.spoil(disk, file);
        SpoolRead r = read_spool_file(disk, file, kNow);
        ASSERT_EQ(r.kind, c.kind);
        // Both outcomes carry the same error kind, so callers must tell them apart by the kind of
        // the read and not by the error.
        EXPECT_EQ(r.error.kind, SpoolError::Kind::Io);

        // The direct read above left the file where it was; moving it is the work of the folder
        // pass.
        auto replay = replay_spool(disk, spool, quarantine, kNow);
        ASSERT_TRUE(replay.ok());
        EXPECT_TRUE(replay->events.empty());
        // A kept file must show up neither as an event nor as quarantined, so the failed pass
        // leaves no trace of it in the counts.
        const bool kept = c.kind == SpoolRead::Kind::Unread;
        EXPECT_EQ(replay->quarantined, kept ? 0u : 1u);
        EXPECT_EQ(disk.exists(file), kept);
        if (!kept) continue;
        // Once the system has handles again, the same file is an event.
        disk.clear_failures();
        // The same folder and clock are used again, so the cleared failure is the only change
        // between the two passes.
        replay = replay_spool(disk, spool, quarantine, kNow);
        ASSERT_TRUE(replay.ok());
        ASSERT_EQ(replay->events.size(), 1u);
        EXPECT_EQ(replay->events[0].first.session_id, "5");
    }
}

// JavaScript programs write half a surrogate pair as it stands, and a prompt
// pasted from elsewhere may hold a byte that is not UTF-8: the text that is
// not Unicode becomes U+FFFD and the event is kept.
TEST(SpoolReader, TextThatIsNotUnicodeCostsOnlyThatText) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string prompt_json;  // as written in the file, quotes included
        std::string prompt;
    } cases[] = {
        {"a lone high surrogate", R"("smile \ud83d")", "smile " + fffd},
        {"a lone low surrogate", R"("\ude00 after")", fffd + " after"},
        {"a high surrogate before another escape", R"("\ud83d\u0041")", fffd + "A"},
        {"a high surrogate before plain text", R"("\ud83dA")", fffd + "A"},
        {"a whole pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"a byte that is not UTF-8", "\"caf\xE9 noir\"", "caf" + fffd + " noir"},
        {"a cut sequence", "\"\xE2\x82\"", fffd + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The prompt is pasted in as it stands, so raw bytes and escapes reach the parser exactly
        // as listed in the table.
        const std::string file =
            R"({"event":"UserPromptSubmit","payload":{"session_id":"5","prompt":)" + c.prompt_json + "}}";
        SpoolRead r = read_spool_bytes(file, kNow);
        ASSERT_EQ(r.kind, SpoolRead::Kind::Event) << r.error.text();
        const auto* submit = std::get_if<hook::UserPromptSubmit>(&r.event.kind.payload);
        ASSERT_NE(submit, nullptr);
        EXPECT_EQ(submit->prompt, c.prompt);
    }
    // Outside a string it is still no JSON.
    EXPECT_EQ(read_spool_bytes("{\"event\":\"Stop\",\"payload\":{\"session_id\":\"5\"}}\xE9", kNow).kind,
              SpoolRead::Kind::Malformed);
}

TEST(SpoolReader, EventNameAndPayloadRules) {
    struct Case {
        const char* json;
        // Position of the event's type in the payload variant. Adding or reordering alternatives
        // there shifts these numbers; 7 is where names without a type of their own end up.
        std::size_t kind_index;
        const char* name;
    };
    // The envelope's name wins unless it is blank or null, and only then does hook_event_name
    // count. Names are trimmed but compared with case: "stop" is not the Stop event, and lands at
    // 7 with its name kept.
    const Case cases[] = {
        {R"({"event":"   ","payload":{"session_id":"5","hook_event_name":"Stop"}})", 3, "Stop"},
        {R"({"event":"Stop","payload":{"session_id":"5","hook_event_name":"Notification"}})", 3, "Stop"},
        {R"({"event":null,"payload":{"session_id":"5","hook_event_name":" SubagentStart "}})", 4, "SubagentStart"},
        {R"({"event":"stop","payload":{"session_id":"5"}})", 7, "stop"},
        {R"({"event":" SessionEnd ","payload":{"session_id":"5"}})", 6, "SessionEnd"},
        {R"({"event":"  PreCompact ","payload":{"session_id":"5"}})", 7, "PreCompact"},
        {R"({"event":"SubagentStop","payload":{"session_id":"5"}})", 5, "SubagentStop"},
    };
    for (const auto& c : cases) {
        SpoolRead r = read_spool_bytes(c.json, kNow);
        ASSERT_EQ(r.kind, SpoolRead::Kind::Event) << c.json << " " << r.error.text();
        EXPECT_EQ(r.event.kind.payload.index(), c.kind_index) << c.json;
        EXPECT_EQ(r.event.kind.name(), c.name) << c.json;
    }

    // Uses a non-fatal check because gtest's fatal ones return without a value, which a lambda
    // that returns the event can't do.
    auto ev = [](const char* json) {
        SpoolRead r = read_spool_bytes(json, kNow);
        EXPECT_EQ(r.kind, SpoolRead::Kind::Event) << json << " " << r.error.text();
        return r.event;
    };
    // Prompts are carried exactly; other texts are trimmed and dropped when blank.
    EXPECT_EQ(ev(R"({"event":"UserPromptSubmit","payload":{"session_id":"5","prompt":"  hi  "}})")
                  .kind.get<hook::UserPromptSubmit>()
                  ->prompt,
              "  hi  ");
    // An empty prompt stays an empty text, unlike the blank source and reason below, which become
    // absent.
    EXPECT_EQ(ev(R"({"event":"UserPromptSubmit","payload":{"session_id":"5","prompt":""}})")
                  .kind.get<hook::UserPromptSubmit>()
                  ->prompt,
              "");
    auto start =
        ev(R"({"event":"SessionStart","payload":{"session_id":" 5\u3000","source":"  ","session_title":" T "}})");
    EXPECT_EQ(start.session_id, "5");  // Unicode white space trimmed too
    EXPECT_FALSE(start.kind.get<hook::SessionStart>()->source);
    EXPECT_EQ(start.kind.get<hook::SessionStart>()->session_title, "T");
    auto end =
        ev(R"({"event":"SessionEnd","payload":{"session_id":"5","reason":" ","cwd":"  ","transcript_path":" /t "}})");
    EXPECT_FALSE(end.kind.get<hook::SessionEnd>()->reason);
    EXPECT_FALSE(end.cwd);
    EXPECT_EQ(end.transcript_path, "/t");
    // Keys nobody declared are ignored at every level, nulls read as absent.
    auto extra = ev(R"({"event":"Notification","x":[1,{"y":2}],"payload":{"session_id":"5","message":null,
                        "notification_type":" idle_prompt ","tool":{"deep":[true]}},"extra":{"claudePid":4294967295,"z":1}})");
    EXPECT_FALSE(extra.kind.get<hook::Notification>()->message);
    EXPECT_EQ(extra.kind.get<hook::Notification>()->notification_type, "idle_prompt");
    // 4294967295 is 2^32 - 1, the largest value the unsigned 32-bit field can hold.
    EXPECT_EQ(extra.claude_pid, 4294967295u);
}

TEST(SpoolReader, VersionField) {
    struct Case {
        const char* v;  // nullptr: key missing
        std::uint32_t version;
    };
    // A missing or null version reads as 1, but a written 0 stays 0, so the default must depend on
    // the key's absence and not on the value.
    const Case cases[] = {{nullptr, 1}, {"null", 1}, {"7", 7}, {"0", 0}, {"4294967295", 4294967295u}};
    for (const auto& c : cases) {
        // The literal leaves the outer object open, so that "v" can be added beside the payload
        // before the closing brace.
        std::string json = R"({"event":"Stop","payload":{"session_id":"5"})";
        if (c.v) json += std::string(",\"v\":") + c.v;
        json += "}";
        SpoolRead r = read_spool_bytes(json, kNow);
        ASSERT_EQ(r.kind, SpoolRead::Kind::Event) << json;
        EXPECT_EQ(r.event.version, c.version) << json;
    }
}

TEST(SpoolReader, ReceivedAtForms) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> ms;
    };
    // Below 100000000000 a number counts as seconds and is multiplied by 1000, so 1700000000.5
    // becomes 1700000000500; from there on it is taken as milliseconds. Numbers in quotes follow
    // the same rule. Zero, negative, infinite and unreadable values give no time, but the event
    // itself is kept.
    const Case cases[] = {
        {"1700000000", 1'700'000'000'000},
        {"1700000000000", 1'700'000'000'000},
        {"\"1700000000\"", 1'700'000'000'000},
        {"\"  1700000000 \"", 1'700'000'000'000},
        {"\"+1700000000\"", 1'700'000'000'000},
        {"1700000000.5", 1'700'000'000'500},
        {"\"1700000000.5\"", 1'700'000'000'500},
        {"\"1.7e9\"", 1'700'000'000'000},
        {"99999999999", 99'999'999'999'000},  // just below the threshold: seconds
        {"100000000000", 100'000'000'000},    // at the threshold: milliseconds
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"\"-5\"", std::nullopt},
        {"\"abc\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"inf\"", std::nullopt},
        {"\"NaN\"", std::nullopt},
        {"1e300", std::nullopt},                 // beyond 2^64 ms
        {"18446744073709551615", std::nullopt},  // beyond the signed range: a double of 2^64
        {"\"2024-01-05T10:00:00Z\"", 1'704'448'800'000},
        {"null", std::nullopt},
    };
    // Most of these times are long before kNow and would read as Stale against it, for instance
    // 1700000000000, about 51 days earlier. That is why this loop passes another clock.
    for (const auto& c : cases) {
        std::string json = std::string(R"({"event":"Stop","payload":{"session_id":"5"},"receivedAt":)") + c.value + "}";
        // A now of 0 makes no time stale.
        SpoolRead r = read_spool_bytes(json, 0);
        ASSERT_EQ(r.kind, SpoolRead::Kind::Event) << c.value << " " << r.error.text();
        EXPECT_EQ(r.event.received_at, c.ms) << c.value;
    }
    // Fractions of a millisecond are cut toward zero.
    EXPECT_EQ(time_value_ms(TimeValue(1'700'000'000'000.9)), 1'700'000'000'000u);
    // The comma is no decimal point, and the digits before it must not be accepted alone as a
    // time.
    EXPECT_EQ(time_value_ms(TimeValue(std::string("1700000000,5"))), std::nullopt);
}

TEST(SpoolReader, StaleAfterOneDay) {
    // 1700000000000 plus 86400000, the milliseconds of one day, so the first row sits exactly on
    // the limit.
    const std::uint64_t now = 1'700'086'400'000;
    struct Case {
        const char* received;
        SpoolRead::Kind kind;
    };
    // The limit is inclusive: an age of 86400000 ms is still an event, one millisecond more is
    // stale. The row in the future matters because a plain unsigned subtraction of a later time
    // from now would wrap to an enormous age.
    const Case cases[] = {
        {"1700000000000", SpoolRead::Kind::Event},  // exactly one day
        {"1699999999999", SpoolRead::Kind::Stale},
        {"1700086460000", SpoolRead::Kind::Event},  // a minute in the future
        {"\"soon\"", SpoolRead::Kind::Event},       // no usable time: never stale
    };
    for (const auto& c : cases) {
        SpoolRead r = read_spool_bytes(stop_file("5", c.received), now);
        EXPECT_EQ(r.kind, c.kind) << c.received;
    }
}

// ---------------------------------------------------------------------------
// Whole folders

TEST(SpoolFolder, MissingFolderIsAnEmptyReplay) {
    // Nothing creates "spool" or "q" in here. A folder that does not exist yet is a normal state
    // for both the replay and the cap, not an error.
    TempDir dir;
    auto r = replay_spool(real_disk, dir.path() / "spool", dir.path() / "q", kNow);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->events.empty());
    // The counts are unsigned, so a sum of zero means that each of them is zero.
    EXPECT_EQ(r->quarantined + r->discarded_old + r->capped, 0u);
    auto cap = enforce_file_cap(real_disk, dir.path() / "nothing", 1, false);
    ASSERT_TRUE(cap.ok());
    EXPECT_EQ(*cap, 0u);
}

TEST(SpoolFolder, ReplayOrdersByReceiveTimeAndHandlesBadFiles) {
    TempDir dir;
    const fs::path spool = dir.path() / "spool";
    const fs::path quarantine = dir.path() / "spool-quarantine";
    // The times lie 100 to 300 ms after kNow and the names do not sort like them, so order by name
    // can't pass for order by time. The two 5a files share one time on purpose.
    put(dir, "spool/late.json", stop_file("1a7e", "1704448800300"));
    put(dir, "spool/early.json", stop_file("ea", "1704448800100"));
    put(dir, "spool/5a-a.json", stop_file("5a-a", "1704448800200"));
    put(dir, "spool/5a-b.json", stop_file("5a-b", "1704448800200"));
    put(dir, "spool/untimed.json", stop_file("0"));
    // 1000 is below the threshold and so means seconds, an instant in 1970 that is far more than a
    // day old.
    put(dir, "spool/stale.json", stop_file("57a1e", "1000"));
    put(dir, "spool/empty.json", "");
    // Not JSON files by name, or not files: never read.
    put(dir, "spool/upper.JSON", "");
    put(dir, "spool/noext", "");
    fs::create_directories(spool / "dir.json");

    // Must be in place before the replay, since it has to catch the warning written during it.
    test::LogCapture logs(log::Filter(log::Level::Debug));
    auto r = replay_spool(real_disk, spool, quarantine, kNow);
    ASSERT_TRUE(r.ok());

    std::vector<std::string> ids;
    for (const auto& [ev, path] : r->events) {
        ids.push_back(ev.session_id);
        EXPECT_TRUE(fs::exists(path)) << "event files stay for the caller";
    }
    // Equal times keep the read order, which is the folder's listing order.
    std::vector<std::string> same_order;
    // Listing order differs between file systems, so the expected order of the two equal times is
    // read from the folder rather than written down.
    for (const auto& e : fs::directory_iterator(spool))
        if (e.path().stem().string().rfind("5a-", 0) == 0) same_order.push_back(e.path().stem().string());
    ASSERT_EQ(same_order.size(), 2u);
    // "0" has no receive time and leads; the rest follow by rising time.
    EXPECT_EQ(ids, (std::vector<std::string>{"0", "ea", same_order[0], same_order[1], "1a7e"}));

    // Stale files are deleted and malformed ones moved, and they are counted apart. The file
    // checks below confirm both fates.
    EXPECT_EQ(r->discarded_old, 1u);
    EXPECT_EQ(r->quarantined, 1u);
    EXPECT_EQ(r->capped, 0u);
    EXPECT_FALSE(fs::exists(spool / "stale.json"));
    EXPECT_FALSE(fs::exists(spool / "empty.json"));
    EXPECT_TRUE(fs::exists(quarantine / "empty.json"));
    EXPECT_TRUE(fs::exists(spool / "upper.JSON"));
    EXPECT_TRUE(fs::exists(spool / "noext"));

    bool warned = false;
    for (const auto& l : logs.lines()) {
        // All three fragments must be in the same line, so the warning itself has to name both the
        // reason and the file.
        if (l.find("WARN quarantining malformed spool file") != std::string::npos &&
            l.find("err=empty or whitespace-only spool file") != std::string::npos &&
            l.find("empty.json") != std::string::npos)
            warned = true;
    }
    EXPECT_TRUE(warned);

    // Once the caller has deleted the applied files, a second pass finds nothing.
    for (const auto& [ev, path] : r->events) fs::remove(path);
    // Deleting the applied files is up to the caller. If it did not, the same events would come
    // back in this pass.
    auto again = replay_spool(real_disk, spool, quarantine, kNow);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->events.empty());
    EXPECT_EQ(again->quarantined + again->discarded_old + again->capped, 0u);
}

// Events without a time come first whatever their place in the listing: here
// the two untimed files are the last ones listed, and the timed ones are
// listed latest-first.
TEST(SpoolFolder, UntimedEventsComeFirstWhenListedLast) {
    TempDir dir;
    const fs::path spool = dir.path() / "spool";
    // The files are first made empty just to learn the listing order; their contents are then
    // chosen to run against it.
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) put(dir, std::string("spool/") + name + ".json", "");
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(spool)) listed.push_back(e.path().stem().string());
    // Fatal, as the lines below index up to listed[5].
    ASSERT_EQ(listed.size(), 6u);
    // Timed files in listing order get falling times; the last two have none.
    for (std::size_t i = 0; i < 4; ++i)
        put(dir, "spool/" + listed[i] + ".json", stop_file(listed[i], std::to_string(kNow - i * 10)));
    // The loop above gave listed[0] the time kNow and listed[3] the time kNow - 30. This file has
    // no receivedAt at all, the next has one that can't be read, and both must count as untimed.
    put(dir, "spool/" + listed[4] + ".json", stop_file(listed[4]));
    put(dir, "spool/" + listed[5] + ".json", stop_file(listed[5], "\"not a time\""));
    std::vector<std::string> relisted;
    for (const auto& e : fs::directory_iterator(spool)) relisted.push_back(e.path().stem().string());
    // The expected result rests on the listing seen earlier. If rewriting had moved an entry, the
    // comparison at the end would mean nothing, so the test stops here.
    ASSERT_EQ(relisted, listed) << "rewriting the files changed the listing order";

    auto r = replay_spool(real_disk, spool, dir.path() / "spool-quarantine", kNow);
    ASSERT_TRUE(r.ok());
    std::vector<std::string> ids;
    for (const auto& [ev, path] : r->events) ids.push_back(ev.session_id);
    // The untimed pair keeps its listing order, then the timed ones run from kNow - 30 up to kNow,
    // the reverse of how they were listed.
    EXPECT_EQ(ids, (std::vector<std::string>{listed[4], listed[5], listed[3], listed[2], listed[1], listed[0]}));
}

TEST(SpoolFolder, ReplayCapsAtFiveThousandOldestFirst) {
    TempDir dir;
    const fs::path spool = dir.path() / "spool";
    // Fills the folder exactly to the cap. These files carry no receive time, so none can be
    // dropped as stale and blur the count.
    for (std::size_t i = 0; i < kSpoolReplayCap; ++i) {
        fs::path p = put(dir, "spool/e" + std::to_string(i) + ".json", stop_file("e" + std::to_string(i)));
        set_mtime(p, 0);
    }
    fs::path oldest = put(dir, "spool/oldest.json", stop_file("01d"));
    // A minute older than all the others, so it is clear which file must go, even though it was
    // written last.
    set_mtime(oldest, -60);
    // Were this counted, two files would be over the cap and the count of one below would fail.
    put(dir, "spool/other.txt", "not counted");

    auto r = replay_spool(real_disk, spool, dir.path() / "q", kNow);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->capped, 1u);
    EXPECT_EQ(r->events.size(), kSpoolReplayCap);
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_TRUE(fs::exists(spool / "other.txt"));
}

TEST(SpoolFolder, CapWithEqualTimesDeletesTheFirstListed) {
    TempDir dir;
    // One stamp for all files: separate calls to the clock could differ and decide the choice by
    // time.
    auto stamp = fs::file_time_type::clock::now();
    for (int i = 0; i < 5; ++i) fs::last_write_time(put(dir, "f" + std::to_string(i) + ".json", "{}"), stamp);
    // Taken before the cap runs, and copied out of the iterator, because that entry is the one
    // expected to vanish.
    fs::path first = fs::directory_iterator(dir.path())->path();

    // Five files against a cap of four leaves one to delete. The last argument limits the count to
    // .json files.
    auto deleted = enforce_file_cap(real_disk, dir.path(), 4, true);
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted, 1u);
    EXPECT_FALSE(fs::exists(first));
}

TEST(SpoolFolder, CapCountsWhatItShould) {
    TempDir dir;
    put(dir, "a.json", "{}");
    put(dir, "b.JSON", "{}");
    put(dir, "c", "{}");
    put(dir, "d.json.1", "{}");
    fs::create_directories(dir.path() / "x.json");
    // Rises by ten before each use, so the four files get -40, -30, -20 and -10 seconds in listing
    // order and no two share a time.
    int age = -50;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.is_regular_file()) set_mtime(e.path(), age += 10);
    }
    // JSON only: a.json is alone, so nothing goes.
    auto json_only = enforce_file_cap(real_disk, dir.path(), 1, true);
    ASSERT_TRUE(json_only.ok());
    EXPECT_EQ(*json_only, 0u);
    // Every regular file counts for the quarantine folder's cap; the folder stays.
    auto any = enforce_file_cap(real_disk, dir.path(), 2, false);
    ASSERT_TRUE(any.ok());
    EXPECT_EQ(*any, 2u);
    std::size_t files = 0;
    // The boolean adds 1 for a regular file and 0 for the folder.
    for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);
    EXPECT_TRUE(fs::is_directory(dir.path() / "x.json"));
}

TEST(SpoolFolder, QuarantineNeverOverwrites) {
    TempDir dir;
    // Two levels that do not exist yet, so the move has to create the parent folders too.
    const fs::path q = dir.path() / "deep" / "quarantine";
    // A name already taken gets the lowest free number added after the whole name, starting at 1.
    std::vector<fs::path> expected = {q / "bad.json", q / "bad.json.1", q / "bad.json.2"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The same name is written again each round, which works because the move took the last
        // one away. The differing text shows that earlier copies were not replaced.
        fs::path src = put(dir, "spool/bad.json", "copy " + std::to_string(i));
        ASSERT_TRUE(quarantine_spool_file(real_disk, src, q).ok());
        EXPECT_FALSE(fs::exists(src));
        ASSERT_TRUE(fs::exists(expected[i]));
        std::ifstream in(expected[i]);
        // The extra parentheses keep this from being parsed as a function declaration; the empty
        // braces stand for the end-of-stream iterator.
        std::string body((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(body, "copy " + std::to_string(i));
    }
    // A name that is not valid UTF-8 lands with replacement characters.
    fs::path odd = put(dir, "spool/b\xff.json", "x");
    ASSERT_TRUE(quarantine_spool_file(real_disk, odd, q).ok());
    EXPECT_TRUE(fs::exists(q / "b\xEF\xBF\xBD.json"));
}

TEST(SpoolFolder, QuarantineFailuresLeaveOrRemoveAsDesigned) {
    TempDir dir;
    // The quarantine folder cannot be created (a file stands in its place): the file stays.
    fs::path blocker = put(dir, "blocker", "");
    fs::path src = put(dir, "spool/bad.json", "x");
    // A folder can't be made below a regular file, so the step before the move fails and the
    // source must not have been touched.
    auto r = quarantine_spool_file(real_disk, src, blocker / "q");
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(fs::exists(src));
    // A file that vanished cannot be moved and reports the error.
    auto gone = quarantine_spool_file(real_disk, dir.path() / "spool" / "gone.json", dir.path() / "q");
    EXPECT_FALSE(gone.ok());
    // The failed move must not leave an empty or partial file behind under the target name.
    EXPECT_FALSE(fs::exists(dir.path() / "q" / "gone.json"));
}
