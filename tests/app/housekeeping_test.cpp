// The tick's housekeeping: asks and permission prompts past their time, the
// spool and quarantine caps with the stray-file sweep, and the title check of
// closed sessions (once per id, within a time budget per tick).
#include <gtest/gtest.h>

#include "app/asks/prompt_files.hpp"
#include "app/asks/prompts.hpp"
#include "app/shared/records.hpp"
#include "app/engine/housekeeping.hpp"
#include "core/common/datetime.hpp"
#include "core/reports.hpp"
#include "tests/app/tick_rig.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
using test::TickRig;

// Each ask made here belongs to session s1, so when one expires it is the pending_human count of
// that row that moves. `deadline` is an absolute time on the scale of TickRig::kNow, not a
// duration.
std::shared_ptr<PendingAsk> ask(std::string id, std::uint64_t deadline, bool persistent = false,
                                bool orphaned = false) {
    auto a = std::make_shared<PendingAsk>();
    a->id = std::move(id);
    a->session_id = "s1";
    a->deadline_ms = deadline;
    a->persistent = persistent;
    a->orphaned = orphaned;
    return a;
}

// The row starts with four human waits and only two of the asks below expire, so a pass that
// released too many or too few would show in the final count.
TEST(ExpireAsks, DeadlineReachedOnlyAndTheFileOnlyForAValidId) {
    TickRig rig;
    rig.add_row("s1", 1);
    rig.edit("s1", [](auto& r) {
        r.pending_human = 4;
        r.status = core::Status::Attention;
    });
    const std::uint64_t now = TickRig::kNow;
    // "due" sits exactly on its deadline and expires, so the bound is inclusive, while "later" has
    // one millisecond left and stays. "kept" is persistent and "orphan" is orphaned: both are past
    // their time and are still left alone. "../escape" expires like "due", but its id must not be
    // turned into a file deletion.
    for (auto& a : {ask("due", now), ask("later", now + 1), ask("kept", now - 1, true),
                    ask("orphan", now - 1, false, true), ask("../escape", now - 5)})
        rig.ctx->prompts->add_ask(a);
    rig.disk->add_file("/data/asks/due.json", "{}");
    // The path comes from ask_file_path itself, so this is the very file that expiry would remove
    // if it used the id unchecked. It has to exist beforehand, or the check that it is still there
    // would prove nothing.
    rig.disk->add_file(ask_file_path("/data", "../escape"), "{}");
    bool hidden = false;
    auto s = rig.services();
    s.hide_ask_window = [&] { hidden = true; };
    test::LogCapture log;
    expire_asks(*rig.ctx, s);
    std::vector<std::string> left;
    for (const auto& a : rig.ctx->prompts->snapshot_asks()) left.push_back(a->id);
    // The comparison is ordered: the survivors are expected as they were added, not sorted by id.
    EXPECT_EQ(left, (std::vector<std::string>{"later", "kept", "orphan"}));
    EXPECT_FALSE(rig.disk->exists("/data/asks/due.json"));
    EXPECT_TRUE(rig.disk->exists(ask_file_path("/data", "../escape")));
    // 4 - 2: "due" and "../escape" each release one wait. An id that is not valid for a file still
    // counts as an expired ask.
    EXPECT_EQ(rig.row("s1")->pending_human, 2u);
    EXPECT_TRUE(log.contains({"ask timed out", "ask_id=due"}));
    EXPECT_FALSE(hidden);  // asks are still pending

    // Clears the survivors so that "last" is the sole ask pending. Its expiry then empties the
    // store, which is the condition for hiding the window.
    for (const auto& id : left) rig.ctx->prompts->take_ask(id);
    rig.ctx->prompts->add_ask(ask("last", now));
    expire_asks(*rig.ctx, s);
    EXPECT_TRUE(hidden);
}

