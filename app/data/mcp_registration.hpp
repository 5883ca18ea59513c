#pragma once
// Whether Claude Code's entry for our MCP server follows the server: the last
// registration's failure, as a sentence the settings panel shows with a way to
// try again, until a registration succeeds; and, for the whole run, that the
// server could not have its old port back. One per application, registered
// with the shell; written by the thread of `claude` runs, read by every push.
#include <mutex>
#include <optional>
#include <string>

namespace tallyhand::app {

class McpRegistrationStatus {
public:
    void failed(std::string sentence) {
        std::lock_guard lock(mutex_);
        error_ = std::move(sentence);
    }
    void succeeded() {
        std::lock_guard lock(mutex_);
        error_.reset();
    }
    std::optional<std::string> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    // The server could not have its port back at this start: sessions that
    // read the old address still knock there. Kept for the whole run.
    void port_moved(std::string sentence) {
        std::lock_guard lock(mutex_);
        port_notice_ = std::move(sentence);
    }
    std::optional<std::string> port_notice() const {
        std::lock_guard lock(mutex_);
        return port_notice_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
    std::optional<std::string> port_notice_;
};

}  // namespace tallyhand::app
