/*
 * Carries out the window's requests: sending frames and signed replies to the PC, pairing,
 * unpairing, setting the reply lock and opening the remote window. The command wrappers look up
 * the registered link and hand it to functions that read and change the shared link state under
 * its lock. A reply needs a live connection and, when one is due, a presence check; its outcome
 * reaches the window as a message carrying the caller's reference. Pairing and unpairing change
 * the state first and then bump the restart signal, so the next connection starts from the new
 * state.
 */
#include "app/remote/commands.hpp"

#include <thread>

#include "app/remote/handshake.hpp"
#include "app/remote/host.hpp"
#include "app/remote/pairing_code.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app::remote {
namespace {

// Returns a copy, so callers can still use the name after they release the state lock; it is empty
// while unpaired.
std::string config_pc(const LinkState& s) { return s.config ? s.config->pc : std::string(); }

// A computer without any presence facility could never pass the check, so
// there the lock is off whatever was chosen.
std::uint64_t lock_period(RemoteLink& link, const LinkState& s) {
    // Zero means that no check is asked for; both callers test for it before they prompt.
    if (!link.host->presence_available()) return 0;
    return reply_lock_period(s.config ? std::optional<std::string>(s.config->policy) : std::nullopt);
}

// A failed reply or setting is told to the window under its reference, while the command itself
// still returns an ordinary reply.
void fail_act(RemoteLink& link, const std::string& reference, const std::string& text) {
    remote_acted_message(*link.host, reference, text);
}

// Runs `f` on the registered link, or returns the look-up's error without calling it. `f` gets a
// plain reference, so a body that must keep the link alive afterwards has to fetch the shared
// pointer itself, as the unpair command does.
template <class F>
Result<commands::Reply> with_link(const commands::Caller& c, F f) {
    auto link = remote_link_handle(c.app);
    if (!link) return err(link.error());
    return f(**link);
}

commands::Reply text_reply(std::string text) { return commands::Reply{json::Value(std::move(text))}; }

}  // namespace

// Passes the window's text on unchanged; parsing serves only to reject broken JSON and to look at
// its kind.
void remote_send(RemoteLink& link, const std::string& json_text) {
    auto v = json::parse_mending_text(json_text);
    if (!v) return;
    auto s = link.state.lock();
    if (v->is_object()) {
        auto t = v->find("t");
        if (t != v->end() && t->is_string()) {
            const std::string kind = t->get<std::string>();
            // Unpairing must also clear this side's pairing, so "forget" goes out through
            // remote_unpair and is dropped here.
            if (kind == "getApp" || kind == "forget") return;
            if (kind == "open") {
                auto id = v->find("id");
                // The open conversation is noted even while offline, because pc_ready sends it
                // again once a connection is up.
                if (id != v->end() && id->is_string())
                    s->open_chat = id->get<std::string>();
                else
                    s->open_chat.reset();
            } else if (kind == "close") {
                s->open_chat.reset();
            }
        }
    }
    if (s->phase == LinkPhase::online && s->live) (void)s->live->outbox->send(json_text);
}

// Works in three steps: a snapshot under the lock, the presence prompt without it, then signing
// and sending under the lock again. The prompt can wait on a person, and the link task's message
// handlers need the same lock meanwhile.
void remote_act(RemoteLink& link, const std::string& body, const std::string& reference) {
    std::uint64_t period = 120;
    bool due = true, usable = false;
    std::string pc;
    {
        auto s = link.state.lock();
        period = lock_period(link, *s);
        const std::uint64_t now = link.monotonic.now_ms();
        // The period is in seconds and the clock in milliseconds. With a period of 120 and a
        // confirmation at 10000, a reply at 129999 passes without a prompt and one at 130000 asks
        // again. With no confirmation yet, the check is due.
        due = !s->confirmed_at_ms || now - *s->confirmed_at_ms >= period * 1000;
        usable = s->phase == LinkPhase::online && s->live.has_value();
        pc = config_pc(*s);
    }
    // Tested before the prompt, so nobody is asked to confirm a reply that cannot be sent.
    if (!usable) return fail_act(link, reference, "Not connected to the PC.");
    if (period != 0 && due) {
        auto ok = link.host->verify_user_presence("Reply to Tallyhand on " + pc);
        if (!ok) return fail_act(link, reference, ok.error());
        // The clock is read again here, so the period runs from the confirmation and not from the
        // moment the prompt appeared.
        link.state.lock()->confirmed_at_ms = link.monotonic.now_ms();
    }
    std::string failure;
    {
        // Keys and connection are looked up afresh, since either may have gone or been replaced
        // while the prompt was open.
        auto s = link.state.lock();
        if (!s->keys) {
            failure = "Pair this computer again to reply from it.";
        } else if (!s->live) {
            failure = "Not connected to the PC.";
        } else {
            SecretKey key = s->keys->action;
            LiveConnection& live = *s->live;
            // Numbers start at 1 on each connection and are drawn, signed and queued under one
            // lock, so frames enter the outbox in rising order. A failed send leaves a gap; the
            // number is not used again.
            const std::uint64_t seq = ++live.last_seq;
            // The signed text covers the connection's nonce and fingerprint, the number and the
            // body, which ties the signature to this one action on this connection.
            auto sig = sign_text(key, phone::act_signing_text(live.nonce, live.fingerprint, seq, body));
            if (!sig) {
                failure = "Not connected to the PC.";
            } else {
                json::Value frame = json::Value::object();
                frame["t"] = "act";
                frame["seq"] = seq;
                frame["body"] = body;
                frame["sig"] = *sig;
                // pc_acted finds the reference by this number when the PC answers; a frame that
                // could not be queued gets no answer, so its entry is taken out again below.
                live.acts[seq] = reference;
                if (!live.outbox->send(json::compact(frame))) {
                    live.acts.erase(seq);
                    failure = "Not connected to the PC.";
                }
            }
        }
    }
    // Reported only after the lock is released, so the host is not called with the state held.
    if (!failure.empty()) fail_act(link, reference, failure);
}

