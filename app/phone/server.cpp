// The phone link's network side: its runtime, the listener and its gates, and
// each connection's opening exchange ("hello", then "auth" or "pair") and
// paired session. TLS, WebSocket framing and the connection limits are the
// network core's (platform/net); this file sees connections and messages.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <span>
#include <thread>

#include "app/data/settings.hpp"
#include "app/phone/crypto.hpp"
#include "app/phone/link.hpp"
#include "app/phone/session.hpp"
#include "app/data/log_target.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"
#include "platform/net/server.hpp"
#include "platform/random.hpp"

namespace tallyhand::app::phone {

namespace {
constexpr std::size_t kMaxMessage = 65'536;
// Past the handshake a device may send a whole reply of 20,000 characters,
// escaped twice inside the signed body.
constexpr std::size_t kMaxAuthMessage = 524'288;
// How long sessions have to take the close frame when the server stops
// before the listener, and every connection still on it, goes.
constexpr auto kStopGrace = std::chrono::seconds(2);
// Messages of a paired device waiting for the session to take them; a device
// that sends faster than its answers go out is closed (policy violation).
constexpr std::size_t kMaxWaitingTexts = 64;

using Steady = std::chrono::steady_clock;
}  // namespace

// The blocking pool (transcript reads, the package, calls into the host),
// which also runs the links' timed wakes: a job may be due now or later.
class PhonePool {
public:
    PhonePool() = default;
    PhonePool(const PhonePool&) = delete;
    PhonePool& operator=(const PhonePool&) = delete;
    ~PhonePool() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        // Jobs never run are dropped here, with what they hold (a listener
        // among them, whose threads may post here as it goes: no lock held).
        std::deque<std::function<void()>> jobs;
        std::map<std::uint64_t, Timed> timed;
        {
            std::lock_guard lk(mu_);
            jobs.swap(jobs_);
            timed.swap(timed_);
        }
    }

    Result<void> start(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            auto t = spawn_named("tallyhand-phone", [this] { run(); });
            if (!t) return err(t.error());
            threads_.push_back(std::move(*t));
        }
        return {};
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

