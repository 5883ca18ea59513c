#pragma once
// The real program beside the real Claude Code run interactively: a tmux
// server of the test's own (`tmux -L <socket> -f /dev/null`) whose panes run
// Claude Code against the stand-in model API, and a run of the program with
// the test's folders that watches that server (through TMUX, as a program
// started inside it would).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/hooks_config.hpp"  // sh_quote
#include "tests/e2e/claude_run.hpp"
#include "tests/e2e/page_client.hpp"
#include "tests/e2e/program.hpp"
#include "tests/e2e/tmux.hpp"

namespace tallyhand::test {

// A test's folders: Claude Code's, the program's data, a home and projects.
struct InteractiveFolders {
    explicit InteractiveFolders(const std::string& name)
        : root(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(root);
        for (const auto& d : {claude(), data(), home()}) std::filesystem::create_directories(d);
        std::filesystem::permissions(data(), std::filesystem::perms::owner_all);
        // Set up already: no first-run popup in front of the toasts.
        std::ofstream(data() / "settings.json") << R"({"onboardingDone": true})";
    }
    ~InteractiveFolders() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path claude() const { return root / "claude"; }
    std::filesystem::path data() const { return root / "data"; }
    std::filesystem::path home() const { return root / "home"; }
    // A project folder that Claude Code trusts without asking; the offer to make
    // auto mode the default counts as seen.
    std::filesystem::path project(const std::string& name) {
        const auto p = root / name;
        std::filesystem::create_directories(p);
        trusted_[p.string()] = {{"hasTrustDialogAccepted", true}};
        std::ofstream(claude() / ".claude.json", std::ios::trunc) << json::Value{
            {"hasCompletedOnboarding", true},
            {"hasSeenAutoDefaultNudge", true},
            {"projects", trusted_}}.dump();
        return p;
    }
    std::filesystem::path root;

private:
    json::Value trusted_ = json::Value::object();
};

// The environment Claude Code runs with: only the stand-in API is reachable,
// and the program's status-line mode finds the test's data folder.
inline std::string interactive_claude_env(const InteractiveFolders& f, int api_port) {
    using core::sh_quote;
    return "env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" + sh_quote(f.home().string()) +
           " CLAUDE_CONFIG_DIR=" + sh_quote(f.claude().string()) +
           " TALLYHAND_DATA_DIR=" + sh_quote(f.data().string()) +
           " ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(api_port) +
           " ANTHROPIC_API_KEY=sk-ant-e2e-stand-in DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1"
           " CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9"
           " NO_PROXY=127.0.0.1,localhost TERM=xterm-256color";
}

// The command a pane runs: Claude Code in `project`.
inline std::string claude_in(const InteractiveFolders& f, int api_port, const std::filesystem::path& project) {
    return "cd " + core::sh_quote(project.string()) + " && exec " + interactive_claude_env(f, api_port) + " " +
           core::sh_quote((kE2eDir / "node_modules" / ".bin" / "claude").string());
}

// One run of the program on the test's folders, with `env` added.
class RunningProgram : public ProgramRun {
public:
    RunningProgram(const InteractiveFolders& f, const ProgramEnv& env)
        : ProgramRun(f.root / ("tallyhand-" + std::to_string(++runs_) + ".out"), with_folders(f, env)),
          data_(f.data()) {}
    // The whole environment a run on the test's folders with `env` added has.
    static ProgramEnv with_folders(const InteractiveFolders& f, ProgramEnv env) {
        auto all = program_env(f.root, f.data());
        all.insert(all.end(), {{"TALLYHAND_CLAUDE_DIR", f.claude().string()},
                               {"HOME", f.home().string()},
                               {"TALLYHAND_FAKE_NOTIFIER", "1"},
                               // Each maintenance tick too: a test can wait for the
                               // tick after an event rather than guess its time.
                               {"TALLYHAND_LOG", "info,tallyhand_lib::tick=debug,keelson_core::engine=debug"}});
        all.insert(all.end(), env.begin(), env.end());
        return all;
    }
    std::string log() const { return program_log(data_); }
    bool logged(const std::string& text) const { return program_logged(data_, text); }
    // The maintenance ticks the program has logged, after the first line that
    // holds `after` when it is given; none while that line is not there.
    std::optional<std::size_t> ticks(const std::string& after = {}) const {
        const std::string text = log();
        const std::string done = "maintenance tick done";
        std::size_t at = after.empty() ? 0 : text.find(after);
        if (at == std::string::npos) return std::nullopt;
        std::size_t n = 0;
        while ((at = text.find(done, at)) != std::string::npos) {
            ++n;
            at += done.size();
        }
        return n;
    }

private:
    static inline int runs_ = 0;
    std::filesystem::path data_;
};

// What an interactive test stands on, brought up in two steps so that a test
// can shape Claude Code's settings between them: prepare() installs Claude
// Code, makes the folders and puts our hooks in its settings; start() brings
// up the stand-in model API, a tmux server and the program watching it, and
// opens the popup's connection. Torn down in the reverse order (members go
// last to first). Call both through ASSERT_NO_FATAL_FAILURE.
class InteractiveTest : public ::testing::Test {
protected:
    // `permission_hook`: the PermissionRequest hook too, which answers
    // Claude Code's permission prompts from the program.
    void prepare(const std::string& name, bool permission_hook = false) {
        ASSERT_TRUE(ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
        folders_.emplace(name);
        auto installed = core::install_hook_commands(disk::RealDisk(), folders_->claude() / "settings.json",
                                                     std::filesystem::path(TALLYHAND_HOOKS_BUILD_DIR),
                                                     folders_->data() / "hooks", permission_hook);
        ASSERT_TRUE(installed.ok()) << installed.error();
        hook_events_ = installed->events;
    }
    // `before_program` runs once the tmux server is up, before the program
    // starts: what the person had going before they started it.
    void start(const std::function<void(const TmuxServer&)>& before_program = {}) {
        api_.emplace(folders_->root);
        ASSERT_GT(api_->port, 0) << slurp(api_->log);
        tmux_.emplace(folders_->root);
        ASSERT_TRUE(tmux_->ok());
        if (before_program) {
            ASSERT_NO_FATAL_FAILURE(before_program(*tmux_));
        }
        ASSERT_NO_FATAL_FAILURE(start_program());
    }
    // The program stopped (SIGTERM, awaited) and started again on the same
    // folders and tmux server.
    void restart_program() {
        stop_program();
        ASSERT_NO_FATAL_FAILURE(start_program());
    }
    // The program stopped, as the person quits it; `start_program` brings it
    // back.
    void stop_program() {
        popup_.reset();
        program_.reset();
    }
    // Waits for `shows` after something only a tick can see (a process
    // killed, say) happened when `at` ticks had ended. It must show by the end
    // of the first tick that began after it: a tick under way then may have
    // looked before it, so at most two more ticks end first, however slowly
    // they come on a busy machine. The ticks that ended before it showed;
    // none when it did not show within three.
    std::optional<std::size_t> ticks_until(const std::function<bool()>& shows, std::size_t at) {
        std::optional<std::size_t> took;
        (void)eventually(
            [&] {
                // Counted before the look: the tick that brought it may not
                // have logged its end yet.
                const std::size_t ended = program().ticks().value_or(0) - at;
                if (shows()) took = ended;
                return took || ended >= 3;
            },
            std::chrono::minutes(3));
        return took;
    }
    // The popup's connection opened afresh: the program drops a page that
    // stayed silent too long, as one does while a test holds the program
    // stopped.
    void reopen_popup() {
        popup_.reset();
        popup_ = program_->popup();
        ASSERT_TRUE(popup_) << program_->output();
    }
    // More variables for every start of the program from now on.
    void add_program_env(const ProgramEnv& env) { program_env_.insert(program_env_.end(), env.begin(), env.end()); }
    // The program runs `claude` (turning agent questions on registers them
    // through it) as the person would have it: the pinned copy on PATH, the
    // test's Claude Code folder, no way out but to 127.0.0.1.
    void let_program_run_claude() {
        add_program_env({{"PATH", (kE2eDir / "node_modules" / ".bin").string() + ":/usr/bin:/bin"},
                         {"CLAUDE_CONFIG_DIR", folders_->claude().string()},
                         {"DISABLE_AUTOUPDATER", "1"},
                         {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                         {"HTTPS_PROXY", "http://127.0.0.1:9"},
                         {"NO_PROXY", "127.0.0.1,localhost"}});
    }
    // Turns agent questions on over the popup's connection, as the settings
    // pane does; true once Claude Code's configuration holds the entry that
    // starts the relay on the test's data folder.
    bool turn_agent_questions_on() {
        auto on = popup_->invoke("set_setting", {{"key", "mcpEnabled"}, {"value", true}});
        if (!on.value("ok", false)) return false;
        return eventually(
            [&] {
                auto doc = json::parse(slurp(folders_->claude() / ".claude.json"));
                if (!doc || !doc->is_object() || !doc->contains("mcpServers")) return false;
                const json::Value& servers = (*doc)["mcpServers"];
                if (!servers.is_object() || !servers.contains("tallyhand")) return false;
                const json::Value& ours = servers["tallyhand"];
                return ours.is_object() && ours.value("command", "") == TALLYHAND_EXE &&
                       ours.value("args", json::Value()) ==
                           json::Value::array({"--mcp-relay", folders_->data().string()});
            },
            std::chrono::seconds(90));
    }

    InteractiveFolders& folders() { return *folders_; }
    const std::vector<std::string>& hook_events() const { return hook_events_; }
    const ModelApi& api() const { return *api_; }
    const TmuxServer& tmux() const { return *tmux_; }
    const RunningProgram& program() const { return *program_; }
    PageClient& popup() { return *popup_; }

    // The command a pane runs for Claude Code in `project`.
    std::string claude_command(const std::filesystem::path& project) const {
        return claude_in(*folders_, api_->port, project);
    }

    // What the program is started with here, and what a later start of it
    // (run again by the person, say) has: the whole environment.
    ProgramEnv program_environment() const { return RunningProgram::with_folders(*folders_, own_program_env()); }

    void start_program() {
        program_.emplace(*folders_, own_program_env());
        ASSERT_TRUE(program_->started()) << program_->output();
        popup_ = program_->popup();
        ASSERT_TRUE(popup_) << program_->output();
    }

private:
    ProgramEnv own_program_env() const {
        ProgramEnv env{{"TMUX", tmux_->tmux_variable()}};
        env.insert(env.end(), program_env_.begin(), program_env_.end());
        return env;
    }
    std::optional<InteractiveFolders> folders_;
    ProgramEnv program_env_;
    std::vector<std::string> hook_events_;
    std::optional<ModelApi> api_;
    std::optional<TmuxServer> tmux_;
    std::optional<RunningProgram> program_;
    std::unique_ptr<PageClient> popup_;
};

// The permission prompt in the state for the shell command `command` (null
// when there is none).
inline json::Value perm_for(const json::Value& state, const std::string& command) {
    if (!state.is_object() || !state.contains("perms")) return nullptr;
    for (const auto& p : state["perms"]) {
        auto input = json::parse(p.value("toolInput", ""));
        if (input && input->is_object() && input->value("command", "") == command) return p;
    }
    return nullptr;
}

// The live row of the session working in `cwd` (null when there is none).
inline json::Value row_in(const json::Value& state, const std::filesystem::path& cwd) {
    if (!state.is_object() || !state.contains("sessions")) return nullptr;
    for (const auto& row : state["sessions"])
        if (row.value("cwd", "") == cwd.string()) return row;
    return nullptr;
}

}  // namespace tallyhand::test
