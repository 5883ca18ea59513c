#pragma once
// The system's requests to end the program (on this machine SIGTERM, as sent
// at log-out or by a service manager, and SIGINT from Ctrl+C in a terminal):
// they go through the program's own exit path, so the log is drained; unlike
// the tray's Quit they keep the open-sessions snapshot, since a shutdown is
// exactly when the next start needs it.
#include <functional>

#include "core/common/result.hpp"

namespace tallyhand::platform {

// Calls `on_quit` on a thread of its own at the first request. A second
// request ends the process the system's way, for a quit path that hangs.
// Once per process; a later call fails.
Result<void> watch_quit_signals(std::function<void()> on_quit);

}  // namespace tallyhand::platform
