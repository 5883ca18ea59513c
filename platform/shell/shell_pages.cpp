// What pages reach over the loopback server: commands sent over a page's
// WebSocket (the application's own, forwarded to its invoke handler, and the
// shell's built-in window, event and app commands), the start page, the tray
// forms and the embedded assets.
#include <algorithm>

#include "core/common/log.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/shell_core.hpp"

namespace tallyhand::platform::detail {

// ------------------------------------------------------------------- pages --

std::string ShellCore::start_url() const {
    if (!server) return {};
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/#" + secret;
}

std::string ShellCore::window_token(const std::string& label) {
    std::lock_guard lk(tokens_mu_);
    auto it = window_tokens_.find(label);
    if (it != window_tokens_.end()) return it->second;
    std::string random = random_secret();
    if (random.empty()) return {};
    // The label in front only tells the page which window it is; the server
    // looks the whole token up and never reads the label out of it.
    std::string token = label + "." + random;
    window_tokens_.emplace(label, token);
    return token;
}

void ShellCore::add_start_action(std::string text, std::function<void(const AppHandle&)> run) {
    std::lock_guard lk(tokens_mu_);
    start_actions_.emplace_back(std::move(text), std::move(run));
}

std::vector<std::string> ShellCore::connected_labels() {
    std::lock_guard lk(conn_mu_);
    std::vector<std::string> out;
    for (const auto& [id, c] : conns_)
        if (!c.start_page && std::find(out.begin(), out.end(), c.label) == out.end()) out.push_back(c.label);
    return out;
}

bool ShellCore::label_connected(std::string_view label) {
    std::lock_guard lk(conn_mu_);
    for (const auto& [id, c] : conns_)
        if (!c.start_page && c.label == label) return true;
    return false;
}

std::optional<SocketGrant> ShellCore::accept_socket(std::string_view token) {
    if (same_secret(token, secret)) return SocketGrant{{}, true};
    std::string label;
    {
        std::lock_guard lk(tokens_mu_);
        auto dot = token.find('.');
        if (dot == std::string_view::npos) return std::nullopt;
        auto it = window_tokens_.find(token.substr(0, dot));
        if (it == window_tokens_.end() || !same_secret(token, it->second)) return std::nullopt;
        label = it->first;
    }
    std::lock_guard lk(model_mu);
    if (!model.by_label.count(label)) return std::nullopt;
    return SocketGrant{std::move(label), false};
}

void ShellCore::socket_opened(std::uint64_t id, SocketGrant grant) {
    log::debug(kShellTarget, "page connected", {{"label", grant.start_page ? "(start page)" : grant.label}});
    std::lock_guard lk(conn_mu_);
    conns_[id] = Connection{std::move(grant.label), grant.start_page, {}};
}

void ShellCore::socket_closed(std::uint64_t id) {
    std::lock_guard lk(conn_mu_);
    conns_.erase(id);
}

void ShellCore::reply(std::uint64_t conn, std::uint64_t call, bool ok, const std::string& text) {
    if (!server) return;
    std::string msg = "{\"t\":\"result\",\"id\":" + std::to_string(call);
    if (ok) msg += ",\"ok\":true,\"value\":" + text + "}";
    else msg += ",\"ok\":false,\"error\":" + json::compact(json::Value(text)) + "}";
    server->send(conn, msg);
}

void ShellCore::reply_value(std::uint64_t conn, std::uint64_t call, const json::Value& value) {
    auto text = json_text(value);
    if (text) reply(conn, call, true, *text);
    else reply(conn, call, false, text.error());
}

namespace {
bool valid_event_name(std::string_view s) {
    if (s.empty() || s.size() > 256) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}
}  // namespace

void ShellCore::socket_message(std::uint64_t id, std::string text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
        log::debug(kShellTarget, "ignored a page message that is not a JSON object");
        return;
    }
    const json::Value& msg = *parsed;
    auto t = msg.find("t");
    auto call_it = msg.find("id");
    auto cmd_it = msg.find("cmd");
    if (t == msg.end() || *t != "invoke" || call_it == msg.end() || !call_it->is_number_unsigned()) return;
    std::uint64_t call = call_it->get<std::uint64_t>();
    if (cmd_it == msg.end() || !cmd_it->is_string()) {
        reply(id, call, false, "A command needs a name.");
        return;
    }
    std::string cmd = cmd_it->get<std::string>();
    json::Value args = json::Value::object();
    if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
        if (!a->is_object()) {
            reply(id, call, false, "The arguments of " + cmd + " must be a JSON object.");
            return;
        }
        args = *a;
    }
    std::string label;
    bool start_page = false;
    {
        std::lock_guard lk(conn_mu_);
        auto c = conns_.find(id);
        if (c == conns_.end()) return;
        label = c->second.label;
        start_page = c->second.start_page;
    }
    if (start_page) {
        handle_start_page(id, call, cmd, args);
        return;
    }
    if (cmd.starts_with("plugin:")) {
        handle_plugin(id, call, label, cmd, args);
        return;
    }
    if (!app_command_allowed(ctx.app_commands, label, cmd)) {
        log::warn(kShellTarget, "refused a command that this window may not call", {{"label", label}, {"command", cmd}});
        reply(id, call, false, not_allowed_text(cmd));
        return;
    }
    std::weak_ptr<ShellCore> weak = weak_from_this();
    Responder responder([weak, id, call](bool ok, std::string text) {
        if (auto core = weak.lock()) core->reply(id, call, ok, text);
    });
    auto r = post([weak, cmd, args = std::move(args), label, responder]() mutable {
        auto core = weak.lock();
        if (!core) return;
        InvokeCall c{cmd, std::move(args), label, responder};
        bool handled = core->invoke_handler && core->invoke_handler(core->handle(), c);
        if (!handled) responder.reject(not_found_text(cmd));
    });
    if (!r) responder.reject(r.error());
}

