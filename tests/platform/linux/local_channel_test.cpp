// The local channel agent questions travel over: only this user's own
// processes get through, on either end. Tried with a real other user
// (`nobody`, through setpriv) where the kernel's word on who is at the other
// end is the subject.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/local_channel.hpp"
#include "tests/platform/platform_test_util.hpp"

namespace tallyhand::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Kind = LocalConnectError::Kind;

constexpr const char* kName = "mcp.sock";

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool can_be_nobody() { return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr; }

// A Python program run as nobody; what it prints goes to `out`. Ended (by its
// process id) when the object goes.
class AsNobody {
public:
    AsNobody(const fs::path& out, const std::string& script, const std::string& arg) : out_(out) {
        const std::string cmd = "exec setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c " +
                                quoted(script) + " " + quoted(arg) + " > " + quoted(out.string()) + " 2>&1";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~AsNobody() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string output() const { return slurp(out_); }
    // Whether it ended within `limit`.
    bool ended(std::chrono::milliseconds limit = test::kPatience) {
        return test::eventually([&] {
            if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
            return pid_ == 0;
        }, limit);
    }

private:
    fs::path out_;
    pid_t pid_ = 0;
};

// nobody connects to the socket at argv[1], sends a request and says what
// came back: DENIED (the file's mode kept it out), EOF (let in, then closed
// without a byte; a reset, as its request was never read, counts so) or the
// bytes.
constexpr const char* kNobodyClient =
    "import socket,sys\n"
    "s=socket.socket(socket.AF_UNIX)\n"
    "try:\n  s.connect(sys.argv[1])\nexcept PermissionError:\n  print('DENIED');sys.exit()\n"
    // The listener may have closed the connection before the message went:
    // closed without an answer either way.
    "try:\n  s.sendall(b'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\\n')\n"
    "except (BrokenPipeError,ConnectionResetError):\n  print('EOF');sys.exit()\n"
    "s.settimeout(20)\n"
    "try:\n  d=s.recv(100)\nexcept ConnectionResetError:\n  d=b''\nexcept OSError as e:\n  print('ERROR',e);sys.exit()\n"
    "print('EOF' if d==b'' else 'GOT '+d.decode('latin-1'))\n";

}  // namespace

// The channel's file is the owner's alone, and listening leaves the
// process's umask as it was throughout: another thread making a folder
// meanwhile must not get one its owner cannot enter.
TEST(LocalChannel, TheSocketIsOwnerOnlyAndTheUmaskIsNeverChanged) {
    TempDir dir;
    const mode_t before = ::umask(022);
    std::atomic<bool> done{false};
    std::atomic<int> changed{0};
    std::thread watcher([&] {
        while (!done) {
            const std::string status = slurp("/proc/self/status");
            const auto at = status.find("Umask:\t");
            if (at != std::string::npos && status.compare(at + 7, 4, "0022") != 0) ++changed;
        }
    });
    for (int i = 0; i < 300; ++i) {
        auto listener = listen_local(dir.path(), kName);
        ASSERT_TRUE(listener) << listener.error();
        if (i == 0) {
            EXPECT_EQ(testing::file_mode(dir.path() / kName), 0600u);
        }
    }
    done = true;
    watcher.join();
    ::umask(before);
    EXPECT_EQ(changed.load(), 0) << "another thread saw the process's umask changed while the channel was made";
}

