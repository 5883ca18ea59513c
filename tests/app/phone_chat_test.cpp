// The chat of a session read from its transcript: entries of each kind of
// line (a fixture against its golden), the tail and its paging by the
// opaque `start` cursor, lines written in pieces, and the prompts lookup.
#include "app/phone/chat.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/common/json.hpp"
#include "core/common/text.hpp"
#include "tests/support/memory_disk.hpp"

using namespace tallyhand;
using namespace tallyhand::app::phone;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as stored, since the tests compare offsets with sizes. A file that
// cannot be opened gives an empty string, so callers must check for that.
std::string fixture(const std::string& name) {
    std::ifstream in(fs::path(TALLYHAND_FIXTURES_DIR) / "phone" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The text goes through json::Value, so quotes and control characters in it are escaped. The
// closing line feed is part of the result, which makes the size of a line the offset of the one
// after it.
std::string line(const std::string& kind, const std::string& text, const std::string& at) {
    json::Value content = text;
    json::Value v = json::Value::object(
        {{"type", kind}, {"timestamp", at}, {"message", json::Value::object({{"role", kind}, {"content", content}})}});
    return json::compact(v) + "\n";
}

// The time `i` seconds after midnight, so 3661 gives 01:01:01. The fields have a fixed width, so
// these stamps sort as text in the order of `i`, which the prompts test relies on.
std::string stamp(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2026-01-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60, i % 60);
    return buf;
}

}  // namespace

TEST(PhoneChat, FixtureTranscriptGivesItsGolden) {
    test::MemoryDisk disk;
    const std::string bytes = fixture("chat_transcript.jsonl");
    // Without this check a fixture that could not be read would go on as an empty transcript, and
    // the failure would show up further down.
    ASSERT_FALSE(bytes.empty());
    disk.add_file("/t.jsonl", bytes);
    auto view = load_chat_view(disk, "/t.jsonl");
    ASSERT_TRUE(view.ok());
    // Following resumes at the end of the file because the fixture's last line is complete, and a
    // start of 0 means there is no older page to ask for.
    EXPECT_EQ(view->follow_offset, bytes.size());
    EXPECT_EQ(view->tail.start, 0u);
    const auto golden = *json::parse(fixture("chat_transcript.golden.json"));
    EXPECT_EQ(chat_entries_json(view->tail.entries), golden) << json::pretty(chat_entries_json(view->tail.entries));

    // The same bytes followed in pieces of every size give the same entries, each once.
    for (std::size_t piece : {1u, 7u, 100u, 4096u}) {
        // Carries the bytes of an unfinished line from one call to the next, so it has to outlive
        // the inner loop and start empty for each piece size.
        std::string pending;
        std::vector<ChatEntry> got;
        // Pieces of one byte also split multi-byte characters and escapes. The last substr is cut
        // at the end of the data, so the size need not divide evenly.
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            for (auto& e : read_chat_appended(pending, std::string_view(bytes).substr(at, piece))) got.push_back(e);
        EXPECT_TRUE(pending.empty()) << piece;
        EXPECT_EQ(chat_entries_json(got), golden) << piece;
    }
}

TEST(PhoneChat, UnfinishedLastLineWaitsForItsLineFeed) {
    test::MemoryDisk disk;
    const std::string done = line("user", "one", "2026-01-01T00:00:01Z");
    const std::string last = line("assistant", "two", "2026-01-01T00:00:02Z");
    // The second line is cut after 20 bytes, as if its writer were halfway through.
    disk.add_file("/t.jsonl", done + last.substr(0, 20));
    auto view = load_chat_view(disk, "/t.jsonl");
    ASSERT_TRUE(view.ok());
    ASSERT_EQ(view->tail.entries.size(), 1u);
    // The offset stops after the last complete line, not at the end of the file, so a follower
    // starting there reads the cut line again from its first byte.
    EXPECT_EQ(view->follow_offset, done.size());
    std::string pending;
    EXPECT_TRUE(read_chat_appended(pending, last.substr(0, 20)).empty());
    EXPECT_EQ(pending, last.substr(0, 20));
    // The rest completes the line: the 20 kept bytes and these are parsed together, and `pending`
    // is left empty for the next line.
    auto entries = read_chat_appended(pending, last.substr(20));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (ChatEntry{"assistant", "two", "2026-01-01T00:00:02Z"}));
    EXPECT_TRUE(pending.empty());
    // Not UTF-8: skipped, and the next line still arrives.
    EXPECT_EQ(read_chat_appended(pending, "\xff\xfe{}\n" + done).size(), 1u);
}

