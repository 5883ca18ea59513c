#pragma once
// A window's page connection to the running program, opened the way the
// window's page opens it, so a test calls the application's commands exactly
// as the popup does.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/json.hpp"

namespace tallyhand::test {

// The address the program prints when it is ready, from its output.
inline std::optional<std::string> printed_address(const std::string& output) {
    std::smatch m;
    static const std::regex address(R"(http://127\.0\.0\.1:\d+/\S*)");
    if (!std::regex_search(output, m, address)) return std::nullopt;
    return m[0].str();
}

class PageClient {
public:
    // Connects as the window `label` of the program that printed `address`,
    // the way a person reaches that window: the printed address's secret opens
    // the start page, whose link to the window carries the window's token, and
    // the token opens the window's connection. Null when the program refuses.
    static std::unique_ptr<PageClient> open(const std::string& address, const std::string& label) {
        std::smatch m;
        static const std::regex parts(R"(http://127\.0\.0\.1:(\d+)/#([0-9a-f]+))");
        if (!std::regex_match(address, m, parts)) return nullptr;
        const auto port = static_cast<unsigned short>(std::stoi(m[1]));
        auto start = connect(port, m[2].str());
        if (!start) return nullptr;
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

    // The answer to one command: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
    json::Value invoke(const std::string& cmd, json::Value args = nullptr) {
        json::Value m{{"t", "invoke"}, {"id", ++id_}, {"cmd", cmd}};
        if (!args.is_null()) m["args"] = std::move(args);
        namespace beast = boost::beast;
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
        ws_.write(boost::asio::buffer(m.dump()));
        for (;;) {
            beast::flat_buffer buf;
            ws_.read(buf);
            auto msg = json::Value::parse(beast::buffers_to_string(buf.data()));
            if (msg.value("t", "") == "result" && msg.value("id", std::uint64_t{0}) == id_) {
                beast::get_lowest_layer(ws_).expires_never();
                return msg;
            }
            if (msg.value("t", "") == "event") events_.push_back(std::move(msg));
        }
    }

    // The next event the program sent this page ({"t":"event","event":…,
    // "payload":…}), kept from while a call waited or read now; null when none
    // comes within `limit`.
    json::Value next_event(std::chrono::seconds limit = std::chrono::seconds(10)) {
        namespace beast = boost::beast;
        if (events_.empty()) {
            beast::get_lowest_layer(ws_).expires_after(limit);
            for (;;) {
                beast::flat_buffer buf;
                beast::error_code ec;
                ws_.read(buf, ec);
                if (ec) return nullptr;
                auto msg = json::Value::parse(beast::buffers_to_string(buf.data()));
                if (msg.value("t", "") == "event") {
                    events_.push_back(std::move(msg));
                    break;
                }
            }
            beast::get_lowest_layer(ws_).expires_never();
        }
        auto e = std::move(events_.front());
        events_.erase(events_.begin());
        return e;
    }
    // Events received and not yet taken.
    std::size_t waiting_events() const { return events_.size(); }

    // The application's state as `get_state` answers it (null on an error).
    json::Value state() {
        auto r = invoke("get_state");
        return r.value("ok", false) ? r["value"] : json::Value();
    }

private:
    PageClient() : ws_(io_) {}

    // One page connection presenting `token` beside the shell's protocol.
    static std::unique_ptr<PageClient> connect(unsigned short port, const std::string& token) {
        auto client = std::unique_ptr<PageClient>(new PageClient());
        namespace beast = boost::beast;
        auto& sock = beast::get_lowest_layer(client->ws_);
        beast::error_code ec;
        sock.socket().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return nullptr;
        const std::string host = "127.0.0.1:" + std::to_string(port);
        client->ws_.set_option(beast::websocket::stream_base::decorator([=](beast::websocket::request_type& r) {
            r.set(beast::http::field::sec_websocket_protocol, "tallyhand, tallyhand-token." + token);
            r.set(beast::http::field::origin, "http://" + host);
        }));
        client->ws_.read_message_max(64 * 1024 * 1024);
        client->ws_.handshake(host, "/__tallyhand/ws", ec);
        if (ec) return nullptr;
        sock.expires_never();
        return client;
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    std::uint64_t id_ = 0;
    std::vector<json::Value> events_;
};

// Polls `pred` every 50 ms until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

}  // namespace tallyhand::test
