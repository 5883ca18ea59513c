#pragma once
// A tmux server of the test's own (`tmux -L <socket> -f /dev/null`), killed
// with everything in it when the fixture goes; an optional attached client
// (a second private server whose pane runs `tmux attach`); and a stand-in
// `claude` that writes its folder and arguments to a file named by its
// process id, then reads its terminal like `cat`.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/folder_watch_linux.hpp"
#include "platform/linux/launch_linux.hpp"
#include "platform/linux/terminal_linux.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::test {

class TmuxFixture {
public:
    TmuxFixture() {
        static std::atomic<int> counter{0};
        socket_ = "tallyhand-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        auto tmux = platform::find_program("tmux", "/usr/local/bin:/usr/bin:/bin");
        if (tmux) tmux_ = *tmux;
        bin_ = dir_ / "bin";
        records_ = dir_ / "records";
        std::filesystem::create_directories(bin_);
        std::filesystem::create_directories(records_);
        const auto claude = bin_ / "claude";
        {
            std::ofstream out(claude);
            out << "#!/bin/sh\n"
                << "{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" << records_.string()
                << "'/$$.tmp && mv '" << records_.string() << "'/$$.tmp '" << records_.string() << "'/$$\n"
                << "exec cat\n";
        }
        std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
    }
    ~TmuxFixture() {
        if (outer_) (void)tmux({"-L", *outer_, "kill-server"}, false);
        (void)run({"kill-server"});
    }
    TmuxFixture(const TmuxFixture&) = delete;
    TmuxFixture& operator=(const TmuxFixture&) = delete;

