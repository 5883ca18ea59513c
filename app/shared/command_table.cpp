/*
 * Takes a page's call from its name to its one answer. Dispatch looks the name up, checks the
 * calling window against the row, then runs the row's function at once or on a worker; that
 * function reads the arguments through ArgReader and passes the body's outcome to answer.
 * ArgReader keeps its first failure, so a record can chain its reads and be checked once at the
 * end.
 */
#include "app/shared/command_table.hpp"

#include <algorithm>

#include "platform/shell/shell_acl.hpp"

namespace tallyhand::app::commands {

bool window_in(WindowSet set, std::string_view label) {
    // Each window is one bit, so membership is a bitwise test: app is 1 | 2 | 4 = 7, and remote,
    // 8, shares no bit with it. A label not listed here belongs to no set.
    const auto bits = static_cast<std::uint8_t>(set);
    auto has = [bits](WindowSet w) { return (bits & static_cast<std::uint8_t>(w)) != 0; };
    if (label == "popup") return has(WindowSet::popup);
    if (label == "ask") return has(WindowSet::ask);
    if (label == "quick") return has(WindowSet::quick);
    if (label == "remote") return has(WindowSet::remote);
    return false;
}

ArgReader::ArgReader(const json::Value& args) : args_(args), fields_(args) {
    // The shell hands every call an object; anything else is refused whole.
    if (!args_.is_object()) fail("", fields_.error());
}

bool ArgReader::present(std::string_view key) const { return args_.find(key) != args_.end(); }

const json::Value* ArgReader::value_of(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

ArgReader& ArgReader::check(std::string_view key) {
    // A failure recorded earlier stays as it is; otherwise the error Fields holds came from the
    // read of this key just made.
    if (fields_.ok() || !key_.empty()) return *this;
    // Fields words it "invalid value for `<key>`: <reason>"; keep the reason.
    const std::string prefix = "invalid value for `" + std::string(key) + "`: ";
    const std::string& e = fields_.error();
    return fail(key, e.starts_with(prefix) ? e.substr(prefix.size()) : e);
}

ArgReader& ArgReader::fail(std::string_view key, std::string reason) {
    if (!key_.empty()) return *this;
    // A non-empty key_ is what marks the reader as failed, so a failure of the whole object, which
    // has no key, is filed under "args".
    key_ = key.empty() ? std::string("args") : std::string(key);
    reason_ = std::move(reason);
    return *this;
}

ArgReader& ArgReader::whole(json::Value& out) {
    if (ok()) out = args_;
    return *this;
}

std::string argument_error(std::string_view command, const ArgReader& args) {
    return "invalid args `" + args.failed_key() + "` for command `" + std::string(command) + "`: " + args.reason();
}

void answer(const platform::Responder& responder, Result<Reply> outcome) {
    if (!outcome) return responder.reject(outcome.error());
    std::visit(
        [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                responder.resolve(nullptr);
            } else if constexpr (std::is_same_v<T, json::Ordered>) {
                responder.resolve_ordered(v);
            } else if constexpr (std::is_same_v<T, JsonText>) {
                // A null text pointer is answered as null rather than dereferenced.
                if (v.text)
                    responder.resolve_json(*v.text);
                else
                    responder.resolve(nullptr);
            } else {
                responder.resolve(v);
            }
        },
        *outcome);
}

const CommandRow* find_command(std::span<const CommandRow> table, std::string_view name) {
    auto it = std::find_if(table.begin(), table.end(), [name](const CommandRow& r) { return r.name == name; });
    return it == table.end() ? nullptr : &*it;
}

bool dispatch(std::span<const CommandRow> table, const platform::AppHandle& app, platform::InvokeCall& call) {
    const CommandRow* row = find_command(table, call.command);
    if (!row) return false;
    if (!window_in(row->windows, call.label)) {
        call.responder.reject(platform::not_allowed_text(call.command));
        // True means the call has been dealt with, even by a refusal; false would let the shell
        // answer it a second time as not found.
        return true;
    }
    if (row->mode == Mode::sync) {
        row->run(app, call);
        return true;
    }
    // The worker may run after this function has returned, so the task takes copies: the function
    // pointer, the prefix as an owned string, and the call itself.
    auto run = row->run;
    const std::string prefix(row->failure_prefix);
    auto spawned = app.spawn_blocking([app, call, run, prefix]() mutable {
        // A body that throws (a poisoned lock) ends only its own task; the
        // page still gets its one answer.
        try {
            run(app, call);
        } catch (const std::exception& e) {
            // The body may have answered before it threw, and a call gets one answer.
            if (!call.responder.answered()) call.responder.reject(prefix + "the task ended early: " + e.what());
        }
    });
    if (!spawned) call.responder.reject(prefix + spawned.error());
    return true;
}

}  // namespace tallyhand::app::commands
