// The paired session of one connection driven event by event: "ready", state
// and alert pushes, device changes, the chat follow, the client messages and
// the package hand-out, with a recording host, an in-memory disk and a
// manual clock.
#include "app/phone/session.hpp"

#include <gtest/gtest.h>

#include "app/desktop/notify.hpp"
#include "app/phone/app_package.hpp"
#include "app/phone/crypto.hpp"
#include "tests/app/phone_rig.hpp"
#include "core/common/text.hpp"
#include "platform/fake/fake_toast.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app::phone;
using tallyhand::test::PhoneRig;

namespace {

json::Value parse_json(std::string_view s) { return *json::parse(s); }

std::string user_line(const std::string& text, const std::string& at) {
    json::Value v = json::Value::object(
        {{"type", "user"}, {"timestamp", at}, {"message", json::Value::object({{"role", "user"}, {"content", text}})}});
    return json::compact(v) + "\n";
}

}  // namespace

TEST(PhoneSession, ReadyThenStateOnlyWhenOneWasPublished) {
    PhoneRig rig;
    auto first = rig.session();
    auto out = first->start();
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(out.frames[0].bytes(),
              R"({"actions":true,"app":null,"device":"0123456789abcdef","name":"Desk","t":"ready"})");
    EXPECT_EQ(rig.host->refreshes, 1);
    EXPECT_TRUE(first->on_state().frames.empty());

    rig.state.publish(R"({"t":"state","n":1})");
    EXPECT_EQ(PhoneRig::texts(first->on_state()), std::vector<std::string>{R"({"t":"state","n":1})"});
    EXPECT_TRUE(first->on_state().frames.empty());

    // A later connection gets the current state right after "ready"; only
    // the newest of several publications goes out.
    auto second = rig.session();
    auto started = second->start();
    ASSERT_EQ(started.frames.size(), 2u);
    EXPECT_EQ(started.frames[1].bytes(), R"({"t":"state","n":1})");
    rig.state.publish(R"({"t":"state","n":2})");
    rig.state.publish(R"({"t":"state","n":2})");  // unchanged: no new version
    rig.state.publish(R"({"t":"state","n":3})");
    EXPECT_EQ(PhoneRig::texts(second->on_state()), std::vector<std::string>{R"({"t":"state","n":3})"});
    EXPECT_EQ(second->on_keepalive().frames.at(0).kind, OutFrame::Kind::ping);
}

TEST(PhoneSession, AlertsInOrderAndALaggingConnectionSkipsTheOldest) {
    PhoneRig rig;
    auto s = rig.session();
    s->start();
    int woken = 0;
    s->set_wakers([] {}, [&] { ++woken; }, [] {});
    for (int i = 0; i < 70; ++i) rig.alerts.send(R"({"t":"alert","i":)" + std::to_string(i) + "}");
    EXPECT_EQ(woken, 70);
    auto texts = PhoneRig::texts(s->on_alerts());
    ASSERT_EQ(texts.size(), 64u);
    EXPECT_EQ(texts.front(), R"({"t":"alert","i":6})");
    EXPECT_EQ(texts.back(), R"({"t":"alert","i":69})");
    EXPECT_TRUE(s->on_alerts().frames.empty());
}

// Two links in one process, as two applications in one test run, each carry
// their own feeds: what one application hands its phones never reaches the
// other's connections.
TEST(PhoneSession, TwoLinksInOneProcessKeepTheirFeedsApart) {
    PhoneRig rig;
    PhoneLinkOptions options = rig.shared->options;
    options.feeds = nullptr;
    const Device device = rig.shared->devices.lock()->front();
    auto link = [&] {
        return std::make_shared<PhoneShared>("/data/phone", *create_identity(), std::vector<Device>{device}, options,
                                             rig.host);
    };
    auto a = link();
    auto b = link();
    PhoneSession on_b(b, PhoneRig::kDevice, PhoneRig::kNonce, *IpAddress::parse("192.168.1.20"));
    on_b.start();

    a->state_feed.publish(R"({"t":"state","of":"a"})");
    a->alerts.send(R"({"t":"alert","of":"a"})");
    EXPECT_TRUE(on_b.on_state().frames.empty());
    EXPECT_TRUE(on_b.on_alerts().frames.empty());

    b->alerts.send(R"({"t":"alert","of":"b"})");
    EXPECT_EQ(PhoneRig::texts(on_b.on_alerts()), std::vector<std::string>{R"({"t":"alert","of":"b"})"});
}

