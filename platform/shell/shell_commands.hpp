#pragma once
// The shell's own page commands ("plugin:<group>|<command>") as one table:
// each row names the command, says whether it acts on a window, and carries
// the grants the application's capabilities give it. Dispatch finds the row
// and asks the row's grants, so a command can only run where its row says.
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell_acl.hpp"

namespace tallyhand::platform {

struct ShellCommandGrant {
    std::string name;           // "plugin:window|hide"
    bool needs_window = false;  // acts on the caller's window (or the one its "label" argument names)
    bool main_thread = false;   // runs on the main thread, as window calls do
    std::vector<AclEntry> allowed;
    std::vector<AclEntry> denied;

    // True when a grant covers the calling window and context and no denial does.
    bool allows(std::string_view label, bool local_page = true) const;
};

// Every row of the table, with the grants `acl` gives it; in table order.
std::vector<ShellCommandGrant> shell_command_grants(const ResolvedAcl& acl);

}  // namespace tallyhand::platform
