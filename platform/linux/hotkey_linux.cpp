/*
 * Registers global shortcuts with the desktop portal over a private session bus connection and
 * waits for their presses. Registering goes through three steps in order: connect, open a portal
 * session, bind the shortcut. The portal answers the last two with a later signal, which the
 * shared request helper waits for. The connection, the session handle and the table of bound ids
 * stay in Impl, so a later registration only has to bind. Waiting for a press reads the same
 * connection and needs at least one bound shortcut.
 */
#include "platform/linux/hotkey_linux.hpp"

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/dbus_api.hpp"

namespace tallyhand::platform {

// Writes the modifiers in a fixed order and then the key: control and shift with 'K' give
// "CTRL+SHIFT+k". Only A to Z and 0 to 9 have a name here; any other key gives none, whatever the
// modifiers.
std::optional<std::string> portal_trigger(std::uint32_t modifiers, std::uint32_t key) {
    std::string out;
    if (modifiers & hotkey_mod::control) out += "CTRL+";
    if (modifiers & hotkey_mod::alt) out += "ALT+";
    if (modifiers & hotkey_mod::shift) out += "SHIFT+";
    if (modifiers & hotkey_mod::win) out += "LOGO+";
    if (key >= 'A' && key <= 'Z') return out + static_cast<char>(key - 'A' + 'a');
    if (key >= '0' && key <= '9') return out + static_cast<char>(key);
    return std::nullopt;
}

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// Bounds only the reply to the method call itself; the answer that follows as a signal has its own
// limit below.
constexpr int kHotkeyCallTimeoutMs = 5000;
// Binding may put a question to the person first; give them time to answer.
constexpr auto kBindAnswerLimit = std::chrono::minutes(5);
constexpr auto kSessionAnswerLimit = std::chrono::seconds(30);

using Strings = std::vector<std::pair<std::string, std::string>>;

// An a{sv} whose values are all strings.
void append_string_dict(DBusMessageIter* it, const Strings& entries) {
    const DbusApi& d = dbus();
    DBusMessageIter arr;
    // Each container is opened on its parent's iterator and must be closed on that same one,
    // innermost first: variant, entry, then array. The parent must not be appended to while a
    // child is open.
    d.message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &arr);
    for (const auto& [k, v] : entries) {
        DBusMessageIter entry, variant;
        const char* key = k.c_str();
        const char* value = v.c_str();
        d.message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        d.message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
        d.message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
        d.message_iter_append_basic(&variant, DBUS_TYPE_STRING, &value);
        d.message_iter_close_container(&entry, &variant);
        d.message_iter_close_container(&arr, &entry);
    }
    d.message_iter_close_container(it, &arr);
}

// The text of a string or object-path value inside a variant.
std::optional<std::string> variant_text(DBusMessageIter* variant) {
    const DbusApi& d = dbus();
    DBusMessageIter inner;
    d.message_iter_recurse(variant, &inner);
    const int type = d.message_iter_get_arg_type(&inner);
    // The type is checked before the read, because get_basic writes whatever the value holds into
    // the pointer; a number there would be taken for an address.
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
    const char* v = nullptr;
    d.message_iter_get_basic(&inner, &v);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Tells a desktop without the portal from a portal that refused the call. These names mean that
// the service, object, interface or method does not exist, so asking again with another key would
// not help.
bool means_no_portal(const char* error_name) {
    for (const char* n : {DBUS_ERROR_SERVICE_UNKNOWN, DBUS_ERROR_UNKNOWN_METHOD, DBUS_ERROR_UNKNOWN_INTERFACE,
                          DBUS_ERROR_UNKNOWN_OBJECT, DBUS_ERROR_NAME_HAS_NO_OWNER})
        if (std::strcmp(error_name, n) == 0) return true;
    return false;
}

// Appended in place: g++ 12 at -O2 warns falsely (-Warray-bounds) about
// std::string(literal) + "..." + s.
FacilityError hotkeys_unavailable(const std::string& why) {
    std::string text(kHotkeysUnavailable);
    text += ": ";
    text += why;
    return FacilityError::unavailable(std::move(text));
}

}  // namespace

