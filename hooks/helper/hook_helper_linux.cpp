// tallyhand-hook-helper: the work of tallyhand-hook.sh in one small static
// program, which the script runs when it sits beside it.
//
// Claude Code waits for the hook on every event, so the common path is a
// handful of system calls: read the hook input, wrap it unparsed into the spool
// envelope, write it under a temporary name and rename it to its .json name.
// Only an input that would break the spool file's size cap, and a permission
// request, are parsed.
//
// A permission request is handed to Tallyhand only when a running Tallyhand
// holds its mark ("running.lock" in the data folder); otherwise the helper
// returns at once and Claude Code asks in the terminal. While it waits for
// the decision file it sleeps in poll(2) on an inotify watch of the answer
// folder, Claude Code's process, the mark and the signals that end it, until a
// deadline taken from the clock at its start. Where no watch can be had (the
// person's inotify instances are all taken, as on a busy desktop), it looks
// for the decision every 20 ms instead, as the script does. Every way out
// removes the request file. Spool and request files are written, and decision
// files read, only in folders that belong to the user and that nobody else can
// write (decision files only when the user owns them); a temporary file is
// made under a name nobody can foretell, never written through one that
// stood there.
//
// Every exit is 0: a failing hook must never stand in Claude Code's way. So
// where the helper cannot finish its part for any other reason (no spool file
// written, no way to take the signals that end it, no request file written,
// an error it did not expect), it hands the input it read to the script
// beside it, which does the rest its own way: the script runs with the input
// on its standard input again and "--from-helper" (or "--from-helper-spooled"
// when the spool file is written already) as its argument.
//
//   tallyhand-hook-helper <hooks folder>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/data/data_folder_names.hpp"
#include "core/claude_process.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The spool reader refuses files above this size.
constexpr std::size_t kSpoolCap = 1048576;
// Claude Code gives the permission hook 90 s; answer (or give up) before that.
constexpr std::int64_t kPermissionWaitMs = 85000;
// A decision file is a few dozen bytes; anything far larger is not one.
constexpr std::size_t kAnswerCap = 65536;
// The data folder's names, as the program names them.
using tallyhand::app::own_name;
constexpr const char* kRunningMark = own_name("running.lock");
constexpr const char* kScript = "tallyhand-hook.sh";
// How often a helper without a watch looks for its decision (the script's step).
constexpr int kLookEveryMs = 20;
constexpr const char* kEllipsis = "\u2026";

// Long texts that may be cut to keep an event under the spool cap, in the
// order they are listed in the mark.
constexpr const char* kCuttable[] = {"prompt", "last_assistant_message", "tool_input"};
// What the spool reader takes from the payload; everything else may be
// dropped when even the cut texts do not make room.
constexpr const char* kReaderKeys[] = {"session_id",    "transcript_path", "cwd",     "hook_event_name",   "source",
                                       "session_title", "prompt",          "message", "notification_type", "reason"};

std::int64_t clock_ms(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string read_all(int fd, std::size_t cap = SIZE_MAX) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > cap) break;
    }
    return out;
}

// The Claude Code process: the nearest ancestor that is Claude Code by the
// rule the program's liveness, kill and wake use (core/claude_process.hpp).
// Only a process that really is Claude Code is named, because Tallyhand marks
// a session dead once the process it was given is gone or is something else.
std::optional<pid_t> find_claude(pid_t pid) {
    for (int hop = 0; hop < 8 && pid > 1; ++hop) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) return std::nullopt;
        const std::string_view stat(buf, static_cast<std::size_t>(n));
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
        const std::string_view comm = stat.substr(open + 1, close - open - 1);
        char exe[PATH_MAX];
        std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
        const ssize_t len = ::readlink(path, exe, sizeof exe);
        const std::string_view exe_path(exe, len > 0 && len < static_cast<ssize_t>(sizeof exe) ? len : 0);
        if (tallyhand::core::is_claude_process(comm, exe_path)) return pid;
        // After ") S ": the parent's id.
        std::string_view rest = stat.substr(close + 1);
        if (rest.size() < 4) return std::nullopt;
        rest.remove_prefix(3);
        pid_t parent = 0;
        for (char c : rest) {
            if (c < '0' || c > '9') break;
            parent = parent * 10 + (c - '0');
        }
        pid = parent;
    }
    return std::nullopt;
}

