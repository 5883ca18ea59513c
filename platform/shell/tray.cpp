/*
 * Keeps notification-area icons as entries in the shared model and turns modelled clicks and menu
 * choices into calls of the icon's handlers. A Tray holds just the shell core and an id, so its
 * getters and setters look the entry up again under the model lock through one helper. Creation
 * checks the configuration, inserts the entry and returns such a handle. The driver's calls copy
 * the handler while locked and post it to the core after unlocking.
 */
#include "platform/shell/tray.hpp"

#include "core/common/log.hpp"
#include "platform/shell/log_target.hpp"
#include "platform/shell/shell_core.hpp"

namespace tallyhand::platform {
namespace {

// 32 x 32 pixels at 4 bytes each make 4096 bytes.
constexpr std::size_t kIconBytes = std::size_t(kTrayIconSide) * kTrayIconSide * 4;

Result<void> check_icon(const std::vector<std::uint8_t>& rgba) {
    // Only the length is checked, so an empty picture is refused like any other wrong size.
    if (rgba.size() != kIconBytes)
        return err("A tray icon needs " + std::to_string(kIconBytes) + " bytes of RGBA pixels, not " +
                   std::to_string(rgba.size()) + ".");
    return {};
}

// Runs f on the icon's state while model_mu is held and returns f's own Result type, into which
// the two errors are wrapped as well. The reference given to f is good only under the lock, so f
// copies out what the caller needs.
template <class F>
auto with_tray(const std::shared_ptr<detail::ShellCore>& core, const std::string& id, F f)
    -> decltype(f(std::declval<detail::TrayState&>())) {
    using R = decltype(f(std::declval<detail::TrayState&>()));
    if (!core || core->is_shut()) return R(err("The shell has shut down."));
    std::lock_guard lk(core->model_mu);
    auto it = core->model.trays.find(id);
    if (it == core->model.trays.end()) return R(err("The tray icon " + id + " does not exist."));
    return f(it->second);
}

}  // namespace

Result<void> Tray::set_icon(std::vector<std::uint8_t> rgba) const {
    // Checked before the model is touched, so a picture of the wrong size leaves the old one in
    // place.
    if (auto r = check_icon(rgba); !r) return r;
    auto r = with_tray(core_, id_, [&](detail::TrayState& t) -> Result<void> {
        t.config.rgba = std::move(rgba);
        return {};
    });
    if (r) log::debug(kShellTrayTarget, "tray icon picture changed", {{"id", id_}});
    return r;
}

Result<void> Tray::set_tooltip(std::string text) const {
    bool changed = false;
    auto r = with_tray(core_, id_, [&](detail::TrayState& t) -> Result<void> {
        // Compared before the assignment, so setting the same text again succeeds without a log
        // line. The text is copied, not moved, because the log line still reads it.
        changed = t.config.tooltip != text;
        t.config.tooltip = text;
        return {};
    });
    if (r && changed) log::info(kShellTrayTarget, "tray tooltip changed", {{"id", id_}, {"tooltip", text}});
    return r;
}

Result<std::string> Tray::tooltip() const {
    return with_tray(core_, id_, [](detail::TrayState& t) -> Result<std::string> { return t.config.tooltip; });
}

Result<std::vector<std::uint8_t>> Tray::icon() const {
    return with_tray(core_, id_,
                     [](detail::TrayState& t) -> Result<std::vector<std::uint8_t>> { return t.config.rgba; });
}

Result<std::vector<MenuItem>> Tray::menu() const {
    return with_tray(core_, id_, [](detail::TrayState& t) -> Result<std::vector<MenuItem>> { return t.config.menu; });
}

Result<Tray> AppHandle::create_tray(TrayConfig config) const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    if (config.id.empty()) return err("A tray icon needs an id.");
    if (auto r = check_icon(config.rgba); !r) return err(r.error());
    for (const auto& item : config.menu)
        if (item.id.empty()) return err("Every tray menu item needs an id.");
    // These are taken before config is moved into the model; the log line and the returned handle
    // need them afterwards.
    std::string id = config.id;
    std::string tooltip = config.tooltip;
    std::size_t items = config.menu.size();
    {
        // The duplicate check and the insertion share one lock, so two threads creating the same
        // id cannot both succeed.
        std::lock_guard lk(core_->model_mu);
        // With an empty label here, only an injected failure that names no label applies.
        if (auto r = core_->injected(ShellOp::CreateTray, {}); !r) return err(r.error());
        if (core_->model.trays.count(id)) return err("A tray icon with the id " + id + " already exists.");
        core_->model.trays.emplace(id, detail::TrayState{std::move(config)});
    }
    log::info(kShellTrayTarget, "tray icon created", {{"id", id}, {"tooltip", tooltip}, {"menu_items", items}});
    return core_->make_tray(id);
}

