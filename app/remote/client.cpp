// The remote client's link task and connections: the turn loop that reads
// frames, sends the queued texts and keeps the connection alive, over the
// network core's WebSocket client. The task owns a thread and blocks on its
// bells; the client's callbacks only record what happened and ring.
#include "app/remote/link_task.hpp"

#include <deque>
#include <optional>

#include "app/phone/protocol.hpp"
#include "app/remote/handshake.hpp"
#include "core/common/clock.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app::remote {
namespace net = platform::net;

namespace {

// Unwatches the restart counter when the scope ends.
class RestartWatch {
public:
    // The counter is held by reference and must outlive the watch. The id that watch() returns is
    // what the destructor needs to remove the waker again.
    RestartWatch(phone::ChangeCounter& c, std::function<void()> waker) : c_(c), id_(c.watch(std::move(waker))) {}
    ~RestartWatch() { c_.unwatch(id_); }
    RestartWatch(const RestartWatch&) = delete;
    RestartWatch& operator=(const RestartWatch&) = delete;

private:
    phone::ChangeCounter& c_;
    std::uint64_t id_;
};

// Holds the bell weakly, so a callback kept by the client, the counter or an outbox does not keep
// the bell of a finished connection alive; ringing it then does nothing.
std::function<void()> ringer(const std::shared_ptr<Bell>& bell) {
    return [weak = std::weak_ptr<Bell>(bell)] {
        if (auto b = weak.lock()) b->ring();
    };
}

// What the client's thread hands the task.
struct Inbox {
    // Guards the fields below. The client's callbacks write them and the turn loop reads them,
    // each under a short lock that is released before the bell is rung.
    std::mutex mu;
    std::deque<std::string> texts;
    // The loop compares this with the count it saw last, so several frames between two turns are
    // noticed as one sign of life.
    std::uint64_t frames = 0;  // every frame, control frames included
    bool ended = false;
    std::string reason;
};

// The outcome of one call, filled on the client's thread.
template <class T>
class Slot {
public:
    void set(T v) {
        std::lock_guard lk(mu_);
        value_ = std::move(v);
    }
    bool filled() {
        std::lock_guard lk(mu_);
        return value_.has_value();
    }
    std::optional<T> take() {
        std::lock_guard lk(mu_);
        // Leaves the slot empty, so the outcome can be taken once.
        return std::exchange(value_, std::nullopt);
    }

private:
    std::mutex mu_;
    std::optional<T> value_;
};

// Runs `call` with a completion that fills the slot, and waits for it;
// nothing when the bell stopped first.
template <class T, class Call>
std::optional<T> complete(const std::shared_ptr<Bell>& bell, Call call) {
    // Shared with the completion, which may still run after the wait below gave up. It then fills
    // a slot that it keeps alive itself, not a stack frame that is gone.
    auto slot = std::make_shared<Slot<T>>();
    call([slot, weak = std::weak_ptr<Bell>(bell)](T v) {
        slot->set(std::move(v));
        // Comes after the slot is filled, since the waiter checks the slot when it wakes.
        if (auto b = weak.lock()) b->notify();
    });
    if (!bell->wait_until([&] { return slot->filled(); })) return std::nullopt;
    return slot->take();
}

std::string connect_reason(const net::WsConnectError& e) {
    switch (e.kind) {
        case net::WsConnectError::Kind::certificate:
            // The link task compares a connection's end reason with this very text to recognise a
            // changed certificate, so both places must use the same constant.
            return std::string(kCertificateChanged);
        case net::WsConnectError::Kind::tls_eof:
            return std::string(kTlsEof);
        case net::WsConnectError::Kind::timed_out:
            return "timed out";
        case net::WsConnectError::Kind::cancelled:
            return "abandoned";
        case net::WsConnectError::Kind::other:
            break;
    }
    return e.text;
}

// A connect whose result may come after its caller left: a connection that
// nobody takes is cut.
struct ConnectSlot {
    // Guards both fields, so that one side clearly comes first: either the result is stored and
    // the caller takes it, or the caller has left and the callback cuts the connection.
    std::mutex mu;
    std::optional<net::WsConnected> result;
    bool abandoned = false;
};

// A copy of the pairing data, made under the state lock so that connecting can run without it.
// `pairing` is true when it comes from a pending pairing and not from the saved one.
struct Snapshot {
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::string fingerprint;
    bool pairing = false;
};

}  // namespace

