/*
 * Handles the text frames the PC sends over a connection, choosing a handler by the frame's "t"
 * member. A hello is answered with a signed pairing request or login, and the ready frame that
 * follows completes a pairing and puts the link online. After that, states, alerts and action
 * outcomes pass to the window, while errors may end the connection or the pairing. Handlers share
 * the link state under its lock and release it before they save or send anything to the window.
 * Their return value tells the caller whether to keep the connection.
 */
#include "app/remote/handshake.hpp"

#include "core/common/json.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app::remote {
namespace {

constexpr std::string_view kUnpairedText = "This computer was unpaired on the PC. Pair it again to reconnect.";

// A missing member and one of another type both read as empty, so a malformed frame needs no
// separate handling.
std::string text_member(const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// These codes end only the pairing attempt; an existing pairing survives them.
bool is_pairing_refusal(std::string_view code) {
    return code == "busy" || code == "denied" || code == "bad-key" || code == "bad-code" || code == "not-pairing";
}
// These codes remove the stored pairing, so a code added here makes the person pair again.
bool is_unpairing(std::string_view code) {
    return code == "unpaired" || code == "bad-signature" || code == "unknown-device";
}

// The device key signs the text built from the PC's nonce and fingerprint, and the public halves
// of both keys go along. If any export or the signature fails there is no message, and pc_hello
// ends the connection.
Result<std::string> pair_message(const PendingPairing& p, const std::string& auth_text, const std::string& name) {
    auto key = export_public_key(p.keys.device);
    auto akey = export_public_key(p.keys.action);
    auto sig = sign_text(p.keys.device, auth_text);
    if (!key || !akey || !sig) return err("could not sign the pairing");
    json::Value o = json::Value::object();
    o["t"] = "pair";
    o["code"] = p.code;
    o["name"] = name;
    o["key"] = *key;
    o["sig"] = *sig;
    o["akey"] = *akey;
    return json::compact(o);
}

}  // namespace

// Encodes only the public point, as base64 of its DER form; the secret part does not enter the
// result.
Result<std::string> export_public_key(const SecretKey& key) {
    auto point = key.key().public_point();
    if (!point) return err(point.error());
    auto der = phone::export_p256_spki(*point);
    if (!der) return err("the key has no valid public point");
    return phone::base64_encode(*der);
}

Result<std::string> sign_text(const SecretKey& key, std::string_view text) { return phone::sign_text(key.key(), text); }

// Gives an empty view for a code it does not know. The views point at constant text, so they stay
// valid after the call.
std::string_view refusal_text(std::string_view code) {
    if (code == "busy") return "Another device is pairing right now. Try again.";
    if (code == "denied") return "Pairing was declined (or timed out) on the PC.";
    if (code == "bad-key") return "This computer's key wasn't accepted.";
    if (code == "bad-code" || code == "not-pairing") return "That pairing code has expired. Copy a new one on the PC.";
    if (is_unpairing(code)) return kUnpairedText;
    if (code == "bad-action-signature") return "Replies need a fresh pairing.";
    return {};
}

namespace {

// One text frame from the PC, parsed, with what its handler may touch.
struct PcFrame {
    // The members are references to the caller's objects, so a frame must not be kept beyond the
    // handler call.
    RemoteLink& link;
    RemoteHost& host;
    const std::string& text;
    const json::Value& msg;
    const std::shared_ptr<Outbox>& outbox;
    const std::string& current_host;
    const std::string& fingerprint;
    // Set by pc_ready to tell the caller that this connection got through the handshake.
    bool& ready;
};

// Answers with the pairing request while one waits, else with the login.
Handled pc_hello(const PcFrame& f) {
    const std::string nonce = text_member(f.msg, "nonce");
    const std::string auth_text = phone::auth_signing_text(nonce, f.fingerprint);
    std::optional<std::string> answer;
    {
        // A waiting pairing wins over a stored one, which lets a paired computer move to another
        // PC. If its message cannot be built, there is no fallback to the login.
        auto s = f.link.state.lock();
        if (s->pending) {
            auto m = pair_message(*s->pending, auth_text, f.host.computer_name());
            if (m) answer = std::move(*m);
        } else if (s->config && s->keys) {
            auto sig = sign_text(s->keys->device, auth_text);
            if (sig) {
                json::Value o = json::Value::object();
                o["t"] = "auth";
                o["device"] = s->config->device_id;
                o["sig"] = *sig;
                answer = json::compact(o);
            }
        }
        if (!answer) return Handled::end;
        // Stored before the answer goes out. It starts with no outstanding actions and number 0,
        // so the first action gets 1; the nonce is kept because every action signature includes
        // it.
        s->live = LiveConnection{nonce, f.fingerprint, f.outbox, {}, 0};
    }
    (void)f.outbox->send(std::move(*answer));
    return Handled::keep_going;
}

// Completes a waiting pairing (or puts the host that answered first), then
// goes online and reopens the conversation the window had open.
Handled pc_ready(const PcFrame& f) {
    std::optional<RemoteConfig> to_save;
    bool pairing_saved = false;
    {
        auto s = f.link.state.lock();
        if (!s->pending) {
            // The file is written only when the order changes. With hosts A and B and an answer
            // from B, B moves to the front and is saved; the next answer from B writes nothing.
            if (s->config && (s->config->hosts.empty() || s->config->hosts.front() != f.current_host)) {
                put_host_first(s->config->hosts, f.current_host);
                to_save = *s->config;
            }
        } else {
            // Taken out of the state, so that later hellos log in instead of pairing again.
            PendingPairing p = std::move(*s->pending);
            s->pending.reset();
            RemoteConfig c;
            const std::string name = text_member(f.msg, "name");
            // The name the PC gives itself wins over the one in the pairing code.
            c.pc = name.empty() ? p.name : name;
            c.hosts = p.hosts;
            put_host_first(c.hosts, f.current_host);
            c.port = p.port;
            c.fingerprint = p.fingerprint;
            c.device_id = text_member(f.msg, "device");
            // The configuration gets the keys in protected form. This must happen before the plain
            // keys are moved into the state below.
            c.device_key = protect_key(f.host, p.keys.device);
            c.action_key = protect_key(f.host, p.keys.action);
            // A new pairing starts with the default reply lock, whatever was chosen for an earlier
            // one.
            c.policy = std::string(kDefaultReplyLock);
            s->config = c;
            s->keys = std::move(p.keys);
            to_save = std::move(c);
            pairing_saved = true;
        }
    }
    if (to_save) {
        auto r = save_remote_config(f.link, *to_save);
        // A failed save does not stop the connection, which goes on with the configuration in
        // memory.
        if (!r && pairing_saved)
            log::warn(kRemoteTarget, "remote: couldn't save the pairing (R-68)", {{"error", r.error()}});
    }
    std::optional<std::string> open_chat;
    {
        auto s = f.link.state.lock();
        auto a = f.msg.find("actions");
        // Replies are allowed only on an explicit true; a missing or differently typed member
        // counts as no.
        s->can_act = a != f.msg.end() && a->is_boolean() && a->get<bool>();
        open_chat = s->open_chat;
    }
    f.ready = true;
    // Going online comes after the configuration and keys are in place, since sending and replying
    // are open from here on.
    set_link_phase(f.link, LinkPhase::online, std::nullopt);
    if (open_chat) {
        json::Value o = json::Value::object();
        o["t"] = "open";
        o["id"] = *open_chat;
        (void)f.outbox->send(json::compact(o));
    }
    return Handled::keep_going;
}

Handled pc_state(const PcFrame& f) {
    // Kept as received, so that remote_last_state_command can give it to a window opened later.
    f.link.state.lock()->last_state = f.text;
    f.host.emit_remote_message(f.text);
    return Handled::keep_going;
}

// An action's outcome goes to the window with the reference it was sent
// under; one this connection did not send is dropped.
Handled pc_acted(const PcFrame& f) {
    // Zero stands for a missing or unusable number and matches no entry, because actions are
    // numbered from 1.
    std::uint64_t seq = 0;
    if (auto it = f.msg.find("seq"); it != f.msg.end() && it->is_number_unsigned()) seq = it->get<std::uint64_t>();
    std::optional<std::string> reference;
    {
        auto s = f.link.state.lock();
        if (s->live) {
            auto it = s->live->acts.find(seq);
            if (it != s->live->acts.end()) {
                reference = std::move(it->second);
                // The entry goes with its first answer: if number 3 was sent under "r3", the first
                // outcome for 3 carries "r3" and a second one is dropped.
                s->live->acts.erase(it);
            }
        }
    }
    if (reference) {
        json::Value out = f.msg;
        out["ref"] = *reference;
        f.host.emit_remote_message(json::compact(out));
    }
    return Handled::keep_going;
}

Handled pc_alert(const PcFrame& f) {
    std::string pc;
    {
        auto s = f.link.state.lock();
        if (s->config) pc = s->config->pc;
    }
    f.host.remote_alert_toast(pc, f.msg);
    f.host.emit_remote_message(f.text);
    return Handled::keep_going;
}

// A refused pairing or login ends the connection; a refused action only
// takes replies away; any other error is the window's.
Handled pc_error(const PcFrame& f) {
    const std::string code = text_member(f.msg, "code");
    if (is_pairing_refusal(code)) {
        bool paired = false;
        {
            auto s = f.link.state.lock();
            clear_remote_keys(s->pending);
            // With an older pairing still stored the link falls back to offline, otherwise to
            // unpaired. The refusal is also kept in pairing_error, which the next remote_pair
            // clears.
            paired = s->config.has_value();
            if (paired) s->pairing_error = std::string(refusal_text(code));
        }
        set_link_phase(f.link, paired ? LinkPhase::offline : LinkPhase::unpaired, std::string(refusal_text(code)));
        return Handled::end;
    }
    if (is_unpairing(code)) {
        unpair_remote(f.link, std::string(kUnpairedText));
        return Handled::end;
    }
    if (code == "bad-action-signature") {
        {
            auto s = f.link.state.lock();
            // The connection stays up, so states and alerts keep arriving without the right to
            // reply.
            s->can_act = false;
            s->last_error = std::string(refusal_text(code));
        }
        push_remote_status(f.link);
        return Handled::keep_going;
    }
    f.host.emit_remote_message(f.text);
    return Handled::keep_going;
}

// The PC can grant or withdraw replies during a connection; as in pc_ready, only a true value
// grants them.
Handled pc_actions(const PcFrame& f) {
    {
        auto s = f.link.state.lock();
        auto on = f.msg.find("on");
        s->can_act = on != f.msg.end() && on->is_boolean() && on->get<bool>();
    }
    push_remote_status(f.link);
    return Handled::keep_going;
}

// Listed in the table so that these frames are swallowed; without an entry they would be forwarded
// to the window.
Handled pc_ignored(const PcFrame&) { return Handled::keep_going; }

// The kinds this side acts on; every other frame goes to the remote window as it came.
struct PcKind {
    std::string_view t;
    Handled (*handle)(const PcFrame&);
};
constexpr PcKind kPcKinds[] = {
    {"hello", pc_hello},     {"ready", pc_ready},
    {"state", pc_state},     {"acted", pc_acted},
    {"alert", pc_alert},     {"error", pc_error},
    {"actions", pc_actions}, {"appStart", pc_ignored},
    {"appEnd", pc_ignored},  {"appUnavailable", pc_ignored},
};

}  // namespace

Handled handle_remote_message(RemoteLink& link, const std::string& text, const std::shared_ptr<Outbox>& outbox,
                              const std::string& current_host, const std::string& fingerprint, bool& ready) {
    auto parsed = json::parse_mending_text(text);
    // Text that cannot be parsed is skipped and does not cost the connection.
    if (!parsed) return Handled::keep_going;
    const json::Value& msg = *parsed;
    // A message that is not an object takes the end iterator and so falls through to the window
    // like an unknown kind.
    auto t_it = msg.is_object() ? msg.find("t") : msg.end();
    if (t_it != msg.end() && t_it->is_string()) {
        const std::string& t = t_it->get_ref<const std::string&>();
        for (const auto& kind : kPcKinds) {
            if (kind.t == t)
                return kind.handle(PcFrame{link, *link.host, text, msg, outbox, current_host, fingerprint, ready});
        }
    }
    link.host->emit_remote_message(text);
    return Handled::keep_going;
}

}  // namespace tallyhand::app::remote
