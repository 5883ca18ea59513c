/*
 * Runs NetshFirewall on a FakeLauncher that answers with scripted results and records each job, so
 * the tests can compare whole argument lists. Looking a rule up is a plain netsh run whose outcome
 * becomes a state. Adding one is a single PowerShell run that raises an elevated cmd.exe, followed
 * by a netsh lookup that decides whether the add counts as done. A result must be scripted for a
 * program before the call that runs it.
 */
#include "platform/windows/netsh_firewall.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_process.hpp"

namespace tallyhand::platform {
namespace {
using fake::FakeLauncher;

RunOutput exited(int code) {
    RunOutput o;
    o.exit_code = code;
    return o;
}

// The default path holds an apostrophe so that an add has to get through PowerShell's
// single-quoted string.
FirewallRule rule(std::string remote, std::string program = R"(C:\Users\o'brien\tallyhand.exe)") {
    return {"Tallyhand phone link", 47821, std::move(remote), std::move(program)};
}

TEST(NetshFirewall, LooksTheRuleUpByNameAsOneArgument) {
    FakeLauncher l;
    NetshFirewall f(l);
    struct Case {
        Result<RunOutput> answer;
        FirewallRuleState state;
    } cases[] = {
        {exited(0), FirewallRuleState::present},
        {exited(1), FirewallRuleState::absent},
        {err("The program netsh was not found on the search path."), FirewallRuleState::absent},
    };
    // Exit code 0 reads as present. Exit code 1 and a netsh that could not be started both read as
    // absent, so a failed lookup is not reported as an error.
    for (auto& c : cases) {
        l.script("netsh", c.answer);
        EXPECT_EQ(f.rule_state("Tallyhand phone link"), c.state);
    }
    auto calls = l.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].job.args,
              (std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=Tallyhand phone link"}));
}

TEST(NetshFirewall, AddsThroughAnElevatedPromptAndChecksTheRuleAfterwards) {
    FakeLauncher l;
    NetshFirewall f(l);
    l.script("powershell", exited(0));
    // This answers the lookup made after the prompt; exit code 0 means the rule is there.
    l.script("netsh", exited(0));
    ASSERT_TRUE(f.add_rule(rule("192.168.1.0/24,10.0.0.5")).ok());
    auto calls = l.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].job.program, "powershell");
    EXPECT_EQ(
        calls[0].job.args,
        (std::vector<std::string>{
            "-NoProfile", "-NonInteractive", "-Command",
            "Start-Process -FilePath cmd.exe -ArgumentList '/c netsh advfirewall firewall delete rule "
            "name=\"Tallyhand phone link\" & netsh advfirewall firewall add rule name=\"Tallyhand phone link\" "
            "dir=in action=allow protocol=TCP localport=47821 remoteip=192.168.1.0/24,10.0.0.5 "
            "program=\"C:\\Users\\o''brien\\tallyhand.exe\" profile=any' -Verb RunAs -WindowStyle Hidden -Wait"}));
    EXPECT_EQ(calls[1].job.program, "netsh");

    // Declined prompt, or a rule still missing afterwards: never success.
    for (auto [ps, present] : {std::pair{1, 0}, std::pair{0, 1}}) {
        // The pair {1, 0} fails PowerShell although the lookup would find the rule; {0, 1} lets
        // PowerShell succeed but leaves the rule missing. Both must end in the same error.
        FakeLauncher l2;
        NetshFirewall f2(l2);
        l2.script("powershell", exited(ps));
        l2.script("netsh", exited(present));
        auto r = f2.add_rule(rule("10.0.0.0/8"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), kFirewallNotAdded);
    }
}

TEST(NetshFirewall, CommandTextBuilders) {
    EXPECT_EQ(netsh_show_rule_args("Tallyhand phone link"),
              (std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=Tallyhand phone link"}));
    // cmd.exe gets the path as it is; PowerShell's quoted string doubles the quote.
    const std::string cmd = netsh_replace_rule_command(rule("10.0.0.0/8", R"(C:\it's\t.exe)"));
    EXPECT_EQ(cmd,
              "netsh advfirewall firewall delete rule name=\"Tallyhand phone link\" & netsh advfirewall firewall "
              "add rule name=\"Tallyhand phone link\" dir=in action=allow protocol=TCP localport=47821 "
              "remoteip=10.0.0.0/8 program=\"C:\\it's\\t.exe\" profile=any");
    auto args = elevated_cmd_args(cmd);
    ASSERT_EQ(args.size(), 4u);
    // The path puts exactly one apostrophe into cmd, so cutting there and joining with two gives
    // the escaped text.
    EXPECT_EQ(args[3], "Start-Process -FilePath cmd.exe -ArgumentList '/c " + cmd.substr(0, cmd.find('\'')) + "''" +
                           cmd.substr(cmd.find('\'') + 1) + "' -Verb RunAs -WindowStyle Hidden -Wait");
}

TEST(NetshFirewall, RefusesAddressListsThatCouldChangeTheCommand) {
    // The empty list is refused like the others. The check comes before any launch, which is why
    // the call list must stay empty.
    for (const char* remote : {"192.168.1.0/24,lan", "10.0.0.1 & calc", "", "10.0.0.1\"", "fe80::1%eth0"}) {
        FakeLauncher l;
        NetshFirewall f(l);
        auto r = f.add_rule(rule(remote));
        ASSERT_FALSE(r.ok()) << remote;
        EXPECT_EQ(r.error(), kFirewallBadChars);
        EXPECT_TRUE(l.calls().empty()) << remote;
    }
}

}  // namespace
}  // namespace tallyhand::platform
