/*
 * Checks how pinned.json is read back, as bare text through parse_pinned and from a folder through
 * load_pinned. Text whose outer structure is broken gives no value, while text with a sound
 * outline gives a list that leaves out the entries it could not read. On disk that split decides
 * the file's fate: without a value it is moved aside with a warning, and with a list, even an
 * empty one, it stays where it is. The log is captured before each load because silence is part of
 * what is checked.
 */
#include "app/data/pinned.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::LogCapture;
using tallyhand::test::TempDir;

namespace {
// The defaults are the values most cases write out (proj, Title, no cwd, 7, not later), so an
// expected entry names just what differs.
Pinned pin(std::string id, std::optional<std::string> cwd = std::nullopt, std::uint64_t at = 7, bool later = false) {
    return Pinned{std::move(id), "proj", "Title", std::move(cwd), at, later};
}
}  // namespace

TEST(PinnedFile, EntriesReadForgivingly) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Pinned> want;
    } cases[] = {
        {"object form with every key",
         R"([{"id":"a","project":"proj","title":"Title","cwd":"C:\\w","pinnedAtMs":7,"later":true,"extra":1}])",
         {pin("a", "C:\\w", 7, true)}},
        {"array form, with and without later",
         R"([["a","proj","Title",null,7], ["b","proj","Title","/w",7,true]])",
         {pin("a"), pin("b", "/w", 7, true)}},
        {"first of two entries with one id wins",
         R"([{"id":"a","project":"proj","title":"Title","pinnedAtMs":7},
             {"id":"a","project":"other","title":"Other","pinnedAtMs":9}])",
         {pin("a")}},
        {"broken and empty-id entries are skipped",
         R"([{"id":"a","project":"proj","pinnedAtMs":7}, {"id":"","project":"p","title":"t","pinnedAtMs":1},
             {"id":"b","project":"proj","title":"Title","pinnedAtMs":-1}, ["c","proj","Title"], 5,
             {"id":"d","project":"proj","title":"Title","pinnedAtMs":7}])",
         {pin("d")}},
        {"byte-order mark", "\xEF\xBB\xBF[[\"a\",\"proj\",\"Title\",null,7,false]]", {pin("a")}},
        {"an object instead of an array", R"({"a": {"id":"a"}})", {}},
        // Elements the strict reader refuses cost only themselves.
        {"a key given twice in one entry",
         R"([{"id":"a","project":"proj","title":"Title","pinnedAtMs":7},
             {"id":"b","id":"b","project":"proj","title":"Title","pinnedAtMs":7},
             {"id":"c","project":"proj","title":"Title","pinnedAtMs":7}])",
         {pin("a"), pin("c")}},
        {"bytes that are not UTF-8 in one entry",
         "[[\"a\",\"proj\",\"Title\",null,7], [\"b\",\"pr\xff\",\"Title\",null,7], [\"c\",\"proj\",\"Title\",null,7]]",
         {pin("a"), pin("c")}},
        {"a stray word and a control character",
         "[nope, [\"a\",\"proj\",\"Tit\x01le\",null,7], "
         "{\"id\":\"b\",\"project\":\"proj\",\"title\":\"Title\",\"pinnedAtMs\":7}]",
         {pin("b")}},
        {"brackets and quotes inside strings",
         R"([["a]},[{\"","proj","Title",null,7]])",
         {Pinned{"a]},[{\"", "proj", "Title", std::nullopt, 7, false}}},
        {"empty array with spaces", " [ ] \n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_pinned(c.text);
        // An empty list and no value are different results: the object case and the empty array
        // must both get past this line with an empty list.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
    }
    // Damage to the array itself, such as a missing comma, a bracket that never closes or text
    // after the end, fails the whole text. A stray word costs one element inside an array, but
    // alone it is no list at all.
    for (const char* not_json : {"[{", "[1 2]", "[1,]", "[{]}", "[] x", "[\"open]", "", "nope"})
        EXPECT_FALSE(parse_pinned(not_json).has_value()) << not_json;
}

// One entry that cannot be read leaves the rest of the shelves and the file
// where they are.
TEST(PinnedFile, OneUnreadableEntryKeepsTheRestAndTheFile) {
    TempDir d;
    LogCapture log;
    // Entry b gives the key title twice, so it is refused while a is kept.
    const std::string text = R"([{"id":"a","project":"proj","title":"Title","pinnedAtMs":7},)"
                             R"({"id":"b","title":"x","title":"y","project":"proj","pinnedAtMs":7}])";
    tallyhand::test::write_file(d / "pinned.json", text);
    EXPECT_EQ(load_pinned(test::real_disk, d.path()), std::vector<Pinned>{pin("a")});
    EXPECT_EQ(tallyhand::test::list_dir(d.path()), std::vector<std::string>{"pinned.json"});
    // Loading does not write the shortened list back, so the text of the refused entry is still
    // there.
    EXPECT_EQ(tallyhand::test::read_file(d / "pinned.json"), text);
    EXPECT_FALSE(log.contains({"pinned.json"}));
}

// The user's shelves are never lost silently: a file that cannot be used is
// logged and kept aside, byte for byte, before anything can overwrite it.
TEST(PinnedFile, UnusableFileIsMovedAsideWithAWarning) {
    TempDir d;
    LogCapture log;
    // The text stops inside its first entry, so the array never closes and there is nothing to
    // salvage.
    const std::string broken = "[{\"id\": \"a\", ";
    tallyhand::test::write_file(d / "pinned.json", broken);
    EXPECT_TRUE(load_pinned(test::real_disk, d.path()).empty());
    EXPECT_TRUE(log.contains({"WARN", "pinned.json is unusable; moved aside"}));
    auto names = tallyhand::test::list_dir(d.path());
    // One name left means the file was moved, not copied, and no new pinned.json took its place.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("pinned.json.corrupt-", 0), 0u) << names[0];
    EXPECT_EQ(tallyhand::test::read_file(d / names[0]), broken);
}

// A missing file and valid JSON of another shape both load as an empty list, with no log line
// about the file. The object stays under its own name because it parses, unlike the cut-off text
// above.
TEST(PinnedFile, MissingOrNonArrayFileIsQuietAndKept) {
    TempDir d;
    LogCapture log;
    EXPECT_TRUE(load_pinned(test::real_disk, d.path()).empty());
    tallyhand::test::write_file(d / "pinned.json", R"({"not": "a list"})");
    EXPECT_TRUE(load_pinned(test::real_disk, d.path()).empty());
    EXPECT_EQ(tallyhand::test::list_dir(d.path()), std::vector<std::string>{"pinned.json"});
    EXPECT_FALSE(log.contains({"pinned.json"}));
}

// A folder under this name is not treated like a missing file: it is moved out of the way, and the
// warning also gives the reason.
TEST(PinnedFile, FolderInPlaceOfTheFileIsMovedAside) {
    TempDir d;
    LogCapture log;
    std::filesystem::create_directory(d / "pinned.json");
    EXPECT_TRUE(load_pinned(test::real_disk, d.path()).empty());
    EXPECT_TRUE(log.contains({"WARN", "pinned.json is unusable", "the file cannot be read"}));
    EXPECT_FALSE(std::filesystem::exists(d / "pinned.json"));
}
