/*
 * Asks the X server whether a window is active, speaking the X protocol directly over the local
 * Unix socket. active_window drives it: it looks up the cookie, connects, takes the root window
 * from the set-up answer, finds the atom's number, and reads that property from the root window.
 * The connection lives for one call, and the steps must keep this order because replies are
 * matched by fixed request numbers. A failed connection or exchange gives ActiveWindow::unknown,
 * kept apart from none, where the server did answer that no window is active.
 */
#include "platform/linux/desktop_focus_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace tallyhand::platform {

namespace fs = std::filesystem;

namespace {
namespace x11 {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";
constexpr std::string_view kActiveWindowAtom = "_NET_ACTIVE_WINDOW";
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;
// An Xauthority file holds a few entries per display; anything larger is not one.
constexpr off_t kMaxXauthorityBytes = 1 << 20;

// Bytes needed to reach the next multiple of four, which X requires of variable-length parts: 18
// gives 2, 16 gives 0.
std::size_t pad4(std::size_t n) { return (4 - n % 4) % 4; }

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Callers must have checked that two bytes, or four for get32, are there.
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// One connection to the X server, every read and write bounded by one deadline.
class XConnection {
public:
    // Leaves fd_ at -1 when neither socket name answers, so open() must be checked before use. The
    // six-digit limit in parse_local_display keeps the path at 22 bytes or fewer, well inside
    // sun_path.
    XConnection(unsigned display, Clock::time_point deadline) : deadline_(deadline) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
        // The abstract name first, as X clients do; then the socket file.
        for (const bool abstract : {true, false}) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd_ < 0) return;
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::size_t at = abstract ? 1 : 0;
            std::memcpy(addr.sun_path + at, path.data(), path.size());
            // The length counts exactly the bytes used, since an abstract name includes whatever
            // the length covers. With its leading zero byte, /tmp/.X11-unix/X0 gives 2 + 1 + 17 =
            // 20.
            const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size());
            if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~XConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool open() const { return fd_ >= 0; }

