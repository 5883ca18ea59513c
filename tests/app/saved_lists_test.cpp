// The three lists the program keeps in its data folder: Recently closed, the
// custom session names and the Pinned/Later shelves. Bytes are compared
// whole, and a failed write must be retried rather than forgotten.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/history/closed_sessions.hpp"
#include "app/history/session_names.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/history/shelves.hpp"
#include "tests/app/ctx_support.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
using test::MemoryDisk;

const fs::path kSavedData = "/data";

// Fills just the members a stored record cannot do without. The optional ones keep their defaults,
// which the encoder leaves out.
core::ClosedSession record(std::string id, std::uint64_t at, std::string title = "Fix the parser") {
    core::ClosedSession r;
    r.id = std::move(id);
    r.project = "api";
    r.title = std::move(title);
    r.closed_at_ms = at;
    return r;
}

// The first record has each optional member set and the second has none. Unset members are left
// out altogether, not written as null or false.
constexpr const char* kClosedGolden = R"([
  {
    "id": "a1",
    "project": "api",
    "title": "Fix the parser",
    "cwd": "/w/api",
    "closedAtMs": 1800000000000,
    "lastPrompt": "and the \"dates\"",
    "userNamed": true,
    "forgotten": true,
    "restart": true,
    "windowClosed": true,
    "group": "g1",
    "cacheExpiresMs": 1800000300000,
    "desktop": true,
    "program": "/home/u/.local/share/claude/versions/2.1.346"
  },
  {
    "id": "b2",
    "project": "api",
    "title": "Fix the parser",
    "closedAtMs": 1700000000000
  }
])";

TEST(ClosedSessionsFile, BytesAreExactAndReadBack) {
    auto full = record("a1", 1'800'000'000'000);
    full.cwd = "/w/api";
    full.last_prompt = "and the \"dates\"";
    // Flags are written just when true, so all of them are raised here to appear in the expected
    // bytes.
    full.user_named = full.forgotten = full.restart = full.window_closed = full.desktop = true;
    full.group = "g1";
    full.cache_expires_ms = 1'800'000'300'000;
    full.program = "/home/u/.local/share/claude/versions/2.1.346";
    const std::vector<core::ClosedSession> list{full, record("b2", 1'700'000'000'000)};
    EXPECT_EQ(encode_closed_sessions(list), kClosedGolden);
    EXPECT_EQ(encode_closed_sessions({}), "[]");
    EXPECT_EQ(parse_closed_sessions(kClosedGolden), list);
}

TEST(ClosedSessionsFile, ReadingSkipsBadRecordsAndRefusesWhatIsNotAList) {
    // A bad record is dropped silently and the rest of the list is kept. The warning is for text
    // that is not a list as a whole, and that includes a file holding nothing but blanks.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> ids;
        bool warned;
    } cases[] = {
        {"one good, one not a record",
         R"([{"id":"a","project":"p","title":"t","closedAtMs":1},{"id":"b"}])",
         {"a"},
         false},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         R"([{"id":"a","project":"p","title":"t","closedAtMs":1}])",
         {"a"},
         false},
        {"repeated key, last counts",
         R"([{"id":"x","id":"a","project":"p","title":"t","closedAtMs":1}])",
         {"a"},
         false},
        {"negative time", R"([{"id":"a","project":"p","title":"t","closedAtMs":-1}])", {}, false},
        {"object", "{}", {}, true},
        {"empty", "  ", {}, true},
        {"trailing text", "[] x", {}, true},
    };
    for (const auto& c : cases) {
        // A fresh capture per case, so a warning from one case cannot count for the next.
        test::LogCapture log;
        std::vector<std::string> ids;
        for (const auto& r : parse_closed_sessions(c.text)) ids.push_back(r.id);
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(log.contains({"closed-sessions.json unparseable, ignoring"}), c.warned) << c.what;
    }
    MemoryDisk disk;
    // The byte 0xFF cannot occur in UTF-8, so this file is rejected before its brackets matter.
    disk.add_file(kSavedData / "closed-sessions.json", "[\xff]");
    test::LogCapture log;
    EXPECT_TRUE(load_closed_sessions(disk, kSavedData).empty());
    EXPECT_TRUE(load_closed_sessions(disk, "/nowhere").empty());
    EXPECT_TRUE(log.lines().empty()) << "a missing or non-UTF-8 file is not reported";
}

