/*
 * Plays the portal's side of global shortcuts for a test. PrivateBus hands incoming messages to
 * State::handle on its serving thread, which replies through answer and records what was bound.
 * Meanwhile the test's own thread blocks in wait_for until the bindings are there, and uses press
 * to send Activated back to the client. Both threads share the bound list and the session owners
 * under one mutex. A client has to create its session before it binds, or press has no owner to
 * address.
 */
#include "platform/fake/linux/fake_shortcuts_portal.hpp"

#include <dbus/dbus.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/fake/linux/private_bus.hpp"

namespace tallyhand::platform::fake {
namespace {

constexpr const char* kIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRoot = "/org/freedesktop/portal/desktop";

// The texts of an a{sv} whose values are strings (others are passed over).
std::map<std::string, std::string> read_dict(DBusMessageIter* it) {
    // The iterator must stand on the array itself. Only the iterators made by recursing move, so
    // the caller still has to step past the array.
    std::map<std::string, std::string> out;
    DBusMessageIter arr;
    dbus_message_iter_recurse(it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, variant;
        dbus_message_iter_recurse(&arr, &entry);
        const char* key = "";
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING) {
            const char* v = "";
            dbus_message_iter_get_basic(&variant, &v);
            // A key that comes twice keeps its last value.
            out[key] = v;
        }
        dbus_message_iter_next(&arr);
    }
    return out;
}

// Makes one object path element out of a bus name, since such an element may hold only letters,
// digits and underscores: ":1.42" becomes "1_42". A null sender gives an empty string.
std::string sender_part(const char* sender) {
    std::string out;
    for (const char* p = sender; p && *p; ++p)
        if (*p != ':') out += *p == '.' ? '_' : *p;
    return out;
}

}  // namespace

// The mutex guards bound and session_owner, which the serving thread writes and the test's thread
// reads.
struct FakeShortcutsPortal::State {
    // Set before serving starts and not changed afterwards, so handle reads it without the lock.
    bool grant = true;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bound> bound;
    std::map<std::string, std::string> session_owner;  // session handle -> client
    // Last, so that it is destroyed first: its serving thread uses the members above.
    PrivateBus bus;

    // Replies with the request's path, then answers on it.
    void answer(DBusMessage* call, const std::string& token, dbus_uint32_t code, const std::string& session) {
        // A client can work this path out before it calls, from its own bus name and its token:
        // ":1.42" and "t1" give "/org/freedesktop/portal/desktop/request/1_42/t1".
        const std::string request =
            std::string(kRoot) + "/request/" + sender_part(dbus_message_get_sender(call)) + "/" + token;
        DBusMessage* r = dbus_message_new_method_return(call);
        const char* path = request.c_str();
        dbus_message_append_args(r, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
        dbus_connection_send(bus.conn, r, nullptr);
        dbus_message_unref(r);

        // Sent after the reply and on the same connection, so the client learns the request's path
        // before the Response on it arrives.
        DBusMessage* sig = dbus_message_new_signal(path, "org.freedesktop.portal.Request", "Response");
        DBusMessageIter it, arr;
        dbus_message_iter_init_append(sig, &it);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &code);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &arr);
        // BindShortcuts passes no session. The array then stays empty, but it is still opened and
        // closed, because the signal's signature has to include it.
        if (!session.empty()) {
            DBusMessageIter entry, variant;
            const char* key = "session_handle";
            const char* value = session.c_str();
            dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "o", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_OBJECT_PATH, &value);
            dbus_message_iter_close_container(&entry, &variant);
            dbus_message_iter_close_container(&arr, &entry);
        }
        dbus_message_iter_close_container(&it, &arr);
        dbus_message_set_destination(sig, dbus_message_get_sender(call));
        dbus_connection_send(bus.conn, sig, nullptr);
        dbus_connection_flush(bus.conn);
        dbus_message_unref(sig);
    }

    void handle(DBusMessage* m) {
        DBusMessageIter it;
        if (dbus_message_is_method_call(m, kIface, "CreateSession")) {
            dbus_message_iter_init(m, &it);
            auto options = read_dict(&it);
            const std::string session = std::string(kRoot) + "/session/" + sender_part(dbus_message_get_sender(m)) +
                                        "/" + options["session_handle_token"];
            {
                // Stored before the answer goes out, so the owner is known by the time the client
                // can use the session.
                std::lock_guard lk(mu);
                session_owner[session] = dbus_message_get_sender(m);
            }
            answer(m, options["handle_token"], 0, session);
            return;
        }
        if (!dbus_message_is_method_call(m, kIface, "BindShortcuts")) return;
        // The arguments are read strictly in order: session path, list of shortcuts, parent
        // window, options. The strings read here point into the message, and Bound keeps copies
        // that outlive it.
        dbus_message_iter_init(m, &it);
        const char* session = "";
        dbus_message_iter_get_basic(&it, &session);
        dbus_message_iter_next(&it);
        std::vector<Bound> got;
        DBusMessageIter list;
        dbus_message_iter_recurse(&it, &list);
        while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT) {
            DBusMessageIter item;
            dbus_message_iter_recurse(&list, &item);
            const char* id = "";
            dbus_message_iter_get_basic(&item, &id);
            dbus_message_iter_next(&item);
            auto props = read_dict(&item);
            got.push_back({session, id, props["description"], props["preferred_trigger"]});
            dbus_message_iter_next(&list);
        }
        dbus_message_iter_next(&it);  // parent window
        dbus_message_iter_next(&it);
        auto options = read_dict(&it);
        // Answered before the list is updated, so when wait_for sees the shortcuts, their Response
        // has already been sent. A refusal sends 1 and records nothing.
        answer(m, options["handle_token"], grant ? 0 : 1, "");
        if (!grant) return;
        {
            std::lock_guard lk(mu);
            bound.insert(bound.end(), got.begin(), got.end());
        }
        cv.notify_all();
    }
};

