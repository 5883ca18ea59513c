// What pages reach over the loopback server: commands sent over a page's
// WebSocket (the application's own, forwarded to its invoke handler; the
// shell's built-in window, event and app commands go to the command table in
// shell_commands.cpp), the reports of a page's focus and visibility, the main
// and start pages, and the embedded assets.
#include <algorithm>
#include <utility>

#include "core/common/json_deep.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"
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
    log::debug(kShellTarget, grant.resumed ? "page reconnected" : "page connected",
               {{"label", grant.start_page ? "(start page)" : grant.label}});
    const std::string label = grant.label;
    std::vector<std::uint64_t> replaced;
    {
        std::lock_guard surfacing(surface_mu_);
        if (!grant.start_page) {
            cut_off_.erase(label);
            // A page of it is back: whoever opened it wants it.
            put_away_.erase(label);
            auto it = opening_.find(label);
            if (it != opening_.end() && grant.resumed) {
                // An old page coming back is not the page being opened: the
                // new one replaces it too, once it comes.
                it->second.replaces.push_back(id);
            } else {
                if (it != opening_.end()) replaced = std::move(it->second.replaces);
                opening_.erase(label);
                opening_failed_.erase(label);
            }
        }
        std::lock_guard lk(conn_mu_);
        conns_[id] = Connection{std::move(grant.label), grant.start_page, {}};
        // A tab the person has turned back to meanwhile stays.
        std::erase_if(replaced, [&](std::uint64_t old) {
            auto c = conns_.find(old);
            return c == conns_.end() || c->second.focused;
        });
    }
    opening_cv_.notify_all();
    if (replaced.empty()) return;
    log::debug(kShellTarget, "the window's page opened in front; its tabs out of view are told to close",
               {{"label", label}, {"count", replaced.size()}});
    for (auto old : replaced) server->send(old, R"({"t":"replaced"})");
}

void ShellCore::set_page_opener(AppHandle::PageOpener opener) {
    std::lock_guard lk(surface_mu_);
    page_opener_ = std::move(opener);
}

void ShellCore::set_put_away_listener(std::function<void(const AppHandle&, const std::string&)> listener) {
    std::lock_guard lk(surface_mu_);
    put_away_listener_ = std::move(listener);
}

void ShellCore::program_shows(const std::string& label) {
    std::lock_guard lk(surface_mu_);
    shown_.insert(label);
}

void ShellCore::program_hides(const std::string& label) {
    std::lock_guard lk(surface_mu_);
    shown_.erase(label);
    put_away_.erase(label);
    if (auto cut = cut_off_.find(label); cut != cut_off_.end()) cut->second.shown = false;
}

void ShellCore::page_fetched(const std::string& label) {
    std::lock_guard lk(surface_mu_);
    if (auto it = opening_.find(label); it != opening_.end()) it->second.fetched_ms = clock->now_ms();
}

void ShellCore::end_opening(const std::string& label, std::uint64_t serial, const Result<void>& outcome) {
    {
        std::lock_guard surfacing(surface_mu_);
        auto it = opening_.find(label);
        // A page came first, or a later opening took its place.
        if (it == opening_.end() || it->second.serial != serial) return;
        if (outcome) {
            it->second.opener_ended = true;
            it->second.ended_ms = clock->now_ms();
        } else {
            opening_.erase(it);
            opening_failed_.insert_or_assign(label, outcome.error());
        }
    }
    if (!outcome)
        log::warn(kShellTarget, "the browser could not open a window's page",
                  {{"label", label}, {"error", outcome.error()}});
    opening_cv_.notify_all();
}

Result<void> ShellCore::surface(const std::string& label, bool for_person) {
    if (!server) return {};
    SurfacePlan plan = plan_surfacing(label, for_person);
    if (plan.put_away) tell_put_away(label);
    // A page in another tab, or behind other windows, is asked to come
    // forward; browsers let it only as far as they allow.
    for (auto id : plan.forward) server->send(id, R"({"t":"surface"})");
    if (plan.serial == 0) return {};
    return open_page(label, plan.serial);
}

