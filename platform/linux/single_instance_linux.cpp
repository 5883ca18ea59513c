#include "platform/linux/single_instance_linux.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "core/common/log.hpp"
#include "core/common/thread.hpp"
#include "platform/files.hpp"
#include "platform/log_target.hpp"

namespace tallyhand::platform {
namespace fs = std::filesystem;
namespace {

constexpr char kMagic[4] = {'T', 'H', 'I', '1'};
constexpr std::uint32_t kMaxArgs = 1024;
constexpr std::uint32_t kMaxBytes = 1u << 20;
constexpr int kIoTimeoutMs = 3000;
// One peer's whole hand-over, however it trickles in.
constexpr int kHandoverDeadlineMs = 2000;
// Peers served at once; later ones are closed until one ends.
constexpr int kMaxPeers = 16;
// How long a later start keeps trying to reach a copy that holds the claim.
constexpr auto kReachFor = std::chrono::seconds(8);

using Deadline = std::chrono::steady_clock::time_point;

void set_timeouts(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<void> write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return err(files::errno_text("could not send to the running instance"));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

Result<void> read_all(int fd, void* data, std::size_t n, std::optional<Deadline> deadline = std::nullopt) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            pollfd pfd{fd, POLLIN, 0};
            int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return err("the hand-over took too long");
        }
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return err(files::errno_text("could not read a hand-over"));
        if (r == 0) return err("the hand-over ended early");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return {};
}

Result<void> put_u32(std::string& out, std::size_t v) {
    if (v > kMaxBytes) return err("The arguments are too long to hand over.");
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
    return {};
}

Result<std::uint32_t> get_u32(int fd, std::optional<Deadline> deadline = std::nullopt) {
    unsigned char b[4];
    if (auto r = read_all(fd, b, 4, deadline); !r) return err(r.error());
    return static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
}

Result<std::string> get_text(int fd, std::uint32_t& budget, Deadline deadline) {
    auto len = get_u32(fd, deadline);
    if (!len) return err(len.error());
    if (*len > budget) return err("the hand-over is too large");
    budget -= *len;
    std::string s(*len, '\0');
    if (auto r = read_all(fd, s.data(), s.size(), deadline); !r) return err(r.error());
    return s;
}

std::string short_hash(const std::string& s) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

Result<void> check_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return err(files::errno_text("could not inspect " + dir.string()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return err("The folder " + dir.string() + " is not private to this user.");
    return {};
}

bool make_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.data(), s.size());
    return true;
}

}  // namespace

Result<void> send_handover(int fd, const Handover& h) {
    if (h.args.size() > kMaxArgs) return err("Too many arguments to hand over.");
    std::string msg(kMagic, 4);
    if (auto r = put_u32(msg, h.args.size()); !r) return r;
    for (const auto& a : h.args) {
        if (auto r = put_u32(msg, a.size()); !r) return r;
        msg += a;
    }
    if (auto r = put_u32(msg, h.cwd.size()); !r) return r;
    msg += h.cwd;
    if (msg.size() > kMaxBytes + 64) return err("The arguments are too long to hand over.");
    return write_all(fd, msg.data(), msg.size());
}

Result<Handover> receive_handover(int fd, uid_t expected_uid, int deadline_ms) {
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return err(files::errno_text("could not identify the connecting program"));
    if (cred.uid != expected_uid)
        return err("refused a hand-over from another user (uid " + std::to_string(cred.uid) + ")");
    char magic[4];
    if (auto r = read_all(fd, magic, 4, deadline); !r) return err(r.error());
    if (std::memcmp(magic, kMagic, 4) != 0) return err("the connecting program does not speak the hand-over");
    auto argc = get_u32(fd, deadline);
    if (!argc) return err(argc.error());
    if (*argc > kMaxArgs) return err("the hand-over has too many arguments");
    std::uint32_t budget = kMaxBytes;
    Handover h;
    for (std::uint32_t i = 0; i < *argc; ++i) {
        auto a = get_text(fd, budget, deadline);
        if (!a) return err(a.error());
        h.args.push_back(std::move(*a));
    }
    auto cwd = get_text(fd, budget, deadline);
    if (!cwd) return err(cwd.error());
    h.cwd = std::move(*cwd);
    return h;
}

Result<void> send_handover_reply(int fd, std::string_view answer) {
    if (answer.size() > kMaxAnswerBytes) answer = answer.substr(0, kMaxAnswerBytes);
    std::string msg(1, '\1');
    if (auto r = put_u32(msg, answer.size()); !r) return r;
    msg += answer;
    return write_all(fd, msg.data(), msg.size());
}

std::string receive_handover_answer(int fd, int deadline_ms) {
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    auto len = get_u32(fd, deadline);
    if (!len || *len > kMaxAnswerBytes) return {};
    std::string text(*len, '\0');
    if (!read_all(fd, text.data(), text.size(), deadline)) return {};
    return text;
}

Result<fs::path> default_runtime_dir(const Environment& env) {
    if (auto x = env.get("XDG_RUNTIME_DIR"); x && !x->empty() && x->front() == '/') {
        if (check_private_dir(*x)) return fs::path(*x);
    }
    // The temporary folder by the C++ library's rule, over the given environment.
    fs::path temp = "/tmp";
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (auto v = env.non_empty(name)) {
            temp = *v;
            break;
        }
    }
    fs::path dir = temp / ("tallyhand-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return err(files::errno_text("could not create " + dir.string()));
    if (auto r = check_private_dir(dir); !r) return err(r.error());
    return dir;
}

struct UnixSocketInstance::Server {
    int lock_fd = -1;
    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::thread thread;
    fs::path socket_path;

