/*
 * Puts an icon with a tooltip and a menu into the desktop's tray over the session bus, as a
 * StatusNotifierItem object with a dbusmenu object beside it. show() opens a private connection,
 * takes a bus name, starts the loop thread and waits for the watcher's answer to the registration.
 * From then on the loop thread does the bus traffic: it answers the desktop's calls, runs the
 * caller's callbacks and sends change signals. update() only stores the new look and sets flags
 * under the mutex, which the loop collects on its next tick. The menu and the callbacks are fixed
 * before the thread starts.
 */
#include "platform/linux/tray_linux.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/dbus_api.hpp"

namespace tallyhand::platform {

// Moves alpha from the last to the first byte of each pixel: {10, 20, 30, 40} becomes {40, 10, 20,
// 30}. Working byte by byte gives the same order on any machine. An incomplete last pixel is
// dropped: 10 input bytes give 10 / 4 * 4 = 8 output bytes, and the loop stops after i = 4.
std::vector<std::uint8_t> argb_in_network_order(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> out(rgba.size() / 4 * 4);
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        out[i] = rgba[i + 3];
        out[i + 1] = rgba[i];
        out[i + 2] = rgba[i + 1];
        out[i + 3] = rgba[i + 2];
    }
    return out;
}

// In a dbusmenu label a single underscore marks the access key and a doubled one shows as an
// underscore, so "save_as" has to travel as "save__as" to be shown unchanged.
std::string dbusmenu_label(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// How long show() blocks for the watcher's first answer before it gives up.
constexpr auto kRegisterAnswerLimit = std::chrono::seconds(5);
// The longest one read waits for bus traffic. It therefore also bounds how long an update() sits
// unsent and how long close() waits for an idle loop to see the stop flag.
constexpr int kTickMs = 100;

// Appended in place: g++ 12 at -O2 warns falsely (-Warray-bounds) about
// std::string(literal) + "..." + s.
FacilityError tray_unavailable(const std::string& why) {
    std::string text(kTrayUnavailable);
    text += ": ";
    text += why;
    return FacilityError::unavailable(std::move(text));
}

// Tells "nobody is there to register with" from a real refusal. The first case lets show() keep
// the item waiting for a watcher, the second makes it fail. A null name matches nothing and so
// counts as a refusal.
bool means_no_watcher(const char* error_name) {
    for (const char* n : {DBUS_ERROR_SERVICE_UNKNOWN, DBUS_ERROR_NAME_HAS_NO_OWNER, DBUS_ERROR_UNKNOWN_METHOD,
                          DBUS_ERROR_UNKNOWN_INTERFACE, DBUS_ERROR_UNKNOWN_OBJECT})
        if (error_name && std::strcmp(error_name, n) == 0) return true;
    return false;
}

// ---- writing values ------------------------------------------------------

void put_string(DBusMessageIter* it, const std::string& v) {
    // libdbus takes the address of the value, which for a string is the address of the char
    // pointer. The text ends at the first zero byte.
    const char* p = v.c_str();
    dbus().message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}
void put_path(DBusMessageIter* it, const char* v) { dbus().message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &v); }
void put_i32(DBusMessageIter* it, dbus_int32_t v) { dbus().message_iter_append_basic(it, DBUS_TYPE_INT32, &v); }
void put_u32(DBusMessageIter* it, dbus_uint32_t v) { dbus().message_iter_append_basic(it, DBUS_TYPE_UINT32, &v); }
void put_bool(DBusMessageIter* it, bool v) {
    // dbus_bool_t is a 32-bit type, so the address of a C++ bool must not be handed over in its
    // place.
    dbus_bool_t b = v ? TRUE : FALSE;
    dbus().message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &b);
}

// Opens a container, lets the body fill it and closes it again, so that the two calls stay paired
// even when the body returns early. Inside the body only the inner iterator may be appended to;
// the outer one is unusable until the close. Structs and dict entries take a null signature, while
// arrays and variants must name their content.
template <class Body>
void container(DBusMessageIter* it, int type, const char* signature, Body body) {
    DBusMessageIter inner;
    dbus().message_iter_open_container(it, type, signature, &inner);
    body(&inner);
    dbus().message_iter_close_container(it, &inner);
}

