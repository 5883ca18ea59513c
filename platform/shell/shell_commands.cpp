// The shell's own page commands: the event, app and window groups as one
// table of rows, and their dispatch. A row says whether the command acts on a
// window and whether it runs on the main thread; the grants of the
// application's capabilities are bound to the rows when the shell is built.
#include "platform/shell/shell_commands.hpp"

#include <algorithm>

#include "core/common/log.hpp"
#include "platform/shell/shell_core.hpp"

namespace tallyhand::platform {

// A matching denied entry wins over any number of allowed ones, and no match at all means refusal.
// An entry's local flag must equal the caller's, so a grant for local pages does not cover others,
// nor the reverse. Only the window patterns are compared here, not webviews or scope.
bool ShellCommandGrant::allows(std::string_view label, bool local_page) const {
    auto matches = [&](const AclEntry& e) {
        return e.local == local_page && std::any_of(e.windows.begin(), e.windows.end(),
                                                    [&](const std::string& pat) { return label_matches(pat, label); });
    };
    if (std::any_of(denied.begin(), denied.end(), matches)) return false;
    return std::any_of(allowed.begin(), allowed.end(), matches);
}

// Makes one grant for every row, in table order, including rows that no capability mentions. Those
// keep empty lists, and allows() then refuses them.
std::vector<ShellCommandGrant> shell_command_grants(const ResolvedAcl& acl) {
    std::vector<ShellCommandGrant> out;
    for (const auto& row : detail::ShellCore::command_rows()) {
        ShellCommandGrant g;
        g.name = std::string(row.name);
        g.needs_window = row.needs_window;
        g.main_thread = row.main_thread;
        // The lookup is by the full key, such as "plugin:window|hide", so a row's name must be
        // spelled exactly as the keys of the resolved table.
        if (auto a = acl.allowed.find(g.name); a != acl.allowed.end()) g.allowed = a->second;
        if (auto d = acl.denied.find(g.name); d != acl.denied.end()) g.denied = d->second;
        out.push_back(std::move(g));
    }
    return out;
}

namespace detail {
namespace {

// Accepts 1 to 256 characters from ASCII letters, digits and "-", "/", ":" and "_". The rows use
// it on names sent by pages; "a/b:c" passes, while "a b" and "a.b" do not.
bool valid_event_name(std::string_view s) {
    if (s.empty() || s.size() > 256) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The key names are what page scripts read, so renaming one changes the answer of every command
// that returns a monitor.
json::Value monitor_json(const Monitor& m) {
    return {{"name", m.name},
            {"size", {{"width", m.size.width}, {"height", m.size.height}}},
            {"position", {{"x", m.position.x}, {"y", m.position.y}}},
            {"workArea",
             {{"position", {{"x", m.work_area.x}, {"y", m.work_area.y}}},
              {"size", {{"width", m.work_area.width}, {"height", m.work_area.height}}}}},
            {"scaleFactor", m.scale_factor}};
}
// No monitor is answered as null, which is a success and not a rejection.
json::Value opt_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : json::Value(); }

// A missing argument and one of the wrong type both give nullopt, so the caller answers both with
// the same message.
std::optional<std::string> text_arg(const ShellCall& c, const char* key) {
    auto it = c.args.find(key);
    if (it == c.args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Returns nothing so that a handler, itself void, can refuse and leave in one statement: return
// bad_arg(...).
void bad_arg(const ShellCall& c, const char* key, const char* kind) {
    c.responder.reject("The argument " + std::string(key) + " of " + c.cmd + " must be " + std::string(kind) + ".");
}

// Answers with a result's value written by `to_json`, or its error.
template <class R, class F>
void done(const ShellCall& c, const R& result, F to_json) {
    if (result)
        c.responder.resolve(to_json(*result));
    else
        c.responder.reject(result.error());
}

// For results whose value converts to JSON by itself, such as a flag, a number or a text.
template <class R>
void done_value(const ShellCall& c, const R& result) {
    done(c, result, [](const auto& v) { return json::Value(v); });
}

// Success carries no value here, so the page receives null.
void done_unit(const ShellCall& c, const Result<void>& r) {
    if (r)
        c.responder.resolve(nullptr);
    else
        c.responder.reject(r.error());
}

json::Value size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }
json::Value pos_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }

using Row = ShellCommandRow;

// A row that answers a fixed value from the application's description.
template <auto Member>
Row app_text(std::string_view name) {
    // The member is a template argument, so the handler captures nothing and reads the context at
    // the time of the call. The two false flags mean that no window is needed and that the main
    // thread is not needed.
    return {name, false, false, [](ShellCore& core, ShellCall& c) { c.responder.resolve(core.ctx.*Member); }};
}

// The application's description: fixed answers.
std::vector<Row> app_rows() {
    return {
        app_text<&AppContext::product_name>("plugin:app|name"),
        app_text<&AppContext::version>("plugin:app|version"),
        app_text<&AppContext::identifier>("plugin:app|identifier"),
        {"plugin:app|shell_version", false, false, [](ShellCore&, ShellCall& c) { c.responder.resolve("1.0.0"); }},
        {"plugin:app|bundle_type", false, false, [](ShellCore&, ShellCall& c) { c.responder.resolve(nullptr); }},
        {"plugin:app|supports_multiple_windows", false, false,
         [](ShellCore&, ShellCall& c) { c.responder.resolve(true); }},
    };
}

// The screens: on the main thread, no window needed.
std::vector<Row> screen_rows() {
    return {
        {"plugin:window|primary_monitor", false, true,
         [](ShellCore& core, ShellCall& c) { done(c, core.handle().primary_monitor(), opt_monitor_json); }},
        {"plugin:window|available_monitors", false, true,
         [](ShellCore& core, ShellCall& c) {
             // An empty list is answered as an empty array because the value starts as an array
             // and not as null.
             done(c, core.handle().available_monitors(), [](const std::vector<Monitor>& ms) {
                 json::Value a = json::Value::array();
                 for (const auto& m : ms) a.push_back(monitor_json(m));
                 return a;
             });
         }},
        {"plugin:window|cursor_position", false, true,
         [](ShellCore& core, ShellCall& c) {
             done(c, core.handle().cursor_position(), [](PhysicalPoint p) {
                 return json::Value{{"x", p.x}, {"y", p.y}};
             });
         }},
        {"plugin:window|monitor_from_point", false, true,
         [](ShellCore& core, ShellCall& c) {
             auto x = c.args.find("x");
             auto y = c.args.find("y");
             // Both are tested before get<double>, which throws on a value that is not a number.
             if (x == c.args.end() || y == c.args.end() || !x->is_number() || !y->is_number())
                 return c.responder.reject("The arguments x and y of " + c.cmd + " must be numbers.");
             done(c, core.handle().monitor_from_point(x->get<double>(), y->get<double>()), opt_monitor_json);
         }},
        {"plugin:window|get_all_windows", false, true,
         [](ShellCore& core, ShellCall& c) {
             // Gives the labels only. windows() is empty after shutdown, so the answer is then an
             // empty array.
             json::Value a = json::Value::array();
             for (const auto& w : core.handle().windows()) a.push_back(w.label());
             c.responder.resolve(a);
         }},
    };
}

// One window: the caller's, or the one "label" names; on the main thread.
std::vector<Row> window_rows() {
    // These handlers use c.window and c.config without testing them. That holds because both flags
    // are true: only run_on_main fills the two in, and it does so only for rows that need a
    // window. A row with needs_window but without main_thread would find c.window empty.
    return {
        {"plugin:window|hide", true, true,
         [](ShellCore& core, ShellCall& c) {
             // No page can put its own tab away, and a page asking to go says
             // nothing of whether the program still shows its window.
             if (core.windows_are_pages) return done_unit(c, Result<void>{});
             // Reached only when windows are not pages; the window is then really hidden in the
             // model.
             done_unit(c, c.window->hide());
         }},
        // The browser moves nothing.
        {"plugin:window|start_dragging", true, true, [](ShellCore&, ShellCall& c) { c.responder.resolve(nullptr); }},
        {"plugin:window|internal_toggle_maximize", true, true,
         [](ShellCore&, ShellCall& c) { done_unit(c, c.window->toggle_maximize()); }},
        {"plugin:window|is_visible", true, true,
         [](ShellCore&, ShellCall& c) { done_value(c, c.window->is_visible()); }},
        {"plugin:window|is_focused", true, true,
         [](ShellCore&, ShellCall& c) { done_value(c, c.window->is_focused()); }},
        {"plugin:window|is_minimized", true, true,
         [](ShellCore&, ShellCall& c) { done_value(c, c.window->is_minimized()); }},
        {"plugin:window|is_maximized", true, true,
         [](ShellCore&, ShellCall& c) { done_value(c, c.window->is_maximized()); }},
        {"plugin:window|is_always_on_top", true, true,
         [](ShellCore&, ShellCall& c) { done_value(c, c.window->is_always_on_top()); }},
        {"plugin:window|inner_size", true, true,
         [](ShellCore&, ShellCall& c) { done(c, c.window->inner_size(), size_json); }},
        {"plugin:window|outer_size", true, true,
         [](ShellCore&, ShellCall& c) { done(c, c.window->outer_size(), size_json); }},
        {"plugin:window|inner_position", true, true,
         [](ShellCore&, ShellCall& c) { done(c, c.window->inner_position(), pos_json); }},
        {"plugin:window|outer_position", true, true,
         [](ShellCore&, ShellCall& c) { done(c, c.window->outer_position(), pos_json); }},
        {"plugin:window|scale_factor", true, true,
         [](ShellCore&, ShellCall& c) { done_value(c, c.window->scale_factor()); }},
        {"plugin:window|title", true, true, [](ShellCore&, ShellCall& c) { done_value(c, c.window->title()); }},
        {"plugin:window|current_monitor", true, true,
         [](ShellCore&, ShellCall& c) { done(c, c.window->current_monitor(), opt_monitor_json); }},
        {"plugin:window|is_closable", true, true,
         [](ShellCore&, ShellCall& c) { c.responder.resolve(c.config.closable); }},
        {"plugin:window|is_decorated", true, true,
         [](ShellCore&, ShellCall& c) { c.responder.resolve(c.config.decorations); }},
        {"plugin:window|is_maximizable", true, true,
         [](ShellCore&, ShellCall& c) { c.responder.resolve(c.config.maximizable); }},
        {"plugin:window|is_minimizable", true, true,
         [](ShellCore&, ShellCall& c) { c.responder.resolve(c.config.minimizable); }},
        {"plugin:window|is_resizable", true, true,
         [](ShellCore&, ShellCall& c) { c.responder.resolve(c.config.resizable); }},
        {"plugin:window|is_enabled", true, true, [](ShellCore&, ShellCall& c) { c.responder.resolve(true); }},
        {"plugin:window|is_fullscreen", true, true, [](ShellCore&, ShellCall& c) { c.responder.resolve(false); }},
    };
}

}  // namespace

// The events: on the socket's thread, about this page's connection, whose
// listeners are the shell's own.
std::vector<ShellCommandRow> ShellCore::event_rows() {
    // A member of the core, unlike the other row lists, because its handlers reach into conns_ and
    // conn_mu_.
    return {
        {"plugin:event|listen", false, false,
         [](ShellCore& core, ShellCall& c) {
             auto event = text_arg(c, "event");
             auto h = c.args.find("handler");
             if (!event || !valid_event_name(*event)) return bad_arg(c, "event", "a valid event name");
             if (h == c.args.end() || !h->is_number_unsigned()) return bad_arg(c, "handler", "a whole number");
             // The page chooses this number. It becomes the key of the listener and is sent back
             // as the answer, and the page later passes it to unlisten as eventId.
             std::uint64_t hid = h->get<std::uint64_t>();
             {
                 std::lock_guard lk(core.conn_mu_);
                 auto conn = core.conns_.find(c.conn);
                 // The connection closed in the meantime, so there is no page left to answer.
                 if (conn == core.conns_.end()) return;
                 if (conn->second.listeners.size() >= 4096)
                     return c.responder.reject("This page listens to too many events.");
                 // Using a number again replaces its event: after 7 for "a" and 7 for "b", the
                 // page listens to "b" only.
                 conn->second.listeners[hid] = *event;
             }
             c.responder.resolve(hid);
         }},
        {"plugin:event|unlisten", false, false,
         [](ShellCore& core, ShellCall& c) {
             auto h = c.args.find("eventId");
             if (h == c.args.end() || !h->is_number_unsigned()) return bad_arg(c, "eventId", "a whole number");
             {
                 std::lock_guard lk(core.conn_mu_);
                 auto conn = core.conns_.find(c.conn);
                 // An unknown id or a closed connection is no error; unlistening twice gives null
                 // both times.
                 if (conn != core.conns_.end()) conn->second.listeners.erase(h->get<std::uint64_t>());
             }
             c.responder.resolve(nullptr);
         }},
        {"plugin:event|emit", false, false,
         [](ShellCore& core, ShellCall& c) {
             auto event = text_arg(c, "event");
             if (!event || !valid_event_name(*event)) return bad_arg(c, "event", "a valid event name");
             // A missing payload is sent as null, so listeners always get valid JSON.
             json::Value payload = c.args.contains("payload") ? c.args.at("payload") : json::Value();
             done_unit(c, core.emit_all(*event, json_text(payload)));
         }},
        {"plugin:event|emit_to", false, false,
         [](ShellCore& core, ShellCall& c) {
             auto event = text_arg(c, "event");
             if (!event || !valid_event_name(*event)) return bad_arg(c, "event", "a valid event name");
             json::Value payload = c.args.contains("payload") ? c.args.at("payload") : json::Value();
             // The target may be a plain label or an object with a "label" text: "main" and
             // {"label": "main"} name the same window. Any other form leaves it empty and is
             // refused below.
             std::optional<std::string> target = text_arg(c, "target");
             if (auto t = c.args.find("target");
                 t != c.args.end() && t->is_object() && t->contains("label") && t->at("label").is_string())
                 target = t->at("label").get<std::string>();
             if (!target) return bad_arg(c, "target", "a window label");
             done_unit(c, core.emit_label(*target, *event, json_text(payload)));
         }},
    };
}

// Built on first use and kept for the life of the program, so references and pointers to rows stay
// valid. The language makes the first call safe from several threads, and nothing changes the
// table afterwards.
const std::vector<ShellCommandRow>& ShellCore::command_rows() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> all;
        for (auto part : {event_rows(), app_rows(), screen_rows(), window_rows()})
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }();
    return rows;
}

