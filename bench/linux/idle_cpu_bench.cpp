// The whole program's CPU while it sits idle, in the worlds people have: the
// real program (the front, which becomes the desktop program) with live
// sessions that each have a transcript, nothing happening, for
// TALLYHAND_BENCH_IDLE_S seconds (60 by default) in each world:
//
//   tmux      50 sessions, each Claude Code in a window of its own of a
//             private tmux server that has a person's client attached
//   working   the same, with 5 of the 50 sessions working (a prompt sent,
//             no turn ended): what is in front matters when one finishes
//   terminal  50 sessions, each Claude Code in a terminal of its own outside
//             tmux (a pseudo-terminal whose other end a program of its own
//             holds), the tmux server running beside them
//   none      50 sessions, each Claude Code without a terminal (as `claude
//             -p` from a script or the Agent SDK runs it), tmux beside them
//   one       1,000 sessions on one Claude Code process without a terminal
//   folders50, folders300
//             50 and 300 sessions, each Claude Code without a terminal and
//             in a project folder of its own (so each transcript is in a
//             folder of its own)
//
// TALLYHAND_BENCH_WORLDS picks some of them ("tmux,none"). Counted: the
// program's own threads, every child it waited for and the children still
// running; the tmux server's own CPU is printed beside it. After the CPU
// window, a second window counts the program's system calls per second with
// `strace -c` attached to every thread (not during the first: tracing slows
// every call it counts), with the calls that make up most of them. It lasts
// one whole period of the window watch's walk over the sessions' consoles
// (each is looked for again once its last lookup is three minutes old), 184
// s: a shorter window meets that walk or misses it, and counts 35 or 5 calls
// a second for the same program. Each world prints the program's inotify instances and threads, and its
// target: at most 0.1 % of a core and 20 system calls a second (0.3 % for the
// 1,000 sessions; none for the working world, which is not at rest); the
// folder worlds also at most 4 inotify instances, and the same number of
// threads with 300 sessions as with 50 (the person's instances are shared by
// every program they run, 128 by default). At the end it prints what one
// `tmux list-clients` run costs, the price of one look at what is in front
// (taken each second only while a page shows the focus). With
// TALLYHAND_BENCH_TRACE set to a file, every call is written there with its
// thread and time instead of counted.
//
//   build/release/bench/idle_cpu_bench [path of the tallyhand program]
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/window_watch.hpp"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// One whole period of the console walk: its age limit and one pass of the
// window watch, which finds the lookups past it.
constexpr int kCallsWindowS =
    static_cast<int>((tallyhand::app::kConsoleCacheLifeMs + tallyhand::app::kWindowWatchPeriodMs) / 1000 + 1);

double ticks_to_s(long long ticks) { return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

struct ProcStat {
    long long ppid = 0, utime = 0, stime = 0, cutime = 0, cstime = 0;
    bool ok = false;
};

ProcStat proc_stat_at(const fs::path& stat_file) {
    ProcStat st;
    std::ifstream in(stat_file);
    std::string line;
    if (!std::getline(in, line)) return st;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return st;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // Fields from the state on: state(0) ppid(1) … utime(11) stime(12) cutime(13) cstime(14).
    if (f.size() < 15) return st;
    st.ppid = std::stoll(f[1]);
    st.utime = std::stoll(f[11]);
    st.stime = std::stoll(f[12]);
    st.cutime = std::stoll(f[13]);
    st.cstime = std::stoll(f[14]);
    st.ok = true;
    return st;
}

ProcStat proc_stat(long pid) { return proc_stat_at("/proc/" + std::to_string(pid) + "/stat"); }

// The program's own threads, the children it reaped, and its living
// descendants, in seconds.
struct Cpu {
    double own = 0, reaped = 0, living = 0;
    double total() const { return own + reaped + living; }
    Cpu operator-(const Cpu& o) const { return {own - o.own, reaped - o.reaped, living - o.living}; }
};

Cpu program_cpu(long pid) {
    Cpu cpu;
    std::vector<long> todo{pid};
    while (!todo.empty()) {
        const long p = todo.back();
        todo.pop_back();
        const auto st = proc_stat(p);
        if (!st.ok) continue;
        (p == pid ? cpu.own : cpu.living) += ticks_to_s(st.utime + st.stime);
        cpu.reaped += ticks_to_s(st.cutime + st.cstime);
        for (const auto& e : fs::directory_iterator("/proc")) {
            const auto name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const long child = std::stol(name);
            if (proc_stat(child).ppid == p) todo.push_back(child);
        }
    }
    return cpu;
}

// Each thread of the program by its name, in seconds, so a figure over the
// target says which part of the program spends it.
std::vector<std::pair<std::string, double>> thread_cpu(long pid) {
    std::vector<std::pair<std::string, double>> threads;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const auto st = proc_stat_at(e.path() / "stat");
        std::string name = line.substr(open + 1, close - open - 1) + " " + e.path().filename().string();
        threads.emplace_back(std::move(name), ticks_to_s(st.utime + st.stime));
    }
    return threads;
}

