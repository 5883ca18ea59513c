/*
 * Exercises phone pairing end to end in small pieces: the host addresses offered, the code as text
 * and as a QR picture, the status JSON, the channel that carries one yes or no back to the waiting
 * request, and the feed that wakes watchers when a text changes. Every test builds its own objects
 * and fakes, so none depends on another's order. Many expectations compare whole strings, so a
 * change in key order, spelling or spacing fails here even when the data is the same.
 */
#include "app/phone/pairing.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/phone/crypto.hpp"
#include "app/desktop/state_feed.hpp"
#include "platform/fake/fake_services.hpp"

using namespace tallyhand;
using namespace tallyhand::app::phone;
using platform::fake::FakeNetworkInfo;

TEST(PhoneHosts, PrivateAddressesFirstWithoutLoopbackLinkLocalOrRepeats) {
    FakeNetworkInfo net;
    std::vector<platform::InterfaceAddress> addrs;
    for (const char* a : {"10.0.0.7", "192.168.56.1", "169.254.3.4", "127.0.0.1", "192.168.1.10", "192.168.1.10",
                          "172.16.0.1", "100.64.0.2", "192.0.2.1", "192.168.1.3"})
        addrs.push_back(FakeNetworkInfo::v4("eth0", a));
    platform::InterfaceAddress v6;
    v6.ipv6 = true;
    v6.text = "fd00::1";
    addrs.push_back(v6);
    net.addresses = addrs;
    EXPECT_EQ(lan_ipv4_hosts(net), (std::vector<std::string>{"192.0.2.1", "192.168.1.3", "192.168.1.10", "192.168.56.1",
                                                             "10.0.0.7", "100.64.0.2", "172.16.0.1"}));
    net.addresses = std::vector<platform::InterfaceAddress>{FakeNetworkInfo::v4("lo", "127.0.0.1"),
                                                            FakeNetworkInfo::v4("eth0", "169.254.9.9")};
    EXPECT_TRUE(lan_ipv4_hosts(net).empty());
    // A failed enumeration gives the same empty list as a machine with no usable address; the
    // caller gets no error to handle.
    net.addresses = err("adapter enumeration failed");
    EXPECT_TRUE(lan_ipv4_hosts(net).empty());
}

TEST(PhonePairingCode, TextDecodesToTheFiveKeysInOrder) {
    platform::fake::FakeRandom random;
    auto code = new_pairing_code(random);
    ASSERT_TRUE(code.ok());
    // The fake random source counts up from 0. Eighteen bytes are 144 bits, and at 6 bits a
    // character that makes exactly 24 characters with no padding.
    EXPECT_EQ(code->size(), 24u);
    EXPECT_EQ(base64url_decode(*code), Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));

    const std::string fp(64, 'e');
    // The second pass has no hosts, and the key must then still be there as an empty array.
    for (const auto& hosts : {std::vector<std::string>{"192.168.1.10", "10.0.0.7"}, std::vector<std::string>{}}) {
        const std::string text = pairing_code_text(*code, fp, hosts, "Büro-PC", 47821);
        ASSERT_EQ(text.rfind("zk1:", 0), 0u);
        auto raw = base64url_decode(text.substr(4));
        ASSERT_TRUE(raw.has_value());
        const std::string json_text(raw->begin(), raw->end());
        std::string want_hosts = "[";
        for (std::size_t i = 0; i < hosts.size(); ++i) want_hosts += (i ? ",\"" : "\"") + hosts[i] + "\"";
        want_hosts += "]";
        EXPECT_EQ(json_text, "{\"c\":\"" + *code + "\",\"f\":\"" + fp + "\",\"h\":" + want_hosts +
                                 ",\"n\":\"Büro-PC\",\"p\":47821}");
    }
}

