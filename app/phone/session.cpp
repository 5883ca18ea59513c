/*
 * Turns the events of one paired phone connection into the frames to send back. Each handler
 * returns an Outgoing: frames in sending order, a flag that the connection is to end, and perhaps
 * a callback for when the frames are out. Client messages enter through on_text, which picks a
 * private handler by the field "t". An opened chat lives in follow_, which the timer tick then
 * reads on for appended entries. Prompt alerts are paired with numbered pings, and they stay in
 * awaiting_ until a pong covers their number. The members have no lock of their own, so handlers
 * must not overlap.
 */
#include "app/phone/session.hpp"

#include <charconv>

#include "app/phone/actions.hpp"
#include "app/phone/app_package.hpp"
#include "app/phone/chat.hpp"
#include "app/phone/link.hpp"
#include "app/data/log_target.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"

namespace tallyhand::app::phone {
namespace {

// The payload of the ping that follows prompt alerts, before its number.
constexpr std::string_view kReceiptPing = "alerts-";
// Counts batches, one for each receipt ping, not single alerts. When a 65th batch is added the
// oldest one goes, and its pong then confirms nothing.
constexpr std::size_t kMaxAwaitedReceipts = 64;

// A ping whose pong shows that everything sent before it arrived, up to
// receipt `n`.
OutFrame receipt_ping(std::uint64_t n) {
    // The number is plain decimal, so receipt 7 travels as "alerts-7"; on_pong parses the same
    // form.
    auto payload = std::make_shared<const std::string>(std::string(kReceiptPing) + std::to_string(n));
    return OutFrame{OutFrame::Kind::ping, payload, 0, payload->size()};
}

// A missing key and a value that is not a string both give an empty text, so callers cannot tell
// them from an empty one.
std::string text_or_empty(const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Outgoing one(std::string text) {
    Outgoing o;
    o.frames.push_back(OutFrame::text_frame(std::move(text)));
    return o;
}

// A search text as echoed and searched: no control characters, 200 at most.
std::string clean_query(std::string_view q) {
    std::string out;
    std::size_t kept = 0;
    // The limit counts characters, not bytes: 200 characters of three bytes each keep 600 bytes.
    // Dropped control characters do not count towards it.
    utf8::for_each_valid(q, [&](char32_t cp, std::string_view bytes) {
        if (kept == kSearchMaxChars) return false;
        if (!(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) {
            out.append(bytes);
            ++kept;
        }
        return true;
    });
    return out;
}

}  // namespace

OutFrame OutFrame::text_frame(std::string s) {
    OutFrame f;
    // Read before the move on the next line, after which `s` no longer has a dependable size.
    f.size = s.size();
    f.data = std::make_shared<const std::string>(std::move(s));
    return f;
}

// The view points into the shared string, so it must not outlive the last owner of `data`. A frame
// without data gives an empty view.
std::string_view OutFrame::bytes() const {
    if (!data) return {};
    return std::string_view(*data).substr(offset, size);
}

PhoneSession::PhoneSession(std::shared_ptr<PhoneShared> shared, std::string device_id, std::string nonce, IpAddress ip)
    : shared_(std::move(shared)),
      device_id_(std::move(device_id)),
      nonce_(std::move(nonce)),
      ip_(ip),
      state_(shared_->state_feed.watch()),
      alerts_(shared_->alerts.subscribe()) {
    // This reference is kept for the whole connection, so the manifest in "ready" and the bytes
    // sent by get_app belong to the same package even if the shared one is replaced meanwhile.
    app_ = *shared_->app.lock();
}

PhoneSession::~PhoneSession() {
    // Zero stands for no watch, as when set_wakers was not called.
    if (changes_watch_) shared_->changes.unwatch(changes_watch_);
}

void PhoneSession::set_wakers(std::function<void()> state, std::function<void()> alert, std::function<void()> changes) {
    state_.set_waker(std::move(state));
    alerts_.set_waker(std::move(alert));
    // A second call replaces the watch. Without this the old id would be overwritten and its waker
    // could not be removed any more.
    if (changes_watch_) shared_->changes.unwatch(changes_watch_);
    changes_watch_ = shared_->changes.watch(std::move(changes));
}

Outgoing PhoneSession::start() {
    // This is the value on_changes later compares with, so it has to match what "ready" tells the
    // client.
    can_act_ = shared_->device_action_key(device_id_).has_value();
    json::Value ready = json::Value::object();
    ready["t"] = "ready";
    ready["device"] = device_id_;
    ready["name"] = shared_->pc_name;
    ready["actions"] = can_act_;
    ready["app"] = app_ ? phone_app_manifest_json(*app_) : json::Value(nullptr);
    Outgoing out = one(json::compact(ready));
    // Done before the state is taken, so that a state published during the refresh can go out in
    // this same batch.
    if (shared_->host) shared_->host->refresh_phone_views();
    if (auto s = state_.take()) out.frames.push_back(OutFrame{OutFrame::Kind::text, s, 0, s->size()});
    // A prompt raised while the device was away, or while its link was
    // silent and not yet known to be gone, is still news to the person; so is
    // a session that waits for them in its terminal since.
    auto missed = shared_->prompt_alerts.unreceived(device_id_, shared_->wall.now_ms());
    for (const auto& a : missed) {
        out.frames.push_back(OutFrame::text_frame(a.text));
        // The constructor subscribed to the live feed already, so an alert raised since then can
        // be both here and in the feed. Remembering its text lets on_alerts skip the second copy.
        replayed_.insert(a.text);
    }
    ask_receipt(out, std::move(missed));
    follow_.reset();
    last_seq_ = 0;
    return out;
}

Outgoing PhoneSession::on_state() {
    Outgoing out;
    if (!state_.changed()) return out;
    if (auto s = state_.take()) out.frames.push_back(OutFrame{OutFrame::Kind::text, s, 0, s->size()});
    return out;
}

Outgoing PhoneSession::on_alerts() {
    Outgoing out;
    std::vector<PromptAlerts::Alert> prompts;
    // Empties the queue on each call, so one wake may stand for several alerts and one receipt
    // ping covers all the prompts among them.
    while (auto item = alerts_.try_recv()) {
        // A connection that fell behind simply skips what it missed.
        auto* text = std::get_if<std::string>(&*item);
        // The erase uses up the mark, so a replayed text is skipped once and a later alert with
        // the same words goes out.
        if (!text || replayed_.erase(*text)) continue;
        // Looked up and copied before the text is moved into its frame. A text without a key is
        // still sent, but nobody waits for its receipt.
        if (auto key = shared_->prompt_alerts.key_of(*text)) prompts.push_back({*key, *text});
        out.frames.push_back(OutFrame::text_frame(std::move(*text)));
    }
    ask_receipt(out, std::move(prompts));
    return out;
}

void PhoneSession::ask_receipt(Outgoing& out, std::vector<PromptAlerts::Alert> sent) {
    if (sent.empty()) return;
    // Counting starts at 1 and only rises, which keeps awaiting_ sorted by number; on_pong relies
    // on that order.
    const std::uint64_t n = ++pings_;
    out.frames.push_back(receipt_ping(n));
    awaiting_.emplace_back(n, std::move(sent));
    // A device that never answers keeps nothing here for long: what it did
    // not confirm stays to be sent on its next connection.
    if (awaiting_.size() > kMaxAwaitedReceipts) awaiting_.pop_front();
}

Outgoing PhoneSession::on_pong(std::string_view payload) {
    if (!payload.starts_with(kReceiptPing)) return {};
    std::uint64_t n = 0;
    const auto digits = payload.substr(kReceiptPing.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The rest must be a number to its last character: "alerts-", "alerts-12x" and a number too
    // large for 64 bits are ignored.
    if (ec != std::errc() || end != digits.data() + digits.size()) return {};
    std::size_t reached = 0;
    // A pong confirms its own batch and the ones before it: with 3, 4 and 6 waiting, "alerts-5"
    // settles 3 and 4 and leaves 6. A repeated pong finds nothing left to settle.
    while (!awaiting_.empty() && awaiting_.front().first <= n) {
        for (const auto& a : awaiting_.front().second) shared_->prompt_alerts.received(device_id_, a.key, a.text);
        reached += awaiting_.front().second.size();
        awaiting_.pop_front();
    }
    if (reached) log::debug(kTarget, "prompt alerts reached the device", {{"device", device_id_}, {"alerts", reached}});
    return {};
}

Outgoing PhoneSession::on_changes() {
    if (!shared_->device_key(device_id_)) {
        Outgoing out = one(R"({"t":"error","code":"unpaired"})");
        out.end = true;
        return out;
    }
    const bool now = shared_->device_action_key(device_id_).has_value();
    // The change counter is shared by the connections, so another device's change can lead here
    // too. The client hears of it only when its own right to act flipped.
    if (now == can_act_) return {};
    can_act_ = now;
    json::Value m = json::Value::object();
    m["t"] = "actions";
    m["on"] = can_act_;
    return one(json::compact(m));
}

Outgoing PhoneSession::on_keepalive() {
    // The keep-alive carries the newest receipt number too: the connection
    // keeps only the latest pong, and a bare one that overtook the receipt's
    // would leave alerts that arrived to be told again.
    Outgoing out;
    // Repeats the current number without raising it. Before the first alert this is "alerts-0",
    // whose pong settles nothing because batches start at 1.
    out.frames.push_back(receipt_ping(pings_));
    return out;
}

Outgoing PhoneSession::on_text(std::string_view text) {
    auto parsed = json::parse_mending_text(text);
    if (!parsed || !parsed->is_object()) return {};
    const json::Value& msg = *parsed;
    const std::string t = text_or_empty(msg, "t");
    // The names handled below have 3 ("act") to 7 letters ("prompts", "talkEnd"). A new name
    // outside this range would be dropped here without an answer.
    if (t.size() < 3 || t.size() > 7) return {};
    if (t == "ping") return one(R"({"t":"pong"})");
    if (t == "open") return open(msg);
    if (t == "more") return more(msg);
    if (t == "close") {
        follow_.reset();
        return {};
    }
    if (t == "search") return search(msg);
    if (t == "prompts") return prompts(msg);
    if (t == "getApp") return get_app();
    if (t == "forget") {
        shared_->remove_device(device_id_);
        log::info(kTarget, "phone unpaired itself (R-66)", {{"ip", ip_.text()}});
        Outgoing out;
        out.end = true;
        return out;
    }
    if (t == "talkEnd") {
        shared_->end_talk_mode(device_id_);
        log::info(kTarget, "phone talk mode off (R-66.14)", {{"device", device_id_}});
        return {};
    }
    if (t == "act") {
        auto outcome = handle_act(*shared_, msg, device_id_, nonce_, ip_, last_seq_);
        Outgoing out = one(std::move(outcome.reply));
        out.end = outcome.end;
        return out;
    }
    return {};
}

Outgoing PhoneSession::open(const json::Value& msg) {
    const std::string id = text_or_empty(msg, "id");
    std::optional<std::filesystem::path> path;
    if (shared_->host) path = shared_->host->transcript_for_session(id);
    std::optional<ChatView> view;
    if (path)
        if (auto v = load_chat_view(shared_->disk, *path)) view = std::move(*v);
    json::Value reply = json::Value::object();
    reply["t"] = "chat";
    reply["id"] = id;
    // No host, an unknown id and a transcript that does not load look the same to the client. The
    // previous follow is dropped too, so the earlier chat stops sending additions.
    if (!view) {
        follow_.reset();
        reply["items"] = json::Value::array();
        reply["missing"] = true;
        return one(json::compact(reply));
    }
    // Following starts at the offset that came with the loaded view, so the ticks carry on from
    // there instead of reading the file again from its beginning.
    follow_ = ChatFollow{id, *path, view->follow_offset, {}};
    reply["items"] = chat_entries_json(view->tail.entries);
    reply["start"] = view->tail.start;
    return one(json::compact(reply));
}

Outgoing PhoneSession::more(const json::Value& msg) {
    const std::string id = text_or_empty(msg, "id");
    // Stays 0 when the field is missing, negative or not an integer. Zero skips the lookup, and
    // the reply then carries the empty default tail.
    std::uint64_t before = 0;
    if (auto it = msg.find("before"); it != msg.end()) {
        if (it->is_number_unsigned())
            before = it->get<std::uint64_t>();
        else if (it->is_number_integer() && it->get<std::int64_t>() > 0)
            before = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    std::optional<std::filesystem::path> path;
    if (before > 0 && shared_->host) path = shared_->host->transcript_for_session(id);
    ChatTail tail;
    if (before > 0 && path)
        if (auto t = load_older_chat(shared_->disk, *path, before)) tail = std::move(*t);
    json::Value reply = json::Value::object();
    reply["t"] = "chatMore";
    reply["id"] = id;
    reply["items"] = chat_entries_json(tail.entries);
    reply["start"] = tail.start;
    return one(json::compact(reply));
}

Outgoing PhoneSession::search(const json::Value& msg) {
    const std::string q = clean_query(text_or_empty(msg, "q"));
    json::Value hits = json::Value::array();
    if (shared_->host) {
        // A search that throws leaves `hits` as the empty array, so the client still gets an
        // answer to its query.
        try {
            hits = shared_->host->phone_search_history(q);
        } catch (const std::exception& e) {
            log::warn(kTarget, "phone history search failed", {{"error", e.what()}});
        }
    }
    json::Value reply = json::Value::object();
    reply["t"] = "searchResult";
    reply["q"] = q;
    reply["hits"] = std::move(hits);
    return one(json::compact(reply));
}

Outgoing PhoneSession::prompts(const json::Value& msg) {
    std::vector<std::string> ids;
    if (auto it = msg.find("ids"); it != msg.end() && it->is_array())
        for (const auto& el : *it) {
            // Counts the ids kept, so entries that are not strings use up no place. The reply
            // repeats the kept ids, which shows the client where a longer list was cut.
            if (ids.size() == kPromptIdsMax) break;
            if (el.is_string()) ids.push_back(el.get<std::string>());
        }
    std::vector<PromptEntry> items;
    if (shared_->host) {
        auto host = shared_->host;
        items =
            load_prompts(shared_->disk, ids, [&](const std::string& id) { return host->transcript_for_session(id); });
    }
    json::Value reply = json::Value::object();
    reply["t"] = "prompts";
    reply["ids"] = ids;
    reply["items"] = prompt_entries_json(items);
    return one(json::compact(reply));
}

Outgoing PhoneSession::get_app() {
    if (!app_) return one(R"({"t":"appUnavailable"})");
    auto bytes = read_phone_app(shared_->disk, *app_);
    if (!bytes) return one(R"({"t":"appUnavailable"})");
    json::Value start = phone_app_manifest_json(*app_);
    start["t"] = "appStart";
    Outgoing out = one(json::compact(start));
    const auto& data = *bytes;
    // The frames share one string and differ in offset and size. A package of 600,000 bytes gives
    // frames at 0, 262,144 and 524,288, the last with 75,712 bytes; an empty one gives none
    // between "appStart" and "appEnd".
    for (std::size_t at = 0; at < data->size(); at += kAppFrameBytes)
        out.frames.push_back(OutFrame{OutFrame::Kind::binary, data, at, std::min(kAppFrameBytes, data->size() - at)});
    out.frames.push_back(OutFrame::text_frame(R"({"t":"appEnd"})"));
    // The version is copied into the callback, which therefore needs neither the session nor the
    // package when it runs.
    out.after_sent = [version = app_->version_code] {
        log::info(kTarget, "phone app sent (R-66.10)", {{"version", version}});
    };
    return out;
}

Outgoing PhoneSession::on_follow_tick() {
    if (!follow_) return {};
    auto file = shared_->disk.open_read(follow_->path);
    if (!file) return {};
    const std::uint64_t length = (*file)->size();
    // The file became shorter, so the old position and the unfinished text no longer fit it.
    // Following resumes at the new end, and what the file holds now is not sent.
    if (length < follow_->offset) {
        follow_->offset = length;
        follow_->pending.clear();
        return {};
    }
    if (length == follow_->offset) return {};
    std::string bytes(length - follow_->offset, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = (*file)->read_at(follow_->offset + got, std::span<char>(bytes.data() + got, bytes.size() - got));
        // The offset has not moved yet, so after a failed or short read the next tick asks for the
        // same range again.
        if (!n || *n == 0) return {};
        got += *n;
    }
    // Moved only once the whole range is in memory. `pending` goes along from tick to tick, so
    // that an entry cut off at the end of one read can be completed by the next.
    follow_->offset = length;
    auto entries = read_chat_appended(follow_->pending, bytes);
    if (entries.empty()) return {};
    json::Value m = json::Value::object();
    m["t"] = "chatAppend";
    m["id"] = follow_->id;
    m["items"] = chat_entries_json(entries);
    return one(json::compact(m));
}

}  // namespace tallyhand::app::phone
