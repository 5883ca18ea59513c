/*
 * Serves MCP over the local channel. The accept thread gives each connection a thread that cuts
 * the byte stream into lines and passes the non-empty ones to `dispatch_mcp_post`; replies ready
 * at once go straight back, while an ask gets a thread of its own that sleeps until an answer, a
 * deadline, a cancellation or the end of the connection. `Shared` is held by every thread and
 * counts them, so stopping means closing the listener, shutting the streams down and waiting for
 * the count to reach zero.
 */
#include "app/mcp/local_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "app/data/log_target.hpp"
#include "app/mcp/endpoint.hpp"
#include "app/mcp/tools.hpp"
#include "app/mcp/waiting.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"
#include "platform/local_channel.hpp"

namespace tallyhand::app::mcp {

namespace {
using Clock = std::chrono::steady_clock;
}

// One client connection: its stream, the calls of it that wait, and whether
// it has ended. Writes of the reader and the waiting calls never interleave.
struct Connection {
    std::unique_ptr<platform::LocalStream> stream;
    std::mutex write_mutex;
    // Guards `gone`, `wakes` and `waiting`; `changed` is signalled when one of them changes in a
    // way a waiting call must see.
    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;
    std::uint64_t wakes = 0;
    // Waiting calls by their id (compact JSON): true once cancelled.
    std::map<std::string, bool> waiting;

    // A failed write marks the connection as gone and wakes its waiting calls, so they withdraw
    // their questions without waiting for the reader to notice.
    void send(const json::Value& message) {
        std::lock_guard lock(write_mutex);
        if (!stream->write(json::compact(message) + "\n")) {
            std::lock_guard state(mutex);
            gone = true;
            changed.notify_all();
        }
    }
    void send_raw(const std::string& line) {
        std::lock_guard lock(write_mutex);
        (void)stream->write(line + "\n");
    }
    void wake() {
        std::lock_guard lock(mutex);
        ++wakes;
        changed.notify_all();
    }
};

struct LocalMcpServer::Shared : std::enable_shared_from_this<LocalMcpServer::Shared> {
    LocalMcpOptions options;
    std::unique_ptr<platform::LocalListener> listener;
    // Guards `threads`, `stopping` and `open`.
    mutable std::mutex mutex;
    std::condition_variable all_done;
    std::size_t threads = 0;
    bool stopping = false;
    std::set<std::shared_ptr<Connection>> open;

    // Runs `body` on a named thread counted until it ends; false when no
    // thread could be started (or the server is stopping).
    bool spawn(const char* name, std::function<void()> body) {
        {
            // The check and the count share one lock: `stop` either sees this thread in the count
            // or has already set `stopping`, and then none is started.
            std::lock_guard lock(mutex);
            if (stopping) return false;
            ++threads;
        }
        auto self = shared_from_this();
        auto t = spawn_named(name, [self, body = std::move(body)] {
            body();
            std::lock_guard lock(self->mutex);
            --self->threads;
            self->all_done.notify_all();
        });
        if (t) {
            t->detach();
            return true;
        }
        log::warn(kMcpLog, "could not start a thread of the local MCP channel", {{"error", t.error()}});
        std::lock_guard lock(mutex);
        --threads;
        all_done.notify_all();
        return false;
    }

    void accept_loop() {
        for (;;) {
            auto stream = listener->accept();
            if (!stream) {
                std::lock_guard lock(mutex);
                // Closing the listener in `stop` also ends `accept` with an error, which is
                // expected and not logged.
                if (!stopping) log::error(kMcpLog, "local MCP channel stopped", {{"error", stream.error()}});
                return;
            }
            auto c = std::make_shared<Connection>();
            c->stream = std::move(*stream);
            {
                std::lock_guard lock(mutex);
                // `stop` has already copied `open` by now, so a connection added here would not be
                // shut down and its reader would hold up the wait.
                if (stopping) return;
                open.insert(c);
            }
            if (!spawn("tallyhand-mcp-local", [self = shared_from_this(), c] { self->serve(c); })) {
                std::lock_guard lock(mutex);
                open.erase(c);
            }
        }
    }

    void serve(const std::shared_ptr<Connection>& c) {
        log::debug(kMcpLog, "local MCP client connected");
        std::string buffer;
        char chunk[16 * 1024];
        bool too_long = false;
        for (;;) {
            auto n = c->stream->read(chunk, sizeof chunk);
            if (!n || *n == 0) break;
            buffer.append(chunk, *n);
            std::size_t start = 0;
            // One read may hold several lines or part of one. After `{"a":1}\n{"b"` the first line
            // is handled and the four bytes `{"b"` stay in the buffer for the next read.
            for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
                std::string_view line(buffer.data() + start, nl - start);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (!line.empty()) handle(c, std::string(line));
            }
            buffer.erase(0, start);
            // Only an unfinished line is left here, so this bounds what a client can make the
            // buffer hold.
            if (buffer.size() > kMaxLocalLine) {
                too_long = true;
                break;
            }
        }
        if (too_long) {
            log::warn(kMcpLog, "local MCP client sent a message over the size limit; closing");
            c->send(jsonrpc_error(nullptr, kParseError, "Parse error"));
        }
        {
            std::lock_guard lock(c->mutex);
            c->gone = true;
            c->changed.notify_all();
        }
        c->stream->shutdown();
        std::lock_guard lock(mutex);
        open.erase(c);
        log::debug(kMcpLog, "local MCP client left");
    }

