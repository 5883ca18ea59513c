#pragma once
// A stand-in tray host for tests: a private session bus with a server that
// owns org.kde.StatusNotifierWatcher and takes the items that register with
// it, and a reader that looks at the registered item as a desktop's panel
// does (its properties, its menu) and clicks it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform::fake {

class FakeTrayHost {
public:
    struct Item {
        std::string id, title, status, tooltip_title, tooltip_text, menu_path;
        bool item_is_menu = true;
        std::int32_t icon_width = 0, icon_height = 0;
        std::vector<std::uint8_t> icon_argb;
    };
    struct MenuEntry {
        std::int32_t id = 0;
        std::string label;
        bool enabled = false;
    };

    // `with_watcher`: false leaves the bus without a tray host.
    static Result<std::unique_ptr<FakeTrayHost>> start(bool with_watcher = true);
    ~FakeTrayHost();

    const std::string& bus_address() const;
    // Waits for an item to register; the bus name it registered under.
    std::optional<std::string> wait_for_item(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // What the registered item shows.
    Result<Item> read_item();
    // The entries under the menu's root.
    Result<std::vector<MenuEntry>> read_menu();
    // The stand-in takes the watcher's name now (a panel starting after the
    // program), or gives it up (a panel that quit); either forgets the item
    // that had registered.
    Result<void> take_watcher();
    Result<void> drop_watcher();
    // How many times an item registered.
    int registrations();
    // A left click on the icon.
    Result<void> activate();
    // A click on a menu entry.
    Result<void> click(std::int32_t entry_id);

    struct State;

private:
    explicit FakeTrayHost(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace tallyhand::platform::fake
