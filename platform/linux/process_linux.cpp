#include "platform/linux/process_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

namespace tallyhand::platform {
namespace {

struct StatLine {
    std::string comm;
    char state = '?';
    std::uint32_t ppid = 0;
    std::uint32_t tpgid = 0;  // 0: no controlling terminal
    std::uint32_t tty = 0;    // 0: no controlling terminal
    std::uint64_t start = 0;  // clock ticks after boot
    bool kernel_thread = false;
};

// The kernel's own threads (PF_KTHREAD in the flags field) have no program
// file, so a listing need not ask for one: they are most of a machine's
// processes and the listing runs on every tick.
constexpr unsigned long long kKernelThreadFlag = 0x00200000;

// Next space-separated number of a stat line; false at its end or on a field
// that is not a (possibly negative) decimal number.
bool next_number(const char*& p, const char* end, long long& out) {
    while (p < end && *p == ' ') ++p;
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    if (p >= end || *p < '0' || *p > '9') return false;
    unsigned long long v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (v > (ULLONG_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<unsigned long long>(*p - '0');
    }
    if (p < end && *p != ' ' && *p != '\n') return false;
    if (v > static_cast<unsigned long long>(LLONG_MAX)) return false;
    out = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
    return true;
}

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session tty_nr tpgid flags
// ...", with the start time as the 22nd field. The name may itself hold
// spaces and parentheses, so it runs to the last ')'. Read with one read()
// into a buffer of our own: the listing reads every process on each tick.
std::optional<StatLine> read_stat(std::uint32_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    const char* begin = buf;
    const char* end = buf + n;
    const char* open = static_cast<const char*>(std::memchr(begin, '(', static_cast<std::size_t>(n)));
    const char* close = nullptr;
    for (const char* q = end; q > begin; --q) {
        if (q[-1] == ')') {
            close = q - 1;
            break;
        }
    }
    if (!open || !close || close < open) return std::nullopt;
    StatLine s;
    s.comm.assign(open + 1, close);
    const char* p = close + 1;
    while (p < end && *p == ' ') ++p;
    if (p >= end) return std::nullopt;
    s.state = *p++;
    long long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0, flags = 0;
    if (!next_number(p, end, ppid) || ppid < 0 || ppid > UINT32_MAX) return std::nullopt;
    s.ppid = static_cast<std::uint32_t>(ppid);
    // -1 when the process has no controlling terminal.
    if (!next_number(p, end, pgrp) || !next_number(p, end, session) || !next_number(p, end, tty) ||
        !next_number(p, end, tpgid))
        return s;
    if (tpgid > 0 && tpgid <= UINT32_MAX) s.tpgid = static_cast<std::uint32_t>(tpgid);
    if (tty > 0 && tty <= UINT32_MAX) s.tty = static_cast<std::uint32_t>(tty);
    if (!next_number(p, end, flags)) return s;
    s.kernel_thread = (static_cast<unsigned long long>(flags) & kKernelThreadFlag) != 0;
    // minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime,
    // priority, nice, num_threads, itrealvalue, then starttime.
    long long skipped = 0;
    for (int i = 0; i < 12; ++i)
        if (!next_number(p, end, skipped)) return s;
    long long start = 0;
    if (next_number(p, end, start) && start >= 0) s.start = static_cast<std::uint64_t>(start);
    return s;
}

bool gone_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The executable's full path where we may read it (not for other users'
// processes): empty otherwise.
std::string exe_path(std::uint32_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path, target, sizeof target);
    // A full buffer may be a cut path: none is better than a wrong one.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

// The executable's file name where we may read it; the kernel's 15-byte task
// name otherwise.
std::string image_name(const std::string& exe, const std::string& comm) {
    std::string name(core::file_name_of(core::without_deleted_mark(exe)));
    return name.empty() ? comm : name;
}

ProcessEntry entry_of(std::uint32_t pid, StatLine st) {
    std::string exe = st.kernel_thread ? std::string() : exe_path(pid);
    std::string name = image_name(exe, st.comm);
    return {std::move(name), pid, st.ppid, st.tpgid, st.start, st.tty, std::move(st.comm), std::move(exe)};
}

bool valid_pid(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

// A descriptor that becomes readable when the process ends; -1 where the
// kernel has none.
int open_pidfd(std::uint32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// One look, without waiting, at which descriptors are readable; false when
// the look itself failed.
bool poll_now(std::vector<pollfd>& fds) {
    int n = -1;
    do {
        n = ::poll(fds.data(), fds.size(), 0);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Closes and drops the followed processes whose pidfd says they ended, in one
// poll over all of them; returns their keys.
template <class Map, class FdOf>
std::vector<typename Map::key_type> drop_ended(Map& followed, FdOf fd_of) {
    std::vector<typename Map::key_type> ended;
    if (followed.empty()) return ended;
    std::vector<pollfd> fds;
    std::vector<typename Map::key_type> of;
    for (const auto& [key, value] : followed) {
        fds.push_back({fd_of(value), POLLIN, 0});
        of.push_back(key);
    }
    if (!poll_now(fds)) return ended;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        ::close(fds[i].fd);
        followed.erase(of[i]);
        ended.push_back(of[i]);
    }
    return ended;
}

}  // namespace

LinuxProcessControl::~LinuxProcessControl() {
    for (const auto& [pid, f] : followed_) ::close(f.fd);
    for (const auto& [mark, fd] : marks_) ::close(fd);
}

Result<std::map<std::uint32_t, ClaudeProcess>> LinuxProcessControl::claude_among(
    const std::set<std::uint32_t>& pids) const {
    std::lock_guard lock(follow_mu_);
    // A process is kept until it ends, also through calls that do not ask
    // about it: the tick asks about the registry's processes and then about
    // the table's, and letting go of one set at the other's call would read
    // every session's process again on every tick. What is kept is bounded by
    // the Claude Code processes running.
    if (pids.empty()) return std::map<std::uint32_t, ClaudeProcess>{};
    // Those that ended since the last look.
    (void)drop_ended(followed_, [](const Followed& f) { return f.fd; });
    std::map<std::uint32_t, ClaudeProcess> out;
    bool missing = false;
    for (const std::uint32_t pid : pids) {
        if (auto it = followed_.find(pid); it != followed_.end()) {
            out.emplace(pid, it->second.seen);
            continue;
        }
        auto e = info(pid);
        if (!e) {
            missing = true;
            continue;
        }
        if (!is_claude_code(*e)) continue;
        const ClaudeProcess seen{e->created_at, e->exe};
        const int fd = open_pidfd(pid);
        if (fd < 0) {
            // No pidfd here: the process is read again next time.
            out.emplace(pid, seen);
            continue;
        }
        // The id may have gone to another process between the read and the
        // open: the descriptor follows whichever holds it now.
        auto again = read_stat(pid);
        if (!again || gone_state(again->state) || again->start != e->created_at) {
            ::close(fd);
            continue;
        }
        followed_.emplace(pid, Followed{fd, seen});
        out.emplace(pid, seen);
    }
    // A process that cannot be read says nothing when no process can be.
    if (missing && ::access("/proc/self/stat", R_OK) != 0)
        return err(std::string("could not list processes: ") + std::strerror(errno));
    return out;
}

std::set<ProcessMark> LinuxProcessControl::ended_among(const std::set<ProcessMark>& processes) const {
    std::lock_guard lock(marks_mu_);
    for (auto it = marks_.begin(); it != marks_.end();) {
        if (processes.contains(it->first)) {
            ++it;
            continue;
        }
        ::close(it->second);
        it = marks_.erase(it);
    }
    auto ended = drop_ended(marks_, [](int fd) { return fd; });
    std::set<ProcessMark> out(ended.begin(), ended.end());
    auto runs = [](const ProcessMark& p) {
        auto st = valid_pid(p.pid) ? read_stat(p.pid) : std::nullopt;
        return st && !gone_state(st->state) && st->start == p.created_at;
    };
    for (const auto& p : processes) {
        if (marks_.contains(p) || out.contains(p)) continue;
        if (!runs(p)) {
            out.insert(p);
            continue;
        }
        const int fd = open_pidfd(p.pid);
        if (fd < 0) continue;  // no pidfd here: the process is read again next time
        // The id may have gone to another process between the read and the
        // open: the descriptor follows whichever holds it now.
        if (!runs(p)) {
            ::close(fd);
            out.insert(p);
            continue;
        }
        marks_.emplace(p, fd);
    }
    return out;
}

Result<std::vector<ProcessEntry>> LinuxProcessControl::list() const {
    DIR* dir = ::opendir("/proc");
    if (!dir) return err(std::string("could not list processes: ") + std::strerror(errno));
    std::vector<ProcessEntry> out;
    while (dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        if (*n < '1' || *n > '9') continue;
        char* end = nullptr;
        unsigned long v = std::strtoul(n, &end, 10);
        if (*end != '\0' || v > UINT32_MAX) continue;
        auto pid = static_cast<std::uint32_t>(v);
        auto st = read_stat(pid);  // the process may end between readdir and here
        if (!st || gone_state(st->state)) continue;
        out.push_back(entry_of(pid, std::move(*st)));
    }
    ::closedir(dir);
    return out;
}

std::optional<std::uint64_t> LinuxProcessControl::created_at_now() const {
    // A process's start in /proc is the boot-time clock in ticks, rounded down.
    timespec ts{};
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0 || hz > 1'000'000'000 || ::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(ts.tv_sec) * static_cast<std::uint64_t>(hz) +
           static_cast<std::uint64_t>(ts.tv_nsec) / (1'000'000'000ull / static_cast<std::uint64_t>(hz));
}

std::optional<ProcessEntry> LinuxProcessControl::info(std::uint32_t pid) const {
    if (!valid_pid(pid)) return std::nullopt;
    auto st = read_stat(pid);
    if (!st || gone_state(st->state)) return std::nullopt;
    return entry_of(pid, std::move(*st));
}

bool LinuxProcessControl::has_exited(std::uint32_t pid) const {
    if (!valid_pid(pid)) return true;
    auto st = read_stat(pid);
    return !st || gone_state(st->state);
}

bool LinuxProcessControl::terminate(std::uint32_t pid, std::uint32_t /*exit_code*/) {
    // 0 would signal our own process group and a value past INT_MAX would wrap
    // to -1, which means every process we may signal.
    if (!valid_pid(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

ProcessControl& process_control() {
    static LinuxProcessControl control;
    return control;
}

}  // namespace tallyhand::platform