TEST(PhoneChat, SmallTranscriptWhole) {
    test::MemoryDisk disk;
    std::string bytes;
    for (int i = 0; i < 150; ++i)
        bytes += line(i % 2 ? "assistant" : "user", std::string(1900, 'a' + i % 26), stamp(i));
    // About 1,900 characters of text in each of 150 lines. The guard keeps the input this large if
    // the line format changes, while 150 entries stay below the 200 a tail aims for, so loading
    // must reach the first line.
    ASSERT_GT(bytes.size(), 290'000u);
    disk.add_file("/t.jsonl", bytes);
    auto view = load_chat_view(disk, "/t.jsonl");
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->tail.entries.size(), 150u);
    EXPECT_EQ(view->tail.start, 0u);
}

TEST(PhoneChat, PagingByStartVisitsEveryEntryOnceInOrder) {
    test::MemoryDisk disk;
    std::string bytes;
    const int n = 2000;
    // Lines of growing size: several windows must double before 200 entries fit.
    for (int i = 0; i < n; ++i)
        bytes += line("user", "entry " + std::to_string(i) + " " + std::string(i % 5 * 900, 'x'), stamp(i));
    ASSERT_GT(bytes.size(), 3'000'000u);
    disk.add_file("/t.jsonl", bytes);
    auto view = load_chat_view(disk, "/t.jsonl");
    ASSERT_TRUE(view.ok());
    std::vector<ChatEntry> all = view->tail.entries;
    EXPECT_GE(all.size(), 200u);
    std::uint64_t start = view->tail.start;
    EXPECT_GT(start, 0u);
    // The cursor is the offset of the first returned line.
    EXPECT_EQ(bytes.substr(start, 30).rfind("{\"message\"", 0), 0u) << bytes.substr(start, 30);
    int pages = 1;
    // A start of 0 marks the first line of the file and ends the paging. Each page must hold
    // entries and move the cursor back, and these are ASSERTs because otherwise the loop might not
    // end.
    while (start > 0) {
        auto older = load_older_chat(disk, "/t.jsonl", start);
        ASSERT_TRUE(older.ok());
        ASSERT_FALSE(older->entries.empty());
        ASSERT_LT(older->start, start);
        // An older page goes in front of what was collected, which keeps the whole list in file
        // order.
        all.insert(all.begin(), older->entries.begin(), older->entries.end());
        start = older->start;
        ++pages;
    }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(n));
    // Each stamp occurs once, so a line that was skipped, repeated or moved at a page border shows
    // up at its index.
    for (int i = 0; i < n; ++i) ASSERT_EQ(all[i].at, stamp(i)) << i;
    EXPECT_GE(pages, 10);
}

