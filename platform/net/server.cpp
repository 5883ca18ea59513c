// The listener: Boost.Beast over Asio, C++20 coroutines, one strand per
// connection. Everything a client may hold of the program (time, bytes,
// sockets) is bounded here.
#include "platform/net/server.hpp"

#include "platform/net/connection.hpp"

namespace tallyhand::net {

using namespace detail;

// ---- requests and the reusable rules ----------------------------------------------------

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::iequals_ascii(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::size_t Request::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) n += text::iequals_ascii(k, name) ? 1 : 0;
    return n;
}

std::string_view Request::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

Response text_response(unsigned status, std::string text) {
    return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

Response method_not_allowed(std::string_view allow, std::string body, std::string_view content_type) {
    Response r{405, {}, std::move(body)};
    if (!r.body.empty()) r.headers.emplace_back("content-type", std::string(content_type));
    r.headers.emplace_back("allow", std::string(allow));
    return r;
}

bool host_is_loopback(const Request& req, std::uint16_t port, bool any_loopback_name) {
    if (req.count("host") != 1) return false;
    const std::string_view host = *req.header("host");
    const std::string suffix = ":" + std::to_string(port);
    if (!host.ends_with(suffix)) return false;
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    if (name == "127.0.0.1") return true;
    return any_loopback_name && (text::iequals_ascii(name, "localhost") || name == "[::1]");
}

bool origin_is(const Request& req, std::string_view origin) {
    auto o = req.header("origin");
    return o && *o == origin;
}

bool origin_is_loopback_or_absent(const Request& req) {
    auto o = req.header("origin");
    if (!o) return true;
    std::string_view v = *o;
    if (v.starts_with("http://"))
        v.remove_prefix(7);
    else if (v.starts_with("https://"))
        v.remove_prefix(8);
    else
        return false;
    std::string_view host = v;
    if (host.starts_with("[")) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        return host == "[::1]";
    }
    host = host.substr(0, host.find(':'));
    return host == "127.0.0.1" || text::iequals_ascii(host, "localhost");
}

namespace {

// ---- accepting --------------------------------------------------------------------------------

// Bookkeeping of the accept loop; the loop is one coroutine, so only it
// touches this.
struct Acceptance {
    // Held so that, out of descriptors, one connection can still be taken off
    // the queue and closed instead of waking the loop forever.
    int reserve_fd = -1;
    bool told_out_of_handles = false;
    // A full server or a failing accept is logged at most once a minute.
    Clock::time_point next_full_log{};
    Clock::time_point next_failure_log{};
    Acceptance() : reserve_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
    ~Acceptance() {
        if (reserve_fd >= 0) ::close(reserve_fd);
    }
};

// Out of descriptors, the connection at the head of the queue is taken with
// the reserve descriptor and closed: the loop then waits for the next one
// instead of being woken for the same one again and again.
void shed_one_connection(tcp::acceptor& acceptor, Acceptance& a) {
    if (a.reserve_fd >= 0) {
        ::close(a.reserve_fd);
        a.reserve_fd = -1;
    }
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) ::close(fd);
    a.reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The listener's name at the start of a log line ("MCP server …", "Page server …").
std::string sentence_name(const Core& core) {
    std::string n = core.opts.name;
    if (!n.empty() && n[0] >= 'a' && n[0] <= 'z') n[0] = static_cast<char>(n[0] - 'a' + 'A');
    return n;
}

void log_failure(const Core& core, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log::error(core.opts.log_target, "a connection of the " + core.opts.name + " failed",
                   {{"error", std::string(x.what())}});
    } catch (...) {
        log::error(core.opts.log_target, "a connection of the " + core.opts.name + " failed", {{"error", "unknown"}});
    }
}