    // Runs `job` once `delay` has passed, unless cancelled; gives the id to cancel it by.
    std::uint64_t post_after(std::chrono::milliseconds delay, std::function<void()> job) {
        std::uint64_t id = 0;
        {
            std::lock_guard lk(mu_);
            if (stopping_) return 0;
            id = next_id_++;
            timed_.emplace(id, Timed{Steady::now() + delay, std::move(job)});
        }
        cv_.notify_all();
        return id;
    }
    void cancel(std::uint64_t id) {
        std::function<void()> dropped;  // destroyed after the lock is released
        std::lock_guard lk(mu_);
        if (auto it = timed_.find(id); it != timed_.end()) {
            dropped = std::move(it->second.job);
            timed_.erase(it);
        }
    }

private:
    struct Timed {
        Steady::time_point due;
        std::function<void()> job;
    };
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (stopping_) return;
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lk.unlock();
                job();
                job = nullptr;
                lk.lock();
                continue;
            }
            auto next = timed_.end();
            for (auto it = timed_.begin(); it != timed_.end(); ++it)
                if (next == timed_.end() || it->second.due < next->second.due) next = it;
            if (next != timed_.end() && next->second.due <= Steady::now()) {
                auto job = std::move(next->second.job);
                timed_.erase(next);
                lk.unlock();
                job();
                job = nullptr;
                lk.lock();
                continue;
            }
            if (next == timed_.end()) {
                cv_.wait(lk);
            } else {
                // A copy: the job may be cancelled, and its entry erased, while this waits.
                const Steady::time_point due = next->second.due;
                cv_.wait_until(lk, due);
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::map<std::uint64_t, Timed> timed_;
    std::uint64_t next_id_ = 1;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

struct PhoneLink::Runtime {
    PhonePool pool;
};

// The running server: its listener and the hooks of its live sessions. Once
// stopped, the listener takes no connection, every hook runs once, and the
// listener itself goes after the sessions had their grace.
class ServerStop {
public:
    explicit ServerStop(PhonePool& pool) : pool_(pool) {}
    void set_listener(std::shared_ptr<net::Listener> listener) { listener_ = std::move(listener); }
    std::size_t connections() {
        std::lock_guard lk(mu_);
        return listener_ ? listener_->connections() : 0;
    }
    void stop() {
        std::map<std::uint64_t, std::function<void()>> hooks;
        std::shared_ptr<net::Listener> listener;
        {
            std::lock_guard lk(mu_);
            if (stopped_) return;
            stopped_ = true;
            hooks.swap(hooks_);
            listener = std::move(listener_);
        }
        if (!listener) return;
        // At once: a stopped link that still accepted for a moment would
        // contradict the status it has just reported.
        listener->stop_accepting();
        for (auto& [id, h] : hooks) h();
        // The listener cuts what is left when it goes; it must not go on one
        // of its own threads, nor hold up the caller.
        pool_.post([listener = std::move(listener)]() mutable {
            const auto until = Steady::now() + kStopGrace;
            while (listener->connections() > 0 && Steady::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            listener.reset();
        });
    }
    // None when the server has stopped already (the hook is not kept).
    std::optional<std::uint64_t> on_stop(std::function<void()> hook) {
        std::lock_guard lk(mu_);
        if (stopped_) return std::nullopt;
        const std::uint64_t id = next_++;
        hooks_.emplace(id, std::move(hook));
        return id;
    }
    void remove(std::uint64_t id) {
        std::lock_guard lk(mu_);
        hooks_.erase(id);
    }

private:
    PhonePool& pool_;
    std::mutex mu_;
    bool stopped_ = false;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::function<void()>> hooks_;
    std::shared_ptr<net::Listener> listener_;
};

namespace {

std::string text_member(const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One connection from its opened WebSocket to its end: "hello", the first
// message and its checks, the user's decision on a pairing, then the paired
// session. The network core calls it in the connection's order; the checks
// and the session's handlers run on the blocking pool, one at a time, and an
// event's frames all go out, one after another, before the next event is
// taken. `mu_` guards the fields below it; no call leaves this object with it
// held.
class PhoneConnection : public std::enable_shared_from_this<PhoneConnection> {
public:
    PhoneConnection(std::shared_ptr<PhoneShared> shared, IpAddress ip, std::shared_ptr<ServerStop> stop,
                    PhonePool& pool)
        : shared_(std::move(shared)), ip_(ip), ip_text_(ip.text()), pool_(pool), stop_(std::move(stop)) {}

    net::WebSocketEvents events() {
        net::WebSocketEvents e;
        auto self = shared_from_this();
        e.opened = [self](const std::shared_ptr<net::WebSocket>& ws) { self->opened(ws); };
        e.message = [self](net::WebSocket&, std::string text) { self->on_text(std::move(text)); };
        e.closed = [self](net::WebSocket&) { self->on_closed(); };
        e.pong = [self](net::WebSocket&, std::string payload) { self->on_pong(std::move(payload)); };
        return e;
    }

private:
    enum class Stage { first_message, checking, pairing, session, ended };
    enum class Wake : std::size_t { state, alert, changes, text, follow, keepalive, pong };
    static constexpr std::size_t kWakes = 7;

    // "hello" with a fresh nonce; the first message is then due within its time.
    void opened(const std::shared_ptr<net::WebSocket>& ws) {
        ws_ = ws;
        auto nonce_bytes = platform::random_bytes(shared_->random, 32);
        if (!nonce_bytes) {
            log::warn(kTarget, "phone link: no nonce for a connection", {{"error", nonce_bytes.error()}});
            finish_handshake();
            return;
        }
        nonce_ = base64_encode(*nonce_bytes);
        json::Value hello = json::Value::object();
        hello["t"] = "hello";
        hello["name"] = shared_->pc_name;
        hello["nonce"] = nonce_;
        hello["v"] = 1;
        ws_->send(json::compact(hello));
        std::weak_ptr<PhoneConnection> weak = weak_from_this();
        const auto id = pool_.post_after(shared_->options.timings.first_message, [weak] {
            if (auto self = weak.lock()) self->first_message_late();
        });
        std::lock_guard lk(mu_);
        deadline_ = id;
    }

    // Silence shows no credential, right or wrong: a stalled path looks the
    // same. The address's pace bounds it, not the lockout.
    void first_message_late() {
        {
            std::lock_guard lk(mu_);
            if (stage_ != Stage::first_message) return;
            stage_ = Stage::ended;
        }
        finish_handshake();
    }

    void on_text(std::string text) {
        bool take = false, overflow = false;
        {
            std::lock_guard lk(mu_);
            if (stage_ == Stage::first_message) {
                stage_ = Stage::checking;
                take = true;
                pool_.cancel(deadline_);
            } else if (stage_ == Stage::session) {
                if (texts_.size() >= kMaxWaitingTexts) {
                    overflow = true;
                } else {
                    texts_.push_back(std::move(text));
                    wakes_[static_cast<std::size_t>(Wake::text)] = true;
                }
            }
            // Whatever comes while the first message is checked or a pairing
            // waits is not read by anyone.
        }
        if (take) {
            pool_.post([self = shared_from_this(), text = std::move(text)] { self->first_message(text); });
        } else if (overflow) {
            end_session(1008);
        } else {
            pump();
        }
    }

    // Each pong answers every ping before it: only the latest is kept.
    void on_pong(std::string payload) {
        {
            std::lock_guard lk(mu_);
            if (stage_ != Stage::session) return;
            pong_ = std::move(payload);
            wakes_[static_cast<std::size_t>(Wake::pong)] = true;
        }
        pump();
    }

    void on_closed() {
        Stage stage;
        {
            std::lock_guard lk(mu_);
            stage = stage_;
            closed_ = true;
            if (stage == Stage::first_message) {
                stage_ = Stage::ended;
                pool_.cancel(deadline_);
            }
        }
        // Before its first message a connection that ends showed nothing,
        // like one whose path failed: not counted.
        if (stage == Stage::session) pump();
    }

    // Ends a connection that never reached its session.
    void finish_handshake(std::uint16_t code = 1000) {
        {
            std::lock_guard lk(mu_);
            stage_ = Stage::ended;
        }
        if (ws_) ws_->close(code);
    }

    // Sends one "error" and closes. Counted toward the lockout only when the
    // device showed a wrong credential or a bad request; the other refusals
    // (the device could not help them) are logged at a bounded rate, since
    // any peer may ask for them as often as the pace lets it.
    void refuse(const std::string& code) {
        const bool counted = code == "bad-request" || code == "unknown-device" || code == "bad-signature" ||
                             code == "bad-key" || code == "bad-code";
        if (counted) {
            shared_->record_failed_attempt(ip_);
            log::info(kTarget, "phone link: connection refused", {{"ip", ip_text_}, {"code", code}});
        } else if (std::uint64_t left_out = 0; shared_->refusal_lines.allow(left_out)) {
            if (left_out)
                log::info(kTarget, "phone link: connection refused",
                          {{"ip", ip_text_}, {"code", code}, {"left_out", left_out}});
            else
                log::info(kTarget, "phone link: connection refused", {{"ip", ip_text_}, {"code", code}});
        }
        json::Value e = json::Value::object();
        e["t"] = "error";
        e["code"] = code;
        ws_->send(json::compact(e));
        finish_handshake();
    }

    // On the blocking pool.
    void first_message(const std::string& text) {
        auto first = json::parse_mending_text(text);
        if (!first) {
            shared_->record_failed_attempt(ip_);
            finish_handshake();
            return;
        }
        const std::string kind = first->is_object() ? text_member(*first, "t") : std::string();
        const std::string auth_text = auth_signing_text(nonce_, shared_->identity.fingerprint);
        if (kind == "auth") {
            const std::string device_id = text_member(*first, "device");
            auto key = shared_->device_key(device_id);
            if (!key) return refuse("unknown-device");
            if (!verify_device_signature(*key, auth_text, text_member(*first, "sig"))) return refuse("bad-signature");
            return connected(device_id);
        }
        if (kind != "pair") return refuse("bad-request");
        pair_.key = text_member(*first, "key");
        const std::string code = text_member(*first, "code");
        const std::string sig = text_member(*first, "sig");
        if (auto it = first->find("akey"); it != first->end() && it->is_string()) pair_.akey = it->get<std::string>();
        std::string name = "Phone";
        if (auto it = first->find("name"); it != first->end() && it->is_string()) name = it->get<std::string>();
        pair_.name = clean_device_name(name);
        if (!is_valid_public_key(pair_.key) || !verify_device_signature(pair_.key, auth_text, sig) ||
            (pair_.akey && (!is_valid_public_key(*pair_.akey) || *pair_.akey == pair_.key)))
            return refuse("bad-key");

        auto [sender, receiver] = PairReply::make();
        pair_.request_id = shared_->next_request_id.fetch_add(1);
        std::uint64_t left_ms = 0;
        std::string refusal;
        {
            auto pairing = shared_->pairing.lock();
            const std::uint64_t now = shared_->monotonic.now_ms();
            if (!pairing->has_value()) {
                refusal = "not-pairing";
            } else if (now >= (*pairing)->expiry_mono_ms || code != (*pairing)->code) {
                refusal = "bad-code";
            } else if ((*pairing)->request) {
                refusal = "busy";
            } else {
                (*pairing)->request = PairingRequest{pair_.request_id, pair_.name, ip_text_, std::move(sender)};
                left_ms = (*pairing)->expiry_mono_ms - now;
            }
        }
        if (!refusal.empty()) return refuse(refusal);
        // It showed the code the person is looking at: it waits for them
        // and is never let go for a newer connection of its address.
        ws_->vouch();
        if (shared_->host) shared_->host->refresh_phone_views();

        // The user's answer, or the pairing's end, whichever comes first,
        // hands the outcome to the pool once.
        std::weak_ptr<PhoneConnection> weak = weak_from_this();
        std::lock_guard lk(mu_);
        stage_ = Stage::pairing;
        receiver_ = std::move(receiver);
        deadline_ = pool_.post_after(std::chrono::milliseconds(left_ms), [weak] {
            if (auto self = weak.lock()) self->pair_answered(true);
        });
        // Runs at once, here under `mu_`, when the answer is already there
        // (the person may answer as soon as the request is listed); it only
        // posts, so it never waits for a lock of ours.
        receiver_->set_waker([weak, pool = &pool_] {
            pool->post([weak] {
                if (auto self = weak.lock()) self->pair_answered(false);
            });
        });
    }

    // On the pool: the answer arrived, or the time ran out (`expired`).
    void pair_answered(bool expired) {
        std::optional<bool> decision;
        std::unique_ptr<PairReply::Receiver> receiver;
        {
            std::lock_guard lk(mu_);
            if (stage_ != Stage::pairing || !receiver_) return;
            decision = receiver_->poll();
            if (!decision && !expired) return;  // a stray wake
            receiver = std::move(receiver_);
            stage_ = Stage::checking;
            pool_.cancel(deadline_);
        }
        receiver.reset();
        if (!decision || !*decision) {
            PairingState dropped;
            {
                auto pairing = shared_->pairing.lock();
                dropped = take_if_own_request(*pairing, pair_.request_id);
            }
            dropped.reset();
            if (shared_->host) shared_->host->refresh_phone_views();
            return refuse("denied");
        }
        std::string device_id;
        bool saved = false;
        {
            auto list = shared_->devices.lock();
            auto it = std::find_if(list->begin(), list->end(), [&](const Device& d) { return d.key == pair_.key; });
            const std::uint64_t now = shared_->wall.now_ms();
            if (it != list->end()) {
                it->name = pair_.name;
                it->action_key = pair_.akey;
                it->paired_at_ms = now;
                device_id = it->id;
            } else if (auto id_bytes = platform::random_bytes(shared_->random, 8)) {
                Device d;
                d.id = hex_encode(*id_bytes);
                d.name = pair_.name;
                d.key = pair_.key;
                d.paired_at_ms = now;
                d.action_key = pair_.akey;
                device_id = d.id;
                list->push_back(std::move(d));
            }
            saved = !device_id.empty() && save_devices(shared_->disk, shared_->dir, *list).ok();
        }
        if (!saved) return refuse("save-failed");
        log::info(kTarget, "phone paired (R-66)", {{"ip", ip_text_}});
        connected(device_id);
    }

    // ---- the paired session ------------------------------------------------

    // On the pool: the device proved itself (or was just paired).
    void connected(const std::string& device_id) {
        // Proven: never let go for a newer connection of its address.
        ws_->vouch();
        shared_->touch_device(device_id, ip_text_);
        number_ = shared_->next_connection_id.fetch_add(1);
        shared_->connected.lock()->emplace(number_, device_id);
        if (shared_->host) shared_->host->refresh_phone_views();
        log::info(kTarget, "phone connected (R-66)", {{"ip", ip_text_}});
        device_id_ = device_id;
        ws_->set_max_message(kMaxAuthMessage);

        session_ = std::make_unique<PhoneSession>(shared_, device_id, nonce_, ip_);
        std::weak_ptr<PhoneConnection> weak = weak_from_this();
        auto wake = [weak](Wake w) {
            return [weak, w] {
                if (auto self = weak.lock()) self->wake(w);
            };
        };
        session_->set_wakers(wake(Wake::state), wake(Wake::alert), wake(Wake::changes));
        // Stopping the server (phone access turned off) ends the session at
        // once with "going away", also while an event is being served.
        auto hook = stop_->on_stop([weak, pool = &pool_] {
            pool->post([weak] {
                if (auto self = weak.lock()) self->end_session(1001);
            });
        });
        bool closed = false;
        {
            std::lock_guard lk(mu_);
            stop_hook_ = hook;
            stage_ = Stage::session;
            closed = closed_;
            // The start, then each tick's first one at once.
            busy_ = true;
            wakes_[static_cast<std::size_t>(Wake::follow)] = true;
            wakes_[static_cast<std::size_t>(Wake::keepalive)] = true;
        }
        // A device that left while the user decided, or a server that
        // stopped meanwhile.
        if (closed) return end_session(0);
        if (!hook) return end_session(1001);
        send_all(session_->start());
    }

    void wake(Wake w) {
        {
            std::lock_guard lk(mu_);
            wakes_[static_cast<std::size_t>(w)] = true;
        }
        pump();
    }

    // Takes the next event when none is being served; a connection that
    // ended ends the session even while an event is.
    void pump() {
        Wake w{};
        std::string text;
        bool gone = false;
        {
            std::lock_guard lk(mu_);
            if (stage_ != Stage::session) return;
            gone = closed_;
            if (!gone) {
                if (busy_) return;
                std::size_t k = 0;
                while (k < kWakes && !wakes_[k]) ++k;
                if (k == kWakes) return;
                wakes_[k] = false;
                w = static_cast<Wake>(k);
                if (w == Wake::text) {
                    text = std::move(texts_.front());
                    texts_.pop_front();
                    wakes_[k] = !texts_.empty();
                } else if (w == Wake::pong) {
                    text = std::move(pong_);
                }
                busy_ = true;
            }
        }
        if (gone) return end_session(0);  // nothing is left to tell the device
        pool_.post([self = shared_from_this(), w, text = std::move(text)] { self->serve(w, text); });
    }

    // On the pool: one event's handler, then its frames.
    void serve(Wake w, const std::string& text) {
        Outgoing out;
        switch (w) {
            case Wake::text:
                out = session_->on_text(text);
                break;
            case Wake::state:
                out = session_->on_state();
                break;
            case Wake::alert:
                out = session_->on_alerts();
                break;
            case Wake::changes:
                out = session_->on_changes();
                break;
            case Wake::follow:
                out = session_->on_follow_tick();
                schedule(Wake::follow, shared_->options.timings.chat_follow);
                break;
            case Wake::keepalive:
                out = session_->on_keepalive();
                schedule(Wake::keepalive, shared_->options.timings.keepalive);
                break;
            case Wake::pong:
                out = session_->on_pong(text);
                break;
        }
        send_all(std::move(out));
    }

    void schedule(Wake w, std::chrono::milliseconds period) {
        std::weak_ptr<PhoneConnection> weak = weak_from_this();
        const auto id = pool_.post_after(period, [weak, w] {
            if (auto self = weak.lock()) self->wake(w);
        });
        std::lock_guard lk(mu_);
        ticks_[w == Wake::follow ? 0 : 1] = id;
    }

    // Sends the frames one at a time, each once the one before it has gone
    // out, then takes the next event (or ends the session).
    void send_all(Outgoing out) {
        auto state = std::make_shared<Outgoing>(std::move(out));
        send_from(state, 0);
    }
    void send_from(std::shared_ptr<Outgoing> out, std::size_t i) {
        if (i == out->frames.size()) {
            if (out->after_sent) out->after_sent();
            if (out->end) return end_session(1000);
            {
                std::lock_guard lk(mu_);
                busy_ = false;
            }
            return pump();
        }
        const OutFrame& f = out->frames[i];
        switch (f.kind) {
            case OutFrame::Kind::ping:
                ws_->ping(std::string(f.bytes()));
                break;
            case OutFrame::Kind::binary:
                ws_->send_binary(std::string(f.bytes()));
                break;
            case OutFrame::Kind::text:
                ws_->send(std::string(f.bytes()));
                break;
        }
        // Runs when the frame went out; never when the connection ended first
        // (its close then ends the session).
        ws_->after_sent([self = shared_from_this(), out, i] { self->send_from(out, i + 1); });
    }

    // Tells the device why (1000 normal, 1001 going away, 1008, nothing once
    // the connection is gone) and does the session's bookkeeping, once.
    void end_session(std::uint16_t code) {
        std::optional<std::uint64_t> hook;
        {
            std::lock_guard lk(mu_);
            if (stage_ == Stage::ended) return;
            stage_ = Stage::ended;
            hook = stop_hook_;
            pool_.cancel(ticks_[0]);
            pool_.cancel(ticks_[1]);
        }
        if (hook) stop_->remove(*hook);
        if (code != 0) ws_->close(code);
        shared_->connected.lock()->erase(number_);
        shared_->touch_device(device_id_, ip_text_);
        if (shared_->host) shared_->host->refresh_phone_views();
        log::info(kTarget, "phone disconnected (R-66)", {{"ip", ip_text_}});
    }

    const std::shared_ptr<PhoneShared> shared_;
    const IpAddress ip_;
    const std::string ip_text_;
    PhonePool& pool_;
    std::shared_ptr<ServerStop> stop_;
    std::shared_ptr<net::WebSocket> ws_;  // set once, when opened
    std::string nonce_;                   // written before the first message is taken
    struct PairAsk {
        std::string key, name;
        std::optional<std::string> akey;
        std::uint64_t request_id = 0;
    } pair_;  // the pool's, one job at a time
    std::string device_id_;
    std::uint64_t number_ = 0;
    std::unique_ptr<PhoneSession> session_;  // used by one job at a time

    std::mutex mu_;
    Stage stage_ = Stage::first_message;
    bool closed_ = false;
    bool busy_ = false;
    std::uint64_t deadline_ = 0;
    std::unique_ptr<PairReply::Receiver> receiver_;
    std::optional<std::uint64_t> stop_hook_;
    std::array<bool, kWakes> wakes_{};
    std::deque<std::string> texts_;
    std::string pong_;  // the latest pong's payload, until served
    std::array<std::uint64_t, 2> ticks_{};
};

// PEM text of DER bytes, in lines of 64 characters.
std::string pem(std::string_view label, std::span<const std::uint8_t> der) {
    const std::string b64 = base64_encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t at = 0; at < b64.size(); at += 64) out += b64.substr(at, 64) + "\n";
    out += "-----END " + std::string(label) + "-----\n";
    return out;
}

struct Bound {
    std::shared_ptr<ServerStop> stop;
    std::uint16_t port = 0;
};

Result<Bound> bind_phone_listener(PhonePool& pool, const std::shared_ptr<PhoneShared>& shared) {
    const PhoneTimings& t = shared->options.timings;
    auto stop = std::make_shared<ServerStop>(pool);

    net::ListenerOptions o;
    o.address = shared->options.bind_address;
    o.port = shared->options.port;
    o.reuse_address = true;
    o.threads = 2;
    o.thread_name = "tallyhand-phone";
    o.name = "phone link";
    o.log_target = kTarget;
    o.tls =
        net::TlsSettings{pem("CERTIFICATE", shared->identity.cert_der), pem("PRIVATE KEY", shared->identity.key_der)};
    net::ListenerLimits& l = o.limits;
    // The TLS handshake, then the WebSocket upgrade, each within its time;
    // the first message within its time after "hello" (the connection's own).
    // The closing handshake has the TLS handshake's time: a device that sent
    // a message over its limit, or was told the PC is going away, and never
    // completes the close is cut off then.
    l.handshake = t.tls;
    l.header = t.websocket;
    l.max_header_bytes = 8 * 1024;
    l.max_body_bytes = 0;
    // The cap that holds is the one on unfinished handshakes per address: a
    // new connection takes the place of the address's one that waited
    // longest. Connections that logged in (or wait for the person with the
    // right pairing code) are never let go for newer ones and always find
    // the reserve.
    l.max_connections = 4096;
    l.reserve = 256;
    l.max_per_peer = t.max_pending_per_address;
    // A device whose pings go unanswered for the silence limit is gone (a
    // ping follows half of it without a frame, also while a pairing waits).
    l.socket_idle = t.silence;
    l.ping = true;
    l.max_message_bytes = kMaxMessage;

    // The gates, before any TLS byte: the allow list, the lockout, and the
    // address's pace.
    o.admit = [shared](const std::string& peer) {
        auto ip = IpAddress::parse(peer);
        if (!ip) return false;
        const bool allowed = address_allowed(*shared->allow.lock(), *ip);
        if (!allowed || !shared->fails.admit(*ip)) {
            log::debug(kTarget, "phone link: address not allowed", {{"ip", ip->text()}});
            return false;
        }
        if (!shared->handshakes.take(*ip)) {
            log::debug(kTarget, "phone link: too many connections from one address", {{"ip", ip->text()}});
            return false;
        }
        return true;
    };
    // Any upgrade request is the link's; the path is not examined.
    o.on_request = [shared, stop, &pool](const std::shared_ptr<net::Exchange>& ex) {
        if (!ex->request().upgrade) {
            net::Response r = net::text_response(426, "This port speaks WebSocket only.");
            r.close = true;
            ex->reply(std::move(r));
            return;
        }
        auto ip = IpAddress::parse(ex->request().peer);
        if (!ip) return ex->reply(net::text_response(400, "Bad request."));
        auto conn = std::make_shared<PhoneConnection>(shared, *ip, stop, pool);
        ex->accept_websocket("", conn->events());
    };
    auto listener = net::Listener::start(std::move(o));
    if (!listener)
        return err("The phone link can't listen on port " + std::to_string(shared->options.port) + ": " +
                   listener.error());
    const std::uint16_t port = (*listener)->port();
    stop->set_listener(std::shared_ptr<net::Listener>(std::move(*listener)));
    return Bound{stop, port};
}

}  // namespace

PhoneLink::PhoneLink(std::shared_ptr<PhoneShared> shared, std::filesystem::path data_dir)
    : shared_(std::move(shared)), data_dir_(std::move(data_dir)) {}

Result<std::shared_ptr<PhoneLink>> PhoneLink::create(std::shared_ptr<PhoneShared> shared,
                                                     std::filesystem::path data_dir) {
    std::shared_ptr<PhoneLink> link(new PhoneLink(std::move(shared), std::move(data_dir)));
    link->runtime_ = std::make_unique<Runtime>();
    const unsigned blocking = std::max(1u, link->shared_->options.blocking_threads);
    if (auto started = link->runtime_->pool.start(blocking); !started)
        return err("could not start the phone link's threads: " + started.error());
    return link;
}

PhoneLink::~PhoneLink() {
    stop_server();
    runtime_.reset();
}

void PhoneLink::start_server(const Settings& settings) {
    // Two callers at once would both find no server and bind twice.
    // Taken over when poisoned: a start that failed must not refuse the next.
    auto serial = start_mu_.lock_recover();
    AllowList allow = parse_allow_list(settings.phone_allow);
    if (!allow.rejected.empty()) {
        log::warn(app::kTarget, "phone link: allow-list entries ignored",
                  {{"bad", json::compact(json::Value(allow.rejected))}});
    }
    *shared_->allow.lock() = std::move(allow.ranges);
    const bool actions = settings.phone_actions;
    if (shared_->actions.exchange(actions) != actions) shared_->changes.bump();

    if (!settings.phone_enabled) {
        stop_server();
        return;
    }
    if (server_running()) return;
    stop_server();
    auto bound = bind_phone_listener(runtime_->pool, shared_);
    if (!bound) {
        *error_.lock() = bound.error();
        log::warn(app::kTarget, "phone link failed to start (R-66)", {{"error", bound.error()}});
        return;
    }
    *server_.lock() = RunningServer{bound->stop, bound->port};
    error_.lock()->reset();
    log::info(kTarget, "phone link listening (R-66)", {{"port", bound->port}});
}

std::size_t PhoneLink::connections() {
    auto server = server_.lock();
    return server->has_value() ? (*server)->shutdown->connections() : 0;
}

void PhoneLink::stop_server() {
    {
        auto server = server_.lock();
        if (server->has_value()) {
            (*server)->shutdown->stop();
            log::info(kTarget, "phone link stopped (R-66)");
            server->reset();
        }
    }
    PairingState dropped;
    {
        auto pairing = shared_->pairing.lock();
        dropped = std::exchange(*pairing, std::nullopt);
    }
}

}  // namespace tallyhand::app::phone