struct PortalHotkeys::Impl {
    std::optional<std::string> bus_address;
    std::string description;
    DBusConnection* conn = nullptr;
    std::string sender;  // our unique name as the portal writes it in request paths
    // The handle the portal gave; empty until create_session succeeds. Bind sends it, and pressed
    // compares each signal with it.
    std::string session;
    std::map<std::string, int> ids;  // the portal's shortcut id -> ours
    int next_token = 0;

    // A private connection must be closed before its last reference is dropped; libdbus does not
    // do it on unref.
    ~Impl() {
        if (!conn) return;
        dbus().connection_close(conn);
        dbus().connection_unref(conn);
    }

    Result<void, FacilityError> connect() {
        // Already connected: the sender name must not be built a second time, as the loop below
        // appends to it.
        if (conn) return {};
        auto opened = open_private_session_bus(bus_address);
        if (!opened) return err(hotkeys_unavailable(opened.error()));
        DBusConnection* c = *opened;
        const DbusApi& d = dbus();
        conn = c;
        // ":1.42" becomes "1_42" in the paths of our requests.
        for (const char* p = d.bus_get_unique_name(c); p && *p; ++p)
            if (*p != ':') sender += *p == '.' ? '_' : *p;
        // Presses arrive as this signal, and the bus delivers it only to connections that asked.
        // With no error argument libdbus does not wait for the bus to confirm the match.
        d.bus_add_match(conn, "type='signal',interface='org.freedesktop.portal.GlobalShortcuts',member='Activated'",
                        nullptr);
        return {};
    }

    // Counts up so that no two requests on this connection share a path: "tallyhand1", then
    // "tallyhand2".
    std::string token() { return "tallyhand" + std::to_string(++next_token); }
    // Works out the path at which the portal will answer, before the call is made. Sender "1_42"
    // and token "tallyhand1" give "/org/freedesktop/portal/desktop/request/1_42/tallyhand1".
    std::string request_path(const std::string& token) const {
        std::string path(kPortalPath);
        path += "/request/";
        path += sender;
        path += '/';
        path += token;
        return path;
    }

