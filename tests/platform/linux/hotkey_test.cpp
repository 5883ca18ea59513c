#include "platform/linux/hotkey_linux.hpp"

#include <gtest/gtest.h>

namespace tallyhand::platform {
namespace {

TEST(Hotkeys, ThisMachineRefusesRegistrationWithAnOsStyleError) {
    UnavailableHotkeys h;
    auto r = h.register_hotkey(1, hotkey_mod::control | hotkey_mod::alt | hotkey_mod::no_repeat, kKeyQ);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("(os error "), std::string::npos);
    EXPECT_FALSE(h.wait_press());
}

}  // namespace
}  // namespace tallyhand::platform
