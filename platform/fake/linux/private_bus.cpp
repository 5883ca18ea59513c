/*
 * Runs a dbus-daemon as a child process and learns its address from the line it prints to a pipe.
 * start must succeed before serve, which polls the connection on a thread and passes messages to
 * the handler. That thread and the callers share the one connection, and the destructor stops the
 * thread first.
 */
#include "platform/fake/linux/private_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tallyhand::platform::fake {

PrivateBus::~PrivateBus() {
    // The thread uses conn, so it is joined before the connection closes.
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (conn) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
    }
    if (daemon > 0) {
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
    }
}

Result<void> PrivateBus::start(const char* name) {
    int fds[2];
    // Close-on-exec keeps both ends out of the daemon, except for the copy made as its standard
    // output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::string("pipe failed"));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // Not the test's own error output: a daemon left behind by a test that
    // died would hold it open, and the test runner waits for it to close.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int rc = ::posix_spawnp(&daemon, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        // Keeps the destructor from signalling a process that was not started.
        daemon = -1;
        return err(std::string("could not start dbus-daemon"));
    }
    // The write end is closed here, so a daemon that dies without printing ends the read, and the
    // address stays empty.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    if (address.empty()) return err(std::string("dbus-daemon gave no address"));

    // Needed because callers send on conn while the serving thread reads it.
    dbus_threads_init_default();
    DBusError e;
    dbus_error_init(&e);
    conn = dbus_connection_open_private(address.c_str(), &e);
    if (!conn || !dbus_bus_register(conn, &e)) {
        dbus_error_free(&e);
        return err(std::string("could not join the private bus"));
    }
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    if (dbus_bus_request_name(conn, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        dbus_error_free(&e);
        return err("could not own the name " + std::string(name));
    }
    return {};
}

void PrivateBus::serve(std::function<void(DBusMessage*)> handle) {
    loop_ = std::thread([this, handle = std::move(handle)] {
        while (!stop_.load()) {
            // Waits at most 50 ms, so a stop request is soon noticed.
            dbus_connection_read_write(conn, 50);
            while (DBusMessage* m = dbus_connection_pop_message(conn)) {
                handle(m);
                dbus_message_unref(m);
            }
        }
    });
}

}  // namespace tallyhand::platform::fake