// --- fitting an event under the spool cap ---------------------------------------

// Bytes a text takes inside a JSON string as the writer escapes it.
std::size_t escaped_cost(unsigned char c) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
    return c < 0x20 ? 6 : 1;
}

// The longest start of `text` whose escaped form fits `budget` bytes, ending
// on a character boundary.
std::string_view prefix_within(std::string_view text, std::size_t budget) {
    std::size_t used = 0, end = 0;
    while (end < text.size()) {
        const std::size_t c = escaped_cost(static_cast<unsigned char>(text[end]));
        if (used + c > budget) break;
        used += c;
        ++end;
    }
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string extra_json(std::optional<pid_t> claude, const std::vector<std::string>& cut,
                       const std::vector<std::string>& dropped) {
    Json extra = Json::object();
    if (claude) extra["claudePid"] = *claude;
    if (!cut.empty()) extra["cut"] = cut;
    if (!dropped.empty()) extra["dropped"] = dropped;
    return dump(extra);
}

std::string envelope(std::optional<std::int64_t> received, std::string_view extra, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + extra.size() + 64);
    out += "{\"v\":1,";
    if (received) out += "\"receivedAt\":" + std::to_string(*received) + ",";
    out += "\"extra\":";
    out += extra;
    out += ",\"payload\":";
    out += payload;
    out += "}\n";
    return out;
}

// The envelope of an event whose hook input is too large for the spool: the
// long texts are cut just enough (each shortened one ends with "…" and is
// named in the envelope's extra "cut"); when even empty texts leave it too
// large, the keys the spool reader does not read are dropped as well (named
// in "dropped"). None when nothing makes it fit.
std::optional<std::string> fitted_envelope(Json payload, std::optional<std::int64_t> received,
                                           std::optional<pid_t> claude) {
    struct Field {
        std::string key;
        Json original;
        std::string text;   // what a cut keeps a start of
        std::size_t whole;  // bytes the original takes beyond an empty string's two quotes
    };
    std::vector<Field> fields;
    for (const char* key : kCuttable) {
        auto it = payload.find(key);
        if (it == payload.end() || it->is_null()) continue;
        std::string text = it->is_string() ? it->get<std::string>() : dump(*it);
        const std::size_t whole = dump(*it).size() - 2;
        fields.push_back({key, *it, std::move(text), whole});
        *it = "";
    }
    std::vector<std::string> dropped;
    std::vector<std::string> all_cut;
    for (const auto& f : fields) all_cut.push_back(f.key);
    const std::size_t ellipses = fields.size() * std::strlen(kEllipsis);
    auto base_size = [&] { return envelope(received, extra_json(claude, all_cut, dropped), dump(payload)).size(); };
    std::size_t base = base_size();
    if (base + ellipses > kSpoolCap) {
        for (auto it = payload.begin(); it != payload.end();) {
            const bool keep =
                std::any_of(std::begin(kReaderKeys), std::end(kReaderKeys),
                            [&](const char* k) { return it.key() == k; }) ||
                std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.key == it.key(); });
            if (keep) {
                ++it;
            } else {
                dropped.push_back(it.key());
                it = payload.erase(it);
            }
        }
        base = base_size();
        if (base + ellipses > kSpoolCap) return std::nullopt;
    }
    // Share the room left among the texts: the largest limit L such that
    // each text takes at most L bytes and together they fit.
    const std::size_t room = kSpoolCap - base - ellipses;
    std::size_t lo = 0, hi = 0;
    for (const auto& f : fields) hi = std::max(hi, f.whole);
    auto total = [&](std::size_t limit) {
        std::size_t sum = 0;
        for (const auto& f : fields) sum += std::min(f.whole, limit);
        return sum;
    };
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (total(mid) <= room)
            lo = mid;
        else
            hi = mid - 1;
    }
    for (std::size_t limit = lo;; limit -= limit / 8 + 1) {
        std::vector<std::string> cut;
        for (const auto& f : fields) {
            if (f.whole <= limit) {
                payload[f.key] = f.original;
            } else {
                payload[f.key] = std::string(prefix_within(f.text, limit)) + kEllipsis;
                cut.push_back(f.key);
            }
        }
        std::string out = envelope(received, extra_json(claude, cut, dropped), dump(payload));
        if (out.size() <= kSpoolCap) return out;
        if (limit == 0) return std::nullopt;
    }
}

