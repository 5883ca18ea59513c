// The remote window's commands and the client's message handler over a link
// record with a recording host, a manual clock and a connection whose
// outgoing frames the test reads; and the application's host in a window
// shell (the link event to every window, the alert toast held back while the
// remote window is in front).
#include <gtest/gtest.h>

#include <thread>

#include "app/desktop/notify.hpp"
#include "app/phone/crypto.hpp"
#include "app/remote/commands.hpp"
#include "app/remote/handshake.hpp"
#include "app/remote/host.hpp"
#include "app/remote/pairing_code.hpp"
#include "app/remote/state.hpp"
#include "core/common/json.hpp"
#include "platform/fake/fake_toast.hpp"
#include "platform/presence.hpp"
#include "tests/app/remote_support.hpp"
#include "tests/app/window_fixture.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app::remote;
using test::RecordingRemoteHost;
using namespace std::chrono_literals;

namespace {

// One fingerprint, 64 lower-case hex characters, is used for the stored pairing, the live
// connection, the handler's argument and the pairing codes. Signatures made in these tests verify
// only because signing and checking use this same text.
const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The sentence the recording host's presence check fails with when no result has been scripted.
// Tests that want a confirmation push a Result<void>{} onto host->presence.script first.
const std::string kPresence(platform::kPresenceNotSetUp);

// No link task runs here. The tests write phase and live connection into the link's state by hand,
// call a command or the message handler, and then look at four places: the outbox, the host's
// recordings, the state and the restart counter. A changed restart.value() stands for the
// reconnection a running task would make.
struct RemoteCommands : ::testing::Test {
    std::shared_ptr<test::MemoryDisk> disk = std::make_shared<test::MemoryDisk>();
    std::shared_ptr<RecordingRemoteHost> host = std::make_shared<RecordingRemoteHost>();
    platform::fake::FakeRandom random;
    // Milliseconds that move only through advance(), so a test can stop just short of a
    // confirmation period or just past it without waiting.
    ManualClock mono{1'000'000};
    std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
    std::shared_ptr<RemoteLink> link;

    void SetUp() override { link = load(); }

    // Builds a link over the fixture's disk and host. A test that wants another unpair delay must
    // assign the result to link before calling online(), because online() writes into whichever
    // link is current. The options hold plain pointers to random and mono. Since link is declared
    // after both, the fixture drops its reference before they are destroyed.
    std::shared_ptr<RemoteLink> load(std::chrono::milliseconds unpair_delay = 400ms) {
        RemoteLinkOptions o;
        o.disk = disk;
        o.random = &random;
        o.monotonic = &mono;
        o.timings.unpair_delay = unpair_delay;
        return load_remote_link("/data", host, o);
    }
    // A key fixed by one number: 31 zero bytes and then last. The same argument gives the same key
    // each time, so a test can call key(9) again to get the public half of the key online()
    // installed. The result is dereferenced unchecked, so the number must make a valid key.
    static SecretKey key(std::uint8_t last) {
        Bytes scalar(32, 0);
        scalar[31] = last;
        return *secret_key_from_scalar(scalar);
    }
    // Paired with Studio under `policy`, online over `outbox`.
    void online(const std::string& policy = "2m") {
        RemoteConfig c;
        c.pc = "Studio";
        c.hosts = {"10.0.0.2"};
        c.port = 47821;
        c.fingerprint = kFp;
        c.device_id = "a1b2";
        // The same two keys go in twice: protected inside the configuration, as they would be
        // stored, and ready for signing in keys below. Key 7 is the device's and key 9 signs the
        // acts. Tests that swap the two would fail on the signature check.
        c.device_key = protect_key(*host, key(7));
        c.action_key = protect_key(*host, key(9));
        c.policy = policy;
        // The lock is held to the end of the function, so phase, keys and live connection change
        // together.
        auto s = link->state.lock();
        s->config = c;
        s->keys = KeyPair{key(7), key(9)};
        s->phase = LinkPhase::online;
        s->can_act = true;
        // Replacing live drops the acts still waiting on the previous connection and starts the
        // numbering again, so the first act after online() carries seq 1.
        s->live = LiveConnection{"nonce-1", kFp, outbox, {}, 0};
    }
    // Empties the outbox, so each call returns only the frames queued since the one before. It
    // reads the fixture's outbox member: a test that gives the link a new outbox must assign that
    // member too, or it looks at the old connection.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        while (auto f = outbox->take()) out.push_back(*f);
        return out;
    }
    // The acted messages the window received, as compact texts.
    std::vector<std::string> acted() {
        // Unlike sent(), this consumes nothing. Answers pile up until host->messages.clear(),
        // which is why the tests clear before the step they want to look at.
        std::vector<std::string> out;
        for (const auto& m : host->of_kind("acted")) out.push_back(json::compact(m));
        return out;
    }
    Handled handle(const std::string& text) {
        // The flag is new for each message and dropped afterwards, so nothing carries over from
        // one call to the next except through the link's state and the host.
        bool ready = false;
        return handle_remote_message(*link, text, outbox, "10.0.0.2", kFp, ready);
    }
};

