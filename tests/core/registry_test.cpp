/*
 * Checks how environment variables choose the Claude folder and the registry folder, and how
 * registry JSON files turn into RegistryEntry values. Most parsing cases go through `one`, which
 * puts a single file in a temporary folder and loads that folder from the real disk, so the whole
 * path from file to entry is covered. The tables pair an input with the value expected, where an
 * empty optional means the field must stay unset. The closing test needs no files: it feeds values
 * straight to the stale cut, the status words and the process name check.
 */
#include "core/registry.hpp"

#include <gtest/gtest.h>

#include "core/common/disk_interface.hpp"
#include "core/common/environment.hpp"
#include "tests/support/test_support.hpp"

using tallyhand::test::real_disk;

using namespace tallyhand;
using namespace tallyhand::core;

namespace {

using test::TempDir;
using test::write_file;

// Loads a fresh folder holding just this file. The default name matters, as the session id falls
// back to its stem, "abc". When nothing loads, the size check records a failure and an empty entry
// is returned, so that the caller does not index an empty vector.
RegistryEntry one(std::string_view json_text, const std::string& file = "abc.json") {
    TempDir t;
    write_file(t / file, json_text);
    auto entries = load_registry(real_disk, t.path());
    EXPECT_EQ(entries.size(), 1u) << json_text;
    return entries.empty() ? RegistryEntry{} : entries[0];
}

}  // namespace

