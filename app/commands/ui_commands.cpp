/*
 * Holds the table that ties command names to their functions, and the handler that runs page calls
 * through it. A row also gives the mode a command runs in and, where stated, the windows it
 * belongs to and a prefix for failure messages. Most functions named in the table live elsewhere;
 * the few defined here fetch the state, echo a payload, toggle the quick menu and quit. Echo and
 * quit queue their effect on the main thread instead of doing it at once, because the page must
 * have its answer first.
 */
#include "app/commands/ui_commands.hpp"

#include "app/asks/wiring.hpp"
#include "app/commands/inline_commands.hpp"
#include "app/commands/session_commands.hpp"
#include "app/commands/window_commands.hpp"
#include "app/history/history.hpp"
#include "app/phone/service.hpp"
#include "app/remote/commands.hpp"
#include "app/data/log_target.hpp"
#include "app/state/row_commands.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/desktop/tray.hpp"
#include "app/state/ui_state.hpp"
#include "app/desktop/windows.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {

using commands::command;
using commands::Mode;
using commands::WindowSet;

namespace {

// Rows in no particular order; a name appears once (checked by the tests).
constexpr commands::CommandRow kRows[] = {
    command<get_state_command>("get_state", Mode::sync),
    command<shell_echo_command>("shell_echo", Mode::sync),
    command<answer_ask_command>("answer_ask", Mode::sync),
    command<answer_perm_command>("answer_perm", Mode::async),
    command<phone::phone_pair_start_command>("phone_pair_start", Mode::sync),
    command<phone::phone_pair_cancel_command>("phone_pair_cancel", Mode::sync),
    command<phone::phone_pair_decide_command>("phone_pair_decide", Mode::sync),
    command<phone::phone_status_command>("phone_status", Mode::async),
    command<phone::phone_firewall_command>("phone_firewall", Mode::async),
    command<phone::phone_unpair_command>("phone_unpair", Mode::async),
    command<remove_row_command>("remove_row", Mode::sync),
    command<kill_session_command>("kill_session", Mode::sync),
    command<rename_session_command>("rename_session", Mode::sync),
    command<forget_closed_command>("forget_closed", Mode::sync),
    command<search_history_page_command>("search_history", Mode::async, WindowSet::popup),
    command<toggle_quick_menu_command>("toggle_quick_menu", Mode::sync, WindowSet::popup),
    command<set_setting_command>("set_setting", Mode::sync),
    command<install_hooks_command>("install_hooks", Mode::sync),
    command<uninstall_hooks_command>("uninstall_hooks", Mode::sync),
    command<clear_kept_command>("clear_kept", Mode::sync),
    command<open_folder_command>("open_folder", Mode::async),
    command<show_ask_window_command>("show_ask_window", Mode::sync),
    command<quick_menu_open_keelson_command>("quick_menu_open_keelson", Mode::sync),
    command<resize_popup_command>("resize_popup", Mode::sync),
    command<resize_ask_command>("resize_ask", Mode::sync),
    command<quick_menu_place_command>("quick_menu_place", Mode::sync),
    command<shelve_session_command>("shelve_session", Mode::sync),
    command<reopen_group_command>("reopen_group", Mode::sync),
    command<jump_session_command>("jump_session", Mode::async, WindowSet::app, "jump task failed: "),
    command<close_session_command>("close_session", Mode::async),
    command<session_action_command>("session_action", Mode::async, WindowSet::app, "session action failed: "),
    command<new_session_command>("new_session", Mode::async, WindowSet::app, "new session task failed: "),
    command<update_check_command>("update_check", Mode::async, WindowSet::app, "update check failed: "),
    command<update_install_command>("update_install", Mode::async, WindowSet::app, "update failed: "),
    command<open_licenses_command>("open_licenses", Mode::async),
    command<quit_app_command>("quit_app", Mode::sync, WindowSet::popup),
    // The remote PC client: the remote window's commands, and the popup's two.
    command<remote::remote_status_command>("remote_status", Mode::sync, WindowSet::popup | WindowSet::remote),
    command<remote::remote_last_state_command>("remote_last_state", Mode::sync, WindowSet::remote),
    command<remote::remote_take_focus_command>("remote_take_focus", Mode::sync, WindowSet::remote),
    command<remote::remote_send_command>("remote_send", Mode::sync, WindowSet::remote),
    command<remote::remote_unpair_command>("remote_unpair", Mode::sync, WindowSet::remote),
    command<remote::remote_pair_command>("remote_pair", Mode::sync, WindowSet::remote),
    command<remote::remote_act_command>("remote_act", Mode::async, WindowSet::remote),
    command<remote::remote_set_reply_lock_command>("remote_set_reply_lock", Mode::async, WindowSet::remote),
    command<remote::remote_open_command>("remote_open", Mode::async, WindowSet::popup),
};

}  // namespace

