/*
 * Holds the state behind the phone link and the commands that act on it: options from the
 * environment, paired devices, the pairing in progress, the status and the firewall rule. Set-up
 * fills in the options, loads identity and devices, builds the shared state and a link around it,
 * applies the settings and registers the link. The commands then work on that link, and on success
 * answer with a status put together afresh from saved settings and live state. Each shared part
 * has its own lock and building a status takes several, so the commands let go of theirs before
 * asking for one. Removing a device ends by bumping the change counter, which wakes its watchers.
 */
#include "app/phone/link.hpp"

#include <algorithm>
#include <set>

#include "app/data/data_dir.hpp"
#include "app/phone/app_package.hpp"
#include "app/data/log_target.hpp"
#include "app/desktop/state_feed.hpp"
#include "app/desktop/phone_feed.hpp"
#include "app/data/settings.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/panic.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "platform/firewall.hpp"
#include "platform/network.hpp"
#include "platform/protect.hpp"
#include "platform/random.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app::phone {
namespace fs = std::filesystem;
namespace {

// These fallbacks give back references, and `PhoneShared` keeps them for its whole life, so a
// clock or random source passed in the options must outlive the shared state.
const Clock& wall_of(const PhoneLinkOptions& o) { return o.wall ? *o.wall : SystemClock::instance(); }
const MonotonicClock& mono_of(const PhoneLinkOptions& o) {
    return o.monotonic ? *o.monotonic : SteadyClock::instance();
}
platform::RandomSource& random_of(const PhoneLinkOptions& o) { return o.random ? *o.random : platform::os_random(); }

// Runs twice on the way to a link, in `setup_phone_link` and again in the `PhoneShared`
// constructor. The second pass changes nothing, because only null members are filled. The
// constructor dereferences `disk` and `feeds`, so both must be set by then.
PhoneLinkOptions completed(PhoneLinkOptions o) {
    // Its files are read and written through the disk set-up hands it (the world's), never one of its own.
    if (!o.disk) panic("the phone link was started without a disk");
    if (!o.network) o.network = &platform::network_info();
    if (!o.firewall) o.firewall = &platform::firewall();
    if (!o.feeds) o.feeds = std::make_shared<PhoneFeeds>();
    return o;
}

}  // namespace

// ---- options ------------------------------------------------------------------

PhoneLinkOptions phone_link_options(const Environment& env) {
    PhoneLinkOptions o;
    o.env = env;
    // A value that is not valid UTF-8 counts as unset, so a malformed COMPUTERNAME still lets
    // HOSTNAME be tried, and the default name stays when neither is usable.
    auto name = [&](const char* var) -> std::optional<std::string> {
        auto v = env.get(var);
        if (v && !text::is_valid_utf8(*v)) return std::nullopt;
        return v;
    };
    if (auto v = name("COMPUTERNAME")) {
        o.pc_name = *v;
    } else if (auto h = name("HOSTNAME")) {
        o.pc_name = *h;
    }
    if (auto dir = env.get("TALLYHAND_RESOURCE_DIR"); dir && !dir->empty())
        o.resource_dir = std::filesystem::path(*dir);
    if (auto listen = env.get("TALLYHAND_PHONE_LISTEN")) {
        const auto colon = listen->rfind(':');
        if (colon != std::string::npos) {
            auto ip = IpAddress::parse(listen->substr(0, colon));
            const std::string port = listen->substr(colon + 1);
            // At most five digits reach `std::stoul`, so it can neither throw nor overflow.
            // "70000" passes here and is turned down by the 65535 limit below.
            const bool digits = !port.empty() && port.size() <= 5 &&
                                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
            // Address and port are taken together or not at all, so a bad port never leaves a
            // loopback address paired with the default port.
            if (ip && !ip->v6 && ip->bytes[0] == 127 && digits && std::stoul(port) <= 65535) {
                o.bind_address = ip->text();
                o.port = static_cast<std::uint16_t>(std::stoul(port));
            }
        }
    }
    return o;
}