    bool available() const { return !tmux_.empty(); }
    // Where the tmux client finds this server (it inherits our TMUX_TMPDIR).
    std::filesystem::path socket_path() const {
        return platform::tmux_socket_path({"-L", socket_}, Environment::from_process(),
                                          static_cast<std::uint32_t>(::getuid()));
    }
    const std::string& socket() const { return socket_; }
    // Whether a server accepts connections on the socket: a killed server
    // stops listening a moment after `kill-server` returns, and leaves its
    // socket file behind.
    bool listening() const {
        const auto path = socket_path().native();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return false;
        std::copy(path.begin(), path.end(), addr.sun_path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path claude() const { return bin_ / "claude"; }

    // Options for a host on this server, with the stand-in claude.
    platform::TmuxOptions options() const {
        auto o = platform::tmux_options_from_path("/usr/local/bin:/usr/bin:/bin");
        o.claude = claude();
        o.server_args = {"-L", socket_, "-f", "/dev/null"};
        o.env_remove = {"TMUX", "TMUX_PANE"};
        o.socket = socket_path();
        // The tests move the focus with tmux commands of their own, which a
        // host learns of only by asking.
        o.front_recheck = std::chrono::milliseconds(0);
        // A watcher of the fixture's own: the program's lives as long as the
        // process, and the watcher's own tests count its threads.
        o.watcher = &watcher_;
        return o;
    }

    // `tmux -L <socket> …`; standard output, or none when it failed.
    std::optional<std::string> run(std::vector<std::string> args) const {
        std::vector<std::string> all{"-L", socket_, "-f", "/dev/null"};
        all.insert(all.end(), args.begin(), args.end());
        return tmux(all, true);
    }
    std::string line(std::vector<std::string> args) const {
        auto out = run(std::move(args)).value_or("");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // A new tmux session whose one pane runs `command`; its pane id.
    std::string new_session(const std::string& name, const std::vector<std::string>& command) {
        std::vector<std::string> args{"new-session", "-d", "-s", name, "-x",         "160",
                                      "-y",          "40", "-P", "-F", "#{pane_id}", "--"};
        args.insert(args.end(), command.begin(), command.end());
        return line(args);
    }
    std::string new_window(const std::string& session, const std::vector<std::string>& command) {
        std::vector<std::string> args{"new-window", "-d", "-t", session + ":", "-P", "-F", "#{pane_id}", "--"};
        args.insert(args.end(), command.begin(), command.end());
        return line(args);
    }
    // The stand-in claude as the pane's own process; `as_child` puts a shell
    // between the pane and it.
    std::vector<std::string> standin(bool as_child = false) const {
        if (!as_child) return {"/bin/sh", claude().string()};
        return {"/bin/sh", "-c", "'" + claude().string() + "'; exec sleep 600"};
    }
    std::uint32_t pane_pid(const std::string& pane) const {
        return static_cast<std::uint32_t>(std::stoul(line({"display-message", "-p", "-t", pane, "#{pane_pid}"})));
    }
    // The stand-in claude started in `pane` (the pane's process or its child).
    std::optional<std::uint32_t> claude_pid_in(const std::string& pane) const {
        const auto root = pane_pid(pane);
        std::optional<std::uint32_t> found;
        eventually([&] {
            for (const auto& e : std::filesystem::directory_iterator(records_)) {
                if (e.path().extension() == ".tmp") continue;
                const auto pid = static_cast<std::uint32_t>(std::stoul(e.path().filename().string()));
                if (pid == root || parent_of(pid) == root) {
                    found = pid;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // What a stand-in wrote: its folder, then "[arg]" per argument.
    std::vector<std::string> record_of(std::uint32_t pid) const {
        std::vector<std::string> lines;
        std::ifstream in(records_ / std::to_string(pid));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::vector<std::uint32_t> recorded_pids() const {
        std::vector<std::uint32_t> out;
        for (const auto& e : std::filesystem::directory_iterator(records_)) {
            if (e.path().extension() != ".tmp")
                out.push_back(static_cast<std::uint32_t>(std::stoul(e.path().filename().string())));
        }
        return out;
    }

    // Attaches one client to `session` (from a pane of a second private
    // server, which gives it a terminal); true once tmux lists it.
    bool attach_client(const std::string& session) {
        outer_ = socket_ + "-outer";
        (void)tmux({"-L", *outer_, "-f", "/dev/null", "new-session",  "-d", "-x",    "160",    "-y", "40",
                    "--", "env",   "-u", "TMUX",      tmux_.string(), "-L", socket_, "attach", "-t", session},
                   true);
        return eventually([&] { return !client_tty().empty(); });
    }
    // The attached client's terminal and current pane (a control client,
    // which has no terminal, left out).
    std::string client_tty() const { return person_client("#{client_tty}"); }
    std::string client_name() const { return person_client("#{client_name}"); }
    std::string client_pane() const { return person_client("#{pane_id}"); }
    // How many control-mode clients are attached.
    int control_clients() const {
        auto out = run({"list-clients", "-F", "#{client_control_mode}"}).value_or("");
        return static_cast<int>(std::count(out.begin(), out.end(), '1'));
    }
    // A tmux command on the second server, which holds the client's terminal
    // (after `attach_client`); none when it failed.
    std::optional<std::string> run_outer(std::vector<std::string> args) const {
        if (!outer_) return std::nullopt;
        std::vector<std::string> all{"-L", *outer_, "-f", "/dev/null"};
        all.insert(all.end(), args.begin(), args.end());
        return tmux(all, true);
    }
    std::string capture(const std::string& pane) const { return line({"capture-pane", "-p", "-J", "-t", pane}); }

private:
    std::string person_client(const std::string& format) const {
        std::istringstream in(run({"list-clients", "-F", "#{client_control_mode}" + format}).value_or(""));
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l.front() == '0') return l.substr(1);
        }
        return {};
    }
    static std::uint32_t parent_of(std::uint32_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string s;
        std::getline(in, s);
        auto close = s.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(s.substr(close + 1));
        char state;
        std::uint32_t ppid = 0;
        rest >> state >> ppid;
        return ppid;
    }
    std::optional<std::string> tmux(const std::vector<std::string>& args, bool want_output) const {
        if (tmux_.empty()) return std::nullopt;
        platform::LaunchRequest job;
        job.program = tmux_.string();
        job.args = args;
        job.env_remove = {"TMUX", "TMUX_PANE"};
        job.time_limit = std::chrono::milliseconds(5000);
        auto out = launcher_.run(job);
        if (!out || !out->succeeded()) return std::nullopt;
        return want_output ? out->out : std::string();
    }

    mutable platform::InotifyFolderWatcher watcher_;
    TempDir dir_;
    std::filesystem::path tmux_, bin_, records_;
    std::string socket_;
    std::optional<std::string> outer_;
    mutable platform::LinuxLauncher launcher_;
};

}  // namespace tallyhand::test
