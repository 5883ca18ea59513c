// The application's configuration and capabilities, and the shell's page
// server as a browser meets it: assets, request rules, commands and events.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>

#include "app/desktop/tray.hpp"
#include "app/desktop/windows.hpp"
#include "app/data/world.hpp"
#include "app/engine/engine_toasts.hpp"
#include "app/data/app_config.hpp"
#include "core/common/clock.hpp"
#include "core/engine.hpp"
#include "core/events.hpp"
#include "platform/desktop_focus.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/shell/shell_commands.hpp"
#include "platform/shell/shell_server.hpp"
#include "app/start/shell_main.hpp"
#include "tests/app/ctx_support.hpp"
#include "tests/app/raw_http.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::platform;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ------------------------------------------------------- configuration --

TEST(AppConfig, WindowsAsConfigured) {
    auto ctx = app::build_context();
    ASSERT_TRUE(ctx) << ctx.error();
    ASSERT_EQ(ctx->windows.size(), 3u);
    struct Row {
        const char* label;
        double w, h;
        std::optional<double> min_w, min_h;
        bool focus, resizable, closable, on_top, center;
    } rows[] = {
        {"popup", 360, 460, 360, 160, true, true, false, false, false},
        {"ask", 420, 260, {}, {}, false, false, true, true, true},
        {"quick", 400, 200, 280, 120, false, true, true, true, false},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& w = ctx->windows[i];
        const auto& r = rows[i];
        SCOPED_TRACE(r.label);
        EXPECT_EQ(w.label, r.label);
        EXPECT_EQ(w.url, std::string(r.label) + ".html");
        EXPECT_EQ(w.title, "Tallyhand");
        EXPECT_EQ(w.width, r.w);
        EXPECT_EQ(w.height, r.h);
        EXPECT_EQ(w.min_width, r.min_w);
        EXPECT_EQ(w.min_height, r.min_h);
        EXPECT_EQ(w.focus, r.focus);
        EXPECT_EQ(w.resizable, r.resizable);
        EXPECT_EQ(w.closable, r.closable);
        EXPECT_EQ(w.always_on_top, r.on_top);
        EXPECT_EQ(w.center, r.center);
        EXPECT_TRUE(w.create && !w.visible && !w.decorations && w.skip_taskbar && w.shadow);
        EXPECT_FALSE(w.x || w.y || w.max_width || w.max_height);
    }
    EXPECT_EQ(ctx->identifier, "com.mossfield.tallyhand");
    EXPECT_EQ(ctx->version, tallyhand::kVersion);
    EXPECT_EQ(ctx->package_info.patch, 170u);
    EXPECT_EQ(ctx->default_window_icon.size(), 1024u);
    EXPECT_FALSE(ctx->csp.has_value());
}

TEST(AppConfig, CapabilityTable) {
    auto ctx = app::build_context();
    ASSERT_TRUE(ctx);
    const auto& acl = ctx->acl;
    EXPECT_EQ(acl.allowed.size(), 94u);
    EXPECT_TRUE(acl.denied.empty());
    EXPECT_EQ(acl.allowed.at("plugin:event|listen").size(), 2u);
    EXPECT_EQ(acl.allowed.at("plugin:event|unlisten").size(), 2u);
    EXPECT_EQ(acl.allowed.at("plugin:window|hide").size(), 1u);
    const AclEntry& e = acl.allowed.at("plugin:app|version").front();
    EXPECT_TRUE(e.local);
    EXPECT_EQ(e.windows, (std::vector<std::string>{"ask", "popup", "quick", "remote"}));
    EXPECT_TRUE(e.webviews.empty());

    struct Case {
        const char* command;
        const char* label;
        bool allowed;
    } cases[] = {
        {"plugin:window|hide", "popup", true},
        {"plugin:window|start_dragging", "ask", true},
        {"plugin:window|internal_toggle_maximize", "quick", true},
        {"plugin:event|listen", "remote", true},
        {"plugin:window|show", "popup", false},
        {"plugin:window|set_size", "ask", false},
        {"plugin:window|close", "quick", false},
        {"plugin:window|set_focus", "popup", false},
        {"plugin:autostart|is_enabled", "popup", false},
        {"plugin:notification|notify", "popup", false},
        {"plugin:window|hide", "licenses", false},
        {"plugin:event|listen", "licenses", false},
        {"plugin:app|version", "licenses", false},
        {"plugin:window|hide", "popupx", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acl.allows(c.command, c.label, true), c.allowed) << c.command << " " << c.label;
    // Pages from anywhere but the application itself get nothing.
    EXPECT_FALSE(acl.allows("plugin:window|hide", "popup", false));

    // The application's own commands, by window.
    EXPECT_TRUE(app_command_allowed(ctx->app_commands, "popup", "get_state"));
    EXPECT_TRUE(app_command_allowed(ctx->app_commands, "quick", "remote_status"));
    EXPECT_TRUE(app_command_allowed(ctx->app_commands, "remote", "remote_act"));
    EXPECT_FALSE(app_command_allowed(ctx->app_commands, "remote", "get_state"));
    EXPECT_FALSE(app_command_allowed(ctx->app_commands, "remote", "remote_open"));
    EXPECT_FALSE(app_command_allowed(ctx->app_commands, "licenses", "get_state"));
    EXPECT_FALSE(event_allowed(ctx->event_rules, "remote", "keelson://state"));
    EXPECT_TRUE(event_allowed(ctx->event_rules, "remote", "remote://msg"));
    EXPECT_TRUE(event_allowed(ctx->event_rules, "ask", "keelson://state"));
    // The phone status holds the live pairing code: the popup alone gets it.
    for (const char* label : {"remote", "ask", "quick", "licenses"})
        EXPECT_FALSE(event_allowed(ctx->event_rules, label, "keelson://phone")) << label;
    EXPECT_TRUE(event_allowed(ctx->event_rules, "popup", "keelson://phone"));
}

TEST(AppConfig, UnknownPermissionFailsResolution) {
    Capability cap = app::default_capability();
    cap.permissions.push_back("core:window:allow-fly");
    EXPECT_FALSE(resolve_capabilities({cap}, builtin_permission_manifests()));
    PermissionManifest loop;
    loop.name = "x";
    loop.sets["a"] = {"b"};
    loop.sets["b"] = {"a"};
    Capability c2;
    c2.windows = {"popup"};
    c2.permissions = {"x:a"};
    EXPECT_FALSE(resolve_capabilities({c2}, {loop}));
}

// ----------------------------------------------------------- the server --

namespace {

struct Reply {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    std::string csp;
    std::string location;
    std::string set_cookie;
    std::string frame_options;
    std::string opener_policy;
};

Reply request(std::uint16_t port, http::verb verb, std::string target,
              std::vector<std::pair<std::string, std::string>> headers) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    // A server that ends the connection fails the test with what was waited
    // for, and the answer has status 0.
    auto ended = [&](const char* waiting_for) {
        ADD_FAILURE() << "the connection to the page server ended while waiting for " << waiting_for << " (" << target
                      << "): " << ec.message();
        return Reply{};
    };
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ended("it to be made");
    http::request<http::string_body> req{verb, target, 11};
    // insert, not set: a test may send one header twice.
    for (auto& [k, v] : headers) req.insert(k, v);
    req.prepare_payload();
    http::write(stream, req, ec);
    if (ec) return ended("the request to be sent");
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(verb == http::verb::head);  // a HEAD answer announces a body it does not send
    http::read(stream, buf, parser, ec);
    if (ec) return ended("the answer");
    auto res = parser.release();
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return {res.result_int(),
            res.body(),
            std::string(res[http::field::content_type]),
            std::string(res["Content-Security-Policy"]),
            std::string(res[http::field::location]),
            std::string(res[http::field::set_cookie]),
            std::string(res["X-Frame-Options"]),
            std::string(res["Cross-Origin-Opener-Policy"])};
}

// A page's connection, speaking the shell's message protocol. `protocols` is
// the Sec-WebSocket-Protocol the page offers (empty: none).
class PageSocket {
public:
    PageSocket(std::uint16_t port, const std::string& protocols, const std::string& origin,
               const std::string& target = "/__tallyhand/ws", const std::string& cookie = "")
        : ws_(io_) {
        auto& sock = beast::get_lowest_layer(ws_);
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
            if (!protocols.empty()) r.set(http::field::sec_websocket_protocol, protocols);
            if (!cookie.empty()) r.set(http::field::cookie, cookie);
            r.set(http::field::origin, origin);
        }));
        ws_.handshake(res_, "127.0.0.1:" + std::to_string(port), target, ec_);
        if (!ec_) sock.expires_after(std::chrono::seconds(10));
    }
    static std::string offer(const std::string& token) { return "tallyhand, tallyhand-token." + token; }
    bool open() const { return !ec_; }
    unsigned refused_status() const { return res_.result_int(); }
    std::string protocol() const { return std::string(res_[http::field::sec_websocket_protocol]); }

    // Sends one invoke and returns the next message that answers it, skipping
    // events (kept for `next_event`).
    // A connection that ends meanwhile fails the test with what was waited
    // for, and answers {"t":"result","ok":false,"error":…}.
    json::Value invoke(const std::string& cmd, json::Value args = nullptr) {
        json::Value m{{"t", "invoke"}, {"id", ++id_}, {"cmd", cmd}};
        if (!args.is_null()) m["args"] = args;
        const std::string waiting_for = "the answer to `" + cmd + "`";
        beast::error_code ec;
        ws_.write(asio::buffer(m.dump()), ec);
        if (ec) return ended(waiting_for, ec);
        for (;;) {
            auto msg = read(waiting_for);
            if (msg["t"] == "ended") return msg;
            if (msg["t"] == "result" && msg["id"] == id_) return msg;
            if (msg["t"] == "event") events_.push_back(msg);
            if (msg["t"] != "result" && msg["t"] != "event") told_.push_back(msg["t"].get<std::string>());
        }
    }
    // The kinds of the shell's own messages to the page ("surface", …) that
    // arrived before the answer to a call made now.
    std::vector<std::string> told() {
        invoke("plugin:app|version");
        return told_;
    }
    json::Value next_event() {
        if (!events_.empty()) {
            auto e = events_.front();
            events_.erase(events_.begin());
            return e;
        }
        for (;;) {
            auto msg = read("an event");
            if (msg["t"] == "event" || msg["t"] == "ended") return msg;
            if (msg["t"] != "result") told_.push_back(msg["t"].get<std::string>());
        }
    }
    // True when no event is waiting: the server answers a page's calls in
    // order, so an event sent before this call would arrive before its answer.
    bool quiet() {
        invoke("plugin:app|version");
        return events_.empty();
    }
    // Sends one message as a page does; a connection that has ended fails the test.
    void send(const std::string& text) {
        beast::error_code ec;
        ws_.write(asio::buffer(text), ec);
        if (ec) (void)ended("nothing (it was sending " + text.substr(0, 60) + ")", ec);
    }
    // The next message, whatever it is ({"t":"ended"} as `invoke` says).
    json::Value next_message(const std::string& waiting_for) { return read(waiting_for); }
    websocket::stream<beast::tcp_stream>& raw() { return ws_; }