TEST(PhonePairingCode, QrPictureHasItsViewBoxAndWholeModules) {
    const std::string text =
        pairing_code_text(std::string(24, 'A'), std::string(64, 'f'), {"192.168.1.10"}, "PC", 47821);
    const std::string svg = pairing_qr_svg(text);
    std::smatch m;
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string; hence the "re" delimiter.
    ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
    const int w = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), w);
    EXPECT_EQ(std::stoi(m[3]), w);
    EXPECT_EQ(std::stoi(m[4]), w);
    EXPECT_GE(w, 232);
    EXPECT_EQ(
        svg.rfind(R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1")", 0),
        0u);
    EXPECT_NE(svg.find(R"(shape-rendering="crispEdges"><rect x="0" y="0" width=")"), std::string::npos);
    // Every square is u by u on the grid, the quiet zone (4 modules) left blank.
    std::regex square(R"re(M(\d+) (\d+)h(\d+)v(\d+)H(\d+)V(\d+))re");
    // u keeps the size from the last square matched and stays 0 if nothing matched.
    int count = 0, u = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it, ++count) {
        const auto& s = *it;
        u = std::stoi(s[3]);
        EXPECT_EQ(std::stoi(s[4]), u);
        // H goes back to the starting x and V to the starting y, so equal captures mean the
        // outline closes on itself.
        EXPECT_EQ(s[1], s[5]);
        EXPECT_EQ(s[2], s[6]);
        EXPECT_EQ(std::stoi(s[1]) % u, 0);
        EXPECT_GE(std::stoi(s[1]), 4 * u);
        EXPECT_LT(std::stoi(s[1]), w - 4 * u);
    }
    // Must stop the test here, since the checks below divide by u.
    ASSERT_GT(u, 0);
    EXPECT_EQ(w % u, 0);
    const int side = w / u;
    // Rounds 232 / side up, where side includes the 8 quiet modules. A 57-module symbol, for
    // example, has side 65, so u is (232 + 64) / 65 = 4 and the picture is 260 pixels wide.
    EXPECT_EQ(u, (232 + side - 1) / side);  // the smallest u that reaches 232 pixels
    EXPECT_EQ((side - 8 - 17) % 4, 0);      // a QR symbol is 17 + 4 v modules wide
    EXPECT_GT(count, 100);
    EXPECT_EQ(svg.substr(svg.size() - 9), "\"/></svg>");
    EXPECT_EQ(pairing_qr_svg(std::string(8000, 'x')), "");  // beyond version 40
}

TEST(PhoneStatusJson, KeysInDeclaredOrderAndAbsentMembersLeftOut) {
    PhoneStatus s;
    s.fingerprint = "fp";
    s.devices.push_back({"d1", "Pixel", 5, std::nullopt, std::nullopt, false, false});
    // Empty and unset differ: the empty allow text and host list are still printed, while the
    // unset firewall, error, last-seen fields and pairing leave no key at all.
    EXPECT_EQ(json::compact(to_json(s)),
              R"({"enabled":false,"allow":"","actions":true,"running":false,"port":0,"fingerprint":"fp","hosts":[],)"
              R"("devices":[{"id":"d1","name":"Pixel","pairedAtMs":5,"connected":false,"canAct":false}]})");
    // Once set, the optional members appear at their fixed places among the others, not appended
    // at the end.
    s.firewall = true;
    s.error = "port taken";
    s.devices[0].last_seen_ms = 9;
    s.devices[0].last_ip = "10.0.0.2";
    s.pairing = PairingView{"<svg/>", "zk1:x", 77, PairingRequestView{"Ann", "10.0.0.3"}};
    EXPECT_EQ(
        json::compact(to_json(s)),
        R"({"enabled":false,"allow":"","actions":true,"firewall":true,"running":false,"port":0,"error":"port taken",)"
        R"("fingerprint":"fp","hosts":[],"devices":[{"id":"d1","name":"Pixel","pairedAtMs":5,"lastSeenMs":9,)"
        R"("lastIp":"10.0.0.2","connected":false,"canAct":false}],"pairing":{"qrSvg":"<svg/>","code":"zk1:x",)"
        R"("expiresMs":77,"request":{"name":"Ann","ip":"10.0.0.3"}}})");
}

