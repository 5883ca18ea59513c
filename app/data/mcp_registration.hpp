#pragma once
// Whether Claude Code's entry for our MCP server follows the server: the last
// registration's failure, as a sentence the settings panel shows with a way to
// try again, until a registration succeeds. One per application, registered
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

private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
};

}  // namespace tallyhand::app
