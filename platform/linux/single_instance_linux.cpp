/*
 * Lets one process at a time own a data folder and passes later starts' arguments to it. claim
 * tries an exclusive flock on a file in that folder. The winner goes through become_primary and
 * listen, which open a Unix socket and then record its path in the folder; a loser reads that
 * record and sends its hand-over there, retrying for a while and taking over if the lock comes
 * free. The lock alone decides who is primary; the socket is just the way to reach it. Server owns
 * the lock, socket, record and listening thread, and gives them up in a set order.
 */
#include "platform/linux/single_instance_linux.hpp"

#include <fcntl.h>
#include <pwd.h>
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
#include <vector>

#include "core/common/log.hpp"
#include "core/common/thread.hpp"
#include "platform/files.hpp"
#include "platform/log_target.hpp"

namespace tallyhand::platform {
namespace fs = std::filesystem;
namespace {

// Opens each hand-over, so a program that speaks something else is turned away before any length
// is read from it.
constexpr char kMagic[4] = {'T', 'H', 'I', '1'};
constexpr std::uint32_t kMaxArgs = 1024;
// 1 MiB. It bounds one length field on the sending side and all texts of a hand-over together on
// the receiving side.
constexpr std::uint32_t kMaxBytes = 1u << 20;
// Limits a single send or receive. It is longer than the whole hand-over deadline below, so the
// listening side gives up on a slow transfer before the sender stops waiting for its reply.
constexpr int kIoTimeoutMs = 3000;
// One peer's whole hand-over, however it trickles in.
constexpr int kHandoverDeadlineMs = 2000;
// Peers served at once; later ones are closed until one ends.
constexpr int kMaxPeers = 16;
// How long a later start keeps trying to reach a copy that holds the claim.
constexpr auto kReachFor = std::chrono::seconds(8);

using Deadline = std::chrono::steady_clock::time_point;

void set_timeouts(int fd, int ms) {
    // 1500 ms becomes 1 s and 500000 µs; the microsecond field must stay below a million.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends all n bytes, going on after partial sends. A send that hits the socket's timeout comes
// back as an error, not as a retry.
Result<void> write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // Without MSG_NOSIGNAL a peer that has closed its end would raise SIGPIPE, whose default
        // action ends the process.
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

// Reads exactly n bytes or fails. With a deadline, each round waits only for the time still left,
// so a peer that sends one byte at a time cannot stretch it; without one, the socket's own receive
// timeout limits each wait. Asking for zero bytes succeeds at once.
Result<void> read_all(int fd, void* data, std::size_t n, std::optional<Deadline> deadline = std::nullopt) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            pollfd pfd{fd, POLLIN, 0};
            // A negative poll timeout would wait forever, so a deadline already past counts as not
            // ready without calling poll.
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

// Appends the length as four bytes, lowest first: 258 becomes 2, 1, 0, 0. get_u32 reads the same
// order, so the two must change together.
Result<void> put_u32(std::string& out, std::size_t v) {
    if (v > kMaxBytes) return err("The arguments are too long to hand over.");
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
    return {};
}

Result<std::uint32_t> get_u32(int fd, std::optional<Deadline> deadline = std::nullopt) {
    unsigned char b[4];
    if (auto r = read_all(fd, b, 4, deadline); !r) return err(r.error());
    // The top byte is widened to unsigned before its shift, since shifting a value of 128 or more
    // by 24 would not fit a signed int.
    return static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
}

// Reads a length and then that many bytes. The budget is shared by all texts of one hand-over:
// after an argument of 1000 bytes, 1047576 remain for the rest.
Result<std::string> get_text(int fd, std::uint32_t& budget, Deadline deadline) {
    auto len = get_u32(fd, deadline);
    if (!len) return err(len.error());
    // Checked before the string is allocated, so a peer cannot make this process reserve memory
    // just by naming a huge length.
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
    // Eight bytes of the digest give 16 hex digits, which keeps the socket's path short.
    for (int i = 0; i < 8; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// lstat does not follow links, so a link to a folder is refused as well. Mode 0700 passes; 0750
// does not.
Result<void> check_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        // Kept before the message is built, because the string work may change errno.
        const int e = errno;
        return err("Tallyhand could not look at the folder " + dir.string() + ": " + std::strerror(e) + ".");
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return err("The folder " + dir.string() + " is not private to this user.");
    return {};
}

// The data folder's running lock, opened without following a link or
// blocking on anything that is not a regular file of this user.
Result<int> open_running_lock(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        return err("Tallyhand cannot tell whether it already runs on its data folder, because it could not open " +
                   file.string() + ": " + std::strerror(e) + ".");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return err("Tallyhand cannot tell whether it already runs on its data folder, because " + file.string() +
                   " is not a regular file of this user.");
    }
    return fd;
}

// True when this start now holds the lock, false when a running copy does.
// A hook's test holds it shared for a moment: that is waited out (for at
// most a second), an exclusive holder is not.
Result<bool> take_running_lock(int fd, const fs::path& file) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (true) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            const int e = errno;
            return err("Tallyhand cannot tell whether it already runs on its data folder, because it could not lock " +
                       file.string() + ": " + std::strerror(e) + ".");
        }
        // The shared attempt tells the two kinds of holder apart: it fails against an exclusive
        // holder, a running copy, and succeeds beside other shared ones. It is dropped again at
        // once, since two starts that both kept it would block each other's exclusive attempt.
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
        ::flock(fd, LOCK_UN);
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool make_address(const fs::path& path, sockaddr_un& addr) {
    // The zeroed structure supplies the path's terminating zero.
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    // One byte must stay for that zero: with Linux's 108-byte field the longest path is 107 bytes.
    // A longer one is refused, not cut, since a cut path would name another socket.
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.data(), s.size());
    return true;
}

}  // namespace

