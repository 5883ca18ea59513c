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
#define TALLYHAND_DBUS_BIND(name) \
    ok = ok && (a.name = reinterpret_cast<decltype(a.name)>(::dlsym(lib, "dbus_" #name))) != nullptr;
        TALLYHAND_DBUS_FUNCTIONS(TALLYHAND_DBUS_BIND)
#undef TALLYHAND_DBUS_BIND
        if (!ok) {
            a = DbusApi{};
            a.load_error = "the session bus library lacks a function Tallyhand needs";
            return a;
        }
        a.threads_init_default();
        return a;
    }();
    return api;
}

}  // namespace tallyhand::platform