ShellCore::SurfacePlan ShellCore::plan_surfacing(const std::string& label, bool for_person) {
    SurfacePlan plan;
    std::vector<std::uint64_t> replaces;
    std::lock_guard surfacing(surface_mu_);
    {
        std::lock_guard lk(conn_mu_);
        auto [pages, in_front] = pages_of_locked(label);
        // Browsers ignore a page that asks to come forward from a tab out of
        // view, and on X11 count a window's active tab in view even with
        // other windows over it; a new tab is what brings the browser up,
        // since the opener raises it.
        if (for_person && !in_front)
            replaces = std::move(pages);
        else
            plan.forward = std::move(pages);
        if (for_person && in_front)
            log::debug(kShellTarget, "a page of the window is in front: asked forward, none opened",
                       {{"label", label}});
    }
    if (!plan.forward.empty()) return plan;
    if (!page_opener_) {
        log::debug(kShellTarget, "no page of the window is open and none can be opened", {{"label", label}});
        return plan;
    }
    const std::uint64_t now = clock->now_ms();
    if (!for_person && left_alone_locked(label, now, plan.put_away)) return plan;
    if (opening_.count(label)) {
        // The program's own surfacing never makes a second opening: the first
        // may still bring its page, and one the person closed stays closed.
        if (!for_person || opening_may_arrive_locked(label, now)) return plan;
        log::info(kShellTarget, "no page came from the last opening; opening the window's page again",
                  {{"label", label}});
    }
    plan.serial = next_opening_++;
    opening_.insert_or_assign(label, Opening{plan.serial, now, false, 0, 0, std::move(replaces)});
    opening_failed_.erase(label);
    return plan;
}

std::pair<std::vector<std::uint64_t>, bool> ShellCore::pages_of_locked(const std::string& label) const {
    std::vector<std::uint64_t> pages;
    bool in_front = false;
    for (const auto& [id, c] : conns_)
        if (!c.start_page && c.label == label) {
            pages.push_back(id);
            in_front = in_front || c.focused;
        }
    return {std::move(pages), in_front};
}

bool ShellCore::left_alone_locked(const std::string& label, std::uint64_t now, bool& put_away) {
    if (put_away_.count(label)) {
        log::debug(kShellTarget, "the window's pages were closed while it was shown; it waits for the person",
                   {{"label", label}});
        return true;
    }
    auto cut = cut_off_.find(label);
    if (cut == cut_off_.end()) return false;
    if (now - cut->second.at < kPageReturnMs) {
        log::debug(kShellTarget, "the window's page lost its connection a moment ago; waiting for it",
                   {{"label", label}});
        return true;
    }
    const bool shown = cut->second.shown;
    cut_off_.erase(cut);
    if (!shown) return false;
    // It did not come back: its browser was closed, or went. Opening it again
    // would start a browser over the person's work.
    put_away_.insert(label);
    put_away = true;
    return true;
}

bool ShellCore::opening_may_arrive_locked(const std::string& label, std::uint64_t now) const {
    const Opening& o = opening_.at(label);
    // The opener still runs and the browser fetched nothing: it is still
    // starting, however slow the machine.
    if (!o.opener_ended && o.fetched_ms == 0) return now - o.started_ms < kOpenerStuckMs;
    return now - std::max(o.fetched_ms, o.ended_ms) < kOpeningLimitMs;
}

std::string ShellCore::window_page_address(const std::string& label) {
    if (!server) return {};
    std::string url;
    {
        std::lock_guard lk(model_mu);
        auto it = model.by_label.find(label);
        if (it == model.by_label.end()) return {};
        url = model.windows.at(it->second).config.url;
    }
    const std::string href = window_href(label, url);
    if (href.empty()) return {};
    return "http://127.0.0.1:" + std::to_string(server->port()) + href;
}

Result<void> ShellCore::open_page(const std::string& label, std::uint64_t serial) {
    AppHandle::PageOpener opener;
    {
        std::lock_guard lk(surface_mu_);
        opener = page_opener_;
    }
    const std::string address = window_page_address(label);
    // The opener may outlive the shell's handles: it holds the core weakly.
    std::weak_ptr<ShellCore> weak = shared_from_this();
    auto ended = [weak, label, serial](Result<void> outcome) {
        if (auto core = weak.lock()) core->end_opening(label, serial, outcome);
    };
    Result<void> opened = address.empty() ? Result<void>(err("The window " + label + " has no page to open."))
                                          : opener(label, address, ended);
    if (!opened) {
        // The caller hears of it; the next surfacing tries again.
        {
            std::lock_guard surfacing(surface_mu_);
            if (auto it = opening_.find(label); it != opening_.end() && it->second.serial == serial) opening_.erase(it);
        }
        opening_cv_.notify_all();
    }
    return opened;
}

