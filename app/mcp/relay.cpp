/*
 * Passes MCP messages between a client and the running program, and answers in the program's place
 * when it cannot be reached. `from_client` connects on demand, records each request in `pending`
 * and writes the line on; a reader thread per connection passes answers back and strikes them from
 * `pending`. When a connection ends, whichever side notices first takes the open requests through
 * `lose`, so that they are not answered twice. `finish` must run before the state can go, as the
 * readers hold it too.
 */
#include "app/mcp/relay.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/mcp/local_server.hpp"
#include "app/mcp/tools.hpp"
#include "core/common/json.hpp"
#include "tallyhand/version.hpp"

namespace tallyhand::app::mcp {
namespace fs = std::filesystem;

std::string not_running_sentence() {
    return "Tallyhand is not running, so nobody saw this. Ask the person in the terminal instead.";
}

std::string other_user_sentence(const fs::path& data_dir) {
    return "Tallyhand's channel in " + data_dir.string() +
           " belongs to another user of this computer, so nothing was sent there. Ask the person in the terminal "
           "instead.";
}

std::string stopped_sentence() {
    return "Tallyhand stopped before the person answered. Ask the person in the terminal instead.";
}

struct McpRelay::State : std::enable_shared_from_this<McpRelay::State> {
    fs::path data_dir;
    std::string version;
    std::function<void(std::string)> out;
    Connect connect;

    // Held around `out`, which the client's thread and the readers both call, so that lines stay
    // whole.
    std::mutex out_mutex;
    // Guards `stream`, `readers`, `pending` and `finished`.
    std::mutex mutex;
    std::shared_ptr<platform::LocalStream> stream;
    // Every reader started; each ends with its connection, joined at the end.
    std::vector<std::thread> readers;
    // Requests sent over the connection that have no answer yet, by id
    // (compact): each with its id and method.
    std::map<std::string, json::Value> pending;
    bool finished = false;

    void emit(const json::Value& message) { emit_line(json::compact(message)); }
    void emit_line(std::string line) {
        std::lock_guard lock(out_mutex);
        out(std::move(line));
    }

    // Under `mutex`: the connection, made now when there is none.
    std::optional<platform::LocalConnectError> ensure_connected() {
        if (stream) return std::nullopt;
        auto made = connect();
        if (!made) return made.error();
        stream = std::shared_ptr<platform::LocalStream>(std::move(*made));
        // The reader keeps its own pointer to the stream, which `lose` later compares with the
        // current one.
        readers.emplace_back([self = shared_from_this(), s = stream] { self->read_from(s); });
        return std::nullopt;
    }

    void read_from(const std::shared_ptr<platform::LocalStream>& s) {
        std::string buffer;
        char chunk[16 * 1024];
        for (;;) {
            auto n = s->read(chunk, sizeof chunk);
            if (!n || *n == 0) break;
            buffer.append(chunk, *n);
            std::size_t start = 0;
            for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
                std::string line = buffer.substr(start, nl - start);
                if (line.empty()) continue;
                // Settled before it is passed on: if the connection is lost in between, the
                // request is no longer in `pending` and is not answered a second time.
                settle(line);
                emit_line(std::move(line));
            }
            buffer.erase(0, start);
        }
        // An unfinished last line is dropped. Its request is still pending, so it is answered as
        // lost.
        answer_lost(lose(s));
    }

    // An answer from the program: its call waits no more.
    void settle(const std::string& line) {
        if (line.find("\"id\"") == std::string::npos) return;
        auto v = json::parse(line);
        if (!v || !v->is_object() || v->contains("method")) return;
        auto id = v->find("id");
        if (id == v->end()) return;
        std::lock_guard lock(mutex);
        pending.erase(json::compact(*id));
    }

    // The connection `s` ended: it is forgotten, and what still waited on it
    // is handed back to be answered (nothing when another connection has
    // taken its place already, which lost it then).
    std::map<std::string, json::Value> lose(const std::shared_ptr<platform::LocalStream>& s) {
        std::map<std::string, json::Value> lost;
        std::lock_guard lock(mutex);
        if (stream != s) return lost;
        stream.reset();
        lost.swap(pending);
        return lost;
    }

    // A tool call is told the program stopped; anything else (a session's
    // `initialize` or `tools/list` that met the program quitting) as with no
    // program, so the session keeps the server and asks the next run.
    void answer_lost(const std::map<std::string, json::Value>& lost) {
        for (const auto& [key, request] : lost) {
            if (request.value("method", "") == "tools/call")
                emit(jsonrpc_result(request["id"], tool_text_result(stopped_sentence())));
            else
                answer_alone(request, {platform::LocalConnectError::Kind::nobody, "gone"});
        }
    }

