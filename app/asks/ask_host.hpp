#pragma once
// The interface through which the MCP server reaches the application: submit,
// revise and withdraw agent questions, notify the user, and bring back the
// questions left from a previous run. Safe to call from any thread; every
// operation takes its locks one at a time and returns quickly, but `notify`
// waits a few seconds at most for the desktop to take the toast.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/shared/records.hpp"
#include "core/common/channel.hpp"

namespace tallyhand::app {

// What `ask` hands back: the id, the receiving end of the answer channel and
// the deadline the application keeps for the ask (Unix ms, 0 for none), from
// which the waiting call derives its own.
struct AskTicket {
    std::string id;
    OneshotReceiver<AskAnswer> answer;
    std::uint64_t deadline_ms = 0;
};

// What became of a notification: an agent is told whether the person saw it.
enum class NoticeFate : std::uint8_t {
    Shown,        // a toast was raised
    InView,       // no toast: the popup is in front of the person and shows the message
    Off,          // the person turned attention notifications off
    Throttled,    // a toast for the same session was shown moments ago
    Failed,       // nothing was there to show it
    Unconfirmed,  // handed to the desktop, which had not taken it when the answer was due
};

struct Notice {
    std::string id;
    NoticeFate fate = NoticeFate::Shown;
    bool operator==(const Notice&) const = default;
};

class AskHost {
public:
    virtual ~AskHost() = default;
    virtual AskTicket ask(AskRequest request) = 0;
    // Empty options or detail clear them; an empty question keeps the old one.
    virtual bool update(const std::string& ask_id, std::optional<std::string> question,
                        std::optional<std::vector<std::string>> options, std::optional<std::string> detail) = 0;
    virtual bool cancel(const std::string& ask_id) = 0;
    // The notification's id and what became of it.
    virtual Notice notify(const std::string& message, const std::optional<std::string>& context) = 0;
    // The server listens and its configuration is saved.
    virtual void server_ready() = 0;
};

}  // namespace tallyhand::app