// --- the running mark -------------------------------------------------------------

// Whether a running Tallyhand holds its mark: a shared lock that cannot be
// had means an exclusive holder. Only a regular file counts, and nothing here
// waits. A mark that cannot be tested for another reason counts as held, so a
// strange file system never switches the feature off.
bool tallyhand_running(const std::string& data) {
    const int fd = ::open((data + "/" + kRunningMark).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Missing, or a link: no mark. Out of descriptors or memory: not tested.
    if (fd < 0) return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);  // drops the shared lock when it was had
    return !free;
}

// --- the permission request ---------------------------------------------------------

// An owner-only folder of ours: a real folder (not a link) that the user owns
// and that neither group nor others can write, so nobody else can place or
// swap a decision file in it. kRefused when it is not (the script refuses it
// too), kFailed when it could not be looked at.
constexpr int kRefused = -1;
constexpr int kFailed = -2;
int open_private_dir(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        ::mkdir(path.c_str(), 0700);
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return errno == ENOTDIR || errno == ELOOP || errno == ENOENT || errno == EACCES ? kRefused : kFailed;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return kFailed;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return kRefused;
    }
    return fd;
}

// Sixteen hex digits nobody can foretell (the clock's where the system gives
// none: the file is made here or not at all, so it is only a name).
std::string unforeseeable_hex() {
    std::uint64_t n = 0;
    if (::syscall(SYS_getrandom, &n, sizeof n, 0x0001 /* GRND_NONBLOCK */) != static_cast<long>(sizeof n))
        n = static_cast<std::uint64_t>(clock_ms(CLOCK_MONOTONIC)) * 0x9e3779b97f4a7c15ULL ^
            static_cast<std::uint64_t>(::getpid());
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(n));
    return out;
}

// Writes a whole file in the folder open as `dir_fd` under a hidden temporary
// name nobody can foretell, made here and now (a file or link someone put at
// a name is never written through: another name is taken), and renames it to
// `name`, so a reader that takes every .json name never sees half of it.
bool publish(int dir_fd, const std::string& name, std::string_view bytes) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = "." + name + "." + unforeseeable_hex() + ".tmp";
        fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return false;
    const bool wrote = write_all(fd, bytes);
    const bool closed = ::close(fd) == 0;
    if (!wrote || !closed || ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return false;
    }
    return true;
}

enum class Answer { None, Ignored, Decided };

// Reads the decision file `name` in the answer folder. A file that is not a
// regular file of the user's is not acted on (Ignored: keep waiting). A file
// of the user's is taken and removed; what Claude Code is told is written to
// `out` (nothing for "defer" and for a file that is not a decision).
Answer read_answer(int dir_fd, const std::string& name, std::string& out) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Answer::None;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return Answer::Ignored;
    }
    const std::string bytes = read_all(fd, kAnswerCap);
    ::close(fd);
    ::unlinkat(dir_fd, name.c_str(), 0);
    out.clear();
    if (bytes.size() > kAnswerCap) return Answer::Decided;
    const Json file = Json::parse(bytes, nullptr, false);
    if (file.is_discarded() || !file.is_object()) return Answer::Decided;
    const auto decision = file.find("decision");
    if (decision == file.end() || !decision->is_string()) return Answer::Decided;
    const std::string head = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":)";
    if (*decision == "allow") {
        out = head + R"("allow"}}})" + "\n";
    } else if (*decision == "deny") {
        std::string message = "Denied in Tallyhand.";
        if (auto reason = file.find("reason");
            reason != file.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty())
            message = reason->get<std::string>();
        out = head + R"("deny","message":)" + dump(Json(message)) + "}}}\n";
    }
    return Answer::Decided;
}

