#include "tests/e2e/page_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace tallyhand::test {

namespace beast = boost::beast;

// The connection reads all the time on a thread of its own, as a browser
// does: the program pings a page that has been silent a while and lets go of
// one that does not answer within a minute, and a test may leave its page
// alone longer than that. What it reads waits in `inbox`, in order, until a
// call takes it, as the socket's buffer held it before; so the calls see the
// messages exactly as when they read them themselves.
struct PageClient::Connection {
    Connection() : ws(io), work(boost::asio::make_work_guard(io)) {}
    ~Connection() {
        boost::asio::post(io, [this] {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(ws).close();
        });
        work.reset();
        if (reader.joinable()) reader.join();
    }
    void read_on() {
        ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
            std::lock_guard lock(mutex);
            if (ec) {
                ended = ec;
            } else {
                inbox.push_back(json::Value::parse(beast::buffers_to_string(buf.data())));
                buf.consume(buf.size());
            }
            arrived.notify_all();
            if (!ec) read_on();
        });
    }
    void start() {
        read_on();
        reader = std::thread([this] { io.run(); });
    }
    // Sends one message; the error that stopped it, if any.
    beast::error_code write(std::string text) {
        auto done = std::make_shared<std::promise<beast::error_code>>();
        auto sent = done->get_future();
        boost::asio::post(io, [this, done, text = std::make_shared<std::string>(std::move(text))] {
            ws.async_write(boost::asio::buffer(*text),
                           [done, text](beast::error_code ec, std::size_t) { done->set_value(ec); });
        });
        if (sent.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return beast::error::timeout;
        return sent.get();
    }
    // The next message read, waiting for it until `deadline`; null with
    // `ec` set when the connection ended or nothing came.
    json::Value take(std::chrono::steady_clock::time_point deadline, beast::error_code& ec) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_until(lock, deadline, [&] { return !inbox.empty() || ended; })) {
            ec = beast::error::timeout;
            return nullptr;
        }
        if (inbox.empty()) {
            ec = ended;
            return nullptr;
        }
        auto msg = std::move(inbox.front());
        inbox.pop_front();
        return msg;
    }

    boost::asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread reader;
    beast::flat_buffer buf;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<json::Value> inbox;
    beast::error_code ended;
    unsigned short port = 0;
    // Used by the test's thread only.
    std::mutex calls;
    std::uint64_t id = 0;
    std::vector<json::Value> events;
    std::size_t surfaced = 0;
};

std::optional<std::string> printed_address(const std::string& output) {
    std::smatch m;
    static const std::regex address(R"(http://127\.0\.0\.1:\d+/\S*)");
    if (!std::regex_search(output, m, address)) return std::nullopt;
    return m[0].str();
}

PageClient::PageClient(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
PageClient::~PageClient() = default;

std::unique_ptr<PageClient> PageClient::start_page(const std::string& address) {
    std::smatch m;
    static const std::regex parts(R"(http://127\.0\.0\.1:(\d+)/#([0-9a-f]+))");
    if (!std::regex_match(address, m, parts)) return nullptr;
    return connect(static_cast<unsigned short>(std::stoi(m[1])), m[2].str());
}

std::unique_ptr<PageClient> PageClient::open(const std::string& address, const std::string& label) {
    auto start = start_page(address);
    if (!start) return nullptr;
    const auto port = start->c_->port;
    auto view = start->invoke("start|view");
    if (!view.value("ok", false)) return nullptr;
    for (const auto& w : view["value"]["windows"]) {
        if (w.value("label", "") != label || !w["href"].is_string()) continue;
        const std::string href = w["href"].get<std::string>();
        const auto hash = href.find('#');
        if (hash == std::string::npos) return nullptr;
        return connect(port, href.substr(hash + 1));
    }
    return nullptr;
}

namespace {

// The answer a call gets when the connection ends under it (the program died
// or cut it): a failure that says what was waited for, never an exception.
json::Value connection_ended(const std::string& waiting_for, const beast::error_code& ec) {
    return json::Value{
        {"ok", false},
        {"error", "the page's connection to the program ended while waiting for " + waiting_for + ": " + ec.message()}};
}

}  // namespace

json::Value PageClient::invoke(const std::string& cmd, json::Value args) {
    auto& c = *c_;
    std::lock_guard call(c.calls);
    json::Value m{{"t", "invoke"}, {"id", ++c.id}, {"cmd", cmd}};
    if (!args.is_null()) m["args"] = std::move(args);
    const std::string waiting_for = "the answer to `" + cmd + "`";
    beast::error_code ec = c.write(m.dump());
    if (ec) return connection_ended(waiting_for, ec);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto msg = c.take(deadline, ec);
        if (ec) return connection_ended(waiting_for, ec);
        if (msg.value("t", "") == "result" && msg.value("id", std::uint64_t{0}) == c.id) return msg;
        if (msg.value("t", "") == "event") c.events.push_back(std::move(msg));
        if (msg.value("t", "") == "surface") ++c.surfaced;
    }
}

void PageClient::report(bool visible, bool focused) {
    json::Value m{{"t", "window_state"}, {"visible", visible}, {"focused", focused}};
    beast::error_code ec = c_->write(m.dump());
    if (ec) {
        ADD_FAILURE() << "the page's connection to the program ended while telling it what the page shows: "
                      << ec.message();
        return;
    }
    // Read in order with the calls: once this is answered the report counts.
    auto answered = invoke("plugin:app|version");
    if (!answered.value("ok", false)) ADD_FAILURE() << answered.value("error", answered.dump());
}

std::size_t PageClient::surfaced() const { return c_->surfaced; }

json::Value PageClient::next_event(std::chrono::seconds limit) {
    auto& c = *c_;
    std::lock_guard call(c.calls);
    if (c.events.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            beast::error_code ec;
            auto msg = c.take(deadline, ec);
            if (ec) return nullptr;
            if (msg.value("t", "") == "surface") ++c.surfaced;
            if (msg.value("t", "") == "event") {
                c.events.push_back(std::move(msg));
                break;
            }
        }
    }
    auto e = std::move(c.events.front());
    c.events.erase(c.events.begin());
    return e;
}

std::size_t PageClient::waiting_events() const { return c_->events.size(); }

std::unique_ptr<PageClient> PageClient::connect(unsigned short port, const std::string& token) {
    auto conn = std::make_unique<Connection>();
    auto& sock = beast::get_lowest_layer(conn->ws);
    beast::error_code ec;
    sock.socket().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return nullptr;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    conn->ws.set_option(beast::websocket::stream_base::decorator([=](beast::websocket::request_type& r) {
        r.set(beast::http::field::sec_websocket_protocol, "tallyhand, tallyhand-token." + token);
        r.set(beast::http::field::origin, "http://" + host);
    }));
    conn->ws.read_message_max(64 * 1024 * 1024);
    conn->ws.handshake(host, "/__tallyhand/ws", ec);
    if (ec) return nullptr;
    sock.expires_never();
    conn->port = port;
    conn->start();
    return std::unique_ptr<PageClient>(new PageClient(std::move(conn)));
}

}  // namespace tallyhand::test