namespace {

// What one connection's outcome carried of the prompts' alerts: their keys
// in order, and the payloads of the pings that went with them.
struct AlertsSent {
    std::vector<std::string> keys;
    std::vector<std::string> pings;
    bool operator==(const AlertsSent&) const = default;
};
AlertsSent alerts_sent(const Outgoing& out) {
    AlertsSent a;
    for (const auto& f : out.frames) {
        if (f.kind == OutFrame::Kind::ping) {
            a.pings.emplace_back(f.bytes());
            continue;
        }
        auto v = json::parse(f.bytes());
        if (v && (*v)["t"] == "alert") a.keys.push_back((*v)["sessionId"].get<std::string>());
    }
    return a;
}

}  // namespace

// A prompt's alert reaches a device that was away once its connection is
// ready, and again on a later connection until a pong shows that it arrived
// (a link gone silent looks live for a while); once it arrived, or once the
// prompt was settled, it is not sent again. Alerts of sessions are never
// sent late.
TEST(PhoneSession, APromptsAlertReachesADeviceThatWasAwayOnce) {
    PhoneRig rig;
    test::TempDir data;
    platform::fake::FakeToasts toasts;
    ManualClock mono{1'000'000};
    app::Notifier notifier{toasts, {}, app::NotifierOutput{data.path(), false}, mono, rig.clock, *rig.feeds};
    auto raise = [&](app::ToastKind kind, const std::string& key) {
        ASSERT_TRUE(notifier.notify_text(kind, key, "shop", "Run npm test?", false));
    };
    auto settle = [&](std::set<std::string> pending) {
        std::map<std::string, std::optional<std::string>> prompts;
        for (auto& key : pending) prompts.emplace(key, std::nullopt);
        rig.feeds->prompt_alerts.settle(prompts, {});
    };

    // Raised with no device connected: the next connection hears of it,
    // followed by the ping whose pong shows it arrived.
    raise(app::ToastKind::Attention, "perm-p1");
    settle({"perm-p1"});
    auto silent = rig.session();
    EXPECT_EQ(alerts_sent(silent->start()), (AlertsSent{{"perm-p1"}, {"alerts-1"}}));

    // That link went silent before its pong came: the next one sends it again;
    // a pong that answers some other ping confirms nothing.
    auto next = rig.session();
    EXPECT_EQ(alerts_sent(next->start()), (AlertsSent{{"perm-p1"}, {"alerts-1"}}));
    EXPECT_TRUE(next->on_pong("").frames.empty());
    EXPECT_EQ(alerts_sent(rig.session()->start()), (AlertsSent{{"perm-p1"}, {"alerts-1"}}));
    // The keep-alive sent after it confirms it as well: the connection keeps
    // only the newest pong, so that one must carry the receipt.
    next->on_pong(next->on_keepalive().frames.at(0).bytes());
    EXPECT_EQ(alerts_sent(rig.session()->start()), AlertsSent{});

    // Raised while a connection listens: sent live, with its own ping, and
    // not sent again once it arrived. A session's alert is never kept.
    auto live = rig.session();
    live->start();
    settle({"perm-p1", "ask-1"});
    raise(app::ToastKind::Ask, "ask-1");
    raise(app::ToastKind::Idle, "s-1");
    auto pushed = live->on_alerts();
    EXPECT_EQ(alerts_sent(pushed), (AlertsSent{{"ask-1", "s-1"}, {"alerts-1"}}));
    EXPECT_EQ(alerts_sent(rig.session()->start()), (AlertsSent{{"ask-1"}, {"alerts-1"}}));
    live->on_pong("alerts-1");
    EXPECT_EQ(alerts_sent(rig.session()->start()), AlertsSent{});

    // A prompt raised between the connection's subscription and its start is
    // sent once, not a second time by the live feed.
    auto starting = rig.session();
    settle({"perm-p1", "ask-1", "perm-p2"});
    raise(app::ToastKind::Attention, "perm-p2");
    EXPECT_EQ(alerts_sent(starting->start()), (AlertsSent{{"perm-p2"}, {"alerts-1"}}));
    EXPECT_EQ(alerts_sent(starting->on_alerts()), AlertsSent{});

    // Answered or withdrawn while the device was away: not announced.
    settle({"perm-p1"});
    EXPECT_EQ(alerts_sent(rig.session()->start()), AlertsSent{});
    // Settled before its toast went out (the toast's job ran late): not kept.
    raise(app::ToastKind::Ask, "ask-2");
    EXPECT_EQ(alerts_sent(rig.session()->start()), AlertsSent{});
}