private:
    // The next message, or {"t":"ended"} (the test failed with the reason)
    // when the connection ends first.
    json::Value read(const std::string& waiting_for) {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws_.read(buf, ec);
        if (ec) return ended(waiting_for, ec);
        return json::Value::parse(beast::buffers_to_string(buf.data()));
    }
    static json::Value ended(const std::string& waiting_for, const beast::error_code& ec) {
        const std::string why = "the page's connection ended while waiting for " + waiting_for + ": " + ec.message();
        ADD_FAILURE() << why;
        return json::Value{{"t", "ended"}, {"ok", false}, {"error", why}};
    }
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    websocket::response_type res_;
    beast::error_code ec_;
    std::uint64_t id_ = 0;
    std::vector<json::Value> events_;
    std::vector<std::string> told_;
};

AppContext adjusted(const std::function<void(AppContext&)>& adjust) {
    auto ctx = app::build_context().value();
    if (adjust) adjust(ctx);
    return ctx;
}

// The real configuration and pages; every application command echoes.
struct Served {
    std::promise<void> ready;
    // Behind the time an opening of a page may take.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000);
    Shell shell;
    AppHandle app;
    std::uint16_t port = 0;
    std::string secret;
    std::string host;
    std::string origin;
    std::vector<std::string> menu_chosen;  // on the main thread only
    int tray_clicks = 0;
    int actions_run = 0;

    // `adjust` changes the real configuration first (a test's own capabilities);
    // `silence`, how long a page may answer nothing.
    explicit Served(const std::function<void(AppContext&)>& adjust = {},
                    std::chrono::milliseconds silence = platform::detail::kPageSilence)
        : shell(ShellBuilder(adjusted(adjust))
                    .page_silence(silence)
                    .invoke_handler([](const AppHandle& a, InvokeCall& c) {
                        if (c.command == "nope") return false;
                        if (c.command == "shell_echo") return app::ui_invoke_handler(a, c);
                        c.responder.resolve(json::Value{{"command", c.command}, {"label", c.label}});
                        return true;
                    })
                    .setup([this](const AppHandle& a) -> Result<void> {
                        // The windows made at run time, beside the configured ones.
                        WindowConfig remote;
                        remote.label = "remote";
                        remote.url = "remote.html";
                        WindowConfig licenses;
                        licenses.label = "licenses";
                        licenses.url = "licenses.html";
                        EXPECT_TRUE(a.build_window(remote));
                        EXPECT_TRUE(a.build_window(licenses));
                        TrayConfig tray;
                        tray.id = "t";
                        tray.rgba.assign(kTrayIconSide * kTrayIconSide * 4, 0);
                        tray.tooltip = "Test tray";
                        tray.menu = {{"quit", "Quit", true}, {"off", "Off", false}};
                        tray.menu_on_left_click = false;
                        tray.on_menu_event = [this](const AppHandle&, const std::string& item) {
                            menu_chosen.push_back(item);
                        };
                        tray.on_tray_event = [this](const AppHandle&, const TrayIconEvent&) { ++tray_clicks; };
                        EXPECT_TRUE(a.create_tray(std::move(tray)));
                        a.add_start_page_action("Do it", [this](const AppHandle&) { ++actions_run; });
                        ready.set_value();
                        return {};
                    })
                    .clock(clock)
                    .build()
                    .value()),
          app(shell.handle()) {
        std::smatch m;
        std::string url = app.start_url();
        EXPECT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#([0-9a-f]{64}))")));
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        secret = m[2];
        host = "127.0.0.1:" + std::to_string(port);
        origin = "http://" + host;
        // The main thread's work (window commands, application commands) runs here.
        loop = std::thread([this] {
            auto r = shell.run();
            EXPECT_TRUE(r) << (r ? "" : r.error());
        });
        ready.get_future().wait();
    }
    ~Served() {
        app.exit(0);
        loop.join();
    }
    Reply get(const std::string& target) { return request(port, http::verb::get, target, {{"Host", host}}); }
    // What the start page shows.
    json::Value view() {
        PageSocket start(port, PageSocket::offer(secret), origin);
        EXPECT_TRUE(start.open());
        auto r = start.invoke("start|view");
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r["value"];
    }
    // A window's page address as the start page links it, and its token.
    std::string href(const std::string& label) {
        auto v = view();
        for (const auto& w : v["windows"])
            if (w["label"] == label && w["href"].is_string()) return w["href"].get<std::string>();
        ADD_FAILURE() << "no link to " << label;
        return {};
    }
    std::string token(const std::string& label) {
        auto h = href(label);
        return h.substr(h.find('#') + 1);
    }
    PageSocket page(const std::string& label) { return PageSocket(port, PageSocket::offer(token(label)), origin); }
    std::thread loop;
};

// The marker script the server puts into pages of live windows.
std::string without_marker(std::string body) {
    static const std::regex marker(R"(<script src="/__tallyhand/shell\.js"></script>)");
    return std::regex_replace(body, marker, "", std::regex_constants::format_first_only);
}

}  // namespace

