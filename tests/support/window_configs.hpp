#pragma once
// Builders for the shell's window model shared by the platform and app tests:
// a monitor with its work area, and a frameless, hidden window configuration.
#include <cstdint>
#include <string>
#include <utility>

#include "platform/shell/shell.hpp"

namespace tallyhand::test {

inline platform::Monitor make_monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale,
                                      platform::PhysicalRect work) {
    platform::Monitor m;
    m.name = "m";
    m.position = {x, y};
    m.size = {w, h};
    m.work_area = work;
    m.scale_factor = scale;
    return m;
}

inline platform::WindowConfig window_config(std::string label, double w, double h) {
    platform::WindowConfig c;
    c.label = std::move(label);
    c.url = c.label + ".html";
    c.title = "Tallyhand";
    c.width = w;
    c.height = h;
    c.visible = false;
    c.decorations = false;
    return c;
}

}  // namespace tallyhand::test