Result<std::unique_ptr<FakeShortcutsPortal>> FakeShortcutsPortal::start(bool grant) {
    auto st = std::make_unique<State>();
    st->grant = grant;
    if (auto started = st->bus.start("org.freedesktop.portal.Desktop"); !started) return err(started.error());
    // The State stays at the same heap address when its unique_ptr is moved into the portal, so
    // the handler may keep this pointer.
    State* raw = st.get();
    raw->bus.serve([raw](DBusMessage* m) { raw->handle(m); });
    return std::unique_ptr<FakeShortcutsPortal>(new FakeShortcutsPortal(std::move(st)));
}

FakeShortcutsPortal::FakeShortcutsPortal(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here because State is incomplete in the header, and unique_ptr needs the full type to
// delete it.
FakeShortcutsPortal::~FakeShortcutsPortal() = default;

const std::string& FakeShortcutsPortal::bus_address() const { return s_->bus.address; }

std::vector<FakeShortcutsPortal::Bound> FakeShortcutsPortal::wait_for(std::size_t n) {
    std::unique_lock lk(s_->mu);
    // A timeout is not reported: the caller gets what is bound so far, perhaps fewer than n, and
    // has to check the size.
    s_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return s_->bound.size() >= n; });
    return s_->bound;
}

void FakeShortcutsPortal::press(const std::string& id) {
    std::string session, owner;
    {
        std::lock_guard lk(s_->mu);
        // The loop runs to the end, so the latest binding wins: an id bound in session A and then
        // in session B is pressed in B.
        for (const auto& b : s_->bound)
            if (b.id == id) session = b.session;
        if (session.empty()) return;  // never bound: nothing to press
        owner = s_->session_owner[session];
    }
    DBusMessage* sig = dbus_message_new_signal(kRoot, kIface, "Activated");
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(sig, &it);
    const char* s = session.c_str();
    const char* i = id.c_str();
    dbus_uint64_t when = 0;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &s);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &i);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT64, &when);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &arr);
    dbus_message_iter_close_container(&it, &arr);
    // A session that did not come from CreateSession has no owner, and the signal then goes out as
    // a broadcast.
    if (!owner.empty()) dbus_message_set_destination(sig, owner.c_str());
    dbus_connection_send(s_->bus.conn, sig, nullptr);
    dbus_connection_flush(s_->bus.conn);
    dbus_message_unref(sig);
}

}  // namespace tallyhand::platform::fake