void ShellCore::tell_put_away(const std::string& label) {
    // Pages closing as the program ends put nothing away.
    if (is_shut()) return;
    log::info(kShellTarget, "a window's pages went away while it was shown; it opens again when the person asks",
              {{"label", label}});
    // A page that comes straight back (a reload) put nothing away: the
    // application hears of it only once the grace has passed without one.
    std::weak_ptr<ShellCore> weak = shared_from_this();
    auto waited = spawn_named("tallyhand-put-away", [weak, label] {
        std::this_thread::sleep_for(kPutAwayGraceMs);
        auto core = weak.lock();
        if (!core) return;
        (void)core->post([weak, label] {
            auto c = weak.lock();
            if (!c) return;
            std::function<void(const AppHandle&, const std::string&)> listener;
            {
                std::lock_guard lk(c->surface_mu_);
                if (!c->put_away_.count(label)) return;
                listener = c->put_away_listener_;
            }
            if (listener) listener(c->handle(), label);
        });
    });
    if (!waited) {
        log::warn(kShellTarget, "failed to start the wait before telling of a window put away",
                  {{"label", label}, {"error", waited.error()}});
        return;
    }
    waited->detach();
}

Result<void> ShellCore::page_opening_outcome(const std::string& label, std::chrono::milliseconds limit) {
    std::unique_lock surfacing(surface_mu_);
    opening_cv_.wait_for(surfacing, limit, [&] {
        auto it = opening_.find(label);
        return it == opening_.end() || it->second.opener_ended;
    });
    if (opening_.count(label)) return {};
    if (auto failed = opening_failed_.find(label); failed != opening_failed_.end()) return err(failed->second);
    return {};
}

void ShellCore::socket_closed(std::uint64_t id, bool cleanly) {
    std::string label;
    bool put_away = false;
    {
        std::lock_guard surfacing(surface_mu_);
        std::lock_guard lk(conn_mu_);
        auto c = conns_.find(id);
        if (c == conns_.end()) return;
        if (!c->second.start_page) label = c->second.label;
        conns_.erase(c);
        if (!label.empty()) {
            const bool shown = shown_.count(label) > 0;
            // A page cut off comes back by itself; one its tab closed said
            // goodbye, and with it the window's last page the person put the
            // window away (the tab, or the whole browser).
            if (!cleanly) {
                cut_off_.insert_or_assign(label, Cut{clock->now_ms(), shown});
            } else if (shown && pages_of_locked(label).first.empty()) {
                put_away = put_away_.insert(label).second;
            }
        }
    }
    if (!label.empty() && !cleanly) log::debug(kShellTarget, "a page's connection was cut", {{"label", label}});
    if (put_away) tell_put_away(label);
    // A closed tab shows nothing: the window is hidden unless another of
    // its pages is still in view.
    if (!label.empty()) follow_pages(label);
}

void ShellCore::reply(std::uint64_t conn, std::uint64_t call, bool ok, const std::string& text) {
    if (!server) return;
    std::string msg = "{\"t\":\"result\",\"id\":" + std::to_string(call);
    if (ok)
        msg += ",\"ok\":true,\"value\":" + text + "}";
    else
        msg += ",\"ok\":false,\"error\":" + json::compact(json::Value(text)) + "}";
    server->send(conn, msg);
}

void ShellCore::unreadable(std::uint64_t conn, const std::string& why) {
    if (!server) return;
    json::Value msg = json::Value::object();
    msg["t"] = "result";
    msg["id"] = nullptr;
    msg["ok"] = false;
    msg["error"] = "Tallyhand could not read this message: " + why + ".";
    server->send(conn, json::compact(msg));
}

void ShellCore::reply_value(std::uint64_t conn, std::uint64_t call, const json::Value& value) {
    auto text = json_text(value);
    if (text)
        reply(conn, call, true, *text);
    else
        reply(conn, call, false, text.error());
}