TEST(ClosedSessionsFile, AFailedWriteIsRetriedAndReportedOnce) {
    test::LogCapture log;
    test::CtxRig rig(kSavedData);
    auto disk = std::make_shared<MemoryDisk>();
    // Replaces the rig's own disk before the first save, so that the write error below can be set
    // up.
    rig.ctx->disk = disk;
    disk->add_dir(kSavedData);
    // The expiry time is put in the cache memory alone and not in the record below. Finding it in
    // the saved file at the end shows that saving fills it in by session id.
    rig.ctx->tallies->edit_cache_memory([](SessionFigures& memory) { memory.emplace("a1", 1'800'000'300'000); });
    rig.ctx->store.with([](core::SessionStore& store) {
        store.closed = {record("a1", 1'800'000'000'000)};
        // The flag is what asks for a save; it must stay raised until a write has succeeded.
        store.closed_dirty = true;
    });
    const fs::path file = kSavedData / "closed-sessions.json";
    disk->fail(MemoryDisk::Op::replace, file, std::errc::no_space_on_device);
    persist_closed_sessions(*rig.ctx);
    // The second failure in a row must keep the change pending without logging a second warning.
    persist_closed_sessions(*rig.ctx);
    EXPECT_TRUE(rig.ctx->store.see([](const core::SessionStore& store) { return store.closed_dirty; }))
        << "the change would never be written";
    std::size_t warnings = 0;
    // Each comparison adds 0 or 1, so this counts the matching log lines.
    for (const auto& l : log.lines()) warnings += l.find("failed to persist closed-sessions.json") != std::string::npos;
    EXPECT_EQ(warnings, 1u);

    disk->clear_failures();
    // Nothing was changed since the failures. This save happens just because the flag was still
    // raised.
    persist_closed_sessions(*rig.ctx);
    EXPECT_FALSE(rig.ctx->store.see([](const core::SessionStore& store) { return store.closed_dirty; }));
    auto saved = parse_closed_sessions(*disk->read(file, 1 << 20));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].cache_expires_ms, 1'800'000'300'000u);
}

