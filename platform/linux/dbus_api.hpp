#pragma once
// libdbus, opened on first use and shared by everything that speaks on the
// session bus (toasts, the global shortcut, the tray icon).
//
// It is not linked: Claude Code starts this program in its status-line mode at
// every refresh of every session, and loading libdbus (and the libraries it
// brings) costs that start more than its own work.
#include <dbus/dbus.h>

#include <optional>
#include <string>

#include "core/common/result.hpp"

namespace tallyhand::platform {

#define TALLYHAND_DBUS_FUNCTIONS(X)         \
    X(bus_add_match)                        \
    X(bus_get_unique_name)                  \
    X(bus_register)                         \
    X(bus_request_name)                     \
    X(connection_add_filter)                \
    X(connection_close)                     \
    X(connection_flush)                     \
    X(connection_open_private)              \
    X(connection_pop_message)               \
    X(connection_read_write)                \
    X(connection_read_write_dispatch)       \
    X(connection_send)                      \
    X(connection_send_with_reply_and_block) \
    X(connection_set_exit_on_disconnect)    \
    X(connection_unref)                     \
    X(error_free)                           \
    X(error_init)                           \
    X(error_is_set)                         \
    X(free_string_array)                    \
    X(message_get_args)                     \
    X(message_get_destination)              \
    X(message_get_error_name)               \
    X(message_get_reply_serial)             \
    X(message_get_type)                     \
    X(message_get_interface)                \
    X(message_get_member)                   \
    X(message_get_path)                     \
    X(message_is_method_call)               \
    X(message_is_signal)                    \
    X(message_iter_append_basic)            \
    X(message_iter_append_fixed_array)      \
    X(message_iter_close_container)         \
    X(message_iter_get_arg_type)            \
    X(message_iter_get_basic)               \
    X(message_iter_init)                    \
    X(message_iter_init_append)             \
    X(message_iter_next)                    \
    X(message_iter_open_container)          \
    X(message_iter_recurse)                 \
    X(message_new_error)                    \
    X(message_new_method_call)              \
    X(message_new_method_return)            \
    X(message_new_signal)                   \
    X(message_set_destination)              \
    X(message_unref)                        \
    X(threads_init_default)

struct DbusApi {
#define TALLYHAND_DBUS_DECLARE(name) decltype(&::dbus_##name) name = nullptr;
    TALLYHAND_DBUS_FUNCTIONS(TALLYHAND_DBUS_DECLARE)
#undef TALLYHAND_DBUS_DECLARE
    // Set when the library or one of its functions is missing; every pointer
    // is then null.
    std::string load_error;
};

// The library, loaded at the first call (and libdbus's threads set up once).
const DbusApi& dbus();

// A private connection to the session bus at `address`, registered and kept
// alive when the bus goes away. Opened from the address given (libdbus would
// cache the first session address it saw for the life of the process). The
// error is the cause as a clause: "there is no session bus", the library's
// load error, or "the session bus cannot be reached: …".
Result<DBusConnection*> open_private_session_bus(const std::optional<std::string>& address);

}  // namespace tallyhand::platform