TEST(ShellPages, EveryAssetServedDecompressedWithItsType) {
    Served s;
    const auto& assets = s.app.context().assets;
    std::vector<std::string> paths;
    for (const auto& a : assets) paths.emplace_back(a.path);
    for (const char* page : {"/popup.html", "/ask.html", "/quick.html", "/remote.html", "/licenses.html"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), page), paths.end()) << page;
    EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [](const std::string& p) {
        return std::regex_match(p, std::regex(R"(/assets/event-[A-Za-z0-9_-]{8}\.js)"));
    }));
    for (const auto& a : assets) {
        SCOPED_TRACE(std::string(a.path));
        auto expected = decompress_asset(a);
        ASSERT_TRUE(expected);
        EXPECT_LT(a.size, expected->size() + 64);  // stored compressed
        auto r = s.get(std::string(a.path));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.content_type, content_type_for(a.path));
        EXPECT_EQ(r.csp,
                  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
        EXPECT_EQ(r.frame_options, "DENY");
        EXPECT_EQ(without_marker(r.body), *expected);
    }
    // Pages of live windows learn that they run in the shell before their
    // modules run; nothing in the page names a window or carries a secret.
    auto popup = s.get("/popup.html");
    EXPECT_LT(popup.body.find("<script src=\"/__tallyhand/shell.js\"></script>"), popup.body.find("type=\"module\""));
    auto marker = s.get("/__tallyhand/shell.js");
    EXPECT_EQ(marker.content_type, "text/javascript; charset=utf-8");
    EXPECT_TRUE(marker.body.starts_with("globalThis.__TALLYHAND_SHELL__ = "));
    // The script opens the page's socket itself, at the server's one socket path.
    EXPECT_NE(marker.body.find("const socketPath = '/__tallyhand/ws';"), std::string::npos);
    EXPECT_EQ(s.get("/missing.js").status, 404u);
    EXPECT_EQ(content_type_for("/a/b.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
    // A damaged asset is an error, not garbage.
    const unsigned char junk[] = {1, 2, 3, 4};
    EXPECT_FALSE(decompress_asset(EmbeddedAsset{"/x.js", junk, sizeof junk}));
}

TEST(ShellPages, PlainRequestsCarryAndGetNoCredential) {
    Served s;
    std::string other_host = "127.0.0.1:1";
    struct Case {
        const char* what;
        http::verb verb;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    } cases[] = {
        // Pages and assets hold nothing secret and need nothing.
        {"main page", http::verb::get, "/", {{"Host", s.host}}, 200},
        {"main page script", http::verb::get, "/__tallyhand/main.js", {{"Host", s.host}}, 200},
        {"start page", http::verb::get, kStartPagePath, {{"Host", s.host}}, 200},
        {"start page script", http::verb::get, "/__tallyhand/start.js", {{"Host", s.host}}, 200},
        {"page", http::verb::get, "/popup.html", {{"Host", s.host}}, 200},
        {"head", http::verb::head, "/", {{"Host", s.host}}, 200},
        // A path that begins with two slashes is a path here, never another site.
        {"scheme-relative target", http::verb::get, "//evil.example/?secret=" + s.secret, {{"Host", s.host}}, 404},
        {"host by name", http::verb::get, "/", {{"Host", "localhost:" + std::to_string(s.port)}}, 403},
        {"foreign host", http::verb::get, "/", {{"Host", "attacker.example"}}, 403},
        {"other port in host", http::verb::get, "/", {{"Host", other_host}}, 403},
        {"no host", http::verb::get, "/", {}, 400},
        {"second host after ours", http::verb::get, "/", {{"Host", s.host}, {"Host", "attacker.example"}}, 400},
        {"second host before ours", http::verb::get, "/", {{"Host", "attacker.example"}, {"Host", s.host}}, 400},
        {"same host twice", http::verb::get, "/", {{"Host", s.host}, {"Host", s.host}}, 400},
        // Everything that acts goes over the authenticated socket.
        {"form post",
         http::verb::post,
         "/__tallyhand/tray/click?tray=t",
         {{"Host", s.host}, {"Origin", s.origin}},
         405},
        {"other method", http::verb::delete_, "/", {{"Host", s.host}}, 405},
    };
    for (const auto& c : cases) {
        auto r = request(s.port, c.verb, c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.location, "") << c.what;
        EXPECT_EQ(r.set_cookie, "") << c.what;
        EXPECT_EQ(r.body.find(s.secret), std::string::npos) << c.what;
        // A page that another program's page opens is cut off from its opener.
        EXPECT_EQ(r.opener_policy, "same-origin") << c.what;
    }
    EXPECT_EQ(s.tray_clicks, 0);
    // The main and start pages' own texts hold no secret and no window token.
    const std::string popup = s.token("popup");
    for (const char* path : {"/", "/__tallyhand/main.js", kStartPagePath, "/__tallyhand/start.js"}) {
        auto r = s.get(path);
        EXPECT_EQ(r.body.find(popup), std::string::npos) << path;
        EXPECT_EQ(r.body.find(popup.substr(6)), std::string::npos) << path;
        EXPECT_EQ(r.body.find(s.secret), std::string::npos) << path;
    }
}

TEST(ShellPages, PrintedAddressLeadsToTheMainWindowsPage) {
    Served s;
    // "/" is the page that trades the secret for the main window's link; the
    // start page listing every window has a path of its own.
    auto main = s.get("/");
    EXPECT_EQ(main.content_type, "text/html; charset=utf-8");
    EXPECT_NE(main.body.find("/__tallyhand/main.js"), std::string::npos);
    EXPECT_EQ(main.body.find("/__tallyhand/start.js"), std::string::npos);
    EXPECT_NE(s.get(kStartPagePath).body.find("/__tallyhand/start.js"), std::string::npos);
    // The icon a browser asks for beside the printed address.
    auto icon = s.get("/favicon.ico");
    EXPECT_EQ(icon.status, 200u);
    EXPECT_EQ(icon.content_type, "image/x-icon");
    EXPECT_EQ(icon.body.substr(0, 4), std::string("\0\0\1\0", 4)) << "an icon file";

    PageSocket start(s.port, PageSocket::offer(s.secret), s.origin);
    ASSERT_TRUE(start.open());
    auto link = start.invoke("start|main");
    ASSERT_EQ(link["ok"], true) << link.dump();
    // The popup's page with the popup's own token, the one the start page links.
    EXPECT_EQ(link["value"]["href"], s.href("popup"));
    // That token opens the popup's connection and nothing else.
    PageSocket popup(s.port, PageSocket::offer(s.token("popup")), s.origin);
    ASSERT_TRUE(popup.open());
    EXPECT_EQ(popup.invoke("get_state")["value"]["label"], "popup");
    // A window's connection cannot ask for the link: it is the application's
    // command namespace there (here, the echo), never the start page's.
    EXPECT_EQ(popup.invoke("start|main")["value"], (json::Value{{"command", "start|main"}, {"label", "popup"}}));
}

TEST(ShellPages, WithoutAMainWindowTheAddressStaysOnTheStartPage) {
    // No main window named, or one whose page is not served: no link, and the
    // main page's script falls back to the start page.
    for (std::string main_window : {"", "nosuch", "quick-without-page"}) {
        SCOPED_TRACE(main_window);
        auto ctx = app::build_context().value();
        ctx.main_window = main_window;
        if (main_window == "quick-without-page")
            for (auto& w : ctx.windows)
                if (w.label == "quick") {
                    w.url = "missing.html";
                    ctx.main_window = "quick";
                }
        auto shell = ShellBuilder(std::move(ctx)).build().value();
        auto app = shell.handle();
        std::thread loop([&] { (void)shell.run(); });
        std::smatch m;
        std::string url = app.start_url();
        ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#([0-9a-f]{64}))")));
        auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
        PageSocket start(port, PageSocket::offer(m[2]), "http://127.0.0.1:" + m[1].str());
        EXPECT_TRUE(start.open());
        auto link = start.invoke("start|main");
        EXPECT_EQ(link["ok"], true) << link.dump();
        EXPECT_TRUE(link["value"]["href"].is_null()) << link.dump();
        app.exit(0);
        loop.join();
    }
}

TEST(ShellPages, SocketsSpeakForTheWindowOfTheirToken) {
    Served s;
    std::string popup = s.token("popup");
    std::string quick = s.token("quick");
    ASSERT_TRUE(popup.starts_with("popup.") && quick.starts_with("quick."));
    EXPECT_NE(popup.substr(6), quick.substr(6));
    EXPECT_EQ(s.token("popup"), popup);  // one token per window for the run
    std::string reversed(s.secret.rbegin(), s.secret.rend());
    std::string cookie = "tallyhand-" + std::to_string(s.port) + "=" + s.secret;
    struct Case {
        const char* what;
        std::string protocols;
        std::string origin;
        std::string target;
        std::string cookie;
    } refused[] = {
        {"no token", "", s.origin, "/__tallyhand/ws", ""},
        {"only our protocol", "tallyhand", s.origin, "/__tallyhand/ws", ""},
        {"token without our protocol", "tallyhand-token." + popup, s.origin, "/__tallyhand/ws", ""},
        {"wrong secret", PageSocket::offer(reversed), s.origin, "/__tallyhand/ws", ""},
        {"the label of one token on the random part of another", PageSocket::offer("popup." + quick.substr(6)),
         s.origin, "/__tallyhand/ws", ""},
        {"a label claim with no token", "tallyhand", s.origin, "/__tallyhand/ws?label=popup", ""},
        {"the secret as a cookie", "tallyhand", s.origin, "/__tallyhand/ws", cookie},
        {"the secret in the address", "tallyhand", s.origin, "/__tallyhand/ws?secret=" + s.secret, ""},
        {"right token, foreign origin", PageSocket::offer(popup), "http://attacker.example", "/__tallyhand/ws", ""},
        {"right token, another loopback port", PageSocket::offer(popup), "http://127.0.0.1:1", "/__tallyhand/ws", ""},
        {"right token, by name", PageSocket::offer(popup), "http://localhost:" + std::to_string(s.port),
         "/__tallyhand/ws", ""},
        {"right token, other path", PageSocket::offer(popup), s.origin, "/popup.html", ""},
    };
    for (const auto& c : refused) {
        PageSocket p(s.port, c.protocols, c.origin, c.target, c.cookie);
        EXPECT_FALSE(p.open()) << c.what;
        EXPECT_TRUE(p.refused_status() == 403 || p.refused_status() == 404) << c.what << " " << p.refused_status();
    }

    // The label comes from the token; one in the address counts for nothing.
    PageSocket as_popup(s.port, PageSocket::offer(popup), s.origin, "/__tallyhand/ws?label=quick");
    ASSERT_TRUE(as_popup.open());
    EXPECT_EQ(as_popup.protocol(), "tallyhand");  // the token is never echoed
    EXPECT_EQ(as_popup.invoke("get_state")["value"]["label"], "popup");
    // The start page's secret admits the start page, never a window.
    PageSocket start(s.port, PageSocket::offer(s.secret), s.origin, "/__tallyhand/ws?label=popup");
    ASSERT_TRUE(start.open());
    EXPECT_EQ(start.invoke("get_state")["error"], "Command get_state not found");
    EXPECT_EQ(start.invoke("plugin:event|listen", {{"event", "keelson://state"}, {"handler", 1}})["ok"], false);
    // And a window's token never reaches the start page's actions: its
    // calls go to the application's own dispatcher (here, the echo).
    EXPECT_EQ(as_popup.invoke("start|view")["value"], (json::Value{{"command", "start|view"}, {"label", "popup"}}));
    as_popup.invoke("start|tray_click", {{"tray", "t"}});
    ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { EXPECT_EQ(s.tray_clicks, 0); }));
    auto labels = s.app.connected_labels();
    EXPECT_EQ(labels, (std::vector<std::string>{"popup"}));
}

TEST(ShellPages, StartPageActsAsTheUser) {
    Served s;
    auto view = s.view();
    EXPECT_EQ(view["name"], "Tallyhand");
    EXPECT_EQ(view["actions"], (json::Value{"Do it"}));
    std::map<std::string, json::Value> windows;
    for (const auto& w : view["windows"]) windows[w["label"].get<std::string>()] = w;
    EXPECT_TRUE(std::regex_match(windows.at("popup")["href"].get<std::string>(),
                                 std::regex(R"(/popup\.html#popup\.[0-9a-f]{64})")));
    EXPECT_TRUE(std::regex_match(windows.at("remote")["href"].get<std::string>(),
                                 std::regex(R"(/remote\.html#remote\.[0-9a-f]{64})")));
    EXPECT_EQ(windows.at("popup")["open"], false);
    EXPECT_EQ(view["trays"], (json::Value::parse(R"([{"id":"t","tooltip":"Test tray","menu":[
        {"id":"quit","text":"Quit","enabled":true},{"id":"off","text":"Off","enabled":false}]}])")));

    PageSocket start(s.port, PageSocket::offer(s.secret), s.origin);
    ASSERT_TRUE(start.open());
    EXPECT_EQ(start.invoke("start|tray_click", {{"tray", "t"}})["ok"], true);
    EXPECT_EQ(start.invoke("start|tray_menu", {{"tray", "t"}, {"item", "quit"}})["ok"], true);
    EXPECT_EQ(start.invoke("start|tray_menu", {{"tray", "t"}, {"item", "off"}})["ok"], false);
    EXPECT_EQ(start.invoke("start|tray_click", {{"tray", "nope"}})["ok"], false);
    EXPECT_EQ(start.invoke("start|action", {{"index", 0}})["ok"], true);
    EXPECT_EQ(start.invoke("start|action", {{"index", 1}})["error"], "There is no such button on the start page.");
    ASSERT_TRUE(s.app.run_on_main_thread_sync([&] {
        EXPECT_EQ(s.tray_clicks, 1);
        EXPECT_EQ(s.menu_chosen, (std::vector<std::string>{"quit"}));
        EXPECT_EQ(s.actions_run, 1);
    }));
    // The start page is not a window: it never counts as one open here.
    auto popup = s.page("popup");
    ASSERT_TRUE(popup.open());
    auto after = s.view();
    for (const auto& w : after["windows"]) EXPECT_EQ(w["open"], w["label"] == "popup") << w.dump();
}