std::string cant_reach_text(const std::string& pc, const std::string& reason) {
    return "Can't reach " + pc + " (" + reason + ")";
}
std::string couldnt_reach_pairing_text(const std::string& reason) {
    return "Couldn't reach the PC (" + reason + "). Is this computer on the same network or VPN?";
}
std::string lost_text(const std::string& pc) { return "Lost the connection to " + pc + "."; }

// ---- the bell and the clock ----

void Bell::ring() {
    {
        std::lock_guard lk(mu_);
        rung_ = true;
    }
    cv_.notify_all();
}

// Makes waiters check their condition again without leaving a ring behind. It serves wait_until;
// wait and wait_for go back to sleep unless the bell was rung or stopped.
void Bell::notify() {
    // Taken so that a waiter between its check and its sleep cannot miss it.
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
}

void Bell::stop() {
    std::vector<std::weak_ptr<Bell>> children;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        // The children are taken out under the lock but stopped after it is released, so this
        // bell's lock is not held while theirs are taken.
        children.swap(children_);
    }
    cv_.notify_all();
    for (auto& c : children)
        if (auto b = c.lock()) b->stop();
}

bool Bell::stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
}

// Uses up the ring. A stopped bell returns at once every time, so a loop around this must check
// stopped() or it would spin.
void Bell::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return rung_ || stopped_; });
    rung_ = false;
}

// True for a ring or a stop, false when the time ran out.
bool Bell::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    const bool woken = cv_.wait_for(lk, d, [&] { return rung_ || stopped_; });
    rung_ = false;
    return woken;
}

// `done` runs with this bell's lock held, so it must not call the bell itself. A ring also makes
// it run again, but the ring is not used up and still ends the next timed wait.
bool Bell::wait_until(const std::function<bool()>& done) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_ || done(); });
    // A stop wins even when `done` holds as well, so a false result does not mean that the awaited
    // thing failed to happen.
    return !stopped_;
}

void Bell::pass_stop_to(std::weak_ptr<Bell> child) {
    {
        std::lock_guard lk(mu_);
        if (!stopped_) {
            // The link task adds a child for each connection it tries. Without this sweep the list
            // would grow with every attempt.
            std::erase_if(children_, [](const std::weak_ptr<Bell>& c) { return c.expired(); });
            children_.push_back(std::move(child));
            return;
        }
    }
    // The bell was stopped before the child could be listed, so the stop is passed on here. As the
    // check and the listing share one lock, no stop falls between them.
    if (auto b = child.lock()) b->stop();
}

std::uint64_t SteadyLinkTimers::now_ms() { return steady_now_ms(); }

// A ring or a stop ends the sleep early. The result is dropped because the callers look at their
// own state afterwards.
void SteadyLinkTimers::sleep(std::chrono::milliseconds d, Bell& bell) { (void)bell.wait_for(d); }

// ---- one connection ----

