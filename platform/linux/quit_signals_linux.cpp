// SIGTERM and SIGINT through a pipe: the handler only writes one byte (all a
// handler may safely do); a thread turns it into the quit call. The handler
// is not inherited across exec, so launched programs keep the default.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/common/thread.hpp"
#include "platform/quit_signals.hpp"

namespace tallyhand::platform {

namespace {

int g_write_fd = -1;
std::atomic<bool> g_started{false};

extern "C" void on_quit_signal(int sig) {
    int saved = errno;
    char c = static_cast<char>(sig);
    // A full pipe means a request is already waiting.
    [[maybe_unused]] auto n = ::write(g_write_fd, &c, 1);
    errno = saved;
}

}  // namespace

Result<void> watch_quit_signals(std::function<void()> on_quit) {
    if (g_started.exchange(true)) return err("The quit signals are already watched.");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return err(std::string("The quit signals cannot be watched: ") + std::strerror(errno) + ".");
    // The reading end blocks; the handler's end never does.
    ::fcntl(fds[0], F_SETFL, 0);
    g_write_fd = fds[1];
    auto t = spawn_named("tallyhand-quit", [read_fd = fds[0], on_quit = std::move(on_quit)] {
        char c = 0;
        for (;;) {
            auto n = ::read(read_fd, &c, 1);
            if (n == 1) break;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        // A second request while the quit runs: the default action, at once.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGTERM, &dfl, nullptr);
        ::sigaction(SIGINT, &dfl, nullptr);
        on_quit();
    });
    if (!t) return err("The quit signals cannot be watched: " + t.error());
    t->detach();
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0)
        return err(std::string("The quit signals cannot be watched: ") + std::strerror(errno) + ".");
    return {};
}

}  // namespace tallyhand::platform