// Answers with the cached state as finished JSON text, wrapped in JsonText to mark it as JSON and
// not a plain string. Before AppState is registered the page gets the initial state instead of an
// error, so it can ask at any point during the start.
Result<commands::Reply> get_state_command(const commands::Caller& c, const commands::NoArgs&) {
    auto cache = c.app.state<AppState>();
    return commands::Reply{commands::JsonText{(cache ? get_ui_state(*cache) : initial_ui_state()).text}};
}

Result<commands::Reply> shell_echo_command(const commands::Caller& c, const EchoArgs& a) {
    // Queued behind this call, so that the page has its answer before the event.
    auto queued = c.app.run_on_main_thread([app = c.app, label = c.label, payload = a.payload] {
        // The event goes to the window whose label made the call. The lambda holds its own copies
        // of the handle, label and payload, because it runs after this function has returned and
        // `c` and `a` can't be relied on by then.
        if (auto r = app.emit_to(label, "shell://echo", payload); !r)
            log::warn(kTarget, "failed to send the echo event", {{"error", r.error()}});
    });
    // Failing to queue the event is only logged. The reply below still carries the payload, so the
    // page sees its echo in the answer even if the event doesn't come.
    if (!queued) log::warn(kTarget, "failed to send the echo event", {{"error", queued.error()}});
    return commands::Reply{a.payload};
}

// Must keep its sync mode in the table: moved to async, it could run alongside the hotkey's toggle
// instead of taking turns with it on one thread.
Result<commands::Reply> toggle_quick_menu_command(const commands::Caller& c, const commands::NoArgs&) {
    // A sync row runs on the main thread, where the hotkey's toggle runs too.
    toggle_quick_menu(c.app);
    return commands::Reply{};
}

// The handle is copied into the queued lambda, which outlives this call. QuitFrom::PopupButton
// tells the quit routine where the request came from, and the table offers the command to the
// popup alone.
Result<commands::Reply> quit_app_command(const commands::Caller& c, const commands::NoArgs&) {
    // Queued behind this call, so that the page hears its answer before the
    // program ends.
    auto queued = c.app.run_on_main_thread([app = c.app] { quit_for_the_person(app, QuitFrom::PopupButton); });
    // Unlike the echo, a failure to queue is the command's answer: without the queued step the
    // program wouldn't end, and the page has to know that.
    if (!queued) return err(queued.error());
    return commands::Reply{};
}

// The span points at the constant array above, which lives as long as the program, so callers may
// keep it. Its length follows the array, so adding a command means adding a row and no count to
// update.
std::span<const commands::CommandRow> ui_command_table() { return kRows; }

// Gives the call to dispatch together with the table and returns its verdict unchanged. A new
// command function can't be reached from here until it has a row in kRows.
bool ui_invoke_handler(const platform::AppHandle& app, platform::InvokeCall& call) {
    return commands::dispatch(ui_command_table(), app, call);
}

}  // namespace tallyhand::app
