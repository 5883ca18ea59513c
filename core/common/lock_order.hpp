#pragma once
// The names of the application's locks, one per `Mutex`. Their order, the one
// place that says which lock may be taken while which is held, is the table in
// lock_order.cpp; a new lock gets a name here and a line there.
#include <cstdint>

namespace tallyhand {

enum class LockId : std::uint8_t {
    // The session table and the tables beside it (app/shared/shared_ctx.hpp).
    store,
    asks,
    perms,
    usage,
    ai_title_mtime,
    marks,
    status_info,
    token_totals,
    last_calls,
    claude_programs,
    call_cache_ttls,
    desktop_ids,
    history,
    history_refresh,
    pins,
    week,
    week_cost,
    session_groups,
    cache_memory,
    cache_warned,
    auto_woke,
    tab_ids,
    closed_title_checked,
    transcript_lookups,
    foreground,
    // The writers of the data folder's lists.
    pinned_file,
    closed_file,
    names_file,
    // The rest of the application.
    settings,
    ui_state,
    ui_state_sent,
    ui_state_build,
    snapshot,
    console,
    handover,
    notify_throttle,
    notify_prompt_toasts,
    update_state,
    remote,
    phone_pairing,
    phone_devices,
    phone_connected,
    phone_allow,
    phone_talk,
    phone_app,
    phone_start,
    phone_server,
    phone_error,
    phone_fails,
    phone_handshakes,
    popup_pin,
    popup_full_height,
    popup_dock,
    popup_user_moved,
    popup_moves,
    tray_rect,
    popup_sizes,
    popup_save,
    quick_anchor,
    quick_mark,
    quick_geometry,
    ask_front,
    registry,
    // Only the lock checker's own tests take these two.
    test_outer,
    test_inner,
};

}  // namespace tallyhand
