/*
 * Turns the UI state into the JSON text that phones receive. The state is first made into a JSON
 * value, whose parts are then moved one by one into a new message, with times and one ask field
 * rewritten on the way. Publishing wraps this in a function that the feed calls when it needs the
 * text.
 */
#include "app/state/phone_view.hpp"

#include "app/desktop/state_feed.hpp"

namespace tallyhand::app {
namespace {

// Elapsed `from` becomes the moment `to`, cut down to a whole second; a value
// that is not a non-negative integer simply disappears.
void rewrite_time(json::Value& item, const char* from, const char* to, std::uint64_t now_ms) {
    auto it = item.find(from);
    if (it == item.end()) return;
    // The value is moved out before the erase, which would leave the iterator invalid.
    const json::Value v = std::move(*it);
    item.erase(from);
    // A non-negative number may be stored as signed or unsigned, so both forms are accepted.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return;
    const std::uint64_t elapsed = v.get<std::uint64_t>();
    // With `now_ms` 10500 and 3200 elapsed, 7300 is cut to 7000; at 10900 with 3600 elapsed it is
    // 7000 again. An elapsed time beyond `now_ms` gives 0 instead of wrapping round.
    item[to] = elapsed > now_ms ? std::uint64_t{0} : (now_ms - elapsed) / 1000 * 1000;
}

json::Value rewritten(json::Value item, std::uint64_t now_ms) {
    if (!item.is_object()) return item;
    rewrite_time(item, "sinceMs", "statusSinceMs", now_ms);
    rewrite_time(item, "ageMs", "startedMs", now_ms);
    return item;
}

// The phone screens call an ask that outlived its run "expired".
json::Value phone_asks(json::Value asks) {
    if (!asks.is_array()) return asks;
    for (auto& a : asks) {
        if (!a.is_object()) continue;
        auto it = a.find("orphaned");
        if (it == a.end()) continue;
        json::Value flag = std::move(*it);
        a.erase("orphaned");
        a["expired"] = std::move(flag);
    }
    return asks;
}

// Moves the member out of `state`, so each key can be read only once. The fallback serves a
// missing key; a present null is kept.
json::Value member_or(json::Value& state, const char* key, json::Value fallback) {
    auto it = state.find(key);
    return it == state.end() ? std::move(fallback) : std::move(*it);
}

}  // namespace

std::string phone_state_text(const UiState& ui, std::uint64_t now_ms) {
    json::Value state = ui_state_value(ui);
    json::Value closed = json::Value::array();
    if (auto it = state.find("closed"); it != state.end() && it->is_array())
        for (auto& c : *it) {
            // Checked before adding, so the first 40 entries in list order are kept.
            if (closed.size() == kPhoneClosedMax) break;
            closed.push_back(rewritten(std::move(c), now_ms));
        }
    json::Value sessions = json::Value::array();
    if (auto it = state.find("sessions"); it != state.end() && it->is_array())
        for (auto& s : *it) sessions.push_back(rewritten(std::move(s), now_ms));
    std::string finished = "ember";
    if (auto it = state.find("settings"); it != state.end() && it->is_object())
        if (auto f = it->find("finishedStyle"); f != it->end() && f->is_string()) finished = f->get<std::string>();

    json::Value msg = json::Value::object();
    msg["t"] = "state";
    msg["sessions"] = std::move(sessions);
    msg["closed"] = std::move(closed);
    msg["pinned"] = member_or(state, "pinned", json::Value::array());
    msg["asks"] = phone_asks(member_or(state, "asks", nullptr));
    msg["perms"] = member_or(state, "perms", nullptr);
    msg["counts"] = member_or(state, "counts", nullptr);
    msg["week"] = member_or(state, "week", nullptr);
    msg["finishedStyle"] = finished;
    return json::compact(msg);
}

void publish_phone_state(const UiState& state, phone::WatchedText& feed, const std::function<std::uint64_t()>& now_ms) {
    // The function borrows `state` and `now_ms` by reference, so the feed must not keep it beyond
    // this call.
    feed.publish_if_watched([&] { return phone_state_text(state, now_ms()); });
}

}  // namespace tallyhand::app