void ShellCore::socket_message(std::uint64_t id, std::string text) {
    // A call whose arguments nest too deep still gets its answer: only the
    // deep part is cut, and refused below. Half a surrogate pair, which
    // JavaScript writes as it stands, costs that character, not the call.
    auto parsed = json::parse_mending_cutting_deep(text);
    if (!parsed || !parsed->is_object()) {
        // Whose call it was cannot be told: the answer names none.
        log::debug(kShellTarget, "a page message that is not a JSON object");
        unreadable(id, parsed ? "it is not a JSON object" : parsed.error());
        return;
    }
    const json::Value& msg = *parsed;
    auto t = msg.find("t");
    if (t != msg.end() && *t == "window_state") {
        page_window_state(id, msg);
        return;
    }
    auto call_it = msg.find("id");
    auto cmd_it = msg.find("cmd");
    if (t == msg.end() || *t != "invoke") return;
    if (call_it == msg.end() || !call_it->is_number_unsigned()) {
        unreadable(id, "a call needs a whole number as its id");
        return;
    }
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
        if (json::holds_discarded(*a)) {
            reply(id, call, false, "invalid args `args` for command `" + cmd + "`: nesting deeper than 512 levels");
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
        log::warn(kShellTarget, "refused a command that this window may not call",
                  {{"label", label}, {"command", cmd}});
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

void ShellCore::page_window_state(std::uint64_t conn, const json::Value& msg) {
    auto v = msg.find("visible");
    auto f = msg.find("focused");
    if (v == msg.end() || f == msg.end() || !v->is_boolean() || !f->is_boolean()) return;
    const bool visible = v->get<bool>();
    const bool focused = visible && f->get<bool>();
    std::string label;
    {
        std::lock_guard lk(conn_mu_);
        auto c = conns_.find(conn);
        if (c == conns_.end() || c->second.start_page) return;
        label = c->second.label;
        c->second.visible = visible;
        c->second.focused = focused;
        // One tab has the focus at a time: a report of it takes it from every
        // other page, which would otherwise keep claiming it until it reports.
        if (focused)
            for (auto& [id, other] : conns_)
                if (id != conn) other.focused = false;
    }
    follow_pages(label);
}

void ShellCore::follow_pages(const std::string& label) {
    bool visible = false;
    bool focused = false;
    {
        std::lock_guard lk(conn_mu_);
        for (const auto& [id, c] : conns_) {
            if (c.start_page || c.label != label) continue;
            visible = visible || c.visible;
            focused = focused || c.focused;
        }
    }
    std::vector<PendingEvent> events;
    {
        std::lock_guard lk(model_mu);
        auto it = model.by_label.find(label);
        if (it == model.by_label.end()) return;
        WindowState& w = model.windows.at(it->second);
        w.visible = visible;
        if (visible) w.shown_once = true;
        if (focused) {
            focus_locked(w.id, events);
        } else if (w.focused) {
            w.focused = false;
            events.push_back({w.id, WindowEvent::focused(false)});
            if (model.foreground == w.id) model.foreground = 0;
        }
    }
    dispatch(std::move(events));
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
            for (const auto& m : t.config.menu)
                menu.push_back({{"id", m.id}, {"text", m.text}, {"enabled", m.enabled}});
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
    return {{"name", ctx.product_name},
            {"windows", std::move(windows)},
            {"trays", std::move(trays)},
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
        if (done)
            responder.resolve(nullptr);
        else
            responder.reject(done.error());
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
        log::error(kShellTarget, "an embedded asset could not be decompressed",
                   {{"path", req.path}, {"error", body.error()}});
        return text_reply(500, "This page is damaged.");
    }
    HttpReply r;
    r.content_type = std::string(content_type_for(req.path));
    r.body = std::move(*body);
    if (req.path.ends_with(".html")) {
        // The page learns that it runs in the shell from a script that runs
        // before its modules; which window it is comes from its token.
        std::string page = req.path.substr(1);
        std::string window_label;
        {
            std::lock_guard lk(model_mu);
            for (const auto& [l, id] : model.by_label)
                if (model.windows.at(id).config.url == page) window_label = l;
        }
        const bool window_page = !window_label.empty();
        // The browser is up and the page on its way.
        if (window_page) page_fetched(window_label);
        if (window_page) {
            std::string tag = "<script src=\"/__tallyhand/shell.js\"></script>";
            auto head = r.body.find("<head");
            std::size_t at = head == std::string::npos ? std::string::npos : r.body.find('>', head);
            if (at == std::string::npos)
                r.body.insert(0, tag);
            else
                r.body.insert(at + 1, tag);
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
        {"/__tallyhand/shell.js", "text/javascript; charset=utf-8", kShellScript},
    };
    for (const auto& f : fixed) {
        if (req.path != f.path) continue;
        HttpReply r;
        r.content_type = f.type;
        r.body = f.body;
        return r;
    }
    return serve_asset(req);
}

}  // namespace tallyhand::platform::detail
