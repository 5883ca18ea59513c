/*
 * Loads libdbus once, fills a table of its functions, and opens private bus connections through
 * that table. A failed load leaves null pointers and a reason in the table, which
 * open_private_session_bus checks before its first library call.
 */
#include "platform/linux/dbus_api.hpp"

#include <dlfcn.h>

namespace tallyhand::platform {

const DbusApi& dbus() {
    static const DbusApi api = [] {
        DbusApi a;
        void* lib = ::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* e = ::dlerror();
            a.load_error = std::string("the session bus library could not be loaded: ") + (e ? e : "unknown error");
            return a;
        }
        bool ok = true;
// For example, bus_register is looked up as dbus_bus_register; after the first miss the remaining
// lookups are skipped.
#define TALLYHAND_DBUS_BIND(name) \
    ok = ok && (a.name = reinterpret_cast<decltype(a.name)>(::dlsym(lib, "dbus_" #name))) != nullptr;
        TALLYHAND_DBUS_FUNCTIONS(TALLYHAND_DBUS_BIND)
#undef TALLYHAND_DBUS_BIND
        if (!ok) {
            // Clears the pointers already bound, so testing one of them tells whether the library
            // is usable.
            a = DbusApi{};
            a.load_error = "the session bus library lacks a function Tallyhand needs";
            return a;
        }
        a.threads_init_default();
        return a;
    }();
    return api;
}

Result<DBusConnection*> open_private_session_bus(const std::optional<std::string>& address) {
    if (!address || address->empty()) return err(std::string("there is no session bus"));
    const DbusApi& d = dbus();
    if (!d.connection_open_private) return err(d.load_error);
    DBusError e;
    d.error_init(&e);
    DBusConnection* c = d.connection_open_private(address->c_str(), &e);
    if (c && !d.bus_register(c, &e)) {
        // libdbus wants a private connection closed before its last reference goes; the caller
        // owes the same for the one returned.
        d.connection_close(c);
        d.connection_unref(c);
        c = nullptr;
    }
    if (!c) {
        std::string why = d.error_is_set(&e) ? e.message : "unknown error";
        d.error_free(&e);
        return err("the session bus cannot be reached: " + why);
    }
    d.connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

}  // namespace tallyhand::platform