Result<std::shared_ptr<net::WsConnection>> connect_remote(net::WsClient& client, const std::string& host,
                                                          std::uint16_t port, const std::string& fingerprint,
                                                          std::chrono::milliseconds limit, net::WsEvents events,
                                                          const std::shared_ptr<Bell>& bell,
                                                          const std::function<bool()>& abandon) {
    net::WsTarget target;
    target.host = host;
    target.port = port;
    target.fingerprint = fingerprint;
    // The name given here is a fixed one, the same for whichever of the PC's addresses is dialled;
    // `host` serves as the address.
    target.server_name = std::string(phone::kCertHostName);
    target.limit = limit;
    auto slot = std::make_shared<ConnectSlot>();
    auto attempt = client.connect(std::move(target), std::move(events),
                                  [slot, weak = std::weak_ptr<Bell>(bell)](net::WsConnected r) {
                                      {
                                          std::lock_guard lk(slot->mu);
                                          if (slot->abandoned) {
                                              // The caller is gone and nobody would own this
                                              // connection, so it is cut here.
                                              if (r) (*r)->abort();
                                              return;
                                          }
                                          slot->result = std::move(r);
                                      }
                                      // Called after the slot's lock is released. The waiter holds
                                      // the bell's lock while it takes the slot's, so notifying
                                      // from inside the block above could deadlock.
                                      if (auto b = weak.lock()) b->notify();
                                  });
    // `abandon` is checked whenever the bell wakes, which is how a restart interrupts a slow
    // connect: the restart watch rings this bell.
    const bool finished = bell->wait_until([&] {
        std::lock_guard lk(slot->mu);
        return slot->result.has_value() || abandon();
    });
    std::optional<net::WsConnected> result;
    {
        std::lock_guard lk(slot->mu);
        // Taking the result and marking the slot as abandoned happen under one lock. Otherwise a
        // result could arrive between the two and be stored where nobody looks again.
        result = std::exchange(slot->result, std::nullopt);
        slot->abandoned = true;
    }
    if (!finished || !result) {
        attempt->cancel();
        // A stop can win although the connect succeeded; the finished connection is then cut and
        // not returned.
        if (result && *result) (**result)->abort();
        return err("abandoned");
    }
    if (!*result) return err(connect_reason(result->error()));
    return std::move(**result);
}