    // Sends a portal call whose answer comes as the Response signal of the
    // request it names, and waits for that answer. Gives the answer's
    // results as texts (other values are passed over).
    template <class Append>
    Result<std::map<std::string, std::string>, FacilityError> request(const char* method, const std::string& token,
                                                                      Append append,
                                                                      std::chrono::steady_clock::duration limit) {
        const DbusApi& d = dbus();
        // The token must be the one that append writes as handle_token: the portal builds the
        // request's path from it. With another token the answer would not match, and the wait
        // would run to its limit.
        const std::string path = request_path(token);
        // Listening before the call: the answer may come before the reply.
        const std::string match =
            "type='signal',interface='" + std::string(kRequest) + "',member='Response',path='" + path + "'";
        d.bus_add_match(conn, match.c_str(), nullptr);

        DBusMessage* m = d.message_new_method_call(kPortal, kPortalPath, kShortcuts, method);
        if (!m) return err(FacilityError::failed("the session bus could not build a message"));
        DBusMessageIter it;
        d.message_iter_init_append(m, &it);
        append(&it);
        DBusError e;
        d.error_init(&e);
        // Signals that arrive while this blocks stay in the connection's queue, so an early
        // Response is still found by the loop below.
        DBusMessage* reply = d.connection_send_with_reply_and_block(conn, m, kHotkeyCallTimeoutMs, &e);
        d.message_unref(m);
        if (!reply) {
            // The name and the message belong to the error, so both are used or copied before
            // error_free releases them.
            const bool none = d.error_is_set(&e) && means_no_portal(e.name);
            std::string why = d.error_is_set(&e) ? e.message : "no answer";
            d.error_free(&e);
            if (none) return err(hotkeys_unavailable("the desktop offers no global shortcuts portal"));
            return err(FacilityError::failed(std::string("the desktop portal refused ") + method + ": " + why));
        }
        d.message_unref(reply);

        // The limit counts from here, after the method's reply, so a call can take its own timeout
        // and then this limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Waits in slices of at most 200 ms so that the deadline is looked at again even when
            // the bus is silent.
            if (!d.connection_read_write(conn, 200)) return err(FacilityError::failed("the session bus went away"));
            while (DBusMessage* msg = d.connection_pop_message(conn)) {
                if (d.message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected")) {
                    d.message_unref(msg);
                    return err(FacilityError::failed("the session bus went away"));
                }
                const char* p = d.message_get_path(msg);
                // Only the Response at our own path ends the wait. The null check comes first, as
                // comparing a string with a null pointer is undefined.
                if (!d.message_is_signal(msg, kRequest, "Response") || !p || path != p) {
                    d.message_unref(msg);
                    continue;
                }
                auto answer = read_response(msg);
                d.message_unref(msg);
                if (!answer) return err(FacilityError::failed(answer.error() + " (" + method + ")"));
                return std::move(*answer);
            }
        }
        return err(FacilityError::failed(std::string("the desktop portal did not answer ") + method + " in time"));
    }

    // Reads a code and then a dictionary of results. A nonzero code is an error; a zero code
    // without a dictionary is a success with no results, so a caller that needs a value must look
    // for it, as create_session does.
    static Result<std::map<std::string, std::string>> read_response(DBusMessage* msg) {
        const DbusApi& d = dbus();
        DBusMessageIter it;
        if (!d.message_iter_init(msg, &it) || d.message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32)
            return err(std::string("the desktop portal's answer could not be read"));
        dbus_uint32_t code = 0;
        d.message_iter_get_basic(&it, &code);
        // 1: the person said no; 2: the desktop ended it.
        if (code != 0) return err("the desktop did not grant the shortcut (answer " + std::to_string(code) + ")");
        std::map<std::string, std::string> out;
        if (!d.message_iter_next(&it) || d.message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return out;
        DBusMessageIter arr;
        d.message_iter_recurse(&it, &arr);
        while (d.message_iter_get_arg_type(&arr) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry;
            d.message_iter_recurse(&arr, &entry);
            const char* key = nullptr;
            if (d.message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
                d.message_iter_get_basic(&entry, &key);
                // The iterator moves from the key to its value here. An entry whose value is not
                // text is left out, without failing the whole answer.
                if (d.message_iter_next(&entry) && d.message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT)
                    if (auto v = variant_text(&entry); v && key) out[key] = *v;
            }
            d.message_iter_next(&arr);
        }
        return out;
    }

    Result<void, FacilityError> create_session() {
        // One session serves every shortcut of this object, so later registrations return here.
        if (!session.empty()) return {};
        const std::string tok = token();
        auto answer = request(
            "CreateSession", tok,
            [&](DBusMessageIter* it) {
                // The same token can serve twice: handle_token names the request and
                // session_handle_token names the session, and the two live under different paths.
                append_string_dict(it, {{"handle_token", tok}, {"session_handle_token", tok}});
            },
            kSessionAnswerLimit);
        if (!answer) return err(answer.error());
        auto found = answer->find("session_handle");
        if (found == answer->end() || found->second.empty())
            return err(FacilityError::failed("the desktop portal's session came without a handle"));
        session = found->second;
        return {};
    }

    Result<void, FacilityError> bind(int id, const std::string& trigger) {
        // The portal knows the shortcut by this text and sends it back on a press: id 3 is bound
        // as "tallyhand-3", and the table leads from there back to 3.
        const std::string shortcut = "tallyhand-" + std::to_string(id);
        const std::string tok = token();
        auto answer = request(
            "BindShortcuts", tok,
            [&](DBusMessageIter* it) {
                const DbusApi& d = dbus();
                const char* s = session.c_str();
                // The arguments must come in the order the portal's method declares: session, list
                // of shortcuts, parent window, options.
                d.message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &s);
                DBusMessageIter list, item;
                d.message_iter_open_container(it, DBUS_TYPE_ARRAY, "(sa{sv})", &list);
                d.message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &item);
                const char* name = shortcut.c_str();
                d.message_iter_append_basic(&item, DBUS_TYPE_STRING, &name);
                append_string_dict(&item, {{"description", description}, {"preferred_trigger", trigger}});
                d.message_iter_close_container(&list, &item);
                d.message_iter_close_container(it, &list);
                const char* parent = "";
                d.message_iter_append_basic(it, DBUS_TYPE_STRING, &parent);
                append_string_dict(it, {{"handle_token", tok}});
            },
            kBindAnswerLimit);
        if (!answer) return err(answer.error());
        // Entered only after the portal granted the binding, so a refused shortcut is never
        // reported as pressed.
        ids[shortcut] = id;
        return {};
    }

    // The id of a press of one of our shortcuts, from an Activated signal.
    std::optional<int> pressed(DBusMessage* msg) const {
        const DbusApi& d = dbus();
        if (!d.message_is_signal(msg, kShortcuts, "Activated")) return std::nullopt;
        DBusMessageIter it;
        if (!d.message_iter_init(msg, &it)) return std::nullopt;
        const char* handle = nullptr;
        const char* shortcut = nullptr;
        const int t = d.message_iter_get_arg_type(&it);
        // The handle is accepted as an object path or as plain text; anything else is not read.
        if (t != DBUS_TYPE_OBJECT_PATH && t != DBUS_TYPE_STRING) return std::nullopt;
        d.message_iter_get_basic(&it, &handle);
        // A press counts only when it names our session. The iterator then moves on to the
        // shortcut's id, which must be text.
        if (!handle || session != handle || !d.message_iter_next(&it) ||
            d.message_iter_get_arg_type(&it) != DBUS_TYPE_STRING)
            return std::nullopt;
        d.message_iter_get_basic(&it, &shortcut);
        auto found = shortcut ? ids.find(shortcut) : ids.end();
        if (found == ids.end()) return std::nullopt;
        return found->second;
    }
};

