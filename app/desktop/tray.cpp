/*
 * Draws the notification-area icon, words its tooltip and turns clicks on it into showing or
 * hiding the popup. Both ways out of the program withdraw the toasts and end in app.exit(0), but
 * they treat the session snapshot differently: the person's quit marks the shared QuitState and
 * then deletes the snapshot files, while the system's quit runs the stored snapshot writer and
 * leaves them. What QuitState stores is copied out under its mutex and used after the mutex is
 * released.
 */
#include "app/desktop/tray.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "app/data/world.hpp"
#include "app/data/settings.hpp"
#include "app/desktop/windows.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {

using platform::AppHandle;
using platform::TrayIconEvent;

std::vector<std::uint8_t> tray_emblem(Rgb colour) {
    constexpr int side = static_cast<int>(platform::kTrayIconSide);
    std::vector<std::uint8_t> px(std::size_t(side) * side * 4, 0);
    // Pixel centres lie on whole coordinates, so a side of 32 has its middle at 15.5; the radius
    // is then 14, which leaves a margin of about two pixels for the blended edge.
    const double centre = (side - 1) / 2.0;
    const double radius = side / 2.0 - 2;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double d = std::hypot(x - centre, y - centre);
            // One pixel of edge blending keeps the disc from looking jagged.
            const double cover = std::clamp(radius + 0.5 - d, 0.0, 1.0);
            auto* p = &px[(std::size_t(y) * side + x) * 4];
            p[0] = colour.r;
            p[1] = colour.g;
            p[2] = colour.b;
            // With a side of 32 the alpha is 255 up to d = 13.5, 128 at d = 14 and 0 from d = 14.5
            // outwards; the colour bytes are written even where the pixel is transparent.
            p[3] = static_cast<std::uint8_t>(std::lround(cover * 255));
        }
    }
    return px;
}

std::vector<std::uint8_t> initial_tray_icon() { return tray_emblem(kIdleTrayColour); }

std::string tray_tooltip(std::uint32_t needs_you, std::uint32_t working, std::uint32_t waiting, std::uint32_t idle,
                         std::uint32_t dead) {
    const std::pair<std::uint32_t, const char*> parts[] = {
        {needs_you, " needs you"}, {working, " working"}, {waiting, " waiting"}, {idle, " idle"}, {dead, " dead"}};
    std::string out = "Tallyhand \u2014 ";
    bool any = false;
    // Counts of 2, 0, 1, 0, 0 give "2 needs you · 1 waiting": `any` puts the separator before
    // every part but the first, and still being false at the end means there was nothing to list.
    for (const auto& [count, word] : parts) {
        if (count == 0) continue;
        if (any) out += " \u00b7 ";
        out += std::to_string(count) + word;
        any = true;
    }
    return any ? out : out + "no sessions";
}

Result<platform::Tray> build_tray(const AppHandle& app) {
    platform::TrayConfig cfg;
    cfg.id = kTrayId;
    cfg.rgba = initial_tray_icon();
    cfg.tooltip = tray_tooltip(0, 0, 0, 0, 0);
    cfg.menu = {platform::MenuItem{kQuitItemId, kQuitItemText, true}};
    cfg.menu_on_left_click = false;  // the left click belongs to the popup
    cfg.on_menu_event = [](const AppHandle& a, const std::string& id) { on_tray_menu_event(a, id); };
    cfg.on_tray_event = [](const AppHandle& a, const TrayIconEvent& e) { on_tray_icon_event(a, e); };
    return app.create_tray(std::move(cfg));
}

std::shared_ptr<QuitState> quit_state(const AppHandle& app) {
    (void)app.manage(std::make_shared<QuitState>());  // the first call registers it
    return app.state<QuitState>();
}

bool quit_requested(const AppHandle& app) {
    // Looks the state up without registering it, so the answer is false while no quit state
    // exists.
    auto quit = app.state<QuitState>();
    return quit && quit->requested.load();
}