// The inotify instances a process holds, and its threads.
int inotify_instances(long pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(e.path(), link_ec).string() == "anon_inode:inotify") ++n;
    }
    return n;
}

int thread_count(long pid) {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

double process_cpu(long pid) {
    const auto st = proc_stat(pid);
    return ticks_to_s(st.utime + st.stime);
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Runs a program with arguments and an environment; its standard output.
std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> a, e;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string find_tmux() {
    for (const char* p : {"/usr/local/bin/tmux", "/usr/bin/tmux", "/bin/tmux"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

// The temporary world; everything in it is stopped and removed when it goes,
// also when the bench ends early.
struct World {
    fs::path root;
    std::string tmux;
    std::vector<std::string> env;
    pid_t program = -1;
    std::vector<pid_t> others;  // stand-in Claude Codes and terminal programs

    World() {
        char tmpl[] = "/tmp/th-idle-XXXXXX";
        root = ::mkdtemp(tmpl);
        for (const char* d : {"t", "data/spool", "claude/projects/-home", "home", "bin", "xdg-data", "xdg-config"})
            fs::create_directories(root / d);
        ::chmod((root / "t").c_str(), 0700);
        tmux = find_tmux();
        const char* path = std::getenv("PATH");
        env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
               "HOME=" + (root / "home").string(),
               "TMUX_TMPDIR=" + (root / "t").string(),
               "TALLYHAND_DATA_DIR=" + (root / "data").string(),
               "TALLYHAND_CLAUDE_DIR=" + (root / "claude").string(),
               "XDG_DATA_HOME=" + (root / "xdg-data").string(),
               "XDG_CONFIG_HOME=" + (root / "xdg-config").string(),
               "ASAN_OPTIONS=detect_leaks=0",
               "LANG=C.UTF-8"};
    }
    ~World() {
        if (program > 0) {
            ::kill(program, SIGTERM);
            int status = 0;
            for (int i = 0; i < 300 && ::waitpid(program, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(program, SIGKILL);
            ::waitpid(program, &status, 0);
        }
        for (const pid_t p : others) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);  // at once for those that are not our children
        }
        if (!tmux.empty()) {
            run({tmux, "-L", "outer", "kill-server"}, env);
            run({tmux, "kill-server"}, env);
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string tm(std::vector<std::string> args) {
        args.insert(args.begin(), {tmux, "-f", "/dev/null"});
        return run(args, env);
    }
};

double per_list_clients_ms(World& w, int runs) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    for (int i = 0; i < runs; ++i) w.tm({"list-clients", "-F", "#{client_activity}\t#{client_tty}\t#{pane_pid}"});
    ::getrusage(RUSAGE_CHILDREN, &after);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    const double cpu = s(after.ru_utime) - s(before.ru_utime) + s(after.ru_stime) - s(before.ru_stime);
    return 1000.0 * cpu / runs;
}

std::string find_strace() {
    for (const char* p : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

// The program's system calls per second over `seconds`, counted by strace on
// every thread it has (new threads followed), and the commonest calls.
double print_syscalls(World& w, int seconds) {
    const std::string strace = find_strace();
    if (strace.empty()) {
        std::printf("  system calls: strace is not installed\n");
        return -1;
    }
    const fs::path report = w.root / "strace.txt";
    std::vector<std::string> args{strace, "-f", "-c", "-S", "calls", "-o", report.string()};
    // Every call with its thread and time instead, to find who makes them.
    const char* full = std::getenv("TALLYHAND_BENCH_TRACE");
    if (full && *full) args = {strace, "-f", "-tt", "-o", full};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(w.program) + "/task", ec)) {
        args.push_back("-p");
        args.push_back(e.path().filename().string());
    }
    const pid_t tracer = ::fork();
    if (tracer == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> a;
        for (const auto& s : args) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    const auto t0 = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ::kill(tracer, SIGINT);
    int status = 0;
    ::waitpid(tracer, &status, 0);
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    std::ifstream in(report);
    std::vector<std::string> rows;
    long long total = -1;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::vector<std::string> cols;
        for (std::string c; f >> c;) cols.push_back(c);
        if (cols.size() >= 5 && cols.back() == "total")
            total = std::atoll(cols[3].c_str());
        else if (cols.size() >= 5 && std::isdigit(static_cast<unsigned char>(cols[0][0])))
            rows.push_back(line);
    }
    if (full && *full) {
        std::printf("  system calls: every one written to %s\n", full);
        return -1;
    }
    if (total < 0) {
        std::printf("  system calls: strace gave no count (may it attach? see ptrace_scope)\n");
        return -1;
    }
    std::printf("  system calls, %.0f s traced: %lld = %.1f a second; the commonest:\n", wall, total,
                static_cast<double>(total) / wall);
    for (std::size_t i = 0; i < rows.size() && i < 8; ++i) std::printf("    %s\n", rows[i].c_str());
    return static_cast<double>(total) / wall;
}

// A stand-in Claude Code: `sleep` under the name `claude`.
std::string standin(World& w) {
    const fs::path claude = w.root / "bin" / "claude";
    if (!fs::exists(claude)) fs::create_symlink("/bin/sleep", claude);
    return claude.string();
}

// A Claude Code without a terminal: a session of its own, nothing open but
// /dev/null, as a script or the Agent SDK starts `claude -p`.
pid_t start_detached(World& w) {
    const std::string claude = standin(w);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::execl(claude.c_str(), claude.c_str(), "100000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    w.others.push_back(pid);
    return pid;
}

// A Claude Code in a terminal of its own: a terminal program (here a process
// that holds the pseudo-terminal's other end and sleeps) whose child runs on
// the terminal as its controlling terminal. The Claude Code's process id.
pid_t start_in_terminal(World& w) {
    const std::string claude = standin(w);
    int ids[2];
    if (::pipe2(ids, O_CLOEXEC) != 0) return -1;
    const pid_t program = ::fork();
    if (program == 0) {
        ::close(ids[0]);
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(127);
        const std::string name = ::ptsname(master);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            const int tty = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
            ::ioctl(tty, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
            ::close(master);
            ::close(ids[1]);
            ::execl(claude.c_str(), claude.c_str(), "100000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        (void)!::write(ids[1], &child, sizeof child);
        ::close(ids[1]);
        // The terminal program keeps the other end open for as long as it runs.
        ::execl("/bin/sleep", "sleep", "100000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ids[1]);
    pid_t child = -1;
    if (::read(ids[0], &child, sizeof child) != sizeof child) child = -1;
    ::close(ids[0]);
    w.others.push_back(program);
    if (child > 0) w.others.push_back(child);
    return child;
}

struct WorldKind {
    std::string name;
    std::string says;
    int sessions;
    double target_cpu;         // % of one core
    bool own_folders = false;  // each session in a project folder of its own
};

// What a world measured, for the comparison at the end.
struct Measured {
    int instances = -1;
    int threads = -1;
};

// Runs one world from start to end and prints its figures.
int run_world(const WorldKind& kind, const std::string& program, int seconds, Measured& measured) {
    constexpr double kTargetCalls = 20;
    World w;
    if (w.tmux.empty()) {
        std::fprintf(stderr, "tmux is not installed\n");
        return 2;
    }
    const std::string claude = standin(w);
    // The person's tmux server, with their client attached from a pane of a
    // second server; in the tmux world every Claude Code gets a window of it.
    const std::string first_pane = w.tm({"new-session", "-d", "-s", "work", "-x", "120", "-y", "30", "-P", "-F",
                                         "#{pane_pid}", "--", claude, "100000"});
    const std::string server_pid = w.tm({"display-message", "-p", "#{pid}"});
    if (first_pane.empty() || server_pid.empty()) {
        std::fprintf(stderr, "could not start the private tmux server\n");
        return 1;
    }
    w.tm({"-L", "outer", "new-session", "-d", "-x", "120", "-y", "30", "--", "env", "-u", "TMUX", w.tmux, "attach",
          "-t", "work"});
    for (int i = 0; i < 100 && w.tm({"list-clients", "-F", "#{client_tty}"}).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<std::string> pids;
    const int processes = kind.name == "one" ? 1 : kind.sessions;
    for (int i = 0; i < processes; ++i) {
        if (kind.name == "tmux" || kind.name == "working") {
            pids.push_back(
                i == 0 ? first_pane
                       : w.tm({"new-window", "-d", "-t", "work:", "-P", "-F", "#{pane_pid}", "--", claude, "100000"}));
        } else if (kind.name == "terminal") {
            pids.push_back(std::to_string(start_in_terminal(w)));
        } else {
            pids.push_back(std::to_string(start_detached(w)));
        }
        if (pids.back().empty() || pids.back() == "-1") {
            std::fprintf(stderr, "could not start a stand-in Claude Code\n");
            return 1;
        }
    }

    // The person watches a pane that keeps printing, as a working session's does.
    if (kind.name == "working")
        w.tm({"new-window", "-t", "work:", "--", "/bin/sh", "-c", "while :; do echo working; sleep 0.1; done"});

    // Each session has a transcript of a finished turn.
    for (int i = 0; i < kind.sessions; ++i) {
        const std::string id = "5f0c2a7e-1b2d-4c3e-9f10-" + std::to_string(100000000000 + i);
        const std::string folder = kind.own_folders ? "p" + std::to_string(i) : std::string();
        const fs::path cwd = w.root / "home" / folder;
        const fs::path projects = w.root / "claude" / "projects" / (folder.empty() ? "-home" : "-home-" + folder);
        fs::create_directories(cwd);
        fs::create_directories(projects);
        const fs::path transcript = projects / (id + ".jsonl");
        std::ofstream(transcript)
            << R"({"type":"user","sessionId":")" << id
            << R"(","timestamp":"2026-01-05T10:00:00.000Z","message":{"role":"user","content":"Tidy the README"}})"
            << "\n"
            << R"({"type":"assistant","sessionId":")" << id
            << R"(","timestamp":"2026-01-05T10:00:04.000Z","message":{"id":"msg_)" << i
            << R"(","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Done."}],)"
            << R"("usage":{"input_tokens":12,"cache_creation_input_tokens":2048,"cache_read_input_tokens":0,)"
            << R"("output_tokens":40,"cache_creation":{"ephemeral_5m_input_tokens":2048}}}})"
            << "\n";
        std::ofstream(w.root / "data" / "spool" / ("s" + std::to_string(i) + ".json"))
            << R"({"v":1,"extra":{"claudePid":)" << pids[static_cast<std::size_t>(i) % pids.size()]
            << R"(},"payload":{"hook_event_name":"SessionStart","source":"startup","session_id":")" << id
            << R"(","transcript_path":")" << transcript.string() << R"(","cwd":")" << cwd.string() << "\"}}\n";
        if (kind.name == "working" && i < 5)
            std::ofstream(w.root / "data" / "spool" / ("t" + std::to_string(i) + ".json"))
                << R"({"v":1,"extra":{"claudePid":)" << pids[static_cast<std::size_t>(i) % pids.size()]
                << R"(},"payload":{"hook_event_name":"UserPromptSubmit","prompt":"Go on","session_id":")" << id
                << R"(","transcript_path":")" << transcript.string() << R"(","cwd":")" << cwd.string() << "\"}}\n";
    }

    const fs::path out = w.root / "program.out";
    w.program = ::fork();
    if (w.program == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> a{const_cast<char*>(program.c_str()), nullptr}, e;
        for (const auto& s : w.env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    auto started = [&] {
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        return s.str().find("Tallyhand is running") != std::string::npos;
    };
    const auto t_start = Steady::now();
    while (!started()) {
        if (Steady::now() - t_start > std::chrono::seconds(120)) {
            std::fprintf(stderr, "the program did not start\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Past start-up: the spool taken in, the first passes of every watch,
    // and the open-sessions snapshot's first pass after start (at 30 s),
    // which writes the titles the first ticks found.
    std::this_thread::sleep_for(std::chrono::seconds(35));
    const std::string load_before = loadavg();
    const Cpu cpu0 = program_cpu(w.program);
    const auto threads0 = thread_cpu(w.program);
    const double server0 = process_cpu(std::stol(server_pid));
    const auto t0 = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Cpu used = program_cpu(w.program) - cpu0;
    const auto threads1 = thread_cpu(w.program);
    const double cpu = used.total();
    const double server = process_cpu(std::stol(server_pid)) - server0;
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    const std::string spool_left =
        std::to_string(std::distance(fs::directory_iterator(w.root / "data" / "spool"), fs::directory_iterator()));
    std::printf("%s, %s, %.0f s (load %s -> %s; %s spool files left)\n", kind.target_cpu > 0 ? "idle" : "at work",
                kind.says.c_str(), wall, load_before.c_str(), loadavg().c_str(), spool_left.c_str());
    const double percent = 100.0 * cpu / wall;
    std::printf("  whole program, children included: %.3f s CPU = %.3f %% of one core\n", cpu, percent);
    std::printf("    its own threads %.3f s, children it waited for %.3f s, children still running %.3f s\n", used.own,
                used.reaped, used.living);
    for (const auto& [name, after] : threads1) {
        double before = 0;
        for (const auto& [n, b] : threads0)
            if (n == name) before = b;
        if (after - before > 0) std::printf("      thread %-24s %.3f s\n", name.c_str(), after - before);
    }
    std::printf("  tmux server meanwhile:            %.3f s CPU = %.3f %% of one core\n", server,
                100.0 * server / wall);
    measured.instances = inotify_instances(w.program);
    measured.threads = thread_count(w.program);
    std::printf("  inotify instances: %d; threads: %d\n", measured.instances, measured.threads);
    const double calls = print_syscalls(w, kCallsWindowS);
    constexpr int kTargetInstances = 4;
    bool met = percent <= kind.target_cpu && calls >= 0 && calls <= kTargetCalls;
    if (kind.target_cpu <= 0) {
        // Sessions at work are not the program at rest: printed beside the
        // idle worlds to show what a working session adds, with no target.
        std::printf("  (not idle: no target; compare with the tmux world)\n\n");
    } else if (kind.own_folders) {
        met = met && measured.instances <= kTargetInstances;
        std::printf(
            "  target: at most %.1f %% of one core, %.0f system calls a second and %d inotify instances: %s\n\n",
            kind.target_cpu, kTargetCalls, kTargetInstances, met ? "met" : "MISSED");
    } else {
        std::printf("  target: at most %.1f %% of one core and %.0f system calls a second: %s\n\n", kind.target_cpu,
                    kTargetCalls, met ? "met" : "MISSED");
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TALLYHAND_EXE
    std::string program = TALLYHAND_EXE;
#else
    std::string program;
#endif
    if (argc > 1) program = argv[1];
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "usage: idle_cpu_bench <path of the tallyhand program>\n");
        return 2;
    }
    const char* idle_s = std::getenv("TALLYHAND_BENCH_IDLE_S");
    const int seconds = idle_s && std::atoi(idle_s) > 0 ? std::atoi(idle_s) : 60;
    const char* picked = std::getenv("TALLYHAND_BENCH_WORLDS");
    const std::string worlds =
        picked && *picked ? std::string(",") + picked + "," : ",tmux,working,terminal,none,one,folders50,folders300,";

    const WorldKind kinds[] = {
        {"tmux", "50 sessions, each Claude Code in a tmux window of its own, a client attached", 50, 0.1},
        {"working", "50 sessions in tmux windows, a client attached, 5 of them working", 50, 0},
        {"terminal", "50 sessions, each Claude Code in a terminal of its own outside tmux", 50, 0.1},
        {"none", "50 sessions, each Claude Code without a terminal", 50, 0.1},
        {"one", "1,000 sessions on one Claude Code process without a terminal", 1000, 0.3},
        {"folders50", "50 sessions without a terminal, each in a project folder of its own", 50, 0.1, true},
        {"folders300", "300 sessions without a terminal, each in a project folder of its own", 300, 0.1, true},
    };
    Measured folders50, folders300;
    for (const auto& kind : kinds) {
        if (worlds.find("," + kind.name + ",") == std::string::npos) continue;
        Measured measured;
        if (const int rc = run_world(kind, program, seconds, measured); rc != 0) return rc;
        if (kind.name == "folders50") folders50 = measured;
        if (kind.name == "folders300") folders300 = measured;
    }
    if (folders50.threads >= 0 && folders300.threads >= 0)
        std::printf("threads with 50 and with 300 sessions in folders of their own: %d and %d: %s\n\n",
                    folders50.threads, folders300.threads,
                    folders50.threads == folders300.threads ? "independent of the sessions (met)" : "MISSED");
    World w;
    if (w.tmux.empty()) return 0;
    w.tm({"new-session", "-d", "-s", "work", "-x", "120", "-y", "30", "--", standin(w), "100000"});
    const double per_run = per_list_clients_ms(w, 50);
    std::printf("one `tmux list-clients` run: %.2f ms CPU, so once a second = %.3f %% of one core\n", per_run,
                per_run / 10.0);
    return 0;
}