PortalHotkeys::PortalHotkeys(std::optional<std::string> bus_address, std::string description)
    : impl_(std::make_unique<Impl>()) {
    impl_->bus_address = std::move(bus_address);
    impl_->description = std::move(description);
}

// Defined here, where Impl is complete: the unique_ptr needs the full type to delete it.
PortalHotkeys::~PortalHotkeys() = default;

Result<void, FacilityError> PortalHotkeys::register_hotkey(int id, std::uint32_t modifiers, std::uint32_t key) {
    // Checked first, so a key without a name fails before the bus is touched.
    auto trigger = portal_trigger(modifiers, key);
    if (!trigger) return err(FacilityError::failed("the key has no name the desktop portal understands"));
    // Each step needs the one before: the session call needs the connection, and the binding needs
    // the session's handle. The first two return at once when already done, so after a failure a
    // new call resumes at the step that is missing.
    if (auto c = impl_->connect(); !c) return c;
    if (auto s = impl_->create_session(); !s) return s;
    return impl_->bind(id, *trigger);
}

// Blocks with no time limit until one of our shortcuts is pressed. None means that nothing is
// bound yet or that the bus connection is gone, and both are told without waiting for a press.
std::optional<int> PortalHotkeys::wait_press() {
    if (!impl_->conn || impl_->ids.empty()) return std::nullopt;
    const DbusApi& d = dbus();
    for (;;) {
        if (!d.connection_read_write(impl_->conn, 1000)) return std::nullopt;  // the bus went away
        // Empties the queue before blocking again. Returning at the first press leaves later
        // messages queued, so the next call finds them.
        while (DBusMessage* msg = d.connection_pop_message(impl_->conn)) {
            if (d.message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected")) {
                d.message_unref(msg);
                return std::nullopt;
            }
            auto id = impl_->pressed(msg);
            // The id is a plain number by now, so the message can be released before it is
            // returned.
            d.message_unref(msg);
            if (id) return id;
        }
    }
}

}  // namespace tallyhand::platform