TEST(ShellPages, MessageAndQueueCaps) {
    Served s;
    // A message over the frame cap closes the socket with 1009 (too big).
    {
        auto popup = s.page("popup");
        ASSERT_TRUE(popup.open());
        std::string big(4 * 1024 * 1024 + 1, 'x');
        beast::error_code ec;
        popup.raw().write(asio::buffer(big), ec);
        ASSERT_FALSE(ec) << "the page server ended the connection while it was being sent the over-sized "
                            "message, before its close (1009) could be read: "
                         << ec.message();
        beast::flat_buffer buf;
        popup.raw().read(buf, ec);
        EXPECT_EQ(ec, websocket::error::closed);
        EXPECT_EQ(popup.raw().reason().code, websocket::close_code::too_big);
    }
    // One just under the cap is read and answered.
    {
        auto popup = s.page("popup");
        json::Value args{{"text", std::string(3 * 1024 * 1024, 'y')}};
        EXPECT_EQ(popup.invoke("shell_echo", args)["value"], args);
    }
    // Arguments nested 100,000 deep get the argument error, and the page's
    // next call is served as usual.
    {
        auto popup = s.page("popup");
        std::string deep = R"({"t":"invoke","id":99,"cmd":"shell_echo","args":{"a":)";
        deep += std::string(100000, '[') + std::string(100000, ']') + "}}";
        popup.send(deep);
        const auto answer = popup.next_message("the answer to a call nested 100,000 deep");
        EXPECT_EQ(answer["id"], 99);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer["error"], "invalid args `args` for command `shell_echo`: nesting deeper than 512 levels");
        EXPECT_EQ(popup.invoke("shell_echo", {{"a", 1}})["value"], (json::Value{{"a", 1}}));
    }
    // A page that stops reading is dropped once its unread replies pass the
    // byte cap, long before the count cap.
    auto quick = s.page("quick");
    ASSERT_EQ(quick.invoke("plugin:event|listen", {{"event", "big"}, {"handler", 1}})["ok"], true);
    std::string chunk(1024 * 1024, 'z');
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(s.app.emit_to("quick", "big", chunk));
    test::eventually([&] { return s.app.connected_labels().empty(); });
    EXPECT_EQ(s.app.connected_labels(), std::vector<std::string>{});
}

// What pages send as JavaScript wrote it: half a surrogate pair stands as
// U+FFFD and the call is answered; a message whose call cannot be told gets an
// error answer with no id rather than silence, and the page goes on.
TEST(ShellPages, HalfASurrogatePairCostsOneCharacterNotTheCall) {
    Served s;
    auto popup = s.page("popup");
    ASSERT_TRUE(popup.open());
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string escaped;
        std::string read;
    };
    const Case cases[] = {
        {"lone high", R"(\ud800)", fffd},
        {"lone low", R"(\udc00)", fffd},
        {"reversed pair", R"(\ude00\ud83d)", fffd + fffd},
        {"valid pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
    };
    std::uint64_t id = 1000;
    auto answer = [&] { return popup.next_message("the answer to a call the page wrote"); };
    for (const auto& c : cases) {
        ++id;
        const std::string msg = R"({"t":"invoke","id":)" + std::to_string(id) +
                                R"(,"cmd":"shell_echo","args":{"text":"a)" + c.escaped + R"(b"}})";
        popup.send(msg);
        const auto got = answer();
        EXPECT_EQ(got["id"], id) << c.what;
        EXPECT_EQ(got["ok"], true) << c.what << ": " << got.dump();
        EXPECT_EQ(got["value"], (json::Value{{"text", "a" + c.read + "b"}})) << c.what;
    }
    const char* unreadable[][2] = {
        {R"({"t":"invoke","id":5,"cmd":"shell_echo"} x)", "trailing characters at line 1 column 42"},
        {R"({"t":"invoke","id":5,"id":6,"cmd":"shell_echo"})", "duplicate key `id` at line 1 column 22"},
        {R"([1,2])", "it is not a JSON object"},
        {R"({"t":"invoke","id":"5","cmd":"shell_echo"})", "a call needs a whole number as its id"},
    };
    for (const auto& [text, why] : unreadable) {
        popup.send(text);
        const auto got = answer();
        EXPECT_EQ(got, (json::Value{{"t", "result"},
                                    {"id", nullptr},
                                    {"ok", false},
                                    {"error", std::string("Tallyhand could not read this message: ") + why + "."}}))
            << text;
    }
    EXPECT_EQ(popup.invoke("shell_echo", {{"a", 1}})["value"], (json::Value{{"a", 1}}));
}

TEST(ShellPages, CommandsByWindow) {
    Served s;
    auto popup = s.page("popup");
    auto remote = s.page("remote");
    auto licenses = s.page("licenses");
    ASSERT_TRUE(popup.open() && remote.open() && licenses.open());
    auto expect_ok = [](const json::Value& r) {
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r["value"];
    };
    auto expect_error = [](const json::Value& r, const std::string& text) {
        EXPECT_EQ(r["ok"], false) << r.dump();
        EXPECT_EQ(r["error"], text);
    };
    EXPECT_EQ(expect_ok(popup.invoke("shell_echo", {{"text", "hi"}})), (json::Value{{"text", "hi"}}));
    EXPECT_EQ(expect_ok(popup.invoke("get_state")), (json::Value{{"command", "get_state"}, {"label", "popup"}}));
    expect_error(popup.invoke("nope"), "Command nope not found");
    expect_error(popup.invoke("get_state", json::Value::array()), "The arguments of get_state must be a JSON object.");
    // The remote window: its own few commands only.
    EXPECT_EQ(expect_ok(remote.invoke("remote_status"))["label"], "remote");
    expect_error(remote.invoke("get_state"), "Command get_state not allowed by ACL");
    expect_error(remote.invoke("jump_session", {{"sessionId", "a"}}), "Command jump_session not allowed by ACL");
    // The licences window: nothing at all.
    expect_error(licenses.invoke("get_state"), "Command get_state not allowed by ACL");
    expect_error(licenses.invoke("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
    expect_error(licenses.invoke("plugin:event|listen", {{"event", "x"}, {"handler", 1}}),
                 "Command plugin:event|listen not allowed by ACL");

    // Shell commands: a page hides its own window, but may not show it.
    auto w = s.app.get_window("popup").value();
    ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { ASSERT_TRUE(w.show()); }));
    expect_ok(popup.invoke("plugin:window|hide"));
    EXPECT_FALSE(w.is_visible().value());
    expect_error(popup.invoke("plugin:window|show"), "Command plugin:window|show not allowed by ACL");
    expect_error(popup.invoke("plugin:window|set_size"), "Command plugin:window|set_size not allowed by ACL");
    EXPECT_EQ(expect_ok(popup.invoke("plugin:window|inner_size")), (json::Value{{"width", 360}, {"height", 460}}));
    EXPECT_EQ(expect_ok(remote.invoke("plugin:window|title", {{"label", "ask"}})), "Tallyhand");
    EXPECT_EQ(expect_ok(popup.invoke("plugin:app|version")), json::Value(std::string(tallyhand::kVersion)));
    expect_ok(popup.invoke("plugin:window|start_dragging"));
    expect_error(popup.invoke("plugin:autostart|is_enabled"), "Command plugin:autostart|is_enabled not allowed by ACL");
}

TEST(ShellPages, EventsReachTheirWindows) {
    Served s;
    auto popup = s.page("popup");
    auto quick = s.page("quick");
    auto remote = s.page("remote");
    ASSERT_TRUE(popup.open() && quick.open() && remote.open());
    for (auto* p : {&popup, &quick, &remote}) {
        ASSERT_EQ(p->invoke("plugin:event|listen", {{"event", "keelson://state"}, {"handler", 7}})["value"], 7);
        ASSERT_EQ(p->invoke("plugin:event|listen", {{"event", "keelson://quick-menu"}, {"handler", 8}})["ok"], true);
    }
    auto bad = popup.invoke("plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}});
    EXPECT_EQ(bad["ok"], false);

    // The UI state (it carries the MCP token) reaches the application's own
    // windows only, never the remote window.
    ASSERT_TRUE(s.app.emit("keelson://state", json::Value{{"sessions", json::Value::array()}}));
    for (auto* p : {&popup, &quick}) {
        auto e = p->next_event();
        EXPECT_EQ(e["event"], "keelson://state");
        EXPECT_EQ(e["payload"], (json::Value{{"sessions", json::Value::array()}}));
    }
    EXPECT_TRUE(remote.quiet());

    // emit_to reaches one label.
    ASSERT_TRUE(s.app.emit_to("quick", "keelson://quick-menu", nullptr));
    auto q = quick.next_event();
    EXPECT_EQ(q["event"], "keelson://quick-menu");
    EXPECT_TRUE(q["payload"].is_null());
    EXPECT_TRUE(popup.quiet());

    // After unlisten nothing more arrives.
    ASSERT_EQ(quick.invoke("plugin:event|unlisten", {{"event", "keelson://state"}, {"eventId", 7}})["ok"], true);
    ASSERT_TRUE(s.app.emit("keelson://state", 1));
    EXPECT_EQ(popup.next_event()["payload"], 1);
    EXPECT_TRUE(quick.quiet());

    // The echo command answers and then pushes an event to its caller.
    ASSERT_EQ(popup.invoke("plugin:event|listen", {{"event", "shell://echo"}, {"handler", 9}})["ok"], true);
    EXPECT_EQ(popup.invoke("shell_echo", {{"n", 3}})["value"], (json::Value{{"n", 3}}));
    EXPECT_EQ(popup.next_event()["payload"], (json::Value{{"n", 3}}));
    // Connected pages are what makes a window open here.
    auto labels = s.app.connected_labels();
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"popup", "quick", "remote"}));
}

