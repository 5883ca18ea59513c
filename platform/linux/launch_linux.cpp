/*
 * Starts other programs with `posix_spawn` and follows them until they end. Each way of starting
 * goes through `spawn`, which finds the program, builds its environment and wires its standard
 * streams for one of three modes. What differs is who waits afterwards: a reaper thread for
 * detached children, the poll loop in `run` for waited ones, and the `LinuxPipedChild` object for
 * piped ones. Opening something on the desktop is a detached start of xdg-open whose exit status
 * is turned into a message.
 */
#include "platform/linux/launch_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/common/log.hpp"
#include "core/common/thread.hpp"
#include "platform/log_target.hpp"

namespace tallyhand::platform {
namespace fs = std::filesystem;
namespace {

// Takes the code as an argument because `posix_spawn` returns its error instead of setting
// `errno`. Code 2 reads "No such file or directory (os error 2)".
std::string sys_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// `stat` follows symbolic links, so a link to a program counts. The regular-file test is needed
// because folders usually carry the execute bit too and would pass `access`.
bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Sole owner of a descriptor, with -1 for none; 0 is a valid descriptor. A move leaves -1 behind,
// so each descriptor is closed once, and the declared moves rule out copying.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // CLOEXEC on both ends: a spawn running at the same time on another thread
    // must not inherit them (it would hold our pipes open). The child's copy is
    // made by dup2, which clears the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return err("could not create a pipe: " + sys_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void ignore_sigpipe_once() {
    // Writing a child's input after it exited must fail with EPIPE, not end us.
    static std::once_flag once;
    // This holds for the whole process; `spawn` puts the default back in the child.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Our variables without those the job removes or sets, followed by the job's own. Dropping the
// overridden ones first avoids two entries for one name, of which a program might read either.
// With A=1 and B=2, removing A and setting B=3 leaves just B=3. A name both removed and set ends
// up set.
std::vector<std::string> build_env(const LaunchRequest& job, const Environment& ours) {
    std::vector<std::string> env;
    for (const auto& [name, value] : ours.vars()) {
        bool drop = false;
        for (const auto& r : job.env_remove) drop = drop || r == name;
        for (const auto& s : job.env_set) drop = drop || s.first == name;
        if (!drop) env.push_back(name + "=" + value);
    }
    for (const auto& [k, v] : job.env_set) env.push_back(k + "=" + v);
    return env;
}

// Our ends of the child's pipes. An `Fd` is empty where that stream was sent to /dev/null.
struct Spawned {
    pid_t pid = -1;
    Fd in, out, err;
};

// `detached` gets no pipes and a session of its own; `waited` gets the pipes the job asks for;
// `piped` has its input and output open to us and its error output discarded.
enum class Mode { detached, waited, piped };

// The system reads every word, path and variable up to its first NUL, so a
// word holding one would run with less than it says: such a job never runs.
bool holds_nul(const LaunchRequest& job) {
    const auto nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (nul(job.program) || (job.cwd && nul(job.cwd->native()))) return true;
    for (const auto& a : job.args)
        if (nul(a)) return true;
    // `env_remove` needs no check: its names are only compared with ours and don't reach the
    // child.
    for (const auto& [k, v] : job.env_set)
        if (nul(k) || nul(v)) return true;
    return false;
}

// Returns once the child is started, or an error if it could not be. The caller takes over the pid
// and has to see that it is reaped.
Result<Spawned> spawn(const LaunchRequest& job, Mode mode, const Environment& ours) {
    if (holds_nul(job)) return err(std::string("A word of the command holds a NUL character, so it was not run."));
    // The search uses our own PATH. A PATH in `env_set` changes what the child sees, not where its
    // program is looked for.
    auto program = find_program(job.program, ours.get("PATH").value_or(""));
    if (!program) return err(program.error());
    ignore_sigpipe_once();

    // `argv` and `envp` hold bare pointers into these strings, so each string list must be
    // complete before its pointers are taken and must stay unchanged until `posix_spawn` returns.
    std::vector<std::string> argv_s;
    argv_s.push_back(program->string());
    argv_s.insert(argv_s.end(), job.args.begin(), job.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = build_env(job, ours);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The file actions run in the child in the order they are added. The copies onto 0, 1 and 2
    // must therefore come before the step that closes everything from 3 up, or the pipe ends would
    // be gone before they were copied.
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // Frees both objects on every way out, including the early returns when a pipe can't be made.
    struct Cleanup {
        posix_spawn_file_actions_t* fa;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(fa);
            posix_spawnattr_destroy(attr);
        }
    } cleanup{&fa, &attr};

    Spawned s;
    Pipe in_p, out_p, err_p;
    const bool waited = mode == Mode::waited;
    const bool piped = mode == Mode::piped;
    // A waited job without `stdin_data` reads from /dev/null and so meets the end of input at
    // once, instead of sharing our own standard input.
    const bool feed = piped || (waited && job.stdin_data.has_value());
    if (feed) {
        auto p = make_pipe();
        if (!p) return err(p.error());
        in_p = std::move(*p);
        posix_spawn_file_actions_adddup2(&fa, in_p.read.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    // Capture applies to waited jobs only; for a detached one the capture settings have no effect
    // and the output goes to /dev/null.
    auto out_action = [&](bool capture, Pipe& p, int target) -> Result<void> {
        if (waited && capture) {
            auto np = make_pipe();
            if (!np) return err(np.error());
            p = std::move(*np);
            posix_spawn_file_actions_adddup2(&fa, p.write.get(), target);
        } else {
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
        }
        return {};
    };
    if (piped) {
        auto np = make_pipe();
        if (!np) return err(np.error());
        out_p = std::move(*np);
        posix_spawn_file_actions_adddup2(&fa, out_p.write.get(), 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    } else {
        if (auto r = out_action(job.capture_stdout, out_p, 1); !r) return err(r.error());
        if (auto r = out_action(job.capture_stderr, err_p, 2); !r) return err(r.error());
    }
    // Changes the folder in the child alone. The program's path is already absolute by now, so it
    // does not depend on this folder.
    if (job.cwd) posix_spawn_file_actions_addchdir_np(&fa, job.cwd->c_str());
    // The child gets its three standard streams and nothing else: a descriptor
    // some library opened without close-on-exec (a listener, a socket being
    // accepted on another thread) would otherwise live on in the child and in
    // whatever it starts, a browser holding our ports after we quit.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    // Default signal handling and an empty mask in the child, whatever we set up
    // for ourselves (ignored SIGPIPE would otherwise survive exec). Waited and
    // piped runs get a process group of their own so a time-out ends the whole
    // tree and a terminal's Ctrl+C does not reach them; detached ones a session
    // of their own so they outlive us cleanly.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    // The system does not let the handling of these two be changed, so they are kept out of the
    // set.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (waited || piped) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Zero makes the child's own pid the group's id, which is what lets `run` signal the whole
        // group through `-s.pid`.
        posix_spawnattr_setpgroup(&attr, 0);
    } else {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attr, flags);

    int rc = ::posix_spawn(&s.pid, argv[0], &fa, &attr, argv.data(), envp.data());
    if (rc != 0) return err("could not start " + job.program + ": " + sys_text(rc));
    // Only our ends are handed on. The child's ends close as the `Pipe` objects go out of scope;
    // if we kept a write end open, reading the child's output would never come to its end.
    s.in = std::move(in_p.write);
    s.out = std::move(out_p.read);
    s.err = std::move(err_p.read);
    return s;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Gives a descriptor that becomes readable when the process ends, so `run` can wait for the exit
// and the pipes in one `poll`. On -1 the `Fd` built from it is empty and `run` checks at short
// intervals instead.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// The child's pipes are non-blocking on our side, so a read or write never
// holds the calling thread longer than it asked for.
class LinuxPipedChild final : public PipedChild {
public:
    // Takes over the pid as well as the pipes: the destructor is what reaps the child, so nothing
    // else may wait for it.
    LinuxPipedChild(pid_t pid, Fd in, Fd out) : pid_(pid), in_(std::move(in)), out_(std::move(out)) {
        set_nonblocking(in_.get());
        set_nonblocking(out_.get());
    }
    ~LinuxPipedChild() override {
        in_.reset();
        out_.reset();
        // Most programs end once their input closes; the rest are killed.
        int status = 0;
        // Up to 20 checks with 10 ms between them, so a child that ends by itself gets about 200
        // ms. An error other than EINTR means there is no child left to wait for.
        for (int i = 0; i < 20; ++i) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) return;
            ::usleep(10'000);
        }
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

    // Sends all the bytes, in parts if the pipe is nearly full, and waits up to a second each time
    // for room. After the "does not take its input" error the pipe stays open and some of the
    // bytes may already have gone out, so sending the whole text again could repeat them. Other
    // errors close the input for good.
    Result<void> write(std::string_view bytes) override {
        if (!in_) return err(std::string("its input is closed"));
        while (!bytes.empty()) {
            const ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{in_.get(), POLLOUT, 0};
                if (::poll(&p, 1, 1000) > 0) continue;
                return err(std::string("it does not take its input"));
            }
            // Saved first, because the close inside `reset` may overwrite `errno`.
            const int e = errno;
            in_.reset();
            return err(sys_text(e));
        }
        return {};
    }

    // Waits up to `wait` for the first output, then takes all there is without waiting again. No
    // bytes with `ended` false means nothing came in time; `ended` can arrive together with the
    // last bytes, and later calls report it at once.
    PipedOutput read(std::chrono::milliseconds wait) override {
        PipedOutput got;
        if (!out_) {
            got.ended = true;
            return got;
        }
        pollfd p{out_.get(), POLLIN, 0};
        // A negative time would make `poll` wait without limit, so it is raised to zero.
        const int waited = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
        if (waited <= 0) return got;
        char buf[16384];
        while (true) {
            const ssize_t n = ::read(out_.get(), buf, sizeof buf);
            if (n > 0) {
                got.bytes.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            out_.reset();  // end of file or a read error
            got.ended = true;
            break;
        }
        return got;
    }

private:
    pid_t pid_;
    Fd in_, out_;
};

}  // namespace

// A name with a slash is taken as a path and must be absolute; a bare name is looked up in the
// folders of `path_value`, and the first match wins. For "/usr/bin::bin:/opt/x" only /usr/bin and
// /opt/x are searched.
Result<fs::path> find_program(std::string_view program, std::string_view path_value) {
    if (program.empty()) return err("No program was named to start.");
    if (program.find('\0') != std::string_view::npos) return err("The program name is not valid.");
    if (program.find('/') != std::string_view::npos) {
        fs::path p(program);
        if (!p.is_absolute()) return err("The program " + std::string(program) + " is not an absolute path.");
        if (!is_executable_file(p))
            return err("The program " + std::string(program) + " does not exist or cannot be run.");
        return p;
    }
    std::size_t start = 0;
    // For "/a:/b", of length 5, `start` goes 0, 3, 6 and the loop ends. With `<=`, an empty value
    // or a trailing colon gives one last empty entry, which is skipped.
    while (start <= path_value.size()) {
        auto end = path_value.find(':', start);
        if (end == std::string_view::npos) end = path_value.size();
        std::string_view dir = path_value.substr(start, end - start);
        // Empty and relative entries mean the working folder: never searched.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / program;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return err("The program " + std::string(program) + " was not found on the search path.");
}

LinuxLauncher::LinuxLauncher() : LinuxLauncher(Environment::from_process()) {}

LinuxLauncher::LinuxLauncher(Environment env) : env_(std::move(env)) {}

Result<std::uint32_t> LinuxLauncher::spawn_detached(const LaunchRequest& job) { return spawn_watched(job, {}); }

// Returns the pid as soon as the child runs. `ended` is called later on the reaper's thread with
// the raw `waitpid` status, so it must not rely on the caller's thread or on locals that are gone
// by then. It is not called if the reaper can't start or the wait fails.
Result<std::uint32_t> LinuxLauncher::spawn_watched(const LaunchRequest& job, std::function<void(int status)> ended) {
    auto s = spawn(job, Mode::detached, env_);
    if (!s) return err(s.error());
    pid_t pid = s->pid;
    // Nobody waits for a detached child, so a small thread reaps it; without one
    // every opened link would leave a zombie behind.
    auto reaper = spawn_named("tallyhand-reaper", [pid, ended = std::move(ended)] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return;
        }
        if (ended) ended(status);
    });
    if (reaper) {
        reaper->detach();
    } else {
        // The child is already running, so this is logged and the start still counts as a success.
        log::debug(kPlatformLog, "could not start a reaper for a detached child", {{"error", reaper.error()}});
    }
    return static_cast<std::uint32_t>(pid);
}

// Blocks until the child ends or its time is up. A non-zero exit code, a signal or a time-out is
// part of the result; an error means the child could not be started or waited for.
Result<RunOutput> LinuxLauncher::run(const LaunchRequest& job) {
    auto spawned = spawn(job, Mode::waited, env_);
    if (!spawned) return err(spawned.error());
    Spawned& s = *spawned;
    RunOutput result;

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (job.time_limit) deadline = Clock::now() + *job.time_limit;

    Fd pidfd(pidfd_open(s.pid));
    std::string_view input = job.stdin_data ? std::string_view(*job.stdin_data) : std::string_view{};
    if (s.in) {
        set_nonblocking(s.in.get());
        // With nothing to send, the input is closed at once so the child sees its end rather than
        // waiting for more.
        if (input.empty()) s.in.reset();
    }
    if (s.out) set_nonblocking(s.out.get());
    if (s.err) set_nonblocking(s.err.get());

    bool exited = false;
    int status = 0;
    auto try_reap = [&] {
        if (exited) return;
        pid_t r = ::waitpid(s.pid, &status, WNOHANG);
        if (r == s.pid) exited = true;
    };
    // Reads until the pipe is empty for now, which needs the non-blocking mode set above. Past the
    // limit it goes on reading and throws the bytes away, since a full pipe would stall the child.
    // With a limit of 10 and 8 bytes held, a read of 5 keeps 2 and sets `truncated`. The limit
    // counts for each stream separately.
    auto read_into = [&](Fd& fd, std::string& sink) {
        char buf[65536];
        while (true) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                std::size_t room = job.max_capture_bytes > sink.size() ? job.max_capture_bytes - sink.size() : 0;
                std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
                sink.append(buf, keep);
                if (keep < static_cast<std::size_t>(n)) result.truncated = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            fd.reset();  // end of file or a read error
            return;
        }
    };

    while (true) {
        // The exit is checked before the last read: once the child is known to have ended it can
        // write no more, so that read gets the rest of its output.
        try_reap();
        if (exited) {
            // Whatever the child wrote before it ended is already in the pipes;
            // take it, but do not wait for grandchildren that inherited them.
            if (s.out) read_into(s.out, result.out);
            if (s.err) read_into(s.err, result.err);
            break;
        }
        int timeout_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                // The negative pid reaches the whole group set up in `spawn`, and the second call
                // names the child itself. The blocking wait that follows is short, since SIGKILL
                // can't be caught, and it collects the status.
                result.timed_out = true;
                ::kill(-s.pid, SIGKILL);
                ::kill(s.pid, SIGKILL);
                while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
                }
                exited = true;
                if (s.out) read_into(s.out, result.out);
                if (s.err) read_into(s.err, result.err);
                break;
            }
            // The cap keeps a long limit within an `int`; waking early does no harm, as the loop
            // works out the remaining time again.
            timeout_ms = static_cast<int>(std::min<long long>(left, 60000));
        }
        if (!pidfd) timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);  // no pidfd: poll for the exit

        pollfd fds[4];
        nfds_t n = 0;
        // -1 marks a stream that is not in this round's set. Closed streams are left out, because
        // a closed pipe would report itself ready each time and keep the loop spinning.
        int i_in = -1, i_out = -1, i_err = -1;
        if (s.in) {
            i_in = static_cast<int>(n);
            fds[n++] = {s.in.get(), POLLOUT, 0};
        }
        if (s.out) {
            i_out = static_cast<int>(n);
            fds[n++] = {s.out.get(), POLLIN, 0};
        }
        if (s.err) {
            i_err = static_cast<int>(n);
            fds[n++] = {s.err.get(), POLLIN, 0};
        }
        // No index is kept for this one: it only has to wake the loop, and `try_reap` at the top
        // then collects the exit.
        if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
        int pr = ::poll(fds, n, timeout_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            return err("could not wait for " + job.program + ": " + sys_text(errno));
        }
        // Any event counts, not just room to write. If the child closed its input, the write fails
        // and the pipe is closed here; the reads below likewise meet the end of file after a
        // hang-up.
        if (i_in >= 0 && fds[i_in].revents) {
            ssize_t w = ::write(s.in.get(), input.data(), input.size());
            if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) s.in.reset();
        }
        if (i_out >= 0 && fds[i_out].revents) read_into(s.out, result.out);
        if (i_err >= 0 && fds[i_err].revents) read_into(s.err, result.err);
    }

    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

