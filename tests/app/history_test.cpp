/*
 * Checks how transcripts become history entries and how the index of them is kept on disk. The
 * first tests run the transcript reader on single bodies and compare it with read_line_by_line, a
 * plain second version of the same rules. The rest work through HistoryRig, where a search first
 * refreshes the index: the stored index is loaded once, changed transcripts are read on from their
 * offsets, and the changes are saved. MemoryDisk counts opens and writes and fails on demand, so
 * the tests see what a refresh touched as well as what it answered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>

#include "app/history/history.hpp"
#include "app/history/history_read.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/common/json.hpp"
#include "core/common/text.hpp"
#include "tests/app/ctx_support.hpp"
#include "tests/support/memory_disk.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::MemoryDisk;

namespace {

namespace fs = std::filesystem;

// These two paths have to agree with HistoryRig, which gives "/claude" as the Claude folder and
// "/data" as the data folder. A change on one side alone would leave the refresh looking where no
// test file lies.
const fs::path kProjects = "/claude/projects";
const fs::path kIndexFile = "/data/history-index.json";

// Gives a JSON string with its quotes and escapes. Line breaks in a prompt become \n escapes, so a
// prompt of several lines still makes a single transcript line.
std::string quoted(std::string_view s) { return json::compact(json::Value(std::string(s))); }

// Writes "type":"user" without a space, the exact bytes the screening looks for once the folder is
// known. The line carries a folder too, so the first such line in a body settles the entry's cwd
// unless an earlier line did.
std::string user(std::string_view text, std::string_view cwd = "/home/me/proj") {
    return R"({"type":"user","cwd":)" + quoted(cwd) + R"(,"message":{"role":"user","content":)" + quoted(text) + "}}\n";
}
// The line feed is what makes a line finished: text after the last one is not consumed.
std::string line(std::string_view json) { return std::string(json) + "\n"; }

// Stands for one run of the program: its index in memory, its disk and the settings of a refresh.
// A second rig that shares the disk starts with no index in memory and so shows what a later run
// would load.
struct HistoryRig {
    test::CtxRig ctx{"/data"};
    std::shared_ptr<MemoryDisk> disk = std::make_shared<MemoryDisk>();
    HistoryEnv env;
    HistoryRig() {
        env.disk = disk;
        env.claude_dir = [] { return std::optional<fs::path>("/claude"); };
        env.threads = 2;
        env.bytes_per_thread = 64;
        // The lambda holds its own pointer to the disk, so setting env.disk later does not
        // redirect appends. A test that changes the disk and expects journal records on it has to
        // set env.append as well.
        env.append = [d = disk](const fs::path& p, std::string_view b) { return d->append_file(p, b); };
    }
    // Another run on the same files.
    void share_disk_of(const HistoryRig& other) {
        // All three are replaced together: transcripts, index file and journal appends must end up
        // on the same disk, or the second run would read one set of files and extend another.
        disk = other.disk;
        env.disk = disk;
        env.append = other.env.append;
    }
    // Refreshes the index before it answers, so many tests call it with any query just to bring
    // index and files up to date.
    std::vector<HistoryHit> search(std::string_view q) { return refresh_history_index(*ctx.ctx, env, q); }
    void transcript(const std::string& rel, std::string body, std::uint64_t mtime = 1'000) {
        disk->add_file(kProjects / rel, std::move(body), mtime);
    }
    // Returns a copy made inside visit, so the caller holds nothing that a later refresh could
    // change. No value comes back both when no index exists yet and when the transcript has no
    // entry in it.
    std::optional<Entry> entry(const std::string& rel) {
        return ctx.ctx->history->visit([&](const HistoryIndex* h) -> std::optional<Entry> {
            if (!h) return std::nullopt;
            auto it = h->entries.find((kProjects / rel).string());
            if (it == h->entries.end()) return std::nullopt;
            return it->second.entry;
        });
    }
    std::size_t entry_count() {
        return ctx.ctx->history->visit([](const HistoryIndex* h) { return h ? h->entries.size() : 0; });
    }
    // This is the index file alone. Changes that went to the journal do not show here, which is
    // how the tests tell an append from a rewrite of the whole index.
    std::optional<std::string> saved() { return disk->contents(kIndexFile); }
    // The entries in memory, search texts included.
    HistoryEntries memory() {
        return ctx.ctx->history->visit([](const HistoryIndex* h) { return h ? h->entries : HistoryEntries{}; });
    }
    // The index as the next run would load it equals the one in memory.
    ::testing::AssertionResult stored_equals_memory() {
        // Loads the index file and the journal the way a new run does. With equal sizes, finding
        // each held key among the stored ones is enough to show that the stored index has no extra
        // entry. The search texts are not compared.
        auto stored = load_history_files(*disk, "/data").entries;
        auto held = memory();
        if (stored.size() != held.size())
            return ::testing::AssertionFailure() << stored.size() << " entries stored, " << held.size() << " held";
        for (const auto& [key, ie] : held) {
            auto it = stored.find(key);
            if (it == stored.end()) return ::testing::AssertionFailure() << key << " is not stored";
            if (!(it->second.entry == ie.entry)) return ::testing::AssertionFailure() << key << " differs";
        }
        return ::testing::AssertionSuccess();
    }
};

// An entry as a fresh read leaves it.
Entry read_fresh(const std::string& body) {
    MemoryDisk disk;
    disk.add_file("/t/s.jsonl", body);
    Entry e;
    e.id = "s";
    // The size passed in is the end of the stretch to read, and reading starts at the entry's
    // offset, here 0.
    EXPECT_TRUE(parse_transcript_for_history(disk, e, "/t/s.jsonl", body.size()));
    return e;
}

}  // namespace

TEST(HistoryTranscript, LineRules) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> cwd, custom, ai, first;
        std::string prompts;
    } cases[] = {
        {"prompts in order, the first one kept apart",
         user("  fix the build  ") + user("then\trun the tests"),
         "/home/me/proj",
         {},
         {},
         "fix the build",
         "fix the build\nthen\trun the tests"},
        {"text blocks of an array are joined; other blocks ignored",
         line(
             R"({"type":"user","cwd":"/w","message":{"content":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"},{"type":"text","text":3}]}})"),
         "/w",
         {},
         {},
         "one two",
         "one\ntwo"},
        {"tool results, meta and side-chain lines and tag texts add nothing",
         line(
             R"({"type":"user","cwd":"/w","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"out"}]}})") +
             line(R"({"type":"user","isMeta":true,"message":{"content":"meta"}})") +
             line(R"({"type":"user","isSidechain":true,"message":{"content":"side"}})") +
             line(R"({"type":"user","isMeta":"yes","message":{"content":"counted: isMeta is not true"}})") +
             user("  <command-name>/clear</command-name>") + user("   ") +
             line(R"({"type":"user","message":{"content":{"text":"object"}}})"),
         "/w",
         {},
         {},
         "counted: isMeta is not true",
         "counted: isMeta is not true"},
        {"titles: the latest wins, a blank one clears, a non-text one changes nothing",
         line(R"({"type":"ai-title","aiTitle":" First ","cwd":""})") +
             line(R"({"type":"ai-title","aiTitle":"Second"})") + line(R"({"type":"ai-title","aiTitle":7})") +
             line(R"({"type":"custom-title","customTitle":"Mine"})") +
             line(R"({"type":"custom-title","customTitle":"  "})"),
         "",
         {},
         "Second",
         {},
         ""},
        {"the first folder stays; lines that are no JSON object are skipped",
         line("not json") + line(R"(["type","user"])") + line(R"({"type":"summary","cwd":"/first"})") +
             user("hello", "/second"),
         "/first",
         {},
         {},
         "hello",
         "hello"},
        {"once the folder is known, only lines that can matter are parsed",
         user("a", "/w") + line(R"({"type": "user", "message": {"content": "spaced keys are screened out"}})") +
             line(R"({"type":"user","message":{"content":"a tool result is screened out"},"tool_use_id":"t1"})") +
             line(R"({"type": "user", "ai-title": 1, "message": {"content": "parsed for the title needle"}})"),
         "/w",
         {},
         {},
         "a",
         "a\nparsed for the title needle"},
        {"before the folder is known every line is parsed",
         line(R"({"type": "user", "message": {"content": "spaced"}})") + user("b", "/w"),
         "/w",
         {},
         {},
         "spaced",
         "spaced\nb"},
        {"a big integer does not make a line unreadable",
         line(R"({"type":"user","cwd":"/w","n":123456789012345678901234567890,"message":{"content":"big"}})"),
         "/w",
         {},
         {},
         "big",
         "big"},
    };
    // Unreadable, skipped and screened lines are consumed like the others, so the offset reaches
    // the end of each body. An empty cwd counts as a known folder: in the titles case it is set to
    // "" by the first line, and the lines after it are already screened.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Entry e = read_fresh(c.body);
        EXPECT_EQ(e.cwd, c.cwd);
        EXPECT_EQ(e.custom_title, c.custom);
        EXPECT_EQ(e.ai_title, c.ai);
        // The two prompt fields differ in white space: the first prompt has its runs collapsed to
        // one space, so two joined blocks read "one two" here and "one\ntwo" in the prompts.
        EXPECT_EQ(e.first_prompt, c.first);
        EXPECT_EQ(e.prompts, c.prompts);
        EXPECT_EQ(e.offset, c.body.size());
    }
}

TEST(HistoryTranscript, FirstPromptIsCutTo200Characters) {
    const std::string long_prompt = std::string(150, 'a') + "\n\n" + std::string(150, 'b');
    const Entry e = read_fresh(user(long_prompt));
    // The two line breaks collapse to one space, and the ellipsis counts towards the limit: 150 +
    // 1 + 48 + 1 = 200.
    const std::string want = std::string(150, 'a') + " " + std::string(48, 'b') + "\u2026";
    EXPECT_EQ(e.first_prompt, want);
    EXPECT_EQ(e.prompts, long_prompt) << "the prompt text keeps its line breaks";
}

TEST(HistoryTranscript, PromptTextIsCappedAfterEveryAppend) {
    // 20 prompts of 999 bytes and their separators: 19,999 bytes before the cap.
    std::string body, all;
    for (int i = 0; i < 20; ++i) {
        std::string p(999, static_cast<char>('a' + i));
        body += user(p);
        if (!all.empty()) all += '\n';
        all += p;
    }
    const Entry e = read_fresh(body);
    // The cap works after an append, so a text that was already cut is cut again by later prompts.
    // The result still equals a single cut of the whole text, since the first 4,000 bytes stay put
    // and the old mark falls out before the last 12,000 begin.
    EXPECT_EQ(e.prompts, all.substr(0, 4'000) + "\n\u2026\n" + all.substr(all.size() - 12'000));
    // 4,000 bytes of head, 12,000 of tail, and 5 for the mark: two line feeds and an ellipsis of
    // three bytes.
    EXPECT_LE(e.prompts.size(), 16'005u);

    // Two-byte characters straddling both cut points: the head ends before
    // the one at 4,000, the tail starts after the one at the tail's start.
    std::string odd = "x" + std::string(8'000, ' ');
    for (int i = 0; i < 4'000; ++i) odd.replace(1 + 2 * i, 2, "\xC3\xA9");  // "é" from byte 1 on
    odd += std::string(9'001, 'y');
    std::string prompts;
    append_prompt(prompts, odd);
    ASSERT_GT(odd.size(), 16'000u);
    // The text has 8,001 + 9,001 = 17,002 bytes, so the tail would start at 5,002. The "é"
    // characters start at odd bytes, which puts both 4,000 and 5,002 on a second byte: the head
    // gives up byte 3,999 and the tail begins at 5,003.
    const std::size_t tail_start = odd.size() - 12'000;
    EXPECT_EQ(prompts, odd.substr(0, 3'999) + "\n\u2026\n" + odd.substr(tail_start + 1));
}

namespace {

// The line rules applied one line at a time with the general JSON reader: the
// yardstick for the reader, which screens bytes, parses in place and splits
// a long stretch over threads.
Entry read_line_by_line(std::string_view body) {
    Entry e;
    e.id = "s";
    const auto has = [](std::string_view line, std::string_view needle) {
        return line.find(needle) != std::string_view::npos;
    };
    // Whatever follows the last line feed may still be in the middle of being written. It is left
    // out here, and the offset set at the end stops before it.
    const std::size_t end = body.rfind('\n');
    if (end == std::string_view::npos) return e;
    for (std::size_t pos = 0; pos <= end;) {
        const std::size_t nl = body.find('\n', pos);
        const std::string_view line = body.substr(pos, nl - pos);
        pos = nl + 1;
        // Once a folder is known, a line is parsed only if its bytes hold a title key, or the
        // exact "type":"user" and no "tool_use_id". The test runs on raw bytes, so {"type":
        // "user"} with a space is dropped although it is valid JSON. A title key lets a line
        // through even when it is also a tool result.
        if (e.cwd && !has(line, "\"custom-title\"") && !has(line, "\"ai-title\"") &&
            !(has(line, "\"type\":\"user\"") && !has(line, "\"tool_use_id\"")))
            continue;
        // The position has already moved past this line, so a line that cannot be parsed is
        // skipped for good and does not hold back the offset.
        auto v = json::parse(line);
        if (!v || !v->is_object()) continue;
        const json::Value& o = *v;
        // The folder may come from a line of any type, even one without a type, and the first text
        // value stays. It also switches the screening on for the lines after it.
        if (!e.cwd && o.contains("cwd") && o["cwd"].is_string()) e.cwd = o["cwd"].get<std::string>();
        if (!o.contains("type") || !o["type"].is_string()) continue;
        const std::string type = o["type"].get<std::string>();
        // A value that is not text leaves the title alone, while a blank one clears it. Mixing the
        // two up would either wipe titles on odd lines or keep a title the user removed.
        const auto title = [&](std::optional<std::string>& t, const char* key) {
            if (!o.contains(key) || !o[key].is_string()) return;
            const std::string_view s = text::trim(o[key].get_ref<const std::string&>());
            t = s.empty() ? std::nullopt : std::optional<std::string>(s);
        };
        if (type == "ai-title") title(e.ai_title, "aiTitle");
        if (type == "custom-title") title(e.custom_title, "customTitle");
        if (type != "user") continue;
        // Just the JSON value true counts. A text such as "yes" leaves the line an ordinary
        // prompt.
        const auto yes = [&](const char* key) { return o.contains(key) && o[key].is_boolean() && o[key].get<bool>(); };
        if (yes("isSidechain") || yes("isMeta")) continue;
        if (!o.contains("message") || !o["message"].is_object() || !o["message"].contains("content")) continue;
        const json::Value& content = o["message"]["content"];
        std::string prompt;
        if (content.is_string()) {
            prompt = content.get<std::string>();
        } else if (content.is_array()) {
            std::vector<std::string> parts;
            for (const auto& b : content) {
                if (b.is_object() && b.contains("type") && b["type"] == "text" && b.contains("text") &&
                    b["text"].is_string())
                    parts.push_back(b["text"].get<std::string>());
            }
            for (std::size_t i = 0; i < parts.size(); ++i) prompt += (i ? "\n" : "") + parts[i];
        } else {
            continue;
        }
        const std::string_view t = text::trim(prompt);
        // A prompt that starts with a tag, such as a <command-name> line, is not something the
        // user typed as a question. The test comes after trimming, so leading spaces do not hide
        // the tag.
        if (t.empty() || t.front() == '<') continue;
        // Set once and then kept, while the prompts below go on growing and are cut in the middle.
        // The first prompt therefore survives however long the transcript gets.
        if (!e.first_prompt) e.first_prompt = truncate_chars(t, kFirstPromptChars);
        append_prompt(e.prompts, t);
    }
    e.offset = end + 1;
    return e;
}

// A transcript of every kind of line the rules tell apart, in a shuffled
// order: prompts (some non-ASCII, some long), tool results, replies, titles,
// meta and side-chain lines, lines the byte screening keeps out although
// they hold a prompt, malformed lines, lines of megabytes, and at the start
// lines without a folder. No line ends the file unfinished.
std::string mixed_transcript(std::uint64_t seed, std::size_t lines) {
    std::uint64_t x = seed;
    // A small xorshift generator, so a seed gives the same transcript on any machine. The seed
    // must not be 0, which would stay 0 forever. Adding or removing a single call changes all
    // lines after it, and the tests that assert a megabyte line or a reached cap depend on what
    // comes out.
    const auto next = [&] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    const auto words = [&](std::size_t n) {
        static const char* const w[] = {"fix",  "the",     "größe", "日本語", "timeout",
                                        "café", "emoji 🚀", "build", "<tag>"};
        std::string s;
        // The 9 is the length of the word table and has to change with it. A text that happens to
        // begin with "<tag>" is ignored as a prompt, so that rule gets exercised too.
        for (std::size_t i = 0; i < n; ++i) s += std::string(i ? " " : "") + w[next() % 9];
        return s;
    };
    // None of these gives a folder: the 5 in the fourth line is not text. The screening is
    // therefore still off, and the prompt with spaces around the colon counts here although it
    // would be dropped further down.
    std::string out = line(R"({"type":"summary","summary":"before any folder"})") +
                      line(R"({"type":"user","message":{"content":"a prompt before the folder"}})") +
                      line(R"({"type":"ai-title","aiTitle":"early"})") + line(R"({"cwd":5,"type":"user"})") +
                      line(R"({"type" : "user","message":{"content":"unscreened, yet read: no folder yet"}})");
    for (std::size_t i = 0; i < lines; ++i) {
        // The folder differs from line to line, so a reader that takes any but the first one met
        // in file order gives a different entry. With threads, a later piece could otherwise win
        // unnoticed.
        const std::string cwd = i < 3 ? "" : R"("cwd":"/w/)" + std::to_string(i) + R"(",)";
        switch (next() % 16) {
            case 0:
            case 1:
                out += user("  " + words(1 + next() % 30) + "\n", "/w/" + std::to_string(i));
                break;
            case 2:
                out += user(words(2'000 + next() % 3'000));  // prompts past the cap
                break;
            case 3:
            case 4:
                out +=
                    line(R"({)" + cwd +
                         R"("type":"user","message":{"content":[{"tool_use_id":"t","type":"tool_result","content":")" +
                         std::string(next() % 20'000, 'r') + R"("}]}})");
                break;
            case 5:
                out += line(R"({)" + cwd + R"("type":"assistant","message":{"content":[{"type":"text","text":")" +
                            words(next() % 200) + R"("}]}})");
                break;
            // Roughly one title in three is blank and clears the earlier one. For the custom
            // titles of the next case that share is null, which changes nothing, so the order in
            // which title lines take effect shows in the result.
            case 6:
                // The leading :: picks the helper of this file. Without it, an argument of type
                // std::string would also bring in std::quoted where that is declared.
                out += line(std::string(R"({"type":"ai-title","aiTitle":)") +
                            (next() % 3 ? ::quoted(words(3)) : "\"  \"") + "}");
                break;
            case 7:
                out += line(std::string(R"({"type":"custom-title","customTitle":)") +
                            (next() % 3 ? ::quoted(" " + words(2)) : "null") + "}");
                break;
            case 8:
                out += line(R"({"type":"user","isMeta":true,"message":{"content":"meta"}})") +
                       line(R"({"type":"user","isSidechain":true,"message":{"content":"side"}})");
                break;
            case 9:  // hold a prompt, but the screening keeps them out once a folder is known
                // In the second line the quotes inside the prompt are escaped, so the bytes there
                // read "tool_use_id\" and do not match the needle. The real key at the end is what
                // keeps the line out.
                out += line(R"({)" + cwd + R"("type": "user","message":{"content":"spaced type"}})") +
                       line(R"({"type":"user","message":{"content":"mentions \"tool_use_id\" keys","tool_use_id":1}})");
                break;
            case 10:  // malformed, holding what the screening looks for
                // The last of these is well formed, and its prompt has to be kept: a number too
                // large for 64 bits must not cost the line.
                out +=
                    line(R"({"type":"user","message":{"content":"cut off)") + line(R"(["type","user"])") +
                    line(R"({"type":"custom-title","customTitle":"x",})") + line("") +
                    line(
                        R"({"type":"user","n":99999999999999999999999,"message":{"content":"a number past 64 bits"}})");
                break;
            case 11:  // a line longer than a read chunk
                // These lines are rare, about one in 768, because each adds over a megabyte. The
                // caller that needs one asserts that its seeds produce it.
                if (next() % 48 == 0)
                    out += line(R"({"type":"user","message":{"content":")" +
                                std::string(1'100'000 + next() % 100'000, 'L') + R"( end"}})");
                break;
            case 12:
                out += line(
                    R"({"type":"user","message":{"content":[{"type":"text","text":"one "},{"type":"image"},{"type":"text","text":")" +
                    words(4) + R"("}]}})");
                break;
            default:
                out += line(R"({)" + cwd + R"("type":"progress","data":")" + words(next() % 50) + R"("})");
        }
    }
    return out;
}

}  // namespace

// Split over threads in pieces of any size, or read by one thread, the reader
// gives the entry the line rules give one line at a time, from the start and
// from an offset, for a fresh entry and one that has a folder already.
TEST(HistoryTranscript, ReadersAgreeWithTheLineRulesHoweverTheFileIsSplit) {
    for (std::uint64_t seed : {7u, 1234u}) {
        // The last line has its opening bytes but no line feed. No reader may take a prompt from
        // it or count it in the offset, whichever piece it falls into.
        const std::string body = mixed_transcript(seed, 3'000) + R"({"type":"user","message":{"content":"unfinished)";
        ASSERT_GT(body.size(), std::size_t{2} << 20);
        ASSERT_NE(body.find(std::string(1 << 20, 'L')), std::string::npos) << "a line is longer than a chunk";
        const Entry want = read_line_by_line(body);
        ASSERT_TRUE(want.cwd.has_value());
        ASSERT_TRUE(want.ai_title.has_value() || want.custom_title.has_value());
        ASSERT_GT(want.prompts.size(), 16'000u) << "the cap is reached";

        MemoryDisk disk;
        disk.add_file("/t/s.jsonl", body);
        struct Split {
            unsigned threads;
            std::uint64_t piece;
        } splits[] = {{1, 0}, {2, 262'144}, {3, 4'096}, {4, 65'537}, {8, 1'000'003}, {8, 4'096}, {2, 3'000'000}};
        // The piece sizes are chosen to cut lines in awkward places. At 4,096 bytes a line of
        // 1,100,000 spans more than 260 pieces, so many pieces hold no line start at all, while
        // odd sizes such as 65,537 put the cuts at shifting places within lines.
        for (const auto& s : splits) {
            SCOPED_TRACE(::testing::Message()
                         << "seed " << seed << ", " << s.threads << " threads, pieces of " << s.piece);
            Entry e;
            e.id = "s";
            ASSERT_TRUE(parse_transcript_for_history(disk, e, "/t/s.jsonl", body.size(), s.threads, s.piece));
            EXPECT_EQ(e, want);

            // Read on from a line in the middle: the same as reading all.
            Entry half;
            half.id = "s";
            // The byte after a line feed, so the first call ends exactly on a finished line and
            // its offset must equal mid. The second call then starts with a folder, titles and
            // perhaps capped prompts already in the entry, and has to add to them without starting
            // over.
            const std::size_t mid = body.find('\n', body.size() / 2) + 1;
            ASSERT_TRUE(parse_transcript_for_history(disk, half, "/t/s.jsonl", mid, s.threads, s.piece));
            EXPECT_EQ(half.offset, mid);
            ASSERT_TRUE(parse_transcript_for_history(disk, half, "/t/s.jsonl", body.size(), s.threads, s.piece));
            EXPECT_EQ(half, want);
        }
    }
}

// A refresh that reads a large transcript in pieces on 1, 2 or 8 threads
// builds the index the line rules give, and reads on from it the same way
// once the transcript grows; small transcripts beside it are read whole.
TEST(HistoryIndexRefresh, SplitReadingBuildsTheSameIndexForAnyThreadCount) {
    // The last line breaks off inside the word "tail", and the text in more begins with the
    // missing letter. The prompt is right only if the refresh left the broken line unread and
    // later reads it again from its start.
    const std::string big = mixed_transcript(99, 1'500) + R"({"type":"user","cwd":"/late","message":{"content":"tai)";
    const std::string more = R"(l"}})"
                             "\n" +
                             mixed_transcript(3, 300) + user("the newest prompt");
    const std::map<std::string, std::string> files = {
        {"p/big.jsonl", big},
        {"p/small.jsonl", user("a small one", "/small")},
        {"q/other.jsonl", mixed_transcript(5, 200)},
    };
    // The fields the reader does not fill come from the refresh: the id is the file name without
    // its extension, the path is the full key, and the time is the rig's default of 1,000.
    const auto want = [](const std::string& rel, const std::string& body) {
        Entry e = read_line_by_line(body);
        e.id = fs::path(rel).stem().string();
        e.path = (kProjects / rel).string();
        e.mtime_ms = 1'000;
        return e;
    };
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        HistoryRig rig;
        rig.env.threads = threads;
        rig.env.split_bytes = 256 << 10;
        rig.env.piece_bytes = 100'003;
        for (const auto& [rel, body] : files) rig.transcript(rel, body);
        rig.search("");
        for (const auto& [rel, body] : files) EXPECT_EQ(rig.entry(rel), want(rel, body)) << rel;

        // Written with the same time as before, so the larger size is the only sign by which the
        // refresh can notice the growth.
        rig.transcript("p/big.jsonl", big + more);
        rig.search("");
        EXPECT_EQ(rig.entry("p/big.jsonl"), want("p/big.jsonl", big + more));
        EXPECT_TRUE(rig.stored_equals_memory());
    }
}

TEST(HistoryTranscript, TruncateChars) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"  a \n\t b  ", 10, "a b"},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcde\u2026"},
        {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
        {"a\u2003b", 5, "a b"},  // Unicode white space
        {"", 5, ""},
    };
    // The limit counts characters, not bytes, and the ellipsis is one of them: "abcdefg" at 6
    // keeps five letters, and four "é" at 3 keep two. A text that fits exactly is left without a
    // mark.
    for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.in, c.limit), c.out) << c.in;
}

TEST(HistoryIndexRefresh, ReadsIncrementallyAndSavesOnlyChanges) {
    HistoryRig rig;
    const std::string first = user("first prompt");
    rig.transcript("p/s1.jsonl", first + R"({"type":"user","message":{"content":"half)", 500);
    EXPECT_TRUE(rig.search("prompt").size() == 1);
    auto e = rig.entry("p/s1.jsonl");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->offset, first.size()) << "an unfinished line is not consumed";
    EXPECT_EQ(e->mtime_ms, 500u);
    ASSERT_TRUE(rig.saved());
    EXPECT_TRUE(rig.stored_equals_memory());

    // The unfinished line is looked at again, but nothing changed, so the
    // index is not written.
    auto opens = rig.disk->open_count();
    auto writes = rig.disk->write_count();
    // The entry's offset is still smaller than the file, which is why the file is opened at all.
    // The count of one open also shows that the index file is not loaded a second time.
    EXPECT_EQ(rig.search("prompt").size(), 1u);
    EXPECT_EQ(rig.disk->open_count(), opens + 1);
    EXPECT_EQ(rig.disk->write_count(), writes);

    // The line completed: read from the offset, once.
    rig.disk->append(kProjects / "p/s1.jsonl", " done\"}}\n", 600);
    // Read after the transcript was extended, so the difference below comes from the refresh
    // alone.
    writes = rig.disk->write_count();
    (void)rig.search("x");
    EXPECT_EQ(rig.entry("p/s1.jsonl")->prompts, "first prompt\nhalf done");
    EXPECT_EQ(rig.disk->write_count(), writes + 1);
    EXPECT_TRUE(rig.stored_equals_memory());

    // Nothing changed: nothing is opened and nothing is written.
    writes = rig.disk->write_count();
    opens = rig.disk->open_count();
    (void)rig.search("x");
    EXPECT_EQ(rig.disk->open_count(), opens);
    EXPECT_EQ(rig.disk->write_count(), writes);

    // A changed time alone: not opened, the time taken, the index saved.
    rig.disk->set_mtime_ms(kProjects / "p/s1.jsonl", 700);
    const auto opens2 = rig.disk->open_count();
    (void)rig.search("x");
    EXPECT_EQ(rig.disk->open_count(), opens2);
    EXPECT_EQ(rig.entry("p/s1.jsonl")->mtime_ms, 700u);
    // The count is from before the previous step, which wrote nothing, so the one extra write
    // belongs to this refresh. The new time has to be saved, or each later run would find it
    // changed again.
    EXPECT_EQ(rig.disk->write_count(), writes + 1);
    EXPECT_TRUE(rig.stored_equals_memory());

    // Rewritten shorter: the entry starts over.
    rig.transcript("p/s1.jsonl", user("new start", "/other"), 800);
    (void)rig.search("x");
    // The file is now shorter than the stored offset, so reading on is impossible. The folder
    // shows that the old entry was dropped: the first folder stays for good within an entry, so
    // "/other" could not have replaced "/home/me/proj".
    e = rig.entry("p/s1.jsonl");
    EXPECT_EQ(e->cwd, "/other");
    EXPECT_EQ(e->prompts, "new start");
    EXPECT_EQ(e->first_prompt, "new start");
    EXPECT_TRUE(rig.stored_equals_memory());
}

// A transcript that another, larger file takes the place of, or that is
// written over in place, after a refresh read it: the next refresh indexes it
// again from its start (a search finds its first prompt), not only from where
// the old file ended. Its same lines with more after them go on from there.
TEST(HistoryIndexRefresh, AFileReplacedByALargerOneIsIndexedAgain) {
    // A larger size by itself looks like growth. Reading on from the old offset would start
    // somewhere inside the other transcript and miss "bravo one", so the refresh has to find out
    // whether the part it has read is still the same.
    const std::string before = user("alpha one") + user("alpha two");
    const std::string other = user("bravo one", "/other") + user("charlie two") + user("delta three");
    struct Case {
        const char* what;
        bool in_place;
        std::string after;
        std::string prompts;
    };
    const Case cases[] = {
        {"another file moved over it", false, other, "bravo one\ncharlie two\ndelta three"},
        {"written over in place", true, other, "bravo one\ncharlie two\ndelta three"},
        {"the same lines and more", false, before + user("echo three"), "alpha one\nalpha two\necho three"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HistoryRig rig;
        rig.transcript("p/s.jsonl", before, 500);
        EXPECT_EQ(rig.search("alpha").size(), 1u);
        ASSERT_GT(c.after.size(), before.size());
        // The two ways differ in what a refresh can see: a rename puts another file at the name,
        // while a rewrite keeps the file and changes its bytes. Both must lead to a new start.
        if (c.in_place) {
            rig.disk->rewrite(kProjects / "p/s.jsonl", c.after, 600);
        } else {
            rig.transcript("p/s.jsonl.part", c.after, 600);
            ASSERT_TRUE(rig.disk->rename(kProjects / "p/s.jsonl.part", kProjects / "p/s.jsonl"));
        }
        (void)rig.search("x");
        auto e = rig.entry("p/s.jsonl");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->prompts, c.prompts);
        EXPECT_EQ(e->offset, c.after.size());
        EXPECT_TRUE(rig.stored_equals_memory());
    }
}

TEST(HistoryIndexRefresh, TranscriptWithoutAnyLineFeed) {
    HistoryRig rig;
    rig.transcript("p/s.jsonl", R"({"type":"user","cwd":"/w","message":{"content":"x"}})", 900);
    // The line is complete JSON, but without a line feed it counts as unfinished. The entry exists
    // with its time and an offset of 0, has no prompt or title, and so cannot be a hit.
    EXPECT_TRUE(rig.search("x").empty());
    auto e = rig.entry("p/s.jsonl");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->offset, 0u);
    EXPECT_EQ(e->mtime_ms, 900u);
    EXPECT_TRUE(rig.saved());
}

TEST(HistoryIndexRefresh, WhichFilesAreIndexed) {
    HistoryRig rig;
    rig.transcript("p/a.jsonl", user("alpha"));
    rig.transcript("p/B.JSONL", user("alpha"));
    rig.transcript("p/sub/c.jsonl", user("alpha"));  // subagent transcripts are not indexed
    rig.transcript("top.jsonl", user("alpha"));      // not in a project folder
    rig.transcript("p/\xFF\xFE.jsonl", user("alpha"));
    rig.disk->add_symlink(kProjects / "p/link.jsonl");
    rig.disk->add_symlink(kProjects / "linked-project");
    rig.transcript("q/d.jsonl", user("alpha"));
    rig.transcript("q/broken.jsonl", user("alpha"));
    rig.disk->fail(MemoryDisk::Op::open, kProjects / "q/broken.jsonl", std::errc::io_error);

    const auto hits = rig.search("alpha");
    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(h.id);
    std::sort(ids.begin(), ids.end());
    // The others fall out for one reason each: the extension in capitals, a folder too deep, no
    // project folder, a name that is not UTF-8, and links. The broken transcript has an entry but
    // nothing to match.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(rig.entry_count(), 3u) << "an unreadable transcript keeps an empty entry, tried again later";

    rig.disk->clear_failures();
    // Size and time of the broken transcript are as before. It is read now because its entry still
    // has offset 0, short of the file's end, and a failed read did not mark it as done.
    EXPECT_EQ(rig.search("alpha").size(), 3u);

    // A project folder that cannot be listed loses its entries; the
    // transcripts folder that cannot be listed changes nothing.
    rig.disk->fail(MemoryDisk::Op::list, kProjects / "q", std::errc::permission_denied);
    // Both entries of q go, so only p/a.jsonl is left.
    EXPECT_EQ(rig.search("alpha").size(), 1u);
    rig.disk->fail(MemoryDisk::Op::list, kProjects, std::errc::permission_denied);
    (void)rig.disk->remove(kProjects / "p/a.jsonl");
    // The deleted transcript is still found, because a failed listing of the whole folder must not
    // be taken for an empty one. Otherwise a moment's error would wipe the index and force all
    // transcripts to be read again.
    EXPECT_EQ(rig.search("alpha").size(), 1u);
    rig.disk->clear_failures();
    EXPECT_EQ(rig.search("alpha").size(), 2u) << "a deleted transcript leaves at the next refresh";
    EXPECT_EQ(rig.entry_count(), 2u);
}

TEST(HistoryIndexFile, FormatAndRoundTrip) {
    HistoryRig rig;
    rig.transcript("p/s.jsonl",
                   user("say \"hi\"\n\tthen \u00e9", "C:\\w") + line(R"({"type":"ai-title","aiTitle":"Greeting"})"),
                   1'234);
    rig.transcript("p/t.jsonl", line(R"({"type":"summary"})"), 0);
    (void)rig.search("hi");
    const auto text = rig.saved();
    ASSERT_TRUE(text);
    // Both transcripts end in a line feed, so a stored offset equals the file's size. For the
    // second one that is 18 bytes of JSON and the line feed, the 19 expected below.
    const std::string size = std::to_string(rig.disk->contents(kProjects / "p/s.jsonl")->size());
    // The text is compared byte for byte, with the order of the keys and the nulls for missing
    // values. The search text is not part of it, so a loading run has to build that again from the
    // fields.
    EXPECT_EQ(*text,
              "{\"entries\":{\"/claude/projects/p/s.jsonl\":{\"id\":\"s\",\"path\":\"/claude/projects/p/s.jsonl\","
              "\"cwd\":\"C:\\\\w\",\"customTitle\":null,\"aiTitle\":\"Greeting\","
              "\"firstPrompt\":\"say \\\"hi\\\" then \u00e9\",\"prompts\":\"say \\\"hi\\\"\\n\\tthen \u00e9\","
              "\"mtimeMs\":1234,\"offset\":" +
                  size +
                  "},\"/claude/projects/p/t.jsonl\":{\"id\":\"t\",\"path\":\"/claude/projects/p/t.jsonl\",\"cwd\":null,"
                  "\"customTitle\":null,\"aiTitle\":null,\"firstPrompt\":null,\"prompts\":\"\",\"mtimeMs\":0,"
                  "\"offset\":19}}}");
    auto parsed = parse_history_index(*text);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ(parsed->at("/claude/projects/p/s.jsonl").entry, *rig.entry("p/s.jsonl"));
}

// One bad entry discards the whole file, since the index can be rebuilt from the transcripts while
// a half-understood entry would stay wrong. Missing keys with an empty default and unknown keys
// are accepted. A null is fine for the folder but not for the prompts, and 2.0 is refused as an
// offset although its value is whole.
TEST(HistoryIndexFile, ReadingRules) {
    const std::string good = R"({"id":"s","path":"/p/s.jsonl","mtimeMs":1,"offset":2})";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::size_t> entries;  // none: the file is discarded
    } cases[] = {
        {"minimal entry, white space around", " {\"entries\":{\"/p/s.jsonl\":" + good + "}}\n ", 1},
        {"no entries key", R"({"other":1})", 0},
        {"unknown keys at both levels",
         R"({"v":2,"entries":{"/p/s.jsonl":{"id":"s","path":"/p/s.jsonl","mtimeMs":1,"offset":2,"x":[],"cwd":null,"prompts":"p"}}})",
         1},
        {"missing offset", R"({"entries":{"/p/s.jsonl":{"id":"s","path":"/p/s.jsonl","mtimeMs":1}}})", std::nullopt},
        {"negative time", R"({"entries":{"/p/s.jsonl":{"id":"s","path":"/p","mtimeMs":-1,"offset":2}}})", std::nullopt},
        {"fractional offset", R"({"entries":{"/p/s.jsonl":{"id":"s","path":"/p","mtimeMs":1,"offset":2.0}}})",
         std::nullopt},
        {"prompts null", R"({"entries":{"/p/s.jsonl":{"id":"s","path":"/p","mtimeMs":1,"offset":2,"prompts":null}}})",
         std::nullopt},
        {"cwd a number", R"({"entries":{"/p/s.jsonl":{"id":"s","path":"/p","mtimeMs":1,"offset":2,"cwd":5}}})",
         std::nullopt},
        {"entries an array", R"({"entries":[]})", std::nullopt},
        {"trailing text", "{\"entries\":{}} x", std::nullopt},
        {"not UTF-8", "{\"entries\":{\"\xFF\":" + good + "}}", std::nullopt},
        {"not JSON", "{\"entries\":", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_history_index(c.text);
        ASSERT_EQ(got.has_value(), c.entries.has_value());
        if (got) {
            EXPECT_EQ(got->size(), *c.entries);
        }
    }
}

TEST(HistoryIndexFile, LoadedOnceAndRebuiltWhenCorrupt) {
    HistoryRig rig;
    rig.transcript("p/s.jsonl", user("alpha"), 5);
    rig.disk->add_file(kIndexFile, "{corrupt");
    // The hit comes from the transcript itself, since the file gave no entries. A corrupt index
    // costs time but no result and no error.
    EXPECT_EQ(rig.search("alpha").size(), 1u);
    auto rebuilt = parse_history_index(*rig.saved());
    ASSERT_TRUE(rebuilt) << "the corrupt file was replaced";
    EXPECT_EQ(rebuilt->size(), 1u);

    // A loaded index is trusted for the rest of the run: a stored entry whose
    // size and time match is never read again, even if its file changed
    // behind its back with the same size and time.
    HistoryRig warm;
    const std::string body = user("beta");
    warm.transcript("p/s.jsonl", body, 5);
    Entry stored;
    stored.id = "s";
    stored.path = (kProjects / "p/s.jsonl").string();
    // The stored text says "gamma" while the transcript says "beta". A hit for "gamma" is
    // therefore proof that the entry came from the index file and that the transcript was not
    // read.
    stored.first_prompt = "gamma";
    stored.prompts = "gamma";
    stored.mtime_ms = 5;
    // Size and time must both match the file on the disk. With any other offset the refresh would
    // have something to read, and the opens counted below would be more than two.
    stored.offset = body.size();
    HistoryEntries entries;
    entries[stored.path].entry = stored;
    warm.disk->add_file(kIndexFile, serialize_history_index(entries));
    EXPECT_EQ(warm.search("gamma").size(), 1u);
    // The journal does not exist here, but the attempt to open it counts.
    EXPECT_EQ(warm.disk->open_count(), 2u) << "the index file and its journal only";
    warm.disk->add_file(kIndexFile, "{}");  // not read again
    EXPECT_EQ(warm.search("gamma").size(), 1u);
    EXPECT_EQ(warm.disk->open_count(), 2u);
}

TEST(HistoryIndexFile, FailedSaveIsRetried) {
    HistoryRig rig;
    rig.transcript("p/s.jsonl", user("alpha"));
    rig.disk->fail(MemoryDisk::Op::replace, kIndexFile, std::errc::no_space_on_device);
    EXPECT_EQ(rig.search("alpha").size(), 1u) << "a failed save does not fail the search";
    EXPECT_FALSE(rig.saved());
    // No transcript changes between the two refreshes. The second one writes just because the
    // first remembered that its save had failed.
    rig.disk->clear_failures();
    (void)rig.search("");
    EXPECT_TRUE(rig.saved()) << "still dirty, saved by the next refresh";
}

TEST(HistoryIndexRefresh, NoClaudeFolderTouchesNothing) {
    HistoryRig rig;
    rig.env.claude_dir = [] { return std::optional<fs::path>(); };
    EXPECT_TRUE(rig.search("x").empty());
    // Not even an empty index is set up, so a Claude folder that appears later still gets a proper
    // first load.
    EXPECT_TRUE(rig.ctx.ctx->history->visit([](const HistoryIndex* h) { return h == nullptr; }));
    EXPECT_EQ(rig.disk->open_count(), 0u);
}

// The lock `history` is free while transcripts are read and while the index
// is written, so a jump that looks an entry up never waits for a refresh.
TEST(HistoryIndexRefresh, HistoryLockIsFreeWhileReadingAndSaving) {
    // Forwards to an in-memory disk and calls `on_io` before each transcript
    // read and each write.
    class WatchedDisk final : public disk::DiskInterface {
    public:
        MemoryDisk inner;
        std::function<void()> on_io;
        Result<std::vector<disk::EntryInfo>, std::error_code> list(const fs::path& d) const override {
            return inner.list(d);
        }
        Result<disk::EntryInfo, std::error_code> stat(const fs::path& p) const override { return inner.stat(p); }
        Result<std::unique_ptr<disk::ReadableFile>, std::error_code> open_read(const fs::path& p) const override {
            // Transcripts alone are watched on reading. The index file and its journal are opened
            // too, and counting them would upset the total expected at the end.
            if (on_io && p.extension() == ".jsonl") on_io();
            return inner.open_read(p);
        }
        Result<void, std::error_code> remove(const fs::path& p) override { return inner.remove(p); }
        Result<void, std::error_code> rename(const fs::path& f, const fs::path& t) override {
            return inner.rename(f, t);
        }
        Result<void, std::error_code> replace(const fs::path& t, std::string_view b) override {
            if (on_io) on_io();
            return inner.replace(t, b);
        }
        Result<void, std::error_code> make_dirs(const fs::path& d) override { return inner.make_dirs(d); }
    };
    HistoryRig rig;
    auto disk = std::make_shared<WatchedDisk>();
    // Only the disk is exchanged. A first build writes the whole index with replace, which goes
    // through the watched disk, so the rig's own append is not needed here.
    rig.env.disk = disk;
    for (int i = 0; i < 4; ++i)
        disk->inner.add_file(kProjects / "p" / ("s" + std::to_string(i) + ".jsonl"), user("alpha"), 1);
    auto ctx = rig.ctx.ctx;
    int checks = 0;
    disk->on_io = [&] {
        // The lock is tried from another thread, since the thread in this callback is the one that
        // would be holding it. The time limit turns a held lock into a failed expectation.
        auto taken = std::async(std::launch::async,
                                [ctx] { return ctx->history->visit([](const HistoryIndex*) { return true; }); });
        EXPECT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        ++checks;
    };
    // The callback runs on whichever thread reads, and checks is a plain int without a lock. A
    // single reading thread keeps the count exact.
    rig.env.threads = 1;
    EXPECT_EQ(rig.search("alpha").size(), 4u);
    EXPECT_EQ(checks, 5) << "four reads and one save";
}

namespace {

const fs::path kJournalFile = "/data/history-index.journal";

// Spreads the transcripts over three project folders: 4 gives "p1/s4.jsonl". Literal keys in the
// tests below rely on this form.
std::string session_file(int i) { return "p" + std::to_string(i % 3) + "/s" + std::to_string(i) + ".jsonl"; }

// Twelve transcripts indexed and saved once, as a run leaves them.
void lay_out_twelve(HistoryRig& rig) {
    // Times from 100 to 111, so the changes made later, at 500 and above, are newer than all of
    // these. The twelve hits stay under the limit of 40 that a search returns.
    for (int i = 0; i < 12; ++i) rig.transcript(session_file(i), user("prompt number " + std::to_string(i)), 100 + i);
    ASSERT_EQ(rig.search("prompt").size(), 12u);
}

}  // namespace

TEST(HistoryIndexJournal, ARefreshWritesOnlyWhatChanged) {
    HistoryRig rig;
    lay_out_twelve(rig);
    const auto snapshot = rig.saved();
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(rig.disk->exists(kJournalFile)) << "a first build writes the whole index once";

    // One transcript grows, one is deleted, one is new: the index file stays
    // as it was and the journal holds three records after its header.
    rig.disk->append(kProjects / session_file(4), user("a later prompt"), 500);
    (void)rig.disk->remove(kProjects / session_file(7));
    rig.transcript("p0/new.jsonl", user("brand new"), 600);
    (void)rig.search("x");
    EXPECT_EQ(rig.saved(), snapshot);
    auto journal = rig.disk->contents(kJournalFile);
    ASSERT_TRUE(journal);
    // One line feed for the header and one for each of the three records. The deletion is a record
    // as well; without it the next run would bring the deleted entry back from the index file.
    EXPECT_EQ(std::count(journal->begin(), journal->end(), '\n'), 4);
    // The header is made from the text of the index file, which ties the journal to exactly that
    // file. If the file is rewritten, the old journal no longer fits and its records are not
    // applied.
    EXPECT_TRUE(journal->starts_with(history_journal_header(*snapshot)));
    EXPECT_TRUE(rig.stored_equals_memory());

    // The next change is appended: the journal grows by one record only.
    const std::string earlier = *journal;
    const std::size_t before = earlier.size();
    rig.disk->append(kProjects / session_file(2), user("second thought"), 700);
    (void)rig.search("x");
    journal = rig.disk->contents(kJournalFile);
    EXPECT_TRUE(journal->starts_with(earlier));
    // Together with the unchanged beginning checked above, this shows a true append: the earlier
    // records were not written again, and the cost of a save depends on the change and not on the
    // size of the index.
    EXPECT_EQ(std::count(journal->begin() + static_cast<std::ptrdiff_t>(before), journal->end(), '\n'), 1);
    EXPECT_LT(journal->size() - before, 400u);
    EXPECT_EQ(rig.saved(), snapshot);
    EXPECT_TRUE(rig.stored_equals_memory());

    // A new run loads the file and its journal, and opens no transcript.
    const auto held = rig.memory();
    HistoryRig next;
    next.share_disk_of(rig);
    const auto opens = rig.disk->open_count();
    EXPECT_EQ(next.search("thought").size(), 1u);
    // With twelve transcripts on the disk, two opens mean that the loaded offsets and times, those
    // from the journal included, matched all files.
    EXPECT_EQ(rig.disk->open_count(), opens + 2) << "the index file and the journal";
    const auto loaded = next.memory();
    ASSERT_EQ(loaded.size(), held.size());
    for (const auto& [key, ie] : held) {
        ASSERT_TRUE(loaded.count(key)) << key;
        EXPECT_EQ(loaded.at(key).entry, ie.entry) << key;
        // The search text is not stored, so this checks that loading builds the same text as
        // reading the transcript did. A difference would make a search answer differently after a
        // restart.
        EXPECT_EQ(loaded.at(key).lower, ie.lower) << key;
    }
}

// What a crash can leave behind, and a run that meets it afterwards: the
// index it loads, brought up to date from the transcripts, equals the one the
// crashed run held.
TEST(HistoryIndexJournal, CrashLeftoversLoseNothing) {
    struct Case {
        const char* name;
        std::function<void(HistoryRig&)> crash;
        // The cost of recovery. A torn record or a half-done compaction costs nothing, because the
        // held state is complete in the files even so; lost journal records cost one read for each
        // transcript they concerned.
        std::size_t transcripts_read;  // by the refresh after the reload
    } cases[] = {
        {"a record torn in the middle",
         [](HistoryRig& rig) {
             (void)rig.disk->append_file(kJournalFile, R"({"key":"/claude/projects/p1/s1.jsonl","ent)");
         },
         0},
        {"a record torn just before its line feed",
         [](HistoryRig& rig) {
             auto records = history_journal_records(rig.memory(), {(kProjects / session_file(5)).string()});
             // Takes off the final line feed. The JSON before it is complete, but a record without
             // its line feed is unfinished. It repeats the state already stored for that
             // transcript, so dropping it loses nothing.
             records.pop_back();
             (void)rig.disk->append_file(kJournalFile, records);
         },
         0},
        {"a compaction that wrote the index file but did not restart the journal",
         [](HistoryRig& rig) { (void)rig.disk->replace(kIndexFile, serialize_history_index(rig.memory())); }, 0},
        {"the index file rewritten by a copy that keeps no journal",
         [](HistoryRig& rig) {
             // The entries as they stood before the journal's changes.
             auto older = parse_history_index(*rig.saved());
             ASSERT_TRUE(older);
             // The file now lacks session 3 and has sessions 1 and 5 as they were before they
             // grew. Its text is different too, so the journal's header does not fit it and the
             // growth has to come from the transcripts.
             older->erase((kProjects / session_file(3)).string());
             (void)rig.disk->replace(kIndexFile, serialize_history_index(*older));
         },
         // The two grown transcripts are read on from their stored offsets,
         // and the one missing from the older file from its start.
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryRig rig;
        lay_out_twelve(rig);
        rig.disk->append(kProjects / session_file(1), user("more words"), 500);
        rig.disk->append(kProjects / session_file(5), user("other words"), 510);
        (void)rig.search("x");
        ASSERT_TRUE(rig.disk->exists(kJournalFile));
        const auto held = rig.memory();
        c.crash(rig);

        HistoryRig next;
        next.share_disk_of(rig);
        const auto opens = rig.disk->open_count();
        (void)next.search("words");
        // The 2 are the index file and the journal, which is opened even when its header turns out
        // not to match.
        EXPECT_EQ(rig.disk->open_count() - opens, 2 + c.transcripts_read);
        auto loaded = next.memory();
        ASSERT_EQ(loaded.size(), held.size());
        for (const auto& [key, ie] : held) {
            ASSERT_TRUE(loaded.count(key)) << key;
            EXPECT_EQ(loaded.at(key).entry, ie.entry) << key;
        }

        // The next change is saved so that a third run loads it too, torn
        // journal or not.
        rig.disk->append(kProjects / session_file(9), user("after the crash"), 900);
        (void)next.search("x");
        // A record appended straight behind torn bytes would share a line with them and be lost
        // with them at the next load. The entries compared here are read from the files again, so
        // such a loss would show.
        EXPECT_TRUE(next.stored_equals_memory());
        EXPECT_EQ(
            load_history_files(*rig.disk, "/data").entries.at((kProjects / session_file(9)).string()).entry.prompts,
            "prompt number 9\nafter the crash");
    }
}

TEST(HistoryIndexJournal, CompactedOnceItOutgrowsTheIndexFile) {
    HistoryRig rig;
    rig.env.journal_compact_bytes = 1;  // the index file's own size decides
    lay_out_twelve(rig);
    const std::size_t snapshot = rig.saved()->size();
    int compactions = 0;
    std::string last = *rig.saved();
    for (int round = 0; round < 40; ++round) {
        rig.disk->append(kProjects / session_file(round % 12), user("round " + std::to_string(round)), 1'000 + round);
        (void)rig.search("x");
        // The index file changes only when the journal is folded into it, so a new text counts as
        // one compaction.
        if (*rig.saved() != last) {
            ++compactions;
            last = *rig.saved();
        }
        const auto journal = rig.disk->contents(kJournalFile);
        // The size limit holds for a journal that belongs to the present index file. One whose
        // header names an older file is left over and is passed over here.
        if (journal && journal->starts_with(history_journal_header(last))) {
            EXPECT_LE(journal->size(), std::max(snapshot, last.size())) << "round " << round;
        }
        ASSERT_TRUE(rig.stored_equals_memory()) << "round " << round;
    }
    // About 300 bytes a record against a file of about 3 kB: every ten
    // rounds or so, not every round and not never.
    EXPECT_GE(compactions, 2);
    EXPECT_LE(compactions, 10);
}

TEST(HistoryIndexJournal, AFailedAppendIsSavedByACompaction) {
    HistoryRig rig;
    lay_out_twelve(rig);
    rig.disk->append(kProjects / session_file(1), user("one"), 500);
    (void)rig.search("x");
    ASSERT_TRUE(rig.disk->exists(kJournalFile));
    const auto snapshot = rig.saved();

    // Appending fails while replacing still works, so the refresh can fall back on writing the
    // whole index, and the change is stored within the same refresh.
    rig.disk->fail(MemoryDisk::Op::append, kJournalFile, std::errc::no_space_on_device);
    rig.disk->append(kProjects / session_file(2), user("two"), 600);
    (void)rig.search("x");
    EXPECT_NE(rig.saved(), snapshot) << "the whole index was written instead";
    EXPECT_TRUE(rig.stored_equals_memory());

    // Neither can be written: the change waits for the next refresh.
    rig.disk->fail(MemoryDisk::Op::replace, kJournalFile, std::errc::no_space_on_device);
    // The append failure set above is still in force. With both replacements failing as well,
    // neither a record, nor a new journal, nor a new index file can be written.
    rig.disk->fail(MemoryDisk::Op::replace, kIndexFile, std::errc::no_space_on_device);
    rig.disk->append(kProjects / session_file(3), user("three"), 700);
    (void)rig.search("x");
    // Memory is ahead of the files now: the entry for session 3 is updated in the run but not
    // stored. The change must stay marked as unsaved, since the next refresh finds nothing new in
    // the transcripts and would otherwise have no reason to write.
    EXPECT_FALSE(rig.stored_equals_memory());
    rig.disk->clear_failures();
    (void)rig.search("x");
    EXPECT_TRUE(rig.stored_equals_memory());
}
