/*
 * Runs the building and sending of the UI state against a shell and toasts made for tests, with a
 * clock the test moves by hand. A rig holds the session table, prompts, shelf, week sample and
 * marks. A test edits these tables, pushes, and then compares three results: the cached state, the
 * payloads a listener received and the tray. Later tests send row commands through the same app
 * handle and check both the tables and the cached state. The last test leaves the rig aside and
 * drives the push pump on its own thread, holding each push open to see how overlapping requests
 * fold together.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "tests/app/ctx_support.hpp"
#include "app/shared/records.hpp"
#include "app/state/row_commands.hpp"
#include "app/state/session_marks.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/desktop/tray.hpp"
#include "app/state/push_pump.hpp"
#include "app/desktop/windows.hpp"
#include "app/state/ui_state_push.hpp"
#include "app/history/week_cost.hpp"
#include "core/reports.hpp"
#include "platform/fake/fake_toast.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
namespace fs = std::filesystem;
using core::Status;

namespace {

// The session table's clock, read from a number the test moves.
class RigClock final : public Clock {
public:
    // Keeps a reference rather than a copy, so a test that moves its number moves the table's time
    // with it. The number must therefore outlive each use of this clock.
    explicit RigClock(const std::uint64_t& now) : now_(now) {}
    std::uint64_t now_ms() const override { return now_; }

private:
    const std::uint64_t& now_;
};

// Owns everything one push needs. Several callbacks set up in the constructor capture this, so a
// rig must stay where it was built and not be copied or moved.
struct PushRig {
    explicit PushRig(bool fake_notifier = false, std::string notifier_value = "1")
        : shell(platform::ShellBuilder(platform::AppContext{}).serve_pages(false).build().value()) {
        // The builder is later handed only the shared context, and row commands only an app
        // handle. Registering the cache, the context and the builder with the app lets that code
        // and the tests work on the same objects.
        app().manage(cache);
        auto tray = build_tray(app());
        ctx = std::make_shared<app::SharedCtx>(app(), dir / "data", std::make_shared<platform::fake::FakeToasts>(),
                                               tray ? std::optional<platform::Tray>(*tray) : std::nullopt);
        app::give_table_owners(*ctx);
        ctx->version = "1.0.0";
        app().manage(ctx);
        UiStateEnv env;
        env.disk = std::make_shared<disk::RealDisk>();
        env.path_value = std::nullopt;
        // Only the exact text "1" turns the tray log on. The flag defaults to false, so a plain
        // rig writes no tray lines even though the default value is "1".
        env.fake_notifier = fake_notifier && notifier_value == "1";
        env.claude_settings_path = [this] { return std::optional<fs::path>(dir / "claude" / "settings.json"); };
        // Answers no for each path, so files on the machine running the test cannot change the
        // built state through this check.
        env.is_file = [](const fs::path&) { return false; };
        env.now_ms = [this] { return now; };
        // Records the list instead of writing it and reports success, so the size of saved equals
        // the number of saves the builder asked for.
        env.save_pinned = [this](const fs::path&, const PinnedCopy& copy) -> Result<void> {
            saved.push_back(copy.list);
            return {};
        };
        builder = std::make_shared<UiStateBuilder>(env);
        app().manage(builder);
        // Collects the payloads as the pages would receive them. Comparing them with the cached
        // text shows whether a build was sent or only stored.
        listener = app().listen("keelson://state", [this](const platform::AppHandle&, const platform::AppEvent& e) {
            emitted.push_back(e.payload);
        });
    }
    platform::AppHandle app() { return shell.handle(); }

    // Inserts a row whose status began at 1,000 ms, with raw and shown status equal. Because
    // emplace keeps an existing entry, adding the same id twice leaves the first row unchanged.
    void add(const std::string& id, Status raw, std::uint32_t subagents = 0) {
        ctx->store.with([&](core::SessionStore& store) {
            auto row = core::new_tracked_session(id, 1'000);
            row.raw_status = raw;
            row.status = raw;
            row.subagents = subagents;
            row.cwd = "/work/" + id;
            row.hook_title = "Title " + id;
            core::refresh_title(row);
            store.sessions.emplace(id, row);
        });
    }
    // A copy of the names the person gave.
    std::map<std::string, std::string> names() {
        return ctx->store.see([](const core::SessionStore& store) { return store.custom_names; });
    }
    // Builds first and then runs the shell's pending work, so an event sent by the build has
    // reached the listener by the time this returns. Without the second step a test would look at
    // emitted too early.
    void push() {
        builder->push(*ctx);
        shell.run_pending();
    }
    // Reads the log afresh on each call. A file that was never created gives an empty list, just
    // like an empty file.
    std::vector<std::string> tray_lines() {
        std::ifstream in(dir / "data" / "tray-state.jsonl");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    test::TempDir dir;
    platform::Shell shell;
    std::shared_ptr<AppState> cache = std::make_shared<AppState>();
    std::shared_ptr<SharedCtx> ctx;
    std::shared_ptr<UiStateBuilder> builder;
    // Stands far past the 1,000 ms at which rows begin, so elapsed times stay positive.
    std::uint64_t now = 2'000'000;
    std::vector<std::string> emitted;
    std::vector<std::vector<Pinned>> saved;
    std::uint64_t listener = 0;
};

}  // namespace

// Checks that one build feeds the cache, the event and the tray alike, first with an empty table
// and then with different mixes of rows.
TEST(UiStatePush, EmittedPayloadEqualsGetStateAndTrayFollowsCounts) {
    PushRig rig;
    rig.push();
    ASSERT_EQ(rig.emitted.size(), 1u);
    EXPECT_EQ(rig.emitted[0], *get_ui_state(*rig.cache).text);
    EXPECT_EQ(rig.ctx->tray->tooltip().value(), "Tallyhand — no sessions");
    // With no sessions the tray shows image 4, the same grey one the case with only dead rows
    // expects below.
    EXPECT_EQ(rig.ctx->tray->icon().value(), tray_image(4));
    EXPECT_TRUE(rig.tray_lines().empty());

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Status>> rows;
        std::size_t image;
    };
    const Case cases[] = {
        {"only dead: grey", {{"d", Status::Dead}}, 4},
        {"attention among working", {{"w1", Status::Working}, {"w2", Status::Working}, {"a", Status::Attention}}, 0},
        {"idle only", {{"i", Status::Idle}}, 3},
    };
    for (const auto& c : cases) {
        // The cases share one rig, so the table is emptied first. Otherwise rows of the previous
        // case would still count towards the image and the tooltip.
        rig.ctx->store.with([](core::SessionStore& store) { store.sessions.clear(); });
        for (const auto& [id, s] : c.rows) rig.add(id, s);
        rig.push();
        const auto state = get_ui_state(*rig.cache).state;
        EXPECT_EQ(rig.emitted.back(), *get_ui_state(*rig.cache).text) << c.name;
        EXPECT_EQ(rig.ctx->tray->icon().value(), tray_image(c.image)) << c.name;
        const auto& k = state->counts;
        EXPECT_EQ(rig.ctx->tray->tooltip().value(), tray_tooltip(k.attention, k.working, k.waiting, k.idle, k.dead))
            << c.name;
        EXPECT_EQ(state->sessions.size(), c.rows.size()) << c.name;
    }
    // The state carries settings, the version and every always-present part.
    const auto last = get_ui_state(*rig.cache).state;
    ASSERT_TRUE(last->settings);
    EXPECT_EQ(last->settings->version, "1.0.0");
    // No week sample was ever set on this rig, so the state leaves the week out.
    EXPECT_FALSE(last->week);
}

// Separates building from sending: each push renews the cache, but an event goes out only when
// something changed that the windows cannot work out from the passing of time.
TEST(UiStatePush, AStateThatShowsNothingNewIsNotSentAgain) {
    PushRig rig;
    // Gives the table the same time source as the builder, so that moving the rig's number moves
    // both together.
    rig.ctx->store.with([&](core::SessionStore& store) { store.clock = std::make_unique<RigClock>(rig.now); });
    rig.add("w", Status::Working);
    rig.add("i", Status::Idle);
    {
        rig.ctx->marks->edit([](SessionMarks& marks) {
            marks.focused = "i";  // the person is at this one's terminal: visited "now"
            marks.here = true;
        });
    }
    rig.ctx->week->set_sample(WeekSample{40.0, rig.now + kWeekMs / 2});
    rig.push();
    ASSERT_EQ(rig.emitted.size(), 1u);

    // Time alone moves every elapsed time, the visit of the row in front and the week's pace; the
    // windows have all of it, and the cache still answers the latest build.
    rig.now += 10'000;
    rig.push();
    EXPECT_EQ(rig.emitted.size(), 1u);
    EXPECT_NE(*get_ui_state(*rig.cache).text, rig.emitted.back());
    const auto rebuilt = get_ui_state(*rig.cache).state;
    // The row began at 1,000 ms and the time is now 2,010,000, so the fresh build must say
    // 2,009,000 ms, although that build was not sent.
    EXPECT_EQ(rebuilt->sessions.at(0).since_ms, rig.now - 1'000);

    struct Change {
        const char* name;
        std::function<void()> make;
    };
    // Each entry alters one thing and must cause exactly one send. The edits pile up on the same
    // rig, and the lambdas read the time when they run, not when the array is built.
    const Change changes[] = {
        {"a status",
         [&] {
             // Sets only the raw status and leaves the shown one alone, so the change has to reach
             // the pages through the push itself.
             rig.ctx->store.with([](core::SessionStore& store) { store.sessions.at("w").raw_status = Status::Idle; });
         }},
        {"a title",
         [&] {
             rig.ctx->store.with([](core::SessionStore& store) {
                 store.sessions.at("w").hook_title = "Renamed";
                 core::refresh_title(store.sessions.at("w"));
             });
         }},
        {"the moment a status began",
         [&] {
             rig.ctx->store.with([](core::SessionStore& store) { store.sessions.at("i").status_since_ms = 5'000; });
         }},
        {"the week's usage",
         [&] {
             rig.ctx->week->set_sample(WeekSample{41.0, rig.now + kWeekMs / 2});
         }},
        {"a visit of a row not in front",
         [&] { rig.ctx->marks->edit([&](SessionMarks& m) { m.visited["w"] = rig.now; }); }},
    };
    for (const auto& c : changes) {
        const std::size_t before = rig.emitted.size();
        c.make();
        // Time moves along with each change, so a real change must still be noticed when elapsed
        // times differ as well.
        rig.now += 1'000;
        rig.push();
        ASSERT_EQ(rig.emitted.size(), before + 1) << c.name;
        EXPECT_EQ(rig.emitted.back(), *get_ui_state(*rig.cache).text) << c.name;
    }

    // An edit of the cache is sent, and so is the next build, which shows the tables again.
    auto edited = edit_cached_ui_state(*rig.cache, [](UiState& s) { s.sessions.clear(); });
    ASSERT_TRUE(edited);
    ASSERT_TRUE(emit_ui_state(rig.app(), *edited));
    // This send bypasses the rig's push, so the pending work has to be run by hand before the
    // listener sees it.
    rig.shell.run_pending();
    ASSERT_EQ(rig.emitted.back(), *edited->text);
    const std::size_t after_edit = rig.emitted.size();
    rig.push();
    ASSERT_EQ(rig.emitted.size(), after_edit + 1);
    EXPECT_EQ(get_ui_state(*rig.cache).state->sessions.size(), 2u);
}

TEST(UiStatePush, TrayStateLinesOnlyWithTheFakeNotifier) {
    for (const char* value : {"1", "true", "01"}) {
        // A new rig for each value brings its own data folder and a clock back at 2,000,000, which
        // is the atMs expected in the line below.
        PushRig rig(true, value);
        rig.add("w", Status::Working);
        rig.add("i1", Status::Idle);
        rig.add("i2", Status::Idle);
        rig.add("d", Status::Dead);
        rig.push();
        rig.push();
        const auto lines = rig.tray_lines();
        if (std::string_view(value) != "1") {
            EXPECT_TRUE(lines.empty()) << value;
            continue;
        }
        // Two pushes with nothing changed between them still give two lines: the log has one for
        // each push, unlike the events, which skip repeats.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], R"({"atMs":2000000,"counts":{"attention":0,"dead":1,"idle":2,"waiting":0,"working":1},)"
                            R"("state":"working","v":1})");
    }
}

// Follows values that belong to the whole state rather than to one row: the counts, waiting
// prompts, permission expiry and the week's pace and cost.
TEST(UiStatePush, StateWideValues) {
    PushRig rig;
    rig.now = 1'700'000'000'000;
    rig.add("s1", Status::Idle, 1);  // idle with a subagent counts as waiting
    {
        auto with_session = std::make_shared<PendingAsk>();
        with_session->id = "a1";
        with_session->session_id = "s1";
        with_session->context = "ctx";
        with_session->deadline_ms = 9'000;
        with_session->created_at_ms = 5;
        auto persistent = std::make_shared<PendingAsk>();
        persistent->id = "a2";
        persistent->context = "ctx";
        persistent->deadline_ms = 9'000;
        persistent->persistent = true;
        rig.ctx->prompts->add_ask(with_session);
        rig.ctx->prompts->add_ask(persistent);
    }
    rig.ctx->prompts->add_perm(
        std::make_shared<PendingPerm>(PendingPerm{"p1", "Bash", "ls", "s1", "api", "/w", 1'000}));
    // The reset 3.5 days ahead with 60 % used runs 10 points ahead of pace.
    rig.ctx->week->set_sample(WeekSample{60.0, rig.now + kWeekMs / 2});
    // The week window ends half a week ahead, so it started half a week ago. With half the time
    // gone, 50 % would be on pace, and 60 % used gives a pace_delta of 10.
    const std::uint64_t start = rig.now + kWeekMs / 2 - kWeekMs;
    // The cost names a window start one hour away from the one worked out from the sample. That is
    // the furthest distance still accepted as the same window.
    rig.ctx->week->publish_cost(WeekCost{{{"opus", 1.5}}, start + kHourMs, 2.0, 0.5});
    rig.push();
    auto s = get_ui_state(*rig.cache).state;
    EXPECT_EQ(s->counts, (StateCounts{0, 0, 1, 0, 0}));
    ASSERT_EQ(s->asks.size(), 2u);
    // The ask tied to a session goes out without its context and with its deadline as the timeout.
    // The persistent one, which has no session, keeps its context and shows no timeout, although a
    // deadline was set on it too.
    EXPECT_FALSE(s->asks[0].context);
    EXPECT_EQ(s->asks[0].timeout_at, 9'000u);
    EXPECT_EQ(s->asks[1].context, "ctx");
    EXPECT_FALSE(s->asks[1].timeout_at);
    ASSERT_EQ(s->perms.size(), 1u);
    // The prompt's last value is 1,000, and expiry falls 90,000 ms after it: 1,000 + 90,000 =
    // 91,000.
    EXPECT_EQ(s->perms[0].expires_at, 91'000u);
    EXPECT_EQ(s->perms[0].project, "api");
    ASSERT_TRUE(s->week);
    EXPECT_DOUBLE_EQ(s->week->pace_delta, 10.0);
    EXPECT_EQ(s->week->cost_usd, 2.0);
    EXPECT_EQ(s->week->cost_by_model.size(), 1u);

    // One millisecond further from the window start drops the cost.
    rig.ctx->week->publish_cost(WeekCost{{{"opus", 1.5}}, start + kHourMs + 1, 2.0, 0.5});
    rig.push();
    s = get_ui_state(*rig.cache).state;
    EXPECT_FALSE(s->week->cost_usd);
    EXPECT_TRUE(s->week->cost_by_model.empty());
    // A window that resets at this very moment is already over, so the whole week part disappears
    // and not just its cost.
    rig.ctx->week->set_sample(WeekSample{60.0, rig.now});
    rig.push();
    EXPECT_FALSE(get_ui_state(*rig.cache).state->week);
}

// The prompt a person asked to see (a click on its toast) goes to the pages,
// which show it first, only while it waits; and a change of it is sent.
TEST(UiStatePush, ThePromptAPersonAskedForGoesOutWhileItWaits) {
    PushRig rig;
    auto question = std::make_shared<PendingAsk>();
    question->id = "ask-1";
    rig.ctx->prompts->add_ask(question);
    rig.ctx->prompts->add_perm(std::make_shared<PendingPerm>(PendingPerm{"p1", "Bash", "ls", std::nullopt, std::nullopt, "/w", 1'000}));
    rig.push();
    EXPECT_FALSE(get_ui_state(*rig.cache).state->ask_front);
    struct Case {
        std::string front;
        std::optional<std::string> sent;
    } cases[] = {
        {"a:ask-1", "a:ask-1"},
        {"p:p1", "p:p1"},
        {"p:ask-1", std::nullopt},  // no permission prompt of that id
        {"a:gone", std::nullopt},
        {"a:", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto sends = rig.emitted.size();
        set_ask_front(rig.app(), c.front);
        rig.push();
        const auto published = get_ui_state(*rig.cache);
        EXPECT_EQ(published.state->ask_front, c.sent) << c.front;
        if (c.sent) {
            // The key comes last in the text when present. When the prompt is not waiting, the key
            // is left out altogether rather than sent as null.
            EXPECT_TRUE(published.text->ends_with(",\"askFront\":\"" + *c.sent + "\"}")) << *published.text;
            EXPECT_GT(rig.emitted.size(), sends) << "sent to the pages";
        } else {
            EXPECT_EQ(published.text->find("askFront"), std::string::npos) << c.front;
        }
    }
}

TEST(UiStatePush, PinnedShelfFollowsRowsAndSavesOnlyOnChange) {
    PushRig rig;
    // The shelf entry starts with an outdated title. The live row of the same id must replace it
    // during the push, which is the change that gets saved.
    rig.ctx->shelves->pin(Pinned{"s1", "old", "Old", std::nullopt, 1, false});
    rig.add("s1", Status::Working);
    rig.push();
    ASSERT_EQ(rig.saved.size(), 1u);
    EXPECT_EQ(rig.saved[0][0].title, "Title s1");
    EXPECT_EQ(get_ui_state(*rig.cache).state->pinned, rig.saved[0]);
    rig.push();
    EXPECT_EQ(rig.saved.size(), 1u) << "nothing changed: no save";
}

TEST(UiStatePush, RowCommandsEditTheTablesAndTheCache) {
    PushRig rig;
    RowCommandEnv env;
    int names_saved = 0, closed_saved = 0;
    env.persist_session_names = [&](SharedCtx&) { ++names_saved; };
    env.persist_closed_sessions = [&](SharedCtx&) { ++closed_saved; };
    // Commands push through the rig, so the cache and the emitted events are up to date once a
    // command returns.
    env.push_ui_state = [&](const platform::AppHandle&) { rig.push(); };
    rig.add("a1", Status::Idle);
    rig.add("a2", Status::Idle);
    rig.push();

    // Runs one command and returns its reply as text, with a leading "!" for a refusal. The
    // responder writes to a local variable, so a command has to answer before row_commands
    // returns, or the result reads "(no answer)".
    auto call = [&](std::string command, json::Value args) {
        std::optional<std::string> answer;
        platform::InvokeCall c{command, std::move(args), "popup", platform::Responder([&](bool ok, std::string text) {
                                   answer = (ok ? "" : "!") + text;
                               })};
        EXPECT_TRUE(row_commands(rig.app(), c, env));
        return answer.value_or("(no answer)");
    };
    EXPECT_EQ(call("rename_session", {{"sessionId", "a1"}, {"name", "  My work  "}}), "null");
    EXPECT_EQ(rig.names().at("a1"), "My work");
    // A blank name is a valid request that removes the custom name, while leaving the key out, as
    // below, is refused as a malformed call.
    EXPECT_EQ(call("rename_session", {{"sessionId", "a1"}, {"name", "   "}}), "null");
    EXPECT_FALSE(rig.names().count("a1"));
    EXPECT_EQ(call("rename_session", {{"sessionId", "a1"}}),
              "!invalid args `name` for command `rename_session`: missing required key name");

    EXPECT_EQ(call("remove_row", {{"sessionId", "a1"}}), "null");
    rig.ctx->store.see([](const core::SessionStore& store) {
        EXPECT_FALSE(store.sessions.count("a1"));
        // Removing a row also leaves a tombstone under its id and adds an entry to the closed
        // list.
        EXPECT_TRUE(store.tombstones.count("a1"));
    });
    auto state = get_ui_state(*rig.cache).state;
    ASSERT_EQ(state->closed.size(), 1u);
    EXPECT_EQ(state->closed[0].id, "a1");
    EXPECT_EQ(state->sessions.size(), 1u);
    // An id without a row is not an error; the command answers just as it does for a real removal.
    EXPECT_EQ(call("remove_row", {{"sessionId", "unknown"}}), "null");
    EXPECT_GE(closed_saved, 2);

    // A null id means the whole closed list is forgotten. A value of another type, such as 3
    // below, is refused instead of being treated as null.
    EXPECT_EQ(call("forget_closed", {{"sessionId", nullptr}}), "null");
    EXPECT_TRUE(get_ui_state(*rig.cache).state->closed.empty());
    EXPECT_GT(names_saved, 0);
    EXPECT_EQ(call("forget_closed", {{"sessionId", 3}}),
              "!invalid args `sessionId` for command `forget_closed`: invalid type: an integer, expected a string");
}

// Names are saved in session-names.json for as long as their session is known:
// a name for an id that could not be a session, for a session nobody knows,
// or of any length would grow the file without end.
TEST(UiStatePush, RenameTakesOnlyKnownSessionsAndNamesOfBoundedLength) {
    PushRig rig;
    RowCommandEnv env;
    int names_saved = 0;
    env.persist_session_names = [&](SharedCtx&) { ++names_saved; };
    env.push_ui_state = [&](const platform::AppHandle&) { rig.push(); };
    rig.add("a1", Status::Idle);
    // Together with the row a1, the closed entry and the pinned one cover the three places where a
    // session can be known. Neither of these two has a row in the table.
    rig.ctx->store.with([](core::SessionStore& store) {
        store.closed.push_back(core::ClosedSession{.id = "c1", .title = "Closed one"});
    });
    rig.ctx->shelves->pin(Pinned{.id = "d1", .title = "Shelved one"});
    const std::string huge_id(1 << 20, 'a');
    const std::string long_name(201, 'n');
    const std::string longest_name(200, 'n');
    struct Case {
        const char* what;
        std::string id, name;
        std::string answer;  // "null", or the refusal
        std::string stored;  // the name kept, as the title rules cut it
    } cases[] = {
        {"a row", "a1", "Row", "null", "Row"},
        {"a Recently closed entry", "c1", "Closed", "null", "Closed"},
        {"a shelf entry", "d1", "Shelf", "null", "Shelf"},
        {"the longest name taken", "a1", longest_name, "null", std::string(59, 'n') + "\u2026"},
        {"a path-like id", "../../etc/passwd", "x", "!\"../../etc/passwd\" is not a session id.", ""},
        {"a huge id, echoed cut", huge_id, "x", "!\"" + std::string(200, 'a') + "\u2026\" is not a session id.", ""},
        {"an unknown session", "abcdef", "x", "!Tallyhand knows no session abcdef to rename.", ""},
        {"a name too long", "a1", long_name, "!A session name can be at most 200 characters long.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = rig.names();
        const int saved_before = names_saved;
        std::optional<std::string> answer;
        platform::InvokeCall call{
            "rename_session",
            {{"sessionId", c.id}, {"name", c.name}},
            "popup",
            platform::Responder([&](bool ok, std::string text) { answer = (ok ? "" : "!") + text; })};
        // The return value is true for refused renames as well; the refusal itself travels through
        // the responder.
        ASSERT_TRUE(row_commands(rig.app(), call, env));
        EXPECT_EQ(answer.value_or("(no answer)"), c.answer);
        const auto after = rig.names();
        if (c.answer == "null") {
            ASSERT_TRUE(after.count(c.id));
            EXPECT_EQ(after.at(c.id), c.stored);
        } else {
            // By the time the overlong name is tried, a1 already has a stored name, so comparing
            // the whole map also shows that a refusal does not overwrite or clear it.
            EXPECT_EQ(after, before) << "a refused rename changed the names";
            EXPECT_EQ(names_saved, saved_before);
        }
    }
}

namespace {

// A push the test holds until it lets it finish, counting the pushes begun.
struct HeldPush {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    int released = 0;

    void operator()() {
        std::unique_lock lk(mu);
        // Pushes are numbered from 1 in the order they begin, and each waits until released
        // reaches its own number. Releasing 1 thus frees the first push and still holds the
        // second.
        const int me = ++started;
        // One condition variable serves both the held pushes and the waiting test, so everyone is
        // woken and each rechecks its own condition.
        cv.notify_all();
        cv.wait(lk, [&] { return released >= me; });
    }
    // Gives up after the test's patience and returns false, so a push that never begins fails the
    // test instead of hanging it.
    bool wait_started(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, test::kPatience, [&] { return started >= n; });
    }
    // Sets the highest number let through rather than adding to it, so the numbers passed should
    // grow from call to call.
    void release(int n) {
        {
            std::lock_guard lk(mu);
            released = n;
        }
        cv.notify_all();
    }
};

}  // namespace

// Asking for a push while one is being built must neither wait for it nor be
// lost: the asks of a whole burst fold into the one push that follows.
TEST(PushPump, AsksDuringAPushFoldIntoOneLaterPushWithoutWaiting) {
    HeldPush held;
    // The lambda passes the held push by reference, since its mutex cannot be copied. It must
    // outlive the pump's last push, which joining the runner below ensures.
    PushPump pump([&held] { held(); });
    std::thread runner([&pump] { pump.run(); });

    pump.request();
    ASSERT_TRUE(held.wait_started(1));
    // The first push is held: had asking waited for it, this would never end.
    for (int i = 0; i < 100; ++i) pump.request();
    held.release(1);
    ASSERT_TRUE(held.wait_started(2)) << "a change asked for during a push was never pushed";

    // Stopping comes while the second push is still held, so stop must not wait for it: the
    // release that lets it finish is on the next line.
    pump.stop();
    held.release(2);
    runner.join();
    // The first request gives one push and the hundred made during it give one more, so 2 and not
    // 101. Reading the counter without the lock is fine here because the runner has been joined.
    EXPECT_EQ(held.started, 2);
}
