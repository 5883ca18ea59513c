#pragma once
// The phone "state" message: the UI state as paired phones and PCs receive it.
// Smaller than the UI state (no hook flag, no update, one setting), its
// objects list their keys in byte order, and elapsed times become points in
// time cut to whole seconds, so an unchanged list gives the same text from
// one push to the next and wakes no connection.
#include <cstdint>
#include <functional>
#include <string>

#include "app/state/ui_state.hpp"

namespace tallyhand::app {
namespace phone {
class WatchedText;
}

// Closed sessions a phone receives at most.
inline constexpr std::size_t kPhoneClosedMax = 40;

// The message text for `state` at `now_ms` (Unix ms).
std::string phone_state_text(const UiState& state, std::uint64_t now_ms);

// Offers the message to the feed; nothing is built while nobody watches, and
// an unchanged text wakes nobody. `now_ms` is read only when a text is built.
void publish_phone_state(const UiState& state, phone::WatchedText& feed, const std::function<std::uint64_t()>& now_ms);

}  // namespace tallyhand::app
