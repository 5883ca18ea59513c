/*
 * Checks the search over history entries: which of them become hits, in what order, and which
 * title, project and place of match a hit carries. Most tests fill a HistoryEntries map by hand
 * through add and run search_entries on it, so neither a disk nor an index refresh plays a part.
 * The last test goes the whole way, from a transcript on an in-memory disk through the desktop
 * command to the phone's search, and expects the same answer from both.
 */
#include <gtest/gtest.h>

#include "app/history/history.hpp"
#include "app/shared/shared_ctx.hpp"
#include "tests/app/ctx_support.hpp"
#include "tests/support/memory_disk.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

namespace {

// The tests fill this by position, so the order of the fields matters: {"a", 1, {}, "Untitled
// work"} sets id, time, no folder and the AI title. A new field belongs at the end, or the
// existing lists would shift into the wrong members.
struct E {
    std::string id;
    std::uint64_t mtime = 1;
    std::optional<std::string> cwd;
    std::optional<std::string> ai_title;
    std::optional<std::string> first_prompt;
    std::string prompts;
    std::optional<std::string> custom_title;
};

// The search text is worked out here, once, from the finished entry. A test that wants other
// fields has to add the key again, which overwrites the old entry and its search text together.
void add(HistoryEntries& entries, const std::string& key, const E& e) {
    Entry entry;
    entry.id = e.id;
    entry.path = key;
    entry.cwd = e.cwd;
    entry.custom_title = e.custom_title;
    entry.ai_title = e.ai_title;
    entry.first_prompt = e.first_prompt;
    entry.prompts = e.prompts;
    entry.mtime_ms = e.mtime;
    entries[key] = IndexedEntry{entry, search_text(entry)};
}

std::vector<HistoryHit> search(const HistoryEntries& entries, std::string_view q,
                               const std::unordered_set<std::string>& live = {}) {
    return search_entries(entries, q, live);
}

// Looks at the first hit alone, so a test using it keeps one entry that can match. No value means
// no hit at all.
std::optional<std::string> matched(const HistoryEntries& entries, std::string_view q) {
    auto hits = search(entries, q);
    if (hits.empty()) return std::nullopt;
    return hits[0].matched;
}

}  // namespace