// A permission prompt leaves after its life while its session goes on waiting
// in its terminal. A device that missed every alert of such a session hears,
// once it is back, that the session still waits there: once (until its pong
// shows it arrived), never when it had an alert of that wait, never for a
// session that went on, and not beside a prompt of the session still kept,
// whose own alert tells of it.
TEST(PhoneSession, ADeviceAwayLongerThanAPromptsLifeHearsThatItsSessionStillWaits) {
    PhoneRig rig;
    test::TempDir data;
    platform::fake::FakeToasts toasts;
    ManualClock mono{1'000'000};
    app::Notifier notifier{toasts, {}, app::NotifierOutput{data.path(), false}, mono, rig.clock, *rig.feeds};
    auto raise = [&](app::ToastKind kind, const std::string& key) {
        ASSERT_TRUE(notifier.notify_text(kind, key, "shop", "Run npm test?", false));
    };
    using Prompts = std::map<std::string, std::optional<std::string>>;
    using Waiting = std::map<std::string, std::string>;
    auto settle = [&](Prompts prompts, Waiting waiting) { rig.feeds->prompt_alerts.settle(prompts, waiting); };
    auto back = [&] { return alerts_sent(rig.session()->start()); };

    // Raised while the device was away; the prompt leaves, its session waits.
    settle({{"perm-p1", "s1"}}, {{"s1", "shop"}});
    raise(app::ToastKind::Attention, "perm-p1");
    settle({}, {{"s1", "shop"}});
    auto returned = rig.session();
    const Outgoing told = returned->start();
    EXPECT_EQ(alerts_sent(told), (AlertsSent{{"s1"}, {"alerts-1"}}));
    for (const auto& f : told.frames) {
        auto v = json::parse(f.bytes());
        if (!v || (*v)["t"] != "alert") continue;
        EXPECT_EQ((*v)["kind"], "attention");
        EXPECT_EQ((*v)["title"], "shop needs you");
        EXPECT_EQ((*v)["body"], "Still waiting for you in its terminal.");
        EXPECT_EQ((*v)["atMs"], rig.clock.now_ms());
    }
    // Its link went silent before the pong: told again; after the pong, never.
    EXPECT_EQ(back(), (AlertsSent{{"s1"}, {"alerts-1"}}));
    returned->on_pong("alerts-1");
    EXPECT_EQ(back(), AlertsSent{});

    // Received while it happened (the prompt's alert, or the session's own
    // attention alert): nothing to tell when the prompt has left.
    auto live = rig.session();
    live->start();
    settle({{"perm-p2", "s2"}}, {{"s1", "shop"}, {"s2", "shop"}});
    raise(app::ToastKind::Attention, "perm-p2");
    raise(app::ToastKind::Attention, "s3");
    settle({{"perm-p2", "s2"}}, {{"s1", "shop"}, {"s2", "shop"}, {"s3", "api"}});
    EXPECT_EQ(alerts_sent(live->on_alerts()), (AlertsSent{{"perm-p2", "s3"}, {"alerts-1"}}));
    live->on_pong("alerts-1");
    settle({}, {{"s1", "shop"}, {"s2", "shop"}, {"s3", "api"}});
    EXPECT_EQ(back(), AlertsSent{});

    // The session's own attention alert missed, with a prompt of it still kept:
    // the prompt's alert tells of it, alone; once the prompt has left, the
    // session is told of, by the name the state gives it.
    settle({{"perm-p4", "s4"}}, {{"s1", "shop"}, {"s4", "docs"}});
    raise(app::ToastKind::Attention, "perm-p4");
    raise(app::ToastKind::Attention, "s4");
    EXPECT_EQ(back(), (AlertsSent{{"perm-p4"}, {"alerts-1"}}));
    settle({}, {{"s1", "shop"}, {"s4", "docs"}});
    auto later = rig.session();
    const Outgoing s4 = later->start();
    EXPECT_EQ(alerts_sent(s4), (AlertsSent{{"s4"}, {"alerts-1"}}));
    for (const auto& f : s4.frames) {
        if (f.kind == OutFrame::Kind::text && f.bytes().find(R"("t":"alert")") != std::string_view::npos) {
            EXPECT_EQ((*json::parse(f.bytes()))["title"], "docs needs you");
        }
    }
    later->on_pong("alerts-1");

    // Went on while the device was away (answered in its terminal): not told.
    settle({{"perm-p5", "s5"}}, {{"s5", "shop"}});
    raise(app::ToastKind::Attention, "perm-p5");
    raise(app::ToastKind::Attention, "s6");
    settle({}, {});
    settle({}, {});
    EXPECT_EQ(back(), AlertsSent{});
    // A session that waits with no alert raised (attention toasts off): no
    // device missed anything.
    settle({}, {{"s5", "shop"}, {"s7", "api"}});
    EXPECT_EQ(back(), AlertsSent{});
}