Result<void> ModelDriver::click_tray(std::string_view tray_id, MouseButton button, ButtonState state,
                                     TrayEventKind kind) const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    TrayEventHandler handler;
    TrayIconEvent ev;
    {
        std::lock_guard lk(core_->model_mu);
        auto it = core_->model.trays.find(tray_id);
        if (it == core_->model.trays.end()) return err("The tray icon " + std::string(tray_id) + " does not exist.");
        handler = it->second.config.on_tray_event;
        PhysicalRect r = core_->default_tray_rect_locked();
        ev.kind = kind;
        ev.button = button;
        ev.state = state;
        ev.id = std::string(tray_id);
        // Both flags are false: position and size are in physical pixels.
        ev.rect = TrayRect{double(r.x), double(r.y), false, double(r.width), double(r.height), false};
        // The pointer is put in the icon's middle. For the rectangle 1800, 1050, 24, 24 that is
        // 1812, 1062; dividing by 2.0 keeps the half pixel of an odd side.
        ev.position = {r.x + r.width / 2.0, r.y + r.height / 2.0};
        core_->model.cursor = ev.position;
    }
    log::info(kShellTrayTarget, "tray icon clicked",
              {{"id", std::string(tray_id)},
               {"button", button == MouseButton::Left    ? "left"
                          : button == MouseButton::Right ? "right"
                                                         : "middle"}});
    // An icon without a handler still counts as clicked, and the modelled cursor has moved by
    // then.
    if (!handler) return {};
    // The posted call owns the core and copies of the handler and event, so it needs nothing from
    // this stack frame.
    auto core = core_;
    return core_->post([core, handler, ev] { handler(core->handle(), ev); });
}

Result<void> ModelDriver::choose_menu_item(std::string_view tray_id, std::string_view item_id) const {
    if (!core_ || core_->is_shut()) return err("The shell has shut down.");
    MenuEventHandler handler;
    {
        std::lock_guard lk(core_->model_mu);
        auto it = core_->model.trays.find(tray_id);
        if (it == core_->model.trays.end()) return err("The tray icon " + std::string(tray_id) + " does not exist.");
        const MenuItem* found = nullptr;
        // The loop runs to the end, so if two items share an id the last one is chosen.
        for (const auto& m : it->second.config.menu)
            if (m.id == item_id) found = &m;
        if (!found) return err("The tray menu has no item " + std::string(item_id) + ".");
        if (!found->enabled) return err("The tray menu item " + std::string(item_id) + " is disabled.");
        handler = it->second.config.on_menu_event;
    }
    log::info(kShellTrayTarget, "tray menu item chosen",
              {{"id", std::string(tray_id)}, {"item", std::string(item_id)}});
    if (!handler) return {};
    auto core = core_;
    // item_id is only a view of the caller's text, which may be gone when the posted call runs.
    std::string item(item_id);
    return core_->post([core, handler, item] { handler(core->handle(), item); });
}

}  // namespace tallyhand::platform
