#pragma once
// Typing a text and Enter into a running session's console, as if the user
// typed it, without raising its window. The text becomes Windows console key
// records (a key-down and a key-up per UTF-16 unit, surrogates on their own),
// written in chunks with short pauses; Enter follows after a wait that grows
// with the text, so the session has read all of it first.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"
#include "platform/terminal.hpp"

namespace tallyhand::app {

struct SharedCtx;

inline constexpr std::size_t kTypingChunkRecords = 1800;
inline constexpr std::chrono::milliseconds kTypingChunkPause{40};

// The text's UTF-16 code units; a byte that is not valid UTF-8 gives U+FFFD.
std::u16string utf16_units(std::string_view utf8_text);

// SHIFT_PRESSED: the only control-key state a typed character carries.
inline constexpr std::uint32_t kShiftPressed = 0x0010;
inline constexpr std::uint16_t kVkReturn = 13;

// Two records per unit, key down then key up, in text order.
std::vector<platform::KeyRecord> key_records(std::u16string_view units, const platform::KeyboardLayout& layout);
// Enter: key down and key up of VK_RETURN with the character 13.
std::vector<platform::KeyRecord> enter_records(const platform::KeyboardLayout& layout);

// The wait between the last character and Enter: one millisecond per 40
// records (at most 1,850) plus 150 ms.
std::chrono::milliseconds enter_wait(std::size_t character_records);

// Types `text` and Enter into the console of process `pid`. Blocks for the
// whole typing (at least 150 ms on success) and holds the console lock
// throughout. Errors: "could not reach the session's console: …", "could not
// open the session's input: …", "the session's input is full", "could not
// type into the session: …", "could not press Enter in the session: …".
Result<void> type_into_session(platform::TerminalHost& host,
                               const std::function<void(std::chrono::milliseconds)>& sleep, std::uint32_t pid,
                               std::string_view text);
// The same through the shared context's terminal services.
Result<void> type_into_session(SharedCtx& ctx, std::uint32_t pid, std::string_view text);

}  // namespace tallyhand::app
