#pragma once
// Recording fakes of the process facilities: a scripted process table, a
// launcher that records every job and answers from a script, and settable
// system facts.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/launch.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace tallyhand::platform::fake {

class FakeProcessControl final : public ProcessControl {
public:
    std::vector<ProcessEntry> table;
    std::optional<std::string> list_error;                            // list() fails with this text
    std::set<std::uint32_t> refuse_terminate;                         // terminate() answers false for these
    std::vector<std::pair<std::uint32_t, std::uint32_t>> terminated;  // (pid, exit code), in order

    Result<std::vector<ProcessEntry>> list() const override {
        std::lock_guard lk(mu_);
        if (list_error) return err(*list_error);
        return table;
    }
    std::optional<ProcessEntry> info(std::uint32_t pid) const override {
        std::lock_guard lk(mu_);
        for (const auto& e : table) {
            if (e.pid == pid) return e;
        }
        return std::nullopt;
    }
    bool has_exited(std::uint32_t pid) const override {
        std::lock_guard lk(mu_);
        for (const auto& e : table) {
            if (e.pid == pid) return false;
        }
        return true;
    }
    // A terminated process leaves the table, as it would on the machine.
    bool terminate(std::uint32_t pid, std::uint32_t exit_code) override {
        std::lock_guard lk(mu_);
        if (refuse_terminate.count(pid)) return false;
        auto it = std::find_if(table.begin(), table.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
        if (it == table.end()) return false;
        table.erase(it);
        terminated.emplace_back(pid, exit_code);
        return true;
    }

private:
    mutable std::mutex mu_;
};

class FakeLauncher final : public Launcher {
public:
    struct Call {
        enum Kind { run, detached, open } kind;
        LaunchRequest job;  // for `open`: program "<opener>" and the one target as args[0]
    };

    // Scripted answers by program name; a missing entry answers exit code 0
    // with no output. An Err entry is a start failure.
    void script(const std::string& program, Result<RunOutput> answer) {
        std::lock_guard lk(mu_);
        answers_.insert_or_assign(program, std::move(answer));
    }
    void fail_open(std::string text) {
        std::lock_guard lk(mu_);
        open_error_ = std::move(text);
    }
    std::vector<Call> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }

    Result<std::uint32_t> spawn_detached(const LaunchRequest& job) override {
        std::lock_guard lk(mu_);
        calls_.push_back({Call::detached, job});
        auto it = answers_.find(job.program);
        if (it != answers_.end() && !it->second.ok()) return err(it->second.error());
        return next_pid_++;
    }
    Result<RunOutput> run(const LaunchRequest& job) override {
        std::lock_guard lk(mu_);
        calls_.push_back({Call::run, job});
        auto it = answers_.find(job.program);
        if (it == answers_.end()) {
            RunOutput ok;
            ok.exit_code = 0;
            return ok;
        }
        return it->second;
    }
    Result<void> open_with_desktop(std::string_view target) override {
        std::lock_guard lk(mu_);
        LaunchRequest job;
        job.program = "<opener>";
        job.args = {std::string(target)};
        calls_.push_back({Call::open, job});
        if (open_error_) return err(*open_error_);
        return {};
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, Result<RunOutput>> answers_;
    std::optional<std::string> open_error_;
    std::vector<Call> calls_;
    std::uint32_t next_pid_ = 40000;
};

class FakeSystemInfo final : public SystemInfo {
public:
    Result<std::filesystem::path> exe = std::filesystem::path("/opt/tallyhand/tallyhand");
    std::uint32_t pid = 4242;
    std::uint64_t uptime = 3'600'000;

    Result<std::filesystem::path> executable_path() const override { return exe; }
    Result<std::filesystem::path> resource_dir() const override {
        if (!exe) return err(exe.error());
        return exe->parent_path();
    }
    std::uint32_t current_pid() const override { return pid; }
    std::uint64_t uptime_ms() const override { return uptime; }
};

}  // namespace tallyhand::platform::fake
