/*
 * Checks how the active window of an X display is found, from the display's name to the answer of
 * a running server. The name parser and the cookie lookup are tested on plain strings, with
 * xauth_entry building the Xauthority bytes. The last test writes the same kind of bytes to a
 * file, starts a private Xvfb with it, changes the root window's property through xprop and
 * compares what X11DesktopFocus reports. The file has to be complete before the server starts, and
 * the server has to have named its display before a client can be made.
 */
#include "platform/linux/desktop_focus_linux.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/test_support.hpp"

namespace tallyhand::platform {
namespace {
namespace fs = std::filesystem;

// The screen is 0 when the name leaves it out, so "unix:3" gives display 3, screen 0. A dot with
// no digits after it makes the whole name invalid instead of falling back to screen 0.
TEST(DesktopFocus, ReadsOnlyALocalDisplay) {
    struct Case {
        std::string display;
        std::optional<LocalDisplay> expected;
    } cases[] = {
        {":0", LocalDisplay{0, 0}},
        {":12.1", LocalDisplay{12, 1}},
        {"unix:3", LocalDisplay{3, 0}},
        {"localhost:0", std::nullopt},  // over the network: not asked
        {"", std::nullopt},
        {":", std::nullopt},
        {":a", std::nullopt},
        {":1.", std::nullopt},
        {"/tmp/launch-x/org.xquartz:0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_local_display(c.display), c.expected) << c.display;
}

// One Xauthority entry as libXau writes it: the family, then four counted
// strings, every number big-endian.
std::string xauth_entry(std::uint16_t family, const std::string& address, const std::string& number,
                        const std::string& name, const std::string& data) {
    std::string out;
    // High byte first: the family 256 goes out as 01 00, and the 18 characters of
    // MIT-MAGIC-COOKIE-1 get the count 00 12.
    const auto u16 = [&](std::size_t v) {
        out += static_cast<char>((v >> 8) & 0xff);
        out += static_cast<char>(v & 0xff);
    };
    u16(family);
    for (const auto* s : {&address, &number, &name, &data}) {
        u16(s->size());
        out += *s;
    }
    return out;
}

TEST(DesktopFocus, TakesTheCookieOfThisHostAndDisplay) {
    const std::string mit = "MIT-MAGIC-COOKIE-1";
    const std::string other = xauth_entry(256, "elsewhere", "0", mit, "other-host");
    const std::string wrong_display = xauth_entry(256, "here", "1", mit, "display-1");
    const std::string not_mit = xauth_entry(256, "here", "0", "XDM-AUTHORIZATION-1", "xdm");
    const std::string mine = xauth_entry(256, "here", "0", mit, "mine");
    // With this family and an empty address and number, the entry fits whatever host and display
    // are asked for.
    const std::string wild = xauth_entry(65535, "", "", mit, "wild");
    struct Case {
        std::string file;
        std::optional<std::string> cookie;
    } cases[] = {
        {other + wrong_display + not_mit + mine + wild, "mine"},
        {other + wild + mine, "wild"},
        {other + wrong_display + not_mit, std::nullopt},
        {mine.substr(0, mine.size() - 2), std::nullopt},  // cut short
        {"", std::nullopt},
    };
    // The first fitting entry in file order wins, so "wild" is returned even though an exact entry
    // follows it. The cut file lacks its last two bytes: the data count still says 4 but only "mi"
    // is left, which must give no cookie rather than a partial one.
    for (const auto& c : cases) EXPECT_EQ(xauth_cookie(c.file, "here", 0), c.cookie);
}

// A private X server of the test's own (Xvfb), which keeps what is set on its
// root window between clients, and admits only clients with `cookie`.
class Xvfb {
public:
    // The server picks its own display number and writes it to descriptor 3, the pipe's write end,
    // so no number has to be guessed. If the pipe, the fork or the start fails, display() stays
    // empty and the test has to check for that.
    Xvfb(const fs::path& auth_file) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::dup2(fds[1], 3);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-auth",
                     auth_file.c_str(), "-screen", "0", "320x240x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The number may arrive in pieces, so it counts only once its newline is there. Each poll
        // waits at most a second so that the deadline is looked at again; a server that exits
        // early closes the pipe and ends the loop through the zero read.
        while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (said.find('\n') != std::string::npos) display_ = ":" + said.substr(0, said.find('\n'));
    }
    ~Xvfb() {
        // Without a child pid_ is -1, and kill would then signal every process this user may
        // signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would stop and wait for the same process a second time.
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The window manager's part, played with xprop: the root window's active window.
bool set_active(const std::string& display, const fs::path& auth, const std::string& xprop_args) {
    // The path is quoted for the shell, while xprop_args is left bare so that it splits into
    // separate words.
    const std::string cmd = "env DISPLAY=" + display + " XAUTHORITY='" + auth.string() + "'" +
                            " xprop -root " + xprop_args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TEST(DesktopFocus, AsksTheWindowManagersActiveWindowOfARealXServer) {
    test::TempDir dir;
    const fs::path auth = dir.path() / "Xauthority";
    // The temporary stream closes at the end of the statement, so the file is whole before Xvfb
    // reads it. A wildcard entry is used because the display number is not known yet.
    std::ofstream(auth, std::ios::binary) << xauth_entry(65535, "", "", "MIT-MAGIC-COOKIE-1",
                                                         std::string("0123456789abcdef"));
    const fs::path wrong = dir.path() / "wrong";
    std::ofstream(wrong, std::ios::binary) << xauth_entry(65535, "", "", "MIT-MAGIC-COOKIE-1",
                                                          std::string("fedcba9876543210"));
    Xvfb x(auth);
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    X11DesktopFocus focus(x.display(), auth);

    EXPECT_EQ(focus.active_window(), ActiveWindow::unknown) << "no window manager has said anything";
    // Any non-zero id will do: the value is only stored on the root window, and the test creates
    // no window with it.
    ASSERT_TRUE(set_active(x.display(), auth, "-f _NET_ACTIVE_WINDOW 32x -set _NET_ACTIVE_WINDOW 0x400007"));
    EXPECT_EQ(focus.active_window(), ActiveWindow::some);
    EXPECT_EQ(X11DesktopFocus(x.display(), wrong).active_window(), ActiveWindow::unknown) << "refused without the cookie";
    EXPECT_EQ(X11DesktopFocus(x.display(), std::nullopt).active_window(), ActiveWindow::unknown);
    // Zero means the window manager says no window is active, which differs from the property
    // being absent, checked next.
    ASSERT_TRUE(set_active(x.display(), auth, "-f _NET_ACTIVE_WINDOW 32x -set _NET_ACTIVE_WINDOW 0"));
    EXPECT_EQ(focus.active_window(), ActiveWindow::none);
    ASSERT_TRUE(set_active(x.display(), auth, "-remove _NET_ACTIVE_WINDOW"));
    EXPECT_EQ(focus.active_window(), ActiveWindow::unknown);

    // No server there, or none named at all.
    EXPECT_EQ(X11DesktopFocus(":" + std::to_string(60000), auth).active_window(), ActiveWindow::unknown);
    Environment none;
    EXPECT_EQ(desktop_focus(none), nullptr);
}

}  // namespace
}  // namespace tallyhand::platform
