// This machine's terminal host against a real tmux server of the test's own.
#include "platform/linux/terminal_linux.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/process_linux.hpp"
#include "tests/support/linux/tmux_fixture.hpp"

using namespace tallyhand;
using namespace tallyhand::platform;
using tallyhand::test::TmuxFixture;

namespace {

std::shared_ptr<TmuxHost> host_for(const TmuxFixture& t, std::optional<std::filesystem::path> registry = std::nullopt) {
    auto o = t.options();
    o.registry_dir = std::move(registry);
    return std::make_shared<TmuxHost>(o, std::make_shared<LinuxLauncher>(), std::make_shared<LinuxProcessControl>());
}

WindowHandle handle_of(const TmuxFixture& t, const std::string& pane) {
    const auto server = static_cast<std::uint32_t>(std::stoul(t.line({"display-message", "-p", "#{pid}"})));
    return *tmux_window_handle(server, t.line({"display-message", "-p", "-t", pane, "#{window_id}"}));
}

}  // namespace

TEST(TmuxArguments, TextsArriveUnchanged) {
    struct Case {
        std::string in, literal, format;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"ends;", "ends\\;", "ends\\;"},
        {"a\\;", "a\\\\;", "a\\\\;"},
        {";", "\\;", "\\;"},
        {"mid;dle", "mid;dle", "mid;dle"},
        {"#(touch x) #{pid} ##", "#(touch x) #{pid} ##", "##(touch x) ##{pid} ####"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tmux_literal_arg(c.in), c.literal) << c.in;
        EXPECT_EQ(tmux_format_arg(c.in), c.format) << c.in;
    }
    EXPECT_EQ(tmux_window_handle(0x2a0c4, "@7"), (WindowHandle{0x2a0c4} << 32) | 7);
    EXPECT_EQ(tmux_tab_id((WindowHandle{0x2a0c4} << 32) | 7), (TabRuntimeId{0x2a0c4, 7}));
    EXPECT_FALSE(tmux_window_handle(12, "%7"));
    EXPECT_FALSE(tmux_window_handle(0, "@7"));
}

TEST(TmuxHost, FindsThePaneOfAProcessOrOfItsAncestor) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto direct = t.new_session("work", t.standin());
    const auto nested = t.new_window("work", t.standin(true));
    auto direct_pid = t.claude_pid_in(direct), nested_pid = t.claude_pid_in(nested);
    ASSERT_TRUE(direct_pid && nested_pid);
    ASSERT_NE(*nested_pid, t.pane_pid(nested));  // a shell sits between
    auto host = host_for(t);
    for (auto [pid, pane] : {std::pair{*direct_pid, direct}, std::pair{*nested_pid, nested}}) {
        auto w = host->find_console_window(pid);
        ASSERT_TRUE(w) << w.error().os_text;
        EXPECT_EQ(w->pane, pane);
        EXPECT_EQ(w->handle, handle_of(t, pane));
        EXPECT_TRUE(host->window_exists(w->handle));
        EXPECT_TRUE(host->window_process_image(w->handle).ends_with("tmux"));
    }
    auto gone = host->find_console_window(*nested_pid);
    ASSERT_TRUE(gone);
    t.run({"kill-window", "-t", nested});
    EXPECT_FALSE(host->window_exists(gone->handle));
    EXPECT_EQ(host->window_process_image(gone->handle), "");
}

TEST(TmuxHost, ProcessesOutsideItsPanesAreUnreachable) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    auto host = host_for(t);
    // No server yet: tmux's own words.
    auto none = host->find_console_window(static_cast<std::uint32_t>(::getpid()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ConsoleError::Kind::unreachable);
    EXPECT_NE(none.error().os_text.find(t.socket()), std::string::npos) << none.error().os_text;

    t.new_session("work", t.standin());
    auto outside = host->find_console_window(static_cast<std::uint32_t>(::getpid()));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().os_text, "the process does not run in a tmux pane");
    auto missing = host->find_console_window(0x7ffffff0u);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_text, "No such process");
    EXPECT_FALSE(host->open_console_input(0x7ffffff0u));
}

TEST(TmuxHost, TheRegistryNamesThePaneButCannotMisleadTheSearch) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto mine = t.new_session("work", t.standin(true));
    const auto other = t.new_window("work", t.standin());
    auto pid = t.claude_pid_in(mine);
    ASSERT_TRUE(pid);
    const auto registry = t.dir() / "sessions";
    std::filesystem::create_directories(registry);
    for (const auto& [pane, want] : {std::pair{mine, mine}, std::pair{other, mine}, std::pair{std::string("%999"), mine}}) {
        test::write_file(registry / (std::to_string(*pid) + ".json"),
                         R"({"pid":)" + std::to_string(*pid) + R"(,"sessionId":"x","tmux":"work:@0.)" + pane + R"("})");
        auto w = host_for(t, registry)->find_console_window(*pid);
        ASSERT_TRUE(w) << w.error().os_text;
        EXPECT_EQ(w->pane, want) << "registry names " << pane;
    }
}

TEST(TmuxHost, TabsAreTheWindowsOfASession) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    const auto first = t.new_session("work", t.standin());
    t.run({"rename-window", "-t", first, "alpha beta"});
    const auto second = t.new_window("work", t.standin());
    t.run({"rename-window", "-t", second, "second"});
    t.new_session("elsewhere", t.standin());
    auto host = host_for(t);
    const auto w = handle_of(t, second);
    auto tabs = host->list_tabs(w);
    ASSERT_TRUE(tabs) << tabs.error();
    ASSERT_EQ(tabs->size(), 2u);
    EXPECT_EQ((*tabs)[0].name, "alpha beta");
    EXPECT_EQ((*tabs)[1], (TerminalTab{"second", tmux_tab_id(w)}));
    ASSERT_TRUE(host->select_tab(w, 1));
    EXPECT_EQ(t.line({"display-message", "-p", "-t", "work", "#{pane_id}"}), second);
    EXPECT_FALSE(host->select_tab(w, 2));
}

TEST(TmuxHost, AHungTmuxIsStoppedAtTheSamplersLimit) {
    // A tmux that never answers (a wedged server makes the client hang the
    // same way): the chain is empty once the limit has passed, not when the
    // client gives up on its own.
    test::TempDir dir;
    const auto hung = dir.path() / "tmux";
    test::write_file(hung, "#!/bin/sh\nexec sleep 60\n");
    std::filesystem::permissions(hung, std::filesystem::perms::owner_all);
    TmuxOptions o;
    o.tmux = hung;
    TmuxHost host(o, std::make_shared<LinuxLauncher>(), std::make_shared<LinuxProcessControl>());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(host.foreground_chain(std::chrono::milliseconds(300)).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}
