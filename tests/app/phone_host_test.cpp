// The application's services to the phone link: each action through the
// bodies the pages use (answer and decision files on an in-memory disk,
// typing through the recording terminal), and the transcript lookup.
#include "app/phone/service.hpp"

#include <gtest/gtest.h>

#include "app/shared/records.hpp"
#include "app/state/ui_state.hpp"
#include "tests/app/prompt_rig.hpp"
#include "tests/app/terminal_rig.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace tallyhand::app::phone;
namespace fs = std::filesystem;

namespace {

// The rig is captured by reference and must outlive the environment. The context is passed
// separately so that a test can combine the terminal rig's sessions with this rig's disk, prompts
// and clock. The cache is created once, outside its lambda, so every call sees the same AppState.
PhoneHostEnv env_for(test::PromptRig& rig, std::shared_ptr<SharedCtx> ctx) {
    PhoneHostEnv env;
    env.ctx = [ctx] { return ctx; };
    env.disk = rig.disk;
    env.claude_dir = [] { return std::optional<fs::path>("/claude"); };
    env.prompts = [&rig] { return rig.s; };
    auto cache = std::make_shared<AppState>();
    env.ui_cache = [cache] { return cache; };
    env.now_ms = [&rig] { return rig.clock.now_ms(); };
    return env;
}

// Puts the question straight into the pending list, which is what decides whether an answer is
// still accepted.
void add_ask(SharedCtx& ctx, const std::string& id) {
    auto a = std::make_shared<PendingAsk>();
    a->id = id;
    a->question = "Which?";
    ctx.prompts->add_ask(a);
}

// Lists the request without writing its file under /data/perms; a test adds that file itself when
// a hook is meant to be waiting.
void add_perm(SharedCtx& ctx, const std::string& id) {
    auto p = std::make_shared<PendingPerm>();
    p->id = id;
    p->tool_name = "Bash";
    ctx.prompts->add_perm(p);
}

}  // namespace

TEST(PhoneHost, AnswersReachTheAnswerFileOnlyWhilePending) {
    test::PromptRig rig;
    auto env = env_for(rig, rig.ctx);
    EXPECT_EQ(perform_phone_command_in(env, AnswerCmd{"ask-1", "blue", false}).error(),
              "That question was already answered.");
    // A refusal must also leave no file behind, or a later question with the same id could pick up
    // a stale answer.
    EXPECT_FALSE(rig.disk->exists("/data/answers/ask-1.json"));

    add_ask(*rig.ctx, "ask-1");
    // The very command refused above now succeeds, and the pending question is the one thing that
    // changed.
    ASSERT_TRUE(perform_phone_command_in(env, AnswerCmd{"ask-1", "blue", false}).ok());
    auto written = parse_answer_file(*rig.disk->contents("/data/answers/ask-1.json"));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written->answer, "blue");
    EXPECT_EQ(written->kind, AnswerKind::text);
    add_ask(*rig.ctx, "ask-2");
    // The last field of the command decides the kind on file: false is typed text, true a chosen
    // option.
    ASSERT_TRUE(perform_phone_command_in(env, AnswerCmd{"ask-2", "Option B", true}).ok());
    EXPECT_EQ(parse_answer_file(*rig.disk->contents("/data/answers/ask-2.json"))->kind, AnswerKind::option);

    // An id a device may send but no file may be named by.
    add_ask(*rig.ctx, "CON");
    EXPECT_EQ(perform_phone_command_in(env, AnswerCmd{"CON", "x", false}).error(), "invalid id: CON");
    EXPECT_TRUE(rig.disk->names("/data/answers") == (std::vector<std::string>{"ask-1.json", "ask-2.json"}));
}

