#pragma once
// The real program as the end-to-end tests run it: started on the test's own
// folders with its output in a file, its printed address read from that
// output, and stopped by its process id when the test is done.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/hooks_config.hpp"  // sh_quote
#include "tests/e2e/claude_run.hpp"
#include "tests/e2e/page_client.hpp"

namespace tallyhand::test {

// Variables for a run, added to (or replacing) the test's own environment.
using ProgramEnv = std::vector<std::pair<std::string, std::string>>;

// What every run needs: its data folder, the desktop entries its link-scheme
// registration writes kept under `root`, and no leak report at the end (a
// run is stopped from outside, mid-work).
inline ProgramEnv program_env(const std::filesystem::path& root, const std::filesystem::path& data) {
    return {{"TALLYHAND_DATA_DIR", data.string()},
            {"XDG_DATA_HOME", (root / "xdg-data").string()},
            {"XDG_CONFIG_HOME", (root / "xdg-config").string()},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// The shell words that run the program with `env` and `args`: "env A=1 …
// /path/to/tallyhand 'arg' …".
inline std::string program_command(const ProgramEnv& env, const std::vector<std::string>& args = {}) {
    std::string cmd = "env";
    for (const auto& [k, v] : env) cmd += " " + k + "=" + core::sh_quote(v);
    cmd += " " + core::sh_quote(TALLYHAND_EXE);
    for (const auto& a : args) cmd += " " + core::sh_quote(a);
    return cmd;
}

// The log the program writes in its data folder `data`.
inline std::string program_log(const std::filesystem::path& data) { return slurp(data / "logs" / "tallyhand.log"); }

// Whether `text` appears in that log within `limit`: the log is written by a
// thread of its own, a moment after the event it tells of.
inline bool program_logged(const std::filesystem::path& data, const std::string& text,
                           std::chrono::milliseconds limit = kPatience) {
    return eventually([&] { return program_log(data).find(text) != std::string::npos; }, limit);
}

// A debug build under the sanitizers on a loaded two-core machine is slow to
// get going.
inline constexpr std::chrono::seconds kProgramStartLimit{120};

// One run of the program with `env` (program_env and more) and `args`, its
// standard output and error in `out`; stopped with SIGTERM and waited for when
// this goes.
class ProgramRun {
public:
    ProgramRun(std::filesystem::path out, const ProgramEnv& env, const std::vector<std::string>& args = {})
        : out_(std::move(out)) {
        // Built before the fork: the child only runs the shell.
        const std::string cmd = "exec " + program_command(env, args) + " > " + core::sh_quote(out_.string()) + " 2>&1";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~ProgramRun() { stop(); }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // True once it says it is running.
    bool started(std::chrono::seconds limit = kProgramStartLimit) const {
        return pid_ > 0 &&
               eventually([&] { return output().find("Tallyhand is running") != std::string::npos; }, limit);
    }
    // The address it printed, waited for.
    std::optional<std::string> address(std::chrono::seconds limit = kProgramStartLimit) const {
        std::optional<std::string> found;
        if (pid_ > 0) eventually([&] { return (found = printed_address(output())).has_value(); }, limit);
        return found;
    }
    // The connection of the window `label`, reached from the printed address
    // as a person would (null when there is none).
    std::unique_ptr<PageClient> window(const std::string& label) const {
        auto at = address();
        return at ? PageClient::open(*at, label) : nullptr;
    }
    std::unique_ptr<PageClient> popup() const { return window("popup"); }
    std::string output() const { return slurp(out_); }
    pid_t pid() const { return pid_; }

    // Waits for it to end on its own: its exit code, or none when it is still
    // running at the limit (or ended by a signal).
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        if (pid_ <= 0) return std::nullopt;
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return std::nullopt;
        pid_ = 0;
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }

    // Ends it through its quit path and waits for it; one that is still
    // there after 30 s fails the test with its output and is killed, so a
    // stall on the way out cannot hold the test run.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(30))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ADD_FAILURE() << "the program did not end within 30 s of SIGTERM; its output:\n" << output();
        }
        pid_ = 0;
    }

private:
    std::filesystem::path out_;
    pid_t pid_ = 0;
};

}  // namespace tallyhand::test