// Takes one command from a page through a fixed order: permission, then existence, then the
// handler, either at once or on the main thread. Permission comes first so that a window without a
// grant gets the same refusal whether or not the command exists.
void ShellCore::handle_plugin(std::uint64_t conn, std::uint64_t call, const std::string& label, const std::string& cmd,
                              const json::Value& args) {
    auto found = commands_.find(cmd);
    // A command without a row: refused where no grant names it, else unknown.
    const bool allowed =
        found == commands_.end() ? ctx.acl.allows(cmd, label, true) : found->second.second.allows(label);
    if (!allowed) {
        log::warn(kShellTarget, "refused a shell command that this window may not call",
                  {{"label", label}, {"command", cmd}});
        reply(conn, call, false, not_allowed_text(cmd));
        return;
    }
    // Reached only by a command that a grant names but no row implements.
    if (found == commands_.end()) {
        reply(conn, call, false, not_found_text(cmd));
        return;
    }
    const ShellCommandRow& row = *found->second.first;
    // Answers and queued tasks hold the core weakly, so they do not keep it alive. If it has gone
    // by the time they run, they do nothing.
    std::weak_ptr<ShellCore> weak = weak_from_this();
    ShellCall c{conn,
                label,
                cmd,
                args,
                Responder([weak, conn, call](bool ok, std::string text) {
                    if (auto core = weak.lock()) core->reply(conn, call, ok, text);
                }),
                std::nullopt,
                {}};
    // These rows run on the calling thread before this method returns. The window and config of
    // the call stay empty, so such handlers must not use them.
    if (!row.main_thread) {
        row.handler(*this, c);
        return;
    }
    // Kept apart because the call, with its own responder, is moved into the task on the next
    // line, and a refusal by post must still be answered.
    Responder responder = c.responder;
    // The row is held by reference and so must outlive the task. The lambda is mutable because
    // run_on_main writes the window and config into the call.
    auto r = post([weak, &row, c = std::move(c)]() mutable {
        if (auto core = weak.lock()) core->run_on_main(row, c);
    });
    // When post refuses the task it will not run, so this is the only answer the page gets.
    if (!r) responder.reject(r.error());
}

// Finishes the call on the main thread: picks the target, finds its window, copies its
// configuration and then runs the handler. A page "main" that sends {"label": "side"} acts on
// "side"; without that argument it acts on itself.
void ShellCore::run_on_main(const ShellCommandRow& row, ShellCall& c) {
    if (row.needs_window) {
        std::string target = c.label;
        // A label that is not a text is ignored, and the caller's own window is used.
        if (auto l = c.args.find("label"); l != c.args.end() && l->is_string()) target = l->get<std::string>();
        c.window = handle().get_window(target);
        if (!c.window) return c.responder.reject("The window " + target + " does not exist.");
        // Taken only after get_window has returned, since that method locks model_mu itself. The
        // lock ends with this block, before the handler runs, because handlers call methods that
        // take it again.
        std::lock_guard lk(model_mu);
        auto it = model.windows.find(c.window->native_handle());
        // The window may have gone since the lookup; the config then keeps its default values. A
        // copy is taken so that the handler can read it without the lock.
        if (it != model.windows.end()) c.config = it->second.config;
    }
    row.handler(*this, c);
}

}  // namespace detail
}  // namespace tallyhand::platform
