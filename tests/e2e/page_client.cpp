#include "tests/e2e/page_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <regex>
#include <vector>

namespace tallyhand::test {

namespace beast = boost::beast;

struct PageClient::Connection {
    Connection() : ws(io) {}
    boost::asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws;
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
    beast::error_code ec;
    const auto peer = beast::get_lowest_layer(start->c_->ws).socket().remote_endpoint(ec);
    if (ec) return nullptr;
    const auto port = peer.port();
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
    json::Value m{{"t", "invoke"}, {"id", ++c.id}, {"cmd", cmd}};
    if (!args.is_null()) m["args"] = std::move(args);
    const std::string waiting_for = "the answer to `" + cmd + "`";
    beast::get_lowest_layer(c.ws).expires_after(std::chrono::seconds(30));
    beast::error_code ec;
    c.ws.write(boost::asio::buffer(m.dump()), ec);
    if (ec) return connection_ended(waiting_for, ec);
    for (;;) {
        beast::flat_buffer buf;
        c.ws.read(buf, ec);
        if (ec) return connection_ended(waiting_for, ec);
        auto msg = json::Value::parse(beast::buffers_to_string(buf.data()));
        if (msg.value("t", "") == "result" && msg.value("id", std::uint64_t{0}) == c.id) {
            beast::get_lowest_layer(c.ws).expires_never();
            return msg;
        }
        if (msg.value("t", "") == "event") c.events.push_back(std::move(msg));
        if (msg.value("t", "") == "surface") ++c.surfaced;
    }
}

void PageClient::report(bool visible, bool focused) {
    json::Value m{{"t", "window_state"}, {"visible", visible}, {"focused", focused}};
    beast::error_code ec;
    c_->ws.write(boost::asio::buffer(m.dump()), ec);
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
    if (c.events.empty()) {
        beast::get_lowest_layer(c.ws).expires_after(limit);
        for (;;) {
            beast::flat_buffer buf;
            beast::error_code ec;
            c.ws.read(buf, ec);
            if (ec) return nullptr;
            auto msg = json::Value::parse(beast::buffers_to_string(buf.data()));
            if (msg.value("t", "") == "surface") ++c.surfaced;
            if (msg.value("t", "") == "event") {
                c.events.push_back(std::move(msg));
                break;
            }
        }
        beast::get_lowest_layer(c.ws).expires_never();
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
    return std::unique_ptr<PageClient>(new PageClient(std::move(conn)));
}

}  // namespace tallyhand::test