TEST(PhoneSession, ChangesTellActionsOnceAndUnpairedEnds) {
    PhoneRig rig;
    auto a = rig.session();
    auto b = rig.session();
    a->start();
    b->start();
    int bumps = 0;
    b->set_wakers([] {}, [] {}, [&] { ++bumps; });

    rig.shared->actions = false;
    rig.shared->changes.bump();
    EXPECT_EQ(bumps, 1);
    EXPECT_EQ(PhoneRig::only_json(a->on_changes()), parse_json(R"({"t":"actions","on":false})"));
    EXPECT_TRUE(a->on_changes().frames.empty());
    rig.shared->actions = true;
    EXPECT_EQ(PhoneRig::only_json(a->on_changes()), parse_json(R"({"t":"actions","on":true})"));

    // The user forgets the device on the PC: every connection of it ends.
    ASSERT_TRUE(rig.shared->unpair_device(PhoneRig::kDevice).ok());
    EXPECT_EQ(bumps, 2);
    auto out = b->on_changes();
    EXPECT_TRUE(out.end);
    EXPECT_EQ(PhoneRig::texts(out), std::vector<std::string>{R"({"t":"error","code":"unpaired"})"});
    EXPECT_EQ(rig.disk->contents("/data/phone/devices.json"), "[]");
}

TEST(PhoneSession, UnpairIsAllOrNothing) {
    PhoneRig rig;
    rig.shared->talk.lock()->emplace(PhoneRig::kDevice, TalkMode{"s", "k", ~0ull});
    rig.disk->fail(test::MemoryDisk::Op::replace, "/data/phone/devices.json", std::errc::no_space_on_device);
    const auto before = rig.shared->changes.value();
    auto failed = rig.shared->unpair_device(PhoneRig::kDevice);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("devices.json"), std::string::npos) << failed.error();
    EXPECT_EQ(rig.shared->devices.lock()->size(), 1u);
    EXPECT_EQ(rig.shared->changes.value(), before);
    EXPECT_EQ(rig.shared->talk.lock()->size(), 1u);

    rig.disk->clear_failures();
    // Two entries with one id (a damaged file) both go; an unknown id still saves and bumps.
    {
        auto list = rig.shared->devices.lock();
        list->push_back(list->front());
    }
    ASSERT_TRUE(rig.shared->unpair_device(PhoneRig::kDevice).ok());
    EXPECT_TRUE(rig.shared->devices.lock()->empty());
    EXPECT_TRUE(rig.shared->talk.lock()->empty());
    EXPECT_EQ(rig.shared->changes.value(), before + 1);
    ASSERT_TRUE(rig.shared->unpair_device("nobody").ok());
    EXPECT_EQ(rig.shared->changes.value(), before + 2);
}