    void answer_alone(const json::Value& message, const platform::LocalConnectError& why) {
        // A batch or bare value has no id to answer to, so the error carries null.
        if (!message.is_object()) return emit(jsonrpc_error(nullptr, kInvalidRequest, "Invalid Request"));
        auto id = message.find("id");
        if (id == message.end()) return;  // a notification: nobody to tell
        const std::string method = message.value("method", "");
        // The same functions build these results in the program's own dispatcher, so a session
        // starts the same with or without it.
        if (method == "initialize") return emit(jsonrpc_result(*id, initialize_result(version)));
        if (method == "ping") return emit(jsonrpc_result(*id, json::Value::object()));
        if (method == "tools/list") return emit(jsonrpc_result(*id, tools_list_result()));
        if (method == "tools/call") {
            // The failure travels as an ordinary tool result with text, not as a JSON-RPC error.
            std::string sentence;
            switch (why.kind) {
                case platform::LocalConnectError::Kind::nobody:
                    sentence = not_running_sentence();
                    break;
                case platform::LocalConnectError::Kind::other_user:
                    sentence = other_user_sentence(data_dir);
                    break;
                case platform::LocalConnectError::Kind::failed:
                    sentence = "Tallyhand could not be reached (" + why.text +
                               "). Ask the person in the terminal instead.";
                    break;
            }
            return emit(jsonrpc_result(*id, tool_text_result(std::move(sentence))));
        }
        if (method.empty()) return emit(jsonrpc_error(*id, kInvalidRequest, "Invalid Request"));
        emit(jsonrpc_error(*id, kMethodNotFound, "Method not found: " + method));
    }

    void from_client(std::string_view line) {
        auto message = json::parse_mending_text(line);
        if (!message) return emit(jsonrpc_error(nullptr, kParseError, "Parse error"));
        const bool call = message->is_object() && message->contains("id") && message->contains("method");
        std::optional<platform::LocalConnectError> why;
        // The second round is for a program that was restarted: the first write fails on the old
        // stream, `lose` clears it, and `ensure_connected` then makes a new one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::shared_ptr<platform::LocalStream> s;
            {
                std::lock_guard lock(mutex);
                if (finished) return;
                why = ensure_connected();
                if (why) break;
                // Copied so that the write happens without `mutex`, which the reader needs to
                // settle answers meanwhile.
                s = stream;
                // Recorded before the write, because the answer may come back before `write`
                // returns.
                if (call)
                    pending[json::compact((*message)["id"])] =
                        json::Value{{"id", (*message)["id"]}, {"method", (*message)["method"]}};
            }
            if (s->write(std::string(line) + "\n")) return;
            // The program went away since the last message: what else waited
            // on it is answered, and this one goes once more, to whatever runs
            // now, unless the end of the connection was noticed first and it
            // was answered then.
            auto lost = lose(s);
            s->shutdown();
            // If `lose` hands this request back, nobody has answered it: it is taken out and sent
            // again. If it is missing, the reader got there first and sees to its answer, and a
            // second try would give two.
            const bool answered = call && lost.erase(json::compact((*message)["id"])) == 0;
            answer_lost(lost);
            if (answered) return;
            // Used when the second write fails as well; a new connection attempt overwrites it.
            why = platform::LocalConnectError{platform::LocalConnectError::Kind::nobody, "gone"};
        }
        answer_alone(*message, *why);
    }

    void finish() {
        std::shared_ptr<platform::LocalStream> s;
        std::vector<std::thread> ts;
        {
            std::lock_guard lock(mutex);
            // From here `from_client` returns without connecting, so no reader is added after the
            // swap.
            finished = true;
            s = stream;
            ts.swap(readers);
        }
        // This ends the reader's `read`; it then answers what is still pending, so `out` must stay
        // usable until the joins are done.
        if (s) s->shutdown();
        // Joined without `mutex`, which the readers take on their way out. A second `finish`, as
        // from the destructor, finds the list empty.
        for (auto& t : ts)
            if (t.joinable()) t.join();
    }
};

McpRelay::McpRelay(fs::path data_dir, std::string version, std::function<void(std::string)> out, Connect connect)
    : state_(std::make_shared<State>()) {
    // Copied, because the default `connect` below moves the path into its closure.
    state_->data_dir = data_dir;
    state_->version = std::move(version);
    state_->out = std::move(out);
    if (!connect)
        connect = [dir = std::move(data_dir)] { return platform::connect_local(dir, kLocalChannelName); };
    state_->connect = std::move(connect);
}

McpRelay::~McpRelay() { finish(); }

void McpRelay::from_client(std::string_view line) { state_->from_client(line); }

void McpRelay::finish() { state_->finish(); }

int run_mcp_relay(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != kRelayOption || args[1].empty() || !fs::path(args[1]).is_absolute()) {
        std::fputs("Usage: tallyhand --mcp-relay FOLDER (the data folder, a full path). Claude Code starts this "
                   "itself; it is not for use by hand.\n",
                   stderr);
        return 2;
    }
    // `write` may take part of a line: of 10 bytes it may accept 4, and the loop goes on with the
    // other 6. Any error but an interrupt drops the rest of the line.
    McpRelay relay(args[1], std::string(kVersion), [](std::string line) {
        line += '\n';
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    });
    std::string buffer;
    char chunk[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            // A view into `buffer`, valid because the buffer is erased only after all lines in it
            // were passed on.
            std::string_view line(buffer.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty()) relay.from_client(line);
        }
        buffer.erase(0, start);
        // One message this long is not Claude Code's; it is dropped whole.
        if (buffer.size() > 2 * kMaxLocalLine) buffer.clear();
    }
    // Shuts the connection, upon which the program withdraws the questions still open on it, and
    // waits for the readers to write their last lines.
    relay.finish();
    return 0;
}

}  // namespace tallyhand::app::mcp
