// Typing into a session: the console key records built from a text, the
// chunks and pauses (through a recording sleeper), and every error sentence,
// against the recording terminal host.
#include <gtest/gtest.h>

#include <thread>

#include "app/terminal/typing.hpp"
#include "platform/fake/fake_terminal.hpp"
#include "platform/us_keyboard.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using platform::KeyRecord;
using platform::fake::FakeTerminalHost;

namespace {

constexpr std::uint32_t kTypingPid = 4711;

// A layout where one character needs Ctrl+Alt (AltGr) and one has no key.
class GermanishLayout final : public platform::KeyboardLayout {
public:
    // Follows the Windows convention: the low byte is the virtual key, the high byte holds the
    // modifiers (1 Shift, 2 Ctrl, 4 Alt), and -1 means no key. So 0x0651 is key 0x51 with 2 + 4,
    // Ctrl and Alt.
    std::int16_t vk_key_scan(char16_t u) const override {
        if (u == u'@') return 0x0651;       // Ctrl+Alt+Q
        if (u == u'\u00c4') return 0x01DE;  // Shift + the key right of L
        if (u == u'x') return 0x0058;
        return -1;
    }
    // Keys other than Enter and Q get 0x12345, which does not fit into 16 bits, to show what
    // happens to such a scan code.
    std::uint32_t scan_code(std::uint16_t vk) const override { return vk == 0x0D ? 0x1C : vk == 0x51 ? 0x10 : 0x12345; }
};

// Records the requested pauses without waiting. The function from `fn` points back at this object,
// so it must not be called after the object is gone.
struct Pauses {
    std::vector<std::chrono::milliseconds> all;
    std::function<void(std::chrono::milliseconds)> fn() {
        return [this](std::chrono::milliseconds d) { all.push_back(d); };
    }
};

// Gives the test pid a console. Without this call the fake host has none for it, which is how the
// first error case is made.
void reachable(FakeTerminalHost& host) { host.consoles.emplace(kTypingPid, platform::ConsoleWindow{0x10, ""}); }

std::size_t total_records(const FakeTerminalHost::Typed& t) {
    std::size_t n = 0;
    for (const auto& w : t.writes) n += w.size();
    return n;
}

}  // namespace

TEST(KeyRecords, TwoPerUnitWithSurrogatesApartAndEnterLast) {
    platform::UsKeyboardLayout us;
    // "A", "é" (no key on this layout) and U+1F600 (two surrogates).
    const auto units = utf16_units("A\xc3\xa9\xf0\x9f\x98\x80");
    ASSERT_EQ(units, (std::u16string{u'A', u'\u00e9', 0xD83D, 0xDE00}));
    auto records = key_records(units, us);
    auto enter = enter_records(us);
    records.insert(records.end(), enter.begin(), enter.end());
    // Four units give eight records, a press and a release each, and Enter adds two more.
    ASSERT_EQ(records.size(), 2 * units.size() + 2);
    // A unit without a key still travels: its virtual key and scan code are zero and the character
    // field carries it. The two surrogates are sent as separate units, each with its own press and
    // release.
    std::vector<KeyRecord> want{
        {true, 1, 0x41, 0x1E, u'A', kShiftPressed},
        {false, 1, 0x41, 0x1E, u'A', kShiftPressed},
        {true, 1, 0, 0, u'\u00e9', 0},
        {false, 1, 0, 0, u'\u00e9', 0},
        {true, 1, 0, 0, 0xD83D, 0},
        {false, 1, 0, 0, 0xD83D, 0},
        {true, 1, 0, 0, 0xDE00, 0},
        {false, 1, 0, 0, 0xDE00, 0},
        {true, 1, 13, 0x1C, u'\r', 0},
        {false, 1, 13, 0x1C, u'\r', 0},
    };
    EXPECT_EQ(records, want);
}

TEST(KeyRecords, OnlyShiftTravelsAndWideScanCodesBecomeZero) {
    GermanishLayout layout;
    auto records = key_records(u"@\u00c4x", layout);
    ASSERT_EQ(records.size(), 6u);
    // Two records per character put "@" at 0 and 1, the second character at 2 and 3, and "x" at 4
    // and 5. The "@" keeps its key and scan code but no modifier state.
    EXPECT_EQ(records[0], (KeyRecord{true, 1, 0x51, 0x10, u'@', 0}));                // Ctrl+Alt dropped
    EXPECT_EQ(records[2], (KeyRecord{true, 1, 0xDE, 0, u'\u00c4', kShiftPressed}));  // scan code too wide
    EXPECT_EQ(records[5], (KeyRecord{false, 1, 0x58, 0, u'x', 0}));
    // A byte that is not valid UTF-8 becomes U+FFFD and the text after it is kept. The literal is
    // split because `\xffb` would be read as one escape.
    EXPECT_EQ(utf16_units("a\xff"
                          "b"),
              (std::u16string{u'a', 0xFFFD, u'b'}));
}