TEST(PhoneHost, PermissionDecisionsWithTheirReason) {
    test::PromptRig rig;
    // In this mode the rig's hooks pick up the answers, so what was sent is looked for in
    // `rig.taken` and not on the disk.
    rig.hooks_wait(test::PromptRig::Hooks::takes);
    auto env = env_for(rig, rig.ctx);
    EXPECT_EQ(perform_phone_command_in(env, PermissionCmd{"perm-1", true}).error(),
              "That request was already answered (or timed out).");
    EXPECT_FALSE(rig.disk->exists("/data/perm-answers/perm-1.json"));
    // Their hooks wait, holding their requests.
    for (const char* id : {"perm-1", "perm-2", "perm-3"}) {
        add_perm(*rig.ctx, id);
        // The request file is the sign that a hook still waits. Being listed as pending is not
        // enough, as perm-3 shows once its file is removed.
        rig.disk->add_file(std::string("/data/perms/") + id + ".json", "{}", rig.clock.now_ms());
    }
    ASSERT_TRUE(perform_phone_command_in(env, PermissionCmd{"perm-1", true}).ok());
    ASSERT_TRUE(perform_phone_command_in(env, PermissionCmd{"perm-2", false}).ok());
    // The expected text can be built with the clock's present value because nothing advances it in
    // this test. An approval carries no reason, a denial says where it came from.
    EXPECT_EQ(rig.taken["perm-1"], perm_answer_file_text(PermDecision::allow, std::nullopt, rig.clock.now_ms()));
    EXPECT_EQ(rig.taken["perm-2"],
              perm_answer_file_text(PermDecision::deny, "Denied from the phone", rig.clock.now_ms()));
    // One whose hook has ended: nobody would read the answer, and the phone is told.
    ASSERT_TRUE(rig.disk->remove("/data/perms/perm-3.json"));
    EXPECT_EQ(perform_phone_command_in(env, PermissionCmd{"perm-3", true}).error(), kPermNoLongerWaited);
    EXPECT_FALSE(rig.disk->exists("/data/perm-answers/perm-3.json"));
    EXPECT_EQ(rig.perms().size(), 1u);

    // One the person answered in the terminal: the phone is told so, and no
    // answer goes out, whether the prompt is still listed (Claude Code's word
    // came a moment ago) or has left.
    for (const char* id : {"perm-4", "perm-5"}) {
        add_perm(*rig.ctx, id);
        rig.disk->add_file(std::string("/data/perms/") + id + ".json", "{}", rig.clock.now_ms());
    }
    (void)drop_perms_claude_left(*rig.ctx, rig.s, {{"perm-5", PermLeaving::answered_in_terminal}});
    (void)rig.disk->remove("/data/perm-answers/perm-5.json");
    // perm-4 is still listed and is recognised through this callback, while perm-5 has left the
    // list and is recognised by the reason recorded when it was dropped. Both must lead to the
    // same message.
    rig.s.answered_in_terminal = [](const PendingPerm& p) { return p.id == "perm-4"; };
    for (const char* id : {"perm-4", "perm-5"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(perform_phone_command_in(env, PermissionCmd{id, true}).error(), kPermAnsweredInTerminal);
        // count() is used because the index operator would create an empty entry for the id.
        EXPECT_EQ(rig.taken.count(id), 0u);
        EXPECT_FALSE(rig.disk->exists(std::string("/data/perm-answers/") + id + ".json"));
    }

    // A null context means the application has not finished starting. The session "s" does not
    // exist either, so this message also shows that the context is checked before the session.
    PhoneHostEnv early = env;
    early.ctx = [] { return std::shared_ptr<SharedCtx>(); };
    EXPECT_EQ(perform_phone_command_in(early, ReplyCmd{"s", "x"}).error(), "Tallyhand is still starting up");
}

TEST(PhoneHost, ShelfActionsMoveTheSessionThroughTheShelvesAndSaveThem) {
    test::PromptRig rig;
    // The shelves are saved through the context's own disk, so it has to be replaced as well for
    // the file to be visible to the test.
    rig.ctx->disk = rig.disk;  // pinned.json on the in-memory disk
    auto env = env_for(rig, rig.ctx);
    rig.add_session("s-1", "/w/api");
    // Reduces each entry to its id and whether it lies on the later shelf. Comparing whole lists
    // also catches a session that ends up on both shelves.
    auto shelves = [&] {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& p : rig.ctx->shelves->list()) out.emplace_back(p.id, p.later);
        return out;
    };
    using Shelves = std::vector<std::pair<std::string, bool>>;
    ASSERT_TRUE(perform_phone_command_in(env, ShelfCmd{"s-1", "later"}).ok());
    EXPECT_EQ(shelves(), (Shelves{{"s-1", true}}));
    auto saved = rig.disk->contents("/data/pinned.json");
    ASSERT_TRUE(saved.has_value());
    EXPECT_NE(saved->find("\"s-1\""), std::string::npos) << *saved;
    // Moving to the other shelf changes the existing entry: the list still has one element, with
    // the flag now false.
    ASSERT_TRUE(perform_phone_command_in(env, ShelfCmd{"s-1", "pinned"}).ok());
    EXPECT_EQ(shelves(), (Shelves{{"s-1", false}}));
    // No shelf name takes the session off altogether, and the saved file must lose its id too, or
    // the session would come back on the next load.
    ASSERT_TRUE(perform_phone_command_in(env, ShelfCmd{"s-1", std::nullopt}).ok());
    EXPECT_TRUE(shelves().empty());
    EXPECT_EQ(rig.disk->contents("/data/pinned.json")->find("\"s-1\""), std::string::npos);

    EXPECT_EQ(perform_phone_command_in(env, ShelfCmd{"nobody", "pinned"}).error(), "That session is no longer listed");
    EXPECT_TRUE(shelves().empty());
}