// a(iiay): the one picture, or none.
void put_pixmaps(DBusMessageIter* it, const TrayHostLook& look) {
    container(it, DBUS_TYPE_ARRAY, "(iiay)", [&](DBusMessageIter* arr) {
        const std::size_t bytes = std::size_t(look.side) * look.side * 4;
        // Leaving here still closes the array, so the reply holds a valid empty list. The size
        // check keeps the announced width and height in step with the pixel data: a side of 22
        // needs exactly 22 * 22 * 4 = 1936 bytes.
        if (look.side == 0 || look.rgba.size() != bytes) return;
        container(arr, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* st) {
            put_i32(st, static_cast<dbus_int32_t>(look.side));
            put_i32(st, static_cast<dbus_int32_t>(look.side));
            const std::vector<std::uint8_t> argb = argb_in_network_order(look.rgba);
            container(st, DBUS_TYPE_ARRAY, "y", [&](DBusMessageIter* data) {
                // The call wants the address of a pointer to the block and copies the bytes into
                // the message, so argb only has to live until it returns.
                const unsigned char* p = argb.data();
                dbus().message_iter_append_fixed_array(data, DBUS_TYPE_BYTE, &p, static_cast<int>(argb.size()));
            });
        });
    });
}

// One menu property: a text or a switch.
struct MenuProp {
    std::string key;
    std::string text;
    bool is_bool = false;
    bool flag = false;
};

void put_menu_value(DBusMessageIter* it, const MenuProp& p) {
    // The variant's signature and the value appended inside it must agree, so both follow from the
    // same is_bool.
    container(it, DBUS_TYPE_VARIANT, p.is_bool ? "b" : "s", [&](DBusMessageIter* v) {
        if (p.is_bool)
            put_bool(v, p.flag);
        else
            put_string(v, p.text);
    });
}

void put_menu_props(DBusMessageIter* it, const std::vector<MenuProp>& props) {
    container(it, DBUS_TYPE_ARRAY, "{sv}", [&](DBusMessageIter* arr) {
        for (const auto& p : props)
            container(arr, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter* e) {
                put_string(e, p.key);
                put_menu_value(e, p);
            });
    });
}

// ---- reading values ------------------------------------------------------

std::optional<std::string> get_string(DBusMessageIter* it) {
    const int t = dbus().message_iter_get_arg_type(it);
    if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
    const char* v = nullptr;
    dbus().message_iter_get_basic(it, &v);
    // The pointer refers to memory of the message, so the text is copied before the message is
    // released.
    return std::string(v ? v : "");
}

std::optional<dbus_int32_t> get_i32(DBusMessageIter* it) {
    if (dbus().message_iter_get_arg_type(it) != DBUS_TYPE_INT32) return std::nullopt;
    dbus_int32_t v = 0;
    dbus().message_iter_get_basic(it, &v);
    return v;
}

// Collects values until an element is not an int32, which is also how the end of the array shows
// itself. An argument that is not an array gives an empty list, the same as an empty array does.
std::vector<dbus_int32_t> get_i32_array(DBusMessageIter* it) {
    std::vector<dbus_int32_t> out;
    if (dbus().message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
    DBusMessageIter arr;
    dbus().message_iter_recurse(it, &arr);
    while (auto v = get_i32(&arr)) {
        out.push_back(*v);
        dbus().message_iter_next(&arr);
    }
    return out;
}

std::vector<std::string> get_string_array(DBusMessageIter* it) {
    std::vector<std::string> out;
    if (dbus().message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
    DBusMessageIter arr;
    dbus().message_iter_recurse(it, &arr);
    while (auto v = get_string(&arr)) {
        out.push_back(*v);
        dbus().message_iter_next(&arr);
    }
    return out;
}

// The description handed out for Introspect. It is plain text that nothing checks against the
// code, so a change to a property list, a signature or a handled method has to be repeated here.
const char* kIntrospection = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/><arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/></method>
  <method name="GetGroupProperties"><arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/></method>
  <method name="GetProperty"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/><arg type="u" direction="in"/></method>
  <method name="EventGroup"><arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/></method>
  <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
  <method name="AboutToShowGroup"><arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/></method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
 </interface>
</node>
)xml";

// The names that Get accepts and GetAll walks through. put_item_prop must have a branch for each
// one: its false result is not looked at there, and a name without a value would leave a dict
// entry with only its key.
const char* const kItemProps[] = {"Category",
                                  "Id",
                                  "Title",
                                  "Status",
                                  "WindowId",
                                  "IconName",
                                  "IconPixmap",
                                  "OverlayIconName",
                                  "OverlayIconPixmap",
                                  "AttentionIconName",
                                  "AttentionIconPixmap",
                                  "AttentionMovieName",
                                  "ToolTip",
                                  "ItemIsMenu",
                                  "Menu"};
// The same contract as for kItemProps, with put_menubar_prop supplying the values.
const char* const kMenuBarProps[] = {"Version", "TextDirection", "Status", "IconThemePath"};

}  // namespace