TEST(SessionNamesFile, BytesReadingAndRetry) {
    EXPECT_EQ(encode_session_names({}), "{}");
    // The quotes inside the name are escaped, and the text ends at the brace without a newline.
    EXPECT_EQ(encode_session_names({{"a1", "Parser \"work\""}, {"b2", "Docs"}}),
              "{\n  \"a1\": \"Parser \\\"work\\\"\",\n  \"b2\": \"Docs\"\n}");

    // A null warning means that the log must stay empty. Values that are not text, and names that
    // are blank after trimming, are dropped without a word; the warning is kept for a file that is
    // unusable as a whole.
    struct Case {
        const char* what;
        std::string text;
        SessionNames want;
        const char* warning;
    } cases[] = {
        {"strings only", R"({"a": "One", "b": 4, "c": null, "d": "  "})", {{"a", "One"}}, nullptr},
        {"trimmed, last repeat counts",
         "\xEF\xBB\xBF"
         R"({"a": "x", "a": " Two "})",
         {{"a", "Two"}},
         nullptr},
        {"array", "[]", {}, "session-names.json is not a JSON object, ignoring"},
        {"broken", "{\"a\":", {}, "session-names.json unparseable, ignoring"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        EXPECT_EQ(parse_session_names(c.text), c.want) << c.what;
        if (c.warning)
            EXPECT_TRUE(log.contains({c.warning})) << c.what;
        else
            EXPECT_TRUE(log.lines().empty()) << c.what;
    }

    test::LogCapture log;
    test::CtxRig rig(kSavedData);
    auto disk = std::make_shared<MemoryDisk>();
    rig.ctx->disk = disk;
    disk->add_dir(kSavedData);
    rig.ctx->store.with([](core::SessionStore& store) {
        // The names and their flag are set in one store call, as a change to be saved would leave
        // them.
        store.custom_names = {{"a1", "Parser"}};
        store.names_dirty = true;
    });
    const fs::path file = kSavedData / "session-names.json";
    disk->fail(MemoryDisk::Op::replace, file, std::errc::read_only_file_system);
    persist_session_names(*rig.ctx);
    persist_session_names(*rig.ctx);
    EXPECT_TRUE(rig.ctx->store.see([](const core::SessionStore& store) { return store.names_dirty; }));
    disk->clear_failures();
    // As with the closed list, the still raised flag alone makes this third attempt write the
    // file.
    persist_session_names(*rig.ctx);
    EXPECT_EQ(*disk->read(file, 1 << 20), "{\n  \"a1\": \"Parser\"\n}");
    std::size_t warnings = 0;
    for (const auto& l : log.lines()) warnings += l.find("failed to persist session-names.json") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
}

TEST(PinnedFile, BytesAndAnOlderCopyNeverReplacesANewerOne) {
    MemoryDisk disk;
    disk.add_dir(kSavedData);
    // Starts with one entry already pinned, so the pin below has to append after it and keep its
    // time.
    Shelves shelves({Pinned{"a1", "api", "Parser", std::string("/w/api"), 1'800'000'000'000, false}});
    EXPECT_EQ(encode_pinned({}), "[]");
    const std::string golden = R"([
  {
    "id": "a1",
    "project": "api",
    "title": "Parser",
    "cwd": "/w/api",
    "pinnedAtMs": 1800000000000
  },
  {
    "id": "b2",
    "project": "web",
    "title": "Docs",
    "pinnedAtMs": 1800000000001,
    "later": true
  }
])";
    // A change returns its own copy of the list, which can be saved later without looking at the
    // shelves again. An entry without a folder has no cwd member in the file, and "later" is
    // written just when true.
    const auto older = shelves.pin(Pinned{"b2", "web", "Docs", std::nullopt, 1'800'000'000'001, true});
    ASSERT_TRUE(older);
    EXPECT_EQ(encode_pinned(older->list), golden);
    // The live list and the returned copy must agree right after the change.
    EXPECT_EQ(encode_pinned(shelves.list()), golden);

    // Two saves overlap: the copy taken last is written first; the older one
    // arriving afterwards must not bring the removed entry back.
    const auto newer = shelves.unpin("b2");
    ASSERT_TRUE(newer);
    ASSERT_TRUE(save_pinned(disk, kSavedData, *newer).ok());
    // An outdated copy counts as a success although the file keeps the newer content; the caller
    // has nothing to retry.
    ASSERT_TRUE(save_pinned(disk, kSavedData, *older).ok());
    const auto saved = *disk.read(kSavedData / kPinnedFile, 1 << 20);
    EXPECT_EQ(saved, encode_pinned(newer->list));
    EXPECT_EQ(saved.find("b2"), std::string::npos);

    disk.fail(MemoryDisk::Op::replace, kSavedData / kPinnedFile, std::errc::no_space_on_device);
    // A new change is needed here: an outdated copy reports success without replacing the file's
    // content, so it could not show the write error.
    const auto later = shelves.pin(Pinned{"c3", "web", "Notes", std::nullopt, 1'800'000'000'002, false});
    ASSERT_TRUE(later);
    EXPECT_FALSE(save_pinned(disk, kSavedData, *later).ok());
}

}  // namespace
}  // namespace tallyhand::app
