/*
 * Shows desktop notifications over the session bus with libdbus and routes clicks back to the
 * caller. The first toast opens a private connection and starts a thread that dispatches its
 * signals; later toasts reuse both. `notify` builds and sends each toast and records the id the
 * service returns, and `on_signal`, running on the event thread, uses that id to find the
 * callback. Withdrawing first forgets the ids under `mu` and then asks the service to close them.
 * That mutex is shared by callers and the event thread and is not recursive, so callbacks run
 * without it.
 */
#include "platform/linux/toast_linux.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/thread.hpp"
#include "platform/linux/dbus_api.hpp"
#include "platform/log_target.hpp"

namespace tallyhand::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";
// Applies to each blocking call separately: the first toast makes two, one for the capabilities
// and one for the toast itself.
constexpr int kToastCallTimeoutMs = 3000;

// libdbus refuses (and aborts on) strings that are not UTF-8 or that hold a
// NUL; bad bytes become U+FFFD.
std::string valid_utf8(std::string_view s) {
    std::string out;
    for (char c : utf8::lossy(s)) {
        if (c == '\0')
            out += "\xEF\xBF\xBD";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace

// Owns the connection, the event thread and the records of shown toasts. The filter and the thread
// hold a plain pointer to it, so it must stay at one address and outlive both.
struct FreedesktopToasts::Impl {
    explicit Impl(std::optional<std::string> address) : bus_address(std::move(address)) {}
    // DBUS_SESSION_BUS_ADDRESS as read at the program's entry.
    const std::optional<std::string> bus_address;
    // Guards the connection setup and the three containers below.
    std::mutex mu;
    // Null until the setup has succeeded, then unchanged until the destructor; a pointer copied
    // under the lock can therefore be used after unlocking while this object lives.
    DBusConnection* conn = nullptr;
    bool markup = false;
    // Holds an entry only for toasts shown with a callback, until a click, a close or a withdrawal
    // removes it.
    std::map<std::uint32_t, ToastActivation> callbacks;
    std::map<std::string, std::uint32_t, std::less<>> tagged;  // a tag's toast
    std::set<std::uint32_t> open;                              // shown, and not yet said to be closed
    std::atomic<bool> stop{false};
    std::thread events;

    // The thread must be joined before the connection goes, since it dispatches on it; the wait is
    // normally about one 200 ms poll, plus any callback still running. A private connection has to
    // be closed before its last reference is dropped.
    ~Impl() {
        stop = true;
        if (events.joinable()) events.join();
        if (conn) {
            dbus().connection_close(conn);
            dbus().connection_unref(conn);
        }
    }

    // Runs on the event thread for messages on this connection. Other messages are passed on as
    // not handled, so libdbus can offer them elsewhere.
    static DBusHandlerResult on_signal(DBusConnection*, DBusMessage* msg, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const bool invoked = dbus().message_is_signal(msg, kIface, "ActionInvoked");
        const bool closed = dbus().message_is_signal(msg, kIface, "NotificationClosed");
        if (!invoked && !closed) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        dbus_uint32_t id = 0;
        // After parsing, this points into the message and is valid only while the message is; the
        // callback gets a copy.
        const char* action = "";
        DBusError e;
        dbus().error_init(&e);
        // A click carries the id and the action key. For a closed toast only the id is read, and
        // further arguments are ignored.
        bool ok = invoked ? dbus().message_get_args(msg, &e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &action,
                                                    DBUS_TYPE_INVALID)
                          : dbus().message_get_args(msg, &e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
        dbus().error_free(&e);
        if (!ok) return DBUS_HANDLER_RESULT_HANDLED;
        ToastActivation cb;
        {
            std::lock_guard lk(impl->mu);
            if (closed) impl->open.erase(id);
            auto it = impl->callbacks.find(id);
            if (it == impl->callbacks.end()) return DBUS_HANDLER_RESULT_HANDLED;
            // Copied out only for a click; after a close `cb` stays empty and nothing is called.
            if (invoked) cb = it->second;
            impl->callbacks.erase(it);  // one click per toast; a closed toast takes no more
            // The map is keyed by tag, so finding an id means going through its values.
            if (closed) std::erase_if(impl->tagged, [id](const auto& t) { return t.second == id; });
        }
        // Called after the lock is released: a callback that shows or withdraws a toast takes `mu`
        // again and would otherwise deadlock.
        if (cb) cb(std::string(action));
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    // Connects on first use; a later call retries when the bus was unreachable.
    Result<DBusConnection*> connection() {
        std::lock_guard lk(mu);
        if (conn) return conn;
        if (!bus_address || bus_address->empty())
            return err("No desktop notification service is reachable: there is no session bus.");
        // `dbus()` is a table of function pointers; an empty entry here means the library could
        // not be loaded.
        if (!dbus().connection_open_private)
            return err("No desktop notification service is reachable: " + dbus().load_error + ".");
        DBusError e;
        dbus().error_init(&e);
        // Opened from the address given (libdbus would cache the first
        // session address it saw for the life of the process).
        DBusConnection* c = dbus().connection_open_private(bus_address->c_str(), &e);
        // A privately opened connection must register with the bus before it can make calls. If
        // that fails it is closed and released here, as nobody else knows of it.
        if (c && !dbus().bus_register(c, &e)) {
            dbus().connection_close(c);
            dbus().connection_unref(c);
            c = nullptr;
        }
        if (!c) {
            // The message belongs to the error and is copied before `error_free` releases it.
            std::string why = dbus().error_is_set(&e) ? e.message : "unknown error";
            dbus().error_free(&e);
            return err("No desktop notification service is reachable: " + why);
        }
        // Losing the bus must not end the program, which libdbus does when this flag is on.
        dbus().connection_set_exit_on_disconnect(c, FALSE);
        // Without a match rule the bus would not deliver these broadcast signals. Passing no error
        // pointer means the call does not wait for the bus to confirm.
        dbus().bus_add_match(c, "type='signal',interface='org.freedesktop.Notifications'", nullptr);
        dbus().connection_add_filter(c, &Impl::on_signal, this, nullptr);
        // Asked before the event thread exists and before `conn` is set, so any caller that gets
        // the connection also sees the final value of `markup`.
        markup = has_body_markup(c);
        conn = c;
        auto t = spawn_named("tallyhand-toast-events", [this] {
            while (!stop.load()) {
                // The 200 ms limit lets the loop notice `stop` even when no message arrives.
                if (!dbus().connection_read_write_dispatch(conn, 200)) break;  // disconnected
            }
        });
        if (t) {
            events = std::move(*t);
        } else {
            // Not fatal: toasts are still shown, only without the thread that would dispatch their
            // signals.
            log::debug(kPlatformLog, "toast clicks will not be handled", {{"error", t.error()}});
        }
        return conn;
    }

    // Asks the service whether it reads markup in the body. Any failure gives false, and the body
    // is then sent as it is.
    static bool has_body_markup(DBusConnection* c) {
        DBusMessage* m = dbus().message_new_method_call(kService, kPath, kIface, "GetCapabilities");
        if (!m) return false;
        DBusError e;
        dbus().error_init(&e);
        DBusMessage* reply = dbus().connection_send_with_reply_and_block(c, m, kToastCallTimeoutMs, &e);
        dbus().message_unref(m);
        // The error text is not used, so it is freed before looking at the reply.
        dbus().error_free(&e);
        if (!reply) return false;
        bool found = false;
        char** caps = nullptr;
        int n = 0;
        if (dbus().message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &caps, &n, DBUS_TYPE_INVALID)) {
            for (int i = 0; i < n; ++i) found = found || std::string_view(caps[i]) == "body-markup";
            // The string array was allocated for the caller and is separate from the reply, so
            // both are released.
            dbus().free_string_array(caps);
        }
        dbus().message_unref(reply);
        return found;
    }

    // Builds the message, waits for the service's reply and returns the id it gave. Errors come
    // back as text for the caller; nothing is recorded unless an id was read.
    Result<std::uint32_t> notify(const std::string& title, const std::string& body,
                                 const std::optional<std::filesystem::path>& icon, bool with_default_action,
                                 ToastActivation cb) {
        // Must come before the lock taken further down, because `connection` locks `mu` itself.
        auto c = connection();
        if (!c) return err(c.error());
        std::string app = "Tallyhand";
        std::string icon_s = icon ? valid_utf8(icon->string()) : std::string();
        std::string summary = valid_utf8(title);
        // Escaped only when the service reads markup; a service that does not would show the
        // escapes as literal text.
        std::string text =
            valid_utf8(markup ? tallyhand::text::escape_markup(body, tallyhand::text::MarkupQuotes::Keep) : body);
        DBusMessage* m = dbus().message_new_method_call(kService, kPath, kIface, "Notify");
        if (!m) return err("could not build a notification");
        // libdbus takes the address of a value, so for a string it needs the address of a `const
        // char*` variable, not the text itself.
        const char* app_p = app.c_str();
        const char* icon_p = icon_s.c_str();
        const char* sum_p = summary.c_str();
        const char* body_p = text.c_str();
        // Zero asks for a new toast instead of replacing one.
        dbus_uint32_t replaces = 0;
        // -1 leaves the display time to the service.
        dbus_int32_t expire = -1;
        DBusMessageIter it, arr, dict;
        // The arguments must be appended in the order and types the method expects, together
        // "susssasa{sv}i": the actions are an array of strings, the hints an array of dictionary
        // entries.
        dbus().message_iter_init_append(m, &it);
        dbus().message_iter_append_basic(&it, DBUS_TYPE_STRING, &app_p);
        dbus().message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces);
        dbus().message_iter_append_basic(&it, DBUS_TYPE_STRING, &icon_p);
        dbus().message_iter_append_basic(&it, DBUS_TYPE_STRING, &sum_p);
        dbus().message_iter_append_basic(&it, DBUS_TYPE_STRING, &body_p);
        dbus().message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
        // Actions go in as pairs of key and label. The key comes back in the click signal, so the
        // callback receives "default"; without a callback the array stays empty.
        if (with_default_action) {
            const char* key = "default";
            const char* label = "Open";
            dbus().message_iter_append_basic(&arr, DBUS_TYPE_STRING, &key);
            dbus().message_iter_append_basic(&arr, DBUS_TYPE_STRING, &label);
        }
        dbus().message_iter_close_container(&it, &arr);
        // There are no hints, but the empty array must still be sent to keep the signature.
        dbus().message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
        dbus().message_iter_close_container(&it, &dict);
        dbus().message_iter_append_basic(&it, DBUS_TYPE_INT32, &expire);

        DBusError e;
        dbus().error_init(&e);
        // Hold the lock across the call so a click signal that overtakes our
        // reply still finds its callback once the id is known.
        std::unique_lock lk(mu, std::defer_lock);
        // Without a callback there is no click to lose, so the lock is left for after the call and
        // others are not held up by a slow service.
        if (cb) lk.lock();
        DBusMessage* reply = dbus().connection_send_with_reply_and_block(*c, m, kToastCallTimeoutMs, &e);
        dbus().message_unref(m);
        if (!reply) {
            std::string why = dbus().error_is_set(&e) ? e.message : "no reply";
            dbus().error_free(&e);
            return err("The desktop notification service did not show the notification: " + why);
        }
        dbus_uint32_t id = 0;
        bool ok = dbus().message_get_args(reply, &e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
        dbus().error_free(&e);
        dbus().message_unref(reply);
        if (!ok) return err("The desktop notification service gave an unreadable reply.");
        if (!cb) lk.lock();
        if (cb) callbacks[id] = std::move(cb);
        // Recorded for every toast, clickable or not, so that `withdraw_all` can close it.
        open.insert(id);
        return static_cast<std::uint32_t>(id);
    }
};

FreedesktopToasts::FreedesktopToasts(std::optional<std::string> bus_address)
    : impl_(std::make_unique<Impl>(std::move(bus_address))) {}
FreedesktopToasts::~FreedesktopToasts() = default;

// Always fails, whatever the arguments; callers have to use another kind of toast.
Result<void> FreedesktopToasts::show_document(std::string_view, std::string_view) {
    return err(std::string(kToastDocumentUnavailable));
}

Result<void> FreedesktopToasts::show_builder(std::string_view, const BuilderToast& toast, ToastActivation on_activate) {
    std::string body = toast.body;
    // The newline is added only between two texts: "Done" and "5 min" give "Done\n5 min", while an
    // empty body gives just "5 min".
    if (toast.third_line) body += (body.empty() ? "" : "\n") + *toast.third_line;
    // Read before the callback is moved into `notify`, after which it could no longer be tested.
    const bool clickable = static_cast<bool>(on_activate);
    auto r = impl_->notify(toast.title, body, toast.logo, clickable, std::move(on_activate));
    if (!r) {
        log::debug(kPlatformLog, "builder toast not shown", {{"error", r.error()}});
        return err(r.error());
    }
    if (toast.tag) {
        std::lock_guard lk(impl_->mu);
        // A repeated tag now leads to the newest toast's id.
        impl_->tagged.insert_or_assign(*toast.tag, *r);
    }
    return {};
}

namespace {

// Called without `mu`, on ids already taken out of the records.
void close_notifications(DBusConnection* c, const std::vector<std::uint32_t>& ids) {
    for (dbus_uint32_t id : ids) {
        DBusMessage* m = dbus().message_new_method_call(kService, kPath, kIface, "CloseNotification");
        if (!m) return;
        DBusMessageIter it;
        dbus().message_iter_init_append(m, &it);
        dbus().message_iter_append_basic(&it, DBUS_TYPE_UINT32, &id);
        // No answer is awaited: a toast the person closed already is no error.
        dbus().connection_send(c, m, nullptr);
        dbus().message_unref(m);
    }
    // Sending only queues a message; the flush writes the queue out now and does not depend on the
    // event thread.
    dbus().connection_flush(c);
}

}  // namespace

// An unknown tag is no error and does nothing. The callback is removed before the close request
// goes out, so a click signal handled after that finds nothing to call.
void FreedesktopToasts::withdraw(std::string_view tag) {
    dbus_uint32_t id = 0;
    DBusConnection* c = nullptr;
    {
        std::lock_guard lk(impl_->mu);
        auto it = impl_->tagged.find(tag);
        if (it == impl_->tagged.end()) return;
        id = it->second;
        impl_->tagged.erase(it);
        impl_->callbacks.erase(id);
        impl_->open.erase(id);
        c = impl_->conn;
    }
    if (!c) return;
    close_notifications(c, {id});
}

// Works from `open`, which also covers toasts without a tag or callback. The records are copied
// and cleared in one locked step, so a toast recorded later is not lost from them.
void FreedesktopToasts::withdraw_all() {
    std::vector<std::uint32_t> ids;
    DBusConnection* c = nullptr;
    {
        std::lock_guard lk(impl_->mu);
        ids.assign(impl_->open.begin(), impl_->open.end());
        impl_->open.clear();
        impl_->tagged.clear();
        impl_->callbacks.clear();
        c = impl_->conn;
    }
    if (!c || ids.empty()) return;
    close_notifications(c, ids);
}

// Shows a toast without a click action or tag; `withdraw` cannot reach it, but `withdraw_all` can.
Result<void> FreedesktopToasts::show_shell(const ShellToast& toast) {
    auto r = impl_->notify(toast.title, toast.body, toast.icon, false, nullptr);
    if (!r) return err(r.error());
    return {};
}

}  // namespace tallyhand::platform