void on_tray_menu_event(const AppHandle& app, const std::string& item_id) {
    if (item_id != kQuitItemId) return;
    quit_for_the_person(app, QuitFrom::TrayMenu);
}

void quit_for_the_person(const AppHandle& app, QuitFrom from) {
    log::info(kTrayLog, from == QuitFrom::TrayMenu ? "quit requested from tray menu"
                                                   : "quit requested from the popup's quit button");
    if (auto quit = quit_state(app)) {
        quit->requested.store(true);
        quit->withdraw_toasts();
    }
    // Through the world's disk, which reaches the data folder the run holds,
    // never whatever stands at its path; failures are ignored.
    const auto here = world(app);
    for (const char* name : {own_name("live-sessions.json"), own_name("live-sessions.prev.json")})
        (void)here->disk->remove(here->data_dir / name);
    app.exit(0);
}

void QuitState::set_toasts(std::shared_ptr<platform::ToastService> toasts) {
    std::lock_guard lock(keep_mutex_);
    toasts_ = std::move(toasts);
}

void QuitState::withdraw_toasts() {
    // The lock covers just the copy, so withdraw_all runs without keep_mutex_, and the copied
    // pointer keeps the service alive meanwhile.
    std::shared_ptr<platform::ToastService> toasts;
    {
        std::lock_guard lock(keep_mutex_);
        toasts = toasts_;
    }
    if (toasts) toasts->withdraw_all();
}

void QuitState::set_keep_open_sessions(std::function<void()> keep) {
    std::lock_guard lock(keep_mutex_);
    keep_ = std::move(keep);
}

void QuitState::keep_open_sessions() {
    std::function<void()> keep;
    {
        std::lock_guard lock(keep_mutex_);
        // Copied rather than moved, so the callback stays set; while none has been set, the call
        // does nothing.
        keep = keep_;
    }
    if (keep) keep();
}

void quit_for_the_system(const AppHandle& app) {
    // A reboot or a log-out ends the program this way; the sessions open now
    // are what the next start offers to reopen, so the snapshot is written
    // now (the periodic one may be half a minute old) and stays.
    if (auto quit = app.state<QuitState>()) {
        quit->keep_open_sessions();
        quit->withdraw_toasts();
    }
    log::info(kTrayLog, "quit requested by the system; the open-sessions snapshot is kept");
    app.exit(0);
}

namespace {

Result<void> toggle_popup_from_tray(const AppHandle& app, const TrayIconEvent& event) {
    auto popup = popup_window(app);
    if (!popup) return err(popup.error());
    auto visible = popup->is_visible();
    if (!visible) return err(visible.error());
    // A click while the person can see the popup hides it and ends here. Other clicks go on to
    // layout, show and focus, and the first step that fails returns its error.
    if (shown_to_person(app, *popup)) return popup->hide();
    // A pinned popup keeps its place. An unpinned one is put near the icon again, and that fresh
    // placement clears the mark of having been moved by hand.
    if (!popup_pinned(app)) {
        if (auto r = place_popup_near_tray(app, *popup, event.rect); !r) return r;
        set_popup_user_moved(app, false);
    }
    if (auto r = layout_popup(app, *popup); !r) return r;
    if (auto r = popup->show(); !r) return r;
    if (auto r = popup->set_focus(); !r) return r;
    // Its page may sit in a tab out of view, which only a new tab brings up.
    return app.open_window_page(kPopupLabel);
}

}  // namespace

void on_tray_icon_event(const AppHandle& app, const TrayIconEvent& event) {
    // Acts on the release of the left button alone: toggling on the press as well would show the
    // popup and hide it again within one click.
    if (event.kind != platform::TrayEventKind::Click || event.button != platform::MouseButton::Left ||
        event.state != platform::ButtonState::Up) {
        return;
    }
    (void)record_tray_rect(app, event.rect);
    if (auto r = toggle_popup_from_tray(app, event); !r) {
        log::warn(kTrayLog, "failed to toggle popup from tray click", {{"error", r.error()}});
    }
}

}  // namespace tallyhand::app
