#include "app/mcp/server.hpp"

#include <algorithm>
#include <memory>

#include "app/mcp/endpoint.hpp"
#include "app/mcp/tools.hpp"
#include "app/mcp/waiting.hpp"
#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/fs.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "platform/net/server.hpp"

namespace tallyhand::app::mcp {
namespace fs = std::filesystem;

// ---- serving ---------------------------------------------------------------------------

namespace {

// Bytes a client may send ahead while its call waits before the server stops
// reading (and so stops noticing that the client left).
constexpr std::size_t kMaxReadAhead = 64 * 1024;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

struct State {
    std::shared_ptr<AskHost> host;
    std::string token;
    std::string version;
    std::chrono::milliseconds keepalive{};
    std::uint16_t port = 0;
};

net::Response response(const Reply& r, bool close = false) { return net::Response{r.status, r.headers, r.body, close}; }

std::string sse_event(const json::Value& message) { return "data: " + json::compact(message) + "\n\n"; }

// One `ask_user` call while it waits. Each step runs on the connection's own
// strand: when the answer channel settles, at the deadline or the next
// keep-alive tick, and when the client goes away.
//
// The plain road answers once the wait is over; a client that left has its
// ask withdrawn. The streamed road is an event stream with a progress
// notification every keep-alive period, then the final response; a client
// that left has its ask withdrawn at the first tick that has nowhere to go.
class AskWait : public std::enable_shared_from_this<AskWait> {
public:
    static void start(std::shared_ptr<net::Exchange> ex, std::shared_ptr<State> st, const AskCall& call,
                      AskRequest request) {
        auto w = std::shared_ptr<AskWait>(new AskWait(std::move(ex), std::move(st), call));
        w->ticket_ = w->st_->host->ask(std::move(request));
        w->deadline_ = steady_deadline(w->ticket_);
        // The ticker's first tick is taken at once: the first notification
        // follows one full period after the start.
        w->next_tick_ = Clock::now() + w->st_->keepalive;
        w->ex_->on_wake([w] { w->step(); });
        w->ticket_.answer.set_waker([weak = std::weak_ptr<net::Exchange>(w->ex_)] {
            // A connection already gone has nobody left to wake.
            if (auto ex = weak.lock()) ex->wake();
        });
        w->step();
    }

private:
    AskWait(std::shared_ptr<net::Exchange> ex, std::shared_ptr<State> st, const AskCall& call)
        : ex_(std::move(ex)), st_(std::move(st)), id_(call.id), progress_token_(call.progress_token) {}

    void step() {
        if (done_) return;
        for (;;) {
            std::optional<json::Value> result = settled_result(ticket_);
            const auto now = Clock::now();
            if (!result && deadline_ && now >= *deadline_)
                result = timed_out_result(ticket_);
            if (result) return finish(std::move(*result));
            if (!progress_token_) {
                if (ex_->gone()) return withdraw();
                break;
            }
            if (now < next_tick_) break;
            // Ticks missed while a notification was held up follow at once.
            next_tick_ += st_->keepalive;
            if (ex_->gone()) return withdraw();
            ex_->write(sse_event(progress_notification(*progress_token_, ++counter_)));
        }
        auto next = deadline_.value_or(Clock::time_point::max());
        if (progress_token_) next = std::min(next, next_tick_);
        ex_->wake_at(next);
    }

    void finish(json::Value result) {
        done_ = true;
        json::Value envelope = jsonrpc_result(id_, std::move(result));
        if (!progress_token_) return ex_->reply(response(json_reply(200, envelope)));
        ex_->write(sse_event(envelope));
        ex_->end_stream();
    }

    // The client left: withdraw the question; the final answer has nowhere to go.
    void withdraw() {
        done_ = true;
        (void)st_->host->cancel(ticket_.id);
        if (progress_token_)
            ex_->end_stream();
        else
            ex_->reply({});
    }

