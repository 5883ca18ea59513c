#include "platform/linux/single_instance_linux.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "tests/platform/platform_test_util.hpp"

namespace tallyhand::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Handover> got;
    HandoverCallback callback() {
        return [this](Handover h) {
            std::lock_guard lk(mu);
            got.push_back(std::move(h));
            cv.notify_all();
        };
    }
    std::vector<Handover> wait_for(std::size_t n) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(5), [&] { return got.size() >= n; });
        return got;
    }
};

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
    TempDir runtime, data;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    Inbox inbox;
    UnixSocketInstance first("com.mossfield.tallyhand", data.path(), runtime.path());
    std::atomic<int> asked{0};
    auto r1 = first.claim({{"tallyhand"}, "/"}, inbox.callback(), [&] {
        return ++asked == 1 ? std::string("http://127.0.0.1:4321/#") + std::string(64, 'e')
                            : std::string(kMaxAnswerBytes + 10, 'x');
    });
    ASSERT_TRUE(r1.ok()) << r1.error();
    EXPECT_EQ(*r1, InstanceRole::primary);

    const Handover link{{"/usr/bin/tallyhand", "tallyhand://session/ABC-123", "a b \"c\"", ""}, "/home/me"};
    UnixSocketInstance second("com.mossfield.tallyhand", data.path(), runtime.path());
    auto r2 = second.claim(link, nullptr);
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_EQ(*r2, InstanceRole::handed_over);
    // The running copy tells the later start where it is.
    EXPECT_EQ(second.answer(), "http://127.0.0.1:4321/#" + std::string(64, 'e'));
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], link);
    // An answer is cut to its limit, never refused.
    UnixSocketInstance third("com.mossfield.tallyhand", data.path(), runtime.path());
    ASSERT_EQ(*third.claim({{"c"}, "/"}, nullptr), InstanceRole::handed_over);
    EXPECT_EQ(third.answer(), std::string(kMaxAnswerBytes, 'x'));
    inbox.wait_for(2);

    // Another data folder is another instance: an isolated copy never hands over.
    TempDir other_data;
    UnixSocketInstance isolated("com.mossfield.tallyhand", other_data.path(), runtime.path());
    EXPECT_EQ(*isolated.claim({{"tallyhand"}, "/"}, nullptr), InstanceRole::primary);
    EXPECT_NE(isolated.socket_path(), first.socket_path());
}

TEST(SingleInstance, ClaimPassesOnWhenThePrimaryEnds) {
    TempDir runtime, data;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    {
        UnixSocketInstance first("app", data.path(), runtime.path());
        ASSERT_EQ(*first.claim({{"a"}, "/"}, nullptr), InstanceRole::primary);
    }
    UnixSocketInstance next("app", data.path(), runtime.path());
    auto r = next.claim({{"a"}, "/"}, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, InstanceRole::primary);
}

TEST(SingleInstance, ASlowPeerNeverHoldsUpALaterStart) {
    TempDir runtime, data;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    Inbox inbox;
    UnixSocketInstance first("app", data.path(), runtime.path());
    ASSERT_EQ(*first.claim({{"a"}, "/"}, inbox.callback()), InstanceRole::primary);

    // A peer of the same user that trickles one byte every 2.5 s.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = first.socket_path().string();
    std::memcpy(addr.sun_path, path.data(), path.size());
    int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (char c : std::string("THI1\x01")) {
            if (stop) break;
            if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) break;
            for (int i = 0; i < 25 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // A real later start is served at once, beside the slow peer.
    auto started = std::chrono::steady_clock::now();
    UnixSocketInstance second("app", data.path(), runtime.path());
    auto r = second.claim({{"b", "tallyhand://ask"}, "/"}, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, InstanceRole::handed_over);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_EQ(inbox.wait_for(1).size(), 1u);

    // And the slow peer is cut off at its deadline, not after its last byte.
    char byte;
    auto cut = std::chrono::steady_clock::now();
    timeval tv{6, 0};
    ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::recv(slow, &byte, 1, 0), 0);  // closed without an answer
    EXPECT_LT(std::chrono::steady_clock::now() - cut, std::chrono::seconds(3));
    stop = true;
    trickle.join();
    ::close(slow);
    EXPECT_EQ(inbox.wait_for(2).size(), 1u);
}

TEST(SingleInstance, AHeldClaimThatDoesNotAnswerIsNeverASecondPrimary) {
    TempDir runtime, data;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    UnixSocketInstance probe("app", data.path(), runtime.path());
    fs::path lock = probe.socket_path();
    lock.replace_extension(".lock");
    // A copy that holds the claim but whose listener is gone or stuck.
    int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    UnixSocketInstance later("app", data.path(), runtime.path());
    auto r = later.claim({{"b"}, "/"}, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, InstanceRole::unreachable);
    // Once the holder is gone the next start is the primary.
    ::close(held);
    UnixSocketInstance next("app", data.path(), runtime.path());
    EXPECT_EQ(*next.claim({{"c"}, "/"}, nullptr), InstanceRole::primary);
}

TEST(SingleInstance, RefusesAFolderOthersCanEnter) {
    TempDir runtime, data;
    fs::permissions(runtime.path(), fs::perms(0755), fs::perm_options::replace);
    UnixSocketInstance inst("app", data.path(), runtime.path());
    EXPECT_FALSE(inst.claim({{"a"}, "/"}, nullptr).ok());
}

TEST(HandoverWire, AcceptsOnlyPeersOfTheExpectedUser) {
    const Handover h{{"tallyhand", "tallyhand://ask"}, "/tmp"};
    struct Case {
        uid_t expected;
        bool accepted;
    } cases[] = {{::getuid(), true}, {::getuid() + 1, false}};
    for (const auto& c : cases) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_TRUE(send_handover(sv[0], h).ok());
        auto r = receive_handover(sv[1], c.expected);
        EXPECT_EQ(r.ok(), c.accepted);
        if (r.ok()) {
            EXPECT_EQ(*r, h);
        } else {
            EXPECT_NE(r.error().find("another user"), std::string::npos) << r.error();
        }
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

TEST(HandoverWire, RejectsGarbageAndOversizedClaims) {
    struct Case {
        std::string bytes;
    } cases[] = {
        {"XXXX"},                                                   // not our magic
        {std::string("THI1\xff\xff\xff\xff", 8)},                   // absurd argument count
        {std::string("THI1\x01\x00\x00\x00\xff\xff\xff\x7f", 12)},  // absurd length
        {std::string("THI1\x01\x00\x00\x00\x05\x00\x00\x00"
                     "ab",
                     14)},  // ends early
    };
    for (const auto& c : cases) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(::write(sv[0], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        ::shutdown(sv[0], SHUT_WR);
        EXPECT_FALSE(receive_handover(sv[1], ::getuid()).ok());
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

}  // namespace
}  // namespace tallyhand::platform