Result<std::unique_ptr<PipedChild>> LinuxLauncher::start_piped(const LaunchRequest& job) {
    auto s = spawn(job, Mode::piped, env_);
    if (!s) return err(s.error());
    return std::unique_ptr<PipedChild>(std::make_unique<LinuxPipedChild>(s->pid, std::move(s->in), std::move(s->out)));
}

// Turns a raw wait status into a sentence for the person. An exit with code 3 says that no program
// to open it with was found and ends in "(xdg-open ended with code 3)."
std::string opener_failure(int status) {
    if (WIFSIGNALED(status))
        return "The desktop's opener (xdg-open) was stopped by signal " + std::to_string(WTERMSIG(status)) + ".";
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // xdg-open's documented exit codes.
    const std::string why = code == 1   ? "It was given something it does not understand"
                            : code == 2 ? "What it was asked to open does not exist"
                            : code == 3 ? "No program to open it with was found on this computer"
                            : code == 4 ? "The program that should open it failed"
                                        : "It failed";
    return why + " (xdg-open ended with code " + std::to_string(code) + ").";
}

Result<void> LinuxLauncher::open_with_desktop(std::string_view target, OpenerEnded ended) {
    // The target travels as the opener's only argument; one that starts with a
    // dash would be read as an option instead.
    if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos)
        return err("That folder or link can't be opened.");
    LaunchRequest job;
    job.program = "xdg-open";
    job.args = {std::string(target)};
    std::function<void(int)> on_status;
    // An empty `ended` must leave `on_status` empty too: a wrapper around it would pass the test
    // in `spawn_watched` and then call a callback that isn't there.
    if (ended)
        on_status = [ended = std::move(ended)](int status) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                ended({});
            else
                ended(err(opener_failure(status)));
        };
    // The returned result covers only the start of xdg-open. Whether the target was opened is
    // known later and goes to `ended`, on the reaper's thread.
    auto pid = spawn_watched(job, std::move(on_status));
    if (!pid) return err(pid.error());
    return {};
}

Launcher& launcher() {
    // Built at the first call, which is when the process environment is read for it; the language
    // makes this first use sound across threads.
    static LinuxLauncher l;
    return l;
}

}  // namespace tallyhand::platform