namespace {

// Runs one connection from the connect to the close and tells how it ended. `seen` is the restart
// count from before the caller read the pairing, so a restart since then ends this connection as
// well.
ConnectionEnd remote_connection(const std::shared_ptr<RemoteLink>& link, LinkTimers& timers, net::WsClient& client,
                                Bell& task_bell, const std::string& host, std::uint16_t port,
                                const std::string& fingerprint, std::uint64_t seen) {
    // Each connection has its own bell, so late rings from an old connection's callbacks cannot
    // wake the next one. The task's stop is passed on to it.
    auto bell = std::make_shared<Bell>();
    task_bell.pass_stop_to(bell);
    RestartWatch watch(link->restart, ringer(bell));
    auto restarted_now = [&] { return link->restart.value() != seen || bell->stopped(); };

    // 1. Connect, abandoned when the link restarts.
    auto inbox = std::make_shared<Inbox>();
    net::WsEvents events;
    events.frame = [inbox, ring = ringer(bell)] {
        {
            std::lock_guard lk(inbox->mu);
            ++inbox->frames;
        }
        ring();
    };
    events.text = [inbox, ring = ringer(bell)](std::string text) {
        {
            std::lock_guard lk(inbox->mu);
            inbox->texts.push_back(std::move(text));
        }
        ring();
    };
    events.ended = [inbox, ring = ringer(bell)](net::WsEnd end) {
        {
            std::lock_guard lk(inbox->mu);
            inbox->ended = true;
            inbox->reason = end.by_peer ? "the PC closed the connection" : end.text;
        }
        ring();
    };
    auto connected = connect_remote(client, host, port, fingerprint, link->timings.connect, std::move(events), bell,
                                    [&] { return link->restart.value() != seen; });
    // Checked before the connect error: a restart also makes the connect fail with "abandoned",
    // which must not count as a failed attempt at this address.
    if (restarted_now()) {
        if (connected) (*connected)->abort();
        return ConnectionEnd{ConnectionEnd::Kind::restarted};
    }
    if (!connected) return ConnectionEnd{ConnectionEnd::Kind::failed, connected.error()};
    std::shared_ptr<net::WsConnection> ws = std::move(*connected);

    // 2. The queue and the keep-alive.
    auto outbox = std::make_shared<Outbox>();
    // The link state may keep the outbox longer than this connection lives.
    outbox->set_waker(ringer(bell));
    // Passed to handle_remote_message and read after the loop, where it decides whether a broken
    // connection counts as lost or as a failed attempt.
    bool ready = false;
    std::optional<ConnectionEnd> end;
    const auto ping_ms = static_cast<std::uint64_t>(link->timings.ping.count());
    const auto silence_ms = static_cast<std::uint64_t>(link->timings.silence.count());
    std::uint64_t next_ping = timers.now_ms() + ping_ms;
    std::uint64_t silence_at = timers.now_ms() + silence_ms;
    std::uint64_t frames_seen = 0;
    bool restarted = false;
    using Done = Result<void>;

    // 3. The turns.
    for (;;) {
        // A turn handles one thing and then starts over, so a restart is noticed between any two
        // steps. The order is received text, end, queued text, silence, ping, sleep.
        if (restarted_now()) {
            restarted = true;
            break;
        }
        std::optional<std::string> text;
        bool ended = false;
        std::string reason;
        {
            std::lock_guard lk(inbox->mu);
            if (inbox->frames != frames_seen) {
                frames_seen = inbox->frames;
                silence_at = timers.now_ms() + silence_ms;
            }
            // Texts go first, so messages that came in before the connection ended are still
            // handled before the end is reported.
            if (!inbox->texts.empty()) {
                text = std::move(inbox->texts.front());
                inbox->texts.pop_front();
            } else if (inbox->ended) {
                ended = true;
                reason = inbox->reason;
            }
        }
        if (text) {
            if (handle_remote_message(*link, *text, outbox, host, fingerprint, ready) == Handled::end) {
                end = ConnectionEnd{ConnectionEnd::Kind::stopped};
                break;
            }
            continue;
        }
        if (ended) {
            end = ConnectionEnd{ConnectionEnd::Kind::failed, reason};
            break;
        }
        if (auto out = outbox->take()) {
            // Waits until the send is finished, so the queued texts go out one at a time and in
            // order. A restart alone does not break this wait and is seen at the next turn; an
            // empty result means that the bell was stopped.
            auto sent = complete<Done>(bell, [&](auto done) { ws->send(std::move(*out), std::move(done)); });
            if (!sent) {
                restarted = true;
                break;
            }
            if (!*sent) {
                end = ConnectionEnd{ConnectionEnd::Kind::failed, sent->error()};
                break;
            }
            continue;
        }
        const std::uint64_t now = timers.now_ms();
        if (now >= silence_at) {
            end = ConnectionEnd{ConnectionEnd::Kind::failed, "no answer from the PC"};
            break;
        }
        if (now >= next_ping) {
            auto pinged = complete<Done>(bell, [&](auto done) { ws->ping(std::move(done)); });
            if (!pinged) {
                restarted = true;
                break;
            }
            if (!*pinged) {
                end = ConnectionEnd{ConnectionEnd::Kind::failed, pinged->error()};
                break;
            }
            // Only what arrives re-arms the limit: what goes out proves
            // nothing on a path that swallows every byte, and the PC's pong
            // (a frame received) keeps a quiet but live PC.
            next_ping = timers.now_ms() + ping_ms;
            continue;
        }
        // Both times lie ahead of `now` after the checks above, so the unsigned subtraction cannot
        // wrap. With `now` at 10,000, the ping due at 25,000 and the limit at 40,000 it sleeps
        // 15,000 ms. A ring that came during this turn was kept and ends the sleep at once.
        timers.sleep(std::chrono::milliseconds(std::min(next_ping, silence_at) - now), *bell);
    }

    outbox->close();
    if (restarted) {
        ws->abort();
        return ConnectionEnd{ConnectionEnd::Kind::restarted};
    }
    // 4. A close frame without a status code, answered within 2 s or not at
    // all; a failure is ignored.
    if (!complete<bool>(bell,
                        [&](auto done) { ws->close(std::nullopt, std::chrono::seconds(2), [done] { done(true); }); }))
        ws->abort();
    // `end` is set here, because each way out of the loop sets either it or `restarted`.
    if (end->kind == ConnectionEnd::Kind::stopped) return *end;
    // A connection that had become ready is reported as lost, without the reason. One that had not
    // keeps its reason and counts as a failed attempt.
    if (ready) return ConnectionEnd{ConnectionEnd::Kind::lost};
    return *end;
}

// The task itself, until `bell` is stopped.
void remote_link_task(const std::shared_ptr<RemoteLink>& link, LinkTimers& timers, net::WsClient& client,
                      const std::shared_ptr<Bell>& bell) {
    RestartWatch watch(link->restart, ringer(bell));
    const auto first_delay = link->timings.first_delay;
    auto delay = first_delay;
    // Failed attempts in a row. The count picks the next host and shows when a round over the
    // hosts is complete.
    std::uint64_t attempts = 0;
    // A saved pairing's PC answered with another certificate in this round.
    bool certificate_changed = false;

    // Waits `d` or until `restart` moves away from `seen`; true when restarted.
    auto pause = [&](std::chrono::milliseconds d, std::uint64_t seen) {
        // A restart that came before the call must not cost a whole pause.
        if (link->restart.value() != seen) return true;
        timers.sleep(d, *bell);
        return link->restart.value() != seen || bell->stopped();
    };
    // Until the person acts (a pairing, an unpairing).
    auto idle = [&](std::uint64_t seen) {
        while (link->restart.value() == seen && !bell->stopped()) bell->wait();
    };

    while (!bell->stopped()) {
        // Read before the state, so a restart during or after the look at the state differs from
        // `seen` and leads to a fresh look. Read afterwards, it could hide that restart and leave
        // the task idle on old data.
        const std::uint64_t seen = link->restart.value();
        std::optional<Snapshot> snap;
        {
            auto s = link->state.lock();
            if (s->pending)
                snap = Snapshot{s->pending->hosts, s->pending->port, s->pending->fingerprint, true};
            else if (s->config)
                snap = Snapshot{s->config->hosts, s->config->port, s->config->fingerprint, false};
        }
        // Nothing to connect to (a saved pairing without hosts counts as
        // nothing): wait for the next pairing instead of spinning.
        if (!snap || snap->hosts.empty()) {
            idle(seen);
            continue;
        }
        const std::size_t n = snap->hosts.size();
        // Walks the hosts in turn: with three of them, attempts 0, 1, 2 and 3 go to hosts 0, 1, 2
        // and 0 again.
        const std::string host = snap->hosts[attempts % n];
        {
            std::optional<std::string> shown;
            // While reconnecting, the last error stays in view; a new pairing starts without one.
            if (!snap->pairing) shown = link->state.lock()->last_error;
            set_link_phase(*link, snap->pairing ? LinkPhase::pairing : LinkPhase::connecting, shown);
        }

        ConnectionEnd end = remote_connection(link, timers, client, *bell, host, snap->port, snap->fingerprint, seen);

        std::optional<LiveConnection> live;
        std::string pc;
        bool paired = false;
        bool forgotten = false;
        {
            auto s = link->state.lock();
            live = std::move(s->live);
            // Moving out of an optional leaves it engaged, so it has to be emptied by hand or the
            // state would still seem to have a live connection.
            s->live.reset();
            if (s->config) pc = s->config->pc;
            paired = s->config.has_value();
            // Unpaired while this connection ran (the PC may close on "forget"
            // before the restart comes): the unpairing already set the status.
            forgotten = !s->config && !s->pending;
        }
        // Acts still listed can get no answer over this connection any more, so each is reported
        // as dropped. This happens after the state lock is released.
        if (live && link->host)
            for (const auto& [seq, reference] : live->acts)
                remote_acted_message(*link->host, reference, std::string(kDroppedText));

        switch (end.kind) {
            case ConnectionEnd::Kind::restarted:
                // A restart begins afresh, at the first host and with the shortest delay.
                attempts = 0;
                delay = first_delay;
                certificate_changed = false;
                link->state.lock()->identity_changed = false;
                break;
            case ConnectionEnd::Kind::stopped:
                // No phase is set and no pause made here; the loop goes straight on to look at the
                // state again.
                attempts = 0;
                certificate_changed = false;
                break;
            case ConnectionEnd::Kind::lost:
                attempts = 0;
                delay = first_delay;
                certificate_changed = false;
                if (forgotten) break;
                set_link_phase(*link, LinkPhase::offline, lost_text(pc));
                if (pause(link->timings.lost_pause, seen)) delay = first_delay;
                break;
            case ConnectionEnd::Kind::failed:
                ++attempts;
                if (snap->pairing) {
                    // A pairing tries each host once, without a pause in between. With two hosts
                    // the first failure goes straight to the second, and only the second one is
                    // reported.
                    if (attempts < n) break;
                    attempts = 0;
                    {
                        auto s = link->state.lock();
                        clear_remote_keys(s->pending);
                        paired = s->config.has_value();
                        // With an older pairing still saved, the failure is also kept as a pairing
                        // error, and the phase becomes offline instead of unpaired.
                        if (paired) s->pairing_error = couldnt_reach_pairing_text(end.reason);
                    }
                    set_link_phase(*link, paired ? LinkPhase::offline : LinkPhase::unpaired,
                                   couldnt_reach_pairing_text(end.reason));
                    break;
                }
                if (forgotten) break;
                // Holds for the rest of the round: if the first of two hosts shows another
                // certificate and the second times out, the change is still reported when the
                // round ends.
                certificate_changed = certificate_changed || end.reason == kCertificateChanged;
                if (attempts % n == 0 && certificate_changed) {
                    // No address reached the paired PC and one answered with
                    // another certificate: the window says so and offers a
                    // new pairing. The PC may come back on its address (the
                    // other program was there for a while), so the task
                    // keeps knocking, at its slowest pace: each knock costs
                    // whoever answers one refused handshake.
                    link->state.lock()->identity_changed = true;
                    set_link_phase(*link, LinkPhase::offline, cant_reach_text(pc, end.reason));
                    attempts = 0;
                    delay = link->timings.max_delay;
                    certificate_changed = false;
                    if (pause(delay, seen)) {
                        delay = first_delay;
                        link->state.lock()->identity_changed = false;
                    }
                    break;
                }
                set_link_phase(*link, LinkPhase::offline, cant_reach_text(pc, end.reason));
                // The pause comes after a whole round, so the other addresses are tried at once
                // when one fails.
                if (attempts % n == 0) {
                    const auto this_pause = delay;
                    // Doubled for the next round after this round's value was set aside. Starting
                    // from 1 s with a limit of 30 s, the pauses would be 1, 2, 4, 8, 16 and then
                    // 30 s.
                    delay = std::min(delay * 2, link->timings.max_delay);
                    if (pause(this_pause, seen)) {
                        attempts = 0;
                        delay = first_delay;
                    }
                }
                break;
        }
    }
}

}  // namespace

