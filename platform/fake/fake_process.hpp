#pragma once
// Recording fakes of the process facilities: a scripted process table, a
// launcher that records every job and answers from a script, and settable
// system facts.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

    // What the code under test asked: whole listings, `claude_among` calls and the
    // processes `info` read, in order.
    mutable std::size_t list_calls = 0;
    mutable std::size_t among_calls = 0;
    mutable std::vector<std::uint32_t> asked;
    // What `created_at_now` answers.
    std::optional<std::uint64_t> now;

    Result<std::vector<ProcessEntry>> list() const override {
        std::lock_guard lk(mu_);
        ++list_calls;
        if (list_error) return err(*list_error);
        return table;
    }
    Result<std::map<std::uint32_t, ClaudeProcess>> claude_among(const std::set<std::uint32_t>& pids) const override {
        {
            std::lock_guard lk(mu_);
            ++among_calls;
            if (list_error) return err(*list_error);
        }
        return ProcessControl::claude_among(pids);
    }
    std::optional<ProcessEntry> info(std::uint32_t pid) const override {
        std::lock_guard lk(mu_);
        asked.push_back(pid);
        for (const auto& e : table) {
            if (e.pid == pid) return e;
        }
        return std::nullopt;
    }
    std::optional<std::uint64_t> created_at_now() const override {
        std::lock_guard lk(mu_);
        return now;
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

// The far end of a scripted piped child, which the test keeps: what the child
// prints, when it exits, and what it was told.
class FakePipe {
public:
    explicit FakePipe(std::uint32_t pid = 0) : pid_(pid) {}
    // Answers each write as the child would (called without the pipe's lock,
    // so it may `emit`).
    std::function<void(std::string_view written)> on_write;

    void emit(std::string_view bytes) {
        std::lock_guard lk(mu_);
        output_ += bytes;
    }
    // The child exits: what it printed is still read, then the end.
    void end() {
        std::lock_guard lk(mu_);
        ended_ = true;
    }
    std::vector<std::string> written() const {
        std::lock_guard lk(mu_);
        return written_;
    }
    // Our side let go of the child (and so ended it).
    bool released() const {
        std::lock_guard lk(mu_);
        return released_;
    }
    std::uint32_t pid() const { return pid_; }

private:
    friend class FakePipedChild;
    mutable std::mutex mu_;
    std::uint32_t pid_;
    std::string output_;
    bool ended_ = false;
    bool released_ = false;
    std::vector<std::string> written_;
};

class FakePipedChild final : public PipedChild {
public:
    explicit FakePipedChild(std::shared_ptr<FakePipe> pipe) : pipe_(std::move(pipe)) {}
    ~FakePipedChild() override {
        std::lock_guard lk(pipe_->mu_);
        pipe_->released_ = true;
    }
    std::uint32_t pid() const override { return pipe_->pid(); }
    Result<void> write(std::string_view bytes) override {
        {
            std::lock_guard lk(pipe_->mu_);
            if (pipe_->ended_) return err(std::string("Broken pipe (os error 32)"));
            pipe_->written_.emplace_back(bytes);
        }
        if (pipe_->on_write) pipe_->on_write(bytes);
        return {};
    }
    // Never waits: what the test emitted so far.
    PipedOutput read(std::chrono::milliseconds) override {
        std::lock_guard lk(pipe_->mu_);
        PipedOutput out;
        out.bytes = std::exchange(pipe_->output_, {});
        out.ended = pipe_->ended_ && out.bytes.empty();
        return out;
    }

private:
    std::shared_ptr<FakePipe> pipe_;
};

class FakeLauncher final : public Launcher {
public:
    struct Call {
        enum Kind { run, detached, open, piped } kind;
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
    // The next piped start hands out this child, or fails with this text;
    // with none queued a piped start fails.
    void queue_piped(Result<std::shared_ptr<FakePipe>> next) {
        std::lock_guard lk(mu_);
        piped_.push_back(std::move(next));
    }
    std::size_t piped_starts() const {
        std::lock_guard lk(mu_);
        return static_cast<std::size_t>(
            std::count_if(calls_.begin(), calls_.end(), [](const Call& c) { return c.kind == Call::piped; }));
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
    Result<std::unique_ptr<PipedChild>> start_piped(const LaunchRequest& job) override {
        std::lock_guard lk(mu_);
        calls_.push_back({Call::piped, job});
        if (piped_.empty()) return err(std::string("No such file or directory (os error 2)"));
        auto next = std::move(piped_.front());
        piped_.pop_front();
        if (!next) return err(next.error());
        return std::unique_ptr<PipedChild>(std::make_unique<FakePipedChild>(std::move(*next)));
    }
    using Launcher::open_with_desktop;
    Result<void> open_with_desktop(std::string_view target, OpenerEnded ended) override {
        std::optional<Result<void>> at_once;
        {
            std::lock_guard lk(mu_);
            LaunchRequest job;
            job.program = "<opener>";
            job.args = {std::string(target)};
            calls_.push_back({Call::open, job});
            if (open_error_) return err(*open_error_);
            if (open_ends_)
                at_once = *open_ends_;
            else
                openers_running_.push_back(std::move(ended));
        }
        // Like the real one, outside whatever the caller holds: the opener
        // ends on a thread of its own.
        if (at_once && ended) ended(*at_once);
        return {};
    }
    // Every later opener ends at once with this outcome (else it runs until
    // `end_openers`).
    void end_openers_with(Result<void> outcome) {
        std::lock_guard lk(mu_);
        open_ends_ = std::move(outcome);
    }
    // The openers still running end with this outcome; how many there were.
    std::size_t end_openers(const Result<void>& outcome) {
        std::vector<OpenerEnded> running;
        {
            std::lock_guard lk(mu_);
            running.swap(openers_running_);
        }
        for (auto& e : running)
            if (e) e(outcome);
        return running.size();
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, Result<RunOutput>> answers_;
    std::deque<Result<std::shared_ptr<FakePipe>>> piped_;
    std::optional<std::string> open_error_;
    std::optional<Result<void>> open_ends_;
    std::vector<OpenerEnded> openers_running_;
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