TEST(Typing, ChunksPausesAndTheWaitBeforeEnter) {
    struct Case {
        std::size_t units;
        std::vector<std::size_t> chunks;  // records per write, Enter last
        std::vector<std::chrono::milliseconds> pauses;
    };
    using ms = std::chrono::milliseconds;
    // 40,000 characters are 80,000 records: 44 full chunks of 1800 and one of 800. Between 45
    // chunks lie 44 pauses, and the wait before Enter follows.
    const std::vector<ms> many_pauses = [] {
        std::vector<ms> p(44, ms(40));
        p.push_back(ms(2000));
        return p;
    }();
    // The expected waits before Enter fit 150 ms plus 1 ms per 20 characters, up to 2000: 900
    // gives 150 + 45 = 195, and 40,000 would give 2150 and is held at 2000. An empty text still
    // waits and presses Enter. Exactly 900 characters fill one chunk, so there is no 40 ms pause.
    Case cases[] = {
        {0, {2}, {ms(150)}},
        {1000, {1800, 200, 2}, {ms(40), ms(200)}},
        {900, {1800, 2}, {ms(195)}},
        {40000, {}, many_pauses},
    };
    cases[3].chunks.assign(44, 1800);
    cases[3].chunks.push_back(80000 - 44 * 1800);
    cases[3].chunks.push_back(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.units);
        FakeTerminalHost host;
        reachable(host);
        Pauses pauses;
        ASSERT_TRUE(type_into_session(host, pauses.fn(), kTypingPid, std::string(c.units, 'k')));
        auto typed = host.typed();
        ASSERT_EQ(typed.size(), 1u);
        std::vector<std::size_t> sizes;
        for (const auto& w : typed[0].writes) sizes.push_back(w.size());
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(pauses.all, c.pauses);
        EXPECT_EQ(typed[0].writes.back().front().virtual_key, kVkReturn);
    }
}

TEST(Typing, PartialWritesAreCompletedAndAFullInputStops) {
    FakeTerminalHost host;
    reachable(host);
    // The host takes at most three records per write, so the ten records of "hello" need four
    // writes. The remainder has to be sent again from where the host stopped, without loss or
    // repetition.
    host.accept_per_write = 3;
    Pauses pauses;
    ASSERT_TRUE(type_into_session(host, pauses.fn(), kTypingPid, "hello"));
    auto typed = host.typed();
    EXPECT_EQ(total_records(typed[0]), 10u + 2u);
    EXPECT_EQ(typed[0].writes.size(), 5u);  // 3 + 3 + 3 + 1, then Enter's two

    FakeTerminalHost full;
    reachable(full);
    // A write that accepts nothing must end in an error, as repeating it would never finish.
    full.accept_per_write = 0;
    auto r = type_into_session(full, pauses.fn(), kTypingPid, "hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the session's input is full");
}

TEST(Typing, ErrorSentences) {
    Pauses pauses;
    {
        FakeTerminalHost host;  // no console for the pid
        auto r = type_into_session(host, pauses.fn(), kTypingPid, "x");
        EXPECT_EQ(r.error(), "could not reach the session's console: The handle is invalid.");
        EXPECT_TRUE(host.typed().empty());
        // The console is looked up before any waiting, so a session that cannot be reached costs
        // no pause.
        EXPECT_TRUE(pauses.all.empty());
    }
    {
        FakeTerminalHost host;
        reachable(host);
        // The console is found here, but opening its input fails, which has its own sentence.
        host.input_errors[kTypingPid] = "Access is denied. (os error 5)";
        EXPECT_EQ(type_into_session(host, pauses.fn(), kTypingPid, "x").error(),
                  "could not open the session's input: Access is denied. (os error 5)");
    }
    {
        // A failure in the middle leaves what was typed and presses no Enter.
        FakeTerminalHost host;
        reachable(host);
        host.write_error = "The pipe is being closed. (os error 232)";
        // Writes count from zero: the first 1800 of 2000 records go through and the second write
        // fails. The single recorded write shows that no Enter followed, so half a message is not
        // submitted.
        host.fail_write_at = 1;
        auto r = type_into_session(host, pauses.fn(), kTypingPid, std::string(1000, 'y'));
        EXPECT_EQ(r.error(), "could not type into the session: The pipe is being closed. (os error 232)");
        auto typed = host.typed();
        ASSERT_EQ(typed[0].writes.size(), 1u);
        EXPECT_EQ(typed[0].writes[0].size(), 1800u);
    }
    {
        FakeTerminalHost host;
        reachable(host);
        host.write_error = "The pipe has been ended. (os error 109)";
        host.fail_write_at = 1;  // the one character write goes through, Enter fails
        EXPECT_EQ(type_into_session(host, pauses.fn(), kTypingPid, "z").error(),
                  "could not press Enter in the session: The pipe has been ended. (os error 109)");
    }
}

TEST(Typing, TwoTypistsNeverInterleave) {
    FakeTerminalHost host;
    reachable(host);
    // A second pid on the same host: the two typists must take turns even though they type into
    // different sessions.
    host.consoles.emplace(kTypingPid + 1, platform::ConsoleWindow{0x11, ""});
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    // Runs inside the typing, at each pause. 4000 characters make five chunks, so each thread
    // comes here five times: four pauses between chunks and the wait before Enter. If both threads
    // were typing at once, `inside` could reach 2 and the overlap would be counted. The short
    // sleep widens the window for that.
    auto slow = [&](std::chrono::milliseconds) {
        if (++inside > 1) ++overlap;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --inside;
    };
    std::thread a([&] { (void)type_into_session(host, slow, kTypingPid, std::string(4000, 'a')); });
    std::thread b([&] { (void)type_into_session(host, slow, kTypingPid + 1, std::string(4000, 'b')); });
    a.join();
    b.join();
    EXPECT_EQ(overlap.load(), 0);
    // Both texts must have arrived as separate entries, so a typist that had to wait was not
    // turned away.
    EXPECT_EQ(host.typed().size(), 2u);
}