// Every row of the shell's command table carries the grants the window
// capabilities give it today: the application's four windows call every row,
// nothing else calls any, and each answer is the resolved table's own.
TEST(ShellCommandTable, EveryRowGrantedAsTheCapabilitiesSay) {
    auto ctx = app::build_context().value();
    auto rows = shell_command_grants(ctx.acl);
    const std::vector<std::string> granted = {"popup", "ask", "quick", "remote"};
    const std::vector<std::string> refused = {"licenses", "other", "", "popup2", "Popup"};
    const std::set<std::string> screens = {"plugin:window|primary_monitor", "plugin:window|available_monitors",
                                           "plugin:window|cursor_position", "plugin:window|monitor_from_point",
                                           "plugin:window|get_all_windows"};
    std::set<std::string> names;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(names.insert(r.name).second) << "one row per command";
        for (const auto& l : granted) {
            EXPECT_TRUE(r.allows(l)) << l;
            EXPECT_FALSE(r.allows(l, false)) << l << " from a page not served by the program";
        }
        for (const auto& l : refused) EXPECT_FALSE(r.allows(l)) << l;
        for (const auto& l : granted) EXPECT_EQ(r.allows(l), ctx.acl.allows(r.name, l, true)) << l;
        // Window calls run where windows live; a window row acts on one window
        // unless it is about the screens.
        const bool window_group = r.name.starts_with("plugin:window|");
        EXPECT_EQ(r.main_thread, window_group);
        EXPECT_EQ(r.needs_window, window_group && !screens.count(r.name));
    }
    for (const char* name : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                             "plugin:event|emit_to", "plugin:app|name", "plugin:app|version", "plugin:window|hide",
                             "plugin:window|start_dragging", "plugin:window|is_visible", "plugin:window|inner_size"})
        EXPECT_TRUE(names.count(name)) << name;
    // Commands the application never granted have no way in through a row.
    for (const char* name : {"plugin:window|show", "plugin:window|set_size", "plugin:window|close"})
        EXPECT_FALSE(names.count(name)) << name;

    // A row follows the capability: without "allow-hide", hide is refused
    // everywhere while the default set's rows stay.
    auto cap = ctx.capabilities;
    std::erase(cap[0].permissions, "core:window:allow-hide");
    auto fewer = resolve_capabilities(cap, ctx.manifests).value();
    for (const auto& r : shell_command_grants(fewer))
        EXPECT_EQ(r.allows("popup"), r.name != "plugin:window|hide") << r.name;
}

// Dispatch asks the rows: what the table refuses the page is refused, with
// the same texts as ever; a granted command without a row is unknown.
TEST(ShellCommandTable, DispatchFollowsTheRows) {
    Served s([](AppContext& ctx) {
        std::erase(ctx.capabilities[0].permissions, "core:window:allow-hide");
        ctx.acl = resolve_capabilities(ctx.capabilities, ctx.manifests).value();
    });
    auto popup = s.page("popup");
    ASSERT_TRUE(popup.open());
    struct Case {
        const char* cmd;
        json::Value args;
        const char* error;  // nullptr: answered
    } cases[] = {
        {"plugin:window|hide", {{"label", "popup"}}, "Command plugin:window|hide not allowed by ACL"},
        {"plugin:window|show", {{"label", "popup"}}, "Command plugin:window|show not allowed by ACL"},
        {"plugin:nosuch|thing", nullptr, "Command plugin:nosuch|thing not allowed by ACL"},
        // Granted by the default set, but the shell has no row for it.
        {"plugin:window|theme", nullptr, "Command plugin:window|theme not found"},
        {"plugin:menu|new", nullptr, "Command plugin:menu|new not found"},
        {"plugin:window|is_visible", nullptr, nullptr},
        {"plugin:window|is_visible", {{"label", "nosuch"}}, "The window nosuch does not exist."},
        {"plugin:window|monitor_from_point",
         {{"x", "1"}, {"y", 2}},
         "The arguments x and y of plugin:window|monitor_from_point must be numbers."},
        {"plugin:event|listen",
         {{"event", "bad event"}, {"handler", 1}},
         "The argument event of plugin:event|listen must be a valid event name."},
        {"plugin:event|emit_to",
         {{"event", "x"}},
         "The argument target of plugin:event|emit_to must be a window label."},
        {"plugin:app|name", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto r = popup.invoke(c.cmd, c.args);
        if (c.error) {
            EXPECT_EQ(r["ok"], false) << c.cmd << " " << r.dump();
            EXPECT_EQ(r["error"], c.error) << c.cmd;
        } else {
            EXPECT_EQ(r["ok"], true) << c.cmd << " " << r.dump();
        }
    }
    EXPECT_EQ(popup.invoke("plugin:app|name")["value"], "Tallyhand");
}

// What a page reports of its tab becomes its window's state in the model:
// the focus needs the tab in view, and only a window's own page speaks for it.
TEST(ShellPages, PageReportsMoveTheWindowModel) {
    Served s;
    auto popup = s.page("popup");
    ASSERT_TRUE(popup.open());
    auto w = s.app.get_window("popup").value();
    auto report = [&](PageSocket& p, const std::string& text) {
        p.send(text);
        // The server reads a connection's messages in order: once this is
        // answered, the report before it has been applied.
        p.invoke("plugin:app|version");
    };
    struct Case {
        std::string text;
        bool visible, focused;
    } cases[] = {
        {R"({"t":"window_state","visible":true,"focused":true})", true, true},
        {R"({"t":"window_state","visible":true,"focused":false})", true, false},
        {R"({"t":"window_state","visible":true,"focused":true})", true, true},
        // A tab out of view has no focus, whatever it claims.
        {R"({"t":"window_state","visible":false,"focused":true})", false, false},
        {R"({"t":"window_state","visible":true,"focused":true})", true, true},
        // Malformed reports change nothing.
        {R"({"t":"window_state","visible":"no","focused":false})", true, true},
        {R"({"t":"window_state","focused":false})", true, true},
        {R"({"t":"window_state","visible":false,"focused":0})", true, true},
        {R"({"t":"window_state","visible":false,"focused":false})", false, false},
    };
    for (const auto& c : cases) {
        report(popup, c.text);
        EXPECT_EQ(w.is_visible().value(), c.visible) << c.text;
        EXPECT_EQ(w.is_focused().value(), c.focused) << c.text;
    }
    // The focus moves between windows as their pages report it.
    report(popup, R"({"t":"window_state","visible":true,"focused":true})");
    auto quick = s.page("quick");
    ASSERT_TRUE(quick.open());
    report(quick, R"({"t":"window_state","visible":true,"focused":true})");
    EXPECT_TRUE(s.app.get_window("quick").value().is_focused().value());
    EXPECT_FALSE(w.is_focused().value());
    EXPECT_TRUE(w.is_visible().value());
    // The start page is no window: its reports are ignored.
    report(quick, R"({"t":"window_state","visible":false,"focused":false})");
    PageSocket start(s.port, PageSocket::offer(s.secret), s.origin);
    ASSERT_TRUE(start.open());
    start.send(R"({"t":"window_state","visible":true,"focused":true})");
    start.invoke("start|view");
    EXPECT_FALSE(s.app.get_window("quick").value().is_visible().value());
    EXPECT_FALSE(w.is_focused().value());
}

namespace {

void report(PageSocket& page, bool visible, bool focused) {
    json::Value m{{"t", "window_state"}, {"visible", visible}, {"focused", focused}};
    page.send(m.dump());
    // Messages are read in order: once this is answered the report is applied.
    page.invoke("plugin:app|version");
}

}  // namespace

// With pages served, a window is what its pages show: asking to show or focus
// it changes nothing until a page reports its tab, and a page that goes takes
// its part of the window with it.
TEST(ShellPages, AWindowIsShownOnlyWhileAPageReportsIt) {
    Served s;
    auto w = s.app.get_window("popup").value();
    std::mutex mu;
    std::vector<bool> focus_events;
    ASSERT_TRUE(s.app.run_on_main_thread_sync([&] {
        ASSERT_TRUE(w.on_window_event([&](const Window&, const WindowEvent& e) {
            if (e.kind() != WindowEventKind::Focused) return;
            std::lock_guard lk(mu);
            focus_events.push_back(e.is_focused());
        }));
        EXPECT_TRUE(w.show());
        EXPECT_TRUE(w.set_focus());
    }));
    auto state = [&] { return std::make_pair(w.is_visible().value(), w.is_focused().value()); };
    using State = std::pair<bool, bool>;
    EXPECT_EQ(state(), State(false, false)) << "shown with no page open";
    EXPECT_FALSE(app::popup_in_view(s.app));

    std::optional<PageSocket> first(std::in_place, s.port, PageSocket::offer(s.token("popup")), s.origin);
    ASSERT_TRUE(first->open());
    first->invoke("plugin:app|version");
    EXPECT_EQ(state(), State(false, false)) << "a page that said nothing";
    report(*first, true, true);
    EXPECT_EQ(state(), State(true, true));
    EXPECT_TRUE(app::popup_in_view(s.app));

    // A second tab of the same window, behind the first: the window stays in
    // view while either tab is.
    std::optional<PageSocket> second(std::in_place, s.port, PageSocket::offer(s.token("popup")), s.origin);
    ASSERT_TRUE(second->open());
    report(*second, false, false);
    EXPECT_EQ(state(), State(true, true));

    first.reset();
    EXPECT_TRUE(test::eventually([&] { return state() == State(false, false); })) << "the tab in view closed";
    EXPECT_FALSE(app::popup_in_view(s.app));
    report(*second, true, false);
    EXPECT_EQ(state(), State(true, false));
    second.reset();
    EXPECT_TRUE(test::eventually([&] { return state() == State(false, false); })) << "the last tab closed";

    // The application heard the focus come and go.
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard lk(mu);
        return focus_events == std::vector<bool>{true, false};
    }));
}