    ~Server() {
        if (stop_pipe[1] >= 0) {
            char c = 1;
            [[maybe_unused]] auto n = ::write(stop_pipe[1], &c, 1);
        }
        if (thread.joinable()) thread.join();
        if (listen_fd >= 0) {
            ::close(listen_fd);
            ::unlink(socket_path.c_str());
        }
        for (int fd : stop_pipe) {
            if (fd >= 0) ::close(fd);
        }
        if (lock_fd >= 0) ::close(lock_fd);  // releases the claim
    }

    // Each peer is served on a thread of its own against its deadline, so a
    // slow one never holds up the next start's hand-over.
    void serve(HandoverCallback cb, HandoverAnswer answer) {
        const uid_t me = ::getuid();
        auto shared_cb = std::make_shared<HandoverCallback>(std::move(cb));
        auto shared_answer = std::make_shared<HandoverAnswer>(std::move(answer));
        auto peers = std::make_shared<std::atomic<int>>(0);
        while (true) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                log::warn(kPlatformLog, "single-instance listener stopped", {{"error", files::errno_text("poll")}});
                return;
            }
            if (fds[1].revents) return;
            int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                // Out of descriptors: give the peers a moment to end.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            if (peers->fetch_add(1) >= kMaxPeers) {
                peers->fetch_sub(1);
                ::close(c);
                continue;
            }
            auto t = spawn_named("tallyhand-handover", [c, me, shared_cb, shared_answer, peers] {
                set_timeouts(c, kIoTimeoutMs);
                auto h = receive_handover(c, me, kHandoverDeadlineMs);
                if (!h) {
                    log::warn(kPlatformLog, "second-launch hand-over refused", {{"error", h.error()}});
                } else {
                    (void)send_handover_reply(c, *shared_answer ? (*shared_answer)() : std::string());
                }
                ::close(c);
                if (h && *shared_cb) (*shared_cb)(std::move(*h));
                peers->fetch_sub(1);
            });
            if (!t) {
                peers->fetch_sub(1);
                ::close(c);
                continue;
            }
            t->detach();
        }
    }
};

UnixSocketInstance::UnixSocketInstance(std::string app_id, fs::path data_dir, fs::path runtime_dir)
    : app_id_(std::move(app_id)), data_dir_(std::move(data_dir)), runtime_dir_(std::move(runtime_dir)) {}

UnixSocketInstance::~UnixSocketInstance() = default;

fs::path UnixSocketInstance::socket_path() const {
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(data_dir_, ec);
    if (ec) canon = data_dir_;
    return runtime_dir_ / (app_id_ + "-" + short_hash(canon.string()) + ".sock");
}

Result<InstanceRole> UnixSocketInstance::claim(const Handover& mine, HandoverCallback on_handover,
                                               HandoverAnswer answer) {
    if (server_) return InstanceRole::primary;
    if (auto r = check_private_dir(runtime_dir_); !r) return err(r.error());
    const fs::path sock = socket_path();
    sockaddr_un addr{};
    if (!make_address(sock, addr)) return err("The single-instance socket path is too long: " + sock.string());
    fs::path lock_path = sock;
    lock_path.replace_extension(".lock");

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return err(files::errno_text("could not open " + lock_path.string()));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        auto server = std::make_unique<Server>();
        server->lock_fd = lock_fd;
        server->socket_path = sock;
        ::unlink(sock.c_str());  // left by a primary that crashed; the lock proves it is gone
        server->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server->listen_fd < 0) return err(files::errno_text("could not create the single-instance socket"));
        if (::bind(server->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::chmod(sock.c_str(), 0600) != 0 || ::listen(server->listen_fd, 16) != 0)
            return err(files::errno_text("could not listen on " + sock.string()));
        if (::pipe2(server->stop_pipe, O_CLOEXEC) != 0) return err(files::errno_text("could not create a pipe"));
        Server* raw = server.get();
        auto t = spawn_named("tallyhand-instance", [raw, cb = std::move(on_handover), answer = std::move(answer)] {
            raw->serve(cb, answer);
        });
        if (!t) return err("could not start the single-instance listener: " + t.error());
        server->thread = std::move(*t);
        server_ = std::move(server);
        return InstanceRole::primary;
    }
    ::close(lock_fd);

    // Someone holds the claim. It may still be setting up its socket, or be
    // busy, so keep trying for a while; while the claim is held this start
    // never runs as a second copy.
    const Deadline give_up = std::chrono::steady_clock::now() + kReachFor;
    while (std::chrono::steady_clock::now() < give_up) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return err(files::errno_text("could not create a socket"));
        set_timeouts(fd, kIoTimeoutMs);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            auto sent = send_handover(fd, mine);
            char ack = 0;
            auto got = sent ? read_all(fd, &ack, 1) : Result<void>(err(sent.error()));
            if (got && ack == 1) {
                answer_ = receive_handover_answer(fd);
                ::close(fd);
                return InstanceRole::handed_over;
            }
            ::close(fd);
            log::debug(kPlatformLog, "the running Tallyhand did not take the hand-over",
                       {{"error", got ? std::string("bad reply") : got.error()}});
        } else {
            ::close(fd);
        }
        // The claim may have passed on meanwhile: then this start is the one.
        int again = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (again >= 0) {
            bool free = ::flock(again, LOCK_EX | LOCK_NB) == 0;
            ::close(again);
            if (free) return claim(mine, std::move(on_handover), std::move(answer));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return InstanceRole::unreachable;
}

std::unique_ptr<SingleInstance> make_single_instance(std::string app_id, std::filesystem::path data_dir,
                                                     const Environment& env) {
    auto runtime = default_runtime_dir(env);
    return std::make_unique<UnixSocketInstance>(std::move(app_id), std::move(data_dir),
                                                runtime ? *runtime : std::filesystem::path());
}

}  // namespace tallyhand::platform