TEST(ClaudeDir, ResolutionOrder) {
    // An empty optional leaves the variable unset, while "" sets it to nothing; both must fall
    // through to the next choice. With an override of "" and USERPROFILE "/u", the folder is
    // /u/.claude, ahead of HOME. TALLYHAND_SESSIONS_DIR names the registry folder itself and works
    // even when no Claude folder can be found.
    struct Case {
        std::optional<std::string> override_dir, sessions, userprofile, home;
        std::optional<fs::path> claude, registry;
    } cases[] = {
        {"/c/claude", std::nullopt, "/u", "/h", fs::path("/c/claude"), fs::path("/c/claude/sessions")},
        {"", std::nullopt, "/u", "/h", fs::path("/u/.claude"), fs::path("/u/.claude/sessions")},
        {std::nullopt, std::nullopt, "", "/h", fs::path("/h/.claude"), fs::path("/h/.claude/sessions")},
        {std::nullopt, "/reg", std::nullopt, std::nullopt, std::nullopt, fs::path("/reg")},
        {std::nullopt, "", std::nullopt, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Environment env;
        const std::pair<const char*, const std::optional<std::string>*> vars[] = {
            {"TALLYHAND_CLAUDE_DIR", &c.override_dir},
            {"TALLYHAND_SESSIONS_DIR", &c.sessions},
            {"USERPROFILE", &c.userprofile},
            {"HOME", &c.home}};
        // `value` points to an optional, so `*value` asks whether the variable is set and
        // `**value` is its text.
        for (const auto& [name, value] : vars)
            if (*value) env.set(name, **value);
        EXPECT_EQ(claude_dir(env), c.claude);
        EXPECT_EQ(registry_dir(env), c.registry);
    }
}

// Claude Code's own CLAUDE_CONFIG_DIR moves its folder, and with it
// `.claude.json`; our override moves only the folder we read and write.
TEST(ClaudeDir, FollowsClaudeCodesOwnFolderSetting) {
    // The order is our override, then CLAUDE_CONFIG_DIR, then .claude under the home folder. The
    // user config sits inside a configured folder but beside the default one: /c/.claude.json, yet
    // /h/.claude.json and not /h/.claude/.claude.json.
    struct Case {
        std::optional<std::string> ours, claude_config, home;
        std::optional<fs::path> folder, user_config;
    } cases[] = {
        {"/t", "/c", "/h", fs::path("/t"), fs::path("/c/.claude.json")},
        {std::nullopt, "/c", "/h", fs::path("/c"), fs::path("/c/.claude.json")},
        {"", "/c", "/h", fs::path("/c"), fs::path("/c/.claude.json")},
        {std::nullopt, "", "/h", fs::path("/h/.claude"), fs::path("/h/.claude.json")},
        {std::nullopt, std::nullopt, "/h", fs::path("/h/.claude"), fs::path("/h/.claude.json")},
        {"/t", std::nullopt, "/h", fs::path("/t"), fs::path("/h/.claude.json")},
        {std::nullopt, "/c", std::nullopt, fs::path("/c"), fs::path("/c/.claude.json")},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Environment env;
        if (c.ours) env.set("TALLYHAND_CLAUDE_DIR", *c.ours);
        if (c.claude_config) env.set("CLAUDE_CONFIG_DIR", *c.claude_config);
        if (c.home) env.set("HOME", *c.home);
        SCOPED_TRACE(c.ours.value_or("-") + " " + c.claude_config.value_or("-") + " " + c.home.value_or("-"));
        EXPECT_EQ(claude_dir(env), c.folder);
        EXPECT_EQ(claude_user_config(env), c.user_config);
        // TALLYHAND_SESSIONS_DIR is not set in these cases, so the registry has to follow the
        // folder, and be absent when there is none.
        EXPECT_EQ(registry_dir(env), c.folder ? std::optional<fs::path>(*c.folder / "sessions") : std::nullopt);
    }
}

TEST(LoadRegistry, KeyVariantsAndFallbacks) {
    // A blank, empty or non-text id does not count, and the next key is tried; the file's stem
    // comes last.
    EXPECT_EQ(one(R"({"sessionId":"  "})").session_id, "abc");
    EXPECT_EQ(one(R"({"sessionId":"","session_id":"s1"})").session_id, "s1");
    EXPECT_EQ(one(R"({"sessionId":5,"id":"s2"})").session_id, "s2");

    // The second spellings of the keys fill the same fields. Blanks around the folder are trimmed,
    // and a time in seconds comes out in milliseconds.
    auto e = one(R"({"id":"s","workingDirectory":" /w ","title":"T","name_source":"user","state":"busy",)"
                 R"("type":"interactive","entryPoint":"cli","lastActivityAt":1700000000})");
    EXPECT_EQ(e.cwd, "/w");
    EXPECT_EQ(e.name, "T");
    EXPECT_EQ(e.name_source, "user");
    EXPECT_EQ(e.status, "busy");
    EXPECT_EQ(e.kind, "interactive");
    EXPECT_EQ(e.entrypoint, "cli");
    EXPECT_EQ(e.updated_at, 1700000000000u);
    // A UTF-8 byte order mark ahead of the brace must be skipped, or the file would not parse as
    // JSON.
    EXPECT_EQ(one("\xEF\xBB\xBF{\"sessionId\":\"bom\"}").session_id, "bom");
}

TEST(LoadRegistry, Times) {
    // Size tells the unit: below 1e11 a number is seconds and is multiplied by 1000, from 1e11 on
    // it is already milliseconds. So 99999999999.5 becomes 99999999999500, while 1e11 stays as it
    // is. Decimal text is read the same way after trimming; zero, negative, boolean, hexadecimal
    // and oversized values give no time.
    struct Case {
        const char* json;
        std::optional<std::uint64_t> started;
    } cases[] = {
        {R"({"startedAt":null,"started_at":1700000000})", std::nullopt},  // first present key decides
        {R"({"startedAt":1700000000})", 1700000000000u},
        {R"({"startedAt":"1700000000000"})", 1700000000000u},
        {R"({"startedAt":" 1700000000.5 "})", 1700000000500u},
        {R"({"started_at":1700000000})", 1700000000000u},
        {R"({"startedAt":1e11})", 100000000000u},
        {R"({"startedAt":99999999999.5})", 99999999999500u},
        {R"({"startedAt":0})", std::nullopt},
        {R"({"startedAt":-5})", std::nullopt},
        {R"({"startedAt":"soon"})", std::nullopt},
        {R"({"startedAt":"0x10"})", std::nullopt},
        {R"({"startedAt":true})", std::nullopt},
        {R"({"startedAt":1e30})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.json).started_at, c.started) << c.json;
    // Unlike the session id, a time does not move on to the next key: the 0 under the first one
    // settles it, and the 5 is ignored.
    EXPECT_EQ(one(R"({"updatedAt":0,"updated_at":5})").updated_at, std::nullopt);
    // When the status last changed, as Claude Code 2.1 writes it beside the status.
    const RegistryEntry e = one(R"({"status":"busy","updatedAt":1700000000100,"statusUpdatedAt":1700000000050})");
    // The two times are 50 ms apart, so a mix-up of the fields would show.
    EXPECT_EQ(e.status_updated_at, 1700000000050u);
    EXPECT_EQ(e.updated_at, 1700000000100u);
    EXPECT_EQ(one(R"({"status":"busy"})").status_updated_at, std::nullopt);
}

// One session's file, read alone as the look at open prompts reads it.
TEST(LoadRegistry, OneFile) {
    TempDir t;
    write_file(t / "4242.json", R"({"pid":4242,"sessionId":"s-1","status":"waiting","statusUpdatedAt":1700000000000})");
    write_file(t / "7.json", "not json");
    auto e = read_registry_file(real_disk, t / "4242.json");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->session_id, "s-1");
    EXPECT_EQ(e->status, "waiting");
    EXPECT_EQ(e->pid, 4242u);
    // A file that does not parse and one that does not exist (8.json is never written) give the
    // same empty answer.
    EXPECT_FALSE(read_registry_file(real_disk, t / "7.json"));
    EXPECT_FALSE(read_registry_file(real_disk, t / "8.json"));
}

TEST(LoadRegistry, ProcessIds) {
    // Text may carry blanks or a plus sign, but a number written as 3.0 is refused. 4294967295 is
    // the largest value 32 bits hold; one more must be refused, not wrapped round to 0.
    struct Case {
        const char* json;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {R"({"pid":"+42"})", 42u},
        {R"({"pid":42})", 42u},
        {R"({"pid":" 7 "})", 7u},
        {R"({"pid":"0"})", std::nullopt},
        {R"({"pid":-1})", std::nullopt},
        {R"({"pid":4294967296})", std::nullopt},
        {R"({"pid":3.0})", std::nullopt},
        {R"({"pid":"12a"})", std::nullopt},
        {R"({"pid":4294967295})", 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.json).pid, c.pid) << c.json;
}

// Claude Code writes the start time as the process listing counts it, as
// decimal text.
TEST(LoadRegistry, ProcessStartTimes) {
    struct Case {
        const char* json;
        std::optional<std::uint64_t> start;
    } cases[] = {
        {R"({"pid":22883,"procStart":"1319085"})", 1319085u},
        {R"({"pid":22883,"procStart":1319085})", 1319085u},
        {R"({"pid":22883,"procStart":"0"})", std::nullopt},
        {R"({"pid":22883,"procStart":"13x"})", std::nullopt},
        {R"({"pid":22883})", std::nullopt},
        {R"({"procStart":"1319085"})", std::nullopt},  // a start time of no process
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.json).proc_start, c.start) << c.json;
}

// Just a.json and b.json count: the extension match is case-sensitive, the content must be a JSON
// object, and a folder named like a registry file is passed over. The expected order, a then b, is
// neither the order of writing nor that of rising start times. A missing folder gives an empty
// list.
TEST(LoadRegistry, FolderFilteringAndOrder) {
    TempDir t;
    write_file(t / "b.json", R"({"sessionId":"b","startedAt":1})");
    write_file(t / "a.json", R"({"sessionId":"a","startedAt":2})");
    write_file(t / "C.JSON", R"({"sessionId":"caps"})");
    write_file(t / "array.json", "[1]");
    write_file(t / "broken.json", "{");
    write_file(t / "notes.txt", R"({"sessionId":"txt"})");
    fs::create_directories(t.path() / "dir.json");
    auto entries = load_registry(real_disk, t.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].session_id, "a");
    EXPECT_EQ(entries[1].session_id, "b");
    EXPECT_TRUE(load_registry(real_disk, t.path() / "missing").empty());
}