struct StatusNotifierTray::Impl {
    std::optional<std::string> bus_address;
    // Set by connect() before the loop thread starts and cleared by close() after that thread has
    // been joined, so the loop uses it without a lock.
    DBusConnection* conn = nullptr;
    std::string service;
    std::string icon_id;
    // Unlike the look, this is not guarded by mu: it is filled in before the thread starts and not
    // altered while it runs. Making the menu changeable would need locking, and also a new layout
    // revision in GetLayout.
    std::vector<TrayHostEntry> menu;
    TrayHostEvents events;

    // Guards look, the three change flags and registered, which the caller's thread and the loop
    // thread share. It is not held while a callback runs, so a callback may call update().
    std::mutex mu;
    std::condition_variable cv;
    TrayHostLook look;
    bool icon_changed = false, tooltip_changed = false, status_changed = false;
    std::optional<Result<void, FacilityError>> registered;  // the watcher's first answer

    std::atomic<bool> stop{false};
    std::thread loop;
    // Serial of the latest registration call, used to recognise its answer. Only the loop thread
    // touches it; 0 means that none has been sent, as D-Bus does not use 0 as a serial.
    dbus_uint32_t register_serial = 0;

    ~Impl() { close(); }

    // Can be called repeatedly: a joined thread is no longer joinable and conn becomes null. The
    // thread has to end first because it uses conn until its last step. As this joins the loop
    // thread, it must not be called from one of the callbacks, which run on that thread.
    void close() {
        stop = true;
        if (loop.joinable()) loop.join();
        if (!conn) return;
        // A private connection has to be closed explicitly before its last reference is dropped; a
        // shared one must not be.
        dbus().connection_close(conn);
        dbus().connection_unref(conn);
        conn = nullptr;
    }

    Result<void, FacilityError> connect() {
        auto opened = open_private_session_bus(bus_address);
        if (!opened) return err(tray_unavailable(opened.error()));
        DBusConnection* c = *opened;
        const DbusApi& d = dbus();
        DBusError e;
        d.error_init(&e);
        // Stored before anything further can fail, so that the close() in show() releases the
        // connection on the error path.
        conn = c;
        // The name the tray protocol expects of an item, made unique by the
        // connection's own (":1.42" becomes "1_42").
        service = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
        // With process id 4321 and unique name ":1.42" the result is
        // "org.kde.StatusNotifierItem-4321-1_42". A colon is not allowed inside a well-known name,
        // and a kept dot would begin a new element with a digit, which is not allowed either.
        for (const char* p = d.bus_get_unique_name(c); p && *p; ++p)
            if (*p != ':') service += *p == '.' ? '_' : *p;
        // Without queueing the request is settled at once: either the name is ours now or the call
        // counts as failed, rather than leaving us in line behind another owner.
        const int owned = d.bus_request_name(conn, service.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &e);
        if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            // The message belongs to the error, so it is copied before error_free. The bus can
            // also turn the name down without setting an error, hence the second text.
            std::string why = d.error_is_set(&e) ? e.message : "the name is taken";
            d.error_free(&e);
            return err(FacilityError::failed("the tray icon's name on the session bus could not be taken: " + why));
        }
        // A desktop whose panel restarts gets a new watcher: the icon goes back to it.
        d.bus_add_match(conn,
                        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                        "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                        nullptr);
        return {};
    }

