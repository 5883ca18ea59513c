// Signed actions of a paired device: the checking order, sequence numbers and
// replays, signatures, talk mode, rekey, the bodies each verb becomes, and
// the "acted" replies.
#include "app/phone/actions.hpp"

#include <gtest/gtest.h>

#include "tests/app/phone_rig.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app::phone;
using tallyhand::test::DeviceKeys;
using tallyhand::test::PhoneRig;

namespace {

json::Value send(PhoneSession& s, const std::string& text, bool* ended = nullptr) {
    auto out = s.on_text(text);
    if (ended) *ended = out.end;
    return PhoneRig::only_json(out);
}

// Folds a reply into one string, so a single comparison covers success and failure. A missing "ok"
// counts as false, and a reply with neither member, such as an "error" frame that carries a
// "code", reads "(no error)"; tests of those frames look at "code" instead.
std::string acted_error(const json::Value& v) {
    if (v.value("ok", false)) return "(ok)";
    return v.value("error", std::string("(no error)"));
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(PhoneActions, EachVerbReachesTheHostAsItsCommand) {
    PhoneRig rig;
    auto s = rig.session();
    struct Case {
        std::string body;
        PhoneCommand cmd;
    };
    const std::vector<Case> cases = {
        {R"({"do":"reply","id":"s-1","text":"run\tthe\n\ntests  now"})", ReplyCmd{"s-1", "run the tests now"}},
        {R"({"do":"answer","askId":"ask.7","answer":"  line one\r\nline\ttwo\u0085 ","option":true})",
         AnswerCmd{"ask.7", "line one\nlinetwo", true}},
        {R"({"do":"answer","askId":"a","answer":"yes","option":"true"})", AnswerCmd{"a", "yes", false}},
        {R"({"do":"perm","permId":"perm-1-2","decision":"allow"})", PermissionCmd{"perm-1-2", true}},
        {R"({"do":"perm","permId":"p","decision":"deny"})", PermissionCmd{"p", false}},
        {R"({"do":"open","id":"s_2"})", OpenCmd{"s_2"}},
        {R"({"do":"wake","id":"s-3"})", WakeCmd{"s-3"}},
        {R"({"do":"shelf","id":"s-4","shelf":"later"})", ShelfCmd{"s-4", "later"}},
        {R"({"do":"shelf","id":"s-4","shelf":null})", ShelfCmd{"s-4", std::nullopt}},
        {R"({"do":"shelf","id":"s-4"})", ShelfCmd{"s-4", std::nullopt}},
        {R"({"do":"rename","id":"s-5","name":"\u0001\u0002"})", RenameCmd{"s-5", ""}},
        {R"({"do":"rename","id":"s-5","name":")" + repeat("n", 200) + R"("})", RenameCmd{"s-5", repeat("n", 120)}},
        {R"({"do":"rename","id":"s-5","name":"a\u202eb\u2066c"})", RenameCmd{"s-5", "abc"}},
    };
    // Incremented before use, so the first act carries 1. An act with sequence 0 would be refused
    // as a replay.
    std::uint64_t seq = 0;
    for (const auto& c : cases) {
        const auto reply = send(*s, rig.act_message(++seq, c.body));
        // Compares the whole object, so an extra member in the reply fails the case too.
        EXPECT_EQ(reply, json::Value::object({{"t", "acted"}, {"seq", seq}, {"ok", true}})) << c.body;
        // Held while the recorded commands are read and released at the end of each pass, before
        // the next act is sent.
        std::lock_guard lk(rig.host->mu);
        // Must stop the test here, because back() on an empty container is undefined.
        ASSERT_FALSE(rig.host->commands.empty()) << c.body;
        EXPECT_EQ(rig.host->commands.back(), c.cmd) << c.body;
    }
}

TEST(PhoneActions, UnusableBodiesAnswerASentenceAndReachNobody) {
    PhoneRig rig;
    auto s = rig.session();
    const std::string too_long = "That's longer than 20000 characters: nothing was sent. Split it in two.";
    // Pairs a body with the sentence it must get. Lengths sit one past the limit: 20001 characters
    // of text, in one-byte and two-byte letters, and an id of 129. Ids with a space, a slash, an
    // accented letter or nothing in them are refused, and "Allow" shows that decisions are
    // case-sensitive. A rename without "name" fails, although a name made of control characters
    // passes as an empty one above. The same unusable key gets a different sentence from "talk"
    // than from "rekey".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"do":"reply","id":"s","text":")" + repeat("x", 20001) + R"("})", too_long},
        {R"({"do":"reply","id":"s","text":" \t\n\r "})", "Nothing to send."},
        {R"({"do":"answer","askId":"a","answer":"   "})", "Nothing to send."},
        {R"({"do":"answer","askId":"a","answer":")" + repeat("\u00e9", 20001) + R"("})", too_long},
        {R"({"do":"reply","id":")" + repeat("a", 129) + R"(","text":"hi"})", "The PC didn't understand that."},
        {R"({"do":"reply","id":"a b","text":"hi"})", "The PC didn't understand that."},
        {R"({"do":"reply","id":"../x","text":"hi"})", "The PC didn't understand that."},
        {R"({"do":"reply","id":"caf\u00e9","text":"hi"})", "The PC didn't understand that."},
        {R"({"do":"reply","id":"","text":"hi"})", "The PC didn't understand that."},
        {R"({"do":"perm","permId":"p","decision":"Allow"})", "The PC didn't understand that."},
        {R"({"do":"shelf","id":"s","shelf":"top"})", "The PC didn't understand that."},
        {R"({"do":"rename","id":"s"})", "The PC didn't understand that."},
        {R"({"do":"launch","id":"s"})", "The PC didn't understand that."},
        {R"(["do","reply"])", "The PC didn't understand that."},
        {"not json", "The PC didn't understand that."},
        {R"({"do":"talk","id":"s","key":"bm8="})", "The PC didn't understand that."},
        {R"({"do":"rekey","key":"bm8="})", "The PC couldn't take the new key."},
    };
    // The first act carries 11: a connection may start at a number above 1, as long as each act is
    // higher than the one before.
    std::uint64_t seq = 10;
    for (const auto& [body, sentence] : cases) {
        // Starts as true so that the check below proves the session reported that it goes on.
        bool ended = true;
        const auto reply = send(*s, rig.act_message(++seq, body), &ended);
        // The body is cut to 80 characters so that a failure doesn't print 20001 letters.
        EXPECT_FALSE(ended) << body.substr(0, 80);
        EXPECT_EQ(reply["seq"], seq);
        EXPECT_EQ(acted_error(reply), sentence) << body.substr(0, 80);
    }
    EXPECT_TRUE(rig.host->commands.empty());
    // A reply of exactly 20,000 characters goes through whole.
    send(*s, rig.act_message(++seq, R"({"do":"reply","id":"s","text":")" + repeat("\u00e9", 20000) + R"("})"));
    ASSERT_EQ(rig.host->commands.size(), 1u);
    // size() counts bytes: 20000 two-byte letters make 40000, so a limit measured in bytes would
    // have refused this text.
    EXPECT_EQ(std::get<ReplyCmd>(rig.host->commands[0]).text.size(), 40000u);
}

// Each step sends an act that is wrong in more than one way, or wrong at a later check, and the
// answer tells which check came first.
TEST(PhoneActions, CheckingOrderCapabilityThenSignatureThenSequence) {
    PhoneRig rig;
    auto s = rig.session();
    const std::string body = R"({"do":"open","id":"s"})";
    // The address the rig's sessions come from, as the log line checked below shows. Failed
    // attempts are counted under it.
    const auto ip = *IpAddress::parse("192.168.1.20");

    // Actions off: every act, unsigned or talk, answers without a check.
    rig.shared->actions = false;
    // Carries no signature at all. If signatures were checked before the switch, this would end
    // the session instead of getting the "turned off" sentence.
    json::Value unsigned_act = json::Value::object({{"t", "act"}, {"seq", 1}, {"body", body}});
    EXPECT_EQ(acted_error(send(*s, json::compact(unsigned_act))), "Replying from phones is turned off on the PC.");
    unsigned_act["talk"] = true;
    EXPECT_EQ(acted_error(send(*s, json::compact(unsigned_act))), "Replying from phones is turned off on the PC.");
    rig.shared->actions = true;
    // Acts refused by the switch use up no sequence number.
    EXPECT_EQ(s->last_seq(), 0u);

    // A bad signature is refused, counted, and ends the session.
    test::LogCapture logs;
    // A key pair the device was not paired with, so the message is well formed and only its
    // signature fails to match.
    DeviceKeys stranger;
    bool ended = false;
    EXPECT_EQ(send(*s, rig.act_message(5, body, &stranger), &ended),
              json::Value::object({{"t", "error"}, {"code", "bad-action-signature"}}));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(logs.contains(
        {"phone link: action refused, connection closed", "code=bad-action-signature", "ip=192.168.1.20"}));
    // Without "talk" and with actions on, the unsigned act now meets the signature check. The
    // session object still answers after reporting its end, so it can be reused for this second
    // counted failure.
    unsigned_act.erase("talk");
    EXPECT_EQ(send(*s, json::compact(unsigned_act), &ended)["code"], "bad-action-signature");
    EXPECT_TRUE(rig.host->commands.empty());

    // Seq 0 (also a missing seq, signed over 0) is a replay.
    auto fresh = rig.session();
    // Signed over sequence 0, then stripped of the member. The code is "replay" and not
    // "bad-action-signature", which shows that a missing number is read as 0, that the signature
    // still matches, and that the sequence is checked after it.
    json::Value no_seq = *json::parse(rig.act_message(0, body));
    no_seq.erase("seq");
    EXPECT_EQ(send(*fresh, json::compact(no_seq), &ended)["code"], "replay");
    EXPECT_TRUE(ended);
    // Three counted failures so far; two more lock the address out.
    EXPECT_TRUE(rig.shared->fails.admit(ip));
    // The three are the stranger's signature, the missing one and the replay. With these two the
    // count is five. Had the two acts sent while actions were off been counted as well, the
    // address would already be locked out at the check above.
    rig.shared->record_failed_attempt(ip);
    rig.shared->record_failed_attempt(ip);
    EXPECT_FALSE(rig.shared->fails.admit(ip));
}

TEST(PhoneActions, SequenceGrowsPerConnectionEvenPastUnusableBodies) {
    PhoneRig rig;
    auto s = rig.session();
    EXPECT_EQ(acted_error(send(*s, rig.act_message(7, R"({"do":"nope"})"))), "The PC didn't understand that.");
    // The number is taken once signature and sequence hold, before the body is understood, so a
    // body that fails can't be followed by another act under the same number.
    EXPECT_EQ(s->last_seq(), 7u);
    bool ended = false;
    // Equal is refused as well as lower: after 7 the next act needs at least 8.
    EXPECT_EQ(send(*s, rig.act_message(7, R"({"do":"open","id":"s"})"), &ended)["code"], "replay");
    EXPECT_TRUE(ended);
    EXPECT_EQ(send(*s, rig.act_message(6, R"({"do":"open","id":"s"})"), &ended)["code"], "replay");
    // The same seq on a new connection is accepted again.
    auto next = rig.session();
    EXPECT_EQ(acted_error(send(*next, rig.act_message(7, R"({"do":"open","id":"s"})"))), "(ok)");
    // The one command comes from the new connection; neither replay reached the host.
    EXPECT_EQ(rig.host->commands.size(), 1u);
}

TEST(PhoneActions, DeviceWithoutActionKeyIsToldToPairAgain) {
    PhoneRig rig;
    // Done before the session opens. The lock is a temporary that is released at the end of this
    // statement.
    rig.shared->devices.lock()->front().action_key.reset();
    auto s = rig.session();
    // The device gets an "acted" reply with a sentence, not the "bad-action-signature" frame,
    // although its key can't be checked.
    EXPECT_EQ(acted_error(send(*s, rig.act_message(1, R"({"do":"open","id":"s"})"))),
              "Pair this phone again to reply from it.");
}

TEST(PhoneActions, TalkModeMinutesAndItsOwnConversation) {
    PhoneRig rig;
    DeviceKeys talk;
    // The first part is JSON text put into the body unquoted, so "\"15\"" arrives as a string and
    // not a number. Whole numbers are held to 1 through 60 (0 gives 1, 90 gives 60, 7 stays 7),
    // while a string, a negative, null or a fraction falls back to 30; -5 is not raised to 1.
    const std::vector<std::pair<std::string, std::uint64_t>> minutes = {
        {"0", 1}, {"90", 60}, {"\"15\"", 30}, {"-5", 30}, {"null", 30}, {"7", 7}, {"2.5", 30}};
    std::uint64_t seq = 0;
    auto s = rig.session();
    for (const auto& [m, want] : minutes) {
        const std::string body = R"({"do":"talk","id":"s-1","key":")" + talk.pub() + R"(","minutes":)" + m + "}";
        EXPECT_EQ(acted_error(send(*s, rig.act_message(++seq, body))), "(ok)") << m;
        // Holds the talk table until the end of the pass. It has to be free again before the next
        // send, since starting talk mode writes to the same table.
        auto modes = rig.shared->talk.lock();
        ASSERT_EQ(modes->count(PhoneRig::kDevice), 1u);
        // The end is an absolute time on the rig's clock: 7 minutes gives now plus 420000 ms. Each
        // new start overwrites the end and the key for this device.
        EXPECT_EQ(modes->at(PhoneRig::kDevice).end_mono_ms, rig.clock.now_ms() + want * 60'000) << m;
        EXPECT_EQ(modes->at(PhoneRig::kDevice).session_id, "s-1");
    }
    // Talk acts reply in their own conversation only.
    EXPECT_EQ(acted_error(send(*s, rig.talk_message(++seq, R"({"do":"reply","id":"s-1","text":"go on"})", talk))),
              "(ok)");
    EXPECT_EQ(rig.host->commands.back(), PhoneCommand(ReplyCmd{"s-1", "go on"}));
    // The first body names another session. The other two name the right one but use verbs that
    // talk mode doesn't carry.
    for (const std::string body : {R"({"do":"reply","id":"s-2","text":"x"})", R"({"do":"open","id":"s-1"})",
                                   R"({"do":"rename","id":"s-1","name":"n"})"}) {
        EXPECT_EQ(acted_error(send(*s, rig.talk_message(++seq, body, talk))),
                  "Talk mode only replies in its own conversation.")
            << body;
    }
    // An act signed with the talk key can't start talk mode again or move it to another session;
    // that takes the action key.
    const std::string talk_again = R"({"do":"talk","id":"s-9","key":")" + talk.pub() + R"("})";
    EXPECT_EQ(acted_error(send(*s, rig.talk_message(++seq, talk_again, talk))), "The PC didn't understand that.");
    // The one command is "go on". The seven talk starts are handled without a host command.
    EXPECT_EQ(rig.host->commands.size(), 1u);

    // Another key, or no signature: talk mode is over for this act, the entry
    // stays, nothing is counted and the session goes on.
    test::LogCapture logs;
    DeviceKeys other;
    bool ended = true;
    EXPECT_EQ(acted_error(send(*s, rig.talk_message(++seq, R"({"do":"reply","id":"s-1","text":"x"})", other), &ended)),
              "Talk mode ended: tap the mic to start it again.");
    EXPECT_FALSE(ended);
    EXPECT_TRUE(logs.contains({"phone link: talk reply with another key", PhoneRig::kDevice}));
    // Unlike an ordinary unsigned act, which ends the session, an unsigned talk act gets a
    // sentence and the connection stays open.
    json::Value unsigned_talk = json::Value::object(
        {{"t", "act"}, {"seq", ++seq}, {"body", R"({"do":"reply","id":"s-1","text":"x"})"}, {"talk", true}});
    EXPECT_EQ(acted_error(send(*s, json::compact(unsigned_talk), &ended)),
              "Talk mode ended: tap the mic to start it again.");
    EXPECT_FALSE(ended);
    EXPECT_EQ(rig.shared->talk.lock()->size(), 1u);

    // Once the minutes have passed (the last start asked for 30) the entry
    // goes at the next talk act.
    rig.clock.advance(30 * 60'000);
    // Signed with the right key, so the refusal comes from the time alone.
    EXPECT_EQ(acted_error(send(*s, rig.talk_message(++seq, R"({"do":"reply","id":"s-1","text":"x"})", talk))),
              "Talk mode ended: tap the mic to start it again.");
    EXPECT_TRUE(rig.shared->talk.lock()->empty());
    // "talkEnd" ends it too.
    send(*s, rig.act_message(++seq, R"({"do":"talk","id":"s-1","key":")" + talk.pub() + R"("})"));
    // Needs no signature or sequence number and gets no frame back, so the send helper, which
    // expects a reply, isn't used.
    EXPECT_TRUE(s->on_text(R"({"t":"talkEnd"})").frames.empty());
    EXPECT_TRUE(rig.shared->talk.lock()->empty());
}

TEST(PhoneActions, RekeyReplacesTheActionKeyOrKeepsTheOld) {
    PhoneRig rig;
    auto s = rig.session();
    EXPECT_EQ(acted_error(send(*s, rig.act_message(1, R"({"do":"rekey","key":"bm90IGEga2V5"})"))),
              "The PC couldn't take the new key.");
    // The refused key left the old one in force, so an act signed with it still passes.
    EXPECT_EQ(acted_error(send(*s, rig.act_message(2, R"({"do":"open","id":"s"})"))), "(ok)");

    DeviceKeys next;
    EXPECT_EQ(acted_error(send(*s, rig.act_message(3, R"({"do":"rekey","key":")" + next.pub() + R"("})"))), "(ok)");
    EXPECT_EQ(rig.shared->devices.lock()->front().action_key, next.pub());
    // The new key has to be on disk too, not just in memory, or it would be lost at the next
    // start.
    EXPECT_NE(rig.disk->contents("/data/phone/devices.json")->find(next.pub()), std::string::npos);
    bool ended = false;
    // The old key stops working at once, within the same connection.
    EXPECT_EQ(send(*s, rig.act_message(4, R"({"do":"open","id":"s"})"), &ended)["code"], "bad-action-signature");
    auto again = rig.session();
    // The refused act ended the previous session, so this one starts over at sequence 1, signed
    // with the new key.
    EXPECT_EQ(acted_error(send(*again, rig.act_message(1, R"({"do":"open","id":"s"})", &next))), "(ok)");

    // A save that fails keeps the old key.
    rig.disk->fail(test::MemoryDisk::Op::replace, "/data/phone/devices.json", std::errc::io_error);
    DeviceKeys third;
    // Signed with the second key, which is in force by now; otherwise the signature check would
    // refuse the act before any save is tried.
    EXPECT_EQ(acted_error(send(*again, rig.act_message(2, R"({"do":"rekey","key":")" + third.pub() + R"("})", &next))),
              "The PC couldn't take the new key.");
}

TEST(PhoneActions, HostOutcomesAndTheLogLineWithoutTheUsersWords) {
    PhoneRig rig;
    auto s = rig.session();
    test::LogCapture logs;
    // A failure the host reports is passed to the phone word for word, whereas an exception is
    // replaced by a fixed sentence and the session can go on.
    rig.host->failure = "That session isn't running.";
    EXPECT_EQ(acted_error(send(*s, rig.act_message(1, R"({"do":"reply","id":"s-1","text":"secret plans"})"))),
              "That session isn't running.");
    rig.host->failure.reset();
    rig.host->throw_next = true;
    EXPECT_EQ(acted_error(send(*s, rig.act_message(2, R"({"do":"answer","askId":"a-1","answer":"my password"})"))),
              "The PC hit an error.");
    // The user's words are logged as a length: "secret plans" is 12 characters and "my password"
    // is 11. Both lines are written even though both actions failed.
    EXPECT_TRUE(logs.contains({"phone action (R-66.8)", PhoneRig::kDevice,
                               R"(action=Reply { session_id: "s-1", text: 12 chars })", "talk=false"}));
    EXPECT_TRUE(logs.contains(
        {"phone action (R-66.8)", R"(action=Answer { ask_id: "a-1", answer: 11 chars, option: false })"}));
    // Looks through all captured lines, so the words can't slip out through some other message,
    // such as the one for the exception.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("secret plans"), std::string::npos) << line;
        EXPECT_EQ(line.find("my password"), std::string::npos) << line;
    }
}

TEST(PhoneActions, CleanPhoneTextRules) {
    // Here the escapes are real characters, not JSON. Whitespace and the separators U+2028 and
    // U+2029 become single spaces, while control and direction characters vanish. The limit
    // applies after folding: "ab   cd" becomes "ab cd" and is cut to "ab c", where cutting first
    // would leave "ab". Text with nothing left gives nullopt, not an empty string.
    const std::vector<std::tuple<std::string, std::size_t, std::optional<std::string>>> cases = {
        {"a\tb\nc\r\nd", 100, "a b c d"},
        {"a \t b", 100, "a b"},
        {"  lead and trail  ", 100, "lead and trail"},
        {"x\u2028y\u2029z", 100, "x y z"},
        {"\x01\x7f\u0085", 100, std::nullopt},
        {" \t\r\n", 100, std::nullopt},
        {"abcdef", 3, "abc"},
        {"ab   cd", 4, "ab c"},
        {"\u202aleft\u202c", 100, "left"},
    };
    for (const auto& [in, limit, want] : cases) EXPECT_EQ(clean_phone_text(in, limit), want) << in;
}
