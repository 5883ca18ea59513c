/*
 * Looks an inbound rule up with netsh and replaces it through an elevated cmd.exe that PowerShell
 * starts. The replacing line is built first and then wrapped for PowerShell, so add_rule checks
 * the rule's texts before either step. After the run it looks the rule up again.
 */
#include "platform/windows/netsh_firewall.hpp"

namespace tallyhand::platform {

std::vector<std::string> netsh_show_rule_args(std::string_view name) {
    // The name is one argument, so its blanks travel inside it.
    return {"advfirewall", "firewall", "show", "rule", "name=" + std::string(name)};
}

std::string netsh_replace_rule_command(const FirewallRule& rule) {
    // A single `&` runs the second command whatever the first returned, so the rule is added even
    // when there was none to delete.
    return "netsh advfirewall firewall delete rule name=\"" + rule.name +
           "\" & netsh advfirewall firewall add rule name=\"" + rule.name +
           "\" dir=in action=allow protocol=TCP localport=" + std::to_string(rule.port) +
           " remoteip=" + rule.remote_addresses + " program=\"" + rule.program.string() + "\" profile=any";
}

std::vector<std::string> elevated_cmd_args(std::string_view command) {
    std::string escaped;
    for (char c : command) {
        escaped += c;
        if (c == '\'') escaped += '\'';
    }
    // Without -Wait, PowerShell could return before the rule is written, and the lookup in
    // add_rule would come too early.
    return {"-NoProfile", "-NonInteractive", "-Command",
            "Start-Process -FilePath cmd.exe -ArgumentList '/c " + escaped + "' -Verb RunAs -WindowStyle Hidden -Wait"};
}

FirewallRuleState NetshFirewall::rule_state(std::string_view name) {
    LaunchRequest job;
    job.program = "netsh";
    job.args = netsh_show_rule_args(name);
    auto r = launcher_.run(job);
    // A netsh that could not be started counts as absent too, just like a non-zero exit code.
    return r && r->exit_code == 0 ? FirewallRuleState::present : FirewallRuleState::absent;
}

Result<void> NetshFirewall::add_rule(const FirewallRule& rule) {
    // The address list lands unquoted on a command line that runs elevated:
    // only address characters may pass.
    for (char c : rule.remote_addresses) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':' && c != '.' && c != ',' && c != '/') return err(std::string(kFirewallBadChars));
    }
    // An empty list gets through the loop above untested, so it needs its own check.
    if (rule.remote_addresses.empty()) return err(std::string(kFirewallBadChars));
    for (char c : rule.name) {
        if (c == '"' || c == '\'' || c == '&' || c == '%' || c == '^' || c == '|' || c == '<' || c == '>')
            return err("The firewall rule's name can't be used on a command line.");
    }
    const std::string program = rule.program.string();
    if (program.find('"') != std::string::npos) return err("The program's path can't be used in a firewall rule.");

    LaunchRequest job;
    job.program = "powershell";
    job.args = elevated_cmd_args(netsh_replace_rule_command(rule));
    job.capture_stdout = false;
    job.capture_stderr = false;
    auto r = launcher_.run(job);
    if (!r) return err(r.error());
    // PowerShell's exit code does not tell how netsh fared in the elevated window, hence the
    // second condition.
    if (r->exit_code != 0 || rule_state(rule.name) != FirewallRuleState::present)
        return err(std::string(kFirewallNotAdded));
    return {};
}

}  // namespace tallyhand::platform