// Finds the new connection a place: perhaps in that of the unproven one that
// waited longest, which is then shut down. False when every place is held
// by connections that showed a credential. Logs a full server (rarely).
bool take_place(Core& core, const std::string& peer, Roster::Id id, const std::shared_ptr<Cut>& cut, Acceptance& a) {
    std::weak_ptr<Cut> shed;
    Roster::Admission got;
    {
        std::lock_guard lock(core.roster_mu);
        got = core.roster->admit(id, peer);
        if (got.shed) {
            if (auto it = core.cuts.find(*got.shed); it != core.cuts.end()) {
                shed = it->second;
                core.cuts.erase(it);
            }
        }
        if (got.admitted) core.cuts.emplace(id, cut);
    }
    if (got.shed) post_to(core.io, shed, [](Cut& c) { shut_down(c); });
    if (got.shed || !got.admitted) {
        if (const auto now = Clock::now(); now >= a.next_full_log) {
            a.next_full_log = now + std::chrono::minutes(1);
            log::warn(core.opts.log_target,
                      sentence_name(core) + (got.admitted ? " is at its connection limit; the connection waiting "
                                                            "longest is closed for each new one"
                                                          : " is at its connection limit; new connections are closed"),
                      {{"limit", static_cast<std::uint64_t>(core.opts.limits.max_connections)}});
        }
    }
    return got.admitted;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Core> core, tcp::acceptor& acceptor, asio::io_context& io) {
    Acceptance a;
    asio::steady_timer pause(io);
    for (;;) {
        // Everything of one connection runs on its own strand.
        auto strand = asio::make_strand(io);
        auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                if (!a.told_out_of_handles) {
                    a.told_out_of_handles = true;
                    log::warn(core->opts.log_target,
                              "out of file handles; the " + core->opts.name + " sheds connections until some are free",
                              {{"error", ec.message()}});
                }
                shed_one_connection(acceptor, a);
            } else if (const auto now = Clock::now(); now >= a.next_failure_log) {
                a.next_failure_log = now + std::chrono::minutes(1);
                log::warn(core->opts.log_target, sentence_name(*core) + " could not accept a connection",
                          {{"error", ec.message()}});
            }
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        // Asio accepts without close-on-exec; the launcher closes what a child
        // should not have, this covers anything else that starts a program.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        beast::error_code pec;
        const auto remote = socket.remote_endpoint(pec);
        const std::string peer = pec ? std::string() : remote.address().to_string();
        // The program's gate first: a connection it refuses takes nobody's place.
        auto cut = std::make_shared<Cut>(strand);
        const Roster::Id id = core->next_connection++;
        if (pec || (core->opts.admit && !core->opts.admit(peer)) || !take_place(*core, peer, id, cut, a)) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        Slot slot(core, peer, id, std::move(cut));
        auto done = [core](std::exception_ptr e) { log_failure(*core, e); };
        if (core->tls)
            asio::co_spawn(strand,
                           serve(std::move(slot), strand, TlsStream(PlainStream(std::move(socket)), *core->tls)), done);
        else
            asio::co_spawn(strand, serve(std::move(slot), strand, PlainStream(std::move(socket))), done);
    }
}

std::string openssl_error_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "the certificate does not match its key";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

Result<std::shared_ptr<ssl::context>> tls_context(const TlsSettings& tls) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION) != 1)
        return err(std::string("TLS 1.3 is not available."));
    ctx->use_certificate_chain(asio::buffer(tls.certificate_pem), ec);
    if (!ec) ctx->use_private_key(asio::buffer(tls.private_key_pem), ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        return err("The TLS settings could not be applied: " + (ec ? ec.message() : openssl_error_text()) + ".");
    return ctx;
}

}  // namespace

// ---- the listener -----------------------------------------------------------------------------

struct Listener::Impl {
    std::shared_ptr<asio::io_context> io;
    std::optional<Strand> accept_strand;  // the accept loop's, and the acceptor's
    std::unique_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<Core> core;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
    impl_->core->stopping = true;
    impl_->io->stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->acceptor.reset();
}

void Listener::stop_accepting() {
    // On the loop's strand, and waited for: the acceptor is not to be
    // touched from two threads, and the caller relies on it being closed.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(*impl_->accept_strand, [acceptor = impl_->acceptor.get(), closed] {
        beast::error_code ignored;
        acceptor->close(ignored);
        closed->set_value();
    });
    (void)done.wait_for(std::chrono::seconds(2));
}

std::uint16_t Listener::port() const { return impl_->port; }

std::size_t Listener::connections() const {
    std::lock_guard lock(impl_->core->roster_mu);
    return impl_->core->roster->held();
}

Result<std::unique_ptr<Listener>> Listener::start(ListenerOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->io = std::make_shared<asio::io_context>();
    impl->core = std::make_shared<Core>();
    impl->core->io = impl->io;
    if (options.tls) {
        auto ctx = tls_context(*options.tls);
        if (!ctx) return err(ctx.error());
        impl->core->tls = std::move(*ctx);
    }

    beast::error_code ec;
    const auto address = asio::ip::make_address(options.address, ec);
    if (ec) return err("The address " + options.address + " is not valid.");
    const tcp::endpoint ep(address, options.port);
    impl->acceptor = std::make_unique<tcp::acceptor>(*impl->io);
    auto& acc = *impl->acceptor;
    // Made close-on-exec at birth (Asio's own open is not): a program we start
    // must never hold our port.
    if (const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0); fd < 0)
        ec.assign(errno, boost::system::system_category());
    else
        acc.assign(ep.protocol(), fd, ec);
    if (!ec && options.reuse_address) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    impl->port = acc.local_endpoint(ec).port();
    if (ec) return err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");

    const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    const std::string thread_name = options.thread_name;
    impl->core->roster.emplace(
        Roster::Limits{options.limits.max_connections, options.limits.reserve, options.limits.max_per_peer});
    impl->core->opts = std::move(options);
    impl->accept_strand.emplace(asio::make_strand(*impl->io));
    asio::co_spawn(*impl->accept_strand, accept_loop(impl->core, acc, *impl->io),
                   [core = impl->core](std::exception_ptr e) {
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                           log::error(core->opts.log_target, sentence_name(*core) + " exited with error",
                                      {{"error", std::string(x.what())}});
                       } catch (...) {
                       }
                   });
    for (unsigned i = 0; i < threads; ++i) {
        auto t = spawn_named(thread_name, [io = impl->io] {
            auto guard = asio::make_work_guard(*io);
            io->run();
        });
        if (!t) {
            if (impl->threads.empty()) {
                impl->io->stop();
                return err("The server's threads could not start: " + t.error());
            }
            break;  // fewer threads still serve
        }
        impl->threads.push_back(std::move(*t));
    }
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

}  // namespace tallyhand::net