    // Asks the watcher to list our bus name. The answer arrives later as an ordinary message,
    // which handle() matches by the serial stored here. A repeated call overwrites the serial, so
    // a late answer to the earlier one is ignored.
    void send_register() {
        const DbusApi& d = dbus();
        DBusMessage* m = d.message_new_method_call(kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem");
        if (!m) return;
        DBusMessageIter it;
        d.message_iter_init_append(m, &it);
        put_string(&it, service);
        d.connection_send(conn, m, &register_serial);
        d.message_unref(m);
    }

    // Records the outcome show() waits for. Only the first call counts; answers to later
    // registrations, after a panel restart, leave it as it is.
    void settle(Result<void, FacilityError> r) {
        {
            std::lock_guard lk(mu);
            if (registered) return;
            registered = std::move(r);
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        cv.notify_all();
    }

    // Body of the loop thread. Each round waits up to one tick for traffic, handles what has
    // arrived, then sends the signals for pending updates and flushes the replies queued on the
    // way.
    void run() {
        const DbusApi& d = dbus();
        send_register();
        d.connection_flush(conn);
        while (!stop.load()) {
            if (!d.connection_read_write(conn, kTickMs)) break;  // the bus went away
            bool gone = false;
            // One read can bring in several messages, so the queue is emptied before waiting
            // again; otherwise a message already received could sit there for another tick.
            while (DBusMessage* msg = d.connection_pop_message(conn)) {
                // libdbus itself queues this local signal when the connection drops. The flag is
                // only acted on after the queue is empty, so messages that came before it are
                // still handled and released.
                gone = gone || d.message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected");
                handle(msg);
                d.message_unref(msg);
            }
            if (gone) break;
            emit_changes();
            d.connection_flush(conn);
        }
        // Wakes a show() that is still waiting when the bus disappears. It changes nothing when an
        // answer was already recorded, as after an ordinary stop.
        settle(err(FacilityError::failed("the session bus went away")));
    }

    // Sorts one incoming message: the answer to our registration, a change of the watcher's owner,
    // or a call from the desktop. It runs on the loop thread, and the caller keeps and releases
    // the message.
    void handle(DBusMessage* msg) {
        const DbusApi& d = dbus();
        const int type = d.message_get_type(msg);
        if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
            if (register_serial == 0 || d.message_get_reply_serial(msg) != register_serial) return;
            if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
                settle({});
                // Runs for each successful registration, so also when the icon returns after a
                // panel restart or first appears after show() reported waiting_for_tray.
                if (events.placed) events.placed();
                return;
            }
            const char* name = d.message_get_error_name(msg);
            if (means_no_watcher(name))
                return settle(err(tray_unavailable("there is no tray host on the session bus")));
            return settle(err(FacilityError::failed(std::string("the desktop's tray refused the icon: ") +
                                                    (name ? name : "unknown error"))));
        }
        if (type == DBUS_MESSAGE_TYPE_SIGNAL) {
            if (!d.message_is_signal(msg, "org.freedesktop.DBus", "NameOwnerChanged")) return;
            DBusMessageIter it;
            if (!d.message_iter_init(msg, &it)) return;
            auto name = get_string(&it);
            // The arguments are name, old owner and new owner; the two steps skip the old one. An
            // empty new owner means that the watcher has left, and then there is nobody to
            // register with yet.
            d.message_iter_next(&it);
            d.message_iter_next(&it);
            auto owner = get_string(&it);
            if (name == kWatcher && owner && !owner->empty()) send_register();
            return;
        }
        if (type != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
        const char* path = d.message_get_path(msg);
        const char* iface = d.message_get_interface(msg);
        const char* member = d.message_get_member(msg);
        const std::string p = path ? path : "";
        const std::string i = iface ? iface : "";
        const std::string m = member ? member : "";
        // Answered for whatever path was asked, with one description covering both objects. D-Bus
        // lets a call leave out its interface, so an empty one is accepted here and in the
        // handlers below.
        if (m == "Introspect" && (i.empty() || i == kIntrospectable)) return reply_text(msg, kIntrospection);
        if (p == kItemPath) return item_call(msg, i, m);
        if (p == kMenuPath) return menu_call(msg, i, m);
        reply_error(msg, DBUS_ERROR_UNKNOWN_OBJECT, "No such object.");
    }

    // ---- replies ---------------------------------------------------------

    template <class Body>
    void reply(DBusMessage* call, Body body) {
        const DbusApi& d = dbus();
        DBusMessage* r = d.message_new_method_return(call);
        if (!r) return;
        DBusMessageIter it;
        d.message_iter_init_append(r, &it);
        body(&it);
        d.connection_send(conn, r, nullptr);
        d.message_unref(r);
    }
    void reply_empty(DBusMessage* call) {
        reply(call, [](DBusMessageIter*) {});
    }
    void reply_text(DBusMessage* call, const std::string& text) {
        reply(call, [&](DBusMessageIter* it) { put_string(it, text); });
    }
    void reply_error(DBusMessage* call, const char* name, const char* text) {
        DBusMessage* r = dbus().message_new_error(call, name, text);
        if (!r) return;
        dbus().connection_send(conn, r, nullptr);
        dbus().message_unref(r);
    }

    // ---- the item --------------------------------------------------------

    TrayHostLook current() {
        std::lock_guard lk(mu);
        return look;
    }

    static const char* status_of(const TrayHostLook& l) { return l.needs_attention ? "NeedsAttention" : "Active"; }

    // The property's value as a variant; false for a name the item lacks.
    bool put_item_prop(DBusMessageIter* it, const std::string& name, const TrayHostLook& l) {
        auto text = [&](const std::string& v) {
            container(it, DBUS_TYPE_VARIANT, "s", [&](DBusMessageIter* x) { put_string(x, v); });
        };
        if (name == "Category") return text("ApplicationStatus"), true;
        if (name == "Id") return text(icon_id), true;
        if (name == "Title") return text(l.title), true;
        if (name == "Status") return text(status_of(l)), true;
        if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
            name == "AttentionMovieName")
            return text(""), true;
        if (name == "WindowId") {
            container(it, DBUS_TYPE_VARIANT, "i", [&](DBusMessageIter* x) { put_i32(x, 0); });
            return true;
        }
        // Only IconPixmap carries the picture. The other two are given a default look, for which
        // put_pixmaps writes an empty list, so the reply still has the announced type.
        if (name == "IconPixmap" || name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
            const TrayHostLook none;
            const TrayHostLook& shown = name == "IconPixmap" ? l : none;
            container(it, DBUS_TYPE_VARIANT, "a(iiay)", [&](DBusMessageIter* x) { put_pixmaps(x, shown); });
            return true;
        }
        if (name == "ToolTip") {
            container(it, DBUS_TYPE_VARIANT, "(sa(iiay)ss)", [&](DBusMessageIter* x) {
                // The fields in order are icon name, icon pixmaps, title and body text; the two
                // icon fields stay empty.
                container(x, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* st) {
                    put_string(st, "");
                    put_pixmaps(st, TrayHostLook{});
                    put_string(st, l.title);
                    put_string(st, l.tooltip);
                });
            });
            return true;
        }
        if (name == "ItemIsMenu") {
            // False tells the desktop that a primary click should arrive as Activate rather than
            // open the menu.
            container(it, DBUS_TYPE_VARIANT, "b", [&](DBusMessageIter* x) { put_bool(x, false); });
            return true;
        }
        if (name == "Menu") {
            // This path is how the desktop finds the menu object, so it must be the one that
            // handle() passes on to menu_call.
            container(it, DBUS_TYPE_VARIANT, "o", [&](DBusMessageIter* x) { put_path(x, kMenuPath); });
            return true;
        }
        return false;
    }

    bool put_menubar_prop(DBusMessageIter* it, const std::string& name) {
        if (name == "Version") {
            container(it, DBUS_TYPE_VARIANT, "u", [&](DBusMessageIter* x) { put_u32(x, 3); });
            return true;
        }
        if (name == "TextDirection" || name == "Status") {
            const std::string v = name == "Status" ? "normal" : "ltr";
            container(it, DBUS_TYPE_VARIANT, "s", [&](DBusMessageIter* x) { put_string(x, v); });
            return true;
        }
        if (name == "IconThemePath") {
            container(it, DBUS_TYPE_VARIANT, "as",
                      [&](DBusMessageIter* x) { container(x, DBUS_TYPE_ARRAY, "s", [](DBusMessageIter*) {}); });
            return true;
        }
        return false;
    }

    // Serves the standard Properties interface for both objects. The caller supplies the interface
    // name, the list of names and the function that writes a value as a variant. That function is
    // called only with names from the list, so its result needs no check.
    template <class PutProp, class Names>
    void properties_call(DBusMessage* msg, const std::string& m, const char* own_iface, const Names& names,
                         PutProp put) {
        DBusMessageIter it;
        const bool has_args = dbus().message_iter_init(msg, &it);
        auto iface = has_args ? get_string(&it) : std::nullopt;
        if (m == "GetAll") {
            const bool ours = iface && *iface == own_iface;
            reply(msg, [&](DBusMessageIter* out) {
                container(out, DBUS_TYPE_ARRAY, "{sv}", [&](DBusMessageIter* arr) {
                    // GetAll for a foreign interface is answered with an empty dictionary, whereas
                    // Get reports an error for it.
                    if (!ours) return;
                    for (const char* n : names)
                        container(arr, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter* e) {
                            put_string(e, n);
                            put(e, n);
                        });
                });
            });
            return;
        }
        if (m == "Get") {
            if (has_args) dbus().message_iter_next(&it);
            auto name = get_string(&it);
            bool known = false;
            if (iface && *iface == own_iface && name)
                for (const char* n : names) known = known || *name == n;
            if (!known) return reply_error(msg, DBUS_ERROR_UNKNOWN_PROPERTY, "No such property.");
            reply(msg, [&](DBusMessageIter* out) { put(out, *name); });
            return;
        }
        // Set ends up here, as does any other method of this interface.
        reply_error(msg, DBUS_ERROR_PROPERTY_READ_ONLY, "The properties cannot be changed.");
    }

    void item_call(DBusMessage* msg, const std::string& i, const std::string& m) {
        if (i == kProps) {
            // One copy serves the whole call, so the title, status and picture in a GetAll reply
            // belong to the same look even if update() runs meanwhile.
            const TrayHostLook l = current();
            return properties_call(msg, m, kItemIface, kItemProps,
                                   [&](DBusMessageIter* it, const std::string& n) { put_item_prop(it, n, l); });
        }
        if (i != kItemIface && !i.empty()) return reply_error(msg, DBUS_ERROR_UNKNOWN_INTERFACE, "No such interface.");
        if (m == "Activate") {
            // The reply is queued before the callback. The callback runs on the loop thread, so no
            // further bus message is handled until it returns.
            reply_empty(msg);
            if (events.activate) events.activate();
            return;
        }
        // The menu is the desktop's to show (from the menu interface); the
        // other button and the wheel do nothing here.
        if (m == "ContextMenu" || m == "SecondaryActivate" || m == "Scroll") return reply_empty(msg);
        reply_error(msg, DBUS_ERROR_UNKNOWN_METHOD, "No such method.");
    }

    // ---- the menu --------------------------------------------------------
    // Item 0 is the root; entry n of the menu is item n + 1.

    std::vector<MenuProp> entry_props(dbus_int32_t id, const std::vector<std::string>& names) const {
        std::vector<MenuProp> all;
        if (id == 0) {
            all.push_back({"children-display", "submenu"});
        } else {
            const TrayHostEntry& e = menu[std::size_t(id - 1)];
            all.push_back({"type", "standard"});
            all.push_back({"label", dbusmenu_label(e.text)});
            all.push_back({"enabled", "", true, e.enabled});
            all.push_back({"visible", "", true, true});
        }
        if (names.empty()) return all;
        std::vector<MenuProp> out;
        for (auto& p : all)
            for (const auto& n : names)
                if (p.key == n) out.push_back(p);
        return out;
    }

    // The upper bound is inclusive because the root takes id 0: a menu of 3 entries has the ids 0
    // to 3. Negative ids are ruled out before the cast, which would turn them into huge values.
    bool known(dbus_int32_t id) const { return id >= 0 && std::size_t(id) <= menu.size(); }

    // (ia{sv}av)
    void put_layout(DBusMessageIter* it, dbus_int32_t id, int depth, const std::vector<std::string>& names) {
        container(it, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* st) {
            put_i32(st, id);
            put_menu_props(st, entry_props(id, names));
            container(st, DBUS_TYPE_ARRAY, "v", [&](DBusMessageIter* kids) {
                // Only the root has children, so the recursion ends one level down whatever the
                // depth says. Depth 0 asks for the item alone, and a negative depth puts no limit
                // on it.
                if (id != 0 || depth == 0) return;
                for (std::size_t n = 0; n < menu.size(); ++n)
                    container(kids, DBUS_TYPE_VARIANT, "(ia{sv}av)", [&](DBusMessageIter* v) {
                        put_layout(v, static_cast<dbus_int32_t>(n + 1), depth - 1, names);
                    });
            });
        });
    }

    // A click on a menu entry; false for an id the menu lacks.
    bool menu_event(dbus_int32_t id, const std::string& event) {
        if (!known(id) || id == 0) return false;
        const TrayHostEntry& e = menu[std::size_t(id - 1)];
        // What is passed on is the entry's own id, not its position on the bus: a click on item 2
        // reports menu[1].id. Other events and clicks on disabled entries are accepted without
        // effect.
        if (event == "clicked" && e.enabled && events.choose) events.choose(e.id);
        return true;
    }

    void menu_call(DBusMessage* msg, const std::string& i, const std::string& m) {
        if (i == kProps)
            return properties_call(msg, m, kMenuIface, kMenuBarProps,
                                   [&](DBusMessageIter* it, const std::string& n) { put_menubar_prop(it, n); });
        if (i != kMenuIface && !i.empty()) return reply_error(msg, DBUS_ERROR_UNKNOWN_INTERFACE, "No such interface.");
        const DbusApi& d = dbus();
        DBusMessageIter it;
        const bool has_args = d.message_iter_init(msg, &it);
        if (m == "GetLayout") {
            auto parent = has_args ? get_i32(&it) : std::nullopt;
            d.message_iter_next(&it);
            auto depth = get_i32(&it);
            d.message_iter_next(&it);
            auto names = get_string_array(&it);
            if (!parent || !known(*parent)) return reply_error(msg, DBUS_ERROR_INVALID_ARGS, "No such menu item.");
            reply(msg, [&](DBusMessageIter* out) {
                put_u32(out, 1);  // the menu never changes: one revision
                // A missing depth argument is treated as -1, which means all levels.
                put_layout(out, *parent, depth ? *depth : -1, names);
            });
            return;
        }
        if (m == "GetGroupProperties") {
            auto ids = has_args ? get_i32_array(&it) : std::vector<dbus_int32_t>{};
            d.message_iter_next(&it);
            auto names = get_string_array(&it);
            // An empty list of ids asks for every item, the root included; hence the inclusive
            // bound.
            if (ids.empty())
                for (std::size_t n = 0; n <= menu.size(); ++n) ids.push_back(static_cast<dbus_int32_t>(n));
            reply(msg, [&](DBusMessageIter* out) {
                container(out, DBUS_TYPE_ARRAY, "(ia{sv})", [&](DBusMessageIter* arr) {
                    for (auto id : ids) {
                        if (!known(id)) continue;
                        container(arr, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* st) {
                            put_i32(st, id);
                            put_menu_props(st, entry_props(id, names));
                        });
                    }
                });
            });
            return;
        }
        if (m == "GetProperty") {
            auto id = has_args ? get_i32(&it) : std::nullopt;
            d.message_iter_next(&it);
            auto name = get_string(&it);
            if (!id || !known(*id) || !name) return reply_error(msg, DBUS_ERROR_INVALID_ARGS, "No such menu item.");
            // With a single name asked for, the list holds either that property or nothing. Asking
            // the root for "label" gives the empty case.
            auto props = entry_props(*id, {*name});
            if (props.empty()) return reply_error(msg, DBUS_ERROR_INVALID_ARGS, "No such property.");
            reply(msg, [&](DBusMessageIter* out) { put_menu_value(out, props[0]); });
            return;
        }
        if (m == "Event") {
            auto id = has_args ? get_i32(&it) : std::nullopt;
            d.message_iter_next(&it);
            auto event = get_string(&it);
            if (!id || !event || !known(*id)) return reply_error(msg, DBUS_ERROR_INVALID_ARGS, "No such menu item.");
            reply_empty(msg);
            d.connection_flush(conn);  // answered before the choice runs: Quit may end the process
            menu_event(*id, *event);
            return;
        }
        if (m == "EventGroup") {
            // Of each (isvu) struct only the id and the event name are read; the data and
            // timestamp are left alone. The events are gathered first because the reply has to
            // list the unknown ids before any choice runs.
            std::vector<std::pair<dbus_int32_t, std::string>> got;
            if (has_args && d.message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
                DBusMessageIter arr;
                d.message_iter_recurse(&it, &arr);
                while (d.message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
                    DBusMessageIter st;
                    d.message_iter_recurse(&arr, &st);
                    auto id = get_i32(&st);
                    d.message_iter_next(&st);
                    auto event = get_string(&st);
                    if (id && event) got.emplace_back(*id, *event);
                    d.message_iter_next(&arr);
                }
            }
            std::vector<dbus_int32_t> unknown;
            // The root counts as unknown here because it cannot be chosen. In a menu of 3 entries,
            // events for 0, 2 and 9 are answered with [0, 9], and only item 2 is acted on.
            for (const auto& [id, ev] : got)
                if (!known(id) || id == 0) unknown.push_back(id);
            reply(msg, [&](DBusMessageIter* out) {
                container(out, DBUS_TYPE_ARRAY, "i", [&](DBusMessageIter* arr) {
                    for (auto id : unknown) put_i32(arr, id);
                });
            });
            // Sent out at once for the same reason as in Event: a choice may end the process
            // before the loop gets to its own flush.
            d.connection_flush(conn);
            for (const auto& [id, ev] : got) menu_event(id, ev);
            return;
        }
        if (m == "AboutToShow") {
            // False means that the layout need not be fetched again before the menu opens, which
            // holds because the menu is fixed.
            reply(msg, [](DBusMessageIter* out) { put_bool(out, false); });
            return;
        }
        if (m == "AboutToShowGroup") {
            // The two lists are the items needing an update and the ids not found; both are always
            // sent empty.
            reply(msg, [](DBusMessageIter* out) {
                container(out, DBUS_TYPE_ARRAY, "i", [](DBusMessageIter*) {});
                container(out, DBUS_TYPE_ARRAY, "i", [](DBusMessageIter*) {});
            });
            return;
        }
        reply_error(msg, DBUS_ERROR_UNKNOWN_METHOD, "No such method.");
    }

    // ---- telling the desktop ---------------------------------------------

    void emit_changes() {
        bool icon = false, tooltip = false, status = false;
        TrayHostLook l;
        {
            std::lock_guard lk(mu);
            // Swapping with false reads and clears each flag in one step under the lock. An
            // update() that comes in afterwards sets it again and is signalled in the next round.
            std::swap(icon, icon_changed);
            std::swap(tooltip, tooltip_changed);
            std::swap(status, status_changed);
            l = look;
        }
        const DbusApi& d = dbus();
        auto signal = [&](const char* name, const char* arg) {
            DBusMessage* s = d.message_new_signal(kItemPath, kItemIface, name);
            if (!s) return;
            if (arg) {
                DBusMessageIter it;
                d.message_iter_init_append(s, &it);
                put_string(&it, arg);
            }
            d.connection_send(conn, s, nullptr);
            d.message_unref(s);
        };
        // NewIcon and NewToolTip carry no data; the desktop reads the property again and gets the
        // current look. NewStatus brings the new value along.
        if (icon) signal("NewIcon", nullptr);
        if (tooltip) signal("NewToolTip", nullptr);
        if (status) signal("NewStatus", status_of(l));
    }
};

