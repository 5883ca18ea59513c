#include "app/data/app_config.hpp"

namespace tallyhand::app {
namespace {

platform::WindowConfig window(std::string_view label, double w, double h) {
    platform::WindowConfig c;
    c.label = std::string(label);
    c.url = std::string(label) + ".html";
    c.title = std::string(kProductName);
    c.width = w;
    c.height = h;
    c.create = true;
    c.visible = false;
    c.decorations = false;
    c.focusable = true;
    c.maximizable = true;
    c.minimizable = true;
    c.skip_taskbar = true;
    c.shadow = true;
    c.drag_drop_enabled = true;
    return c;
}

// The default window icon: 16 x 16 RGBA, a rounded grey tile.
std::vector<std::uint8_t> default_icon() {
    std::vector<std::uint8_t> px(16 * 16 * 4, 0);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
            auto* p = &px[static_cast<std::size_t>((y * 16 + x) * 4)];
            p[0] = 110;
            p[1] = 118;
            p[2] = 129;
            p[3] = corner ? 0 : 255;
        }
    }
    return px;
}

}  // namespace

std::vector<platform::WindowConfig> configured_windows() {
    auto popup = window("popup", 360, 460);
    popup.min_width = 360;
    popup.min_height = 160;
    popup.focus = true;
    popup.resizable = true;
    popup.closable = false;
    popup.always_on_top = false;
    popup.center = false;

    auto ask = window("ask", 420, 260);
    ask.focus = false;
    ask.resizable = false;
    ask.closable = true;
    ask.always_on_top = true;
    ask.center = true;

    auto quick = window("quick", 400, 200);
    quick.min_width = 280;
    quick.min_height = 120;
    quick.focus = false;
    quick.resizable = true;
    quick.closable = true;
    quick.always_on_top = true;
    quick.center = false;

    return {popup, ask, quick};
}

platform::Capability default_capability() {
    platform::Capability cap;
    cap.identifier = "default";
    cap.description = "What the application's own pages may ask of the shell.";
    cap.windows = {"ask", "popup", "quick", std::string(kRemoteLabel)};
    cap.local = true;
    cap.permissions = {"core:default", "core:window:allow-hide", "core:window:allow-start-dragging",
                       "core:event:allow-listen", "core:event:allow-unlisten"};
    return cap;
}

Result<platform::AppContext> build_context(std::span<const platform::EmbeddedAsset> assets) {
    platform::AppContext ctx;
    ctx.product_name = std::string(kProductName);
    ctx.version = std::string(kVersion);
    ctx.identifier = std::string(kIdentifier);
    ctx.description = std::string(kDescription);
    ctx.package_info = {std::string(kProductName),
                        std::string(kVersion),
                        kVersionMajor,
                        kVersionMinor,
                        kVersionPatch,
                        "",
                        "",
                        "Mossfield",
                        std::string(kDescription),
                        std::string(kPackageName)};
    ctx.windows = configured_windows();
    // In a browser the popup is the program's face: the printed address opens it.
    ctx.main_window = "popup";
    // Security settings of the configuration itself. (This machine's page
    // server adds its own content security policy, see platform/shell.hpp.)
    ctx.csp = std::nullopt;
    ctx.freeze_prototype = false;
    ctx.asset_protocol = false;
    ctx.global_api = true;
    ctx.default_window_icon = default_icon();
    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
    ctx.dev_url = "http://localhost:1420";
    ctx.frontend_dist = "../ui/dist";
    ctx.assets = assets;
    ctx.capabilities = {default_capability()};
    ctx.manifests = platform::builtin_permission_manifests();
    auto acl = platform::resolve_capabilities(ctx.capabilities, ctx.manifests);
    if (!acl) return err("The window capabilities could not be resolved: " + acl.error());
    ctx.acl = std::move(*acl);

    // Beyond the shell's own commands: the remote window shows another PC's
    // content, so it may call only the commands its page needs; the licences
    // page calls none; the three configured windows call all of them.
    std::vector<std::string> remote(std::begin(kRemoteWindowCommands), std::end(kRemoteWindowCommands));
    ctx.app_commands = {
        {"popup", true, {}}, {"ask", true, {}}, {"quick", true, {}}, {std::string(kRemoteLabel), false, remote}};
    // The UI state carries the MCP bearer token: only the application's own
    // windows receive it. The phone status carries the live pairing code:
    // only the popup, whose settings show it, receives it, and an agent's
    // notification is shown there alone.
    ctx.event_rules = {{"keelson://state", {"popup", "ask", "quick"}},
                       {"keelson://phone", {"popup"}},
                       {"keelson://notice", {"popup"}}};
    return ctx;
}

}  // namespace tallyhand::app
