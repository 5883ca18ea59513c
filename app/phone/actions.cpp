/*
 * Takes one signed message of a paired phone from raw fields to a finished reply. The device's key
 * is looked up first, then the signature and the sequence number are checked, and only then is the
 * body parsed into a command for the host. Talk mode and key swaps are settled here and never
 * reach the host. The state shared between calls is the talk table, which is read and changed
 * under its lock, and the caller's last sequence number. Problems with a body are reported as
 * "acted" with an error and leave the connection open; a bad normal signature or a repeated number
 * ends it.
 */
#include "app/phone/actions.hpp"

#include "app/phone/crypto.hpp"
#include "app/phone/link.hpp"
#include "app/data/log_target.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"

namespace tallyhand::app::phone {
namespace {

std::string str_or_empty(const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes whole numbers from 0 up. The second test is for a value held as a signed integer, which
// must be checked before the cast: -1 would otherwise become a huge count. Texts and
// floating-point numbers give none.
std::optional<std::uint64_t> non_negative(const json::Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<json::Value> body_object(std::string_view body) {
    // JSON.stringify writes half a surrogate pair as its escape: it costs
    // that character, not the reply.
    auto v = json::parse_mending_text(body);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
}

// These are the Unicode embedding, override and isolate controls, which can change the order in
// which the text around them is displayed.
bool is_bidi_format(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }
// Covers DEL and the range up to 0x9F as well as everything below the space, so tab and line feed
// count as controls too; callers that want to keep them must test for them first.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::optional<std::string> valid_key_field(const json::Value& body) {
    auto it = body.find("key");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    const std::string key = it->get<std::string>();
    // The length is tested first, so an oversized text never reaches the key check.
    if (key.size() > kKeyMaxBytes || !is_valid_public_key(key)) return std::nullopt;
    return key;
}

std::string error_message(const std::string& code) {
    json::Value e = json::Value::object();
    e["t"] = "error";
    e["code"] = code;
    return json::compact(e);
}

// The hard refusal: it counts against the address and sets `end`, so the connection closes after
// the reply. Failures the person can put right go through `acted` instead.
ActOutcome refuse(PhoneShared& shared, const IpAddress& ip, const std::string& code) {
    shared.record_failed_attempt(ip);
    log::warn(kTarget, "phone link: action refused, connection closed", {{"ip", ip.text()}, {"code", code}});
    return ActOutcome{error_message(code), true};
}

ActOutcome acted(std::uint64_t seq, std::optional<std::string> error = std::nullopt) {
    return ActOutcome{acted_message(seq, error), false};
}

}  // namespace

bool is_act_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> act_id_field(const json::Value& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    const std::string& id = it->get_ref<const std::string&>();
    if (!is_act_id(id)) return std::nullopt;
    return id;
}

std::optional<std::string> clean_phone_text(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    bool last_space = false;
    utf8::for_each_valid(text, [&](char32_t cp, std::string_view raw) {
        // Counted before the final trim, so a leading space uses up one place: " abc" with a limit
        // of 3 is collected as " ab" and comes back as "ab".
        if (kept >= limit) return false;
        if (cp == '\t' || cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029 || cp == ' ') {
            // Only the first of a run is written: "a", tab, line feed, "b" becomes "a b" and
            // counts as three characters.
            if (last_space) return true;
            out += ' ';
            last_space = true;
            ++kept;
            return true;
        }
        // `last_space` stays as it was, so spaces on both sides of a dropped character still
        // collapse into one.
        if (is_control(cp) || is_bidi_format(cp)) return true;
        out.append(raw);
        last_space = false;
        ++kept;
        return true;
    });
    const std::string_view trimmed = text::trim(out);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The three outcomes must stay apart: `NotRekey` sends the caller on to the general body, while
// `RekeyRefused` means a key change was asked for with an unusable key and must be answered as
// such.
RekeyParse parse_rekey(std::string_view body) {
    auto b = body_object(body);
    if (!b || str_or_empty(*b, "do") != "rekey") return NotRekey{};
    auto key = valid_key_field(*b);
    if (!key) return RekeyRefused{};
    return *key;
}

// The first check that fails decides the error, so the order within a verb also decides which
// message the phone gets: an empty answer with a bad id is reported as empty.
std::variant<PhoneCommand, BodyError> parse_action_body(std::string_view body) {
    auto parsed = body_object(body);
    if (!parsed) return BodyError::bad_action;
    const json::Value& b = *parsed;
    auto do_it = b.find("do");
    if (do_it == b.end() || !do_it->is_string()) return BodyError::bad_action;
    const std::string verb = do_it->get<std::string>();
    if (verb == "answer") {
        const std::string raw = str_or_empty(b, "answer");
        // A view into `raw`, which therefore has to stay a named local for as long as the view is
        // used.
        const std::string_view trimmed = text::trim(raw);
        if (trimmed.empty()) return BodyError::empty;
        if (text::char_count(trimmed) > kReplyMaxChars) return BodyError::too_long;
        auto ask_id = act_id_field(b, "askId");
        if (!ask_id) return BodyError::bad_action;
        std::string answer;
        utf8::for_each_valid(trimmed, [&](char32_t cp, std::string_view bytes) {
            // Line feeds survive, so an answer can have several lines. Other controls go: a
            // carriage return with a line feed becomes the line feed alone, and a tab vanishes.
            if (cp == '\n' || !is_control(cp)) answer.append(bytes);
        });
        bool option = false;
        // Anything but a JSON boolean counts as false, without refusing the answer.
        if (auto o = b.find("option"); o != b.end() && o->is_boolean()) option = o->get<bool>();
        return PhoneCommand{AnswerCmd{*ask_id, std::move(answer), option}};
    }
    if (verb == "reply") {
        const std::string raw = str_or_empty(b, "text");
        // Measured on the text as sent. `clean_phone_text` below has the same limit but cuts
        // silently, so without this check the end of a long reply would be lost unnoticed.
        if (text::char_count(raw) > kReplyMaxChars) return BodyError::too_long;
        auto id = act_id_field(b, "id");
        if (!id) return BodyError::bad_action;
        auto text = clean_phone_text(raw, kReplyMaxChars);
        if (!text) return BodyError::empty;
        return PhoneCommand{ReplyCmd{*id, std::move(*text)}};
    }
    if (verb == "rename") {
        auto id = act_id_field(b, "id");
        if (!id) return BodyError::bad_action;
        auto n = b.find("name");
        if (n == b.end() || !n->is_string()) return BodyError::bad_action;
        // Unlike a reply, a long name is cut at the limit, and a name that cleans to nothing is
        // passed on as the empty text.
        return PhoneCommand{RenameCmd{*id, clean_phone_text(n->get<std::string>(), kRenameMaxChars).value_or("")}};
    }
    if (verb == "shelf") {
        auto id = act_id_field(b, "id");
        if (!id) return BodyError::bad_action;
        // A missing or null shelf stays none and is a valid command; only a value that is present
        // and unknown is refused.
        std::optional<std::string> shelf;
        if (auto s = b.find("shelf"); s != b.end() && !s->is_null()) {
            if (!s->is_string()) return BodyError::bad_action;
            const std::string v = s->get<std::string>();
            if (v != "pinned" && v != "later") return BodyError::bad_action;
            shelf = v;
        }
        return PhoneCommand{ShelfCmd{*id, shelf}};
    }
    if (verb == "perm") {
        auto id = act_id_field(b, "permId");
        if (!id) return BodyError::bad_action;
        // A missing decision reads as the empty text and is refused, so neither allowing nor
        // denying is ever assumed.
        const std::string d = str_or_empty(b, "decision");
        if (d != "allow" && d != "deny") return BodyError::bad_action;
        return PhoneCommand{PermissionCmd{*id, d == "allow"}};
    }
    if (verb == "open" || verb == "wake") {
        auto id = act_id_field(b, "id");
        if (!id) return BodyError::bad_action;
        if (verb == "open") return PhoneCommand{OpenCmd{*id}};
        return PhoneCommand{WakeCmd{*id}};
    }
    return BodyError::bad_action;
}

std::string body_error_text(BodyError e) {
    switch (e) {
        case BodyError::empty:
            return std::string(kNothingToSend);
        case BodyError::too_long:
            return "That's longer than " + std::to_string(kReplyMaxChars) +
                   " characters: nothing was sent. Split it in two.";
        case BodyError::bad_action:
            break;
    }
    return std::string(kNotUnderstood);
}

std::string acted_message(std::uint64_t seq, const std::optional<std::string>& error) {
    json::Value m = json::Value::object();
    m["t"] = "acted";
    m["seq"] = seq;
    m["ok"] = !error.has_value();
    if (error) m["error"] = *error;
    return json::compact(m);
}

ActOutcome handle_act(PhoneShared& shared, const json::Value& msg, const std::string& device_id,
                      const std::string& nonce, const IpAddress& ip, std::uint64_t& last_seq) {
    // 1. The fields, read leniently.
    std::uint64_t seq = 0;
    // A missing or malformed number becomes 0, which can never pass step 5, because `last_seq` is
    // unsigned and so at least 0.
    if (auto it = msg.find("seq"); it != msg.end()) seq = non_negative(*it).value_or(0);
    const std::string body = str_or_empty(msg, "body");
    const std::string sig = str_or_empty(msg, "sig");
    bool talk = false;
    if (auto it = msg.find("talk"); it != msg.end() && it->is_boolean()) talk = it->get<bool>();

    // 2. The capability.
    auto action_key = shared.device_action_key(device_id);
    // No key has two causes, and the text follows the cause: replies switched on but this device
    // without a key, or replies switched off altogether.
    if (!action_key) return acted(seq, std::string(shared.actions.load() ? kPairAgain : kActionsOff));

    // 3./4. The signature.
    std::optional<TalkMode> talk_mode;
    if (talk) {
        {
            // The lock is held only in this block. The mode is copied out, so the signature is
            // checked, and the later steps use it, without holding up other users of the table.
            auto modes = shared.talk.lock();
            auto it = modes->find(device_id);
            // Expiry is noticed here, at the next talk act, and the entry is removed then. The end
            // moment itself already counts as expired.
            if (it != modes->end() && shared.monotonic.now_ms() >= it->second.end_mono_ms) {
                modes->erase(it);
                it = modes->end();
            }
            if (it != modes->end()) talk_mode = it->second;
        }
        if (!talk_mode) return acted(seq, std::string(kTalkEnded));
        if (!verify_device_signature(talk_mode->key, talk_signing_text(nonce, shared.identity.fingerprint, seq, body),
                                     sig)) {
            // A wrong talk key is answered softly, with the connection left open and no failed
            // attempt recorded, unlike a wrong signature on a normal act.
            log::warn(kTarget, "phone link: talk reply with another key", {{"device", device_id}});
            return acted(seq, std::string(kTalkEnded));
        }
    } else if (!verify_device_signature(*action_key, act_signing_text(nonce, shared.identity.fingerprint, seq, body),
                                        sig)) {
        return refuse(shared, ip, "bad-action-signature");
    }

    // 5. The sequence, taken before the body is looked at.
    if (seq <= last_seq) return refuse(shared, ip, "replay");
    // Numbers may skip but not repeat or go back: after 7, both 8 and 12 are taken, but a second 8
    // is a replay. An act whose body is refused below has used up its number too, so the phone
    // needs a higher one to try again.
    last_seq = seq;

    // 6. Talk start and rekey, for normal acts only.
    if (!talk) {
        if (auto b = body_object(body); b && str_or_empty(*b, "do") == "talk") {
            auto id = act_id_field(*b, "id");
            auto key = valid_key_field(*b);
            if (!id || !key) return acted(seq, std::string(kNotUnderstood));
            // 30 holds when the field is missing or is no non-negative whole number. Others are
            // clamped: 0 gives 1 minute and 90 gives 60. The table has one entry per device, so a
            // new start replaces the running conversation, key and end time.
            std::uint64_t minutes = 30;
            if (auto m = b->find("minutes"); m != b->end())
                if (auto n = non_negative(*m)) minutes = std::clamp<std::uint64_t>(*n, 1, 60);
            log::info(kTarget, "phone talk mode on (R-66.14)",
                      {{"device", device_id}, {"session", *id}, {"minutes", minutes}});
            (*shared.talk.lock())[device_id] = TalkMode{*id, *key, shared.monotonic.now_ms() + minutes * 60'000};
            return acted(seq);
        }
        auto rekey = parse_rekey(body);
        if (std::holds_alternative<RekeyRefused>(rekey)) return acted(seq, std::string(kNewKeyRefused));
        if (auto* key = std::get_if<std::string>(&rekey)) {
            // A true result here is the failure: the new key was not taken.
            if (shared.set_device_action_key(device_id, *key)) return acted(seq, std::string(kNewKeyRefused));
            log::info(kTarget, "phone swapped its action key (R-66.8a)", {{"device", device_id}});
            return acted(seq);
        }
    }

    // 7. The general body.
    auto parsed = parse_action_body(body);
    if (auto* e = std::get_if<BodyError>(&parsed)) return acted(seq, body_error_text(*e));
    // Refers into `parsed`, which has to outlive every use of the command.
    const PhoneCommand& cmd = std::get<PhoneCommand>(parsed);
    // A talk key is bound to the session named when talk mode started. Any other verb, or a reply
    // to another session, is turned down here, before the host sees it.
    if (talk) {
        const auto* reply = std::get_if<ReplyCmd>(&cmd);
        if (!reply || reply->session_id != talk_mode->session_id) return acted(seq, std::string(kTalkOwnConversation));
    }

    // 8. Carried out by the host; the log line names the action without the user's words.
    log::info(kTarget, "phone action (R-66.8)",
              {{"device", device_id}, {"action", command_log_text(cmd)}, {"talk", talk}});
    if (!shared.host) return acted(seq, std::string(kPcError));
    Result<void> done = err(std::string(kPcError));
    // An exception must not leave this function, or the phone would get no reply. Its text goes to
    // the log only; the phone gets the general sentence, while an error the host returns is passed
    // on word for word.
    try {
        done = shared.host->perform_phone_command(cmd);
    } catch (const std::exception& e) {
        log::warn(kTarget, "phone action failed", {{"device", device_id}, {"error", e.what()}});
        return acted(seq, std::string(kPcError));
    }
    if (!done) return acted(seq, done.error());
    return acted(seq);
}

}  // namespace tallyhand::app::phone