// Builds the whole message before sending, so one that breaks a limit sends nothing. The layout is
// the magic, the argument count, each argument as length and bytes, then the working folder
// likewise. One argument "a" and the folder "/" make 4 + 4 + 5 + 5 = 18 bytes.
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
    // One fixed point in time for all reads below, so many small arguments get no more time than a
    // single large one.
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    // The kernel supplies these credentials, not the peer, and they are checked before a byte of
    // the message is read.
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

// Sends a byte of value 1, which hand_over_at waits for as the acknowledgement, then the answer as
// length and bytes. An answer over the limit is cut, because the receiver drops one that is
// longer.
Result<void> send_handover_reply(int fd, std::string_view answer) {
    if (answer.size() > kMaxAnswerBytes) answer = answer.substr(0, kMaxAnswerBytes);
    std::string msg(1, '\1');
    if (auto r = put_u32(msg, answer.size()); !r) return r;
    msg += answer;
    return write_all(fd, msg.data(), msg.size());
}

// Reads what follows the acknowledgement byte, which the caller must have consumed already. Any
// failure gives an empty answer: the arguments are accepted by then, so a lost answer does not
// undo the hand-over.
std::string receive_handover_answer(int fd, int deadline_ms) {
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    auto len = get_u32(fd, deadline);
    if (!len || *len > kMaxAnswerBytes) return {};
    std::string text(*len, '\0');
    if (!read_all(fd, text.data(), text.size(), deadline)) return {};
    return text;
}

// Gives the folder only if the variable holds an absolute path to a folder private to this user;
// otherwise the caller gets nothing and must choose another place.
std::optional<fs::path> private_runtime_dir(const Environment& env) {
    if (auto x = env.get("XDG_RUNTIME_DIR"); x && !x->empty() && x->front() == '/' && check_private_dir(*x))
        return fs::path(*x);
    return std::nullopt;
}