// The expected texts go through json::compact as the recorded ones do, so the comparison does not
// depend on spacing or on the order the members were written in.
std::string acted_error(const std::string& ref, const std::string& error) {
    return json::compact(json::Value{{"error", error}, {"ok", false}, {"ref", ref}, {"t", "acted"}});
}
std::string acted_ok(const std::string& ref) {
    return json::compact(json::Value{{"ok", true}, {"ref", ref}, {"t", "acted"}});
}

}  // namespace

TEST_F(RemoteCommands, SendDropsAppAndForgetRemembersTheOpenChatAndReopensItAfterReady) {
    // Offline: nothing leaves, but the open conversation is remembered.
    remote_send(*link, R"({"t":"open","id":"s-1"})");
    EXPECT_EQ(link->state.lock()->open_chat, "s-1");
    EXPECT_TRUE(sent().empty());

    online();
    struct Case {
        std::string frame;
        bool forwarded;
        std::optional<std::string> open_after;
    };
    // The rows run in order on one link, and each builds on the conversation the row before left
    // open. An "open" without an id and a "close" both forget it, yet are still forwarded. Text
    // that does not parse is dropped, while [1,2] is forwarded because it is valid JSON, though no
    // object. The last rows leave s-4 open for the reconnection below.
    const Case cases[] = {
        {R"({"t":"getApp"})", false, "s-1"},
        {R"({"t":"forget"})", false, "s-1"},
        {R"({"t":"more","id":"s-1","before":10})", true, "s-1"},
        {R"({"t":"open","id":"s-2"})", true, "s-2"},
        {R"({"t":"open"})", true, std::nullopt},
        {R"({"t":"open","id":"s-3"})", true, "s-3"},
        {R"({"t":"close"})", true, std::nullopt},
        {R"({"t":"open","id":"s-4"})", true, "s-4"},
        {R"(not json)", false, "s-4"},
        {R"([1,2])", true, "s-4"},
    };
    for (const auto& c : cases) {
        remote_send(*link, c.frame);
        auto frames = sent();
        EXPECT_EQ(frames, c.forwarded ? std::vector<std::string>{c.frame} : std::vector<std::string>{}) << c.frame;
        EXPECT_EQ(link->state.lock()->open_chat, c.open_after) << c.frame;
    }

    // After a reconnection, "ready" sends the open conversation's "open" again.
    link->state.lock()->live.reset();
    link->state.lock()->phase = LinkPhase::connecting;
    auto fresh = std::make_shared<Outbox>();
    // handle() and sent() both work on this member, so it has to follow the new connection before
    // "ready" is handled.
    outbox = fresh;
    link->state.lock()->live = LiveConnection{"nonce-2", kFp, fresh, {}, 0};
    EXPECT_EQ(handle(R"({"t":"ready","device":"a1b2","name":"Studio","actions":true})"), Handled::keep_going);
    // The members come back as id then t, although the window wrote t first: the frame is built
    // anew from the remembered id, not replayed.
    EXPECT_EQ(sent(), (std::vector<std::string>{R"({"id":"s-4","t":"open"})"}));
    EXPECT_EQ(link->state.lock()->phase, LinkPhase::online);
    EXPECT_TRUE(link->state.lock()->can_act);
}