Result<std::shared_ptr<LinkRuntime>> LinkRuntime::start(std::shared_ptr<RemoteLink> link,
                                                        std::shared_ptr<LinkTimers> timers) {
    auto client = net::WsClient::start("tallyhand-rnet");
    if (!client) return err(client.error());
    std::shared_ptr<LinkRuntime> runtime(new LinkRuntime());
    // The runtime owns the client and the thread gets a plain pointer to it, so the client must
    // stay until the thread has ended.
    runtime->client_ = std::move(*client);
    auto started = spawn_named("tallyhand-remote",
                               [link = std::move(link), timers = std::move(timers), client = runtime->client_.get(),
                                bell = runtime->bell_] { remote_link_task(link, *timers, *client, bell); });
    if (!started) return err(started.error());
    runtime->thread_ = std::move(*started);
    return runtime;
}

LinkRuntime::~LinkRuntime() {
    // The order matters: the stop wakes the task and, through the passed-on stop, its running
    // connection; the join waits until neither uses the client; then the client can go. The thread
    // is not joinable if it did not start.
    bell_->stop();
    if (thread_.joinable()) thread_.join();
    client_.reset();
}

std::shared_ptr<RemoteLink> open_remote_link(const std::filesystem::path& data_dir, std::shared_ptr<RemoteHost> host,
                                             RemoteLinkOptions options) {
    auto link = load_remote_link(data_dir, std::move(host), std::move(options));
    auto runtime = LinkRuntime::start(link, std::make_shared<SteadyLinkTimers>());
    if (!runtime) {
        log::warn(kRemoteTarget, "remote: the link task could not start (R-68)", {{"error", runtime.error()}});
        // The link is returned all the same, with its loaded state but without a task that
        // connects it.
        return link;
    }
    // The task's thread has its own reference to the link, so the task ends when the runtime is
    // released, not when callers drop the link.
    link->runtime = std::move(*runtime);
    return link;
}

}  // namespace tallyhand::app::remote
