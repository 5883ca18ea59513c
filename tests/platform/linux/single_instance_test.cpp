#include "platform/linux/single_instance_linux.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/platform/platform_test_util.hpp"

namespace tallyhand::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// The data folder's names the program gives the claim.
const InstanceFiles kFiles{"running.lock", "running.socket"};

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
    UnixSocketInstance first("com.mossfield.tallyhand", data.path(), runtime.path(), kFiles);
    std::atomic<int> asked{0};
    auto r1 = first.claim({{"tallyhand"}, "/"}, inbox.callback(), [&] {
        return ++asked == 1 ? std::string("http://127.0.0.1:4321/#") + std::string(64, 'e')
                            : std::string(kMaxAnswerBytes + 10, 'x');
    });
    ASSERT_TRUE(r1.ok()) << r1.error();
    EXPECT_EQ(*r1, InstanceRole::primary);

    const Handover link{{"/usr/bin/tallyhand", "tallyhand://session/ABC-123", "a b \"c\"", ""}, "/home/me"};
    UnixSocketInstance second("com.mossfield.tallyhand", data.path(), runtime.path(), kFiles);
    auto r2 = second.claim(link, nullptr);
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_EQ(*r2, InstanceRole::handed_over);
    // The running copy tells the later start where it is.
    EXPECT_EQ(second.answer(), "http://127.0.0.1:4321/#" + std::string(64, 'e'));
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], link);
    // An answer is cut to its limit, never refused.
    UnixSocketInstance third("com.mossfield.tallyhand", data.path(), runtime.path(), kFiles);
    ASSERT_EQ(*third.claim({{"c"}, "/"}, nullptr), InstanceRole::handed_over);
    EXPECT_EQ(third.answer(), std::string(kMaxAnswerBytes, 'x'));
    inbox.wait_for(2);

    // Another data folder is another instance: an isolated copy never hands over.
    TempDir other_data;
    UnixSocketInstance isolated("com.mossfield.tallyhand", other_data.path(), runtime.path(), kFiles);
    EXPECT_EQ(*isolated.claim({{"tallyhand"}, "/"}, nullptr), InstanceRole::primary);
    EXPECT_NE(isolated.socket_path(), first.socket_path());
}

TEST(SingleInstance, ClaimPassesOnWhenThePrimaryEnds) {
    TempDir runtime, data;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    {
        UnixSocketInstance first("app", data.path(), runtime.path(), kFiles);
        ASSERT_EQ(*first.claim({{"a"}, "/"}, nullptr), InstanceRole::primary);
    }
    UnixSocketInstance next("app", data.path(), runtime.path(), kFiles);
    auto r = next.claim({{"a"}, "/"}, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, InstanceRole::primary);
}