// Returns the socket path a primary recorded, or nothing for a file that is absent, foreign or
// malformed. The claim loop takes nothing as "not yet" and asks again.
std::optional<fs::path> recorded_socket(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    // The size limit fits a path of 107 bytes and its newline, exactly what make_address can
    // accept. A second hard link, an empty file or another owner is refused.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && st.st_nlink == 1 && st.st_size > 0 &&
        st.st_size <= static_cast<off_t>(sizeof(sockaddr_un::sun_path))) {
        text.resize(static_cast<std::size_t>(st.st_size));
        const ssize_t n = ::read(fd, text.data(), text.size());
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    // Written whole by one rename, so anything but one line is not ours.
    if (text.size() < 2 || text.back() != '\n' || text.front() != '/') return std::nullopt;
    text.pop_back();
    // A zero byte inside would end the path early once it is used as a C string, so the socket
    // reached would differ from the one recorded.
    if (text.find('\n') != std::string::npos || text.find('\0') != std::string::npos) return std::nullopt;
    return fs::path(text);
}

// Everything a primary holds. Members still at -1 or empty were never set up, so the destructor
// also copes with a listen that failed halfway.
struct UnixSocketInstance::Server {
    int lock_fd = -1;
    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::thread thread;
    fs::path socket_path;
    fs::path record;  // the socket's path in the data folder, once written

