#pragma once
// A channel that only this user's own processes can reach, for the agent
// questions Claude Code's sessions send through the relay they start.
//
// On this machine: a Unix-domain socket inside the private data folder, and
// on both ends the kernel's record of who the other process runs as
// (SO_PEERCRED): the listener drops a connection of another user, and a
// connecting program hears "another user" when the listener is not its own
// user's, so nothing is written to it. Both ends first make sure the folder
// is the user's and no one else may change it; the connecting end also
// that the name holds a socket of the user's, not a link to somewhere else.
// The socket file is owner-only (set on the file, never through the
// process-wide umask). The address is reached through a descriptor of the
// folder, so the length of the folder's path never limits it. On Windows the same interface is a named pipe named for the folder,
// created with a security descriptor that admits only the user, first
// instance only (FILE_FLAG_FIRST_PIPE_INSTANCE), the server's owner checked
// by the client (GetNamedPipeServerProcessId).
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace tallyhand::platform {

// One connection. `read` and `write` may run on two threads at once;
// `shutdown` from any thread wakes a blocked `read`, which then gives 0.
class LocalStream {
public:
    virtual ~LocalStream() = default;
    // Up to `size` bytes, blocking until some arrive; 0 at the end.
    virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
    // All of `bytes`, or an error once the other end is gone.
    virtual Result<void> write(std::string_view bytes) = 0;
    virtual void shutdown() = 0;
};

class LocalListener {
public:
    virtual ~LocalListener() = default;
    // The next connection of this user's process; another user's is closed
    // (and logged) without a byte read, and the wait goes on. An error once
    // `close` was called or the listener failed.
    virtual Result<std::unique_ptr<LocalStream>> accept() = 0;
    // Stops listening and removes the address; a blocked `accept` returns.
    virtual void close() = 0;
};

// Listens at `name` inside `folder`, replacing whatever a previous run left
// there (the caller holds the folder's running lock). An error when the
// folder is not this user's alone to change.
Result<std::unique_ptr<LocalListener>> listen_local(const std::filesystem::path& folder, std::string_view name);

// Why a connection was not made.
struct LocalConnectError {
    enum class Kind {
        nobody,      // nothing listens there (or nothing is there)
        other_user,  // another user's folder, socket or listening process
        failed,      // anything else; `text` says what
    };
    Kind kind = Kind::failed;
    std::string text;
};
Result<std::unique_ptr<LocalStream>, LocalConnectError> connect_local(const std::filesystem::path& folder,
                                                                       std::string_view name);

}  // namespace tallyhand::platform