// An idle toast is held back only while the popup's page is in view and has
// the focus; with no page, or once the page has gone, it is raised.
TEST(ShellPages, IdleToastsFollowThePopupsPage) {
    constexpr std::uint64_t kStart = 1'800'000'000'000;
    Served s;
    test::CtxRig rig;
    ManualClock clock{kStart};
    app::ToastFilterServices services;
    services.settings = [] { return app::Settings{}; };
    services.popup_in_view = [&] { return app::popup_in_view(s.app); };
    services.foreground_chain = [] { return std::vector<std::uint32_t>{}; };
    services.wall = &clock;
    auto& toasts = dynamic_cast<platform::fake::FakeToasts&>(*rig.ctx->toasts);
    auto raised = [&] {
        std::size_t n = 0;
        for (const auto& c : toasts.calls()) n += c.shown ? 1 : 0;
        return n;
    };
    // Each round is a new session that starts, works and stops.
    int round = 0;
    auto stop_event = [&] {
        const std::string id = "ab0" + std::to_string(++round);
        const std::uint64_t t = kStart + round * 600'000ull;
        clock.set(t);
        std::vector<core::Toast> out;
        for (const auto& [event, at] : {std::pair<const char*, std::uint64_t>{"SessionStart", t - 60'000},
                                        {"UserPromptSubmit", t - 30'000},
                                        {"Stop", t}}) {
            auto read = core::read_spool_bytes(
                std::string(R"({"event":")") + event + R"(","payload":{"session_id":")" + id + R"(","cwd":"/w/proj"}})",
                at);
            EXPECT_EQ(read.kind, core::SpoolRead::Kind::Event) << read.error.text();
            rig.ctx->store.with([&](core::SessionStore& store) {
                for (auto& toast : core::apply_event(store, read.event)) out.push_back(std::move(toast));
            });
        }
        EXPECT_EQ(out.size(), 1u) << "the Stop calls for one idle toast";
        app::after_ingest(*rig.ctx, services, out);
    };

    stop_event();
    EXPECT_EQ(raised(), 1u) << "no page open";
    {
        PageSocket popup(s.port, PageSocket::offer(s.token("popup")), s.origin);
        ASSERT_TRUE(popup.open());
        report(popup, true, true);
        stop_event();
        EXPECT_EQ(raised(), 1u) << "the popup in view with the focus";
        report(popup, true, false);
        stop_event();
        EXPECT_EQ(raised(), 2u) << "the popup in view, another window focused";
        report(popup, true, true);
    }
    ASSERT_TRUE(test::eventually([&] { return !s.app.get_window("popup")->is_visible().value(); }));
    stop_event();
    EXPECT_EQ(raised(), 3u) << "the page closed";
}

// The window opens its page through the opener, once while that opening may
// still bring it: never a second while the opener runs and the browser has
// fetched nothing (it is still starting, however slow), and the program's own
// surfacing never a second at all. A person's request opens it again once
// the page has had its time after the opener's end or the browser's fetch
// (the browser closed while loading, a handler that opens nothing); an
// opener that fails does not keep the window from opening it again.
TEST(ShellPages, AnOpeningThatBringsNoPageIsForgotten) {
    Served s;
    std::mutex mu;
    std::vector<std::string> opened;
    std::vector<AppHandle::PageOpenerEnded> ends;
    s.app.set_page_opener(
        [&](const std::string& label, const std::string& address, AppHandle::PageOpenerEnded ended) -> Result<void> {
            EXPECT_NE(address.find("/ask.html#ask."), std::string::npos) << address;
            std::lock_guard lk(mu);
            opened.push_back(label);
            ends.push_back(std::move(ended));
            return {};
        });
    auto surface = [&] {
        ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { EXPECT_TRUE(s.app.get_window("ask")->show()); }));
    };
    auto asked = [&] { EXPECT_TRUE(s.app.open_window_page("ask")); };
    auto openings = [&] {
        std::lock_guard lk(mu);
        return opened.size();
    };
    auto end = [&](std::size_t i, Result<void> outcome) {
        AppHandle::PageOpenerEnded e;
        {
            std::lock_guard lk(mu);
            e = ends.at(i);
        }
        e(std::move(outcome));
    };

    surface();
    EXPECT_EQ(openings(), 1u);
    surface();
    s.clock->advance(14'999);
    surface();
    asked();
    EXPECT_EQ(openings(), 1u) << "the page may still come";
    s.clock->advance(4 * 60'000);
    surface();
    asked();
    EXPECT_EQ(openings(), 1u) << "the opener still runs: the browser is starting";
    // The browser came up and fetched the page: it has the limit from then.
    EXPECT_EQ(s.get("/ask.html").status, 200);
    s.clock->advance(14'999);
    asked();
    EXPECT_EQ(openings(), 1u) << "the page is loading";
    s.clock->advance(1);
    surface();
    EXPECT_EQ(openings(), 1u) << "the program's own surfacing makes no second opening";
    asked();
    EXPECT_EQ(openings(), 2u) << "no page came within 15 s of the fetch";
    end(0, err(std::string("late word of the first opening")));
    surface();
    EXPECT_EQ(openings(), 2u) << "the first opener's end says nothing of the second";

    // An opener that fails is forgotten at once, and a command waiting on the
    // opening hears why.
    end(1, err(std::string("No program to open it with was found on this computer (xdg-open ended with code 3).")));
    auto outcome = s.app.page_opening_outcome("ask", std::chrono::milliseconds(0));
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("code 3"), std::string::npos) << outcome.error();
    surface();
    EXPECT_EQ(openings(), 3u);

    // One that ends well leaves the page to come; a waiting command hears of
    // it as soon as it ends.
    auto waited =
        std::async(std::launch::async, [&] { return s.app.page_opening_outcome("ask", std::chrono::seconds(30)); });
    end(2, {});
    EXPECT_TRUE(waited.get());
    surface();
    EXPECT_EQ(openings(), 3u);

    // Once a page is connected, surfacing asks it to come forward instead.
    auto page = s.page("ask");
    ASSERT_TRUE(page.open());
    page.invoke("plugin:app|version");  // answered: the server has taken the page in
    s.clock->advance(60'000);
    surface();
    page.invoke("plugin:app|version");
    EXPECT_EQ(openings(), 3u);
    EXPECT_TRUE(s.app.page_opening_outcome("ask", std::chrono::milliseconds(0)));

    // A synchronous failure is the caller's to hear and leaves nothing behind.
    s.app.set_page_opener([&](const std::string&, const std::string&, AppHandle::PageOpenerEnded) -> Result<void> {
        std::lock_guard lk(mu);
        opened.push_back("refused");
        return err(std::string("The browser could not be opened."));
    });
    ASSERT_TRUE(s.app.run_on_main_thread_sync([&] {
        EXPECT_FALSE(s.app.get_window("licenses")->show());
        EXPECT_FALSE(s.app.get_window("licenses")->show());
    }));
    EXPECT_EQ(openings(), 5u);
}

// A page in a tab out of view cannot come forward, so a person's own request
// for its window (a toast's click) opens a new one; a surfacing of the
// program's own (the ask window's re-show) only asks the page, and a page in
// view is asked forward either way.
TEST(ShellPages, APersonsRequestOpensOverATabOutOfView) {
    Served s;
    std::atomic<int> openings{0};
    s.app.set_page_opener([&](const std::string&, const std::string&, AppHandle::PageOpenerEnded) -> Result<void> {
        ++openings;
        return {};
    });
    auto page = s.page("ask");
    ASSERT_TRUE(page.open());
    report(page, false, false);
    ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { EXPECT_TRUE(s.app.get_window("ask")->show()); }));
    EXPECT_EQ(openings.load(), 0);
    EXPECT_TRUE(s.app.open_window_page("ask"));
    EXPECT_EQ(openings.load(), 1);
    EXPECT_TRUE(s.app.open_window_page("ask"));
    EXPECT_EQ(openings.load(), 1) << "that opening is under way";

    auto fresh = s.page("ask");
    ASSERT_TRUE(fresh.open());
    report(fresh, true, true);
    EXPECT_TRUE(s.app.open_window_page("ask"));
    EXPECT_EQ(openings.load(), 1) << "a page in front is asked forward instead";
    // Its tab in view, but its browser window behind another window: asked
    // forward it would stay there, so the person's request opens one.
    report(fresh, true, false);
    EXPECT_TRUE(s.app.open_window_page("ask"));
    EXPECT_EQ(openings.load(), 2);
    ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { EXPECT_TRUE(s.app.get_window("ask")->show()); }));
    EXPECT_EQ(openings.load(), 2) << "the program's own surfacing opens nothing over it";
}

// The page opened in front in place of pages not in front replaces them:
// once it connects, they are told to close, so asking again and again leaves
// one tab. A tab the person turned back to meanwhile, and every page when no
// request of a person opened one, stay.
TEST(ShellPages, APageOpenedInFrontReplacesTheTabsOutOfView) {
    Served s;
    std::atomic<int> openings{0};
    s.app.set_page_opener([&](const std::string&, const std::string&, AppHandle::PageOpenerEnded) -> Result<void> {
        ++openings;
        return {};
    });
    auto old = s.page("ask");
    auto behind = s.page("ask");
    auto turned_back = s.page("ask");
    auto popup = s.page("popup");
    for (auto* p : {&old, &turned_back, &popup}) {
        ASSERT_TRUE(p->open());
        report(*p, false, false);
    }
    ASSERT_TRUE(behind.open());
    report(behind, true, false);
    EXPECT_TRUE(s.app.open_window_page("ask"));
    EXPECT_EQ(openings.load(), 1);
    report(turned_back, true, true);

    auto fresh = s.page("ask");
    ASSERT_TRUE(fresh.open());
    report(fresh, true, true);
    EXPECT_EQ(old.told(), std::vector<std::string>{"replaced"});
    EXPECT_EQ(behind.told(), std::vector<std::string>{"replaced"}) << "in view behind another window";
    EXPECT_TRUE(turned_back.told().empty()) << "the person looks at it";
    EXPECT_TRUE(fresh.told().empty());
    EXPECT_TRUE(popup.told().empty()) << "another window's page";

    // A page that connects with no opening under way replaces nothing.
    report(fresh, false, false);
    auto another = s.page("ask");
    ASSERT_TRUE(another.open());
    another.invoke("plugin:app|version");
    EXPECT_TRUE(fresh.told().empty());
    EXPECT_EQ(openings.load(), 1);
}

