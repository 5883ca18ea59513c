#pragma once
// The commands the web pages call, as one table of typed rows.
//
// A row names a command, the record its arguments are read into, its body,
// the windows that may call it and whether the body runs inside the call
// (sync, on the main thread) or on the shell's worker pool (async). The binder
// reads the argument object once into the record and words every argument
// error itself, so a body sees typed values only and every command rejects a
// bad argument the same way. A new command is one record, one body and one row
// in app/commands/ui_commands.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/common/json.hpp"
#include "core/common/result.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app::commands {

// Where a body runs.
enum class Mode { sync, async };

// The windows a command may be called from, by label.
enum class WindowSet : std::uint8_t {
    none = 0,
    popup = 1,
    ask = 2,
    quick = 4,
    remote = 8,
    // The application's own three windows.
    app = popup | ask | quick,
};
constexpr WindowSet operator|(WindowSet a, WindowSet b) {
    return static_cast<WindowSet>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
// True when the window with this label belongs to the set.
bool window_in(WindowSet set, std::string_view label);

// A payload already written as one JSON text by its own serializer.
struct JsonText {
    std::shared_ptr<const std::string> text;
};

// A body's answer: nothing (the page receives null), a value, a value whose
// keys keep the order the payload format fixes, or a finished JSON text.
using Reply = std::variant<std::monostate, json::Value, json::Ordered, JsonText>;

// The answer of a body that returns nothing: null, or the step's error.
inline Result<Reply> no_reply(Result<void> r) {
    if (!r) return err(r.error());
    return Reply{};
}

// The call as a body sees it: the shell and the calling window.
struct Caller {
    const platform::AppHandle& app;
    const std::string& label;
};

// Reads one call's argument object into a record, through json::Fields:
// the value kinds are Fields' own (a wrong JSON type is an error, null reads
// as an absent optional); on top come a required key and a closed set of
// names. The first failure is kept and later reads do nothing.
class ArgReader {
public:
    explicit ArgReader(const json::Value& args);

    // A key the command cannot run without: missing is an error.
    template <class T>
    ArgReader& required(std::string_view key, T& out) {
        if (!ok()) return *this;
        if (!present(key)) return fail(key, "missing required key " + std::string(key));
        fields_.get(key, out);
        return check(key);
    }
    // A key that may be left out; the field keeps its default.
    template <class T>
    ArgReader& optional(std::string_view key, T& out) {
        if (!ok()) return *this;
        fields_.get(key, out);
        return check(key);
    }
    // A required JSON string naming one of a closed set of choices; `names`
    // lists them for the error ("`allow`, `deny`, `defer`").
    template <class E>
    ArgReader& choice(std::string_view key, E& out, std::optional<E> (*parse)(std::string_view),
                      std::string_view names) {
        std::string word;
        required(key, word);
        if (!ok()) return *this;
        if (auto v = parse(word)) {
            out = *v;
            return *this;
        }
        return fail(key, "unknown variant `" + word + "`, expected one of " + std::string(names));
    }
    // A required key read by its own conversion (`Result<T>(const json::Value&)`),
    // whose error text is the reason.
    template <class T, class Convert>
    ArgReader& converted(std::string_view key, T& out, Convert convert) {
        if (!ok()) return *this;
        const json::Value* v = value_of(key);
        if (!v) return fail(key, "missing required key " + std::string(key));
        auto r = convert(*v);
        if (!r) return fail(key, r.error());
        out = std::move(*r);
        return *this;
    }
    // The whole object, for a record that passes it on unread.
    ArgReader& whole(json::Value& out);

    bool ok() const { return key_.empty() && fields_.ok(); }
    // The key of the first failure and what was wrong with it.
    const std::string& failed_key() const { return key_; }
    const std::string& reason() const { return reason_; }

private:
    bool present(std::string_view key) const;
    const json::Value* value_of(std::string_view key) const;
    ArgReader& check(std::string_view key);
    ArgReader& fail(std::string_view key, std::string reason);

    const json::Value& args_;
    json::Fields fields_;
    std::string key_;
    std::string reason_;
};

// The record of a command that takes no arguments.
struct NoArgs {
    void read(ArgReader&) {}
};

// "invalid args `<key>` for command `<name>`: <reason>", the one wording of a
// missing or wrongly typed argument.
std::string argument_error(std::string_view command, const ArgReader& args);

// Sends a body's outcome through the call's responder.
void answer(const platform::Responder& responder, Result<Reply> outcome);

struct CommandRow {
    std::string_view name;
    Mode mode = Mode::sync;
    WindowSet windows = WindowSet::app;
    // Reads the arguments, runs the body and answers the call.
    void (*run)(const platform::AppHandle& app, platform::InvokeCall& call) = nullptr;
    // Async rows: put before the description of a task that failed without
    // answering (its body threw, or the worker pool could not take it).
    std::string_view failure_prefix;
};

namespace detail {
template <class F>
struct BodyTraits;
template <class A>
struct BodyTraits<Result<Reply> (*)(const Caller&, const A&)> {
    using Args = A;
};

template <auto Body>
void run_body(const platform::AppHandle& app, platform::InvokeCall& call) {
    using Args = typename BodyTraits<decltype(Body)>::Args;
    Args args{};
    ArgReader reader(call.args);
    args.read(reader);
    if (!reader.ok()) return call.responder.reject(argument_error(call.command, reader));
    answer(call.responder, Body(Caller{app, call.label}, args));
}
}  // namespace detail

// One row. `Body` is `Result<Reply> body(const Caller&, const Args&)`, where
// `Args` is a record with `void read(ArgReader&)`.
template <auto Body>
constexpr CommandRow command(std::string_view name, Mode mode, WindowSet windows = WindowSet::app,
                             std::string_view failure_prefix = {}) {
    return CommandRow{name, mode, windows, &detail::run_body<Body>, failure_prefix};
}

// The row named exactly `name` (case and blanks count), or null.
const CommandRow* find_command(std::span<const CommandRow> table, std::string_view name);

// Dispatches one call. Unknown name: false, the call left unanswered for the
// shell's own "not found" answer. A window outside the row's set is refused
// with the shell's "not allowed" answer. A sync row answers before this
// returns; an async row is handed to the worker pool, which reads the
// arguments and answers there. True for every known name.
bool dispatch(std::span<const CommandRow> table, const platform::AppHandle& app, platform::InvokeCall& call);

}  // namespace tallyhand::app::commands