// ---- change counter -----------------------------------------------------------

void ChangeCounter::bump() {
    // The wakers are copied out as shared pointers and run after the lock is released, so a waker
    // may itself call `watch` or `unwatch` without deadlock. The copy also keeps a waker alive if
    // it is unregistered meanwhile, which means it can still run once after `unwatch` has
    // returned.
    std::vector<std::shared_ptr<std::function<void()>>> wake;
    {
        std::lock_guard lk(mu_);
        value_.fetch_add(1);
        for (auto& [id, w] : watchers_) wake.push_back(w);
    }
    for (auto& w : wake) (*w)();
}

bool ChangeCounter::bump_if(std::uint64_t seen) {
    std::vector<std::shared_ptr<std::function<void()>>> wake;
    {
        std::lock_guard lk(mu_);
        // The comparison and the increment share one hold of the lock that `bump` takes too, so no
        // other bump can slip between them. With `seen` 4 and the counter already at 5, nothing is
        // woken and the answer is false.
        if (value_.load() != seen) return false;
        value_.fetch_add(1);
        for (auto& [id, w] : watchers_) wake.push_back(w);
    }
    for (auto& w : wake) (*w)();
    return true;
}

// Registering does not call the waker, so a change made earlier goes unannounced. The returned id
// is the only handle for `unwatch`, and ids are counted upwards, not reused after removal.
std::uint64_t ChangeCounter::watch(std::function<void()> waker) {
    std::lock_guard lk(mu_);
    const std::uint64_t id = next_id_++;
    watchers_.emplace(id, std::make_shared<std::function<void()>>(std::move(waker)));
    return id;
}

void ChangeCounter::unwatch(std::uint64_t id) {
    std::lock_guard lk(mu_);
    watchers_.erase(id);
}

// ---- shared state and devices -------------------------------------------------