    // The order matters: the thread is stopped and joined before the descriptors it polls are
    // closed, as a closed number could be reused while still in use. The lock goes last, so no
    // later start can become primary while this one's socket and record are still being removed.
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
        // Still under the lock, so the record is ours and not the next copy's.
        if (!record.empty()) ::unlink(record.c_str());
        if (lock_fd >= 0) ::close(lock_fd);  // releases the claim
    }

    // Each peer is served on a thread of its own against its deadline, so a
    // slow one never holds up the next start's hand-over.
    void serve(HandoverCallback cb, HandoverAnswer answer) {
        const uid_t me = ::getuid();
        // Peer threads are detached and may outlive this Server, so they share ownership of the
        // callbacks and the counter and use none of its members.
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
            // Looked at before the listening socket, so a stop wins over connections that are
            // still waiting.
            if (fds[1].revents) return;
            int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                // Out of descriptors: give the peers a moment to end.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            // fetch_add returns the earlier count: the sixteenth peer sees 15 and is served, the
            // next sees 16 and is closed. Every way out from here must lower the count once, or
            // slots would be lost for good.
            if (peers->fetch_add(1) >= kMaxPeers) {
                peers->fetch_sub(1);
                ::close(c);
                continue;
            }
            // Several peers can run at once, so both callbacks may be called from different
            // threads at the same time.
            auto t = spawn_named("tallyhand-handover", [c, me, shared_cb, shared_answer, peers] {
                set_timeouts(c, kIoTimeoutMs);
                auto h = receive_handover(c, me, kHandoverDeadlineMs);
                if (!h) {
                    log::warn(kPlatformLog, "second-launch hand-over refused", {{"error", h.error()}});
                } else {
                    (void)send_handover_reply(c, *shared_answer ? (*shared_answer)() : std::string());
                }
                ::close(c);
                // Runs after the reply is sent and the connection closed, so the other start does
                // not wait for it. The peer's slot stays taken until it returns.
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

namespace {

// A user as the person knows them: the account's name and its id.
std::string account_of(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    const std::string id = "uid " + std::to_string(uid);
    // A failed lookup, an unknown id and an empty name all fall back to the bare id, as in "uid
    // 1000".
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name ||
        !*found->pw_name)
        return id;
    return std::string(found->pw_name) + " (" + id + ")";
}

}  // namespace

UnixSocketInstance::UnixSocketInstance(std::string app_id, fs::path data_dir, fs::path runtime_dir, InstanceFiles files)
    : app_id_(std::move(app_id)),
      data_dir_(std::move(data_dir)),
      runtime_dir_(std::move(runtime_dir)),
      files_(std::move(files)) {}

UnixSocketInstance::~UnixSocketInstance() = default;

// Derives the name from the data folder, so each folder has its own socket. The path is made
// canonical first, so that reaching one folder through a link or a relative path gives the same
// name.
fs::path UnixSocketInstance::socket_path() const {
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(data_dir_, ec);
    if (ec) canon = data_dir_;
    return runtime_dir_ / (app_id_ + "-" + short_hash(canon.string()) + ".sock");
}

Result<InstanceRole> UnixSocketInstance::claim(const Handover& mine, HandoverCallback on_handover,
                                               HandoverAnswer answer, ClaimedCallback on_claimed) {
    // A second call on a primary changes nothing; its callbacks are not taken over.
    if (server_) return InstanceRole::primary;
    const fs::path lock_path = data_dir_ / files_.lock;
    auto lock = open_running_lock(lock_path);
    if (!lock) return err(lock.error());
    const int lock_fd = *lock;
    auto mine_now = take_running_lock(lock_fd, lock_path);
    if (!mine_now) {
        ::close(lock_fd);
        return err(mine_now.error());
    }
    // From here the lock's descriptor belongs to become_primary. The other ways out of claim close
    // it themselves.
    if (*mine_now) return become_primary(lock_fd, std::move(on_handover), std::move(answer), on_claimed);

    // A running copy holds the folder. It may still be setting up its socket,
    // or be busy, so keep trying for a while; while it holds the lock this
    // start never runs as a second copy.
    const Deadline give_up = std::chrono::steady_clock::now() + kReachFor;
    // The limit is tested only between rounds, so a round begun just before it still runs to its
    // end.
    while (std::chrono::steady_clock::now() < give_up) {
        // Read again in every round, because a copy that is still starting may write the record,
        // or replace an old one, meanwhile.
        if (auto sock = recorded_socket(data_dir_ / files_.record)) {
            looked_in_ = sock->parent_path();
            const auto tried = hand_over_at(*sock, mine);
            if (tried == HandOver::taken) {
                ::close(lock_fd);
                return InstanceRole::handed_over;
            }
            // As it was last found: a copy still starting records its own.
            unreached_ = tried == HandOver::other_user ? Unreached::other_user : Unreached::no_answer;
        }
        // The running copy may have ended meanwhile: then this start is the one.
        if (auto now_mine = take_running_lock(lock_fd, lock_path); now_mine && *now_mine)
            return become_primary(lock_fd, std::move(on_handover), std::move(answer), on_claimed);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(lock_fd);
    // No record was ever found, so the folder this start would have used itself is reported.
    if (looked_in_.empty()) looked_in_ = runtime_dir_;
    return InstanceRole::unreachable;
}

// Makes one attempt at the recorded socket. Only a peer that acknowledges counts as taken; a
// socket nobody listens on, a timeout or a wrong reply is a plain failure, which claim tries
// again.
UnixSocketInstance::HandOver UnixSocketInstance::hand_over_at(const fs::path& sock, const Handover& mine) {
    sockaddr_un addr{};
    if (!make_address(sock, addr)) return HandOver::failed;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HandOver::failed;
    set_timeouts(fd, kIoTimeoutMs);
    HandOver done = HandOver::failed;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The record names a path; only a listener of this user gets our
        // arguments (a link may name a session).
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            log::debug(kPlatformLog, "could not tell whose the recorded hand-over socket is",
                       {{"path", sock.string()}, {"error", files::errno_text("getsockopt")}});
        } else if (cred.uid != ::getuid()) {
            log::warn(kPlatformLog, "the recorded hand-over socket belongs to another user; not handing over",
                      {{"path", sock.string()}, {"uid", std::to_string(cred.uid)}});
            holder_ = account_of(cred.uid);
            done = HandOver::other_user;
        } else {
            auto sent = send_handover(fd, mine);
            char ack = 0;
            // This read has no deadline of its own and relies on the timeouts set above. A primary
            // that refuses closes the connection without a reply, which shows here as an early
            // end.
            auto got = sent ? read_all(fd, &ack, 1) : Result<void>(err(sent.error()));
            if (got && ack == 1) {
                answer_ = receive_handover_answer(fd);
                done = HandOver::taken;
            } else {
                log::debug(kPlatformLog, "the running Tallyhand did not take the hand-over",
                           {{"error", got ? std::string("bad reply") : got.error()}});
            }
        }
    }
    ::close(fd);
    return done;
}

Result<InstanceRole> UnixSocketInstance::become_primary(int lock_fd, HandoverCallback on_handover,
                                                        HandoverAnswer answer, const ClaimedCallback& on_claimed) {
    auto server = std::make_unique<Server>();
    // Handed over before anything below can fail, so the lock is released with the server and not
    // leaked.
    server->lock_fd = lock_fd;
    // Holding the lock, before the record that lets later starts in is written.
    if (on_claimed) on_claimed();
    // Without a socket this copy is still the only one on the folder; later
    // starts then end with a sentence instead of handing over.
    if (auto r = listen(*server, std::move(on_handover), std::move(answer)); !r) {
        // The server is kept even so, because it holds the lock. An old record is removed, so
        // later starts do not try a socket that no longer answers for this folder.
        log::warn(kPlatformLog, "second-launch hand-over unavailable; later starts will be refused",
                  {{"error", r.error()}});
        (void)files::remove_if_present(data_dir_ / files_.record);
    }
    server_ = std::move(server);
    return InstanceRole::primary;
}

// Sets the server up step by step, storing each resource in it at once so that its destructor can
// clean up after an early return. The record is written last, as it is what invites other starts.
Result<void> UnixSocketInstance::listen(Server& server, HandoverCallback on_handover, HandoverAnswer answer) {
    if (auto r = check_private_dir(runtime_dir_); !r) return err(r.error());
    const fs::path sock = socket_path();
    sockaddr_un addr{};
    if (!make_address(sock, addr)) return err("The single-instance socket path is too long: " + sock.string());
    ::unlink(sock.c_str());  // left by a primary that crashed; the lock proves it is gone
    server.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server.listen_fd < 0) return err(files::errno_text("could not create the single-instance socket"));
    if (::bind(server.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(server.listen_fd);
        // Nothing was bound, so the destructor must neither close this number again nor unlink a
        // path that is not ours.
        server.listen_fd = -1;
        return err(files::errno_text("could not listen on " + sock.string()));
    }
    server.socket_path = sock;
    // The mode is narrowed before listen, and until then connection attempts are refused, so
    // nobody gets in under the wider mode that bind may leave.
    if (::chmod(sock.c_str(), 0600) != 0 || ::listen(server.listen_fd, 16) != 0)
        return err(files::errno_text("could not listen on " + sock.string()));
    if (::pipe2(server.stop_pipe, O_CLOEXEC) != 0) return err(files::errno_text("could not create a pipe"));
    // The thread keeps a bare pointer, which stays valid because the server lives on the heap and
    // its destructor joins the thread first.
    Server* raw = &server;
    auto t = spawn_named("tallyhand-instance",
                         [raw, cb = std::move(on_handover), answer = std::move(answer)] { raw->serve(cb, answer); });
    if (!t) return err("could not start the single-instance listener: " + t.error());
    server.thread = std::move(*t);
    // Listening already, so a later start that reads this can hand over.
    const fs::path record = data_dir_ / files_.record;
    if (auto w = files::write_private(record, sock.string() + "\n"); !w)
        return err("could not record the hand-over socket in " + record.string() + ": " + w.error());
    // Set only after a successful write, so the destructor does not remove a record this copy
    // never wrote.
    server.record = record;
    return {};
}

std::unique_ptr<SingleInstance> make_single_instance(std::string app_id, std::filesystem::path data_dir,
                                                     std::filesystem::path runtime_dir, InstanceFiles files) {
    return std::make_unique<UnixSocketInstance>(std::move(app_id), std::move(data_dir), std::move(runtime_dir),
                                                std::move(files));
}

}  // namespace tallyhand::platform