// What the connecting side finds, each time at once and without sending a
// byte anywhere: a link at the channel's name (even to a listener of this
// user's), a folder of another user, a folder others may change, nothing, a
// channel nobody listens on any more.
TEST(LocalChannel, ConnectingRefusesWhatOnlyTheUserCouldHaveMade) {
    TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    auto real = listen_local(elsewhere, kName);
    ASSERT_TRUE(real) << real.error();

    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> make;  // the folder to connect in
        Kind kind;
        bool needs_root;
    } cases[] = {
        {"a link at the channel's name",
         [&](const fs::path& d) {
             fs::create_symlink(elsewhere / kName, d / kName);
             return d;
         },
         Kind::failed, false},
        {"a folder of another user",
         [](const fs::path& d) {
             EXPECT_EQ(::chown(d.c_str(), ::getpwnam("nobody")->pw_uid, static_cast<gid_t>(-1)), 0);
             return d;
         },
         Kind::other_user, true},
        {"a folder others may change",
         [](const fs::path& d) {
             fs::permissions(d, fs::perms::all);
             return d;
         },
         Kind::failed, false},
        {"nothing at the name", [](const fs::path& d) { return d; }, Kind::nobody, false},
        {"the channel of a run that was killed",
         [](const fs::path& d) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const std::string path = (d / kName).string();
             std::memcpy(addr.sun_path, path.data(), path.size());
             EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(fd);  // its file stays, nobody listens
             return d;
         },
         Kind::nobody, false},
        {"no folder", [](const fs::path& d) { return d / "gone"; }, Kind::nobody, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !can_be_nobody()) continue;
        const fs::path d = dir.path() / ("case-" + std::to_string(++n));
        fs::create_directory(d);
        fs::permissions(d, fs::perms::owner_all);
        const fs::path folder = c.make(d);
        auto made = connect_local(folder, kName);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, c.kind) << made.error().text;
    }
    // The listener the link led to was never reached.
    auto accepted = std::async(std::launch::async, [&] { return (*real)->accept(); });
    auto mine = connect_local(elsewhere, kName);
    ASSERT_TRUE(mine) << mine.error().text;
    ASSERT_TRUE((*mine)->write("first\n"));
    auto served = accepted.get();
    ASSERT_TRUE(served) << served.error();
    char buffer[16] = {};
    auto got = (*served)->read(buffer, sizeof buffer - 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, *got), "first\n") << "the first connection it accepted is the test's own";
}

// nobody reaches the listener: the file's mode keeps nobody out, and when
// it does not, the listener closes nobody's connection without reading or
// answering, and goes on to serve the user's own.
TEST(LocalChannel, TheListenerLetsNoOtherUserIn) {
    if (!can_be_nobody()) GTEST_SKIP() << "needs root and the user nobody";
    TempDir dir;
    // nobody may pass through the folder (never change it).
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    auto listener = listen_local(dir.path(), kName);
    ASSERT_TRUE(listener) << listener.error();
    const std::string socket = (dir.path() / kName).string();
    auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });

    {
        AsNobody nobody(dir.path() / "denied.out", kNobodyClient, socket);
        ASSERT_TRUE(nobody.ended());
        EXPECT_EQ(nobody.output(), "DENIED\n");
    }
    // As if the file's mode had let everyone in.
    fs::permissions(dir.path() / kName, fs::perms::all);
    {
        AsNobody nobody(dir.path() / "dropped.out", kNobodyClient, socket);
        ASSERT_TRUE(nobody.ended());
        EXPECT_EQ(nobody.output(), "EOF\n");
    }
    EXPECT_NE(accepted.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << "nobody's connection was handed on";

    auto mine = connect_local(dir.path(), kName);
    ASSERT_TRUE(mine) << mine.error().text;
    ASSERT_TRUE((*mine)->write("mine\n"));
    auto served = accepted.get();
    ASSERT_TRUE(served) << served.error();
    char buffer[16] = {};
    auto got = (*served)->read(buffer, sizeof buffer - 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, *got), "mine\n");
}

// nobody listens behind a file that looks like the user's own channel (the
// user's file, in the user's folder): the kernel says who listens, and not
// a byte is sent there.
TEST(LocalChannel, ConnectingSendsNothingToAnotherUsersListener) {
    if (!can_be_nobody()) GTEST_SKIP() << "needs root and the user nobody";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), ::getpwnam("nobody")->pw_uid, static_cast<gid_t>(-1)), 0);
    const fs::path mine = dir.path() / "mine";
    fs::create_directory(mine);
    fs::permissions(mine, fs::perms::owner_all);

    AsNobody listener(dir.path() / "listener.out",
                      "import socket,sys\n"
                      "s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]);s.listen(4)\n"
                      "print('ready',flush=True)\n"
                      "c,_=s.accept();c.settimeout(5)\n"
                      "try:\n  d=c.recv(100)\nexcept OSError:\n  d=b'(still open)'\n"
                      "print('GOT',repr(d),flush=True)\n",
                      (theirs / "s").string());
    ASSERT_TRUE(test::eventually([&] { return listener.output().find("ready") != std::string::npos; }))
        << listener.output();
    // The same socket under the channel's name in the user's folder, and the
    // user's by its owner.
    ASSERT_EQ(::link((theirs / "s").c_str(), (mine / kName).c_str()), 0);
    ASSERT_EQ(::chown((mine / kName).c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);

    auto made = connect_local(mine, kName);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, Kind::other_user) << made.error().text;
    ASSERT_TRUE(listener.ended());
    EXPECT_EQ(listener.output(), "ready\nGOT b''\n") << "the listener got nothing but the end of the connection";
}

}  // namespace tallyhand::platform