TEST(HistorySearch, WhereTheTermsMatched) {
    HistoryEntries entries;
    add(entries, "/p/a.jsonl",
        {"a",
         1,
         "/home/me/WebApp",
         "Fix Login Bug",
         {},
         "please fix the login bug in the auth module\nalso check the signup page"});
    // The answer names the narrowest place that covers all terms: the title, then title and folder
    // together ("login webapp"), then the prompts. A prompt match shows a window from 30 bytes
    // before the term to 40 after it. For "login signup" the term login stands at byte 15, so the
    // window starts at 0 and ends at 15 + 5 + 40 = 60, in the middle of "signup". For "signup
    // login" it starts at 59 - 30 = 29, inside "the".
    struct Case {
        const char* query;
        std::optional<std::string> matched;
    } cases[] = {
        {"login", "title"},
        {"  LOGIN\tbUg ", "title"},
        {"login webapp", "folder"},
        {"/home/me", "folder"},
        {"login signup", "\u201Cplease fix the login bug in the auth module also check the s\u201D"},
        // The first term of the query that occurs in the prompts gives the place.
        {"signup login", "\u201Che auth module also check the signup page\u201D"},
        {"login nothing", std::nullopt},
        {"", std::nullopt},
        {" \n\t ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(matched(entries, c.query), c.matched) << c.query;
}

TEST(HistorySearch, Snippets) {
    // Twenty "é" after an "x": the window's start, 30 bytes before the
    // needle, falls inside one and moves back to its first byte.
    std::string accented = "x";
    // The text is now 41 bytes long. With the "y" behind it the needle starts at byte 42, and 42 -
    // 30 = 12 is the second byte of the "é" at 11, hence the substr(11) expected below.
    for (int i = 0; i < 20; ++i) accented += "\u00e9";
    struct Case {
        const char* name;
        std::string prompts;
        const char* query;
        std::string want;
    } cases[] = {
        {"a long window is cut to 70 characters", std::string(50, 'a') + " needle " + std::string(50, 'b'), "needle",
         "\u201C" + std::string(29, 'a') + " needle " + std::string(32, 'b') + "\u2026\u201D"},
        {"the window starts on a character boundary", accented + "yneedle", "needle",
         "\u201C" + accented.substr(11) + "yneedle\u201D"},
        {"lower-casing that keeps the length shows the stored text", "Visit Istanbul on a TRIP", "trip",
         "\u201CVisit Istanbul on a TRIP\u201D"},
        {"lower-casing that changes the length shows the lower-cased text", "\u0130stanbul TRIP", "trip",
         "\u201Ci\u0307stanbul trip\u201D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryEntries entries;
        add(entries, "/p/a.jsonl", {"a", 1, {}, "Untitled work", {}, c.prompts});
        EXPECT_EQ(matched(entries, c.query), c.want);
    }
}

TEST(HistorySearch, TitleIsTheDisplayTitle) {
    HistoryEntries entries;
    // 90 characters, so the title keeps 79 and an ellipsis. "tail" starts at byte 86, and its
    // window at 56 holds the last 29 letters and the space.
    const std::string first = std::string(85, 'w') + " tail";
    add(entries, "/p/a.jsonl", {"a", 1, {}, {}, first, first});
    auto hits = search(entries, "www");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].title, std::string(79, 'w') + "\u2026");
    EXPECT_EQ(hits[0].matched, "title");
    // Beyond the 80-character cut a word matches through the prompts.
    EXPECT_EQ(matched(entries, "tail"), "\u201C" + std::string(29, 'w') + " tail\u201D");

    // Custom title first, then the AI title.
    add(entries, "/p/b.jsonl", {"b", 2, {}, "AI name", "prompt", "prompt", "Mine"});
    EXPECT_EQ(search(entries, "mine")[0].title, "Mine");
    // The AI title is hidden behind the custom one, and a hidden title is not searched.
    EXPECT_TRUE(search(entries, "ai name").empty());
}

TEST(HistorySearch, WhichEntriesAreHits) {
    HistoryEntries entries;
    add(entries, "/p/live.jsonl", {"live", 9, {}, "alpha live"});
    add(entries, "/p/untitled.jsonl", {"untitled", 9, "/alpha", {}, {}, "alpha"});
    add(entries, "/p/s-old.jsonl", {"s", 3, {}, "alpha old"});
    add(entries, "/q/s-new.jsonl", {"s", 5, {}, "alpha new"});
    auto hits = search(entries, "alpha", {"live"});
    ASSERT_EQ(hits.size(), 1u) << "not the live session, not the untitled entry, one hit per session";
    EXPECT_EQ(hits[0].title, "alpha new");

    HistoryEntries many;
    // Times run from 0 to 24, two entries for each, and the 40 newest remain. Three-digit keys
    // sort the same way as text and as numbers, which makes id24 come before id49 at the shared
    // time 24.
    for (int i = 0; i < 50; ++i) {
        add(many, "/p/" + std::to_string(100 + i),
            {"id" + std::to_string(i), static_cast<std::uint64_t>(i % 25), {}, "alpha"});
    }
    hits = search(many, "ALPHA");
    ASSERT_EQ(hits.size(), 40u);
    for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].last_ms, hits[i].last_ms);
    EXPECT_EQ(hits[0].last_ms, 24u);
    // Equal times keep the index's order.
    EXPECT_EQ(hits[0].id, "id24");
    EXPECT_EQ(hits[1].id, "id49");
}

