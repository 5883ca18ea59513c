#include "app/desktop/desktop_tray.hpp"

#include <string_view>
#include <chrono>
#include <thread>

#include "app/desktop/tray.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app {
namespace {
constexpr auto kTrayWatchInterval = std::chrono::milliseconds(250);
}  // namespace

platform::TrayHostLook desktop_tray_look(const platform::Tray& tray) {
    platform::TrayHostLook look;
    look.title = "Tallyhand";
    if (auto t = tray.tooltip()) look.tooltip = *t;
    // Panels show the title above the tooltip's text: the counts alone, not
    // the name twice.
    constexpr std::string_view kNamed = "Tallyhand \u2014 ";
    if (look.tooltip.starts_with(kNamed)) look.tooltip.erase(0, kNamed.size());
    if (auto icon = tray.icon()) {
        look.rgba = std::move(*icon);
        look.side = platform::kTrayIconSide;
    }
    // The tooltip is ours (`tray_tooltip`): its first part counts the
    // sessions that need the person, when there are any.
    look.needs_attention = look.tooltip.find(" needs you") != std::string::npos;
    return look;
}

void start_desktop_tray(const platform::AppHandle& app, const platform::Tray& tray,
                        std::shared_ptr<platform::TrayHost> host) {
    if (!host) return;
    auto t = spawn_named("tallyhand-tray", [app, tray, host] {
        std::vector<platform::TrayHostEntry> menu;
        if (auto items = tray.menu())
            for (const auto& m : *items) menu.push_back({m.id, m.text, m.enabled});
        platform::TrayHostEvents events;
        // The clicks go through the model, so they are handled exactly as the
        // start page's are, on the main thread.
        const std::string id = tray.id();
        events.activate = [app, id] {
            if (auto r = platform::ModelDriver(app).click_tray(id); !r)
                log::warn(kTrayLog, "tray click could not be handled", {{"error", r.error()}});
        };
        events.choose = [app, id](const std::string& item) {
            if (auto r = platform::ModelDriver(app).choose_menu_item(id, item); !r)
                log::warn(kTrayLog, "tray menu choice could not be handled", {{"error", r.error()}});
        };
        // Each time a tray takes the icon: at start, when the panel starts
        // after us, and when it starts again.
        events.placed = [] { log::info(kTrayLog, "tray icon shown on the desktop"); };
        auto shown = host->show(id, desktop_tray_look(tray), std::move(menu), std::move(events));
        if (!shown) {
            if (shown.error().kind == platform::FacilityError::Kind::unavailable)
                log::info(kTrayLog, "no tray is available on this desktop; the start page offers the tray's actions",
                          {{"reason", shown.error().text}});
            else
                log::warn(kTrayLog, "the tray icon could not be shown", {{"error", shown.error().text}});
            return;
        }
        if (*shown == platform::TrayShown::waiting_for_tray)
            log::info(kTrayLog,
                      "no tray is available on this desktop yet; the icon goes into the tray when one starts, and "
                      "the start page offers the tray's actions");
        // The model tells nobody of its changes; a look every quarter second
        // is cheap (one lock, a 4 KiB picture) and follows it closely enough.
        // The shell shutting down ends the watch, and the icon goes with it.
        platform::TrayHostLook shown_look = desktop_tray_look(tray);
        host->update(shown_look);
        while (tray.tooltip()) {
            std::this_thread::sleep_for(kTrayWatchInterval);
            platform::TrayHostLook now = desktop_tray_look(tray);
            if (now == shown_look) continue;
            host->update(now);
            shown_look = std::move(now);
        }
    });
    if (!t) {
        log::warn(kTrayLog, "failed to start the tray thread", {{"error", t.error()}});
        return;
    }
    t->detach();
}

}  // namespace tallyhand::app
