/*
 * Plays both halves of a desktop panel for a test. As the watcher, it takes registrations on a
 * serving thread and notes the item's bus name and path; as the reader, it calls that item from
 * the test's thread over a second connection. wait_for_item comes first, since the reading and
 * clicking methods fail while no item is registered. A watcher can also be added later by
 * take_watcher, with its own connection and thread, and removed by drop_watcher. The noted item
 * and the count of registrations are shared under one mutex.
 */
#include "platform/fake/linux/fake_tray_host.hpp"

#include <dbus/dbus.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fake/linux/private_bus.hpp"

namespace tallyhand::platform::fake {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
// Limit in milliseconds for one call to the item. read_menu and click make two calls each, so they
// can block for about 10 seconds.
constexpr int kCallMs = 5000;

// Takes object paths as well as strings, because the Menu property is a path. A value of another
// type reads as empty instead of failing.
std::string text_of(DBusMessageIter* it) {
    const int t = dbus_message_iter_get_arg_type(it);
    if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH) return {};
    const char* v = "";
    dbus_message_iter_get_basic(it, &v);
    return v;
}

bool flag_of(DBusMessageIter* it) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_BOOLEAN) return false;
    dbus_bool_t v = FALSE;
    dbus_message_iter_get_basic(it, &v);
    return v;
}

// The first picture of an a(iiay).
void read_pixmap(DBusMessageIter* arr_value, FakeTrayHost::Item& item) {
    // The value must already be known to be an array, as only its first element's type is checked.
    // With no picture in it, the item keeps its size of 0 by 0 and no bytes.
    DBusMessageIter arr, st, bytes;
    dbus_message_iter_recurse(arr_value, &arr);
    if (dbus_message_iter_get_arg_type(&arr) != DBUS_TYPE_STRUCT) return;
    dbus_message_iter_recurse(&arr, &st);
    dbus_message_iter_get_basic(&st, &item.icon_width);
    dbus_message_iter_next(&st);
    dbus_message_iter_get_basic(&st, &item.icon_height);
    dbus_message_iter_next(&st);
    dbus_message_iter_recurse(&st, &bytes);
    const unsigned char* data = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&bytes, &data, &n);
    // The data pointer refers to memory inside the message, so the bytes are copied before the
    // caller releases the reply.
    item.icon_argb.assign(data, data + n);
}

}  // namespace

struct FakeTrayHost::State {
    std::mutex mu;
    std::condition_variable cv;
    // An empty item_service means that no item is registered, which is what wait_for_item and call
    // test. Both strings and the count are guarded by the mutex.
    std::string item_service, item_path;
    int registrations = 0;
    DBusConnection* reader = nullptr;  // the panel's own connection for its calls
    // A watcher that came later, on a connection of its own (a panel that
    // starts, or starts again), served by its own thread.
    DBusConnection* late = nullptr;
    // end_late leaves this true, so take_watcher has to reset it before it starts another thread.
    std::atomic<bool> late_stop{false};
    std::thread late_loop;
    // Last, so that it is destroyed first: its serving thread uses the members above.
    PrivateBus bus;

    // The thread is joined before the connection is closed, because it reads from that connection
    // until it ends. The join normally takes no more than about 50 ms, the longest the loop waits
    // for traffic. Calling this again, or with no late watcher, does nothing, so both drop_watcher
    // and the destructor can use it.
    void end_late() {
        late_stop = true;
        if (late_loop.joinable()) late_loop.join();
        if (!late) return;
        dbus_connection_close(late);
        dbus_connection_unref(late);
        late = nullptr;
    }

    // This body runs before the members are destroyed, so the daemon is still up while these two
    // connections close.
    ~State() {
        end_late();
        if (!reader) return;
        dbus_connection_close(reader);
        dbus_connection_unref(reader);
    }

    // Runs on the main serving thread or on the late watcher's. `on` is the connection the call
    // came in on, and the reply has to leave by the same one.
    void handle(DBusMessage* m, DBusConnection* on) {
        if (!dbus_message_is_method_call(m, kWatcher, "RegisterStatusNotifierItem")) return;
        DBusMessageIter it;
        std::string service;
        if (dbus_message_iter_init(m, &it)) service = text_of(&it);
        DBusMessage* r = dbus_message_new_method_return(m);
        dbus_connection_send(on, r, nullptr);
        dbus_connection_flush(on);
        dbus_message_unref(r);
        {
            std::lock_guard lk(mu);
            // An item may name itself by its path instead of a bus name.
            const bool by_path = !service.empty() && service[0] == '/';
            // A path argument "/tray/item" from ":1.7" gives service ":1.7" and path "/tray/item".
            // A name argument "org.example.Item" is kept as the service, with the default path
            // "/StatusNotifierItem".
            item_service = by_path ? dbus_message_get_sender(m) : service;
            item_path = by_path ? service : "/StatusNotifierItem";
            ++registrations;
        }
        cv.notify_all();
    }