void ShellCore::handle_plugin(std::uint64_t conn, std::uint64_t call, const std::string& label, const std::string& cmd,
                              const json::Value& args) {
    if (!ctx.acl.allows(cmd, label, true)) {
        log::warn(kShellTarget, "refused a shell command that this window may not call", {{"label", label}, {"command", cmd}});
        reply(conn, call, false, not_allowed_text(cmd));
        return;
    }
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto bad_arg = [&](const char* key, const char* kind) {
        reply(conn, call, false,
              "The argument " + std::string(key) + " of " + cmd + " must be " + std::string(kind) + ".");
    };
    if (cmd == "plugin:event|listen") {
        auto event = text_arg("event");
        auto h = args.find("handler");
        if (!event || !valid_event_name(*event)) return bad_arg("event", "a valid event name");
        if (h == args.end() || !h->is_number_unsigned()) return bad_arg("handler", "a whole number");
        std::uint64_t hid = h->get<std::uint64_t>();
        {
            std::lock_guard lk(conn_mu_);
            auto c = conns_.find(conn);
            if (c == conns_.end()) return;
            if (c->second.listeners.size() >= 4096) {
                reply(conn, call, false, "This page listens to too many events.");
                return;
            }
            c->second.listeners[hid] = *event;
        }
        reply_value(conn, call, hid);
        return;
    }
    if (cmd == "plugin:event|unlisten") {
        auto h = args.find("eventId");
        if (h == args.end() || !h->is_number_unsigned()) return bad_arg("eventId", "a whole number");
        {
            std::lock_guard lk(conn_mu_);
            auto c = conns_.find(conn);
            if (c != conns_.end()) c->second.listeners.erase(h->get<std::uint64_t>());
        }
        reply_value(conn, call, nullptr);
        return;
    }
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
        auto event = text_arg("event");
        if (!event || !valid_event_name(*event)) return bad_arg("event", "a valid event name");
        json::Value payload = args.contains("payload") ? args.at("payload") : json::Value();
        Result<void> r;
        if (cmd == "plugin:event|emit") {
            r = emit_all(*event, json_text(payload));
        } else {
            std::optional<std::string> target = text_arg("target");
            if (auto t = args.find("target"); t != args.end() && t->is_object() && t->contains("label") &&
                                              t->at("label").is_string())
                target = t->at("label").get<std::string>();
            if (!target) return bad_arg("target", "a window label");
            r = emit_label(*target, *event, json_text(payload));
        }
        if (r) reply_value(conn, call, nullptr);
        else reply(conn, call, false, r.error());
        return;
    }
    if (cmd.starts_with("plugin:app|")) {
        std::string_view name = std::string_view(cmd).substr(11);
        if (name == "name") return reply_value(conn, call, ctx.product_name);
        if (name == "version") return reply_value(conn, call, ctx.version);
        if (name == "identifier") return reply_value(conn, call, ctx.identifier);
        if (name == "shell_version") return reply_value(conn, call, "1.0.0");
        if (name == "bundle_type") return reply_value(conn, call, nullptr);
        if (name == "supports_multiple_windows") return reply_value(conn, call, true);
        return reply(conn, call, false, not_found_text(cmd));
    }
    if (cmd.starts_with("plugin:window|")) {
        std::weak_ptr<ShellCore> weak = weak_from_this();
        Responder responder([weak, conn, call](bool ok, std::string text) {
            if (auto core = weak.lock()) core->reply(conn, call, ok, text);
        });
        auto r = post([weak, label, cmd, args, responder] {
            if (auto core = weak.lock()) core->handle_window_command(label, cmd, args, responder);
        });
        if (!r) responder.reject(r.error());
        return;
    }
    reply(conn, call, false, not_found_text(cmd));
}