TEST(ExpirePerms, NinetySecondsAfterArrival) {
    TickRig rig;
    auto perm = [](std::string id, std::uint64_t at) {
        auto p = std::make_shared<PendingPerm>();
        p->id = std::move(id);
        p->received_at_ms = at;
        return p;
    };
    // "old" arrived exactly 90,000 ms ago and expires; "young" has one millisecond to go. For
    // "huge", adding 90,000 to the arrival time would overflow 64 bits and wrap round to 89,994,
    // long before now, so a plain sum would drop it at once. The deadline has to stop at the
    // maximum instead.
    for (auto& p : {perm("old", TickRig::kNow - 90'000), perm("young", TickRig::kNow - 89'999),
                    perm("huge", std::numeric_limits<std::uint64_t>::max() - 5)})
        rig.ctx->prompts->add_perm(p);
    auto s = rig.services();
    bool hidden = false;
    s.hide_ask_window = [&] { hidden = true; };
    test::LogCapture log;
    expire_perms(*rig.ctx, s);
    EXPECT_EQ(rig.ctx->prompts->snapshot_perms().size(), 2u);
    EXPECT_TRUE(log.contains({"perm expired past its deadline (R-32.1)", "perm_id=old"}));
    EXPECT_EQ(rig.pushes.load(), 1);
    EXPECT_FALSE(hidden);
    // One millisecond brings "young" to exactly 90,000 ms and it goes. "huge" remains, so the
    // window is still not hidden.
    rig.clock.advance(1);
    expire_perms(*rig.ctx, s);
    EXPECT_EQ(rig.ctx->prompts->snapshot_perms().size(), 1u);  // the saturated deadline never comes
    EXPECT_FALSE(hidden);
}

// Transcript lines as Claude Code writes them around a tool use, stamped at
// `at` (Unix ms; 0: no time, as in the copies it keeps beside its requests).
std::string stamped(std::uint64_t at) {
    // The fragment brings its own trailing comma, so it can be spliced in before "message", and
    // the empty string leaves the JSON object valid.
    return at == 0 ? std::string() : R"("timestamp":")" + format_utc_millis(at) + R"(",)";
}
// `input` is spliced in as raw JSON, so it must be a complete JSON value. A text item comes before
// the tool use in the content, so a reader has to look past the first item to find the use. The
// closing newline matters, since the transcripts are built by joining such lines.
std::string use_line(const std::string& id, const std::string& name, const std::string& input, std::uint64_t at = 0) {
    return R"({"type":"assistant",)" + stamped(at) +
           R"("message":{"role":"assistant","content":[{"type":"text","text":"x"},)"
           R"({"type":"tool_use","id":")" +
           id + R"(","name":")" + name + R"(","input":)" + input + "}]}}\n";
}
// is_error is true for every result built here, also for tools that ran, so the cases below can be
// told apart by the text but not by that flag. `text` goes in unescaped and must hold no quotes,
// backslashes or line breaks.
std::string result_line(const std::string& id, const std::string& text, std::uint64_t at) {
    return R"({"type":"user",)" + stamped(at) +
           R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
           R"(","content":")" + text +
           R"(","is_error":true}]}})"
           "\n";
}
// This line names no tool use. It can be tied to one only by where it stands in the transcript or
// by its time.
std::string interruption_line(std::uint64_t at) {
    return R"({"type":"user",)" + stamped(at) +
           R"("message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})"
           "\n";
}
// As the text of a result this is what marks a refusal: the same result line with other text
// counts as a tool that ran. It has no double quotes, so result_line can splice it in as it is.
const std::string kRefusal =
    "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, the "
    "new_string was NOT written to the file).";

