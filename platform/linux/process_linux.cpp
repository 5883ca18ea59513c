#include "platform/linux/process_linux.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace tallyhand::platform {
namespace {

struct StatLine {
    std::string comm;
    char state = '?';
    std::uint32_t ppid = 0;
    std::uint32_t tpgid = 0;  // 0: no controlling terminal
    std::uint32_t tty = 0;    // 0: no controlling terminal
    std::uint64_t start = 0;  // clock ticks after boot
};

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session tty_nr tpgid ...",
// with the start time as the 22nd field. The name may itself hold spaces and
// parentheses, so it runs to the last ')'.
std::optional<StatLine> read_stat(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    StatLine s;
    s.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    long long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    if (!(rest >> s.state >> ppid) || ppid < 0 || ppid > UINT32_MAX) return std::nullopt;
    s.ppid = static_cast<std::uint32_t>(ppid);
    // -1 when the process has no controlling terminal.
    if (!(rest >> pgrp >> session >> tty >> tpgid)) return s;
    if (tpgid > 0 && tpgid <= UINT32_MAX) s.tpgid = static_cast<std::uint32_t>(tpgid);
    if (tty > 0 && tty <= UINT32_MAX) s.tty = static_cast<std::uint32_t>(tty);
    // flags, minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime,
    // priority, nice, num_threads, itrealvalue, then starttime.
    std::string skipped;
    for (int i = 0; i < 13; ++i)
        if (!(rest >> skipped)) return s;
    unsigned long long start = 0;
    if (rest >> start) s.start = start;
    return s;
}

bool gone_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The executable's full path where we may read it (not for other users'
// processes): empty otherwise.
std::string exe_path(std::uint32_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

// The executable's file name where we may read it; the kernel's 15-byte task
// name otherwise.
std::string image_name(const std::string& exe, const std::string& comm) {
    std::string name(core::file_name_of(core::without_deleted_mark(exe)));
    return name.empty() ? comm : name;
}

ProcessEntry entry_of(std::uint32_t pid, StatLine st) {
    std::string exe = exe_path(pid);
    std::string name = image_name(exe, st.comm);
    return {std::move(name), pid, st.ppid, st.tpgid, st.start, st.tty, std::move(st.comm), std::move(exe)};
}

bool valid_pid(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

}  // namespace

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
