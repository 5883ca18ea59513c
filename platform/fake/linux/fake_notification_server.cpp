/*
 * Runs a notification service on a private D-Bus bus and records what clients send it. The bus's
 * serving thread passes messages to a handler, which stores them, replies and wakes waiting tests.
 * Tests wait for a number of notifications or withdrawals, then send click or close signals back
 * to the client that posted the notification. The records are shared between these threads under
 * one mutex.
 */
#include "platform/fake/linux/fake_notification_server.hpp"

#include <dbus/dbus.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/fake/linux/private_bus.hpp"

namespace tallyhand::platform::fake {

struct FakeNotificationServer::State {
    DBusConnection* conn = nullptr;  // the bus's own, kept here for brevity
    // Set before serving starts and not changed afterwards, so the handler reads it without the
    // lock.
    bool markup = false;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Shown> shown;
    std::vector<std::uint32_t> withdrawn;
    // Starts at 1 because the notification protocol does not allow 0 as an id.
    std::uint32_t next_id = 1;
    // Last, so that it is destroyed first: its serving thread uses the members above.
    PrivateBus bus;

    // Handles one message. Anything other than the three method calls below is dropped without a
    // reply.
    void handle(DBusMessage* m) {
        if (dbus_message_is_method_call(m, "org.freedesktop.Notifications", "GetCapabilities")) {
            DBusMessage* r = dbus_message_new_method_return(m);
            DBusMessageIter it, arr;
            dbus_message_iter_init_append(r, &it);
            dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
            std::vector<const char*> caps = {"body", "actions"};
            if (markup) caps.push_back("body-markup");
            for (const char* c : caps) dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &c);
            dbus_message_iter_close_container(&it, &arr);
            dbus_connection_send(conn, r, nullptr);
            // Sending takes its own reference to the message, so this one has to be released here.
            dbus_message_unref(r);
            return;
        }
        if (dbus_message_is_method_call(m, "org.freedesktop.Notifications", "CloseNotification")) {
            dbus_uint32_t id = 0;
            dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
            {
                std::lock_guard lk(mu);
                // Logged whether or not the id was ever shown. The entry in `shown` stays, and no
                // closed signal is sent.
                withdrawn.push_back(id);
            }
            DBusMessage* r = dbus_message_new_method_return(m);
            dbus_connection_send(conn, r, nullptr);
            dbus_message_unref(r);
            cv.notify_all();
            return;
        }
        if (!dbus_message_is_method_call(m, "org.freedesktop.Notifications", "Notify")) return;
        Shown s;
        DBusMessageIter it;
        dbus_message_iter_init(m, &it);
        // Reads the string at the iterator and steps past it. The text belongs to the message,
        // hence the copy. The calls below must follow the argument order of Notify, because
        // nothing here checks the types.
        auto str = [&](std::string& out) {
            const char* v = "";
            dbus_message_iter_get_basic(&it, &v);
            out = v;
            dbus_message_iter_next(&it);
        };
        str(s.app);
        // Skipped, so a notification meant to replace an earlier one is recorded as a new entry
        // with a new id.
        dbus_message_iter_next(&it);  // replaces_id
        str(s.icon);
        str(s.summary);
        str(s.body);
        DBusMessageIter arr;
        dbus_message_iter_recurse(&it, &arr);
        // The list stays flat, as sent: keys and labels alternate, so one button takes two
        // entries. The hints and timeout that follow are not read.
        while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRING) {
            const char* v = "";
            dbus_message_iter_get_basic(&arr, &v);
            s.actions.emplace_back(v);
            dbus_message_iter_next(&arr);
        }
        // The sender's bus name is kept so that later signals can be addressed to that client.
        s.sender = dbus_message_get_sender(m) ? dbus_message_get_sender(m) : "";
        {
            std::lock_guard lk(mu);
            // Numbering and storing share one lock, so `shown` stays in id order. The reply below
            // uses the local copy and needs no lock.
            s.id = next_id++;
            shown.push_back(s);
        }
        DBusMessage* r = dbus_message_new_method_return(m);
        dbus_uint32_t id = s.id;
        dbus_message_append_args(r, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
        dbus_connection_send(conn, r, nullptr);
        dbus_message_unref(r);
        cv.notify_all();
    }
};

