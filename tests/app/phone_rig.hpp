/*
 * Lets a test drive a phone session directly: PhoneRig wires its own fakes into one shared record,
 * session() opens sessions on it, and the message helpers produce signed text to feed them.
 * Results are read from the outgoing frames through texts() and only_json(), and from the lists in
 * RecordingHost. The signing helpers and session() use the same nonce and the shared identity's
 * fingerprint, so both sides must keep agreeing on them.
 */
#pragma once
// A paired device's session without a network: the link's shared record on an
// in-memory disk with a manual clock, private state and alert feeds, a host
// that records every call, and a device with its own keys that signs acts.
#include <gtest/gtest.h>

#include <mutex>

#include "app/phone/crypto.hpp"
#include "app/phone/link.hpp"
#include "app/phone/session.hpp"
#include "app/desktop/state_feed.hpp"
#include "app/desktop/phone_feed.hpp"
#include "core/common/json.hpp"
#include "platform/fake/fake_services.hpp"
#include "tests/support/memory_disk.hpp"

namespace tallyhand::test {

// Each override locks mu, so calls may come from several threads. A test reading the lists while
// calls can still run should lock it too.
class RecordingHost final : public app::phone::PhoneHost {
public:
    std::optional<std::filesystem::path> transcript_for_session(const std::string& id) override {
        std::lock_guard lk(mu);
        // Noted before the search, so lookups of unknown ids are recorded as well.
        lookups.push_back(id);
        auto it = transcripts.find(id);
        if (it == transcripts.end()) return std::nullopt;
        return it->second;
    }
    void refresh_phone_views() override {
        std::lock_guard lk(mu);
        ++refreshes;
    }
    Result<void> perform_phone_command(const app::phone::PhoneCommand& cmd) override {
        std::lock_guard lk(mu);
        // Recorded before either failure is considered, so a command that throws or returns an
        // error still shows up. The throw wins when both are set, and both stay in force until the
        // test clears them.
        commands.push_back(cmd);
        if (throw_next) throw std::runtime_error("host broke");
        if (failure) return err(*failure);
        return {};
    }
    json::Value phone_search_history(const std::string& q) override {
        std::lock_guard lk(mu);
        queries.push_back(q);
        json::Value hits = json::Value::array();
        // Echoes the query in the title, so a reply can be matched to the search that caused it.
        hits.push_back(json::Value::object({{"title", "hit for " + q}}));
        return hits;
    }

    std::mutex mu;
    std::map<std::string, std::filesystem::path> transcripts;
    std::vector<std::string> lookups;
    std::vector<app::phone::PhoneCommand> commands;
    std::vector<std::string> queries;
    int refreshes = 0;
    std::optional<std::string> failure;
    bool throw_next = false;
};

// Each instance generates its own key pair, so text signed by one doesn't verify under another's
// public key. pub() gives the base64 form that the device record stores.
struct DeviceKeys {
    app::phone::P256PrivateKey key = *app::phone::generate_p256_key();
    std::string pub() const { return app::phone::base64_encode(*app::phone::export_p256_spki(*key.public_point())); }
    std::string sign(const std::string& text) const { return *app::phone::sign_text(key, text); }
};

struct PhoneRig {
    static constexpr const char* kDevice = "0123456789abcdef";
    static constexpr const char* kNonce = "bm9uY2Utb2YtdGhpcy1jb25uZWN0aW9u";

    PhoneRig() {
        app::phone::PhoneLinkOptions o;
        // One clock serves as both wall and monotonic time, so moving it shifts both together. The
        // options hold plain addresses of the rig's members, so the rig must stay in place and
        // outlive what it hands out.
        o.wall = &clock;
        o.monotonic = &clock;
        o.network = &network;
        o.firewall = &firewall;
        o.disk = disk;
        o.pc_name = "Desk";
        o.feeds = feeds;
        app::phone::Device d;
        d.id = kDevice;
        d.name = "Ann's phone";
        d.key = auth.pub();
        d.paired_at_ms = 1;
        // The device has two separate keys: auth goes in as its main key and act as the one for
        // actions.
        d.action_key = act.pub();
        shared = std::make_shared<app::phone::PhoneShared>("/data/phone", *app::phone::create_identity(),
                                                           std::vector<app::phone::Device>{d}, o, host);
    }

    std::unique_ptr<app::phone::PhoneSession> session() {
        return std::make_unique<app::phone::PhoneSession>(shared, kDevice, kNonce,
                                                          *app::phone::IpAddress::parse("192.168.1.20"));
    }

    // An "act" message signed with the action key (or `signer`) over `seq` and `body`.
    std::string act_message(std::uint64_t seq, const std::string& body, const DeviceKeys* signer = nullptr) const {
        json::Value m = json::Value::object();
        m["t"] = "act";
        m["seq"] = seq;
        m["body"] = body;
        // The signature covers the sequence number and the exact body string, so changing either
        // afterwards, even a space, invalidates it. Passing another signer gives a well-formed
        // message with a signature the action key didn't make.
        m["sig"] = (signer ? *signer : act)
                       .sign(app::phone::act_signing_text(kNonce, shared->identity.fingerprint, seq, body));
        return json::compact(m);
    }
    std::string talk_message(std::uint64_t seq, const std::string& body, const DeviceKeys& talk_key) const {
        json::Value m = json::Value::object();
        m["t"] = "act";
        m["seq"] = seq;
        m["body"] = body;
        // Talk messages share the "act" type and differ by this flag and by their own signing
        // text. The caller supplies the key because the rig's device record is given none for
        // talk.
        m["talk"] = true;
        m["sig"] = talk_key.sign(app::phone::talk_signing_text(kNonce, shared->identity.fingerprint, seq, body));
        return json::compact(m);
    }

    // The texts of an outcome's frames (binary frames as they are).
    static std::vector<std::string> texts(const app::phone::Outgoing& out) {
        std::vector<std::string> v;
        for (const auto& f : out.frames) v.emplace_back(f.bytes());
        return v;
    }
    static json::Value only_json(const app::phone::Outgoing& out) {
        // A function that returns a value can't use ASSERT, so a wrong count is only noted here,
        // and the empty case returns null instead of reading a missing frame.
        EXPECT_EQ(out.frames.size(), 1u);
        if (out.frames.empty()) return nullptr;
        return *json::parse(out.frames[0].bytes());
    }

    ManualClock clock{1'700'000'000'000};
    platform::fake::FakeNetworkInfo network;
    platform::fake::FakeFirewall firewall;
    // Needs the clock, so it is declared after it.
    std::shared_ptr<MemoryDisk> disk = std::make_shared<MemoryDisk>(&clock);
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<app::PhoneFeeds> feeds = std::make_shared<app::PhoneFeeds>();
    // This and alerts refer into the object feeds points to, so feeds must come first and
    // shouldn't be replaced later.
    app::phone::WatchedText& state = feeds->state;
    app::BroadcastChannel& alerts = feeds->alerts;
    DeviceKeys auth;
    DeviceKeys act;
    // Filled by the constructor body once all the members above exist. Being last, it is released
    // first, before the clock and fakes it points to.
    std::shared_ptr<app::phone::PhoneShared> shared;
};

}  // namespace tallyhand::test
