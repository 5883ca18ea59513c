#pragma once
// The tray model carried to the desktop's own tray, where the desktop has one:
// the icon shows the model's picture, tooltip and menu, and the person's
// clicks reach the model's handlers as the model's own clicks do.
#include <memory>

#include "platform/shell/shell.hpp"
#include "platform/tray_host.hpp"

namespace tallyhand::app {

// What the desktop's icon shows for the model's state: its picture and
// tooltip, and whether a session needs the person (the tooltip counts one).
platform::TrayHostLook desktop_tray_look(const platform::Tray& tray);

// Shows the model `tray` through `host` on a thread of its own (the desktop
// may be slow to answer), which then keeps the icon following the model until
// the shell shuts down. Without a tray on this desktop it logs so once at
// INFO: the start page stands in.
void start_desktop_tray(const platform::AppHandle& app, const platform::Tray& tray,
                        std::shared_ptr<platform::TrayHost> host);

}  // namespace tallyhand::app
