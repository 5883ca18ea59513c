#pragma once
// The table of the commands the web pages call, and the invoke handler the
// shell is built with.
#include <span>

#include "app/shared/command_table.hpp"

namespace tallyhand::app {

// `get_state`: the cached UI state (the empty state before the first push).
Result<commands::Reply> get_state_command(const commands::Caller& c, const commands::NoArgs&);

// `shell_echo`: answers with its arguments and sends them back to the calling
// window as the event "shell://echo"; a check that a page reaches the
// application at all.
struct EchoArgs {
    json::Value payload;
    void read(commands::ArgReader& r) { r.whole(payload); }
};
Result<commands::Reply> shell_echo_command(const commands::Caller& c, const EchoArgs& a);

// `toggle_quick_menu`: the Ctrl+Alt+Q toggle, for the popup's header. Where
// the popup is a browser tab no system-wide key reaches the program, so the
// page offers the same toggle itself.
Result<commands::Reply> toggle_quick_menu_command(const commands::Caller& c, const commands::NoArgs&);

// `quit_app`: the tray menu's "Quit Tallyhand", for the popup's header. Where
// the popup is a browser tab there is no tray menu to choose it from. The
// answer goes out first; the quit follows on the main thread.
Result<commands::Reply> quit_app_command(const commands::Caller& c, const commands::NoArgs&);

// Every command, one row each.
std::span<const commands::CommandRow> ui_command_table();

// The shell's invoke handler: dispatches through `ui_command_table()`.
bool ui_invoke_handler(const platform::AppHandle& app, platform::InvokeCall& call);

}  // namespace tallyhand::app