TEST(Registry, StaleCutStatusAndProcessNames) {
    // The cut itself is still fresh: a time of `c` stays, `c - 1` goes. A recent update saves an
    // entry with an old start, and one with no times is kept, as nothing shows it to be old.
    const std::uint64_t c = 1'000'000;
    auto entry = [](std::string id, std::optional<std::uint64_t> s, std::optional<std::uint64_t> u) {
        RegistryEntry e;
        e.session_id = std::move(id);
        e.started_at = s;
        e.updated_at = u;
        return e;
    };
    auto kept = drop_stale_registry_entries(
        {entry("keep-updated", 5, c), entry("drop", c - 1, std::nullopt), entry("untimed", std::nullopt, std::nullopt),
         entry("drop2", std::nullopt, 3), entry("keep-started", c, std::nullopt)},
        c);
    std::vector<std::string> ids;
    for (const auto& e : kept) ids.push_back(e.session_id);
    // The entries that stay keep their relative order.
    EXPECT_EQ(ids, (std::vector<std::string>{"keep-updated", "untimed", "keep-started"}));

    // The word is trimmed and compared without case, but as a whole, so "busyish" is not busy.
    // Whatever is not busy, even no status, reads as Idle.
    EXPECT_EQ(registry_status(std::string("  BUSY ")), Status::Working);
    for (auto s : {std::optional<std::string>("waiting"), std::optional<std::string>("idle"),
                   std::optional<std::string>(), std::optional<std::string>("busyish")})
        EXPECT_EQ(registry_status(s), Status::Idle);

    // Case and a trailing .exe are ignored, then the whole name must match; "bunx" and
    // "claude-code" only begin like accepted names, and ".exe" leaves nothing to match.
    for (const char* yes : {"CLAUDE.EXE", "Claude.exe", "claude", "node", "bun.exe"})
        EXPECT_TRUE(is_claude_process_name(yes)) << yes;
    for (const char* no : {"claude-code.exe", "node.js", "bunx", "", ".exe"})
        EXPECT_FALSE(is_claude_process_name(no)) << no;
}
