#include "app/remote/handshake.hpp"

#include "core/common/json.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app::remote {
namespace {

constexpr std::string_view kUnpairedText = "This computer was unpaired on the PC. Pair it again to reconnect.";

std::string text_member(const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_pairing_refusal(std::string_view code) {
    return code == "busy" || code == "denied" || code == "bad-key" || code == "bad-code" || code == "not-pairing";
}
bool is_unpairing(std::string_view code) {
    return code == "unpaired" || code == "bad-signature" || code == "unknown-device";
}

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

Result<std::string> export_public_key(const SecretKey& key) {
    auto point = key.key().public_point();
    if (!point) return err(point.error());
    auto der = phone::export_p256_spki(*point);
    if (!der) return err("the key has no valid public point");
    return phone::base64_encode(*der);
}

Result<std::string> sign_text(const SecretKey& key, std::string_view text) { return phone::sign_text(key.key(), text); }

std::string_view refusal_text(std::string_view code) {
    if (code == "busy") return "Another device is pairing right now. Try again.";
    if (code == "denied") return "Pairing was declined (or timed out) on the PC.";
    if (code == "bad-key") return "This computer's key wasn't accepted.";
    if (code == "bad-code" || code == "not-pairing") return "That pairing code has expired. Copy a new one on the PC.";
    if (is_unpairing(code)) return kUnpairedText;
    if (code == "bad-action-signature") return "Replies need a fresh pairing.";
    return {};
}

Handled handle_remote_message(RemoteLink& link, const std::string& text, const std::shared_ptr<Outbox>& outbox,
                              const std::string& current_host, const std::string& fingerprint, bool& ready) {
    auto parsed = json::parse(text);
    if (!parsed) return Handled::keep_going;
    RemoteHost& host = *link.host;
    const json::Value& msg = *parsed;
    auto t_it = msg.is_object() ? msg.find("t") : msg.end();
    if (!msg.is_object() || t_it == msg.end() || !t_it->is_string()) {
        host.emit_remote_message(text);
        return Handled::keep_going;
    }
    const std::string t = t_it->get<std::string>();

    if (t == "hello") {
        const std::string nonce = text_member(msg, "nonce");
        const std::string auth_text = phone::auth_signing_text(nonce, fingerprint);
        std::optional<std::string> answer;
        {
            auto s = link.state.lock();
            if (s->pending) {
                auto m = pair_message(*s->pending, auth_text, host.computer_name());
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
            s->live = LiveConnection{nonce, fingerprint, outbox, {}, 0};
        }
        (void)outbox->send(std::move(*answer));
        return Handled::keep_going;
    }

    if (t == "ready") {
        std::optional<RemoteConfig> to_save;
        bool pairing_saved = false;
        {
            auto s = link.state.lock();
            if (!s->pending) {
                if (s->config && (s->config->hosts.empty() || s->config->hosts.front() != current_host)) {
                    put_host_first(s->config->hosts, current_host);
                    to_save = *s->config;
                }
            } else {
                PendingPairing p = std::move(*s->pending);
                s->pending.reset();
                RemoteConfig c;
                const std::string name = text_member(msg, "name");
                c.pc = name.empty() ? p.name : name;
                c.hosts = p.hosts;
                put_host_first(c.hosts, current_host);
                c.port = p.port;
                c.fingerprint = p.fingerprint;
                c.device_id = text_member(msg, "device");
                c.device_key = protect_key(host, p.keys.device);
                c.action_key = protect_key(host, p.keys.action);
                c.policy = std::string(kDefaultReplyLock);
                s->config = c;
                s->keys = std::move(p.keys);
                to_save = std::move(c);
                pairing_saved = true;
            }
        }
        if (to_save) {
            auto r = save_remote_config(link, *to_save);
            if (!r && pairing_saved)
                log::warn(kRemoteTarget, "remote: couldn't save the pairing (R-68)", {{"error", r.error()}});
        }
        std::optional<std::string> open_chat;
        {
            auto s = link.state.lock();
            auto a = msg.find("actions");
            s->can_act = a != msg.end() && a->is_boolean() && a->get<bool>();
            open_chat = s->open_chat;
        }
        ready = true;
        set_link_phase(link, LinkPhase::online, std::nullopt);
        if (open_chat) {
            json::Value o = json::Value::object();
            o["t"] = "open";
            o["id"] = *open_chat;
            (void)outbox->send(json::compact(o));
        }
        return Handled::keep_going;
    }

    if (t == "state") {
        link.state.lock()->last_state = text;
        host.emit_remote_message(text);
        return Handled::keep_going;
    }

    if (t == "acted") {
        std::uint64_t seq = 0;
        if (auto it = msg.find("seq"); it != msg.end() && it->is_number_unsigned()) seq = it->get<std::uint64_t>();
        std::optional<std::string> reference;
        {
            auto s = link.state.lock();
            if (s->live) {
                auto it = s->live->acts.find(seq);
                if (it != s->live->acts.end()) {
                    reference = std::move(it->second);
                    s->live->acts.erase(it);
                }
            }
        }
        if (reference) {
            json::Value out = msg;
            out["ref"] = *reference;
            host.emit_remote_message(json::compact(out));
        }
        return Handled::keep_going;
    }

    if (t == "alert") {
        std::string pc;
        {
            auto s = link.state.lock();
            if (s->config) pc = s->config->pc;
        }
        host.remote_alert_toast(pc, msg);
        host.emit_remote_message(text);
        return Handled::keep_going;
    }

    if (t == "error") {
        const std::string code = text_member(msg, "code");
        if (is_pairing_refusal(code)) {
            bool paired = false;
            {
                auto s = link.state.lock();
                clear_remote_keys(s->pending);
                paired = s->config.has_value();
                if (paired) s->pairing_error = std::string(refusal_text(code));
            }
            set_link_phase(link, paired ? LinkPhase::offline : LinkPhase::unpaired, std::string(refusal_text(code)));
            return Handled::end;
        }
        if (is_unpairing(code)) {
            unpair_remote(link, std::string(kUnpairedText));
            return Handled::end;
        }
        if (code == "bad-action-signature") {
            {
                auto s = link.state.lock();
                s->can_act = false;
                s->last_error = std::string(refusal_text(code));
            }
            push_remote_status(link);
            return Handled::keep_going;
        }
        host.emit_remote_message(text);
        return Handled::keep_going;
    }

    if (t == "actions") {
        {
            auto s = link.state.lock();
            auto on = msg.find("on");
            s->can_act = on != msg.end() && on->is_boolean() && on->get<bool>();
        }
        push_remote_status(link);
        return Handled::keep_going;
    }

    if (t == "appStart" || t == "appEnd" || t == "appUnavailable") return Handled::keep_going;

    host.emit_remote_message(text);
    return Handled::keep_going;
}

}  // namespace tallyhand::app::remote
