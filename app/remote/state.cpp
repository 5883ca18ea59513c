/*
 * Holds the remote link's state and the pairing saved on disk. load_remote_link reads the config,
 * opens both sealed keys and starts offline, or stays unpaired if any step fails. Later changes go
 * through set_link_phase and unpair_remote, which alter the state under its lock and push a status
 * to the window only after releasing it, because remote_status_json takes the same lock. Private
 * keys live in SecretKey, which clears its bytes before letting go of them, and Outbox passes
 * texts between threads.
 */
#include "app/remote/state.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "app/data/data_dir.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/panic.hpp"
#include "core/common/json.hpp"
#include "platform/random.hpp"

namespace tallyhand::app::remote {
namespace fs = std::filesystem;

std::string_view phase_word(LinkPhase phase) {
    switch (phase) {
        case LinkPhase::unpaired:
            return "unpaired";
        case LinkPhase::pairing:
            return "pairing";
        case LinkPhase::connecting:
            return "connecting";
        case LinkPhase::online:
            return "online";
        case LinkPhase::offline:
            return "offline";
    }
    return "unpaired";
}

// Gives seconds. "off" is a valid 0, distinct from the nullopt of an unknown word.
std::optional<std::uint64_t> parse_reply_lock(std::string_view text) {
    if (text == "2m") return 120;
    if (text == "30m") return 1800;
    if (text == "off") return 0;
    return std::nullopt;
}

// Nothing stored, or an unknown word, falls back to 120 seconds and not to off; a stored "off"
// keeps its 0, since value_or replaces only nullopt.
std::uint64_t reply_lock_period(const std::optional<std::string>& stored) {
    if (!stored) return 120;
    return parse_reply_lock(*stored).value_or(120);
}

// The member names must match those parse_remote_config looks up, or a saved pairing can't be
// loaded again.
std::string serialize_remote_config(const RemoteConfig& c) {
    json::Ordered o = json::Ordered::object();
    o["pc"] = c.pc;
    o["hosts"] = c.hosts;
    o["port"] = c.port;
    o["fingerprint"] = c.fingerprint;
    o["deviceId"] = c.device_id;
    o["deviceKey"] = c.device_key;
    o["actionKey"] = c.action_key;
    o["policy"] = c.policy;
    return json::pretty(o);
}

std::optional<RemoteConfig> parse_remote_config(std::string_view text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    RemoteConfig c;
    auto text_of = [&](const char* key, std::string& out) {
        auto it = v->find(key);
        if (it == v->end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text_of("pc", c.pc) || !text_of("fingerprint", c.fingerprint) || !text_of("deviceId", c.device_id) ||
        !text_of("deviceKey", c.device_key) || !text_of("actionKey", c.action_key))
        return std::nullopt;
    // A config without a policy is accepted and keeps RemoteConfig's default, but a policy that
    // isn't a string refuses the whole file.
    if (v->contains("policy") && !text_of("policy", c.policy)) return std::nullopt;
    auto hosts = v->find("hosts");
    if (hosts == v->end() || !hosts->is_array()) return std::nullopt;
    for (const auto& h : *hosts) {
        if (!h.is_string()) return std::nullopt;
        c.hosts.push_back(h.get<std::string>());
    }
    auto port = v->find("port");
    if (port == v->end() || !port->is_number_integer()) return std::nullopt;
    // The sign is settled first, so a value too large for int64 is compared as it stands and can't
    // wrap into range. Port 0 is accepted here, unlike in parse_pairing_code.
    if (port->is_number_unsigned()) {
        const auto p = port->get<std::uint64_t>();
        if (p > 65535) return std::nullopt;
        c.port = static_cast<std::uint16_t>(p);
    } else {
        const auto p = port->get<std::int64_t>();
        if (p < 0 || p > 65535) return std::nullopt;
        c.port = static_cast<std::uint16_t>(p);
    }
    return c;
}

SecretKey& SecretKey::operator=(const SecretKey& o) {
    // Without this test, assigning a key to itself would wipe the source before copying it.
    if (this != &o) {
        // Wiped before the assignment, which may otherwise free or partly reuse the old buffer
        // with key bytes still in it.
        wipe();
        key_ = o.key_;
    }
    return *this;
}
// Copies the scalar and then wipes the source, so a moved-from key is empty and holds no leftover
// bytes.
SecretKey::SecretKey(SecretKey&& o) noexcept : key_(o.key_) { o.wipe(); }
SecretKey& SecretKey::operator=(SecretKey&& o) noexcept {
    if (this != &o) {
        wipe();
        key_ = o.key_;
        o.wipe();
    }
    return *this;
}
void SecretKey::wipe() {
    // OPENSSL_cleanse isn't optimised away, as a plain memset on memory about to be dropped may
    // be. It has to run before clear(), after which the size is 0.
    if (!key_.scalar.empty()) OPENSSL_cleanse(key_.scalar.data(), key_.scalar.size());
    key_.scalar.clear();
}

std::optional<SecretKey> secret_key_from_scalar(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 24 || bytes.size() > 32) return std::nullopt;
    phone::P256PrivateKey key;
    // Short scalars are padded with zeros in front, which keeps the big-endian value: 31 bytes get
    // one leading zero.
    key.scalar.assign(32 - bytes.size(), 0);
    key.scalar.insert(key.scalar.end(), bytes.begin(), bytes.end());
    SecretKey secret(std::move(key));
    // The group order n of P-256; a valid scalar lies in [1, n-1].
    static constexpr std::uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                                0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    const auto& d = secret.key().scalar;
    const bool zero = std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
    // Both sides are 32 big-endian bytes, so byte order is numeric order. The order n itself isn't
    // below and is refused.
    const bool below = std::lexicographical_compare(d.begin(), d.end(), std::begin(kOrder), std::end(kOrder));
    if (zero || !below) return std::nullopt;
    return secret;
}

Result<SecretKey> draw_secret_key(platform::RandomSource& random) {
    // A draw outside the valid range is discarded and drawn afresh instead of being reduced, which
    // keeps the keys evenly spread. That happens about once in 2^32 draws; only a failing random
    // source ends the loop with an error.
    for (;;) {
        auto bytes = platform::random_bytes(random, 32);
        if (!bytes) return err(bytes.error());
        auto key = secret_key_from_scalar(*bytes);
        // Runs for refused draws as well, before the buffer is freed.
        OPENSSL_cleanse(bytes->data(), bytes->size());
        if (key) return std::move(*key);
    }
}

bool Outbox::send(std::string text) {
    std::function<void()> waker;
    {
        std::lock_guard lk(mu_);
        if (closed_) return false;
        queue_.push_back(std::move(text));
        waker = waker_;
    }
    // Called after the lock is released, so the waker may use this outbox without deadlock. It
    // works on a copy, so it can still run once just after another thread's close().
    if (waker) waker();
    return true;
}
// An empty queue gives nullopt whether the outbox is open or closed, so the result doesn't tell
// the two apart.
std::optional<std::string> Outbox::take() {
    std::lock_guard lk(mu_);
    if (queue_.empty()) return std::nullopt;
    auto t = std::move(queue_.front());
    queue_.pop_front();
    return t;
}
// Doesn't call the waker for texts queued earlier; only a later send() does.
void Outbox::set_waker(std::function<void()> waker) {
    std::lock_guard lk(mu_);
    waker_ = std::move(waker);
}
// Drops texts not yet taken and makes every later send() return false. Clearing the waker also
// releases whatever it captured.
void Outbox::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    queue_.clear();
    waker_ = nullptr;
}