TEST(PhoneHost, ReplyTypesOnlyIntoALiveSession) {
    test::TerminalRig rig;
    test::PromptRig prompts;
    auto env = env_for(prompts, rig.ctx);
    rig.add_session("s-live", 4242, "api");
    rig.add_session("s-gone", 5353, "web");
    // Process 4242 is the one given a process entry and a console. The session s-gone is listed
    // with a pid but has no process behind it, which is what makes it count as not running.
    rig.processes->table.push_back(platform::ProcessEntry{"claude", 4242, 1});
    rig.host->consoles.emplace(4242, platform::ConsoleWindow{});
    EXPECT_EQ(perform_phone_command_in(env, ReplyCmd{"s-gone", "hello"}).error(), "That session isn't running.");
    EXPECT_EQ(perform_phone_command_in(env, ReplyCmd{"nobody", "hello"}).error(), "That session isn't running.");
    // Checked before the good reply, so that the single typed text found later can be no leftover
    // of a refused one.
    EXPECT_TRUE(rig.host->typed().empty());

    test::LogCapture logs;
    auto typed = perform_phone_command_in(env, ReplyCmd{"s-live", "h\u00e9llo"});
    ASSERT_TRUE(typed.ok()) << typed.error();
    ASSERT_EQ(rig.host->typed().size(), 1u);
    EXPECT_EQ(rig.host->typed()[0].pid, 4242u);
    // The log gives the length in characters: five here, although the accented letter makes the
    // text six bytes long.
    EXPECT_TRUE(logs.contains({"phone reply typed into the session (R-66.8)", "session=s-live", "chars=5"}));
    // What the person wrote must not appear in any log line, in whatever message it might be
    // included.
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("h\u00e9llo"), std::string::npos) << l;
}

// A phone that opens a session the PC cannot reach reads the sentence the
// popup shows for the same failure, not tmux's words.
TEST(PhoneHost, AnOpenThatFailsSaysWhatThePopupSays) {
    test::TerminalRig rig;
    test::PromptRig prompts;
    auto env = env_for(prompts, rig.ctx);
    rig.add_session("5e55-e4d", 7777, "api", rig.dir.path().string());
    const std::string raw = "error connecting to /tmp/tmux-1000/default (No such file or directory)";
    // Both ways of launching a terminal fail with the same words, so the result does not depend on
    // which one is tried.
    rig.host->tabs_launch_error = raw;
    rig.host->console_launch_error = raw;
    test::LogCapture logs;
    EXPECT_EQ(perform_phone_command_in(env, OpenCmd{"5e55-e4d"}).error(),
              "tmux is not answering (its server may have stopped), so the session's terminal could not be reached.");
    // The original error is kept in the log, where it helps to find the cause, while the phone
    // gets the readable sentence.
    EXPECT_TRUE(logs.contains({"terminal failure", "doing=open a session from a phone", raw}));
}

TEST(PhoneHost, TranscriptFromTheTableElseFromTheProjectsFolder) {
    test::PromptRig rig;
    auto env = env_for(rig, rig.ctx);
    rig.add_session("known", "/w");
    rig.ctx->store.with([](core::SessionStore& store) {
        store.sessions.at("known").transcript_path = "/claude/projects/w/known.jsonl";
    });
    rig.disk->add_file("/claude/projects/w/known.jsonl", "{}\n");
    rig.disk->add_file("/claude/projects/other/abc-123.jsonl", "{}\n");
    // This file exists, so the refusal of "a.b" below is due to the dot in the id and not to a
    // failed search. The next one lies directly in the projects folder, and the search must prefer
    // the copy inside a project's folder.
    rig.disk->add_file("/claude/projects/other/a.b.jsonl", "{}\n");
    rig.disk->add_file("/claude/projects/abc-123.jsonl", "{}\n");

    EXPECT_EQ(find_session_transcript(rig.ctx.get(), env, "known"), fs::path("/claude/projects/w/known.jsonl"));
    EXPECT_EQ(find_session_transcript(rig.ctx.get(), env, "abc-123"), fs::path("/claude/projects/other/abc-123.jsonl"));
    // Without a context there is no session table to ask, and the folder search alone must find
    // the file.
    EXPECT_EQ(find_session_transcript(nullptr, env, "abc-123"), fs::path("/claude/projects/other/abc-123.jsonl"));
    // The id becomes part of a path. "../other/abc-123" would lead from a project's folder to a
    // file that exists, so it has to be refused by its characters before the disk is searched.
    for (const std::string id : {"a.b", "", "../other/abc-123", "caf\u00e9", "missing"})
        EXPECT_EQ(find_session_transcript(rig.ctx.get(), env, id), std::nullopt) << id;
    // A known path whose file is gone falls back to the search.
    rig.ctx->store.with(
        [](core::SessionStore& store) { store.sessions.at("known").transcript_path = "/gone/known.jsonl"; });
    EXPECT_EQ(find_session_transcript(rig.ctx.get(), env, "known"), fs::path("/claude/projects/w/known.jsonl"));
}