PhoneShared::PhoneShared(fs::path dir_, LinkIdentity identity_, std::vector<Device> devices_, PhoneLinkOptions options_,
                         std::shared_ptr<PhoneHost> host_)
    : dir(std::move(dir_)),
      identity(std::move(identity_)),
      pc_name(options_.pc_name),
      host(std::move(host_)),
      options(completed(std::move(options_))),
      wall(wall_of(options)),
      monotonic(mono_of(options)),
      random(random_of(options)),
      disk(*options.disk),
      devices("devices", LockId::phone_devices, std::move(devices_)),
      fails(monotonic, options.timings.lockout),
      handshakes(monotonic, options.timings.pace),
      refusal_lines(monotonic, 10, 60'000),
      state_feed(options.feeds->state),
      alerts(options.feeds->alerts),
      prompt_alerts(options.feeds->prompt_alerts) {}

// Hands out a copy of the key, so the caller needs no lock afterwards. None means the device is
// not, or no longer, in the list.
std::optional<std::string> PhoneShared::device_key(const std::string& id) {
    auto list = devices.lock();
    for (const auto& d : *list)
        if (d.id == id) return d.key;
    return std::nullopt;
}

// None has three causes the caller cannot tell apart: actions are off, the device is unknown, or
// it is paired but has no action key yet.
std::optional<std::string> PhoneShared::device_action_key(const std::string& id) {
    if (!actions.load()) return std::nullopt;
    auto list = devices.lock();
    for (const auto& d : *list)
        if (d.id == id) return d.action_key;
    return std::nullopt;
}

void PhoneShared::touch_device(const std::string& id, const std::string& ip) {
    // Held through the save, so the file is written in the same order as the list changes.
    auto list = devices.lock();
    for (auto& d : *list) {
        if (d.id != id) continue;
        d.last_seen_ms = wall.now_ms();
        d.last_ip = ip;
        break;
    }
    (void)save_devices(disk, dir, *list);
}

std::optional<std::string> PhoneShared::set_device_action_key(const std::string& id, const std::string& key) {
    auto list = devices.lock();
    auto it = std::find_if(list->begin(), list->end(), [&](const Device& d) { return d.id == id; });
    // An unknown id leaves both the list and the file untouched.
    if (it == list->end()) return std::string("unknown-device");
    it->action_key = key;
    if (!save_devices(disk, dir, *list)) return std::string("save-failed");
    return std::nullopt;
}

void PhoneShared::remove_device(const std::string& id) {
    end_talk_mode(id);
    {
        auto list = devices.lock();
        std::erase_if(*list, [&](const Device& d) { return d.id == id; });
        (void)save_devices(disk, dir, *list);
    }
    // Bumped only after the device is out of the list and the lock is released: wakers run on this
    // thread, and one that looks the device up takes the `devices` lock itself.
    changes.bump();
}

// An id that matches nothing is no error: the same list is saved again and the watchers are still
// woken.
Result<void> PhoneShared::unpair_device(const std::string& id) {
    {
        auto list = devices.lock();
        std::vector<Device> kept = *list;
        std::erase_if(kept, [&](const Device& d) { return d.id == id; });
        // Saved before it counts: a device that survives in the file must not
        // vanish from memory only to come back at the next start.
        if (auto saved = save_devices(disk, dir, kept); !saved) return err(saved.error());
        *list = std::move(kept);
    }
    // Reached only once the save has succeeded, so a failed unpairing leaves talk mode running and
    // wakes nobody.
    end_talk_mode(id);
    changes.bump();
    return {};
}

// Does nothing when the device has no talk mode. The lock lasts for this one statement.
void PhoneShared::end_talk_mode(const std::string& id) { talk.lock()->erase(id); }

// ---- status -------------------------------------------------------------------

PhoneStatus PhoneLink::build_status() {
    PhoneStatus s;
    // Held until the function returns, so the running flag, the port and the pairing code all
    // describe the same server. The other locks are taken inside it one at a time, each released
    // before the next, so a caller must hold none of them.
    auto server = server_.lock();
    s.running = server->has_value();
    s.port = s.running ? (*server)->port : 0;
    s.hosts = lan_ipv4_hosts(*shared_->options.network);

    // Connections are keyed by number and carry a device id. The set makes a device with two open
    // connections count once, and lets the `connected` lock go before `devices` is taken.
    std::set<std::string> live;
    {
        auto connected = shared_->connected.lock();
        for (const auto& [n, id] : *connected) live.insert(id);
    }
    {
        auto list = shared_->devices.lock();
        for (const auto& d : *list) {
            s.devices.push_back(DeviceView{d.id, d.name, d.paired_at_ms, d.last_seen_ms, d.last_ip,
                                           live.count(d.id) > 0, d.action_key.has_value()});
        }
    }
    {
        auto pairing = shared_->pairing.lock();
        if (pairing->has_value()) {
            // Expiry goes by the monotonic clock, so setting the PC's clock neither lengthens nor
            // shortens a pairing. The wall-clock time below is only passed on in the view.
            if (shared_->monotonic.now_ms() >= (*pairing)->expiry_mono_ms) {
                pairing->reset();
            } else if (s.running) {
                // An unexpired pairing is kept but not shown while the server is stopped, since
                // its code text would carry port 0.
                PairingView v;
                // Built anew for each status, so a change in the PC's addresses shows up in the
                // next code text and QR picture.
                v.code = pairing_code_text((*pairing)->code, shared_->identity.fingerprint, s.hosts, shared_->pc_name,
                                           s.port);
                v.qr_svg = pairing_qr_svg(v.code);
                v.expires_ms = (*pairing)->expires_ms;
                if ((*pairing)->request)
                    v.request = PairingRequestView{(*pairing)->request->name, (*pairing)->request->ip};
                s.pairing = std::move(v);
            }
        }
    }
    {
        auto error = error_.lock();
        s.error = *error;
    }
    s.fingerprint = shared_->identity.fingerprint;
    return s;
}

// True only for the moment of the call, as the lock is gone when it returns.
bool PhoneLink::server_running() { return server_.lock()->has_value(); }

// ---- the link in the application ----------------------------------------------

void setup_phone_link(const platform::AppHandle& app, const fs::path& data_dir, std::shared_ptr<PhoneHost> host,
                      PhoneLinkOptions options) {
    // Completed before the shared state exists, because the disk is needed below to load the
    // identity and devices.
    options = completed(std::move(options));
    const fs::path dir = data_dir / kPhoneFolder;
    if (!options.protection) {
        auto protection = this_machine_protection(options.env, random_of(options));
        if (!protection) {
            log::warn(app::kTarget, "phone link unavailable (R-66)", {{"error", protection.error()}});
            return;
        }
        options.protection = *protection;
    }
    auto identity = load_or_create_identity(*options.disk, dir, *options.protection);
    if (!identity) {
        log::warn(app::kTarget, "phone link unavailable (R-66)", {{"error", identity.error()}});
        return;
    }
    auto devices = load_devices(*options.disk, dir);
    // Must come before the options are moved into the shared state. Finding no package is no
    // failure; the link then starts without one.
    auto app_package = find_phone_app(*options.disk, options.resource_dir);
    auto shared = std::make_shared<PhoneShared>(dir, std::move(*identity), std::move(devices), std::move(options),
                                                std::move(host));
    if (app_package) *shared->app.lock() = std::make_shared<const PhoneApp>(std::move(*app_package));
    auto link = PhoneLink::create(shared, data_dir);
    if (!link) {
        log::warn(app::kTarget, "phone link unavailable (R-66)", {{"error", link.error()}});
        return;
    }
    (*link)->start_server(load_settings((*link)->shared()->disk, data_dir));
    // Registered after `start_server` has waited for the bind, and whether or not a server is
    // running, so the status and the commands work while phone access is off.
    app.manage(*link);
}

Result<std::shared_ptr<PhoneLink>> phone_link_handle(const platform::AppHandle& app) {
    auto link = app.state<PhoneLink>();
    if (!link) return err(std::string(kLinkUnavailable));
    return link;
}

PhoneStatus phone_status_of(PhoneLink& link, bool firewall_check) {
    // Settings come from the disk and the rest from the live link, so `enabled` and `running` can
    // differ, for instance when the server could not start.
    const Settings settings = load_settings(link.shared()->disk, link.data_dir());
    PhoneStatus s = link.build_status();
    s.enabled = settings.phone_enabled;
    s.allow = settings.phone_allow;
    s.actions = settings.phone_actions;
    if (firewall_check) {
        // Where there is no firewall to manage, nothing stands in the link's way.
        s.firewall =
            link.shared()->options.firewall->rule_state(kFirewallRuleName) != platform::FirewallRuleState::absent;
    }
    return s;
}

std::optional<PhoneStatus> phone_status_snapshot(const platform::AppHandle& app, bool firewall_check) {
    auto link = app.state<PhoneLink>();
    if (!link) return std::nullopt;
    return phone_status_of(*link, firewall_check);
}

void emit_phone_status(const platform::AppHandle& app) {
    auto s = phone_status_snapshot(app, false);
    if (!s) return;
    (void)app.emit_ordered("keelson://phone", to_json(*s));
}

// ---- command bodies -----------------------------------------------------------

Result<PhoneStatus> phone_pair_start(PhoneLink& link) {
    if (!link.server_running()) return err(std::string(kTurnOnFirst));
    auto& shared = *link.shared();
    // Made before the current pairing is touched, so a failure here leaves a pairing already on
    // screen as it was.
    auto code = new_pairing_code(shared.random);
    if (!code) return err("A pairing code couldn't be made: " + code.error());
    Pairing fresh;
    fresh.code = std::move(*code);
    // Two deadlines for one span: with the default 180000 ms, a monotonic reading of 1000000 gives
    // 1180000. This one decides expiry, the wall-clock one is for display.
    fresh.expiry_mono_ms = shared.monotonic.now_ms() + shared.options.timings.pairing_ms;
    fresh.expires_ms = shared.wall.now_ms() + shared.options.timings.pairing_ms;
    PairingState old;
    {
        auto pairing = shared.pairing.lock();
        // Only one pairing exists at a time, so starting again replaces the earlier code and its
        // pending request.
        old = std::exchange(*pairing, std::move(fresh));
    }
    // Dropped outside the lock: a request in it is refused by its closed channel.
    old.reset();
    return phone_status_of(link, false);
}

namespace {
Result<PhoneStatus> end_pairing(PhoneLink& link, bool accept) {
    PairingState old;
    {
        auto pairing = link.shared()->pairing.lock();
        // Taking the pairing out under the lock means a second decision finds nothing and sends no
        // second answer. With no pairing in progress the call just returns the status.
        old = std::exchange(*pairing, std::nullopt);
    }
    // The answer goes out after the lock is released, and only if a request came in and its
    // channel is still open.
    if (old && old->request && old->request->reply && old->request->reply->open()) old->request->reply->send(accept);
    old.reset();
    return phone_status_of(link, false);
}
}  // namespace

Result<PhoneStatus> phone_pair_cancel(PhoneLink& link) { return end_pairing(link, false); }

// Accepting ends the pairing just as refusing does, so one code serves at most one decision.
Result<PhoneStatus> phone_pair_decide(PhoneLink& link, bool accept) { return end_pairing(link, accept); }

std::string firewall_remote_addresses(std::string_view allow_text) {
    if (parse_allow_list(allow_text).ranges.empty()) return std::string(kFirewallDefaultRemote);
    std::string out;
    std::size_t i = 0;
    auto is_sep = [](char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < allow_text.size()) {
        while (i < allow_text.size() && is_sep(allow_text[i])) ++i;
        const std::size_t start = i;
        while (i < allow_text.size() && !is_sep(allow_text[i])) ++i;
        // Separators at the end of the text leave an empty last piece, which would otherwise add a
        // trailing comma.
        if (i == start) continue;
        if (!out.empty()) out += ',';
        out += allow_text.substr(start, i - start);
    }
    return out;
}

Result<PhoneStatus> phone_unpair(PhoneLink& link, const std::string& id) {
    if (auto r = link.shared()->unpair_device(id); !r) return err(r.error());
    return phone_status_of(link, false);
}

Result<PhoneStatus> phone_firewall(PhoneLink& link) {
    const Settings settings = load_settings(link.shared()->disk, link.data_dir());
    platform::FirewallRule rule;
    rule.name = std::string(kFirewallRuleName);
    rule.remote_addresses = firewall_remote_addresses(settings.phone_allow);
    const std::uint16_t running_port = link.build_status().port;
    // With the server stopped its port reads 0, so the default port is used and the rule can be
    // added before phone access is turned on.
    rule.port = running_port != 0 ? running_port : kDefaultPort;
    rule.program = link.shared()->options.executable;
    // `phone_link_options` does not fill the path in, so whoever prepares the options has to, or
    // no rule can be added.
    if (rule.program.empty()) return err("The program's own path couldn't be found.");
    // The list lands unquoted on an elevated command line: address characters only.
    for (char c : rule.remote_addresses) {
        // Letters a to f are let through for IPv6 ranges such as "fd00::/8". Any other letter, a
        // space or a quote ends the command before the firewall is touched.
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':' && c != '.' && c != ',' && c != '/') return err(std::string(platform::kFirewallBadChars));
    }
    if (auto r = link.shared()->options.firewall->add_rule(rule); !r) return err(r.error());
    return phone_status_of(link, true);
}

}  // namespace tallyhand::app::phone