TEST(PhoneSession, ForgetEndsWithoutReplyAndOtherConnectionsLearnIt) {
    PhoneRig rig;
    auto a = rig.session();
    auto b = rig.session();
    a->start();
    b->start();
    test::LogCapture logs;
    auto out = a->on_text(R"({"t":"forget"})");
    EXPECT_TRUE(out.end);
    EXPECT_TRUE(out.frames.empty());
    EXPECT_TRUE(logs.contains({"phone unpaired itself (R-66)", "ip=192.168.1.20"}));
    EXPECT_EQ(PhoneRig::texts(b->on_changes()), std::vector<std::string>{R"({"t":"error","code":"unpaired"})"});
}

TEST(PhoneSession, IgnoredMessagesKeepTheConnection) {
    PhoneRig rig;
    auto s = rig.session();
    s->start();
    for (const std::string m : {"[1,2]", "not json", R"({"t":"pingpong"})", R"({"t":"pi"})", R"({"t":"hello"})",
                                R"({"t":5})", R"({"x":"ping"})", R"("ping")"}) {
        auto out = s->on_text(m);
        EXPECT_TRUE(out.frames.empty()) << m;
        EXPECT_FALSE(out.end) << m;
    }
    EXPECT_EQ(PhoneRig::texts(s->on_text(R"({"t":"ping","extra":1})")), std::vector<std::string>{R"({"t":"pong"})"});
    // "close" with nothing followed sends nothing.
    EXPECT_TRUE(s->on_text(R"({"t":"close"})").frames.empty());
}

TEST(PhoneSession, OpenFollowMoreAndClose) {
    PhoneRig rig;
    const std::filesystem::path path = "/claude/projects/p/s-1.jsonl";
    rig.disk->add_file(path, user_line("first", "2026-01-01T00:00:01Z") + user_line("second", "2026-01-01T00:00:02Z") +
                                 R"({"type":"user","message":{"content":"unfin)");
    rig.host->transcripts["s-1"] = path;
    auto s = rig.session();
    s->start();

    EXPECT_EQ(PhoneRig::only_json(s->on_text(R"({"t":"open","id":"s-1"})")),
              parse_json(R"({"t":"chat","id":"s-1","start":0,"items":[)"
                         R"({"at":"2026-01-01T00:00:01Z","kind":"user","text":"first"},)"
                         R"({"at":"2026-01-01T00:00:02Z","kind":"user","text":"second"}]})"));
    ASSERT_TRUE(s->follow().has_value());
    // The unfinished line arrives in two more writes and is delivered once.
    EXPECT_TRUE(s->on_follow_tick().frames.empty());
    rig.disk->append(path, R"(ished"}})", 1);
    EXPECT_TRUE(s->on_follow_tick().frames.empty());
    rig.disk->append(path, "\n" + user_line("third", "2026-01-01T00:00:03Z"), 2);
    EXPECT_EQ(PhoneRig::only_json(s->on_follow_tick()),
              parse_json(R"({"t":"chatAppend","id":"s-1","items":[{"kind":"user","text":"unfinished"},)"
                         R"({"at":"2026-01-01T00:00:03Z","kind":"user","text":"third"}]})"));
    EXPECT_TRUE(s->on_follow_tick().frames.empty());

    // A transcript cut below the offset sends nothing; later lines come from its new end.
    rig.disk->add_file(path, user_line("fresh start", "2026-01-02T00:00:00Z"), 3);
    EXPECT_TRUE(s->on_follow_tick().frames.empty());
    rig.disk->append(path, user_line("after the cut", "2026-01-02T00:00:01Z"), 4);
    EXPECT_EQ(PhoneRig::only_json(s->on_follow_tick())["items"][0]["text"], "after the cut");

    // "more": a before that is missing, 0, negative, fractional or text gives nothing.
    for (const std::string before : {"", R"(,"before":0)", R"(,"before":-4)", R"(,"before":1.5)", R"(,"before":"9")"})
        EXPECT_EQ(PhoneRig::only_json(s->on_text(R"({"t":"more","id":"s-1")" + before + "}")),
                  parse_json(R"({"t":"chatMore","id":"s-1","items":[],"start":0})"))
            << before;
    const auto size = rig.disk->contents(path)->size();
    EXPECT_EQ(
        PhoneRig::only_json(s->on_text(R"({"t":"more","id":"s-1","before":)" + std::to_string(size) + "}"))["items"]
            .size(),
        2u);

    // "open" without a transcript says missing and stops the follow.
    EXPECT_EQ(PhoneRig::only_json(s->on_text(R"({"t":"open","id":"gone"})")),
              parse_json(R"({"t":"chat","id":"gone","items":[],"missing":true})"));
    EXPECT_FALSE(s->follow().has_value());
    s->on_text(R"({"t":"open","id":"s-1"})");
    EXPECT_TRUE(s->follow().has_value());
    s->on_text(R"({"t":"close"})");
    EXPECT_FALSE(s->follow().has_value());
    // A transcript that cannot be read is missing too.
    rig.disk->fail(test::MemoryDisk::Op::open, path, std::errc::permission_denied);
    EXPECT_EQ(PhoneRig::only_json(s->on_text(R"({"t":"open","id":"s-1"})"))["missing"], true);
}