TEST(PhonePairReply, OneValueOrAClosedChannel) {
    {
        auto [tx, rx] = PairReply::make();
        int woken = 0;
        rx->set_waker([&] { ++woken; });
        // An empty result means no answer yet, which the waiting side must keep apart from false,
        // a refusal.
        EXPECT_FALSE(rx->poll().has_value());
        EXPECT_TRUE(tx->open());
        EXPECT_TRUE(tx->send(true));
        // Polling doesn't use the answer up: the later poll, after the sender is gone, still reads
        // true.
        EXPECT_EQ(rx->poll(), true);
        EXPECT_FALSE(tx->open());
        EXPECT_FALSE(tx->send(false));  // one value only
        // Ending the sender after it has answered must neither turn the yes into a refusal nor
        // wake the receiver a second time.
        tx.reset();
        EXPECT_EQ(rx->poll(), true);
        EXPECT_EQ(woken, 1);
    }
    {
        auto [tx, rx] = PairReply::make();
        int woken = 0;
        rx->set_waker([&] { ++woken; });
        tx.reset();  // dropped unsent: a refusal
        EXPECT_EQ(rx->poll(), false);
        EXPECT_EQ(woken, 1);
    }
    // The answer (or the sender's end) came before anybody waited for it:
    // the waker runs once as it is set, or the waiting side never learns.
    for (const bool sent : {true, false}) {
        auto [tx, rx] = PairReply::make();
        if (sent)
            EXPECT_TRUE(tx->send(true));
        else
            tx.reset();
        int woken = 0;
        rx->set_waker([&] { ++woken; });
        EXPECT_EQ(woken, 1) << sent;
        EXPECT_EQ(rx->poll(), sent) << sent;
        // With an answer sent, this ends the sender; in the other pass it is already gone and
        // nothing happens. Either way the waker has had its single run.
        tx.reset();
        EXPECT_EQ(woken, 1) << sent;
    }
    {
        auto [tx, rx] = PairReply::make();
        rx.reset();  // nobody waits any more
        // Send reports false once the receiver is gone, so the answering side can tell that its
        // yes reached nobody.
        EXPECT_FALSE(tx->open());
        EXPECT_FALSE(tx->send(true));
    }
}

TEST(PhonePairReply, ARefusedRequestEndsOnlyItsOwnPairing) {
    // Builds a pairing whose request holds only the sending half; the receiver dies with the
    // temporary pair. That is enough here, as only the request id decides what is taken.
    auto pending = [](std::uint64_t id) {
        Pairing p;
        p.code = "code";
        p.request = PairingRequest{id, "Ann", "10.0.0.3", PairReply::make().first};
        return PairingState(std::move(p));
    };
    PairingState state = pending(7);
    // A matching id moves the whole pairing out, code included, and leaves the state empty.
    EXPECT_TRUE(take_if_own_request(state, 7).has_value());
    EXPECT_FALSE(state.has_value());

    // Another device's request made since stays, and so does a fresh code.
    state = pending(8);
    EXPECT_FALSE(take_if_own_request(state, 7).has_value());
    ASSERT_TRUE(state && state->request);
    EXPECT_EQ(state->request->id, 8u);
    // A pairing without a request has no id to compare, so it must be left alone, as must an empty
    // state.
    state = Pairing{"fresh", 1, 2, std::nullopt};
    EXPECT_FALSE(take_if_own_request(state, 7).has_value());
    EXPECT_EQ(state->code, "fresh");
    PairingState none;
    EXPECT_FALSE(take_if_own_request(none, 7).has_value());
}

TEST(PhoneStateFeed, OnlyChangedTextsWakeWatchersAndOnlyTheLatestIsKept) {
    WatchedText feed;
    int built = 0;
    // Returns a builder that counts its runs, so the test can see whether the feed asked for the
    // text at all, not just whether it kept it.
    auto build = [&](std::string t) {
        return [&built, t] {
            ++built;
            return t;
        };
    };
    EXPECT_FALSE(feed.publish_if_watched(build("nobody")));
    EXPECT_EQ(built, 0);  // nothing is built while nobody watches
    EXPECT_EQ(feed.current(), nullptr);

    auto a = feed.watch();
    int woken = 0;
    a.set_waker([&] { ++woken; });
    // True means a new text was stored. False covers both an unwatched feed and a text equal to
    // the current one.
    EXPECT_TRUE(feed.publish_if_watched(build("one")));
    EXPECT_FALSE(feed.publish_if_watched(build("one")));  // equal: dropped
    EXPECT_EQ(woken, 1);
    // The version counts stored changes, not calls: two publishes of "one" leave it at 1.
    EXPECT_EQ(feed.version(), 1u);
    EXPECT_TRUE(a.changed());
    // Taking marks the text as seen, so changed() turns false until another one is stored.
    EXPECT_EQ(*a.take(), "one");
    EXPECT_FALSE(a.changed());

    feed.publish("two");
    feed.publish("three");
    // A late watcher counts the current text as seen and reads only the third.
    auto late = feed.watch();
    EXPECT_FALSE(late.changed());
    EXPECT_EQ(*late.current(), "three");
    EXPECT_EQ(*a.take(), "three");  // a slow watcher skips "two"
    EXPECT_EQ(feed.watcher_count(), 2u);
    { auto gone = std::move(late); }
    // The moved-to watcher ended with its block. The count falls by exactly one, so the moved-from
    // one is no longer counted either.
    EXPECT_EQ(feed.watcher_count(), 1u);
}