TEST_F(RemoteCommands, ActsAskForPresenceOncePerPeriodAndAreSignedInOrder) {
    // Not connected: answered at once, nobody asked.
    remote_act(*link, R"({"do":"wake","id":"s-1"})", "r-0");
    EXPECT_EQ(acted(), (std::vector<std::string>{acted_error("r-0", "Not connected to the PC.")}));
    EXPECT_TRUE(host->presence.prompts.empty());
    host->messages.clear();

    online("2m");
    // The check fails: its sentence is the answer and nothing is sent.
    remote_act(*link, R"({"do":"wake","id":"s-1"})", "r-1");
    EXPECT_EQ(acted(), (std::vector<std::string>{acted_error("r-1", kPresence)}));
    EXPECT_EQ(host->presence.prompts, (std::vector<std::string>{"Reply to Tallyhand on Studio"}));
    EXPECT_TRUE(sent().empty());
    host->messages.clear();

    // Confirmed: two acts within the period need one confirmation.
    host->presence.script.push_back(Result<void>{});
    const std::string bodies[] = {R"({"do":"wake","id":"s-1"})", R"({"do":"perm","permId":"p-1","decision":"allow"})"};
    remote_act(*link, bodies[0], "r-2");
    // 119,000 ms is one second short of the two minutes the policy allows, so r-3 rides on the
    // confirmation given for r-2. The two prompts counted below are the refused one for r-1 and
    // the one for r-2.
    mono.advance(119'000);
    remote_act(*link, bodies[1], "r-3");
    EXPECT_EQ(host->presence.prompts.size(), 2u);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 2u);
    const std::string action_key = *export_public_key(key(9));
    // The refused r-1 used up no number: r-2 is seq 1 and r-3 is seq 2. The signature covers the
    // connection's nonce, the fingerprint, the number and the exact body text, so a body written
    // out again with other spacing would no longer verify.
    for (std::uint64_t i = 0; i < 2; ++i) {
        auto f = json::parse(frames[i]);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ((*f)["t"], "act");
        EXPECT_EQ((*f)["seq"], i + 1);
        EXPECT_EQ((*f)["body"], bodies[i]);
        EXPECT_TRUE(app::phone::verify_device_signature(
            action_key, app::phone::act_signing_text("nonce-1", kFp, i + 1, bodies[i]), (*f)["sig"].get<std::string>()))
            << frames[i];
    }
    EXPECT_TRUE(acted().empty()) << "the PC answers, not the client";
    // The PC's answers reach the window by reference, once.
    handle(R"({"t":"acted","seq":2,"ok":true})");
    handle(R"({"t":"acted","seq":2,"ok":true})");
    handle(R"({"t":"acted","seq":9,"ok":true})");
    // seq 2 is translated back to r-3, the reference the window gave. The first answer removes the
    // waiting entry, so its repeat finds nothing and is dropped, as is seq 9, which was never
    // sent.
    EXPECT_EQ(acted(), (std::vector<std::string>{R"({"ok":true,"ref":"r-3","seq":2,"t":"acted"})"}));
    EXPECT_EQ(link->state.lock()->live->acts.size(), 1u) << "r-2 still waits";

    // Past the period the check comes back; with the lock off it never does.
    mono.advance(2'000);
    remote_act(*link, bodies[0], "r-4");
    // 119,000 + 2,000 = 121,000 ms have passed since the confirmation, over the 120,000 allowed.
    // Only 2,000 have passed since r-3, so an act sent within the period does not extend it.
    EXPECT_EQ(host->presence.prompts.size(), 3u);
    link->state.lock()->config->policy = "off";
    remote_act(*link, bodies[0], "r-5");
    EXPECT_EQ(host->presence.prompts.size(), 3u);
    // The one frame is r-5. Nothing was scripted for r-4, so its check failed and it never left.
    EXPECT_EQ(sent().size(), 1u);

    // Keys gone, or the connection's writer gone.
    host->messages.clear();
    link->state.lock()->keys.reset();
    remote_act(*link, bodies[0], "r-6");
    outbox->close();
    link->state.lock()->keys = KeyPair{key(7), key(9)};
    // Two entries wait at this point, r-2 and r-5. The policy is still "off", so r-7 gets past the
    // presence check and fails only at the closed outbox, and the count must not have grown
    // afterwards.
    const auto waiting = link->state.lock()->live->acts.size();
    remote_act(*link, bodies[0], "r-7");
    EXPECT_EQ(acted(), (std::vector<std::string>{acted_error("r-6", "Pair this computer again to reply from it."),
                                                 acted_error("r-7", "Not connected to the PC.")}));
    EXPECT_EQ(link->state.lock()->live->acts.size(), waiting) << "a frame that never left waits for no answer";
}

// From strictest to loosest the choices are 2m, 30m and off. Only a step towards "off" asks;
// staying put or tightening is taken at once. A stored value that is none of the three gets no
// benefit of the doubt: going from "bogus" to 30m asks.
TEST_F(RemoteCommands, ReplyLockChangesAskOnlyWhenTheyLoosenTheLock) {
    struct Case {
        std::string from, to;
        bool asks;
    };
    const Case cases[] = {
        {"2m", "2m", false},  {"2m", "30m", true},  {"2m", "off", true},   {"30m", "2m", false},
        {"30m", "off", true}, {"off", "2m", false}, {"off", "30m", false}, {"bogus", "30m", true},
    };
    for (const auto& c : cases) {
        const std::string what = c.from + " -> " + c.to;
        // The clock stands still across the rows, and 2m to off still asks right after 2m to 30m
        // was confirmed.
        online(c.from);
        host->messages.clear();
        host->presence.prompts.clear();
        remote_set_reply_lock(*link, c.to, "r");
        // Refused by the check: the choice stays.
        EXPECT_EQ(host->presence.prompts.size(), c.asks ? 1u : 0u) << what;
        if (c.asks) {
            EXPECT_EQ(host->presence.prompts[0], "Change how often replies to Studio ask for Windows Hello") << what;
            EXPECT_EQ(acted(), (std::vector<std::string>{acted_error("r", kPresence)})) << what;
            EXPECT_EQ(link->state.lock()->config->policy, c.from) << what;
            // The first call ran with nothing scripted and was refused. With a confirmation queued
            // the same change is made again, so that both kinds of row reach the checks below with
            // the change accepted.
            host->presence.script.push_back(Result<void>{});
            host->messages.clear();
            remote_set_reply_lock(*link, c.to, "r");
        }
        EXPECT_EQ(acted(), (std::vector<std::string>{acted_ok("r")})) << what;
        EXPECT_EQ(link->state.lock()->config->policy, c.to) << what;
        // Read back from the disk, because online() sets the starting policy in memory only.
        // Finding the new value here shows that the command saved it.
        EXPECT_EQ(parse_remote_config(*disk->contents("/data/remote/remote.json"))->policy, c.to) << what;
        EXPECT_EQ(host->of_kind("link").back()["replyLock"], c.to) << what;
    }
    host->messages.clear();
    // Choices are matched exactly, so a capital M makes an unknown one.
    remote_set_reply_lock(*link, "2M", "r-case");
    link->state.lock()->config.reset();
    remote_set_reply_lock(*link, "2m", "r-unpaired");
    EXPECT_EQ(acted(), (std::vector<std::string>{acted_error("r-case", "Unknown choice."),
                                                 acted_error("r-unpaired", "Not paired.")}));
}

// With no presence facility at all the lock reads off whatever is stored:
// acts leave without a check and every change of the setting is taken.
TEST_F(RemoteCommands, WithoutAPresenceFacilityTheLockIsOffAndNothingAsks) {
    host->presence.facility = false;
    for (const std::string policy : {"2m", "30m", "off"}) {
        online(policy);
        host->messages.clear();
        remote_act(*link, R"({"do":"wake","id":"s-1"})", "r-" + policy);
        EXPECT_EQ(sent().size(), 1u) << policy;
        EXPECT_TRUE(acted().empty()) << policy;
        for (const std::string to : {"off", "30m", "2m"}) {
            host->messages.clear();
            remote_set_reply_lock(*link, to, "s");
            EXPECT_EQ(acted(), (std::vector<std::string>{acted_ok("s")})) << policy << " -> " << to;
            // The choice is stored even though the status below reports "off". It takes effect
            // once a facility exists: the loops end on "2m", and that is what the status shows
            // after the facility is switched on.
            EXPECT_EQ(link->state.lock()->config->policy, to);
            const auto status = host->of_kind("link").back();
            EXPECT_EQ(status["replyLock"], "off");
            EXPECT_EQ(status["presence"], false);
        }
    }
    EXPECT_TRUE(host->presence.prompts.empty());

    // Where a facility exists the status carries no such member.
    host->presence.facility = true;
    auto status = json::parse(remote_status_json(*link));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ((*status)["replyLock"], "2m");
    EXPECT_FALSE(status->contains("presence"));
}

TEST(AppRemoteHostPresence, FollowsWhetherThePlatformHasAPresenceFacility) {
    test::WindowShell shell(test::WindowOptions{});
    for (const bool facility : {true, false}) {
        auto presence = std::make_shared<platform::fake::FakeUserPresence>();
        presence->facility = facility;
        AppRemoteHostParts parts;
        parts.presence = presence;
        EXPECT_EQ(AppRemoteHost(shell.app, parts).presence_available(), facility);
    }
    // Without a presence object in the parts the answer is also no. The next line confirms that
    // the platform's own check reports none on the machine running the tests.
    EXPECT_FALSE(AppRemoteHost(shell.app, AppRemoteHostParts{}).presence_available());
    EXPECT_FALSE(platform::user_presence().available()) << "this machine has no presence facility";
}

TEST_F(RemoteCommands, UnpairingWhileOnlineSendsForgetAndEndsTheConnectionAfterTheDelay) {
    link = load(300ms);
    online();
    const auto before = link->restart.value();
    remote_unpair(link);
    EXPECT_EQ(sent(), (std::vector<std::string>{R"({"t":"forget"})"}));
    EXPECT_EQ(link->state.lock()->phase, LinkPhase::unpaired);
    EXPECT_FALSE(link->state.lock()->config.has_value());
    // Pairing and phase are already gone while the connection still stands. This check has to run
    // within the 300 ms set above, before the delayed restart fires.
    EXPECT_EQ(link->restart.value(), before) << "the connection stays until the PC has read forget";
    test::eventually([&] { return link->restart.value() != before; });
    // Exactly one restart: the wait above ends at any change, so the count is compared again here.
    EXPECT_EQ(link->restart.value(), before + 1);

    // Offline: nothing to tell, and the task restarts at once.
    online();
    // Only the phase changes; online() has just put a live connection in place. Being offline is
    // enough for no "forget" to be sent and for the restart to come without the delay.
    link->state.lock()->phase = LinkPhase::offline;
    const auto offline = link->restart.value();
    remote_unpair(link);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(link->restart.value(), offline + 1);
}

// A person who unpairs and pairs again at once: the unpairing's late restart
// must not cut the new pairing's connection (the PC would see the device
// knock twice and answer the second knock "busy").
TEST_F(RemoteCommands, APairingStartedWithinTheUnpairDelayKeepsItsConnection) {
    link = load(300ms);
    online();
    remote_unpair(link);
    const std::string blob = R"({"h":["10.0.0.9"],"p":47822,"f":")" + kFp + R"(","c":"abc","n":"Laptop"})";
    ASSERT_TRUE(remote_pair(*link, "zk1:" + app::phone::base64url_encode(app::phone::as_bytes(blob))));
    // Taken after remote_pair, which asks for a restart of its own. Any further step would be the
    // unpairing's late one.
    const auto paired = link->restart.value();
    // The delayed restart's thread holds the link until it has had its turn.
    ASSERT_TRUE(test::eventually([&] { return link.use_count() == 1; }));
    // Means something only after the wait above. Looked at earlier, the count could be unchanged
    // just because the delay had not run out.
    EXPECT_EQ(link->restart.value(), paired);
    EXPECT_EQ(link->state.lock()->phase, LinkPhase::pairing);
}

TEST_F(RemoteCommands, PairingFromACodeOrAToastSayingItIsNotOne) {
    const auto before = link->restart.value();
    // The prefix is right but the rest is no code. Such input costs a toast and nothing else:
    // phase and restart count stay as they were.
    EXPECT_FALSE(remote_pair(*link, "zk1:not a code"));
    ASSERT_EQ(host->of_kind("toast").size(), 1u);
    EXPECT_EQ(host->of_kind("toast")[0]["text"], std::string(kNotAPairingCode));
    EXPECT_EQ(link->state.lock()->phase, LinkPhase::unpaired);
    EXPECT_EQ(link->restart.value(), before);

    online();
    link->state.lock()->last_error = "old";
    const std::string blob = R"({"h":["10.0.0.9"],"p":47822,"f":")" + kFp + R"(","c":"abc","n":"Laptop"})";
    EXPECT_TRUE(remote_pair(*link, "zk1:" + app::phone::base64url_encode(app::phone::as_bytes(blob))));
    // This keeps the state locked for the rest of the test, so the lines below read its fields
    // through s and call no link command.
    auto s = link->state.lock();
    EXPECT_EQ(s->phase, LinkPhase::pairing);
    ASSERT_TRUE(s->pending.has_value());
    EXPECT_EQ(s->pending->name, "Laptop");
    EXPECT_EQ(s->pending->hosts, (std::vector<std::string>{"10.0.0.9"}));
    EXPECT_EQ(s->config->pc, "Studio") << "the old pairing stays until the new one completes";
    EXPECT_FALSE(s->last_error.has_value());
    // One step in all: neither the rejected code nor online() asked for a restart.
    EXPECT_EQ(link->restart.value(), before + 1);
    EXPECT_EQ(host->of_kind("link").back()["phase"], "pairing");
}

TEST_F(RemoteCommands, TheHandlerKeepsTheStateForwardsAlertsAndTurnsActsOffOnABadActionSignature) {
    online();
    const std::string state = R"({"t":"state","sessions":[{"id":"s-1"}]})";
    EXPECT_EQ(handle(state), Handled::keep_going);
    // The state is kept as the text that arrived, and the window is given that same text.
    EXPECT_EQ(link->state.lock()->last_state, state);
    EXPECT_EQ(host->messages.back(), state);

    EXPECT_EQ(handle(R"({"t":"alert","title":"Done","body":"api finished"})"), Handled::keep_going);
    // The toast gets the parsed alert, which prints with its members sorted, along with the PC's
    // name from the pairing. The window gets the original text, as the next check shows.
    EXPECT_EQ(host->toasts, (std::vector<std::string>{R"(Studio|{"body":"api finished","t":"alert","title":"Done"})"}));
    EXPECT_EQ(host->messages.back(), R"({"t":"alert","title":"Done","body":"api finished"})");

    // Anything else reaches the window as it came.
    for (const std::string other : {R"({"t":"chat","id":"s-1","items":[]})", R"({"t":"pong"})", R"([1])"}) {
        EXPECT_EQ(handle(other), Handled::keep_going);
        EXPECT_EQ(host->messages.back(), other);
    }

    // Losing the right to act does not cost the connection: the handler goes on and the phase
    // stays online, so the window can still follow the sessions. Being unpaired, further down,
    // does end it.
    EXPECT_EQ(handle(R"({"t":"error","code":"bad-action-signature"})"), Handled::keep_going);
    EXPECT_FALSE(link->state.lock()->can_act);
    auto status = host->of_kind("link").back();
    EXPECT_EQ(status["actions"], false);
    EXPECT_EQ(status["error"], "Replies need a fresh pairing.");
    EXPECT_EQ(status["phase"], "online");

    EXPECT_EQ(handle(R"({"t":"error","code":"unpaired"})"), Handled::end);
    EXPECT_EQ(link->state.lock()->phase, LinkPhase::unpaired);
    EXPECT_EQ(host->of_kind("link").back()["error"],
              "This computer was unpaired on the PC. Pair it again to reconnect.");
}

// Half a surrogate pair, as the window's page or a peer writes it, costs
// that character: the window's message still goes to the PC, and the PC's
// alert still raises its toast and reaches the window.
TEST_F(RemoteCommands, HalfASurrogatePairCostsOneCharacterNotTheMessage) {
    online();
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string escaped;
        std::string read;
    };
    // A reversed pair is two separate halves, so it costs two replacement characters. The valid
    // pair combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, whose UTF-8 form is the four
    // bytes given.
    const Case cases[] = {
        {"lone high", R"(\ud800)", fffd},
        {"lone low", R"(\udc00)", fffd},
        {"reversed pair", R"(\ude00\ud83d)", fffd + fffd},
        {"valid pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        const std::string search = R"({"t":"search","q":"cart)" + c.escaped + R"("})";
        remote_send(*link, search);
        // The frame leaves with its escape exactly as the window wrote it. The replacement
        // character appears only where the text is decoded, as for the toast below.
        EXPECT_EQ(sent(), std::vector<std::string>{search}) << c.what;

        host->toasts.clear();
        const std::string alert = R"({"t":"alert","title":"Needs you)" + c.escaped + R"(","body":"b"})";
        EXPECT_EQ(handle(alert), Handled::keep_going) << c.what;
        EXPECT_EQ(
            host->toasts,
            std::vector<std::string>{
                "Studio|" + json::compact(json::Value{{"t", "alert"}, {"title", "Needs you" + c.read}, {"body", "b"}})})
            << c.what;
        ASSERT_FALSE(host->messages.empty()) << c.what;
        EXPECT_EQ(host->messages.back(), alert) << c.what;
    }
}

// The application's host: link messages also go to every window as
// "remote://link"; the alert toast waits while the remote window is in front.
TEST(AppRemoteHostInShell, LinkEventsForEveryWindowAndTheToastOnlyWhenTheRemoteWindowIsAway) {
    test::WindowOptions o;
    o.windows = {test::window_config("popup", 360, 460), test::window_config("remote", 440, 860)};
    test::WindowShell shell(o);
    std::vector<std::string> links;
    shell.app.listen("remote://link",
                     [&](const platform::AppHandle&, const platform::AppEvent& e) { links.push_back(e.payload); });
    auto toasts = std::make_shared<platform::fake::FakeToasts>();
    test::TempDir data;
    AppRemoteHostParts parts;
    parts.toasts = toasts;
    parts.data_dir = data.path();
    AppRemoteHost host(shell.app, parts);

    host.emit_remote_message(R"({"t":"state","sessions":[]})");
    host.emit_remote_message(R"({"actions":true,"phase":"online","t":"link"})");
    shell.pump();
    // Only the "link" message became an event; the "state" message before it did not. The payload
    // is a JSON string holding the message's text, quoted and escaped, so a listener has to parse
    // twice to reach the members.
    EXPECT_EQ(
        links,
        (std::vector<std::string>{json::compact(json::Value(R"({"actions":true,"phase":"online","t":"link"})"))}));

    const json::Value alert{{"t", "alert"}, {"title", "Done"}, {"body", "api finished"}};
    auto remote = shell.win("remote");
    ASSERT_TRUE(remote.show());
    // Shown and focused, then pumped, so that the shell has worked through the focus change before
    // the alert arrives.
    ASSERT_TRUE(remote.set_focus());
    shell.pump();
    host.remote_alert_toast("Studio", alert);
    EXPECT_TRUE(toasts->calls().empty()) << "the window in front shows the alert itself";

    ASSERT_TRUE(remote.hide());
    shell.pump();
    host.remote_alert_toast("Studio", alert);
    // A title that is not a string falls back to the program's name, and a missing body leaves
    // just the "on Studio" line, with no empty line above it.
    host.remote_alert_toast("Studio", json::Value{{"t", "alert"}, {"title", 3}});
    auto calls = toasts->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].shell.title, "Done");
    EXPECT_EQ(calls[0].shell.body, "api finished\non Studio");
    EXPECT_EQ(calls[0].shell.icon, app::app_toast_icon(data.path()));
    EXPECT_EQ(calls[1].shell.title, "Tallyhand");
    EXPECT_EQ(calls[1].shell.body, "on Studio");
}