TEST(SingleInstance, ASlowPeerNeverHoldsUpALaterStart) {
    TempDir runtime, data;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    Inbox inbox;
    UnixSocketInstance first("app", data.path(), runtime.path(), kFiles);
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
    UnixSocketInstance second("app", data.path(), runtime.path(), kFiles);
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

// The data folder's lock decides, not the runtime folder: a start from
// another environment finds the running copy through the data folder.
TEST(SingleInstance, AStartWithAnotherRuntimeFolderStillHandsOver) {
    TempDir runtime, other_runtime, data;
    for (auto* d : {&runtime, &other_runtime})
        fs::permissions(d->path(), fs::perms::owner_all, fs::perm_options::replace);
    Inbox inbox;
    UnixSocketInstance first("app", data.path(), runtime.path(), kFiles);
    ASSERT_EQ(*first.claim({{"a"}, "/"}, inbox.callback(), [] { return std::string("here"); }), InstanceRole::primary);
    EXPECT_EQ(recorded_socket(data.path() / kFiles.record), first.socket_path());

    UnixSocketInstance later("app", data.path(), other_runtime.path(), kFiles);
    auto r = later.claim({{"b", "tallyhand://ask"}, "/"}, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, InstanceRole::handed_over);
    EXPECT_EQ(later.answer(), "here");
    ASSERT_EQ(inbox.wait_for(1).size(), 1u);
    EXPECT_TRUE(fs::is_empty(other_runtime.path()));
}

TEST(SingleInstance, AHeldClaimThatDoesNotAnswerIsNeverASecondPrimary) {
    TempDir runtime, data;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    // A copy that holds the folder but whose listener is gone or stuck.
    int held = ::open((data.path() / kFiles.lock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    UnixSocketInstance later("app", data.path(), runtime.path(), kFiles);
    auto r = later.claim({{"b"}, "/"}, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, InstanceRole::unreachable);
    EXPECT_EQ(later.looked_in(), runtime.path());  // nothing recorded: where it would have been
    // What the running copy recorded is where the later start looked.
    TempDir elsewhere;
    std::ofstream(data.path() / kFiles.record) << (elsewhere.path() / "gone.sock").string() << "\n";
    UnixSocketInstance recorded("app", data.path(), runtime.path(), kFiles);
    EXPECT_EQ(*recorded.claim({{"b"}, "/"}, nullptr), InstanceRole::unreachable);
    EXPECT_EQ(recorded.looked_in(), elsewhere.path());
    // Once the holder is gone the next start is the primary.
    ::close(held);
    UnixSocketInstance next("app", data.path(), runtime.path(), kFiles);
    EXPECT_EQ(*next.claim({{"c"}, "/"}, nullptr), InstanceRole::primary);
    EXPECT_EQ(recorded_socket(data.path() / kFiles.record), next.socket_path());
}

// A record that names a socket another user listens on: the later start
// sends that user nothing and says so, for a sentence that does not ask the
// person to wait for something waiting never brings.
TEST(SingleInstance, AHandOverSocketAnotherUserHoldsGetsNothingAndIsToldApart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    TempDir runtime, data, theirs;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(theirs.path().c_str(), kNobody, kNobody), 0);
    const fs::path sock = theirs.path() / "their.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock.c_str());
    int ready[2], heard[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe2(heard, O_NONBLOCK), 0);
    const pid_t listener = ::fork();
    ASSERT_GE(listener, 0);
    if (listener == 0) {
        // Another user's listener that passes on every byte it is sent.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
            ::_exit(1);
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            char buf[256];
            for (ssize_t n; c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0;)
                if (::write(heard[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(1);
            if (c >= 0) ::close(c);
        }
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{listener};
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    // A copy holds the folder; its record names the other user's socket.
    const int held = ::open((data.path() / kFiles.lock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    std::ofstream(data.path() / kFiles.record) << sock.string() << "\n";

    UnixSocketInstance later("app", data.path(), runtime.path(), kFiles);
    auto claimed = later.claim({{"b", "tallyhand://session/abc"}, "/"}, nullptr);
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_EQ(*claimed, InstanceRole::unreachable);
    EXPECT_EQ(later.unreached(), Unreached::other_user);
    const passwd* who = ::getpwuid(kNobody);
    const std::string id = "uid " + std::to_string(kNobody);
    EXPECT_EQ(later.unreached_holder(), who ? std::string(who->pw_name) + " (" + id + ")" : id)
        << "the person is told who holds it";
    EXPECT_EQ(later.looked_in(), theirs.path());
    char byte = 0;
    EXPECT_EQ(::read(heard[0], &byte, 1), -1) << "the other user heard the hand-over";
    ::close(held);
    for (int fd : {ready[0], ready[1], heard[0], heard[1]}) ::close(fd);
}

// What only the copy that holds the folder may do runs once it holds the
// lock and before its record lets a later start in; a later start never runs
// it.
TEST(SingleInstance, TheClaimedCallbackRunsOnlyInTheHolderBeforeItsRecord) {
    TempDir runtime, data;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    int ran = 0;
    bool recorded_then = true;
    UnixSocketInstance first("app", data.path(), runtime.path(), kFiles);
    auto r1 = first.claim(
        {{"a"}, "/"}, [](Handover) {}, {},
        [&] {
            ++ran;
            recorded_then = fs::exists(data.path() / kFiles.record);
        });
    ASSERT_TRUE(r1.ok()) << r1.error();
    EXPECT_EQ(*r1, InstanceRole::primary);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(recorded_then);
    UnixSocketInstance later("app", data.path(), runtime.path(), kFiles);
    auto r2 = later.claim({{"b"}, "/"}, nullptr, {}, [&] { ++ran; });
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_EQ(*r2, InstanceRole::handed_over);
    EXPECT_EQ(ran, 1);
}

// A hook's test of the lock (shared, for a moment) never makes a start give
// way, and the claim itself is what the hooks see.
TEST(SingleInstance, AHooksProbeIsWaitedOut) {
    TempDir runtime, data;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    int probe = ::open((data.path() / kFiles.lock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(::flock(probe, LOCK_SH | LOCK_NB), 0);
    std::thread release([probe] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::flock(probe, LOCK_UN);
    });
    UnixSocketInstance first("app", data.path(), runtime.path(), kFiles);
    auto r = first.claim({{"a"}, "/"}, nullptr);
    release.join();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, InstanceRole::primary);
    EXPECT_NE(::flock(probe, LOCK_SH | LOCK_NB), 0);
    ::close(probe);
}

// Without a private runtime folder the copy still holds its data folder; it
// only serves no hand-over there, and says why, naming the folder.
TEST(SingleInstance, ARuntimeFolderItCannotUseGetsNoSocket) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* said;
    } cases[] = {
        {"open to others",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
         },
         "is not private to this user"},
        {"missing", [](const fs::path&) {}, "could not look at the folder"},
        {"a link to a private folder",
         [](const fs::path& p) {
             fs::create_directory(p.string() + "-real");
             fs::permissions(p.string() + "-real", fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(p.string() + "-real", p);
         },
         "is not private to this user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir parent, data;
        const fs::path runtime = parent.path() / "run";
        c.make(runtime);
        tallyhand::test::LogCapture log;
        UnixSocketInstance inst("app", data.path(), runtime, kFiles);
        auto r = inst.claim({{"a"}, "/"}, nullptr);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, InstanceRole::primary);
        EXPECT_FALSE(fs::exists(inst.socket_path()));
        EXPECT_FALSE(recorded_socket(data.path() / kFiles.record));
        EXPECT_TRUE(log.contains({"WARN", "second-launch hand-over unavailable", c.said, runtime.string()}));
    }
}

// The lock must be a regular file of this user; a start that cannot use it
// cannot tell whether another copy runs, and says which file it is.
TEST(SingleInstance, ALockThatIsNotARegularFileRefusesTheStart) {
    TempDir runtime, data;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path lock = data.path() / kFiles.lock;
    for (int kind = 0; kind < 3; ++kind) {
        fs::remove_all(lock);
        if (kind == 0) {
            ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
        } else if (kind == 1) {
            fs::create_directory(lock);
        } else {
            fs::create_symlink(data.path() / "elsewhere", lock);
        }
        UnixSocketInstance inst("app", data.path(), runtime.path(), kFiles);
        auto r = inst.claim({{"a"}, "/"}, nullptr);
        ASSERT_FALSE(r.ok()) << kind;
        EXPECT_NE(r.error().find(lock.string()), std::string::npos) << r.error();
        EXPECT_FALSE(fs::exists(data.path() / "elsewhere"));
    }
}

// Only a record the running copy could have written is followed.
TEST(SingleInstance, OnlyAPlainRecordNamesTheSocket) {
    TempDir data;
    const fs::path record = data.path() / kFiles.record;
    const fs::path sock = data.path() / "app.sock";
    struct Case {
        std::string what;
        std::function<void()> make;
        bool followed;
    } cases[] = {
        {"one absolute path", [&] { std::ofstream(record) << sock.string() << "\n"; }, true},
        {"no line break", [&] { std::ofstream(record) << sock.string(); }, false},
        {"a relative path", [&] { std::ofstream(record) << "app.sock\n"; }, false},
        {"two lines", [&] { std::ofstream(record) << sock.string() << "\n/tmp/x.sock\n"; }, false},
        {"empty", [&] { std::ofstream(record) << ""; }, false},
        {"a link to a good one",
         [&] {
             std::ofstream(data.path() / "good") << sock.string() << "\n";
             fs::create_symlink(data.path() / "good", record);
         },
         false},
        {"a second name of a good one",
         [&] {
             std::ofstream(data.path() / "good") << sock.string() << "\n";
             fs::create_hard_link(data.path() / "good", record);
         },
         false},
    };
    for (const auto& c : cases) {
        fs::remove(record);
        fs::remove(data.path() / "good");
        c.make();
        EXPECT_EQ(recorded_socket(data.path() / kFiles.record).has_value(), c.followed) << c.what;
    }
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