RemoteLink::RemoteLink(fs::path folder_, std::shared_ptr<RemoteHost> host_, RemoteLinkOptions options)
    : folder(std::move(folder_)),
      host(std::move(host_)),
      timings(options.timings),
      monotonic(options.monotonic ? *options.monotonic : SteadyClock::instance()),
      random(options.random ? *options.random : platform::os_random()),
      disk(options.disk) {
    // Its file is read and written through the disk set-up hands it (the world's), never one of its own.
    if (!disk) panic("the remote link was opened without a disk");
}

std::string remote_status_json(RemoteLink& link) {
    json::Value o = json::Value::object();
    {
        auto s = link.state.lock();
        o["t"] = "link";
        o["phase"] = std::string(phase_word(s->phase));
        o["paired"] = s->config.has_value();
        // The saved pairing's name comes first, then that of a pairing in progress, else an empty
        // text.
        o["pc"] = s->config ? s->config->pc : s->pending ? s->pending->name : std::string();
        // A pairing error hides the link's last error until it is cleared.
        const auto& error = s->pairing_error ? s->pairing_error : s->last_error;
        o["error"] = error ? json::Value(*error) : json::Value(nullptr);
        o["stay"] = true;
        o["lock"] = true;
        if (link.host && !link.host->presence_available()) {
            // Nothing here can confirm the user, so nothing asks: the page
            // says so in place of the choice.
            o["replyLock"] = "off";
            o["presence"] = false;
        } else {
            o["replyLock"] = s->config ? s->config->policy : std::string(kDefaultReplyLock);
        }
        // Being allowed to act isn't enough: unless the link is online the page is told no actions
        // are possible.
        o["actions"] = s->can_act && s->phase == LinkPhase::online;
        o["platform"] = "desktop";
        // Left out, rather than sent as false, when it doesn't apply; a pairing error takes its
        // place.
        if (s->identity_changed && s->config && !s->pairing_error) o["identityChanged"] = true;
    }
    return json::compact(o);
}