    // Calls the registered item; `args` appends the arguments.
    template <class Args>
    Result<DBusMessage*> call(const std::string& path, const char* iface, const char* method, Args args) {
        // The name is copied and the lock let go before the blocking call; otherwise a
        // registration arriving meanwhile would have to wait for up to 5 seconds. On success the
        // caller owns the reply and must unref it.
        std::string service;
        {
            std::lock_guard lk(mu);
            service = item_service;
        }
        if (service.empty()) return err(std::string("no item has registered"));
        DBusMessage* m = dbus_message_new_method_call(service.c_str(), path.c_str(), iface, method);
        DBusMessageIter it;
        dbus_message_iter_init_append(m, &it);
        args(&it);
        DBusError e;
        dbus_error_init(&e);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(reader, m, kCallMs, &e);
        dbus_message_unref(m);
        if (!reply) {
            // The text is copied out first, because dbus_error_free releases the message it points
            // to. An error reply from the item also ends up here.
            std::string why = dbus_error_is_set(&e) ? e.message : "no answer";
            dbus_error_free(&e);
            return err(std::string(method) + " failed: " + why);
        }
        return reply;
    }
};

Result<std::unique_ptr<FakeTrayHost>> FakeTrayHost::start(bool with_watcher) {
    auto st = std::make_unique<State>();
    if (auto started = st->bus.start(with_watcher ? kWatcher : "org.example.NoTrayHere"); !started)
        return err(started.error());
    DBusError e;
    dbus_error_init(&e);
    st->reader = dbus_connection_open_private(st->bus.address.c_str(), &e);
    // On failure the State's destructor closes the reader if it was opened, and PrivateBus ends
    // the daemon.
    if (!st->reader || !dbus_bus_register(st->reader, &e)) {
        dbus_error_free(&e);
        return err(std::string("could not join the private bus as the panel"));
    }
    dbus_connection_set_exit_on_disconnect(st->reader, FALSE);
    State* raw = st.get();
    raw->bus.serve([raw](DBusMessage* m) { raw->handle(m, raw->bus.conn); });
    return std::unique_ptr<FakeTrayHost>(new FakeTrayHost(std::move(st)));
}

FakeTrayHost::FakeTrayHost(std::unique_ptr<State> s) : s_(std::move(s)) {}

Result<void> FakeTrayHost::take_watcher() {
    if (s_->late) return err(std::string("a watcher is already there"));
    {
        // Forgets the earlier item before the new thread starts, so wait_for_item waits for a
        // fresh registration and that registration cannot be wiped here.
        std::lock_guard lk(s_->mu);
        s_->item_service.clear();
    }
    DBusError e;
    dbus_error_init(&e);
    DBusConnection* c = dbus_connection_open_private(s_->bus.address.c_str(), &e);
    if (!c || !dbus_bus_register(c, &e)) {
        dbus_error_free(&e);
        if (c) {
            dbus_connection_close(c);
            dbus_connection_unref(c);
        }
        return err(std::string("could not join the private bus as the watcher"));
    }
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    // Without queueing, the request fails at once if the name is taken, as it is when start was
    // given with_watcher true.
    if (dbus_bus_request_name(c, kWatcher, DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        dbus_error_free(&e);
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return err(std::string("could not take the watcher's name"));
    }
    // The thread reads both of these as soon as it runs, so they are set before it is created.
    s_->late = c;
    s_->late_stop = false;
    State* raw = s_.get();
    s_->late_loop = std::thread([raw] {
        while (!raw->late_stop.load()) {
            dbus_connection_read_write(raw->late, 50);
            while (DBusMessage* m = dbus_connection_pop_message(raw->late)) {
                raw->handle(m, raw->late);
                dbus_message_unref(m);
            }
        }
    });
    return {};
}

Result<void> FakeTrayHost::drop_watcher() {
    if (!s_->late) return err(std::string("no watcher came later"));
    {
        std::lock_guard lk(s_->mu);
        s_->item_service.clear();
    }
    // Its connection closing gives the name up, as a panel that quits does.
    s_->end_late();
    return {};
}

// The count carries on over take_watcher and drop_watcher: an item that registers once with each
// of two watchers gives 2.
int FakeTrayHost::registrations() {
    std::lock_guard lk(s_->mu);
    return s_->registrations;
}
FakeTrayHost::~FakeTrayHost() = default;

const std::string& FakeTrayHost::bus_address() const { return s_->bus.address; }

std::optional<std::string> FakeTrayHost::wait_for_item(std::chrono::milliseconds limit) {
    std::unique_lock lk(s_->mu);
    // Returns at once if an item is already registered.
    if (!s_->cv.wait_for(lk, limit, [&] { return !s_->item_service.empty(); })) return std::nullopt;
    return s_->item_service;
}

Result<FakeTrayHost::Item> FakeTrayHost::read_item() {
    std::string path;
    {
        std::lock_guard lk(s_->mu);
        path = s_->item_path;
    }
    // Fetches all the properties in one call. They may come in any order, and one that is absent
    // leaves the default in Item, so item_is_menu stays true without ItemIsMenu.
    auto reply = s_->call(path, "org.freedesktop.DBus.Properties", "GetAll", [](DBusMessageIter* it) {
        const char* iface = kItemIface;
        dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &iface);
    });
    if (!reply) return err(reply.error());
    Item item;
    DBusMessageIter it, arr;
    dbus_message_iter_init(*reply, &it);
    dbus_message_iter_recurse(&it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, v;
        dbus_message_iter_recurse(&arr, &entry);
        const std::string key = text_of(&entry);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &v);
        if (key == "Id") item.id = text_of(&v);
        if (key == "Title") item.title = text_of(&v);
        if (key == "Status") item.status = text_of(&v);
        if (key == "Menu") item.menu_path = text_of(&v);
        if (key == "ItemIsMenu") item.item_is_menu = flag_of(&v);
        if (key == "IconPixmap") read_pixmap(&v, item);
        if (key == "ToolTip") {
            DBusMessageIter st;
            // The tooltip is a structure of icon name, pictures, title and text, so two steps lead
            // to the title.
            dbus_message_iter_recurse(&v, &st);
            dbus_message_iter_next(&st);  // icon name
            dbus_message_iter_next(&st);  // pictures
            item.tooltip_title = text_of(&st);
            dbus_message_iter_next(&st);
            item.tooltip_text = text_of(&st);
        }
        dbus_message_iter_next(&arr);
    }
    dbus_message_unref(*reply);
    return item;
}