// Every way a person asks to see Tallyhand (the tray, a second start, a
// link, a toast's click, the quick menu's shortcut and its button) opens the
// window's page in front where its page sits in a tab out of view; with a
// page of it in view nothing more is opened. The program's own surfacing (a
// prompt arriving) never opens over a tab out of view.
TEST(ShellPages, EveryWayOfAskingForTallyhandOpensOverATabOutOfView) {
    Served s;
    test::TempDir dir;
    Environment env;
    env.set("TALLYHAND_DATA_DIR", dir.path().string());
    s.app.manage(std::make_shared<app::World>(env, dir.path()));
    s.app.manage(std::make_shared<app::WindowState>(SteadyClock::instance()));
    std::mutex mu;
    std::map<std::string, int> opened;
    s.app.set_page_opener(
        [&](const std::string& label, const std::string&, AppHandle::PageOpenerEnded) -> Result<void> {
            std::lock_guard lk(mu);
            ++opened[label];
            return {};
        });
    auto openings = [&](const std::string& label) {
        std::lock_guard lk(mu);
        return opened[label];
    };
    TrayIconEvent click;
    click.rect = {1500, 0, false, 24, 24, false};
    struct Case {
        const char* gesture;
        const char* label;
        std::function<void()> run;
        bool toggles = false;  // asked again with its window in view, it hides it
    } cases[] = {
        {"a tray click", "popup", [&] { app::on_tray_icon_event(s.app, click); }},
        {"a second start or a link", "popup", [&] { app::run_surface_task(s.app, app::SurfaceTask::SecondInstance); }},
        {"a toast's click", "popup", [&] { app::run_surface_task(s.app, app::SurfaceTask::ToastClickOther); }},
        {"a question toast's click", "ask", [&] { app::run_surface_task(s.app, app::SurfaceTask::ToastClickAsk); }},
        {"a link whose jump failed", "popup", [&] { app::run_surface_task(s.app, app::SurfaceTask::FailedJump); }},
        {"the quick menu's Open Tallyhand", "popup", [&] { app::open_popup_from_quick(s.app); }},
        // Last: pressed again with the menu in view, it opens the popup instead.
        {"the quick menu's shortcut or button", "quick", [&] { app::toggle_quick_menu(s.app); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gesture);
        const std::string label = c.label;
        const int before = openings(label);
        std::optional<PageSocket> behind(std::in_place, s.port, PageSocket::offer(s.token(label)), s.origin);
        ASSERT_TRUE(behind->open());
        report(*behind, false, false);
        ASSERT_TRUE(s.app.run_on_main_thread_sync(c.run));
        EXPECT_EQ(openings(label), before + 1) << "a tab out of view cannot come forward";

        std::optional<PageSocket> in_front(std::in_place, s.port, PageSocket::offer(s.token(label)), s.origin);
        ASSERT_TRUE(in_front->open());
        report(*in_front, true, true);
        const auto told = behind->told();
        EXPECT_NE(std::find(told.begin(), told.end(), "replaced"), told.end()) << "the tab it replaced";
        ASSERT_TRUE(s.app.run_on_main_thread_sync(c.run));
        EXPECT_EQ(openings(label), before + 1) << "its page is in front";
        if (!c.toggles) {
            // Another window came over the browser: its tab is still in view,
            // but no longer in front.
            report(*in_front, true, false);
            ASSERT_TRUE(s.app.run_on_main_thread_sync(c.run));
            EXPECT_EQ(openings(label), before + 2) << "its page is behind another window";
            s.clock->advance(15'000);  // that opening brings no page
        }
        behind.reset();
        in_front.reset();
        ASSERT_TRUE(test::eventually([&] { return !s.app.get_window(label)->is_visible().value(); }));
    }

    // A prompt arriving shows the ask window, and asks its page out of view
    // forward, but opens nothing over it.
    auto behind = s.page("ask");
    ASSERT_TRUE(behind.open());
    report(behind, false, false);
    const int asks = openings("ask");
    ASSERT_TRUE(s.app.run_on_main_thread_sync([&] {
        app::run_surface_task(s.app, app::SurfaceTask::NewPerm);
        app::run_surface_task(s.app, app::SurfaceTask::PromptsPending);
    }));
    EXPECT_EQ(openings("ask"), asks);
}

namespace {

using namespace std::chrono_literals;

// A page's connection byte by byte, for what a browser does by itself (answer
// pings, send its close frame as the tab goes) or what befalls it (falling
// silent, vanishing without a word).
class RawPage {
public:
    RawPage(Served& s, const std::string& label, bool resumed = false) : conn_(s.port) {
        const std::string protocols =
            "tallyhand, tallyhand-token." + s.token(label) + (resumed ? ", tallyhand-resume" : "");
        conn_.send("GET /__tallyhand/ws HTTP/1.1\r\nHost: " + s.host + "\r\nOrigin: " + s.origin +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Protocol: " +
                   protocols + "\r\n\r\n");
        auto head = conn_.read_until("\r\n\r\n");
        open_ = head && head->starts_with("HTTP/1.1 101");
    }
    bool open() const { return open_; }
    // Reads for `d` as a browser does, answering each ping; the shell's own
    // messages and events that came are kept. False when the connection
    // ended meanwhile.
    bool listen_for(std::chrono::milliseconds d) {
        for (const auto end = std::chrono::steady_clock::now() + d;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            if (!take_frame(left) && ended_) return false;
        }
    }
    // The next message of the shell (answers pings meanwhile); none when the
    // connection ended or nothing came in 10 s.
    std::optional<json::Value> next() {
        for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            if (!kept_.empty()) {
                auto m = kept_.front();
                kept_.erase(kept_.begin());
                return m;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!take_frame(left) && ended_) return std::nullopt;
        }
        return std::nullopt;
    }
    // One call and its answer; messages before the answer stay kept.
    json::Value invoke(const std::string& cmd, json::Value args = nullptr) {
        json::Value m{{"t", "invoke"}, {"id", ++id_}, {"cmd", cmd}};
        if (!args.is_null()) m["args"] = args;
        conn_.send(test::ws_client_frame(0x1, m.dump()));
        std::vector<json::Value> before;
        for (;;) {
            auto msg = next();
            if (!msg) return nullptr;
            if ((*msg)["t"] == "result" && (*msg)["id"] == id_) {
                kept_.insert(kept_.begin(), before.begin(), before.end());
                return *msg;
            }
            before.push_back(*msg);
        }
    }
    int pings() const { return pings_; }
    bool ended() const { return ended_; }
    // The tab goes: the browser's close frame, and the connection ends.
    void close_cleanly() {
        conn_.send(test::ws_client_frame(0x8, std::string("\x03\xE9", 2)));
        while (!ended_) take_frame(10s);
    }
    // Gone without a word (a browser that died, a cable pulled).
    void vanish() { conn_.close(); }

private:
    bool take_frame(std::chrono::milliseconds limit) {
        if (ended_) return false;
        auto f = test::read_ws_frame(conn_, limit);
        if (!f) {
            ended_ = conn_.closed_by_peer(0ms);
            return false;
        }
        if (f->opcode == 0x9) {
            ++pings_;
            conn_.send(test::ws_client_frame(0xA, f->payload));
        } else if (f->opcode == 0x8) {
            conn_.send(test::ws_client_frame(0x8, f->payload.substr(0, 2)));
            ended_ = conn_.closed_by_peer(5s);
        } else if (f->opcode == 0x1) {
            kept_.push_back(json::Value::parse(f->payload));
        }
        return true;
    }
    test::RawConn conn_;
    bool open_ = false;
    bool ended_ = false;
    int pings_ = 0;
    std::uint64_t id_ = 0;
    std::vector<json::Value> kept_;
};

}  // namespace

// A page is left alone for hours: the server pings it, keeps it while it
// answers, and lets go only of one that answers nothing at all.
TEST(ShellPages, APageThatAnswersPingsOutlastsTheSilenceLimit) {
    Served s({}, 1500ms);
    RawPage kept(s, "popup");
    RawPage silent(s, "quick");
    ASSERT_TRUE(kept.open() && silent.open());
    ASSERT_EQ(kept.invoke("plugin:event|listen", {{"event", "keelson://state"}, {"handler", 1}})["ok"], true);
    EXPECT_TRUE(kept.listen_for(4500ms)) << "cut after " << kept.pings() << " pings";
    EXPECT_GE(kept.pings(), 3);
    ASSERT_TRUE(s.app.emit("keelson://state", json::Value{{"n", 1}}));
    auto pushed = kept.next();
    ASSERT_TRUE(pushed);
    EXPECT_EQ((*pushed)["payload"], (json::Value{{"n", 1}}));
    EXPECT_EQ(kept.invoke("plugin:app|version")["ok"], true);
    EXPECT_FALSE(silent.next()) << "a page that answers no ping";
    EXPECT_TRUE(silent.ended());
    EXPECT_TRUE(test::eventually([&] { return s.app.connected_labels() == std::vector<std::string>{"popup"}; }));
}

// A page whose connection was cut (rather than closed by its tab) comes back
// by itself, so the program's own surfacing of its window opens no second
// page over the person's work meanwhile; a person's request does not wait,
// and a page that comes back while that opening is under way is replaced by
// the page opened in front.
TEST(ShellPages, APageCutOffIsWaitedForNotOpenedAgain) {
    Served s;
    std::atomic<int> openings{0};
    s.app.set_page_opener([&](const std::string&, const std::string&, AppHandle::PageOpenerEnded) -> Result<void> {
        ++openings;
        return {};
    });
    auto program_shows_ask = [&] {
        ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { EXPECT_TRUE(s.app.get_window("ask")->show()); }));
    };
    auto gone = [&](const char* label) {
        return test::eventually([&] {
            auto labels = s.app.connected_labels();
            return std::find(labels.begin(), labels.end(), label) == labels.end();
        });
    };
    {
        RawPage cut(s, "ask");
        ASSERT_TRUE(cut.open());
        cut.invoke("plugin:app|version");
        cut.vanish();
    }
    ASSERT_TRUE(gone("ask"));
    program_shows_ask();
    s.clock->advance(30'000 - 1);  // the time a cut-off page has to come back
    program_shows_ask();
    EXPECT_EQ(openings.load(), 0) << "its page may still come back";
    s.clock->advance(1);
    program_shows_ask();
    EXPECT_EQ(openings.load(), 1) << "its page did not come back";

    // A page whose tab was closed said so: nothing to wait for.
    {
        RawPage closed(s, "popup");
        ASSERT_TRUE(closed.open());
        closed.invoke("plugin:app|version");
        closed.close_cleanly();
    }
    ASSERT_TRUE(gone("popup"));
    ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { EXPECT_TRUE(s.app.get_window("popup")->show()); }));
    EXPECT_EQ(openings.load(), 2);

    // A person's request opens at once; the page coming back meanwhile joins
    // the pages the opened one replaces.
    {
        RawPage cut(s, "quick");
        ASSERT_TRUE(cut.open());
        cut.invoke("plugin:app|version");
        cut.vanish();
    }
    ASSERT_TRUE(gone("quick"));
    EXPECT_TRUE(s.app.open_window_page("quick"));
    EXPECT_EQ(openings.load(), 3);
    RawPage back(s, "quick", true);
    ASSERT_TRUE(back.open());
    back.invoke("plugin:app|version");
    RawPage fresh(s, "quick");
    ASSERT_TRUE(fresh.open());
    fresh.invoke("plugin:app|version");
    auto told = back.next();
    ASSERT_TRUE(told);
    EXPECT_EQ((*told)["t"], "replaced");
}

