/*
 * Turns UTF-8 text into console key records and feeds them to another process's console, followed
 * by Enter. The records for text and Enter are built first. The console lock is then taken and
 * held over opening the input, the chunked writes, the pauses and the final Enter, so typing by
 * others that take the same lock can't mix in. An error ends the call at once, and whatever was
 * already written stays in the console's input.
 */
#include "app/terminal/typing.hpp"

#include <algorithm>

#include "app/shared/shared_ctx.hpp"
#include "app/terminal/processes.hpp"
#include "app/terminal/services.hpp"
#include "core/common/utf8.hpp"

namespace tallyhand::app {
namespace {

std::uint16_t scan_code_of(const platform::KeyboardLayout& layout, std::uint16_t vk) {
    // The record's scan code field has 16 bits; a larger value becomes 0 instead of being cut to a
    // wrong code.
    const std::uint32_t sc = layout.scan_code(vk);
    return sc > 0xFFFF ? 0 : static_cast<std::uint16_t>(sc);
}

void push_pair(std::vector<platform::KeyRecord>& out, std::uint16_t vk, std::uint16_t sc, char16_t unit,
               std::uint32_t state) {
    out.push_back({true, 1, vk, sc, unit, state});
    out.push_back({false, 1, vk, sc, unit, state});
}

}  // namespace

std::u16string utf16_units(std::string_view s) {
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 needs bytes, so this one reservation is enough.
    out.reserve(s.size());
    utf8::for_each_lossy(s, [&](char32_t cp, std::string_view) {
        // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, giving 0xD83D and
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    });
    return out;
}

std::vector<platform::KeyRecord> key_records(std::u16string_view units, const platform::KeyboardLayout& layout) {
    std::vector<platform::KeyRecord> out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        const std::int16_t scan = layout.vk_key_scan(u);
        std::uint16_t vk = 0;
        std::uint8_t shift = 0;
        // -1 means the layout has no key for the unit; key code 0 is sent and the character alone
        // carries the text. Otherwise the low byte is the key and the high byte the modifiers:
        // 0x0141 is key 0x41 with Shift.
        if (scan != -1) {
            vk = static_cast<std::uint16_t>(scan & 0xFF);
            shift = static_cast<std::uint8_t>((static_cast<std::uint16_t>(scan) >> 8) & 0xFF);
        }
        // Only Shift travels: a character that needs Ctrl or Alt on this layout
        // still arrives as its Unicode character.
        push_pair(out, vk, scan_code_of(layout, vk), u, (shift & 1) ? kShiftPressed : 0);
    }
    return out;
}

std::vector<platform::KeyRecord> enter_records(const platform::KeyboardLayout& layout) {
    std::vector<platform::KeyRecord> out;
    push_pair(out, kVkReturn, scan_code_of(layout, kVkReturn), u'\r', 0);
    return out;
}

std::chrono::milliseconds enter_wait(std::size_t character_records) {
    // 4,000 records give 100 + 150 = 250 ms; from 74,000 records on it stays at 2,000 ms.
    return std::chrono::milliseconds(std::min<std::size_t>(character_records / 40, 1850) + 150);
}

Result<void> type_into_session(platform::TerminalHost& host,
                               const std::function<void(std::chrono::milliseconds)>& sleep, std::uint32_t pid,
                               std::string_view text) {
    const auto& layout = host.keyboard_layout();
    const auto records = key_records(utf16_units(text), layout);
    const auto enter = enter_records(layout);

    auto lock = console_lock().lock_recover();
    auto input = host.open_console_input(pid);
    if (!input) return err(console_error_sentence(input.error()));

    std::span<const platform::KeyRecord> rest(records);
    for (bool first = true; !rest.empty(); first = false) {
        if (!first) sleep(kTypingChunkPause);
        auto chunk = rest.first(std::min(rest.size(), kTypingChunkRecords));
        rest = rest.subspan(chunk.size());
        // A write may take just part of the chunk, so the remainder is offered again. Zero has to
        // be an error, or this loop would never end.
        while (!chunk.empty()) {
            auto wrote = (*input)->write(chunk);
            if (!wrote) return err("could not type into the session: " + wrote.error());
            if (*wrote == 0) return err("the session's input is full");
            chunk = chunk.subspan(std::min(*wrote, chunk.size()));
        }
    }
    sleep(enter_wait(records.size()));
    if (auto wrote = (*input)->write(enter); !wrote)
        return err("could not press Enter in the session: " + wrote.error());
    return {};
}

Result<void> type_into_session(SharedCtx& ctx, std::uint32_t pid, std::string_view text) {
    if (!ctx.terminal || !ctx.terminal->host) return err("could not reach the session's console: no terminal is known");
    return type_into_session(*ctx.terminal->host, ctx.terminal->sleep, pid, text);
}

}  // namespace tallyhand::app
