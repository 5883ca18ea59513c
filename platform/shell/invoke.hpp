#pragma once
// One command invoked from a page, and the one answer it gets.
#include <functional>
#include <memory>
#include <string>

#include "core/common/json.hpp"

namespace tallyhand::platform {

// Where one invoke's single answer goes. Copies share the call; the first
// answer wins, later ones are ignored. A call dropped without an answer is
// rejected with "The command ended without an answer.". Any thread may answer.
// An ordered value keeps its keys in the order given (payload formats that fix
// their key order).
class Responder {
public:
    // ok: `text` is the result as JSON text; otherwise the error text.
    using Sink = std::function<void(bool ok, std::string text)>;
    Responder() = default;
    explicit Responder(Sink sink);
    void resolve(const json::Value& value) const;
    void resolve_ordered(const json::Ordered& value) const;
    // `text` is already one JSON text (a payload written by its own serializer).
    void resolve_json(std::string text) const;
    void reject(std::string error) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct InvokeCall {
    std::string command;
    json::Value args;   // always an object (empty when the page sent none)
    std::string label;  // the calling window
    Responder responder;
};

}  // namespace tallyhand::platform