// Only the result of the use the prompt asked about decides it: one written
// after the prompt arrived. The same command run earlier in the session, and
// finished then, says nothing of the prompt open now.
TEST(PermsDecidedInTheTerminal, OnlyTheResultOfThePromptsOwnUseDecidesIt) {
    const auto input = json::parse(R"({"command":"rm -rf build","description":"clean"})").value();
    // The same input as above with its keys in the other order. A comparison of the raw text would
    // miss the match; the parsed values have to be compared.
    const std::string same = R"({"description":"clean","command":"rm -rf build"})";
    const std::uint64_t asked = 1'800'000'000'000, before = asked - 60'000, after = asked + 2'000;
    // The use is stamped 300 ms before the prompt arrives, so the time of the use cannot tell
    // whether it belongs to the prompt. The time of its result is what counts.
    const std::string use = use_line("toolu_1", "Bash", same, asked - 300);
    const std::string earlier_run = use_line("toolu_0", "Bash", same, before - 500) + result_line("toolu_0", "done", before);
    const std::string repeat = use_line("toolu_2", "Bash", same, asked - 300);
    // Two things decide a case: which use a result names and when it was written. With toolu_0
    // finished at asked - 60,000 and toolu_2 still without a result, nothing is decided; a result
    // for toolu_2 at asked + 2,000 decides it. An interruption after the prompt's own result turns
    // a run into `ran` = false, even with output present, but one that follows the earlier run has
    // no effect on the repeat.
    struct Case {
        const char* what;
        std::string transcript;
        std::optional<bool> ran;  // none: not decided
    } cases[] = {
        {"the prompt is still open", use, std::nullopt},
        {"refused with Esc", use + result_line("toolu_1", kRefusal, after) + interruption_line(after + 3), false},
        {"refused", use + result_line("toolu_1", kRefusal, after), false},
        {"allowed and run", use + result_line("toolu_1", "removed", after), true},
        {"run, then stopped with Esc", use + result_line("toolu_1", "partly removed", after) +
                                           interruption_line(after + 900),
         false},
        {"use 1 + its result + use 2 with the same input, open", earlier_run + repeat, std::nullopt},
        {"use 1 + its result + use 2 with the same input + the result of use 2",
         earlier_run + repeat + result_line("toolu_2", "removed", after), true},
        {"an earlier run that was interrupted, then the repeat allowed",
         earlier_run + interruption_line(before + 5) + repeat + result_line("toolu_2", "removed", after), true},
        {"a result without a time (a copy beside a request)", use + result_line("toolu_1", "removed", 0),
         std::nullopt},
        {"a result written before the prompt arrived", use + result_line("toolu_1", "removed", asked - 1),
         std::nullopt},
        {"another use's result",
         use + use_line("toolu_3", "Bash", R"({"command":"ls"})") + result_line("toolu_3", "a b", after),
         std::nullopt},
        {"the same input to another tool",
         use_line("toolu_4", "Write", R"({"command":"rm -rf build","description":"clean"})") +
             result_line("toolu_4", "ok", after),
         std::nullopt},
        {"a result before any use is known", result_line("toolu_1", kRefusal, after) + use, std::nullopt},
        {"broken lines are passed over",
         "{\"tool_\n" + use + "not json \"tool_result\"\n" + result_line("toolu_1", kRefusal, after), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto decided = decided_in_terminal(c.transcript, "Bash", input, asked);
        // Both sides must agree on whether there is a decision before either optional is read
        // below. Being an ASSERT, a mismatch ends the whole test, so the cases after it do not
        // run.
        ASSERT_EQ(decided.has_value(), c.ran.has_value());
        if (decided) {
            EXPECT_EQ(decided->ran, *c.ran);
        }
    }
}

// `at` is the time the program received the prompt. asked_at_ms is left at its default, so for
// these prompts the arrival time is the one a result is measured against, unless a test sets the
// other.
std::shared_ptr<PendingPerm> bash_perm(std::string id, std::string session, std::string input, std::uint64_t at) {
    auto p = std::make_shared<PendingPerm>();
    p->id = std::move(id);
    p->session_id = std::move(session);
    p->tool_name = "Bash";
    p->tool_input = std::move(input);
    p->received_at_ms = at;
    return p;
}

// A use whose own line is larger than the tail the tick reads first (a long
// file written) is found by reading further back.
TEST(PermsDecidedInTheTerminal, TheTickDropsThePromptsWhoseUseHasAResult) {
    TickRig rig;
    // Each prompt gets a session and a transcript of its own, so a result in one file cannot
    // decide another prompt by accident. The scan finds the file through the row's
    // transcript_path.
    for (const char* id : {"s1", "s2", "s3", "s4", "s5", "s6"}) {
        rig.add_row(id, 1);
        rig.edit(id, [&](auto& r) { r.transcript_path = "/claude/projects/p/" + std::string(id) + ".jsonl"; });
    }
    const std::uint64_t asked = TickRig::kNow - 5'000;
    rig.ctx->prompts->add_perm(bash_perm("refused", "s1", R"({"command":"make"})", asked));
    rig.ctx->prompts->add_perm(bash_perm("open", "s2", R"({"command":"make"})", asked));
    rig.ctx->prompts->add_perm(bash_perm("asked again", "s3", R"({"command":"make"})", asked));
    // The use carries no time here and still matches; only the result has to be stamped, and it
    // falls one second after the prompt.
    rig.disk->add_file("/claude/projects/p/s1.jsonl", use_line("toolu_1", "Bash", R"({"command":"make"})") +
                                                          result_line("toolu_1", kRefusal, asked + 1'000));
    rig.disk->add_file("/claude/projects/p/s2.jsonl", use_line("toolu_9", "Bash", R"({"command":"make"})"));
    // `make` ran a minute ago and is asked for again.
    rig.disk->add_file("/claude/projects/p/s3.jsonl", use_line("toolu_5", "Bash", R"({"command":"make"})") +
                                                          result_line("toolu_5", "built", asked - 60'000) +
                                                          use_line("toolu_6", "Bash", R"({"command":"make"})"));
    // A 300 KiB file refused, after the lines of a long session.
    const std::string big = R"({"content":")" + std::string(300 * 1024, 'x') + R"(","file_path":"/w/big.txt"})";
    // The transcript is 600 KiB of blank lines, then a use line of more than 300 KiB, then a short
    // result. Reading a little from the end finds the result but not the start of the use it
    // names, so the scan has to go further back until the whole line is in hand.
    auto write = bash_perm("big write", "s4", big, asked);
    write->tool_name = "Write";
    rig.ctx->prompts->add_perm(write);
    rig.disk->add_file("/claude/projects/p/s4.jsonl", std::string(600 * 1024, '\n') +
                                                          use_line("toolu_7", "Write", big) +
                                                          result_line("toolu_7", kRefusal, asked + 1'000));
    // A background agent's uses are in a transcript of its own: the same
    // command's result in the session's says nothing of its prompt.
    auto agents = bash_perm("agent's", "s5", R"({"command":"make"})", asked);
    // The result in s5 is later than the prompt and the input is equal, just as in s1, so agent_id
    // is the one thing that keeps this prompt from being decided.
    agents->agent_id = "a1b2";
    rig.ctx->prompts->add_perm(agents);
    rig.disk->add_file("/claude/projects/p/s5.jsonl", use_line("toolu_8", "Bash", R"({"command":"make"})") +
                                                          result_line("toolu_8", "built", asked + 1'000));
    // Refused a moment after the hook asked, before the program picked the
    // request up: the hook's time is what the result is judged against.
    auto late = bash_perm("refused before the pick-up", "s6", R"({"command":"make"})", asked + 800);
    // The result comes at asked + 300 and the pick-up at asked + 800. Measured against the pick-up
    // it would look 500 ms too early and be ignored; measured against asked_at_ms it is 300 ms
    // late and decides.
    late->asked_at_ms = asked;
    rig.ctx->prompts->add_perm(late);
    rig.disk->add_file("/claude/projects/p/s6.jsonl", use_line("toolu_3", "Bash", R"({"command":"make"})") +
                                                          result_line("toolu_3", kRefusal, asked + 300));
    std::vector<PermLeft> left;
    auto s = rig.services();
    // Records what it is handed and removes nothing, so the test sees the scan's choice alone. It
    // appends, so a prompt reported in a second call would show up as an extra entry.
    s.drop_perms_claude_left = [&](const std::vector<PermLeft>& l) {
        left.insert(left.end(), l.begin(), l.end());
        return std::vector<std::string>{};
    };
    drop_perms_decided_in_terminal(*rig.ctx, s);
    // The prompts appear in the order they were added. "open", "asked again" and "agent's" are
    // absent because none of them has a result of its own after it was asked.
    EXPECT_EQ(left, (std::vector<PermLeft>{{"refused", PermLeaving::answered_in_terminal},
                                           {"big write", PermLeaving::answered_in_terminal},
                                           {"refused before the pick-up", PermLeaving::answered_in_terminal}}));
}

// A prompt refused or interrupted in the terminal leaves a session that waits
// at Claude Code's own prompt: its row goes idle with the prompt, never back
// to the work it showed before the prompt. A tool that ran goes on working.
TEST(PermsDecidedInTheTerminal, TheRowTakesWhatTheResultSays) {
    using core::Status;
    // The refusals and the interrupted run end in Idle, and the tool that ran keeps Working. The
    // last case is a refusal too, but a hook event 500 ms after the result has already set the
    // status, and the older result must not override it.
    struct Case {
        const char* what;
        std::string result;
        bool interrupted;
        bool notified;  // Claude Code's own notification of the prompt came first
        Status before;  // the row's status behind the prompt
        std::int64_t later_event_ms;  // a status-setting hook event after the result (0: none)
        Status after;
    } cases[] = {
        {"refused with Esc at once", kRefusal, true, false, Status::Working, 0, Status::Idle},
        {"refused with Esc after the notification", kRefusal, true, true, Status::Working, 0, Status::Idle},
        {"refused with a word for Claude", kRefusal, false, false, Status::Working, 0, Status::Idle},
        {"allowed in the terminal", "built", false, true, Status::Working, 0, Status::Working},
        {"stopped with Esc while it ran", "half built", true, false, Status::Working, 0, Status::Idle},
        {"a later event's status stands", kRefusal, true, false, Status::Working, 500, Status::Working},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        rig.add_row("s1", 1);
        const std::uint64_t asked = TickRig::kNow - 20'000, decided = TickRig::kNow - 5'000;
        rig.edit("s1", [&](auto& r) {
            r.transcript_path = "/claude/projects/p/s1.jsonl";
            r.raw_status = c.before;
            r.status = c.before;
            // Without a later event the newest hook lies one second before the prompt, so the
            // result is the latest news about the row. With one, it lies after the result and
            // wins.
            r.newest_hook_ms = c.later_event_ms ? decided + c.later_event_ms : asked - 1'000;
        });
        // This comes after the edit above, which assigns the status fields outright. The drop has
        // to undo this wait, hence the pending_human of 0 expected at the end.
        rig.ctx->store.with([](core::SessionStore& store) { core::push_human_wait(store, "s1"); });
        // The notification overwrites raw_status with Attention. The "allowed in the terminal"
        // case still expects Working, so the status behind the prompt must be recovered without
        // relying on raw_status at that point.
        if (c.notified)
            rig.edit("s1", [&](auto& r) {
                r.notification_attention = true;
                r.attention_since_ms = asked + 6'000;
                r.raw_status = Status::Attention;
            });
        rig.ctx->prompts->add_perm(bash_perm("p1", "s1", R"({"command":"make"})", asked));
        rig.disk->add_file("/claude/projects/p/s1.jsonl",
                           use_line("toolu_1", "Bash", R"({"command":"make"})", asked - 200) +
                               result_line("toolu_1", c.result, decided) +
                               (c.interrupted ? interruption_line(decided + 2) : std::string()));
        PromptServices prompts;
        prompts.disk = rig.disk;
        prompts.clock = &rig.clock;
        auto s = rig.services();
        std::vector<Status> published;
        // Takes the row's status at the moment of each push, not after the pass. A passing wrong
        // status, or a second push, would make the list longer than the one entry expected below.
        prompts.push_ui_state = [&] { published.push_back(rig.row("s1")->status); };
        // Here the real drop function is wired in, where the test above used a recorder, so the
        // scan and the change to the row run together. `prompts` and `rig` are captured by
        // reference and have to outlive the scan below.
        s.drop_perms_claude_left = [&](const std::vector<PermLeft>& left) {
            return drop_perms_claude_left(*rig.ctx, prompts, left);
        };
        drop_perms_decided_in_terminal(*rig.ctx, s);
        EXPECT_TRUE(rig.ctx->prompts->no_perms());
        EXPECT_EQ(rig.row("s1")->pending_human, 0u);
        EXPECT_EQ(rig.row("s1")->status, c.after);
        // What the pages were shown: the prompt's row went straight to it.
        EXPECT_EQ(published, std::vector<Status>{c.after});
    }
}

TEST(SpoolFolders, CapsAndTheStraySweep) {
    TickRig rig;
    // The modification times rise with the number, so 0.json and 1.json are the oldest and are the
    // two removed to get from 5,002 to 5,000. Every one of these files is over a minute old, yet
    // the sweep leaves them, because it goes by the extension.
    for (int i = 0; i < 5'002; ++i)
        rig.disk->add_file("/data/spool/" + std::to_string(i) + ".json", "{}", TickRig::kNow - 100'000 + i);
    // Exactly 60,000 ms old is old enough to be swept, and the upper-case extension does not count
    // as .json. young.tmp is one millisecond short of that and stays, since a file that fresh may
    // still be in the middle of being written.
    rig.disk->add_file("/data/spool/UPPER.JSON", "x", TickRig::kNow - 60'000);
    rig.disk->add_file("/data/spool/young.tmp", "x", TickRig::kNow - 59'999);
    rig.disk->add_file("/data/spool/noext", "x", TickRig::kNow - 70'000);
    rig.disk->add_dir("/data/spool/folder");
    // One file over 1,000. The count removed is 1 and not 3, which fits only if this cap is
    // applied before the two strays move in; the folder may therefore hold 1,002 files when the
    // pass ends.
    for (int i = 0; i < 1'001; ++i)
        rig.disk->add_file("/data/spool-quarantine/q" + std::to_string(i), "x", TickRig::kNow - 100'000 + i);
    test::LogCapture log;
    cap_spool_folders(*rig.ctx, rig.services());
    EXPECT_TRUE(log.contains({"spool cap enforced on live path (R-3.5)", "removed=2"}));
    EXPECT_TRUE(log.contains({"quarantine cap enforced", "removed=1"}));
    EXPECT_TRUE(log.contains({"stray non-json spool files quarantined (R-3.5)", "swept=2"}));
    EXPECT_FALSE(rig.disk->exists("/data/spool/0.json"));
    EXPECT_FALSE(rig.disk->exists("/data/spool/1.json"));
    EXPECT_TRUE(rig.disk->exists("/data/spool/2.json"));
    EXPECT_TRUE(rig.disk->exists("/data/spool-quarantine/UPPER.JSON"));
    EXPECT_TRUE(rig.disk->exists("/data/spool-quarantine/noext"));
    EXPECT_TRUE(rig.disk->exists("/data/spool/young.tmp"));
    EXPECT_TRUE(rig.disk->exists("/data/spool/folder"));
}

TEST(SpoolFolders, AMissingSpoolIsNothingToSweep) {
    TickRig rig;
    auto swept = sweep_stray_spool_files(*rig.ctx, "/data/spool", "/data/spool-quarantine", TickRig::kNow);
    // A missing folder is a success with a count of zero, not an error. The ASSERT comes first
    // because the count can be read only from a success.
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, 0u);
}

// Each read of the clock moves it on, as a slow transcript read would.
class StepClock final : public MonotonicClock {
public:
    explicit StepClock(std::uint64_t step) : step_(step) {}
    // The step is added before the value is returned: with a step of 30 the reads give 30, 60, 90,
    // so 30 ms seem to pass between one read and the next.
    std::uint64_t now_ms() const override { return t_ += step_; }

private:
    std::uint64_t step_;
    // Mutable because now_ms is const in the interface and still has to move the time on.
    mutable std::uint64_t t_ = 0;
};

std::string user_line(const std::string& prompt) {
    return R"({"type":"user","cwd":"/w","message":{"role":"user","content":")" + prompt + "\"}}\n";
}

TEST(ClosedTitles, CheckedOnceFromTheTranscriptWithinTheBudget) {
    TickRig rig;
    rig.ctx->store.with([](core::SessionStore& store) {
        auto add = [&](const std::string& id, const std::string& title, bool user_named = false) {
            core::ClosedSession c;
            c.id = id;
            c.title = title;
            c.user_named = user_named;
            c.closed_at_ms = TickRig::kNow;
            store.closed.push_back(c);
        };
        // The four sessions cover four outcomes: "ae1" has an AI title to take over, "e0" a
        // transcript without any prompt, "da" a name its user gave, and "b0-7" no transcript at
        // all.
        add("ae1", "Old words");
        add("e0", "Something");
        add("da", "Mine", true);
        add("b0-7", "Stays");
    });
    rig.disk->add_file("/claude/projects/p/ae1.jsonl",
                       user_line("First words") + R"({"type":"ai-title","aiTitle":"  Better words  "})" + "\n");
    rig.disk->add_file("/claude/projects/p/e0.jsonl", "{\"type\":\"system\"}\n");
    rig.disk->add_file("/claude/projects/p/da.jsonl", user_line("Not mine"));

    // One gap of 30 ms fits within the 50 ms budget and two, 60 ms, do not, so a pass stops after
    // its first id.
    StepClock slow(30);  // 30 ms per look at the clock: one id per 50 ms tick
    auto s = rig.services();
    s.steady = &slow;
    check_closed_titles(*rig.ctx, s, kTitleCheckBudgetMs);
    EXPECT_EQ(rig.ctx->title_checks->checked(), std::set<std::string>{"ae1"});
    // The AI title wins over the prompt "First words", and the blanks around it are trimmed.
    EXPECT_EQ(rig.closed()[0].title, "Better words");
    EXPECT_TRUE(rig.disk->exists("/data/closed-sessions.json"));

    // Each pass resumes with the ids not yet checked: "e0", then "b0-7". "da" never enters the
    // set, as a name given by the user is not up for checking, even though its transcript holds a
    // different prompt. A session without a transcript does count as checked, so it is not looked
    // for again on each tick.
    check_closed_titles(*rig.ctx, s, kTitleCheckBudgetMs);
    check_closed_titles(*rig.ctx, s, kTitleCheckBudgetMs);
    EXPECT_EQ(rig.ctx->title_checks->checked(), (std::set<std::string>{"ae1", "e0", "b0-7"}));
    // The positions follow the order of the add calls above: 1 is "e0", 2 is "da", 3 is "b0-7".
    // "e0" is marked forgotten because its transcript shows no prompt and no title.
    rig.ctx->store.see([](const core::SessionStore& store) {
        EXPECT_TRUE(store.closed[1].forgotten);
        EXPECT_EQ(store.closed[2].title, "Mine");
        EXPECT_EQ(store.closed[3].title, "Stays");
    });
}

// A closed session's title is the one its live row had, by the same rule:
// the name given in Claude Code, else its AI title, else the latest prompt.
// A transcript read after the close changes it only by what comes before
// the prompts.
TEST(ClosedTitles, TheRuleOfTheLiveRowHoldsAfterTheClose) {
    struct Case {
        const char* what;
        std::string transcript;
        std::string title;
    };
    // Seventy characters are too many for a title: the expected result is the first 59 and an
    // ellipsis, 60 characters in all.
    const std::string long_title(70, 'x');
    const Case cases[] = {
        {"the first prompt does not replace the latest", user_line("First prompt") + user_line("Latest prompt"),
         "Latest prompt"},
        {"an AI title written after the close",
         user_line("First prompt") + R"({"type":"ai-title","aiTitle":"Dates"})" + "\n", "Dates"},
        {"a name given in Claude Code before an AI title",
         R"({"type":"ai-title","aiTitle":"Dates"})"
         "\n"
         R"({"type":"custom-title","customTitle":"My dates"})"
         "\n",
         "My dates"},
        {"cut as a live row's title is", R"({"type":"ai-title","aiTitle":")" + long_title + "\"}\n",
         std::string(59, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        // The stored title equals the latest prompt and user_named is not set, so the title is
        // open to change. In the first case it must come through unchanged; in the others the
        // title from the transcript replaces it.
        rig.ctx->store.with([](core::SessionStore& store) {
            core::ClosedSession closed;
            closed.id = "ab";
            closed.title = "Latest prompt";
            closed.closed_at_ms = TickRig::kNow;
            store.closed.push_back(closed);
        });
        rig.disk->add_file("/claude/projects/p/ab.jsonl", c.transcript);
        check_closed_titles(*rig.ctx, rig.services(), kTitleCheckBudgetMs);
        EXPECT_EQ(rig.closed()[0].title, c.title);
    }
}

}  // namespace
}  // namespace tallyhand::app