// Under TALLYHAND_FAKE_NOTIFIER=1 a remote PC's alert is recorded as every
// other toast is, never shown.
TEST(AppRemoteHostInShell, AlertsAreRecordedUnderTheFakeNotifier) {
    test::WindowShell shell;
    auto toasts = std::make_shared<platform::fake::FakeToasts>();
    test::TempDir data;
    AppRemoteHostParts parts;
    parts.toasts = toasts;
    parts.data_dir = data.path();
    // With this set the alert goes to a file in the data directory, and the toast service given in
    // the parts stays unused.
    parts.record_only = true;
    AppRemoteHost host(shell.app, parts);
    host.remote_alert_toast("Studio", json::Value{{"t", "alert"}, {"title", "Done"}, {"body", "api finished"}});
    EXPECT_TRUE(toasts->calls().empty());
    // The whole file is parsed as one JSON value, which fits because a single alert was raised.
    // The record carries the finished toast text, including the line naming the PC.
    auto line = json::parse(test::read_file(data.path() / app::kFakeNotifierFile).value_or(""));
    ASSERT_TRUE(line.ok());
    EXPECT_EQ((*line)["kind"], "remote");
    EXPECT_EQ((*line)["pc"], "Studio");
    EXPECT_EQ((*line)["title"], "Done");
    EXPECT_EQ((*line)["body"], "api finished\non Studio");
}
