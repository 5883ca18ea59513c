/*
 * Checks how a session gets its title, its project label, and the prompts and folder read from its
 * transcript. For titles, title_from_text finds the usable part of a prompt, clean_title folds
 * white space and limits the length, and pick_title takes the first candidate that yields
 * something. The transcript readers go through files of JSON lines, forwards for the first prompt
 * and the folder, backwards for the latest prompt, and pass over lines they cannot use. Where line
 * counts or sizes matter, the test writes its own temporary file and removes it afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/common/text.hpp"
#include "core/common/disk_interface.hpp"
#include "core/naming.hpp"

using namespace tallyhand;
using namespace tallyhand::core;
namespace fs = std::filesystem;

namespace {

const fs::path kTranscripts = fs::path(TALLYHAND_FIXTURES_DIR) / "core" / "transcripts";

// Counts copies, not bytes or characters, as s may hold several of either. A count of zero or less
// gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// Plain text is just trimmed. Text that opens with a tag is searched for a rename notice, a
// scheduled task's name or a command name; failing these, leading closed blocks are skipped and
// the rest is the title, so "<a x="1">1</a><b>2</b> tail" gives "tail". A block that is never
// closed leaves no title.
TEST(TitleFromText, Rules) {
    struct Case {
        const char* name;
        std::string text;
        // No value means that the next candidate should be tried, which is not the same as an
        // empty title.
        std::optional<std::string> title;
    };
    // A scheduled task whose name is empty still yields "Scheduled: " with its trailing blank,
    // which clean_title removes later. Only a task without a name attribute falls through to the
    // text after it.
    const Case cases[] = {
        {"plain prompt", "  Fix the login page \n", "Fix the login page"},
        {"blank", " \t\u3000 ", std::nullopt},
        {"rename, straight quotes",
         "<local-command-stdout>Claude Code named this session \"Billing cleanup\"</local-command-stdout>",
         "Billing cleanup"},
        {"rename, curly quotes", "<local-command-stdout>named this session \u201C Checkout v2 \u201D done",
         "Checkout v2"},
        {"rename, ellipsis dropped", "<x>named this session \"Long name\u2026\u2026\"</x>", "Long name"},
        {"rename, unclosed runs to the end", "<x>named this session \"Tail name  ", "Tail name"},
        {"scheduled task", "<scheduled-task id=\"7\" name=\"nightly-report\">run it</scheduled-task>",
         "Scheduled: nightly-report"},
        {"scheduled task, empty name", "<scheduled-task name=\"\"></scheduled-task>", "Scheduled: "},
        {"scheduled task, no name falls through", "<scheduled-task id=\"1\"></scheduled-task> Then this", "Then this"},
        {"command name", "<command-message>compact</command-message>\n<command-name>/compact</command-name>",
         "/compact"},
        {"blank command name falls to blocks", "<command-name>  </command-name> after", "after"},
        {"tool output then question", "<tool-output>\nlots of lines\n</tool-output>\n\n  What failed?", "What failed?"},
        {"two closed blocks then text", "<a x=\"1\">1</a><b>2</b> tail", "tail"},
        {"only closed blocks", "<a>1</a> <b>2</b>", std::nullopt},
        {"unclosed block", "<system-reminder>never closed", std::nullopt},
        {"no closing bracket", "<oops", std::nullopt},
        {"self-closing tag", "<br/>  After the break", "After the break"},
        {"empty tag without empty closing", "<>text", std::nullopt},
        {"empty tag with empty closing", "<>text</> rest", "rest"},
    };
    for (const auto& c : cases) EXPECT_EQ(title_from_text(c.text), c.title) << c.name;
}

TEST(CleanTitle, WhiteSpaceControlsAndLength) {
    struct Case {
        const char* name;
        std::string text;
        std::string cleaned;
    };
    const std::string sixty = repeat("a", 60);
    // Five code points in 18 bytes, so a limit counted in code points or bytes would cut the row
    // of sixty families below.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster
    // The ellipsis counts towards the 60 clusters: 61 of them become 59 and the ellipsis. With 58
    // letters and " bcd", the first 59 clusters end in the blank, which is dropped, leaving 58
    // letters and the ellipsis.
    const Case cases[] = {
        {"white space runs", "one\n\n\ntwo\t three ", "one two three"},
        {"bidi controls removed, zero-width space kept",
         "a\u202Eb\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069c\u200Bd", "abc\u200Bd"},
        {"other controls stay", "a\x07z", "a\x07z"},
        {"scheduled with empty name", "Scheduled: ", "Scheduled:"},
        {"exactly 60 clusters", sixty, sixty},
        {"61 clusters", sixty + "b", repeat("a", 59) + "\u2026"},
        {"space before the cut is dropped", repeat("a", 58) + " bcd", repeat("a", 58) + "\u2026"},
        {"emoji family counts once", repeat(family, 60), repeat(family, 60)},
        {"unicode spaces collapse", "x\u00A0\u2003y\u3000", "x y"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_title(c.text), c.cleaned) << c.name;
}

// Long prompts: the title is taken from a cleaned prefix, which must give what
// cleaning the whole text gives, wherever the prefix ends.
TEST(CleanTitle, LongTextsGiveWhatTheWholeTextGives) {
    // The plain reference computation over the full text. White-space runs are joined before the
    // cut, so that each run counts as one cluster; cutting first would spend the limit on blanks.
    auto whole = [](std::string_view s) {
        const std::string stripped = strip_control_chars(s);
        std::string joined;
        for (auto piece : tallyhand::text::split_white_space(stripped)) {
            if (!joined.empty()) joined += ' ';
            joined += piece;
        }
        return tallyhand::text::truncate_graphemes(joined, kTitleGraphemes);
    };
    // Indicators pair up from the start of their run, so a prefix that ends between the two halves
    // would leave a lone one that the whole text does not have.
    const std::string flag = "\U0001F1EB\U0001F1F7";  // two regional indicators, one cluster
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    struct Case {
        const char* name;
        std::string text;
    };
    // Each long case puts something awkward where a prefix may end: nothing but blanks, nothing
    // but removed characters, or a single letter whose 9000 accents make one cluster of 18'001
    // bytes. Stopping after a fixed number of bytes would return too little for these.
    const Case cases[] = {
        {"a megabyte of words", repeat("word \n\t", 180000)},
        {"leading white space longer than a window", repeat(" \u3000\n", 5000) + repeat("title words ", 20)},
        {"one cluster longer than a window", "e" + repeat("\u0301", 9000) + repeat(" more", 100)},
        {"bidi controls longer than a window", repeat("\u202E", 3000) + repeat("x", 100)},
        {"flags across the window edge", "a" + repeat(flag, 3000)},
        {"emoji sequences across the window edge", repeat(family, 2000)},
        {"a short text", "just a few words"},
        {"exactly 61 clusters after a long run of spaces", repeat(" ", 10000) + repeat("b", 61)},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_title(c.text), whole(c.text)) << c.name;
}

// The limit includes the ellipsis, so "abcdef" at 3 keeps two letters and at 1 keeps none. A
// letter and its combining accent are one cluster and are never parted.
TEST(TruncateGraphemes, Limits) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string out;
    };
    const Case cases[] = {
        {"abcdef", 3, "ab\u2026"},
        {"abc", 3, "abc"},
        {"abcdef", 1, "\u2026"},
        {"abcdef", 0, ""},  // nothing fits, not even the ellipsis
        {"", 0, ""},
        {"e\u0301e\u0301e\u0301", 2, "e\u0301\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_graphemes(c.text, c.limit), c.out) << c.text << "/" << c.limit;
}

TEST(PickTitle, FirstUsableCandidate) {
    // Blank text and an unclosed tag are both unusable, and the placeholder appears once no
    // candidate is left.
    EXPECT_EQ(pick_title(std::nullopt, std::string("  "), std::string("<never")), "(no title)");
    // The first candidate is nothing but a closed block, so the second is taken and cleaned; the
    // third is not needed.
    EXPECT_EQ(pick_title(std::string("<a>1</a>"), std::string(" Second\n one "), std::string("Third")), "Second one");
    EXPECT_EQ(pick_title(std::string("First")), "First");
}

TEST(Transcript, FirstPromptAndCwd) {
    struct Case {
        const char* file;
        std::optional<std::string> prompt;
        std::optional<std::string> cwd;
    };
    // Prompt and folder are looked up independently, so one may be found without the other, as
    // with capital_role.jsonl. Finding nothing is an empty answer, not an error.
    const Case cases[] = {
        {"tool_result_then_text.jsonl", "hi", "/home/dev/shop"},
        {"capital_role.jsonl", "Capital role prompt", std::nullopt},
        {"message_role_only.jsonl", "from array string", "/second"},
        {"no_user.jsonl", std::nullopt, std::nullopt},
        {"missing.jsonl", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_prompt_from_transcript(disk::RealDisk(), kTranscripts / c.file), c.prompt) << c.file;
        EXPECT_EQ(cwd_from_transcript(disk::RealDisk(), kTranscripts / c.file), c.cwd) << c.file;
    }
}

TEST(Transcript, ReadsAtMostFourHundredLines) {
    // The random part keeps test runs going on at the same time from writing to one another's
    // file.
    fs::path p = fs::temp_directory_path() / ("tallyhand-naming-" + std::to_string(std::random_device{}()) + ".jsonl");
    // Truncates, so the second call replaces the first file. Half of the filler lines are not
    // valid UTF-8, which shows that unreadable lines count towards the limit too.
    auto write = [&](int filler) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < filler; ++i) out << (i % 2 ? "\xff\xfe bad utf-8\n" : "{\"type\":\"progress\"}\n");
        out << R"({"type":"user","cwd":"/late","message":{"content":"late prompt"}})"
            << "\n";
    };
    write(400);  // the prompt stands on line 401
    EXPECT_FALSE(first_prompt_from_transcript(disk::RealDisk(), p));
    EXPECT_FALSE(cwd_from_transcript(disk::RealDisk(), p));
    // With 399 lines of filler the prompt is the last line still read; one more, as above, puts it
    // out of reach.
    write(399);  // line 400
    EXPECT_EQ(first_prompt_from_transcript(disk::RealDisk(), p), "late prompt");
    EXPECT_EQ(cwd_from_transcript(disk::RealDisk(), p), "/late");
    fs::remove(p);
}

// A line is read up to 1 MiB; the rest of a longer one is skipped to the next
// line feed and the line counts as unreadable.
TEST(Transcript, LinesAreReadUpToOneMebibyte) {
    const std::string head = R"({"type":"user","cwd":"/big","message":{"content":")";
    const std::string tail = R"("}})";
    // Pads the prompt so that the whole line, without its line feed, has exactly the given size.
    // The size must be at least that of head and tail together, or the unsigned subtraction wraps.
    auto line_of = [&](std::size_t bytes) { return head + std::string(bytes - head.size() - tail.size(), 'p') + tail; };
    struct Case {
        const char* name;
        std::size_t first_line_bytes;
        bool first_line_read;
    } cases[] = {
        {"exactly the cap", kTranscriptLineBytes, true},
        {"one byte over", kTranscriptLineBytes + 1, false},
        {"several times over", 5 * kTranscriptLineBytes, false},
    };
    for (const auto& c : cases) {
        fs::path p =
            fs::temp_directory_path() / ("tallyhand-naming-" + std::to_string(std::random_device{}()) + ".jsonl");
        {
            // The inner scope closes the stream, so the data is in the file before it is read
            // back.
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << line_of(c.first_line_bytes) << "\n"
                << R"({"type":"user","cwd":"/second","message":{"content":"second line"}})"
                << "\n";
        }
        // The same subtraction as in line_of. A line at the cap must give its prompt back in full,
        // with no shortening to title length.
        const std::string big_prompt(c.first_line_bytes - head.size() - tail.size(), 'p');
        // Falling back to the second line shows that the reader found the next line feed after
        // skipping, even with a line five times the cap.
        EXPECT_EQ(first_prompt_from_transcript(disk::RealDisk(), p), c.first_line_read ? big_prompt : "second line")
            << c.name;
        EXPECT_EQ(cwd_from_transcript(disk::RealDisk(), p), c.first_line_read ? "/big" : "/second") << c.name;
        fs::remove(p);
    }
}

// The folder is treated as text: both slashes separate on any platform, outer blanks and trailing
// separators are ignored, and the last part left is the label. "C:\" gives "C:", while "///" has
// no part at all and counts as unknown.
TEST(ProjectLabel, LastComponent) {
    struct Case {
        std::optional<std::string> folder;
        std::string label;
    };
    const Case cases[] = {
        {std::nullopt, "(unknown)"},
        {"", "(unknown)"},
        {"   ", "(unknown)"},
        {"///", "(unknown)"},
        {"C:\\Users\\dev\\code\\shop\\", "shop"},
        {"  /home/dev/my project  ", "my project"},
        {"C:\\", "C:"},
        {"mixed/sep\\last//", "last"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(project_label(c.folder), c.label) << c.folder.value_or("(none)");
}

namespace {

// The content goes in as raw JSON, so a string must bring its own quotes. Anything in extra has to
// begin with a comma, because it follows the type field directly.
std::string user_line(const std::string& content_json, const std::string& extra = "") {
    return R"({"type":"user")" + extra + R"(,"message":{"role":"user","content":)" + content_json + "}}\n";
}
const std::string kAssistant = R"({"type":"assistant","message":{"role":"assistant","content":"done"}})"
                               "\n";

}  // namespace

// The latest prompt is what the hook would have reported last: Claude Code's
// own user-side lines (tool results, meta and compaction lines, interruptions,
// command markup) are passed over on the way back.
TEST(Transcript, LatestPromptIsTheLastOneTheUserTyped) {
    // Stands first in each file, so it is the answer whenever everything after it is passed over.
    const std::string first = user_line(R"("Plan the release")");
    struct Case {
        const char* name;
        // A last line cut off in the middle of its JSON is ignored, while a complete one counts
        // even without a line feed.
        std::string after_first;  // what follows the first prompt
        std::optional<std::string> latest;
    } cases[] = {
        {"one prompt", kAssistant, "Plan the release"},
        {"a later prompt", kAssistant + user_line(R"("  Ship it  ")") + kAssistant, "Ship it"},
        {"a later prompt as text blocks",
         user_line(R"([{"type":"image","source":{}},{"type":"text","text":"Look at this"}])"), "Look at this"},
        {"tool results after it",
         user_line(R"("Fix the parser")") + user_line(R"([{"type":"tool_result","content":"ok"}])") + kAssistant,
         "Fix the parser"},
        {"a meta line", user_line(R"("Caveat: generated")", R"(,"isMeta":true)"), "Plan the release"},
        {"a compaction's summary", user_line(R"("This session continues")", R"(,"isCompactSummary":true)"),
         "Plan the release"},
        {"command markup", user_line(R"("<command-name>/clear</command-name>")"), "Plan the release"},
        {"an interruption", user_line(R"([{"type":"text","text":"[Request interrupted by user]"}])"),
         "Plan the release"},
        {"an unfinished last line", R"({"type":"user","message":{"content":"half)", "Plan the release"},
        {"no line feed after the last prompt", R"({"type":"user","message":{"content":"Last one"}})", "Last one"},
        {"blank lines and bad bytes", "\n\n\xff\xfe\n", "Plan the release"},
    };
    for (const auto& c : cases) {
        fs::path p =
            fs::temp_directory_path() / ("tallyhand-naming-" + std::to_string(std::random_device{}()) + ".jsonl");
        {
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << first << c.after_first;
        }
        EXPECT_EQ(latest_prompt_from_transcript(disk::RealDisk(), p), c.latest) << c.name;
        // Read from the same file to show that the first prompt stays the same whatever follows
        // it.
        EXPECT_EQ(first_prompt_from_transcript(disk::RealDisk(), p), "Plan the release") << c.name;
        fs::remove(p);
    }
}

// The way back reads chunks across line boundaries, passes over a line over
// the cap, and stops after its budget.
TEST(Transcript, LatestPromptAcrossChunksLongLinesAndTheBudget) {
    const std::string prompt = user_line(R"("Earlier prompt")");
    // 130 bytes with its line feed, so 5'000 copies put 650'000 bytes between the prompt and the
    // end of the file.
    const std::string filler = R"({"type":"progress","data":")" + std::string(100, 'x') + "\"}\n";
    // The content alone is as long as the cap, so with the JSON around it the line is over, and
    // its prompt must not be reported.
    const std::string huge_user =
        R"({"type":"user","message":{"content":")" + std::string(kTranscriptLineBytes, 'h') + "\"}}\n";
    struct Case {
        const char* name;
        // The budget case repeats lines of slightly over 1 MiB. Shifting the budget right by 20
        // gives its whole mebibytes, and one line more takes the total past it whatever the
        // remainder. The prompt at the start is then out of reach, and the answer is nothing.
        std::string after;
        std::optional<std::string> latest;
    } cases[] = {
        {"many short lines after it", repeat(filler, 5'000), "Earlier prompt"},
        {"a prompt over the line cap after it", huge_user + filler, "Earlier prompt"},
        {"more than the budget after it",
         repeat(R"({"type":"progress","data":")" + std::string(1 << 20, 'x') + "\"}\n",
                static_cast<int>(kLatestPromptReadBytes >> 20) + 1),
         std::nullopt},
    };
    for (const auto& c : cases) {
        fs::path p =
            fs::temp_directory_path() / ("tallyhand-naming-" + std::to_string(std::random_device{}()) + ".jsonl");
        {
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << prompt << c.after;
        }
        EXPECT_EQ(latest_prompt_from_transcript(disk::RealDisk(), p), c.latest) << c.name;
        // Removed in each pass, as the last case alone writes more than the whole read budget to
        // disk.
        fs::remove(p);
    }
}