namespace {
json::Value monitor_json(const Monitor& m) {
    return {{"name", m.name},
            {"size", {{"width", m.size.width}, {"height", m.size.height}}},
            {"position", {{"x", m.position.x}, {"y", m.position.y}}},
            {"workArea",
             {{"position", {{"x", m.work_area.x}, {"y", m.work_area.y}}},
              {"size", {{"width", m.work_area.width}, {"height", m.work_area.height}}}}},
            {"scaleFactor", m.scale_factor}};
}
json::Value opt_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : json::Value(); }
}  // namespace

void ShellCore::handle_window_command(const std::string& caller, const std::string& cmd, const json::Value& args,
                                      const Responder& responder) {
    std::string_view name = std::string_view(cmd).substr(std::string_view("plugin:window|").size());
    AppHandle app = handle();
    auto done = [&](auto result, auto to_json) {
        if (result) responder.resolve(to_json(*result));
        else responder.reject(result.error());
    };
    auto ident = [](auto v) { return json::Value(v); };
    auto size_json = [](PhysicalSize s) { return json::Value{{"width", s.width}, {"height", s.height}}; };
    auto pos_json = [](PhysicalPosition p) { return json::Value{{"x", p.x}, {"y", p.y}}; };

    // Commands about the screens need no window.
    if (name == "primary_monitor") return done(app.primary_monitor(), opt_monitor_json);
    if (name == "available_monitors")
        return done(app.available_monitors(), [](const std::vector<Monitor>& ms) {
            json::Value a = json::Value::array();
            for (const auto& m : ms) a.push_back(monitor_json(m));
            return a;
        });
    if (name == "cursor_position")
        return done(app.cursor_position(), [](PhysicalPoint p) { return json::Value{{"x", p.x}, {"y", p.y}}; });
    if (name == "monitor_from_point") {
        auto x = args.find("x");
        auto y = args.find("y");
        if (x == args.end() || y == args.end() || !x->is_number() || !y->is_number())
            return responder.reject("The arguments x and y of " + cmd + " must be numbers.");
        return done(app.monitor_from_point(x->get<double>(), y->get<double>()), opt_monitor_json);
    }
    if (name == "get_all_windows") {
        json::Value a = json::Value::array();
        for (const auto& w : app.windows()) a.push_back(w.label());
        return responder.resolve(a);
    }

    std::string label = caller;
    if (auto l = args.find("label"); l != args.end() && l->is_string()) label = l->get<std::string>();
    auto win = app.get_window(label);
    if (!win) return responder.reject("The window " + label + " does not exist.");
    const Window& w = *win;
    auto unit = [](Unit) { return json::Value(); };
    auto as_unit = [](Result<void> r) -> Result<Unit> {
        if (!r) return err(r.error());
        return Unit{};
    };
    WindowConfig cfg;
    {
        std::lock_guard lk(model_mu);
        auto it = model.windows.find(w.native_handle());
        if (it != model.windows.end()) cfg = it->second.config;
    }
    if (name == "hide") return done(as_unit(w.hide()), unit);
    if (name == "start_dragging") return responder.resolve(nullptr);  // the browser moves nothing
    if (name == "internal_toggle_maximize") return done(as_unit(w.toggle_maximize()), unit);
    if (name == "is_visible") return done(w.is_visible(), ident);
    if (name == "is_focused") return done(w.is_focused(), ident);
    if (name == "is_minimized") return done(w.is_minimized(), ident);
    if (name == "is_maximized") return done(w.is_maximized(), ident);
    if (name == "is_always_on_top") return done(w.is_always_on_top(), ident);
    if (name == "inner_size") return done(w.inner_size(), size_json);
    if (name == "outer_size") return done(w.outer_size(), size_json);
    if (name == "inner_position") return done(w.inner_position(), pos_json);
    if (name == "outer_position") return done(w.outer_position(), pos_json);
    if (name == "scale_factor") return done(w.scale_factor(), ident);
    if (name == "title") return done(w.title(), ident);
    if (name == "current_monitor") return done(w.current_monitor(), opt_monitor_json);
    if (name == "is_closable") return responder.resolve(cfg.closable);
    if (name == "is_decorated") return responder.resolve(cfg.decorations);
    if (name == "is_maximizable") return responder.resolve(cfg.maximizable);
    if (name == "is_minimizable") return responder.resolve(cfg.minimizable);
    if (name == "is_resizable") return responder.resolve(cfg.resizable);
    if (name == "is_enabled") return responder.resolve(true);
    if (name == "is_fullscreen") return responder.resolve(false);
    responder.reject(not_found_text(cmd));
}