TEST(PhoneChat, LinesWithoutEntriesInAHugeWindowStopAtSixteenMiB) {
    test::MemoryDisk disk;
    // 20 MiB of tool results (no entries) after one prompt: the tail gives up
    // at 16 MiB with nothing, pointing past the partial line it dropped.
    std::string bytes = line("user", "early", stamp(1));
    const std::string filler =
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":")" +
        std::string(4000, 'r') + "\"}]}}\n";
    while (bytes.size() < 20u * 1024 * 1024) bytes += filler;
    disk.add_file("/t.jsonl", bytes);
    // The last argument is the end of the range to read, here the end of the file, and the window
    // grows backwards from it.
    auto tail = read_chat_tail(disk, "/t.jsonl", bytes.size());
    ASSERT_TRUE(tail.ok());
    EXPECT_TRUE(tail->entries.empty());
    const std::uint64_t window_start = bytes.size() - kChatWindowMax;
    // The window opens somewhere inside a filler line. The cursor moves forward past the rest of
    // that line, by one filler line at most, and the byte before it must be a line feed.
    EXPECT_GT(tail->start, window_start);
    EXPECT_LE(tail->start - window_start, filler.size());
    EXPECT_EQ(bytes[tail->start - 1], '\n');
}

TEST(PhoneChat, TextRules) {
    // Outer spaces go before the length is measured, so three letters fit a limit of 3 without an
    // ellipsis.
    EXPECT_EQ(clip_chat_text("  abc  ", 3), "abc");
    EXPECT_EQ(clip_chat_text(std::string(100'001, 'q'), kChatTextMax), std::string(100'000, 'q') + "\u2026");
    // The limit counts characters, not bytes: each of these letters takes two bytes in UTF-8, and
    // two whole letters remain.
    EXPECT_EQ(clip_chat_text("\u00e9\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");

    // Tags go along with their attributes and the text between them stays. An opening tag without
    // its closing bracket takes the rest of the text with it, and removing a stray closing tag
    // leaves the spaces on both sides.
    const std::vector<std::pair<std::string, std::string>> folds = {
        {"a <pasted_content x=1>B</pasted_content> c", "a B c"},
        {"<pasted_content>one</pasted_content><pasted_content n>two</pasted_content>", "onetwo"},
        {"keep <pasted_content never closed", "keep "},
        {"stray </pasted_content> end", "stray  end"},
        {"no tags", "no tags"},
    };
    for (const auto& [in, want] : folds) EXPECT_EQ(fold_pasted_content(in), want) << in;

    // The detail after the name is one field of the input: `pattern` wins over `path`, `url` over
    // `query`, and a `command` that is no string is passed over for `description`. Without a
    // usable input the name stands alone, and without a name it reads "tool". Questions get a line
    // each, and an option without a label is dropped.
    const std::vector<std::pair<std::string, std::string>> tools = {
        {R"({"name":"Bash","input":{"command":"ls -la"}})", "Bash: ls -la"},
        {R"({"name":"Grep","input":{"path":"/p","pattern":"x"}})", "Grep: x"},
        {R"({"name":"WebFetch","input":{"url":"https://e.x","query":"q"}})", "WebFetch: https://e.x"},
        {R"({"name":"Task","input":{"command":5,"description":"scan"}})", "Task: scan"},
        {R"({"name":"Odd","input":"text"})", "Odd"},
        {R"({"input":{}})", "tool"},
        {R"({"name":"AskUserQuestion","input":{"questions":[{"question":"A?"},{"question":"B?","options":[{"label":"x"},{"nolabel":1}]}]}})",
         "\u2753 A?\nB?\n  \u00b7 x"},
    };
    for (const auto& [block, want] : tools) EXPECT_EQ(summarize_tool_use(*json::parse(block)), want) << block;
    const auto long_cmd =
        summarize_tool_use(*json::parse(R"({"name":"Bash","input":{"command":")" + std::string(400, 'z') + "\"}}"));
    // The bound covers the name too: "Bash: " and 400 letters make 406 characters, and 301 come
    // back.
    EXPECT_EQ(text::char_count(long_cmd), 301u);

    // A user text of this form gives no entry at all, not an entry with empty text.
    EXPECT_TRUE(parse_chat_line(R"({"type":"user","message":{"content":"<b>only</b>"}})").empty());
    // Here size() counts bytes: 100,000 letters and the three bytes of the ellipsis in UTF-8.
    EXPECT_EQ(parse_chat_line(R"({"type":"user","message":{"content":)" +
                              json::compact(json::Value(std::string(100'001, 'u'))) + "}}")[0]
                  .text.size(),
              100'000u + 3);
}

TEST(PhoneChat, PromptsNewestFirstAcrossSessions) {
    test::MemoryDisk disk;
    std::string a, b;
    // Session a gets the even seconds and b the odd ones, so a correct merge alternates between
    // the two.
    for (int i = 0; i < 150; ++i) a += line("user", "a" + std::to_string(i), stamp(2 * i));
    for (int i = 0; i < 150; ++i) b += line("user", "b" + std::to_string(i), stamp(2 * i + 1));
    // This and the assistant line carry the latest stamps of all, so either would head the list if
    // it were taken for a prompt.
    a += line("user", "(keep-alive: reply OK)", stamp(9999));
    a += line("assistant", "not a prompt", stamp(9998));
    a += R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}})"
         "\n";
    // A prompt queued while a session was busy is stored as an attachment, not as a user line, and
    // still counts.
    b += R"({"type":"attachment","timestamp":")" + stamp(9000) +
         R"(","attachment":{"type":"queued_command","prompt":"queued"}})";
    disk.add_file("/a.jsonl", a);
    disk.add_file("/b.jsonl", b);  // last line without a line feed still counts
    auto find = [](const std::string& id) -> std::optional<fs::path> {
        if (id == "A") return fs::path("/a.jsonl");
        if (id == "B") return fs::path("/b.jsonl");
        return std::nullopt;
    };
    auto items = load_prompts(disk, {"A", "missing", "B"}, find);
    // There are 301 candidates, 150 from each session and the queued one, and the oldest 101 are
    // cut. The id "missing" finds no file and adds nothing.
    ASSERT_EQ(items.size(), 200u);
    EXPECT_EQ(items[0], (PromptEntry{"B", "queued", stamp(9000)}));
    EXPECT_EQ(items[1], (PromptEntry{"B", "b149", stamp(299)}));
    EXPECT_EQ(items[2], (PromptEntry{"A", "a149", stamp(298)}));
    for (std::size_t i = 1; i < items.size(); ++i) EXPECT_GE(*items[i - 1].at, *items[i].at);
    // A prompt without a time leaves the `at` key out instead of writing null.
    EXPECT_EQ(prompt_entries_json({PromptEntry{"s", "t", std::nullopt}}), *json::parse(R"([{"id":"s","text":"t"}])"));
}

// Claude Code writes a note on the user's side when the person stops it: in
// "My prompts" it would read as something they asked. A prompt that only
// mentions such a note is still a prompt.
TEST(PhoneChat, PromptsLeaveOutClaudeCodesInterruptionNotes) {
    test::MemoryDisk disk;
    // Content as a list of text blocks, where line() writes a plain string; the notes are tried in
    // both shapes. The text is pasted in unescaped, so it must hold no quotes or backslashes.
    const auto block = [](const std::string& text, int at) {
        return R"({"type":"user","timestamp":")" + stamp(at) +
               R"(","message":{"role":"user","content":[{"type":"text","text":")" + text + "\"}]}}\n";
    };
    std::string t = line("user", "fix the upload route", stamp(1));
    t += block("[Request interrupted by user for tool use]", 2);
    t += line("user", "[Request interrupted by user]", stamp(3));
    t += block("why did you stop at [Request interrupted by user]?", 4);
    disk.add_file("/t.jsonl", t);
    auto items = load_prompts(disk, {"S"}, [](const std::string&) { return std::optional<fs::path>("/t.jsonl"); });
    EXPECT_EQ(items, (std::vector<PromptEntry>{{"S", "why did you stop at [Request interrupted by user]?", stamp(4)},
                                               {"S", "fix the upload route", stamp(1)}}));
}