    bool send(const std::string& bytes) {
        for (std::size_t off = 0; off < bytes.size();) {
            // MSG_NOSIGNAL turns a closed server into an error return instead of a SIGPIPE, which
            // by default ends the process.
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                if (!wait(POLLOUT)) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    bool receive(unsigned char* out, std::size_t size) {
        for (std::size_t off = 0; off < size;) {
            const ssize_t n = ::recv(fd_, out + off, size - off, 0);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                if (!wait(POLLIN)) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    bool receive(std::vector<unsigned char>& out, std::size_t size) {
        out.resize(size);
        return size == 0 || receive(out.data(), size);
    }

    // The reply to request `sequence` (32 bytes, then its extra bytes in
    // `extra`); none on an error, or when the server goes quiet.
    std::optional<std::vector<unsigned char>> reply(std::uint16_t sequence, std::vector<unsigned char>& extra) {
        for (;;) {
            std::vector<unsigned char> head;
            if (!receive(head, 32)) return std::nullopt;
            if (head[0] == 0) return std::nullopt;  // an error
            if (head[0] != 1) continue;             // an event: none was asked for, but skip it
            // The extra length counts four-byte units. It is read even when the sequence doesn't
            // match, so the next round starts at a message boundary.
            if (!receive(extra, std::size_t(get32(&head[4])) * 4)) return std::nullopt;
            if (get16(&head[2]) == sequence) return head;
        }
    }

private:
    bool wait(short events) {
        // Recomputed at each wait, so many small reads can't stretch the total time; less than a
        // millisecond left rounds to 0 and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, events, 0};
        return ::poll(&p, 1, static_cast<int>(left)) > 0;
    }

    int fd_ = -1;
    Clock::time_point deadline_;
};

// The connection set-up: the root window of `screen`, or none when the
// server refuses us or says something we cannot read.
std::optional<std::uint32_t> set_up(XConnection& x, unsigned screen, const std::optional<std::string>& cookie) {
    const std::string name = cookie ? std::string(kCookieName) : std::string();
    const std::string data = cookie.value_or("");
    std::string req;
    req += 'l';  // little-endian
    req += '\0';
    put16(req, 11);
    put16(req, 0);
    // The lengths sent are the unpadded ones; the padding follows each string below. For an
    // 18-byte name the server reads 18 and skips 2.
    put16(req, static_cast<std::uint16_t>(name.size()));
    put16(req, static_cast<std::uint16_t>(data.size()));
    put16(req, 0);
    req += name + std::string(pad4(name.size()), '\0');
    req += data + std::string(pad4(data.size()), '\0');
    if (!x.send(req)) return std::nullopt;
    unsigned char head[8];
    std::vector<unsigned char> body;
    if (!x.receive(head, sizeof head) || !x.receive(body, std::size_t(get16(&head[6])) * 4)) return std::nullopt;
    if (head[0] != 1 || body.size() < 32) return std::nullopt;
    const unsigned char* b = body.data();
    const std::size_t vendor = get16(b + 16);
    const unsigned screens = b[20];
    // Screens start after 32 fixed bytes, the padded vendor name and 8 bytes per pixmap format: a
    // 22-byte vendor and 6 formats give 32 + 22 + 2 + 48 = 104.
    std::size_t off = 32 + vendor + pad4(vendor) + std::size_t(b[21]) * 8;
    for (unsigned i = 0; i < screens && off + 40 <= body.size(); ++i) {
        const std::uint32_t root = get32(b + off);
        const unsigned depths = b[off + 39];
        if (i == screen) return root;
        off += 40;
        // A screen varies in length: 40 bytes, then for each depth 8 bytes plus 24 per visual.
        // Earlier screens must be walked to find a later one, with the bounds tested before each
        // read.
        for (unsigned d = 0; d < depths && off + 8 <= body.size(); ++d) off += 8 + std::size_t(get16(b + off + 2)) * 24;
    }
    return std::nullopt;
}

// The atom's number, 0 when the server has none of that name.
std::optional<std::uint32_t> existing_atom(XConnection& x, std::string_view atom) {
    std::string req;
    req += static_cast<char>(16);  // InternAtom
    req += static_cast<char>(1);   // only if it exists
    // Length in four-byte units, the 8-byte header being 2: for an 18-byte name, 2 + 20 / 4 = 7.
    put16(req, static_cast<std::uint16_t>(2 + (atom.size() + pad4(atom.size())) / 4));
    put16(req, static_cast<std::uint16_t>(atom.size()));
    put16(req, 0);
    req += std::string(atom) + std::string(pad4(atom.size()), '\0');
    std::vector<unsigned char> extra;
    if (!x.send(req)) return std::nullopt;
    // The server numbers requests from 1 after set-up, so this must be the first one sent on the
    // connection and active_of's the second.
    auto head = x.reply(1, extra);
    if (!head) return std::nullopt;
    return get32(&(*head)[8]);
}

ActiveWindow active_of(XConnection& x, std::uint32_t root, std::uint32_t atom) {
    std::string req;
    req += static_cast<char>(20);  // GetProperty
    req += '\0';                   // keep it
    put16(req, 6);
    put32(req, root);
    put32(req, atom);
    put32(req, 0);  // any type
    put32(req, 0);
    put32(req, 1);  // one 32-bit value
    std::vector<unsigned char> value;
    if (!x.send(req)) return ActiveWindow::unknown;
    auto head = x.reply(2, value);
    if (!head) return ActiveWindow::unknown;
    const unsigned format = (*head)[1];
    const std::uint32_t type = get32(&(*head)[8]);
    const std::uint32_t items = get32(&(*head)[16]);
    // Type 0 means the root window has no such property, and other shapes can't be read as a
    // window number. Only a well-formed value of 0 means no window is active.
    if (type == 0 || format != 32 || items < 1 || value.size() < 4) return ActiveWindow::unknown;
    return get32(value.data()) == 0 ? ActiveWindow::none : ActiveWindow::some;
}

// The person's Xauthority file: a regular file of this user, read without
// following a link or waiting on anything else.
std::optional<std::string> read_xauthority(const fs::path& file) {
    // O_NONBLOCK keeps the open from hanging on a named pipe. The checks then run on the open
    // descriptor, so they describe the very file being read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && st.st_size <= kMaxXauthorityBytes) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        text.resize(got);
    }
    ::close(fd);
    return text;
}

std::string hostname() {
    // The last byte is never handed to gethostname, so the name stays terminated even when cut.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace x11
}  // namespace

std::optional<LocalDisplay> parse_local_display(std::string_view display) {
    // Removes only the word and keeps the colon: unix:0.1 becomes :0.1. A host in front of the
    // colon is rejected, as this code reaches local sockets only.
    if (display.starts_with("unix:")) display.remove_prefix(4);
    if (!display.starts_with(':')) return std::nullopt;
    display.remove_prefix(1);
    const auto number = [](std::string_view digits) -> std::optional<unsigned> {
        // Six digits at most, so v stays at or below 999999 and can't overflow.
        if (digits.empty() || digits.size() > 6) return std::nullopt;
        unsigned v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + unsigned(c - '0');
        }
        return v;
    };
    const auto dot = display.find('.');
    auto n = number(display.substr(0, dot));
    // No dot means screen 0: :1 gives display 1, screen 0, and :1.2 gives display 1, screen 2,
    // while :1. is rejected.
    auto s = dot == std::string_view::npos ? std::optional<unsigned>(0) : number(display.substr(dot + 1));
    if (!n || !s) return std::nullopt;
    return LocalDisplay{*n, *s};
}

// Walks the entries in file order and returns the first cookie that fits the host and display. An
// entry is a two-byte family, then address, display number, name and data, each of these four led
// by a two-byte length.
std::optional<std::string> xauth_cookie(std::string_view file, std::string_view host, unsigned display) {
    const std::string number = std::to_string(display);
    std::size_t off = 0;
    const auto field = [&]() -> std::optional<std::string_view> {
        if (off + 2 > file.size()) return std::nullopt;
        // High byte first, unlike get16: the hex bytes 00 12 are a length of 18.
        const std::size_t len = (std::size_t(static_cast<unsigned char>(file[off])) << 8) |
                                static_cast<unsigned char>(file[off + 1]);
        off += 2;
        if (off + len > file.size()) return std::nullopt;
        auto out = file.substr(off, len);
        off += len;
        return out;
    };
    while (off + 2 <= file.size()) {
        const auto family = static_cast<std::uint16_t>((static_cast<unsigned char>(file[off]) << 8) |
                                                       static_cast<unsigned char>(file[off + 1]));
        off += 2;
        auto address = field();
        auto num = field();
        auto name = field();
        auto data = field();
        if (!data) return std::nullopt;
        const bool this_host = family == x11::kFamilyWild || (family == x11::kFamilyLocal && *address == host);
        // An entry with an empty number fits every display.
        if (this_host && (num->empty() || *num == number) && *name == x11::kCookieName) return std::string(*data);
    }
    return std::nullopt;
}

X11DesktopFocus::X11DesktopFocus(std::string display, std::optional<fs::path> xauthority,
                                 std::chrono::milliseconds limit)
    : display_(parse_local_display(display)), xauthority_(std::move(xauthority)), limit_(limit) {}

ActiveWindow X11DesktopFocus::active_window() {
    if (!display_) return ActiveWindow::unknown;
    // A missing cookie isn't fatal: set_up then offers no authorization and the server decides.
    std::optional<std::string> cookie;
    if (xauthority_)
        if (auto file = x11::read_xauthority(*xauthority_)) cookie = xauth_cookie(*file, x11::hostname(), display_->number);
    // limit_ starts counting here, after the file was read, and is shared by the set-up and both
    // requests.
    x11::XConnection x(display_->number, x11::Clock::now() + limit_);
    if (!x.open()) return ActiveWindow::unknown;
    auto root = x11::set_up(x, display_->screen, cookie);
    if (!root) return ActiveWindow::unknown;
    auto atom = x11::existing_atom(x, x11::kActiveWindowAtom);
    // No window manager here keeps the active window.
    if (!atom || *atom == 0) return ActiveWindow::unknown;
    return x11::active_of(x, *root, *atom);
}

// Without DISPLAY there is no X server to ask, so callers must expect null. A display that can't
// be parsed still gives an object, which answers unknown.
std::shared_ptr<DesktopFocus> desktop_focus(const Environment& env) {
    auto display = env.non_empty("DISPLAY");
    if (!display) return nullptr;
    std::optional<fs::path> xauthority;
    if (auto file = env.non_empty("XAUTHORITY"))
        xauthority = fs::path(*file);
    else if (auto home = env.non_empty("HOME"))
        xauthority = fs::path(*home) / ".Xauthority";
    return std::make_shared<X11DesktopFocus>(*display, std::move(xauthority));
}

}  // namespace tallyhand::platform