TEST(HistorySearch, ProjectAndFolderOfAHit) {
    struct Case {
        std::optional<std::string> cwd;
        std::string project;
    } cases[] = {
        {"C:\\Users\\me\\shop\\", "shop"},
        {"/home/me/shop", "shop"},
        {"/home/me/shop//", "shop"},
        {"C:\\", "C:"},
        {"/", ""},
        {"", ""},
        {std::nullopt, ""},
    };
    // Both kinds of slash separate folders, and slashes at the end are dropped before the last
    // name is taken. The hit's cwd stays exactly as stored, so an empty folder and no folder
    // remain different.
    for (const auto& c : cases) {
        HistoryEntries entries;
        add(entries, "/p/a.jsonl", {"a", 7, c.cwd, "alpha"});
        auto hits = search(entries, "alpha");
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].project, c.project) << c.cwd.value_or("(none)");
        EXPECT_EQ(hits[0].cwd, c.cwd);
    }
}

TEST(HistorySearch, HitsAsJson) {
    std::vector<HistoryHit> hits = {{"a", "T", "shop", "/w/shop", 5, "title"},
                                    {"b", "U", "", std::nullopt, 6, "folder"}};
    // A missing folder leaves the key "cwd" out, while an empty project is still written.
    EXPECT_EQ(json::compact(history_hits_json(hits)),
              R"([{"id":"a","title":"T","project":"shop","cwd":"/w/shop","lastMs":5,"matched":"title"},)"
              R"({"id":"b","title":"U","project":"","lastMs":6,"matched":"folder"}])");
}

TEST(HistorySearch, LatestEntryOfASession) {
    HistoryEntries entries;
    add(entries, "/p/1.jsonl", {"s", 5, {}, "one"});
    add(entries, "/p/2.jsonl", {"s", 9, {}, "two"});
    add(entries, "/p/3.jsonl", {"s", 9, {}, "three"});
    add(entries, "/p/4.jsonl", {"t", 99, {}, "other"});
    auto latest = latest_history_entry(entries, "s");
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->ai_title, "three") << "the last met of equal times";
    EXPECT_EQ(latest_history_entry(entries, "nobody"), nullptr);
    add(entries, "/p/5.jsonl", {"u", 1});
    ASSERT_NE(latest_history_entry(entries, "u"), nullptr);
    EXPECT_EQ(entry_display_title(*latest_history_entry(entries, "u")), "(untitled)");

    // Before the first search of the run there is no index to look in.
    auto index = std::make_shared<HistoryIndex>();
    index->entries = std::move(entries);
    EXPECT_EQ(latest_history_entry(index, "s"), nullptr);
    // The entries were there all along; the flag alone decides whether the lookup may use them.
    index->loaded = true;
    EXPECT_NE(latest_history_entry(index, "s"), nullptr);
    EXPECT_EQ(latest_history_entry(std::shared_ptr<HistoryIndex>(), "s"), nullptr);
}

TEST(HistorySearchCommand, WaitsForTheSharedContext) {
    auto shell = platform::ShellBuilder(platform::AppContext{}).serve_pages(false).build().value();
    auto disk = std::make_shared<test::MemoryDisk>();
    disk->add_file("/claude/projects/p/s.jsonl",
                   R"({"type":"user","cwd":"/w/shop","message":{"content":"Alpha beta"}})"
                   "\n",
                   42);
    HistoryEnv env{disk, [] { return std::optional<std::filesystem::path>("/claude"); }, 1};
    // No shared context is managed by the shell yet, so the command has to answer with an error
    // the page can show.
    auto early = search_history_command(shell.handle(), env, "alpha");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "Tallyhand is still starting up");

    test::CtxRig rig("/data");
    ASSERT_TRUE(shell.handle().manage(rig.ctx));
    auto found = search_history_command(shell.handle(), env, "alpha");
    ASSERT_TRUE(found);
    EXPECT_EQ(json::compact(*found),
              R"([{"id":"s","title":"Alpha beta","project":"shop","cwd":"/w/shop","lastMs":42,"matched":"title"}])");
    EXPECT_EQ(phone_search_history(*rig.ctx, env, "BETA"), json::parse(json::compact(*found)).value())
        << "the phone's search answers the same objects";
    EXPECT_EQ(json::compact(phone_search_history(*rig.ctx, env, "gamma")), "[]");
}
