/*
 * Checks how a page's call becomes a command: the name is looked up in a table, the calling window
 * is checked, the arguments are read into a record, and the body's result or error goes back
 * through the responder. The binder cases use a small table of their own with probe bodies; the
 * others send calls through the application's real handler. Much of it runs before set-up has
 * registered the shared context, where a body that needs it answers with a fixed text, which shows
 * how far a call got.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <set>

#include "tests/app/ctx_support.hpp"
#include "app/data/app_config.hpp"
#include "app/commands/claude_config.hpp"
#include "app/commands/ui_commands.hpp"
#include "app/history/history.hpp"
#include "app/start/setup.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/state/ui_state.hpp"
#include "core/common/json.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/fake/fake_toast.hpp"
#include "platform/shell/shell_acl.hpp"
#include "tests/app/window_fixture.hpp"
#include "tests/support/memory_disk.hpp"

namespace tallyhand::app {
namespace {

using commands::ArgReader;
using commands::Caller;
using commands::Mode;
using commands::Reply;
using commands::WindowSet;

// What came back through one call's responder ("!" marks a rejection).
struct Call {
    platform::InvokeCall call;
    // Shared with the responder, so an answer that arrives from the worker pool still has a place
    // to go after this object is gone. The inner optional tells a call not yet answered from one
    // answered with an empty text.
    std::shared_ptr<std::optional<std::string>> answer = std::make_shared<std::optional<std::string>>();

    // The label says which window the call claims to come from; the popup is the default because
    // most commands admit it.
    Call(std::string command, json::Value args, std::string label = "popup") {
        // The answer member already exists when this body runs, so the responder can take its own
        // copy of the pointer.
        call = platform::InvokeCall{
            std::move(command), std::move(args), std::move(label),
            platform::Responder([a = answer](bool ok, std::string text) { *a = (ok ? "" : "!") + text; })};
    }
};

// A record with every argument kind the binder reads, and a body that only
// records what it was given, so each case shows what reached the body.
struct Probe {
    std::string name;
    std::optional<std::string> note;
    // Keeps its value when the key is missing, but the call then ends in an error before the body
    // could see it.
    double size = 0;
    bool flag = false;
    void read(ArgReader& r) {
        // The order matters: the first error is the one reported, so with both name and size wrong
        // the answer speaks of name.
        r.required("name", name).optional("note", note).required("size", size).optional("flag", flag);
    }
};
// Atomic because the async row runs the body on the worker pool. It counts across all cases, so a
// test compares it with the value from before its own call.
std::atomic<int> probe_runs{0};
// Echoes the record and the caller's label as an object, so one text comparison covers all fields.
// The name "fail" takes the error path instead, which shows that a body's own error gets no
// prefix.
Result<Reply> probe_body(const Caller& c, const Probe& p) {
    ++probe_runs;
    if (p.name == "fail") return err(std::string("The probe failed."));
    return Reply{json::Value{{"name", p.name},
                             {"note", p.note ? json::Value(*p.note) : json::Value()},
                             {"size", p.size},
                             {"flag", p.flag},
                             {"label", c.label}}};
}
// Takes no arguments, so an empty object gets past the reading and the exception surely comes from
// the body.
Result<Reply> throwing_body(const Caller&, const commands::NoArgs&) { throw std::runtime_error("store poisoned"); }
// One body serves three rows that differ in mode and admitted windows, so a difference in
// behaviour between them comes from the row. The throwing row also carries the text put before its
// failure.
constexpr commands::CommandRow kProbeRows[] = {
    commands::command<throwing_body>("probe_throws", Mode::async, WindowSet::app, "probe task failed: "),
    commands::command<probe_body>("probe", Mode::sync),
    commands::command<probe_body>("probe_later", Mode::async),
    commands::command<probe_body>("probe_remote", Mode::sync, WindowSet::remote),
};

// Each case gives the exact answer and whether the body may run. An integer is accepted for a
// number and comes back as 3.0, and null for an optional key equals leaving it out, but the text
// "12" is not converted to a number.
TEST(UiCommandBinder, ReadsTheRecordOnceAndWordsEveryArgumentError) {
    struct Case {
        const char* what;
        json::Value args;
        std::string answer;  // the whole answer text; "!" marks a rejection
        bool body_runs;
    } cases[] = {
        {"all kinds",
         {{"name", "a"}, {"note", "n"}, {"size", 2.5}, {"flag", true}},
         R"({"flag":true,"label":"popup","name":"a","note":"n","size":2.5})",
         true},
        {"optional keys left out, an integer as a number",
         {{"name", "a"}, {"size", 3}},
         R"({"flag":false,"label":"popup","name":"a","note":null,"size":3.0})",
         true},
        {"null means none",
         {{"name", "a"}, {"note", nullptr}, {"size", 1}},
         R"({"flag":false,"label":"popup","name":"a","note":null,"size":1.0})",
         true},
        {"missing required key",
         {{"size", 1}},
         "!invalid args `name` for command `probe`: missing required key name",
         false},
        {"digits in a string are not a number",
         {{"name", "a"}, {"size", "12"}},
         "!invalid args `size` for command `probe`: expected a number, found a string",
         false},
        {"wrong type of an optional key",
         {{"name", "a"}, {"note", 5}, {"size", 1}},
         "!invalid args `note` for command `probe`: expected a string, found 5",
         false},
        {"the first error wins",
         {{"name", 1}, {"size", "x"}},
         "!invalid args `name` for command `probe`: expected a string, found 1",
         false},
        {"a body's error passes through unchanged", {{"name", "fail"}, {"size", 1}}, "!The probe failed.", true},
    };
    test::WindowShell shell;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = probe_runs;
        Call call("probe", c.args);
        // True means the name was found in the table, not that the call succeeded: calls with bad
        // arguments return true as well and are rejected through the responder.
        ASSERT_TRUE(commands::dispatch(kProbeRows, shell.app, call.call));
        ASSERT_TRUE(call.answer->has_value()) << "a sync command answers before dispatch returns";
        EXPECT_EQ(**call.answer, c.answer);
        // An argument error must stop the call before the body, while the body's own error counts
        // as a run.
        EXPECT_EQ(probe_runs - before, c.body_runs ? 1 : 0);
    }
}

// A name that differs by case, by a blank or by one letter is not a match. A known name from the
// wrong window is different: dispatch handles it and sends a refusal.
TEST(UiCommandBinder, NamesMatchExactlyAndWindowsAreChecked) {
    test::WindowShell shell;
    for (const char* name : {"Probe", "probe ", " probe", "prob", "probe_"}) {
        Call call(name, json::Value{{"name", "a"}, {"size", 1}});
        EXPECT_FALSE(commands::dispatch(kProbeRows, shell.app, call.call)) << name;
        EXPECT_FALSE(call.answer->has_value()) << "an unknown name is left to the shell";
    }
    // Without a window set of its own a row admits the popup, ask and quick windows. The remote
    // set is no wider version of that: it refuses the popup.
    struct Case {
        const char* command;
        const char* label;
        bool allowed;
    } cases[] = {
        {"probe", "popup", true},         {"probe", "ask", true},       {"probe", "quick", true},
        {"probe", "remote", false},       {"probe", "licenses", false}, {"probe_remote", "remote", true},
        {"probe_remote", "popup", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + c.label);
        const int before = probe_runs;
        Call call(c.command, json::Value{{"name", "a"}, {"size", 1}}, c.label);
        ASSERT_TRUE(commands::dispatch(kProbeRows, shell.app, call.call));
        ASSERT_TRUE(call.answer->has_value());
        if (c.allowed) {
            // An object means the body answered; a refusal would begin with "!".
            EXPECT_EQ(call.answer->value().front(), '{');
        } else {
            EXPECT_EQ(**call.answer, "!" + platform::not_allowed_text(c.command));
            // The arguments are valid here, so the window check alone keeps the body from running.
            EXPECT_EQ(probe_runs, before);
        }
    }
}

// An async row returns at once; its task on the worker pool reads the
// arguments (the same errors) and answers exactly once.
TEST(UiCommandBinder, AsyncRowsReadAndAnswerOnTheWorkerPool) {
    test::WindowShell shell;
    Call good("probe_later", json::Value{{"name", "a"}, {"size", 1}});
    // Lacks the name, which is found out by the task and not by dispatch; the dispatch below
    // therefore still returns true.
    Call bad("probe_later", json::Value{{"size", 1}});
    ASSERT_TRUE(commands::dispatch(kProbeRows, shell.app, good.call));
    ASSERT_TRUE(commands::dispatch(kProbeRows, shell.app, bad.call));
    // The two tasks may finish in either order, so both answers are awaited before either is read.
    ASSERT_TRUE(shell.wait_until([&] { return good.answer->has_value() && bad.answer->has_value(); }));
    EXPECT_EQ(**good.answer, R"({"flag":false,"label":"popup","name":"a","note":null,"size":1.0})");
    EXPECT_EQ(**bad.answer, "!invalid args `name` for command `probe_later`: missing required key name");

    // A body that throws still answers once, behind its row's prefix.
    Call throws("probe_throws", json::Value::object());
    ASSERT_TRUE(commands::dispatch(kProbeRows, shell.app, throws.call));
    ASSERT_TRUE(shell.wait_until([&] { return throws.answer->has_value(); }));
    // Three parts joined: the row's own prefix, the fixed words for a task that threw, and the
    // text of the exception.
    EXPECT_EQ(**throws.answer, "!probe task failed: the task ended early: store poisoned");
}

// Looks at the table itself without calling a command: a name listed twice or a row without a
// function fails here.
TEST(UiCommandTable, EveryNameOnceAndTheRemoteWindowOnlyWhereItIsListed) {
    std::set<std::string_view> names;
    const std::set<std::string_view> remote(std::begin(kRemoteWindowCommands), std::end(kRemoteWindowCommands));
    for (const auto& row : ui_command_table()) {
        // insert reports false in second when the name was already there.
        EXPECT_TRUE(names.insert(row.name).second) << "twice: " << row.name;
        EXPECT_NE(row.run, nullptr) << row.name;
        // The shell lets the remote window through only for its listed
        // commands; a row that admits it must be one of them.
        if (commands::window_in(row.windows, "remote")) {
            EXPECT_TRUE(remote.count(row.name)) << row.name;
        }
    }
    // The table may hold more names than these; the loop catches the loss or renaming of one of
    // them.
    for (const char* name :
         {"get_state", "shell_echo", "answer_ask", "answer_perm", "phone_pair_start", "phone_pair_cancel",
          "phone_pair_decide", "phone_status", "phone_firewall", "remove_row", "kill_session", "rename_session",
          "forget_closed", "search_history", "toggle_quick_menu", "quit_app"})
        EXPECT_TRUE(names.count(name)) << name;
}

// The application's rows through the real handler, before set-up: argument
// errors come first, then each body's own "not yet" answer.
TEST(UiCommandTable, ArgumentsBeforeBodiesInTheApplicationRows) {
    // Nothing has registered the shared context or the phone link, so a call with good arguments
    // ends in its body's "not yet" answer. For answer_perm, decision "maybe" is refused while
    // reading, whereas "deny" gets as far as the start-up message. An unknown key, as in the
    // get_state case, is ignored.
    test::WindowShell shell;
    struct Case {
        const char* command;
        json::Value args;
        std::string answer;
    } cases[] = {
        {"answer_perm",
         {{"permId", "p1"}, {"decision", "maybe"}},
         "!invalid args `decision` for command `answer_perm`: unknown variant `maybe`, expected one of `allow`, "
         "`deny`, `defer`"},
        {"answer_perm",
         {{"permId", "p1"}, {"decision", "allow"}, {"reason", 3}},
         "!invalid args `reason` for command `answer_perm`: expected a string, found 3"},
        {"answer_perm", {{"permId", "p1"}, {"decision", "deny"}}, "!Tallyhand is still starting up"},
        {"answer_ask",
         {{"askId", "a1"}, {"answer", "yes"}, {"kind", 1}},
         "!invalid args `kind` for command `answer_ask`: expected a string, found 1"},
        {"answer_ask",
         {{"askId", "a1"}, {"kind", "text"}},
         "!invalid args `answer` for command `answer_ask`: missing required key answer"},
        {"phone_pair_decide",
         {{"accept", "true"}},
         "!invalid args `accept` for command `phone_pair_decide`: expected a boolean, found a string"},
        {"phone_pair_decide", {{"accept", true}}, "!The phone link isn't available."},
        {"phone_pair_start", json::Value::object(), "!The phone link isn't available."},
        {"get_state", {{"ignored", 1}}, *initial_ui_state().text},
        {"rename_session",
         {{"sessionId", "s1"}},
         "!invalid args `name` for command `rename_session`: missing required key name"},
        {"forget_closed",
         {{"sessionId", 7}},
         "!invalid args `sessionId` for command `forget_closed`: expected a string, found 7"},
        {"forget_closed", json::Value::object(), "!Tallyhand is still starting up"},
    };
    for (const auto& c : cases) {
        // The inner parentheses join the blank to the JSON text first, since two plain C strings
        // cannot be added.
        SCOPED_TRACE(c.command + (" " + json::compact(c.args)));
        Call call(c.command, c.args);
        // True for the argument errors as well: the handler knows the command, and the rejection
        // comes through the responder.
        ASSERT_TRUE(ui_invoke_handler(shell.app, call.call));
        // `answer_perm` answers from the worker pool: it waits for the hook.
        ASSERT_TRUE(shell.wait_until([&] { return call.answer->has_value(); }));
        EXPECT_EQ(**call.answer, c.answer);
    }
    Call status("phone_status", json::Value::object());
    ASSERT_TRUE(ui_invoke_handler(shell.app, status.call));
    ASSERT_TRUE(shell.wait_until([&] { return status.answer->has_value(); }));
    EXPECT_EQ(**status.answer, "!The phone link isn't available.");
}

// `search_history` from the popup, through the real handler, over an index
// built from transcript files: arguments are read first, the search waits for
// set-up, and the answer keeps the page's key order.
TEST(UiCommandTable, SearchHistoryFromThePopup) {
    test::WindowShell shell;
    // The history reads its transcripts from this disk and saves its index there, so no real
    // folder is touched.
    auto disk = std::make_shared<test::MemoryDisk>();
    // Holds no title line, so its first prompt has to serve as the title. The last argument is the
    // modification time, which comes back as lastMs and decides the order of the results.
    disk->add_file("/claude/projects/-w-shop/old.jsonl",
                   R"({"type":"user","cwd":"/w/shop","message":{"content":"Deploy the shop to staging"}})"
                   "\n",
                   1'000);
    // The title line stands between two prompts: it must name the session without breaking up the
    // prompt text, which is searched as one piece.
    disk->add_file("/claude/projects/-w-blog/new.jsonl",
                   R"({"type":"user","cwd":"/w/blog","message":{"content":"Write a post"}})"
                   "\n"
                   R"({"type":"ai-title","aiTitle":"Blog deploy","sessionId":"new"})"
                   "\n"
                   R"({"type":"user","cwd":"/w/blog","message":{"content":"then deploy it to production"}})"
                   "\n",
                   2'000);
    // Synchronously answered cases first; an async row answers on the pool.
    auto ask = [&](json::Value args, std::string label = "popup") {
        Call call("search_history", std::move(args), std::move(label));
        EXPECT_TRUE(ui_invoke_handler(shell.app, call.call));
        EXPECT_TRUE(shell.wait_until([&] { return call.answer->has_value(); }));
        // The fallback text turns a call that was not answered in time into a plain mismatch
        // instead of a read from an empty optional.
        return call.answer->value_or("(no answer)");
    };
    struct Case {
        const char* what;
        json::Value args;
        const char* label;
        std::string answer;
    } before[] = {
        {"no query", json::Value::object(), "popup",
         "!invalid args `query` for command `search_history`: missing required key query"},
        {"a number",
         {{"query", 5}},
         "popup",
         "!invalid args `query` for command `search_history`: expected a string, found 5"},
        {"not the popup", {{"query", "deploy"}}, "quick", "!" + platform::not_allowed_text("search_history")},
        {"before set-up", {{"query", "deploy"}}, "popup", "!Tallyhand is still starting up"},
    };
    // These run before anything is registered. The call from the quick menu has a valid query and
    // still gets the refusal, not the start-up message, so the window is checked before the body.
    for (const auto& c : before) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(c.args, c.label), c.answer);
    }

    // Set-up registers the shared context and the services with the history.
    auto ctx = std::make_shared<app::SharedCtx>(shell.app, "/data", std::make_shared<platform::fake::FakeToasts>(),
                                                std::nullopt);
    app::give_table_owners(*ctx);
    SetupServices services;
    // The history gets its disk and the Claude folder from here, so the search walks the two
    // transcripts added above.
    services.history = std::make_shared<const HistoryEnv>(
        HistoryEnv{disk, [] { return std::optional<std::filesystem::path>("/claude"); }, 1});
    // From here on the handler finds the shared context, and the same query that was told to wait
    // gets results.
    ASSERT_TRUE(shell.app.manage(ctx));
    ASSERT_TRUE(shell.app.manage(std::make_shared<SetupServices>(services)));

    // "DEPLOY" matches regardless of case: "new" by its title line and "old" by the prompt used as
    // its title, with 2000 before 1000. "post" occurs in a prompt but in no title, so matched
    // carries an excerpt in which both prompts of the session are joined by a blank.
    const Case after[] = {
        {"newest first, title and prompt matches",
         {{"query", "DEPLOY"}},
         "popup",
         R"([{"id":"new","title":"Blog deploy","project":"blog","cwd":"/w/blog","lastMs":2000,"matched":"title"},)"
         R"({"id":"old","title":"Deploy the shop to staging","project":"shop","cwd":"/w/shop","lastMs":1000,)"
         R"("matched":"title"}])"},
        {"a prompt excerpt",
         {{"query", "post"}},
         "popup",
         R"([{"id":"new","title":"Blog deploy","project":"blog","cwd":"/w/blog","lastMs":2000,)"
         R"("matched":"“Write a post then deploy it to production”"}])"},
        {"nothing matches", {{"query", "kubernetes"}}, "popup", "[]"},
    };
    for (const auto& c : after) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(c.args, c.label), c.answer);
    }
    // The refresh saved the index beside the other data files.
    EXPECT_TRUE(disk->stat("/data/history-index.json"));
}

// The popup header's quick-menu button: the hotkey's toggle, from the popup
// only.
TEST(UiCommandTable, ToggleQuickMenuFromThePopup) {
    // The refused calls come first, while the menu's anchor is still unset, so a toggle that
    // slipped through would leave a trace.
    test::WindowShell shell;
    auto quick = shell.win("quick");
    auto popup = shell.win("popup");
    auto toggle = [&](const char* label) {
        Call call("toggle_quick_menu", json::Value::object(), label);
        EXPECT_TRUE(ui_invoke_handler(shell.app, call.call));
        // Read without waiting: the toggle has to answer before the handler returns.
        return call.answer->value_or("(no answer)");
    };
    // Set before any toggle, because a hidden menu is placed where the pointer is at that moment.
    shell.driver.set_cursor_position({300, 200});
    EXPECT_EQ(toggle("quick"), "!" + platform::not_allowed_text("toggle_quick_menu"));
    EXPECT_EQ(toggle("ask"), "!" + platform::not_allowed_text("toggle_quick_menu"));
    EXPECT_FALSE(quick_anchor(shell.app)) << "a refused call toggles nothing";
    // Quitting is the header's too; the other windows have no header to offer it.
    for (const char* label : {"quick", "ask", "remote"}) {
        Call call("quit_app", json::Value::object(), label);
        EXPECT_TRUE(ui_invoke_handler(shell.app, call.call));
        EXPECT_EQ(call.answer->value_or("(no answer)"), "!" + platform::not_allowed_text("quit_app")) << label;
    }

    // Hidden menu: placed at the pointer; its page shows it.
    EXPECT_EQ(toggle("popup"), "null");
    // The anchor is recorded although no page runs here to show the menu.
    EXPECT_EQ(quick_anchor(shell.app), (platform::PhysicalPoint{300, 200}));
    // Open menu: it goes and the popup comes.
    ASSERT_TRUE(quick.show());
    EXPECT_EQ(toggle("popup"), "null");
    EXPECT_FALSE(quick.is_visible().value());
    EXPECT_TRUE(popup.is_visible().value());
}

// The popup's own controls (its search box, its header's quick-menu button
// and Quit) are its commands alone: every other window is refused them before
// anything runs, while the popup's calls reach them.
TEST(UiCommandTable, PopupOnlyCommandsAnswerNoOtherWindow) {
    test::WindowShell shell;
    auto call_from = [&](const char* command, const char* label) {
        Call call(command, json::Value::object(), label);
        EXPECT_TRUE(ui_invoke_handler(shell.app, call.call));
        // search_history answers from the worker pool, so the answer may not be there yet when the
        // handler returns.
        EXPECT_TRUE(shell.wait_until([&] { return call.answer->has_value(); }));
        return call.answer->value_or("(no answer)");
    };
    // The popup's answers prove that its calls pass the window check: search_history gets as far
    // as its missing query, and the other two succeed. quit_app stands last, after the cases that
    // need a running program.
    struct Case {
        const char* command;
        std::string from_popup;
    } cases[] = {
        {"search_history", "!invalid args `query` for command `search_history`: missing required key query"},
        {"toggle_quick_menu", "null"},
        {"quit_app", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The same empty arguments are sent from each window, so a refusal in place of the
        // missing-query error shows that the window is checked before the arguments are read.
        for (const char* label : {"quick", "ask", "remote"})
            EXPECT_EQ(call_from(c.command, label), "!" + platform::not_allowed_text(c.command)) << label;
        EXPECT_EQ(call_from(c.command, "popup"), c.from_popup);
    }
}

TEST(UiCommandTable, ArgumentErrorsOfEveryRowWithArguments) {
    test::WindowShell shell;
    // Nothing here may reach the user's own Claude Code folder.
    test::TempDir claude;
    auto env = std::make_shared<ClaudeConfigEnv>();
    env->disk = world(shell.app)->disk;
    env->claude_dir = claude.path();
    env->data_dir = shell.data();
    // Registered before the first call, so commands that work on the Claude folder find the
    // temporary one.
    ASSERT_TRUE(shell.app.manage(env));
    // Builds the common frame of the message, so a case states just the key, the command and the
    // reason. E("path", "open_folder", "missing required key path") gives "!invalid args `path`
    // for command `open_folder`: missing required key path".
    const auto E = [](const char* key, const char* cmd, std::string why) {
        return "!invalid args `" + std::string(key) + "` for command `" + cmd + "`: " + why;
    };
    // Where several keys are given, the others are valid, so the one named in the answer is the
    // one at fault. A text key given a number quotes it ("found 12"), while a boolean is named by
    // its kind ("found a boolean").
    struct Case {
        const char* command;
        json::Value args;
        std::string answer;
    } cases[] = {
        {"set_setting", {{"value", true}}, E("key", "set_setting", "missing required key key")},
        {"set_setting",
         {{"key", "notifyIdle"}, {"value", 0}},
         E("value", "set_setting", "expected true, false or a text, found a number")},
        {"clear_kept", {{"sessionId", false}}, E("sessionId", "clear_kept", "expected a string, found a boolean")},
        {"open_folder", json::Value::object(), E("path", "open_folder", "missing required key path")},
        {"resize_popup",
         {{"contentHeight", "300"}},
         E("contentHeight", "resize_popup", "expected a number, found a string")},
        {"resize_ask", json::Value::object(), E("contentHeight", "resize_ask", "missing required key contentHeight")},
        {"quick_menu_place",
         {{"width", 300}, {"height", "200"}},
         E("height", "quick_menu_place", "expected a number, found a string")},
        {"shelve_session",
         {{"sessionId", "s"}, {"shelf", 1}},
         E("shelf", "shelve_session", "expected a string, found 1")},
        {"reopen_group", json::Value::object(), E("group", "reopen_group", "missing required key group")},
        {"jump_session", {{"sessionId", 12}}, E("sessionId", "jump_session", "expected a string, found 12")},
        {"close_session", json::Value::object(), E("sessionId", "close_session", "missing required key sessionId")},
        {"session_action", {{"sessionId", "s"}}, E("action", "session_action", "missing required key action")},
        {"new_session",
         {{"cwd", "/tmp"}, {"name", "n"}, {"forkOf", 3}},
         E("forkOf", "new_session", "expected a string, found 3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (" " + json::compact(c.args)));
        Call call(c.command, c.args);
        ASSERT_TRUE(ui_invoke_handler(shell.app, call.call));
        // Some of these rows are async and report even their argument errors from the worker pool.
        ASSERT_TRUE(shell.wait_until([&] { return call.answer->has_value(); }));
        EXPECT_EQ(**call.answer, c.answer);
    }
}

// Before set-up registers the shared context exactly ten commands answer
// "Tallyhand is still starting up"; the others answer without it.
TEST(UiCommandTable, ExactlyTenCommandsWaitForTheSharedContext) {
    test::WindowShell shell;
    test::TempDir claude;
    auto env = std::make_shared<ClaudeConfigEnv>();
    env->disk = world(shell.app)->disk;
    env->claude_dir = claude.path();
    env->data_dir = shell.data();
    // Offers no source for the hook scripts, so install_hooks has nothing to copy from and has to
    // answer on that.
    env->hook_scripts_source = [] { return std::optional<std::filesystem::path>(); };
    ASSERT_TRUE(shell.app.manage(env));
    // A command that starts or stops needing the shared context has to be added here or taken out,
    // or the comparison at the end fails.
    const std::set<std::string> waiting{"clear_kept",     "forget_closed", "rename_session", "answer_perm",
                                        "shelve_session", "reopen_group",  "jump_session",   "close_session",
                                        "session_action", "search_history"};
    // The arguments are complete and of the right type, so a call is not turned away while they
    // are read and can reach its body. The label matters for resize_ask and quick_menu_place,
    // which are called from their own windows.
    struct Case {
        const char* command;
        json::Value args;
        const char* label = "popup";
    } cases[] = {
        {"clear_kept", json::Value::object()},
        {"forget_closed", json::Value::object()},
        {"rename_session", {{"sessionId", "s"}, {"name", "n"}}},
        {"answer_perm", {{"permId", "p"}, {"decision", "allow"}}},
        {"shelve_session", {{"sessionId", "s"}, {"shelf", "pinned"}}},
        {"reopen_group", {{"group", "g"}}},
        {"jump_session", {{"sessionId", "s"}}},
        {"close_session", {{"sessionId", "s"}}},
        {"session_action", {{"sessionId", "s"}, {"action", "wake"}}},
        {"search_history", {{"query", "q"}}},
        {"get_state", json::Value::object()},
        {"set_setting", {{"key", "notifyIdle"}, {"value", false}}},
        {"install_hooks", json::Value::object()},
        {"uninstall_hooks", json::Value::object()},
        {"open_folder", {{"path", "/no/such/folder"}}},
        {"session_action", {{"sessionId", "s"}, {"action", "Wake"}}},
        {"new_session", {{"cwd", "  "}, {"name", "n"}}},
        {"kill_session", {{"sessionId", "s"}}},
        {"remove_row", {{"sessionId", "s"}}},
        {"resize_popup", {{"contentHeight", 300}}},
        {"resize_ask", {{"contentHeight", 300}}, "ask"},
        {"quick_menu_place", {{"width", 300}, {"height", 200}}, "quick"},
        {"show_ask_window", json::Value::object()},
        {"phone_pair_start", json::Value::object()},
    };
    // Collects names, not calls: a command called twice, as session_action is, counts as waiting
    // once either call gives the start-up answer.
    std::set<std::string> answered_waiting;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (" " + json::compact(c.args)));
        Call call(c.command, c.args, c.label);
        ASSERT_TRUE(ui_invoke_handler(shell.app, call.call));
        ASSERT_TRUE(shell.wait_until([&] { return call.answer->has_value(); }));
        // Other answers, errors included, are not compared here; the test is about who waits and
        // not about what the rest reply.
        if (**call.answer == "!Tallyhand is still starting up") answered_waiting.insert(c.command);
    }
    // Comparing whole sets catches both a command that waits without being listed and a listed one
    // that no longer does.
    EXPECT_EQ(answered_waiting, waiting);
}

}  // namespace
}  // namespace tallyhand::app
