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
    // `turning_on`: the failure was of registering (the setting on), not of
    // taking the entry out (off).
    void failed(std::string sentence, bool turning_on) {
        std::lock_guard lock(mutex_);
        error_ = std::move(sentence);
        turning_on_ = turning_on;
    }
    void succeeded() {
        std::lock_guard lock(mutex_);
        error_.reset();
    }
    std::optional<std::string> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    // The sentence while the setting is `on`, whichever way it stands: a
    // failure to register while it is on, to take the entry out while it is
    // off. One of the other way is of a change since undone, and is not told.
    std::optional<std::string> error_while(bool on) const {
        std::lock_guard lock(mutex_);
        if (!error_ || turning_on_ != on) return std::nullopt;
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
    bool turning_on_ = true;
    std::optional<std::string> port_notice_;
};

}  // namespace tallyhand::app