// ------------------------------------------------------------ HTTP answers --

namespace {

std::string url_escape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool plain_label(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

HttpReply text_reply(unsigned status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Like url_escape, but keeps the folder separators of a page's path.
std::string url_escape_path(std::string_view s) {
    std::string out;
    for (std::size_t start = 0;;) {
        auto slash = s.find('/', start);
        out += url_escape(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

}  // namespace

std::string ShellCore::window_href(const std::string& label, const std::string& url) {
    bool page = false;
    for (const auto& a : ctx.assets) page = page || a.path == "/" + url;
    if (!page || !plain_label(label)) return {};
    std::string token = window_token(label);
    if (token.empty()) return {};
    return "/" + url_escape_path(url) + "#" + token;
}

json::Value ShellCore::main_page_link() {
    if (ctx.main_window.empty()) return nullptr;
    std::string url;
    {
        std::lock_guard lk(model_mu);
        auto it = model.by_label.find(ctx.main_window);
        if (it == model.by_label.end()) return nullptr;
        url = model.windows.at(it->second).config.url;
    }
    std::string href = window_href(ctx.main_window, url);
    return href.empty() ? json::Value() : json::Value(href);
}

json::Value ShellCore::start_page_view() {
    json::Value windows = json::Value::array();
    json::Value trays = json::Value::array();
    struct Row {
        std::string label, url;
        bool visible, focused;
    };
    std::vector<Row> rows;
    {
        std::lock_guard lk(model_mu);
        for (const auto& [label, id] : model.by_label) {
            const auto& w = model.windows.at(id);
            rows.push_back({label, w.config.url, w.visible, w.focused});
        }
        for (const auto& [id, t] : model.trays) {
            json::Value menu = json::Value::array();
            for (const auto& m : t.config.menu) menu.push_back({{"id", m.id}, {"text", m.text}, {"enabled", m.enabled}});
            trays.push_back({{"id", id}, {"tooltip", t.config.tooltip}, {"menu", std::move(menu)}});
        }
    }
    for (const auto& r : rows) {
        std::string href = window_href(r.label, r.url);
        windows.push_back({{"label", r.label},
                           {"visible", r.visible},
                           {"focused", r.focused},
                           {"open", label_connected(r.label)},
                           {"href", href.empty() ? json::Value() : json::Value(href)}});
    }
    json::Value actions = json::Value::array();
    {
        std::lock_guard lk(tokens_mu_);
        for (const auto& [text, run] : start_actions_) actions.push_back(text);
    }
    return {{"name", ctx.product_name}, {"windows", std::move(windows)}, {"trays", std::move(trays)},
            {"actions", std::move(actions)}};
}

// The start page acts as the user at the desktop: tray clicks, menu items and
// the application's own start-page buttons. Nothing else is reachable from it.
void ShellCore::handle_start_page(std::uint64_t conn, std::uint64_t call, const std::string& cmd,
                                  const json::Value& args) {
    auto text_arg = [&](const char* key) {
        auto it = args.find(key);
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (cmd == "start|view") return reply_value(conn, call, start_page_view());
    if (cmd == "start|main") return reply_value(conn, call, json::Value{{"href", main_page_link()}});
    std::weak_ptr<ShellCore> weak = weak_from_this();
    Responder responder([weak, conn, call](bool ok, std::string text) {
        if (auto core = weak.lock()) core->reply(conn, call, ok, text);
    });
    std::function<Result<void>()> act;
    if (cmd == "start|tray_click") {
        act = [this, tray = text_arg("tray")] { return ModelDriver(handle()).click_tray(tray); };
    } else if (cmd == "start|tray_menu") {
        act = [this, tray = text_arg("tray"), item = text_arg("item")] {
            return ModelDriver(handle()).choose_menu_item(tray, item);
        };
    } else if (cmd == "start|action") {
        auto it = args.find("index");
        std::function<void(const AppHandle&)> run;
        if (it != args.end() && it->is_number_unsigned()) {
            std::lock_guard lk(tokens_mu_);
            auto i = it->get<std::uint64_t>();
            if (i < start_actions_.size()) run = start_actions_[i].second;
        }
        if (!run) return reply(conn, call, false, "There is no such button on the start page.");
        act = [this, run] {
            run(handle());
            return Result<void>{};
        };
    } else {
        return reply(conn, call, false, not_found_text(cmd));
    }
    // On the main thread, as a click on the desktop would be.
    auto r = post([weak, act = std::move(act), responder] {
        auto alive = weak.lock();
        if (!alive) return;
        auto done = act();
        if (done) responder.resolve(nullptr);
        else responder.reject(done.error());
    });
    if (!r) responder.reject(r.error());
}

HttpReply ShellCore::serve_asset(const HttpRequestInfo& req) {
    const EmbeddedAsset* found = nullptr;
    for (const auto& a : ctx.assets)
        if (a.path == req.path) found = &a;
    if (!found) return text_reply(404, "Not found.");
    auto body = decompress_asset(*found);
    if (!body) {
        log::error(kShellTarget, "an embedded asset could not be decompressed", {{"path", req.path}, {"error", body.error()}});
        return text_reply(500, "This page is damaged.");
    }
    HttpReply r;
    r.content_type = std::string(content_type_for(req.path));
    r.body = std::move(*body);
    if (req.path.ends_with(".html")) {
        // The page learns that it runs in the shell from a script that runs
        // before its modules; which window it is comes from its token.
        std::string page = req.path.substr(1);
        bool window_page = false;
        {
            std::lock_guard lk(model_mu);
            for (const auto& [l, id] : model.by_label) window_page = window_page || model.windows.at(id).config.url == page;
        }
        if (window_page) {
            std::string tag = "<script src=\"/__tallyhand/shell.js\"></script>";
            auto head = r.body.find("<head");
            std::size_t at = head == std::string::npos ? std::string::npos : r.body.find('>', head);
            if (at == std::string::npos) r.body.insert(0, tag);
            else r.body.insert(at + 1, tag);
        }
    }
    return r;
}

HttpReply ShellCore::handle_http(const HttpRequestInfo& req) {
    // Fixed texts that hold nothing secret: the secret reaches their scripts
    // in the address's fragment only.
    struct Fixed {
        std::string_view path;
        const char* type;
        const char* body;
    };
    static const Fixed fixed[] = {
        {"/", "text/html; charset=utf-8", kMainPageHtml},
        {"/__tallyhand/main.js", "text/javascript; charset=utf-8", kMainPageScript},
        {kStartPagePath, "text/html; charset=utf-8", kStartPageHtml},
        {"/__tallyhand/start.js", "text/javascript; charset=utf-8", kStartPageScript},
    };
    for (const auto& f : fixed) {
        if (req.path != f.path) continue;
        HttpReply r;
        r.content_type = f.type;
        r.body = f.body;
        return r;
    }
    if (req.path == "/__tallyhand/shell.js") {
        HttpReply r;
        r.content_type = "text/javascript; charset=utf-8";
        r.body = "globalThis.__TALLYHAND_SHELL__ = Object.freeze({ socket: \"" + std::string(kSocketPath) + "\" });\n";
        return r;
    }
    return serve_asset(req);
}

}  // namespace tallyhand::platform::detail