Result<std::unique_ptr<FakeNotificationServer>> FakeNotificationServer::start(bool body_markup) {
    auto st = std::make_unique<State>();
    st->markup = body_markup;
    // The name is claimed first, then `conn` is copied, and serving begins last, because the
    // handler replies through `conn`.
    if (auto started = st->bus.start("org.freedesktop.Notifications"); !started) return err(started.error());
    st->conn = st->bus.conn;
    // The handler keeps a plain pointer. It stays valid when `st` is moved into the server, since
    // the State itself does not move.
    State* raw = st.get();
    raw->bus.serve([raw](DBusMessage* m) { raw->handle(m); });
    return std::unique_ptr<FakeNotificationServer>(new FakeNotificationServer(std::move(st)));
}

FakeNotificationServer::FakeNotificationServer(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here, where State is complete, as destroying the unique_ptr requires.
FakeNotificationServer::~FakeNotificationServer() = default;

const std::string& FakeNotificationServer::bus_address() const { return s_->bus.address; }

std::vector<FakeNotificationServer::Shown> FakeNotificationServer::wait_for(std::size_t n) {
    std::unique_lock lk(s_->mu);
    // Gives up after five seconds and returns whatever has arrived, so the result can hold fewer
    // than `n` entries, or more. Callers should check the size before indexing.
    s_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return s_->shown.size() >= n; });
    return s_->shown;
}

std::vector<std::uint32_t> FakeNotificationServer::wait_withdrawn(std::size_t n) {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return s_->withdrawn.size() >= n; });
    return s_->withdrawn;
}

namespace {
// Sends one signal about notification `id`. With an action the arguments are the id and the action
// key; without one they are the id and a fixed reason number.
void emit(DBusConnection* conn, const std::string& dest, const char* name, std::uint32_t id,
          const std::string* action) {
    DBusMessage* sig = dbus_message_new_signal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", name);
    dbus_uint32_t v = id;
    if (action) {
        const char* a = action->c_str();
        dbus_message_append_args(sig, DBUS_TYPE_UINT32, &v, DBUS_TYPE_STRING, &a, DBUS_TYPE_INVALID);
    } else {
        dbus_uint32_t reason = 2;
        dbus_message_append_args(sig, DBUS_TYPE_UINT32, &v, DBUS_TYPE_UINT32, &reason, DBUS_TYPE_INVALID);
    }
    // Without a destination the signal is broadcast to whichever clients subscribed to it.
    if (!dest.empty()) dbus_message_set_destination(sig, dest.c_str());
    dbus_connection_send(conn, sig, nullptr);
    // Pushes the signal out before returning, so delivery does not wait for later traffic on the
    // connection.
    dbus_connection_flush(conn);
    dbus_message_unref(sig);
}
}  // namespace

// The sender is looked up under the lock and the signal sent after it is released. An unknown id
// leaves `dest` empty, so the signal is still sent, as a broadcast. The action is not checked
// against those the notification offered.
void FakeNotificationServer::click(std::uint32_t id, const std::string& action) {
    std::string dest;
    {
        std::lock_guard lk(s_->mu);
        for (const auto& s : s_->shown) {
            if (s.id == id) dest = s.sender;
        }
    }
    emit(s_->conn, dest, "ActionInvoked", id, &action);
}

// Reports a closing from the server's side, so it adds nothing to `withdrawn`, which holds client
// requests.
void FakeNotificationServer::close(std::uint32_t id) {
    std::string dest;
    {
        std::lock_guard lk(s_->mu);
        for (const auto& s : s_->shown) {
            if (s.id == id) dest = s.sender;
        }
    }
    emit(s_->conn, dest, "NotificationClosed", id, nullptr);
}

}  // namespace tallyhand::platform::fake
