/*
 * Checks what set-up does by running all of it on a SetupRig: the order of its steps, which
 * failures end it and which are only logged, whether the popup starts visible, and what is
 * connected once it is done. Order is read from the captured log, into which the journal also
 * writes, so a LogCapture has to exist before run(). Thread bodies run inline in the rig, which
 * makes that order the same on each run. The SetupHelpers tests call single functions directly,
 * without a rig.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/desktop/registrations.hpp"
#include "app/desktop/tray.hpp"
#include "app/start/opener_pages.hpp"
#include "app/start/setup.hpp"
#include "app/history/shelves.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/desktop/windows.hpp"
#include "core/common/panic.hpp"
#include "tests/app/setup_support.hpp"
#include "tallyhand/version.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::LogCapture;
using tallyhand::test::read_file;
using tallyhand::test::SetupRig;

namespace {

// Index of the first line at or after `from` that contains `piece`; npos when none.
std::size_t find_from(const std::vector<std::string>& lines, std::size_t from, std::string_view piece) {
    // A start past the last line skips the loop and gives npos. in_order depends on that when a
    // piece matched the last line and more pieces follow.
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(piece) != std::string::npos) return i;
    return std::string::npos;
}

// Every piece appears, each on a later line than the one before.
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& pieces) {
    // The first line still open to a match. Taking the earliest match each time leaves the most
    // lines for the remaining pieces, so an order that exists is found. Other lines may stand
    // between the pieces.
    std::size_t at = 0;
    for (const auto& p : pieces) {
        auto i = find_from(lines, at, p);
        if (i == std::string::npos) {
            std::string all;
            for (const auto& l : lines) all += l;
            return ::testing::AssertionFailure() << "missing or out of order: \"" << p << "\" in\n" << all;
        }
        // Stepping past the match keeps one line from serving two pieces. With lines a, b, a and
        // pieces a, a, the first match is 0, the search goes on from 1, and the second match is 2.
        at = i + 1;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// Every step runs, in its order, and every failure that is only logged leaves
// the rest of set-up to run.
TEST(SetupOrder, EighteenStepsInOrderWithLoggedFailures) {
    tallyhand::test::WindowOptions shell;
    shell.env.set("TALLYHAND_AUMID_BASE", "Software\\Test\\Aumid");
    SetupRig rig(shell);
    LogCapture log;
    rig.installed = true;
    // The first of four failures set here, with the registry key of the link scheme, always-on-top
    // and showing the popup. Each must appear below as one WARN or ERROR line, with the later
    // steps still following it.
    rig.mcp_error = "Address already in use (os error 98)";
    // The option ahead of the links must not be taken for one, and the upper-case ABC-1 is
    // expected back as abc-1.
    rig.os.args = {"/opt/tallyhand/tallyhand", "--minimized", "tallyhand://session/ABC-1", "tallyhand://session/def"};
    rig.registry->fail_create.insert("Software\\Classes\\tallyhand");
    rig.shell.driver.fail(platform::ShellOp::SetAlwaysOnTop, "always-on-top refused");
    rig.shell.driver.fail(platform::ShellOp::Show, "show refused");

    auto r = rig.run();
    ASSERT_TRUE(r) << r.error();

    // The numbers at the right are set-up's step numbers. Steps without a number there, such as 2
    // and 3, are not checked by this list.
    EXPECT_TRUE(
        in_order(log.lines(), {
                                  "tray icon created",                                                        // 1
                                  "journal phone link",                                                       // 4
                                  "journal remote client",                                                    // 5
                                  "skipping real autostart sync under TALLYHAND_DATA_DIR isolation (R-3.3)",  // 8
                                  "WARN failed to apply persisted always-on-top at startup (R-14.4)",         // 9.2
                                  "WARN failed to show the setup popup at startup (R-10.2)",                  // 10.2
                                  "toast identity registered (R-24.2)",                                       // 11
                                  "journal update thread",                                                    // 12
                                  "WARN failed to register session link scheme",                              // 13
                                  "started from a session link session=abc-1",                                // 15
                                  "journal mcp server",                                                       // 16
                                  "ERROR MCP server failed to start error=Address already in use",
                                  "journal thread tallyhand-engine",  // 17
                                  "journal engine body",
                                  "journal thread tallyhand-answers",
                                  "journal thread tallyhand-perms",
                              }));
    // Only the first link counts; it waits 3 s and then jumps on its own thread.
    auto lines = log.lines();
    // in_order would accept a second such line, so the count is what shows that the link to def
    // was passed over.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("started from a session link") != std::string::npos; }),
        1);
    // The waiting thread has an empty name, so its entry ends right after "thread ". That piece
    // alone would match the line of another thread too; the sleep and the jump that must follow
    // tie it to the link.
    EXPECT_TRUE(in_order(
        lines, {"journal thread ", "journal sleep 3000", "journal thread tallyhand-jump", "journal jump abc-1"}));
    EXPECT_TRUE(shared_ctx(rig.shell.app));
}

TEST(SetupOrder, TrayFailureEndsSetupBeforeAnythingElse) {
    SetupRig rig;
    LogCapture log;
    // The tray icon is set-up's first step, and its failure is returned instead of logged. Hence
    // there is no shared context, no journal entry and no registry write afterwards.
    rig.shell.driver.fail(platform::ShellOp::CreateTray, "The notification area is not available.");
    auto r = rig.run();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("The notification area is not available."), std::string::npos) << r.error();
    EXPECT_FALSE(shared_ctx(rig.shell.app));
    EXPECT_TRUE(rig.journal->all().empty());
    EXPECT_TRUE(rig.registry->writes.empty());
}

// The threads that must run end the process (a panic) when they cannot start;
// the threads before them have started and none after them has.
TEST(SetupOrder, RequiredThreadsThatCannotStartPanic) {
    // For a refused thread the journal still holds "thread" and its name, so the last case has to
    // look for the missing "perms body". The others look for the thread that would have come next.
    // With tallyhand-answers refused, the journal has "engine body" and "thread
    // tallyhand-answers", but no "thread tallyhand-perms".
    struct Case {
        std::string thread;
        std::string message;
        std::vector<std::string> started_before;
        std::string not_started;
    } cases[] = {
        {"", "could not start the session link thread", {}, "thread tallyhand-engine"},
        {"tallyhand-engine", "failed to spawn engine thread", {}, "thread tallyhand-answers"},
        {"tallyhand-answers", "failed to spawn answers thread", {"engine body"}, "thread tallyhand-perms"},
        {"tallyhand-perms", "failed to spawn perms thread", {"engine body", "answers body"}, "perms body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        SetupRig rig;
        // The link is there for the first case, whose unnamed thread waits to open it. In the
        // other cases that thread runs to its end before the engine's is started.
        rig.os.args = {"/opt/tallyhand/tallyhand", "tallyhand://session/abc"};
        rig.fail_thread = c.thread;
        // The panic arrives as a PanicError that can be caught, so one test can go through all
        // four cases. Getting past run() without it is the failure.
        try {
            (void)rig.run();
            ADD_FAILURE() << "set-up went on";
        } catch (const PanicError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // The searches below compare whole entries, not parts of them, so the texts in the table
        // must match the journal's exactly.
        auto j = rig.journal->all();
        for (const auto& s : c.started_before) EXPECT_NE(std::find(j.begin(), j.end(), s), j.end()) << s;
        EXPECT_EQ(std::find(j.begin(), j.end(), c.not_started), j.end());
    }
}

// Every service is part of the program: the real list lacks none, and a list
// that lacks some is refused by name before anything starts.
TEST(SetupOrder, EveryServiceIsRequired) {
    // Built the way the program builds it, from an empty environment and the real disk, so a
    // service added to the struct but not to this list fails here.
    EXPECT_TRUE(missing_services(built_services(Environment{}, std::make_shared<disk::RealDisk>())).empty());

    SetupRig rig;
    // Two are taken away to show that the refusal names all that are lacking, not just the first
    // one found.
    rig.services.setup_phone_link = nullptr;
    rig.services.history = nullptr;
    auto r = rig.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Set-up was given no phone link, history search.");
    EXPECT_TRUE(rig.journal->all().empty());
    EXPECT_FALSE(shared_ctx(rig.shell.app));
}

// Which popup set-up shows at start and how.
TEST(SetupFirstShow, PinnedOnboardingAndHooks) {
    // The popup stays hidden in one row only: onboarding is done and a hook entry runs our script.
    // A status line of ours, a file that names the product, or an empty hooks object does not
    // count as installed hooks, so those rows show the popup.
    struct Case {
        const char* name;
        std::string settings;
        std::optional<std::string> claude;  // Claude Code's settings.json, absent when none
        bool visible;
    } cases[] = {
        {"onboarded, hooks installed", R"({"onboardingDone": true})",
         R"({"hooks": {"Stop": [{"hooks": [{"command": "sh '/d/hooks/tallyhand-hook.sh'"}]}]}})", false},
        {"onboarded, only our status line left", R"({"onboardingDone": true})",
         R"({"statusLine": {"command": "'/opt/tallyhand/tallyhand' --statusline"}})", true},
        {"onboarded, Claude settings missing", R"({"onboardingDone": true})", std::nullopt, true},
        {"onboarded, hooks of someone else", R"({"onboardingDone": true})", R"({"hooks": {}})", true},
        {"onboarding unfinished", R"({"onboardingDone": false})", R"("tallyhand")", true},
        {"pinned without a position", R"({"onboardingDone": true, "popupPinned": true})", R"("tallyhand")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupRig rig;
        rig.write_settings(c.settings);
        // Without a text the file is not written at all, which is a different case from an empty
        // or foreign one.
        if (c.claude) tallyhand::test::write_file(rig.claude_settings, *c.claude);
        ASSERT_TRUE(rig.run());
        EXPECT_EQ(rig.shell.win("popup").is_visible().value(), c.visible);
    }
}

TEST(SetupFirstShow, PinnedPopupGoesToItsStoredPosition) {
    SetupRig rig;
    rig.write_settings(R"({"onboardingDone": true, "popupPinned": true, "popupPos": {"x": 100000, "y": 200}})");
    ASSERT_TRUE(rig.run());
    auto popup = rig.shell.win("popup");
    EXPECT_TRUE(popup.is_visible().value());
    // A restored position has to count as the user's own choice, just as if the popup had been
    // dragged there in this run.
    EXPECT_TRUE(popup_user_moved(rig.shell.app));
    EXPECT_TRUE(popup_pinned(rig.shell.app));
    // Clamped back onto the 1920-wide screen.
    auto pos = popup.outer_position().value();
    auto size = popup.outer_size().value();
    // The right edge is what must fit, not just the left one: a popup 400 wide could start at 1520
    // at most. The stored y of 200 already fits and must come through unchanged.
    EXPECT_LE(pos.x + static_cast<std::int32_t>(size.width), 1920);
    EXPECT_EQ(pos.y, 200);
}

TEST(SetupFirstShow, FirstDragOfAPinnedPopupStoredWhereItStartsCounts) {
    SetupRig rig;
    rig.write_settings(R"({"onboardingDone": true, "popupPinned": true, "popupPos": {"x": 0, "y": 0}})");
    ASSERT_TRUE(rig.run());
    rig.shell.pump();
    // A move to the place where the window already stands may bring no move event. A count still
    // waiting for that event would take the user's first drag for one of the program's own moves,
    // and the drag would not be stored.
    EXPECT_EQ(programmatic_move_count(rig.shell.app), 0u);
    ASSERT_TRUE(rig.shell.driver.user_move("popup", {300, 400}));
    // The position is saved some time after the move, so the file is polled. The settings written
    // above contain no 300, so finding it means that the dragged x was stored; a read that fails
    // counts as not yet.
    EXPECT_TRUE(rig.shell.wait_until(
        [&] { return read_file(rig.shell.data() / "settings.json").value_or("").find("300") != std::string::npos; }));
}

TEST(SetupSteps, SharedContextSettingsAndAutostart) {
    tallyhand::test::WindowOptions shell;
    shell.isolated = false;  // no isolation: start at login is synchronised
    SetupRig rig(shell);
    rig.write_settings(R"({"launchAtLogin": true, "resumeShell": "cmd"})");
    // Written before run(), because the shelves are expected to hold this entry as soon as set-up
    // is done.
    tallyhand::test::write_file(rig.shell.data() / "pinned.json",
                                R"([{"id": "a1", "project": "p", "title": "t", "pinnedAtMs": 5, "later": true}])");
    ASSERT_TRUE(rig.run());

    auto ctx = shared_ctx(rig.shell.app);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->version, tallyhand::kVersion);
    EXPECT_EQ(ctx->data_dir, rig.shell.data());
    EXPECT_TRUE(ctx->tray.has_value());
    // The settings above name no limits, so these are the defaults: 7 days of 24 hours are
    // 604,800,000 ms.
    EXPECT_EQ(ctx->store.see([](const core::SessionStore& store) { return store.closed_max_age_ms; }), 604'800'000u);
    EXPECT_EQ(ctx->store.see([](const core::SessionStore& store) { return store.closed_max_count; }), 0u);
    ASSERT_TRUE(ctx->shelves);
    ASSERT_EQ(ctx->shelves->list().size(), 1u);
    EXPECT_TRUE(ctx->shelves->list()[0].later);
    EXPECT_TRUE(ctx->resume_in_cmd.load());
    // The present state is asked first, and the entry is switched on because the setting wants it
    // and the fake starts switched off.
    EXPECT_EQ(rig.autostart->calls, (std::vector<std::string>{"query", "enable"}));
    // The registry's link scheme points at the running program.
    EXPECT_EQ(rig.registry->get_string("Software\\Classes\\tallyhand\\shell\\open\\command", ""),
              "\"/opt/tallyhand/tallyhand\" \"%1\"");
    // The notifier shows through the platform's toasts.
    ctx->notifier->notify_text(ToastKind::Attention, "abc", "proj", "Needs your attention.", false);
    EXPECT_FALSE(rig.toasts->calls().empty());
}

// Links handed over before the windows existed, and toast clicks, reach their
// handlers once set-up has run.
TEST(SetupSteps, HandoversAndToastClicksAreWired) {
    SetupRig rig;
    // Delivered before run(), when no handler is there yet, so the router has to keep the link
    // until set-up connects one. FEED is expected in lower case, like a link from the command
    // line.
    rig.os.handovers->deliver({"/opt/tallyhand/tallyhand", "tallyhand://session/FEED"}, "/");
    rig.write_settings(R"({"onboardingDone": true})");
    tallyhand::test::write_file(rig.claude_settings, "tallyhand");
    ASSERT_TRUE(rig.run());
    auto j = rig.journal->all();
    EXPECT_NE(std::find(j.begin(), j.end(), "jump feed"), j.end());

    // Without this check the wait below would also pass if the window had been visible from the
    // start.
    ASSERT_FALSE(rig.shell.win("ask").is_visible().value());
    ASSERT_TRUE(rig.shell.app.emit(kToastClickedEvent, json::Value{{"kind", "ask"}, {"sessionId", "q1"}}));
    // The click may be handled after emit has returned, so the window is waited for.
    EXPECT_TRUE(rig.shell.wait_until([&] { return rig.shell.win("ask").is_visible().value(); }));
}

// Every way out takes the program's toasts off the screen: a click on one
// left behind would go to a program that has gone.
TEST(SetupSteps, EveryWayOutWithdrawsTheToasts) {
    const std::pair<const char*, std::function<void(const platform::AppHandle&)>> ways[] = {
        {"the tray menu's Quit", [](const platform::AppHandle& app) { on_tray_menu_event(app, kQuitItemId); }},
        {"the system's quit", [](const platform::AppHandle& app) { quit_for_the_system(app); }},
    };
    for (const auto& [way, quit] : ways) {
        SCOPED_TRACE(way);
        SetupRig rig;
        ASSERT_TRUE(rig.run());
        // Zero at this point shows that set-up itself withdraws nothing, so the one counted below
        // comes from quitting. Exactly one also rules out a way out that withdraws twice.
        EXPECT_EQ(rig.toasts->withdrawn_all(), 0);
        quit(rig.shell.app);
        EXPECT_EQ(rig.toasts->withdrawn_all(), 1);
    }
}

TEST(SetupHelpers, ResumeShellAndHooksPresent) {
    // Only the exact text "cmd" selects that shell. Another case, a value that is not a string,
    // and a missing key all fall back to powershell.
    EXPECT_EQ(settings_from_json(json::Value{{"resumeShell", "cmd"}}).resume_shell, "cmd");
    EXPECT_EQ(settings_from_json(json::Value{{"resumeShell", "CMD"}}).resume_shell, "powershell");
    EXPECT_EQ(settings_from_json(json::Value{{"resumeShell", true}}).resume_shell, "powershell");
    EXPECT_EQ(settings_from_json(json::Value::object()).resume_shell, "powershell");

    tallyhand::test::TempDir d;
    // No known path and a path without a file both mean no hooks; neither is an error.
    EXPECT_FALSE(hooks_present(test::real_disk, std::nullopt));
    EXPECT_FALSE(hooks_present(test::real_disk, d / "missing.json"));
    // Only a hook entry of ours counts, not the product word elsewhere in the file.
    tallyhand::test::write_file(d / "s.json", "{ not json but names tallyhand }");
    EXPECT_FALSE(hooks_present(test::real_disk, d / "s.json"));
    tallyhand::test::write_file(d / "s.json", R"({"statusLine": {"command": "'/x/tallyhand' --statusline"}})");
    EXPECT_FALSE(hooks_present(test::real_disk, d / "s.json"));
    tallyhand::test::write_file(d / "s.json",
                                R"({"hooks": {"Stop": [{"hooks": [{"command": "sh '/d/tallyhand-hook.sh'"}]}]}})");
    EXPECT_TRUE(hooks_present(test::real_disk, d / "s.json"));
    EXPECT_FALSE(hooks_present(test::real_disk, d.path()));  // a folder cannot be read as text
}

TEST(SetupHelpers, AutostartFollowsTheSettingOutsideIsolation) {
    LogCapture log;
    platform::fake::FakeAutostart a;
    // The isolated call comes first and must not even query, so the fake's list stays empty.
    sync_autostart(a, true, data_dir_isolated(Environment{{"TALLYHAND_DATA_DIR", "/tmp/somewhere"}}));
    EXPECT_TRUE(a.calls.empty());
    EXPECT_TRUE(log.contains({"skipping real autostart sync under TALLYHAND_DATA_DIR isolation (R-3.3)"}));
    // A variable that is set but empty does not isolate, so the calls below do reach the fake.
    const bool isolated = data_dir_isolated(Environment{{"TALLYHAND_DATA_DIR", ""}});
    a.enabled = true;
    sync_autostart(a, false, isolated);
    sync_autostart(a, false, isolated);  // already off: only asked
    a.enable_error = "Permission denied (os error 13)";
    sync_autostart(a, true, isolated);
    // The five calls come from three syncs. The first finds the entry on and gives query and
    // disable, the second finds it off and gives query, and the third gives query and enable,
    // where enable fails and is logged.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"query", "disable", "query", "query", "enable"}));
    EXPECT_TRUE(log.contains({"WARN failed to sync autostart", "Permission denied", "enable=true"}));

    // An entry a run with another environment wrote is written again; one
    // as this run would write it is left.
    a.calls.clear();
    a.enable_error.reset();
    a.enabled = true;
    a.current = false;
    sync_autostart(a, true, false);
    sync_autostart(a, true, false);
    // The first sync finds the entry on but not current and enables it again: query, current,
    // enable. That makes it current, so the second sync stops after query and current.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"query", "current", "enable", "query", "current"}));

    // The question fails: on is attempted, off leaves the entry alone.
    a.calls.clear();
    a.enable_error.reset();
    a.query_error = "no answer";
    sync_autostart(a, false, false);
    sync_autostart(a, true, false);
    // The first query belongs to the sync to off, which stops there. The second belongs to the
    // sync to on, which goes on to enable without asking whether the entry is current.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"query", "query", "enable"}));
}

TEST(SetupHelpers, GraphicalSessionNeedsADisplay) {
    // One variable with a value is enough, and an empty one counts as unset. XDG_SESSION_TYPE
    // alone does not count, since it names no display to connect to.
    struct Case {
        Environment env;
        bool expected;
    } cases[] = {
        {{}, false},
        {{{"DISPLAY", ":0"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"DISPLAY", ""}}, false},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-1"}}, true},
        {{{"XDG_SESSION_TYPE", "x11"}}, false},
    };
    for (const auto& c : cases) {
        std::string names;
        for (const auto& [k, v] : c.env.vars()) names += k + "=" + v + " ";
        EXPECT_EQ(graphical_session(c.env), c.expected) << names;
    }
}

// The opener never sees the address (another user can read a program's
// arguments): it gets an owner-only page that forwards to it.
TEST(SetupHelpers, MainPageOpensThroughAPrivateForwardingPage) {
    tallyhand::test::TempDir d;
    const OpenerPages pages(std::nullopt, d.path());
    platform::fake::FakeLauncher launcher;
    // The run of 64 letters plays the part of the secret after the #. It is long enough not to
    // turn up in a folder name by chance, so finding it in the arguments would mean it leaked.
    const std::string url = "http://127.0.0.1:41234/#" + std::string(64, 'a');
    auto page = open_main_page(url, pages, launcher);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, d.path() / "open.html");
    auto calls = launcher.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, platform::fake::FakeLauncher::Call::open);
    EXPECT_EQ(calls[0].job.args, (std::vector<std::string>{page->string()}));
    // The list above has exactly one argument, so looking at the first one covers everything the
    // opener is given.
    EXPECT_EQ(calls[0].job.args[0].find(std::string(64, 'a')), std::string::npos);
    const std::string body = read_file(*page).value_or("");
    // The page forwards in two ways: a refresh after 0 seconds, and a plain link for a browser
    // that does not follow the refresh.
    EXPECT_NE(body.find("content=\"0;url=" + url + "\""), std::string::npos) << body;
    EXPECT_NE(body.find("<a href=\"" + url + "\">"), std::string::npos) << body;
    // Masking with perms::all compares the whole mode, so a single read bit for the group or
    // others fails the test just as a missing owner bit would.
    EXPECT_EQ(std::filesystem::status(*page).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Only our own loopback address, and nothing that would be markup.
    for (std::string bad : {std::string("http://example.com/#ab"), std::string("http://127.0.0.1:1/#a\"><script>"),
                            std::string("file:///etc/passwd"), std::string("http://127.0.0.1:1/# onload=x")}) {
        // The address goes into quoted attributes of the page, where a quote would end the
        // attribute and let markup in. A new launcher for each address makes the empty call list
        // speak for that address alone.
        platform::fake::FakeLauncher none;
        EXPECT_FALSE(open_main_page(bad, pages, none)) << bad;
        EXPECT_TRUE(none.calls().empty()) << bad;
    }
    // Each window forwards through a page of its own, so two openings at once
    // never race for one file.
    EXPECT_EQ(forwarding_file_name("popup"), "open.html");
    EXPECT_EQ(forwarding_file_name("ask"), "open-ask.html");
    const std::string ask_url = "http://127.0.0.1:41234/ask.html#ask." + std::string(64, 'b');
    auto ask_page = open_main_page(ask_url, pages, launcher, forwarding_file_name("ask"));
    ASSERT_TRUE(ask_page) << ask_page.error();
    // The launcher is the one used before, so the call for this page is the last in its list.
    EXPECT_EQ(*ask_page, d.path() / "open-ask.html");
    EXPECT_EQ(launcher.calls().back().job.args, (std::vector<std::string>{ask_page->string()}));
    EXPECT_NE(read_file(*ask_page).value_or("").find("content=\"0;url=" + ask_url + "\""), std::string::npos);
    // The popup's page is read again after the ask window's was written; with a shared file name
    // it would now hold the other address.
    EXPECT_NE(read_file(*page).value_or("").find(url), std::string::npos) << "the popup's page is its own";
    // An opener that fails is a sentence, not a crash.
    launcher.fail_open("xdg-open is not installed");
    auto failed = open_main_page(url, pages, launcher);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The browser could not be opened: xdg-open is not installed");
}