void remote_set_reply_lock(RemoteLink& link, const std::string& policy, const std::string& reference) {
    auto wanted = parse_reply_lock(policy);
    if (!wanted) return fail_act(link, reference, "Unknown choice.");
    std::uint64_t current = 120;
    std::string pc;
    {
        auto s = link.state.lock();
        current = lock_period(link, *s);
        pc = config_pc(*s);
    }
    // Only loosening the lock needs a presence check: turning it off, or asking less often. From
    // 120, a choice of 600 or 0 prompts while 60 does not; from 0 there is nothing left to loosen.
    if (current != 0 && (*wanted == 0 || *wanted > current)) {
        auto ok = link.host->verify_user_presence("Change how often replies to " + pc + " ask for Windows Hello");
        if (!ok) return fail_act(link, reference, ok.error());
        link.state.lock()->confirmed_at_ms = link.monotonic.now_ms();
    }
    // The changed configuration is copied out so that the file is written without holding the
    // state lock.
    std::optional<RemoteConfig> copy;
    {
        auto s = link.state.lock();
        if (s->config) {
            s->config->policy = policy;
            copy = *s->config;
        }
    }
    if (!copy) return fail_act(link, reference, "Not paired.");
    if (!save_remote_config(link, *copy)) return fail_act(link, reference, "Couldn't save the setting.");
    link.host->emit_remote_message(acted_ok_message(reference));
    push_remote_status(link);
}

// Takes the shared pointer because the delayed restart may run after the caller has let go of the
// link.
void remote_unpair(const std::shared_ptr<RemoteLink>& link) {
    std::chrono::milliseconds delay{0};
    {
        auto s = link->state.lock();
        // The delay applies only if "forget" was queued; it leaves the connection time to deliver
        // it. Otherwise the restart comes at once.
        if (s->live && s->phase == LinkPhase::online && s->live->outbox->send(R"({"t":"forget"})"))
            delay = link->timings.unpair_delay;
    }
    // The local pairing is cleared without waiting for the PC, so unpairing also works offline.
    unpair_remote(*link, std::nullopt);
    if (delay.count() == 0) {
        link->restart.bump();
        return;
    }
    // A pairing started within the delay has ended that connection already;
    // a late restart would cut the new pairing's connection instead.
    const std::uint64_t seen = link->restart.value();
    // If the counter stood at 7 when read and a new pairing has bumped it to 8, bump_if(7) does
    // nothing.
    auto started = spawn_named("", [link, delay, seen] {
        std::this_thread::sleep_for(delay);
        link->restart.bump_if(seen);
    });
    if (started) {
        started->detach();
    } else {
        // Without the thread the connection ends now, perhaps before the
        // PC has read "forget".
        link->restart.bump();
    }
}