// What the person closes stays closed. A window the program shows whose last
// page the person closed (its tab said goodbye), or whose page was cut and
// did not come back (the browser closed or went), is not opened again by the
// program's own surfacing, which would put a browser over the person's work:
// the application hears of it once, and only a person's request opens it
// again. A page of it coming back ends that; a window the program hid before
// its page closed opens afresh when shown again.
TEST(ShellPages, WhatThePersonClosesStaysClosed) {
    Served s;
    std::mutex mu;
    std::vector<std::string> opened;
    std::vector<std::string> put_away;
    s.app.set_page_opener(
        [&](const std::string& label, const std::string&, AppHandle::PageOpenerEnded) -> Result<void> {
            std::lock_guard lk(mu);
            opened.push_back(label);
            return {};
        });
    s.app.on_window_put_away([&](const AppHandle& app, const std::string& label) {
        EXPECT_TRUE(app.is_main_thread());
        std::lock_guard lk(mu);
        put_away.push_back(label);
    });
    auto openings = [&](const std::string& label) {
        std::lock_guard lk(mu);
        return std::count(opened.begin(), opened.end(), label);
    };
    auto told = [&] {
        std::lock_guard lk(mu);
        return put_away;
    };
    auto program_shows = [&](const char* label) {
        ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { EXPECT_TRUE(s.app.get_window(label)->show()); }));
    };
    auto program_hides = [&](const char* label) {
        ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { EXPECT_TRUE(s.app.get_window(label)->hide()); }));
    };
    auto gone = [&](const char* label) {
        return test::eventually([&] {
            auto labels = s.app.connected_labels();
            return std::find(labels.begin(), labels.end(), label) == labels.end();
        });
    };
    // The program shows the window; its page opens and connects.
    auto shown_with_page = [&](const char* label) {
        program_shows(label);
        EXPECT_EQ(openings(label), 1);
        auto page = std::make_unique<RawPage>(s, label);
        EXPECT_TRUE(page->open());
        page->invoke("plugin:app|version");
        return page;
    };

    // The person closes the question's tab while it is shown.
    shown_with_page("ask")->close_cleanly();
    ASSERT_TRUE(gone("ask"));
    for (int i = 0; i < 3; ++i) {
        program_shows("ask");
        s.clock->advance(60'000);
    }
    EXPECT_EQ(openings("ask"), 1) << "nothing opened over the person's work";
    EXPECT_TRUE(test::eventually([&] { return told() == std::vector<std::string>{"ask"}; }));

    // The browser closes, or goes, while the popup is shown: its page is
    // waited for, then left to the person.
    shown_with_page("popup")->vanish();
    ASSERT_TRUE(gone("popup"));
    program_shows("popup");
    s.clock->advance(30'000);
    for (int i = 0; i < 3; ++i) {
        program_shows("popup");
        s.clock->advance(60'000);
    }
    EXPECT_EQ(openings("popup"), 1) << "no browser started over the person's work";
    EXPECT_TRUE(test::eventually([&] { return told() == std::vector<std::string>{"ask", "popup"}; }));

    // The person asks for each: it opens, and once its page is back the
    // program's surfacing asks that page forward, opening nothing.
    for (const char* label : {"ask", "popup"}) {
        SCOPED_TRACE(label);
        EXPECT_TRUE(s.app.open_window_page(label));
        EXPECT_EQ(openings(label), 2);
        RawPage back(s, label);
        ASSERT_TRUE(back.open());
        back.invoke("plugin:app|version");
        program_shows(label);
        auto asked = back.next();
        ASSERT_TRUE(asked);
        EXPECT_EQ((*asked)["t"], "surface");
        EXPECT_EQ(openings(label), 2);
    }

    // A window the program hid first: what the person closes then holds back
    // nothing, and the next showing opens it afresh.
    auto quick = shown_with_page("quick");
    program_hides("quick");
    quick->close_cleanly();
    ASSERT_TRUE(gone("quick"));
    program_shows("quick");
    EXPECT_EQ(openings("quick"), 2);
    EXPECT_EQ(told(), (std::vector<std::string>{"ask", "popup"}));
}

// A prompt that arrives while the person works in another program's window
// opens nothing over it, since the browser would come up with the keyboard:
// it waits for the person, whose own request (its toast's click) opens it.
// Where the desktop says no window is active, cannot say, or one of ours has
// the focus, the prompt's window opens as it comes.
TEST(ShellPages, APromptArrivingWhileAnotherProgramIsActiveWaitsForThePerson) {
    using platform::ActiveWindow;
    struct Desktop final : platform::DesktopFocus {
        explicit Desktop(ActiveWindow a) : answer(a) {}
        ActiveWindow answer;
        ActiveWindow active_window() override { return answer; }
    };
    struct Case {
        const char* what;
        std::optional<ActiveWindow> desktop;  // none: it cannot be asked
        bool popup_in_front;
        int opened;  // by the program's own showings
    } cases[] = {
        {"another program's window is active", ActiveWindow::some, false, 0},
        {"no window is active", ActiveWindow::none, false, 1},
        {"the desktop does not say", ActiveWindow::unknown, false, 1},
        {"the desktop cannot be asked", std::nullopt, false, 1},
        {"the popup is in front", ActiveWindow::some, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture logs;
        Served s;
        std::atomic<int> openings{0};
        s.app.set_page_opener([&](const std::string& label, const std::string&, AppHandle::PageOpenerEnded) {
            if (label == "ask") ++openings;
            return Result<void>{};
        });
        if (c.desktop) s.app.manage(std::shared_ptr<platform::DesktopFocus>(std::make_shared<Desktop>(*c.desktop)));
        std::unique_ptr<PageSocket> popup;
        if (c.popup_in_front) {
            popup = std::make_unique<PageSocket>(s.port, PageSocket::offer(s.token("popup")), s.origin);
            ASSERT_TRUE(popup->open());
            report(*popup, true, true);
        }
        // The prompt arrives, and is shown again while it waits.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { EXPECT_TRUE(app::show_ask_window(s.app)); }));
        EXPECT_EQ(openings.load(), c.opened);
        const auto lines = logs.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.find("another program's window is active: the ask window waits "
                                                  "for the person") != std::string::npos;
                                }),
                  c.opened == 0 ? 1 : 0)
            << "told once, not at every showing";
        // The person clicks its toast.
        ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { EXPECT_TRUE(app::bring_up_ask_window(s.app)); }));
        EXPECT_EQ(openings.load(), 1);
    }
}

// A page may not hide its own browser tab, and asking to says nothing of
// whether the program still shows its window: closed afterwards, the window
// is left to the person.
TEST(ShellPages, APageAskingToHideLeavesItsWindowShown) {
    Served s;
    std::atomic<int> openings{0};
    s.app.set_page_opener([&](const std::string&, const std::string&, AppHandle::PageOpenerEnded) -> Result<void> {
        ++openings;
        return {};
    });
    ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { EXPECT_TRUE(s.app.get_window("ask")->show()); }));
    EXPECT_EQ(openings.load(), 1);
    {
        RawPage page(s, "ask");
        ASSERT_TRUE(page.open());
        EXPECT_EQ(page.invoke("plugin:window|hide", {{"label", "ask"}})["ok"], true);
        page.close_cleanly();
    }
    ASSERT_TRUE(test::eventually([&] { return s.app.connected_labels().empty(); }));
    ASSERT_TRUE(s.app.run_on_main_thread_sync([&] { EXPECT_TRUE(s.app.get_window("ask")->show()); }));
    EXPECT_EQ(openings.load(), 1);
}

// The program's end is said to every page before its connection closes, so
// a page can tell it from a connection that merely dropped.
TEST(ShellPages, PagesHearThatTheProgramEnds) {
    auto s = std::make_unique<Served>();
    RawPage popup(*s, "popup");
    RawPage ask(*s, "ask");
    ASSERT_TRUE(popup.open() && ask.open());
    popup.invoke("plugin:app|version");
    ask.invoke("plugin:app|version");
    auto ending = std::async(std::launch::async, [&] { s.reset(); });
    for (auto* page : {&popup, &ask}) {
        auto said = page->next();
        ASSERT_TRUE(said);
        EXPECT_EQ(*said, (json::Value{{"t", "quit"}}));
        EXPECT_FALSE(page->listen_for(5s)) << "the connection ends after it";
    }
    ending.get();
}

// The silence limit a test may shorten, read from the environment once.
TEST(ShellPages, PageSilenceFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::chrono::milliseconds> limit;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"1500", 1500ms},
        {"1000", 1000ms},
        {"60000", 60000ms},
        {"999", std::nullopt},
        {"60001", std::nullopt},
        {"1500ms", std::nullopt},
        {"+1500", std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        Environment env;
        if (c.value) env.set(std::string(kPageSilenceEnv), *c.value);
        EXPECT_EQ(page_silence_in(env), c.limit);
    }
}