TEST(PhoneSession, SearchAndPromptsEchoWhatWasUsed) {
    PhoneRig rig;
    auto s = rig.session();
    s->start();
    std::string q = "line\none\t";
    for (int i = 0; i < 300; ++i) q += "\u00e9";
    json::Value msg = json::Value::object({{"t", "search"}, {"q", q}});
    auto reply = PhoneRig::only_json(s->on_text(json::compact(msg)));
    const std::string echoed = reply["q"];
    EXPECT_EQ(echoed.substr(0, 7), "lineone");
    EXPECT_EQ(text::char_count(echoed), 200u);
    EXPECT_EQ(rig.host->queries.back(), echoed);
    EXPECT_EQ(reply["hits"][0]["title"], "hit for " + echoed);
    EXPECT_EQ(PhoneRig::only_json(s->on_text(R"({"t":"search"})"))["q"], "");

    rig.disk->add_file("/t/a.jsonl", user_line("from a", "2026-01-01T00:00:05Z"));
    rig.disk->add_file("/t/b.jsonl", user_line("from b", "2026-01-01T00:00:09Z"));
    rig.host->transcripts["a"] = "/t/a.jsonl";
    rig.host->transcripts["b"] = "/t/b.jsonl";
    json::Value ids = json::Value::array({"a", 7, "b"});
    for (int i = 0; i < 50; ++i) ids.push_back("x" + std::to_string(i));
    auto prompts =
        PhoneRig::only_json(s->on_text(json::compact(json::Value::object({{"t", "prompts"}, {"ids", ids}}))));
    ASSERT_EQ(prompts["ids"].size(), 40u);
    EXPECT_EQ(prompts["ids"][1], "b");
    EXPECT_EQ(prompts["items"], parse_json(R"([{"at":"2026-01-01T00:00:09Z","id":"b","text":"from b"},)"
                                           R"({"at":"2026-01-01T00:00:05Z","id":"a","text":"from a"}])"));
}