// The permission request file: Claude Code's keys, with the tool input as a
// JSON string holding that JSON.
std::string request_json(const Json& input) {
    Json req = Json::object();
    for (const char* key : {"session_id", "cwd", "tool_name", "agent_id"}) {
        auto it = input.find(key);
        if (it != input.end() && it->is_string()) req[key] = *it;
    }
    if (auto it = input.find("tool_input"); it != input.end()) req["tool_input"] = dump(*it);
    return dump(req) + "\n";
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The descriptors of the wait, closed on every way out (a hand-over to the
// script included, which may need the room).
struct Held {
    std::vector<int> fds;
    int add(int fd) {
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    void close(int fd) {
        if (fd < 0) return;
        ::close(fd);
        std::erase(fds, fd);
    }
    ~Held() {
        for (int fd : fds) ::close(fd);
    }
};

enum class Asked { Done, HandOver };

// The signals that end a hook.
sigset_t ending_signals() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&ending, s);
    return ending;
}

// Takes the signals that end a hook as events from here on, so the request
// never outlives the wait. (A shell that starts us in the background leaves
// SIGINT and SIGQUIT ignored; an ignored signal never reaches a signalfd, so
// they are reset.) -1, with the mask as it was, when they cannot be taken.
int take_ending_signals(Held& held, sigset_t& before) {
    const sigset_t ending = ending_signals();
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    const int sigfd = held.add(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
    if (sigfd < 0) {
        // Blocked without a way to take them, they could not end us.
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return -1;
    }
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
    return sigfd;
}

// A watch of the open answers folder, made before the request exists so no
// decision can slip past, and of the running mark, whose holder closing it
// (it quits or dies) is worth a look at once. -1 without one (the person's
// inotify instances all taken).
int watch_answers(Held& held, const std::string& data, int answers) {
    int ino = held.add(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    char fd_path[64];
    std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", answers);
    if (ino >= 0 && ::inotify_add_watch(ino, fd_path, IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
        held.close(ino);
        ino = -1;
    }
    if (ino >= 0) ::inotify_add_watch(ino, (data + "/" + kRunningMark).c_str(), IN_CLOSE_WRITE | IN_DONT_FOLLOW);
    return ino;
}

// Reads the waiting events of `ino`; true when one names `name`.
bool events_name(int ino, const std::string& name) {
    bool named = false;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(ino, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + got;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            if (ev->len > 0 && name == ev->name) named = true;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    return named;
}

// What the wait for a decision looks at.
struct DecisionWait {
    std::string data;           // the data folder
    int answers = -1;           // its answers folder, open
    std::string answer_name;    // the decision's file name there
    int ino = -1;               // the watch of `watch_answers`, or -1
    int sigfd = -1;             // the ending signals
    pid_t watched = 0;          // Claude Code, else the script that started us
    int pidfd = -1;             // `watched`'s, or -1
    pid_t parent = 0;           // the script that started us
    int parent_fd = -1;         // its, when it is not `watched`
    std::int64_t deadline = 0;  // monotonic milliseconds
};

// Waits for the decision: true with its text in `out` once it came. The wait
// ends without one at the deadline, at an ending signal, when Claude Code or
// our script is gone, when nobody reads our answer, or when Tallyhand quit.
bool wait_for_decision(const DecisionWait& w, std::string& out) {
    const bool watching = w.ino >= 0;
    struct stat out_st {};
    const bool stdout_pipe = ::fstat(1, &out_st) == 0 && S_ISFIFO(out_st.st_mode);
    bool look = true;  // look for the file once before the first wait
    std::int64_t next_check = clock_ms(CLOCK_MONOTONIC) + 1000;
    for (;;) {
        if (look) {
            look = false;
            if (read_answer(w.answers, w.answer_name, out) == Answer::Decided) return true;
        }
        const std::int64_t left = w.deadline - clock_ms(CLOCK_MONOTONIC);
        if (left <= 0) return false;
        pollfd fds[5] = {{w.ino, POLLIN, 0},
                         {w.sigfd, POLLIN, 0},
                         {w.pidfd, POLLIN, 0},
                         {w.parent_fd, POLLIN, 0},
                         {stdout_pipe ? 1 : -1, 0, 0}};
        const int n = ::poll(fds, 5, static_cast<int>(std::min<std::int64_t>(left, watching ? 1000 : kLookEveryMs)));
        if (n < 0 && errno != EINTR) return false;
        if (fds[1].revents) return false;                        // ended by a signal
        if (fds[2].revents || fds[3].revents) return false;      // Claude Code or our script is gone
        if (fds[4].revents & (POLLERR | POLLHUP)) return false;  // nobody reads our answer
        if (!watching) {
            look = true;
        } else if (fds[0].revents) {
            look = events_name(w.ino, w.answer_name);
            if (look) continue;
        }
        // Without a watch the rest waits for its second, as the script's does.
        if (!watching) {
            const std::int64_t now = clock_ms(CLOCK_MONOTONIC);
            if (now < next_check) continue;
            next_check = now + 1000;
        }
        // No pidfd (an old kernel, no descriptor left): look for the processes instead.
        if (w.pidfd < 0 && !process_alive(w.watched)) return false;
        if (::getppid() != w.parent) return false;
        if (!tallyhand_running(w.data)) return false;  // it quit while we waited
    }
}

Asked ask_tallyhand(const std::string& data, const Json& input, const std::string& name, std::int64_t start_mono,
                    std::optional<pid_t> claude) {
    if (!tallyhand_running(data)) return Asked::Done;  // nobody would answer: the terminal asks

    Held held;
    DecisionWait w;
    w.data = data;
    w.answers = held.add(open_private_dir(data + "/" + own_name("perm-answers")));
    if (w.answers == kRefused) return Asked::Done;  // decisions from there could be anybody's
    if (w.answers == kFailed) return Asked::HandOver;

    sigset_t before;
    w.sigfd = take_ending_signals(held, before);
    if (w.sigfd < 0) return Asked::HandOver;
    // Without a watch, look every 20 ms.
    w.ino = watch_answers(held, data, w.answers);

    // Claude Code going away ends the wait, and so does the script that
    // started us (Claude Code may end the hook by ending it).
    w.parent = ::getppid();
    w.watched = claude ? *claude : w.parent;
    w.pidfd = held.add(open_pidfd(w.watched));
    w.parent_fd = w.watched == w.parent ? -1 : held.add(open_pidfd(w.parent));

    const std::string id = "perm-" + name;
    // Requests go only into a folder of the person's alone: what they say
    // (the command to be allowed) is the person's to read.
    const int perms = held.add(open_private_dir(data + "/" + own_name("perms")));
    if (perms < 0 || !publish(perms, id + ".json", request_json(input))) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return perms == kRefused ? Asked::Done : Asked::HandOver;
    }
    w.answer_name = id + ".json";
    w.deadline = start_mono + kPermissionWaitMs;
    std::string out;
    const bool decided = wait_for_decision(w, out);
    ::unlinkat(perms, (id + ".json").c_str(), 0);
    if (decided && !out.empty()) write_all(1, out);
    return Asked::Done;
}

// Runs the script beside us with `payload` on its standard input: its own
// way of doing what we could not. Returns only when it cannot be started.
void hand_to_script(const std::string& hooks, std::string_view payload, bool spooled) {
    const std::string script = hooks + "/" + kScript;
    struct stat st {};
    if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    int input = ::memfd_create("tallyhand-hook-input", MFD_CLOEXEC);
    if (input >= 0) {
        if (!write_all(input, payload) || ::lseek(input, 0, SEEK_SET) != 0) {
            ::close(input);
            return;
        }
    } else {
        // No memory file: a pipe, for an input it holds whole.
        int p[2];
        if (payload.size() > 65536 || ::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
        const bool whole = write_all(p[1], payload);
        ::close(p[1]);
        if (!whole) {
            ::close(p[0]);
            return;
        }
        input = p[0];
        ::fcntl(input, F_SETFL, 0);
    }
    if (::dup2(input, 0) < 0) return;
    ::close(input);
    const sigset_t ending = ending_signals();
    ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    ::execl("/bin/sh", "sh", script.c_str(), spooled ? "--from-helper-spooled" : "--from-helper",
            static_cast<char*>(nullptr));
}

}  // namespace

int main(int argc, char** argv) {
    ::umask(077);
    ::signal(SIGPIPE, SIG_IGN);
    const std::int64_t start_mono = clock_ms(CLOCK_MONOTONIC);
    std::string hooks;
    std::string payload;
    bool spooled = false;
    try {
        if (argc > 1 && argv[1][0] != '\0') {
            hooks = argv[1];
        } else {
            char self[4096];
            const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
            if (n <= 0) return 0;
            hooks.assign(self, static_cast<std::size_t>(n));
            hooks.erase(hooks.find_last_of('/') == std::string::npos ? 0 : hooks.find_last_of('/'));
        }
        const std::string data = hooks + "/..";

        const auto claude = find_claude(::getppid());
        const std::int64_t now = clock_ms(CLOCK_REALTIME);
        payload = read_all(0);
        while (!payload.empty() &&
               (payload.back() == '\n' || payload.back() == '\r' || payload.back() == ' ' || payload.back() == '\t'))
            payload.pop_back();
        if (payload.find_first_not_of(" \t\r\n") == std::string::npos) return 0;

        const std::optional<std::int64_t> received = now > 0 ? std::optional<std::int64_t>(now) : std::nullopt;
        const std::string name = std::to_string(now > 0 ? now : 0) + "-" + std::to_string(::getpid());

        // Parsed only when needed: a permission request, or an input too
        // large to pass on whole.
        std::optional<Json> input;
        auto parsed = [&]() -> const Json* {
            if (!input) input = Json::parse(payload, nullptr, false);
            return input->is_discarded() || !input->is_object() ? nullptr : &*input;
        };

        std::string spooled_text = envelope(received, extra_json(claude, {}, {}), payload);
        if (spooled_text.size() > kSpoolCap) {
            if (const Json* p = parsed()) {
                if (auto fitted = fitted_envelope(*p, received, claude)) spooled_text = std::move(*fitted);
            }
        }
        // Only into a spool folder of the person's alone: the events carry
        // their prompts. One that is not goes unwritten (the script beside
        // us refuses it too).
        Held spool;
        const int spool_fd = spool.add(open_private_dir(data + "/" + own_name("spool")));
        if (spool_fd == kRefused) return 0;
        spooled = spool_fd >= 0 && publish(spool_fd, name + ".json", spooled_text);
        if (!spooled) {
            hand_to_script(hooks, payload, false);
            return 0;
        }

        if (payload.find("PermissionRequest") == std::string::npos) return 0;
        const Json* p = parsed();
        if (!p) return 0;
        const auto event = p->find("hook_event_name");
        if (event == p->end() || *event != "PermissionRequest") return 0;
        if (ask_tallyhand(data, *p, name, start_mono, claude) == Asked::HandOver) hand_to_script(hooks, payload, true);
    } catch (...) {
        // What was read goes to the script, which may yet do it.
        if (!hooks.empty() && !payload.empty()) hand_to_script(hooks, payload, spooled);
    }
    return 0;
}