    void handle(const std::shared_ptr<Connection>& c, std::string line) {
        // The client gave up on a call: its question goes, as when an HTTP
        // client leaves.
        if (line.find("notifications/cancelled") != std::string::npos) {
            auto v = json::parse_mending_text(line);
            if (v && v->is_object() && !v->contains("id") && v->value("method", "") == "notifications/cancelled") {
                const auto params = v->find("params");
                if (params != v->end() && params->is_object() && params->contains("requestId")) {
                    // The key is the id as compact JSON, so the number 7 and the string "7" stay
                    // apart. Only the flag is set; the waiting thread erases its own entry.
                    const std::string key = json::compact((*params)["requestId"]);
                    std::lock_guard lock(c->mutex);
                    if (auto it = c->waiting.find(key); it != c->waiting.end()) {
                        it->second = true;
                        c->changed.notify_all();
                    }
                }
            }
        }
        PostOutcome out = dispatch_mcp_post(*options.host, line, options.version);
        if (out.reply) {
            // Notifications, cancellations among them, get an empty body, and nothing is written
            // for them.
            if (!out.reply->body.empty()) c->send_raw(out.reply->body);
            return;
        }
        auto call = std::move(*out.ask);
        auto parsed = parse_ask_arguments(call.id, call.arguments);
        if (!parsed) return c->send(parsed.error());
        const std::string key = json::compact(call.id);
        {
            // Registered before the thread starts, so a cancellation on the very next line finds
            // the entry.
            std::lock_guard lock(c->mutex);
            c->waiting[key] = false;
        }
        auto request = std::make_shared<AskRequest>(std::move(*parsed));
        auto self = shared_from_this();
        if (!spawn("tallyhand-mcp-ask", [self, c, call, request, key] { self->wait(c, call, std::move(*request), key); })) {
            std::lock_guard lock(c->mutex);
            c->waiting.erase(key);
            c->send(jsonrpc_error(call.id, -32603, "Tallyhand could not wait for the answer."));
        }
    }

    void wait(const std::shared_ptr<Connection>& c, const AskCall& call, AskRequest request, const std::string& key) {
        AskTicket ticket = options.host->ask(std::move(request));
        // The weak pointer keeps a waker that outlives the call from holding the connection alive.
        ticket.answer.set_waker([weak = std::weak_ptr<Connection>(c)] {
            if (auto conn = weak.lock()) conn->wake();
        });
        const auto deadline = steady_deadline(ticket);
        auto next_tick = Clock::now() + options.keepalive;
        std::uint64_t counter = 0;
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(c->mutex);
                // Taken before the result is looked at. If the count is 3 here and an answer
                // arrives just after the look, the waker makes it 4 and the wait below returns at
                // once, so the answer is not slept through.
                seen = c->wakes;
            }
            std::optional<json::Value> result = settled_result(ticket);
            const auto now = Clock::now();
            if (!result && deadline && now >= *deadline) result = timed_out_result(ticket);
            if (result) {
                c->send(jsonrpc_result(call.id, std::move(*result)));
                break;
            }
            bool leave;
            {
                std::lock_guard lock(c->mutex);
                leave = c->gone || c->waiting[key];
            }
            if (leave) {
                (void)options.host->cancel(ticket.id);
                break;
            }
            if (call.progress_token && now >= next_tick) {
                // Counted from the previous tick, not from now, so delays do not add up: with the
                // default 30 seconds the ticks fall due at 30, 60 and 90.
                next_tick += options.keepalive;
                c->send(progress_notification(*call.progress_token, ++counter));
                continue;
            }
            // With neither a deadline nor a progress token this stays at the maximum, which means
            // waiting without a time limit.
            auto until = deadline.value_or(Clock::time_point::max());
            if (call.progress_token) until = std::min(until, next_tick);
            std::unique_lock lock(c->mutex);
            const auto woken = [&] { return c->wakes != seen || c->gone || c->waiting[key]; };
            if (until == Clock::time_point::max())
                c->changed.wait(lock, woken);
            else
                c->changed.wait_until(lock, until, woken);
        }
        std::lock_guard lock(c->mutex);
        c->waiting.erase(key);
    }

    void stop() {
        std::vector<std::shared_ptr<Connection>> conns;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            conns.assign(open.begin(), open.end());
        }
        listener->close();
        // Ends each reader's `read`; the reader then marks its connection gone, which releases the
        // waiting calls. It runs without `mutex`, which the readers need to leave `open`.
        for (const auto& c : conns) c->stream->shutdown();
        std::unique_lock lock(mutex);
        // The destructor must not run on one of the counted threads, as its own count would never
        // fall.
        all_done.wait(lock, [&] { return threads == 0; });
    }
};

LocalMcpServer::LocalMcpServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

LocalMcpServer::~LocalMcpServer() { shared_->stop(); }

std::size_t LocalMcpServer::connections() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->open.size();
}

Result<std::unique_ptr<LocalMcpServer>> LocalMcpServer::start(LocalMcpOptions options) {
    auto listener = platform::listen_local(options.data_dir, kLocalChannelName);
    if (!listener) return err(listener.error());
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    shared->listener = std::move(*listener);
    // A raw pointer is enough, since `spawn` keeps `Shared` alive for as long as the thread runs.
    if (!shared->spawn("tallyhand-mcp-accept", [raw = shared.get()] { raw->accept_loop(); }))
        return err(std::string("could not start the local MCP channel's thread"));
    log::info(kMcpLog, "MCP channel listening in the data folder", {{"name", kLocalChannelName}});
    return std::unique_ptr<LocalMcpServer>(new LocalMcpServer(std::move(shared)));
}

}  // namespace tallyhand::app::mcp