// A phone's page writes half a surrogate pair as it stands: that character
// reads as U+FFFD and the message is served.
TEST(PhoneSession, HalfASurrogatePairCostsOneCharacterNotTheMessage) {
    PhoneRig rig;
    auto s = rig.session();
    s->start();
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string escaped;
        std::string read;
    };
    const Case cases[] = {
        {"lone high", R"(\ud800)", fffd},
        {"lone low", R"(\udc00)", fffd},
        {"reversed pair", R"(\ude00\ud83d)", fffd + fffd},
        {"valid pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        const auto reply = PhoneRig::only_json(s->on_text(R"({"t":"search","q":"cart)" + c.escaped + R"("})"));
        EXPECT_EQ(reply["t"], "searchResult") << c.what;
        EXPECT_EQ(reply["q"], "cart" + c.read) << c.what;
    }
    // A signed reply: the page writes its body with JSON.stringify, which
    // escapes half a pair, and signs that text as it stands.
    std::uint64_t seq = 0;
    for (const auto& c : cases) {
        ++seq;
        const std::string sent = rig.act_message(seq, R"({"do":"reply","id":"s-1","text":"ok)" + c.escaped + R"("})");
        const auto reply = PhoneRig::only_json(s->on_text(sent));
        EXPECT_EQ(reply, json::Value::object({{"t", "acted"}, {"seq", seq}, {"ok", true}})) << c.what;
        std::lock_guard lk(rig.host->mu);
        ASSERT_FALSE(rig.host->commands.empty()) << c.what;
        EXPECT_EQ(rig.host->commands.back(), PhoneCommand(ReplyCmd{"s-1", "ok" + c.read})) << c.what;
    }
}

TEST(PhoneSession, AppHandOutOnlyOfTheBytesTheManifestVouchesFor) {
    PhoneRig rig;
    std::string bytes(600'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    const auto hash = sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    rig.disk->add_file("/res/mobile/dist/app.apk", bytes);
    PhoneApp app{"1.2.0", text::to_upper(hash), "/res/mobile/dist/app.apk", 7, bytes.size()};
    *rig.shared->app.lock() = std::make_shared<const PhoneApp>(app);
    auto s = rig.session();
    EXPECT_EQ(parse_json(s->start().frames[0].bytes())["app"],
              parse_json(R"({"sha256":")" + text::to_upper(hash) +
                         R"(","size":600000,"versionCode":7,"versionName":"1.2.0"})"));

    test::LogCapture logs;
    auto out = s->on_text(R"({"t":"getApp"})");
    ASSERT_EQ(out.frames.size(), 5u);
    EXPECT_EQ(parse_json(out.frames[0].bytes()),
              parse_json(R"({"t":"appStart","sha256":")" + text::to_upper(hash) +
                         R"(","size":600000,"versionCode":7,"versionName":"1.2.0"})"));
    std::string joined;
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(out.frames[i].kind, OutFrame::Kind::binary);
        joined += out.frames[i].bytes();
    }
    EXPECT_EQ(out.frames[1].size, 262'144u);
    EXPECT_EQ(out.frames[3].size, 600'000u - 2 * 262'144u);
    EXPECT_EQ(joined, bytes);
    EXPECT_EQ(out.frames[4].bytes(), R"({"t":"appEnd"})");
    ASSERT_TRUE(out.after_sent);
    out.after_sent();
    EXPECT_TRUE(logs.contains({"phone app sent (R-66.10)", "version=7"}));

    // Same length, other bytes: refused. Another length: refused.
    bytes[1000] ^= 1;
    rig.disk->add_file("/res/mobile/dist/app.apk", bytes);
    EXPECT_EQ(PhoneRig::texts(s->on_text(R"({"t":"getApp"})")), std::vector<std::string>{R"({"t":"appUnavailable"})"});
    rig.disk->add_file("/res/mobile/dist/app.apk", bytes + "x");
    EXPECT_EQ(PhoneRig::texts(s->on_text(R"({"t":"getApp"})")), std::vector<std::string>{R"({"t":"appUnavailable"})"});

    PhoneRig bare;
    auto none = bare.session();
    none->start();
    EXPECT_EQ(PhoneRig::texts(none->on_text(R"({"t":"getApp"})")),
              std::vector<std::string>{R"({"t":"appUnavailable"})"});
}