void push_remote_status(RemoteLink& link) {
    if (link.host) link.host->emit_remote_message(remote_status_json(link));
}

void set_link_phase(RemoteLink& link, LinkPhase phase, std::optional<std::string> error) {
    {
        auto s = link.state.lock();
        s->phase = phase;
        // Replaced on every call, so passing no error clears the previous one.
        s->last_error = std::move(error);
        if (phase == LinkPhase::online) s->identity_changed = false;
    }
    push_remote_status(link);
}

void remote_acted_message(RemoteHost& host, const std::string& reference, const std::string& error) {
    json::Value o = json::Value::object();
    o["t"] = "acted";
    o["ref"] = reference;
    o["ok"] = false;
    o["error"] = error;
    host.emit_remote_message(json::compact(o));
}

// Returns the text for the caller to deliver, whereas remote_acted_message emits its failure
// itself.
std::string acted_ok_message(const std::string& reference) {
    json::Value o = json::Value::object();
    o["t"] = "acted";
    o["ref"] = reference;
    o["ok"] = true;
    return json::compact(o);
}

Result<void> save_remote_config(RemoteLink& link, const RemoteConfig& config) {
    const std::string bytes = serialize_remote_config(config);
    // A mutex of its own, apart from the state's lock: two saves run one after the other, each
    // writing its whole text.
    std::lock_guard lk(link.save_mu);
    if (auto r = link.disk->make_dirs(link.folder); !r) return err(r.error().message());
    if (auto r = link.disk->replace(link.folder / kConfigFileName, bytes); !r) return err(r.error().message());
    return {};
}

std::optional<SecretKey> unprotect_stored_key(RemoteHost& host, std::string_view text) {
    auto blob = phone::base64_decode(text);
    if (!blob) return std::nullopt;
    auto plain = host.dpapi_unprotect(*blob);
    if (!plain) return std::nullopt;
    auto key = secret_key_from_scalar(*plain);
    // The opened bytes are wiped whether or not they made a valid key; only the SecretKey keeps a
    // copy.
    OPENSSL_cleanse(plain->data(), plain->size());
    return key;
}

std::string protect_key(RemoteHost& host, const SecretKey& key) {
    auto blob = host.dpapi_protect(key.key().scalar);
    // An empty text means that sealing failed, so callers must check for it before storing the
    // result.
    if (!blob) return {};
    return phone::base64_encode(*blob);
}

void clear_remote_keys(std::optional<PendingPairing>& pending) {
    if (!pending) return;
    pending->keys.device.wipe();
    pending->keys.action.wipe();
    pending.reset();
}

void unpair_remote(RemoteLink& link, std::optional<std::string> message) {
    (void)link.disk->remove(link.folder / kConfigFileName);
    {
        // One lock covers the whole reset, so no reader sees a config without its keys.
        auto s = link.state.lock();
        s->config.reset();
        s->keys.reset();  // the keys wipe themselves
        clear_remote_keys(s->pending);
        s->can_act = false;
        s->last_state.reset();
        s->open_chat.reset();
        s->confirmed_at_ms.reset();
        s->phase = LinkPhase::unpaired;
        s->last_error = std::move(message);
        // Cleared so that the status shows `message`, which a pairing error would otherwise
        // outrank.
        s->pairing_error.reset();
    }
    push_remote_status(link);
}

std::shared_ptr<RemoteLink> load_remote_link(const fs::path& data_dir, std::shared_ptr<RemoteHost> host,
                                             RemoteLinkOptions options) {
    auto link = std::make_shared<RemoteLink>(data_dir / kRemoteFolder, std::move(host), std::move(options));
    // remote.json is a small file of ours; anything large is not one.
    auto text = link->disk->read_own(link->folder / kConfigFileName, 1 << 20);
    // Each early return hands back a usable link that is merely unpaired, so callers get no error
    // to handle.
    if (!text) return link;
    auto config = parse_remote_config(*text);
    if (!config || !link->host) return link;
    auto device = unprotect_stored_key(*link->host, config->device_key);
    if (!device) return link;
    auto action = unprotect_stored_key(*link->host, config->action_key);
    if (!action) return link;
    // The state is filled in only once both keys are open, so a link never has a config with just
    // one key.
    auto s = link->state.lock();
    s->config = std::move(*config);
    s->keys = KeyPair{std::move(*device), std::move(*action)};
    s->phase = LinkPhase::offline;
    return link;
}

void put_host_first(std::vector<std::string>& hosts, const std::string& host) {
    // The other addresses keep their order: A, B, C with C first becomes C, A, B. A host that
    // isn't in the list changes nothing and isn't added.
    std::stable_partition(hosts.begin(), hosts.end(), [&](const std::string& h) { return h == host; });
}

}  // namespace tallyhand::app::remote