// Returns true once a pairing has been started, not completed: pc_hello sends the request and
// pc_ready stores the result. Until then an existing configuration and its keys stay in place.
bool remote_pair(RemoteLink& link, const std::string& code) {
    auto parsed = parse_pairing_code(code);
    if (!parsed) {
        json::Ordered toast = json::Ordered::object();
        toast["t"] = "toast";
        toast["text"] = std::string(kNotAPairingCode);
        link.host->emit_remote_message(json::compact(toast));
        return false;
    }
    auto device = draw_secret_key(link.random);
    // When the first draw fails, its error is carried over and no second key is drawn.
    auto action = device ? draw_secret_key(link.random) : Result<SecretKey>(err(device.error()));
    if (!device || !action) {
        log::warn(kRemoteTarget, "remote: no keys for a pairing (R-68)",
                  {{"error", device ? action.error() : device.error()}});
        return false;
    }
    {
        auto s = link.state.lock_recover();
        // Keys of an earlier attempt that never finished are cleared before the new ones take
        // their place.
        clear_remote_keys(s->pending);
        s->pending = PendingPairing{parsed->hosts, parsed->port, parsed->fingerprint,
                                    parsed->code,  parsed->name, KeyPair{std::move(*device), std::move(*action)}};
        s->phase = LinkPhase::pairing;
        s->last_error.reset();
        s->pairing_error.reset();
    }
    push_remote_status(link);
    // Comes after the pending pairing is stored, so the connection that follows finds it when the
    // PC says hello.
    link.restart.bump();
    return true;
}

Result<commands::Reply> remote_status_command(const commands::Caller& c, const commands::NoArgs&) {
    return with_link(c, [](RemoteLink& l) -> Result<commands::Reply> { return text_reply(remote_status_json(l)); });
}

// Gives a newly opened window the last state frame received, or empty text if there is none.
Result<commands::Reply> remote_last_state_command(const commands::Caller& c, const commands::NoArgs&) {
    return with_link(c, [](RemoteLink& l) -> Result<commands::Reply> {
        return text_reply(l.state.lock()->last_state.value_or(""));
    });
}

Result<commands::Reply> remote_take_focus_command(const commands::Caller& c, const commands::NoArgs&) {
    return with_link(c, [](RemoteLink& l) -> Result<commands::Reply> {
        // Read and reset under one lock, so a focus request is handed out once.
        auto s = l.state.lock();
        std::string focus = s->focus.value_or("");
        s->focus.reset();
        return text_reply(std::move(focus));
    });
}

Result<commands::Reply> remote_send_command(const commands::Caller& c, const SendArgs& a) {
    return with_link(c, [&](RemoteLink& l) -> Result<commands::Reply> {
        remote_send(l, a.json);
        return commands::Reply{};
    });
}

Result<commands::Reply> remote_act_command(const commands::Caller& c, const ActArgs& a) {
    return with_link(c, [&](RemoteLink& l) -> Result<commands::Reply> {
        remote_act(l, a.body, a.reference);
        return commands::Reply{};
    });
}

Result<commands::Reply> remote_set_reply_lock_command(const commands::Caller& c, const ReplyLockArgs& a) {
    return with_link(c, [&](RemoteLink& l) -> Result<commands::Reply> {
        remote_set_reply_lock(l, a.policy, a.reference);
        return commands::Reply{};
    });
}

Result<commands::Reply> remote_unpair_command(const commands::Caller& c, const commands::NoArgs&) {
    auto link = remote_link_handle(c.app);
    if (!link) return err(link.error());
    remote_unpair(*link);
    return commands::Reply{};
}

Result<commands::Reply> remote_pair_command(const commands::Caller& c, const PairArgs& a) {
    return with_link(c, [&](RemoteLink& l) -> Result<commands::Reply> {
        return commands::Reply{json::Value(remote_pair(l, a.code))};
    });
}

// Opens the window even when no link is registered, with the plain title. A window that already
// exists is brought forward and keeps its title.
Result<commands::Reply> remote_open_command(const commands::Caller& c, const commands::NoArgs&) {
    if (auto w = c.app.get_window("remote")) {
        (void)w->unminimize();
        if (auto r = w->show(); !r) return err(r.error());
        if (auto r = w->set_focus(); !r) return err(r.error());
        return commands::Reply{};
    }
    std::string title = "Tallyhand: remote";
    if (auto link = c.app.state<RemoteLink>()) {
        auto s = link->state.lock();
        if (s->config) title = s->config->pc + ": Tallyhand";
    }
    platform::WindowConfig config;
    config.label = "remote";
    config.url = "remote.html";
    config.title = title;
    config.width = 440;
    config.height = 860;
    config.min_width = 340;
    config.min_height = 420;
    if (auto r = c.app.build_window(config); !r) return err(r.error());
    return commands::Reply{};
}

}  // namespace tallyhand::app::remote