// Only keeps the address; no connection or thread exists until show().
StatusNotifierTray::StatusNotifierTray(std::optional<std::string> bus_address) : impl_(std::make_shared<Impl>()) {
    impl_->bus_address = std::move(bus_address);
}

// Stops the loop and closes the connection here, without leaving that to the end of the shared
// Impl.
StatusNotifierTray::~StatusNotifierTray() { impl_->close(); }

// Blocks until the watcher answers, at most for kRegisterAnswerLimit. On in_tray and
// waiting_for_tray the loop keeps running; on an error the connection and thread are gone again.
// The placed callback can run before this returns, as it is called on the loop thread.
Result<TrayShown, FacilityError> StatusNotifierTray::show(std::string icon_id, TrayHostLook look,
                                                          std::vector<TrayHostEntry> menu, TrayHostEvents events) {
    Impl& s = *impl_;
    // An open connection marks the tray as shown, which includes the time spent waiting for a
    // watcher.
    if (s.conn) return err(FacilityError::failed("The tray icon is already shown."));
    s.icon_id = std::move(icon_id);
    s.look = std::move(look);
    s.menu = std::move(menu);
    s.events = std::move(events);
    // An unreachable bus also yields an unavailable error, but it is returned from here as a
    // failure: without a connection there is no way to notice a watcher that starts later.
    if (auto c = s.connect(); !c) {
        s.close();
        return err(c.error());
    }
    s.stop = false;
    s.loop = std::thread([&s] { s.run(); });
    // Stands as the result unless the wait below finds a recorded answer.
    Result<void, FacilityError> answer = err(FacilityError::failed("the desktop's tray did not answer in time"));
    {
        std::unique_lock lk(s.mu);
        if (s.cv.wait_for(lk, kRegisterAnswerLimit, [&] { return s.registered.has_value(); })) answer = *s.registered;
    }
    if (answer) return TrayShown::in_tray;
    // No watcher yet: the item stays on the bus, and the watcher's name
    // appearing (a panel started after us) registers it.
    if (answer.error().kind == FacilityError::Kind::unavailable) return TrayShown::waiting_for_tray;
    s.close();
    return err(answer.error());
}

// Only records the new look and what differs; the loop thread does the sending, so this does not
// touch the bus.
void StatusNotifierTray::update(TrayHostLook look) {
    std::lock_guard lk(impl_->mu);
    TrayHostLook& was = impl_->look;
    // Each flag is combined with its old value, so several updates within one tick merge without
    // losing a change. The comparisons must come before the move below, which replaces the old
    // look.
    impl_->icon_changed = impl_->icon_changed || was.rgba != look.rgba || was.side != look.side;
    impl_->tooltip_changed = impl_->tooltip_changed || was.tooltip != look.tooltip || was.title != look.title;
    impl_->status_changed = impl_->status_changed || was.needs_attention != look.needs_attention;
    was = std::move(look);
}

}  // namespace tallyhand::platform