    std::shared_ptr<net::Exchange> ex_;
    std::shared_ptr<State> st_;
    json::Value id_;
    std::optional<json::Value> progress_token_;
    AskTicket ticket_;
    std::optional<Clock::time_point> deadline_;
    Clock::time_point next_tick_;
    std::uint64_t counter_ = 0;
    bool done_ = false;
};

void start_ask(const std::shared_ptr<net::Exchange>& ex, const std::shared_ptr<State>& st, const AskCall& call) {
    auto parsed = parse_ask_arguments(call.id, call.arguments);
    if (call.progress_token) {
        ex->begin_stream(
            net::Response{200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}, {}});
        if (!parsed) {
            ex->write(sse_event(parsed.error()));
            ex->end_stream();
            return;
        }
    } else if (!parsed) {
        return ex->reply(response(json_reply(200, parsed.error())));
    }
    AskWait::start(ex, st, call, std::move(*parsed));
}

// What is answered from the header alone, before any body is read.
std::optional<net::Response> answer_head(const State& st, const net::Request& req) {
    // Before anything else: a page of another site must not reach the
    // server through a name that resolves here.
    // The network core's rule first (exactly one Host, on a loopback name):
    // with two, whatever reads the other one would see another server.
    if (!net::host_is_loopback(req, st.port) || !host_allowed(req.header("host"), st.port))
        return response(forbidden_reply("Forbidden: the Host header does not name this server"), true);
    if (!origin_allowed(req.header("origin")))
        return response(forbidden_reply("Forbidden: requests from this origin are not allowed"), true);
    if (req.path() != "/mcp") return response(empty_reply(404));
    if (req.method == "GET") return response(handle_mcp_get(req.header("authorization"), st.token));
    if (req.method != "POST") return response(method_not_allowed_reply());
    return std::nullopt;
}

void answer_post(const std::shared_ptr<net::Exchange>& ex, const std::shared_ptr<State>& st) {
    const net::Request& req = ex->request();
    if (!check_bearer(req.header("authorization"), st->token)) return ex->reply(response(unauthorized_reply()));
    // The token's holder is never let go for a newer connection.
    ex->vouch();
    PostOutcome out = dispatch_mcp_post(*st->host, req.body, st->version);
    if (out.reply) return ex->reply(response(*out.reply));
    start_ask(ex, st, *out.ask);
}

net::Response refusal(net::Refusal why, std::string_view detail) {
    switch (why) {
        case net::Refusal::malformed:
            return response(text_reply(400, "Bad Request"));
        case net::Refusal::too_large:
            return response(body_too_large_reply());
        case net::Refusal::unreadable_body:
            break;
    }
    return response(body_unreadable_reply(detail));
}

Result<std::unique_ptr<net::Listener>> listen(const McpServerOptions& options, std::uint16_t port,
                                              std::shared_ptr<State> st) {
    net::ListenerOptions o;
    o.port = port;
    // A port left in TIME_WAIT by the previous run can be taken again.
    o.reuse_address = true;
    o.threads = options.workers;
    o.thread_name = "tallyhand-mcp";
    o.name = "MCP server";
    o.log_target = kMcpLog;
    o.limits.header = options.limits.header;
    o.limits.body = options.limits.body;
    o.limits.idle = options.limits.idle;
    o.limits.max_connections = options.limits.max_connections;
    o.limits.reserve = options.limits.reserve;
    o.limits.max_header_bytes = kMaxHeaderBytes;
    o.limits.max_body_bytes = kMaxBodyBytes;
    o.limits.max_read_ahead = kMaxReadAhead;
    o.on_head = [st](const net::Request& req) { return answer_head(*st, req); };
    o.on_request = [st](const std::shared_ptr<net::Exchange>& ex) { answer_post(ex, st); };
    o.refusal = refusal;
    return net::Listener::start(std::move(o));
}

}  // namespace

struct McpServer::Impl {
    std::shared_ptr<State> state;
    std::unique_ptr<net::Listener> listener;
    std::optional<std::uint16_t> moved_from;
};

McpServer::McpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

McpServer::~McpServer() { impl_->listener.reset(); }

std::uint16_t McpServer::port() const { return impl_->state->port; }
const std::string& McpServer::token() const { return impl_->state->token; }
std::optional<std::uint16_t> McpServer::moved_from() const { return impl_->moved_from; }
std::size_t McpServer::connections() const { return impl_->listener->connections(); }

Result<std::unique_ptr<McpServer>> McpServer::start(McpServerOptions options) {
    if (auto ec = disk::make_private_dirs(options.data_dir))
        return err("cannot create " + options.data_dir.string() + ": " + ec.message() + " (os error " +
                   std::to_string(ec.value()) + ")");
    if (!options.disk) options.disk = std::make_shared<disk::RealDisk>();
    const auto loaded = load_mcp_config(*options.disk, options.data_dir);
    std::string token;
    if (loaded && loaded->token != options.token_handed_out) {
        token = loaded->token;
    } else {
        if (loaded) log::info(kMcpLog, "MCP token renewed: Claude Code's entry of an earlier version carried it");
        auto made = generate_mcp_token(options.random ? *options.random : platform::os_random());
        if (!made) return err(made.error());
        token = std::move(*made);
    }

    // The state is filled in before the first request can arrive: the port
    // the handlers check the Host against is the one bound.
    auto st = std::make_shared<State>();
    st->host = options.host;
    st->token = token;
    st->version = options.version;
    st->keepalive = options.keepalive;

    Result<std::unique_ptr<net::Listener>> listener = err(std::string("not bound"));
    std::optional<std::uint16_t> moved_from;
    if (loaded) {
        st->port = loaded->port;
        listener = listen(options, loaded->port, st);
        if (!listener) {
            log::warn(kMcpLog, "persisted MCP port unavailable; choosing a new one",
                      {{"port", loaded->port}, {"error", listener.error()}});
            // Whoever holds the old port now receives the token of every
            // client that still knocks there: that token must open nothing.
            auto fresh = generate_mcp_token(options.random ? *options.random : platform::os_random());
            if (!fresh) return err(fresh.error());
            token = std::move(*fresh);
            st->token = token;
            moved_from = loaded->port;
        }
    }
    if (!listener) {
        listener = listen(options, 0, st);
        if (!listener) return err(listener.error());
    }
    const McpConfig config{(*listener)->port(), token};
    st->port = config.port;
    if (auto saved = save_mcp_config(options.data_dir, config); !saved) return err(saved.error());
    if (options.host) options.host->server_ready();
    log::info(kMcpLog, "MCP server listening on 127.0.0.1", {{"port", config.port}});

    auto impl = std::make_unique<Impl>();
    impl->state = std::move(st);
    impl->listener = std::move(*listener);
    impl->moved_from = moved_from;
    return std::unique_ptr<McpServer>(new McpServer(std::move(impl)));
}

}  // namespace tallyhand::app::mcp
