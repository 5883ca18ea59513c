/*
 * Answers, from fixed tables, which key and modifiers type a character and which scan code a key
 * has. The first lookup packs a virtual key into the low byte and its modifiers above it, or gives
 * -1. The second takes the bare key only: with modifier bits left on, it finds no match and gives
 * 0. Neither keeps any state.
 */
#include "platform/us_keyboard.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace tallyhand::platform {
namespace {

// The modifier bits lie above the low byte, so joining them to a key loses nothing: shift with
// 0xBA is 0x1BA.
constexpr std::int16_t kShift = 0x100;
constexpr std::int16_t kCtrl = 0x200;

// Punctuation keys: (plain, shifted, virtual key).
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 11> kOem{{
    {";:", 0xBA},
    {"=+", 0xBB},
    {",<", 0xBC},
    {"-_", 0xBD},
    {".>", 0xBE},
    {"/?", 0xBF},
    {"`~", 0xC0},
    {"[{", 0xDB},
    {"\\|", 0xDC},
    {"]}", 0xDD},
    {"'\"", 0xDE},
}};
// A character's position is its digit: '!' is found at 1, so it is shift with '1'.
constexpr std::string_view kShiftedDigits = ")!@#$%^&*(";  // shift + 0 .. 9

}  // namespace

std::int16_t UsKeyboardLayout::vk_key_scan(char16_t u) const {
    if (u >= u'a' && u <= u'z') return static_cast<std::int16_t>(u - u'a' + 'A');
    if (u >= u'A' && u <= u'Z') return static_cast<std::int16_t>(kShift | u);
    if (u >= u'0' && u <= u'9') return static_cast<std::int16_t>(u);
    // These come before the control range below, which would otherwise claim some of them: a tab,
    // 9, would turn into ctrl + I.
    switch (u) {
        case u' ':
            return 0x20;
        case u'\t':
            return 0x09;
        case u'\r':
            return 0x0D;
        case u'\b':
            return 0x08;
        case u'\n':
            return kCtrl | 0x0D;
        case 0x1B:
            return kCtrl | 0xDB;
        default:
            break;
    }
    // Control characters count from 'A': 3 gives 3 - 1 + 'A', which is 'C', with ctrl.
    if (u >= 0x01 && u <= 0x1A) return static_cast<std::int16_t>(kCtrl | (u - 1 + 'A'));
    if (u < 0x80) {
        const auto c = static_cast<char>(u);
        if (auto d = kShiftedDigits.find(c); d != std::string_view::npos)
            return static_cast<std::int16_t>(kShift | ('0' + d));
        for (const auto& [chars, vk] : kOem) {
            if (chars[0] == c) return vk;
            if (chars[1] == c) return static_cast<std::int16_t>(kShift | vk);
        }
    }
    return -1;
}

std::uint32_t UsKeyboardLayout::scan_code(std::uint16_t vk) const {
    // Set-1 scan codes of the main block, by row.
    constexpr std::string_view row1 = "QWERTYUIOP", row2 = "ASDFGHJKL", row3 = "ZXCVBNM";
    const auto c = static_cast<char>(vk);
    // Without this limit the narrowing above could mislead: 0x151 would be cut to 0x51 and pass
    // for 'Q'.
    if (vk < 0x80) {
        if (auto i = row1.find(c); i != std::string_view::npos) return 0x10 + static_cast<std::uint32_t>(i);
        if (auto i = row2.find(c); i != std::string_view::npos) return 0x1E + static_cast<std::uint32_t>(i);
        if (auto i = row3.find(c); i != std::string_view::npos) return 0x2C + static_cast<std::uint32_t>(i);
        // '9' gives 0x0A. '0' is left to the switch because its code follows that of '9' instead
        // of preceding that of '1'.
        if (c >= '1' && c <= '9') return 0x02 + static_cast<std::uint32_t>(c - '1');
    }
    switch (vk) {
        case '0':
            return 0x0B;
        case 0x08:
            return 0x0E;
        case 0x09:
            return 0x0F;
        case 0x0D:
            return 0x1C;
        case 0x1B:
            return 0x01;
        case 0x20:
            return 0x39;
        case 0xBA:
            return 0x27;
        case 0xBB:
            return 0x0D;
        case 0xBC:
            return 0x33;
        case 0xBD:
            return 0x0C;
        case 0xBE:
            return 0x34;
        case 0xBF:
            return 0x35;
        case 0xC0:
            return 0x29;
        case 0xDB:
            return 0x1A;
        case 0xDC:
            return 0x2B;
        case 0xDD:
            return 0x1B;
        case 0xDE:
            return 0x28;
        default:
            return 0;
    }
}

}  // namespace tallyhand::platform