Result<std::vector<FakeTrayHost::MenuEntry>> FakeTrayHost::read_menu() {
    // The menu's path is one of the item's properties, so the item is read afresh first.
    auto item = read_item();
    if (!item) return err(item.error());
    auto reply = s_->call(item->menu_path, "com.canonical.dbusmenu", "GetLayout", [](DBusMessageIter* it) {
        // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty list of names
        // asks for all properties.
        dbus_int32_t parent = 0, depth = -1;
        dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &parent);
        dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &depth);
        DBusMessageIter names;
        dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &names);
        dbus_message_iter_close_container(it, &names);
    });
    if (!reply) return err(reply.error());
    std::vector<MenuEntry> out;
    DBusMessageIter it, root, kids;
    dbus_message_iter_init(*reply, &it);
    dbus_message_iter_next(&it);  // the revision
    dbus_message_iter_recurse(&it, &root);
    dbus_message_iter_next(&root);  // the root's id
    dbus_message_iter_next(&root);  // the root's properties
    dbus_message_iter_recurse(&root, &kids);
    while (dbus_message_iter_get_arg_type(&kids) == DBUS_TYPE_VARIANT) {
        DBusMessageIter v, st, props;
        // Each child is a variant around a structure of id, properties and its own children, hence
        // the two steps inwards. Those further children are not read, so a submenu shows up only
        // as its own entry.
        dbus_message_iter_recurse(&kids, &v);
        dbus_message_iter_recurse(&v, &st);
        MenuEntry entry;
        dbus_message_iter_get_basic(&st, &entry.id);
        dbus_message_iter_next(&st);
        dbus_message_iter_recurse(&st, &props);
        while (dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter e, value;
            dbus_message_iter_recurse(&props, &e);
            const std::string key = text_of(&e);
            dbus_message_iter_next(&e);
            dbus_message_iter_recurse(&e, &value);
            if (key == "label") entry.label = text_of(&value);
            if (key == "enabled") entry.enabled = flag_of(&value);
            dbus_message_iter_next(&props);
        }
        out.push_back(entry);
        dbus_message_iter_next(&kids);
    }
    dbus_message_unref(*reply);
    return out;
}

Result<void> FakeTrayHost::activate() {
    std::string path;
    {
        std::lock_guard lk(s_->mu);
        path = s_->item_path;
    }
    // Success means that the item answered the call, not just that it was sent.
    auto reply = s_->call(path, kItemIface, "Activate", [](DBusMessageIter* it) {
        dbus_int32_t x = 10, y = 10;
        dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &x);
        dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &y);
    });
    if (!reply) return err(reply.error());
    dbus_message_unref(*reply);
    return {};
}

Result<void> FakeTrayHost::click(std::int32_t entry_id) {
    auto item = read_item();
    if (!item) return err(item.error());
    // entry_id is an id as read_menu reports it. The lambda may capture by reference because call
    // runs it before returning.
    auto reply = s_->call(item->menu_path, "com.canonical.dbusmenu", "Event", [&](DBusMessageIter* it) {
        const char* event = "clicked";
        dbus_int32_t id = entry_id, zero = 0;
        dbus_uint32_t when = 0;
        dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &id);
        dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &event);
        DBusMessageIter v;
        dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "i", &v);
        dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &zero);
        dbus_message_iter_close_container(it, &v);
        dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &when);
    });
    if (!reply) return err(reply.error());
    dbus_message_unref(*reply);
    return {};
}

}  // namespace tallyhand::platform::fake
