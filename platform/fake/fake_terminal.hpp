/*
 * Lets a test lay out windows and consoles in public fields, then serves host calls from them and
 * logs the effects in private vectors. A call looks up its window or pid, applies the injected
 * error if there is one, and returns the scripted result. Typing takes two steps: opening a
 * console's input reserves a slot in the typing log, and the returned object writes into that
 * slot. One mutex guards the host calls and the logs, but a test that changes the layout fields
 * directly does not hold it.
 */
#pragma once
// A recording terminal host: windows, tabs and consoles the test lays out,
// answers it scripts, failures it injects, and a log of every call that
// changes something (raised windows, selected tabs, typed records, launches).
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/terminal.hpp"
#include "platform/us_keyboard.hpp"

namespace tallyhand::platform::fake {

class FakeTerminalHost final : public TerminalHost {
public:
    struct Window {
        std::string image;  // full path of the owning program
        std::vector<TerminalTab> tabs;
        std::optional<std::string> tabs_error;    // list_tabs fails with this
        std::optional<std::string> select_error;  // select_tab fails with this
    };
    // One entry for each successful open_console_input, so opening the same pid twice gives two
    // entries.
    struct Typed {
        std::uint32_t pid = 0;
        std::vector<std::vector<KeyRecord>> writes;  // one entry per write call
    };
    // Shared by both launch routes. `placement` carries information for tabs only, and `resuming`
    // for consoles only; the other route fills in a fixed value.
    struct Launch {
        enum Kind { tabs, console } kind = tabs;
        std::vector<SessionTab> sessions;
        TabPlacement placement = TabPlacement::current_window;
        bool resuming = false;
    };

    // --- the layout ----------------------------------------------------------
    std::map<WindowHandle, Window> windows;
    // pid -> the window that shows its console, or why it cannot be reached.
    std::map<std::uint32_t, Result<ConsoleWindow, ConsoleError>> consoles;
    // pid -> why its input cannot be opened (after the console was reached).
    std::map<std::uint32_t, std::string> input_errors;
    // Typing: the console takes at most this many records per write (0: full);
    // a write fails with `write_error` once `fail_write_at` writes went through.
    std::optional<std::size_t> accept_per_write;
    // While unset, writes do not fail, whatever `fail_write_at` says.
    std::optional<std::string> write_error;
    std::size_t fail_write_at = 0;
    // Returned unchanged by foreground_chain; the time limit passed there is recorded but not
    // applied.
    std::vector<std::uint32_t> chain;
    ForegroundProbe probe;
    std::optional<std::string> tabs_launch_error;
    std::optional<std::string> console_launch_error;
    // Called inside find_console_window, for tests that hold the jump up.
    std::function<void()> on_find;
    // What `layout_version` answers.
    std::uint64_t version = 0;

    // --- what happened -------------------------------------------------------
    std::vector<ConsoleWindow> raised() const {
        // The log accessors return copies taken under the lock, so a test can go through them
        // while another thread keeps calling the host.
        std::lock_guard lk(mu_);
        return raised_;
    }
    std::vector<std::pair<WindowHandle, std::size_t>> selected() const {
        std::lock_guard lk(mu_);
        return selected_;
    }
    std::vector<Typed> typed() const {
        std::lock_guard lk(mu_);
        return typed_;
    }
    std::vector<Launch> launches() const {
        std::lock_guard lk(mu_);
        return launches_;
    }
    int chain_samples() const {
        std::lock_guard lk(mu_);
        return chain_samples_;
    }
    std::chrono::milliseconds last_chain_limit() const {
        std::lock_guard lk(mu_);
        return last_chain_limit_;
    }
    int probes() const {
        std::lock_guard lk(mu_);
        return probes_;
    }
    // The processes `find_console_window` was asked about, in order.
    std::vector<std::uint32_t> finds() const {
        std::lock_guard lk(mu_);
        return finds_;
    }

    Result<ConsoleWindow, ConsoleError> find_console_window(std::uint32_t pid) override {
        // Called before the lock is taken, so the hook can block or call other host methods
        // without deadlocking. The pid is logged after it returns, so a test inside the hook does
        // not yet see this call in finds().
        if (on_find) on_find();
        std::lock_guard lk(mu_);
        finds_.push_back(pid);
        auto it = consoles.find(pid);
        // A pid missing from the layout is an unreachable console, not a programming error; the
        // test need not list it.
        if (it == consoles.end())
            return err(ConsoleError{ConsoleError::Kind::unreachable, "The parameter is incorrect."});
        return it->second;
    }
    bool window_exists(WindowHandle window) override {
        std::lock_guard lk(mu_);
        return windows.count(window) > 0;
    }
    std::uint64_t layout_version() override {
        std::lock_guard lk(mu_);
        return version;
    }
    std::string window_process_image(WindowHandle window) override {
        std::lock_guard lk(mu_);
        auto it = windows.find(window);
        // An unknown window gives an empty string, since this call has no error channel.
        return it == windows.end() ? std::string() : it->second.image;
    }
    Result<std::vector<TerminalTab>> list_tabs(WindowHandle window) override {
        std::lock_guard lk(mu_);
        auto it = windows.find(window);
        if (it == windows.end()) return err("Element not available");
        if (it->second.tabs_error) return err(*it->second.tabs_error);
        return it->second.tabs;
    }
    Result<void> select_tab(WindowHandle window, std::size_t index) override {
        std::lock_guard lk(mu_);
        auto it = windows.find(window);
        // A missing window or an index past the last tab is refused before `select_error` is
        // considered. With three tabs, index 3 fails here. Refused selections are not logged,
        // unlike refused launches.
        if (it == windows.end() || index >= it->second.tabs.size()) return err("Element not available");
        if (it->second.select_error) return err(*it->second.select_error);
        selected_.emplace_back(window, index);
        return {};
    }
    void raise_window(const ConsoleWindow& window) override {
        std::lock_guard lk(mu_);
        // Logged even when the handle is not in `windows`; no lookup is made.
        raised_.push_back(window);
    }

    const KeyboardLayout& keyboard_layout() const override { return layout_; }
    Result<std::unique_ptr<ConsoleInput>, ConsoleError> open_console_input(std::uint32_t pid) override {
        std::lock_guard lk(mu_);
        auto it = consoles.find(pid);
        if (it == consoles.end()) return err(ConsoleError{ConsoleError::Kind::unreachable, "The handle is invalid."});
        // The console's own error comes first, so an entry in `input_errors` matters only for a
        // console that can be reached.
        if (!it->second) return err(it->second.error());
        if (auto e = input_errors.find(pid); e != input_errors.end())
            return err(ConsoleError{ConsoleError::Kind::no_input, e->second});
        // The slot is added before anything is typed, so typed() also shows inputs that were
        // opened and never written to.
        typed_.push_back({pid, {}});
        // The input holds an index rather than a pointer because later opens can reallocate
        // `typed_`. Entries are not removed, so the index stays valid.
        return std::unique_ptr<ConsoleInput>(std::make_unique<Input>(*this, typed_.size() - 1));
    }

    std::vector<std::uint32_t> foreground_chain(std::chrono::milliseconds limit) override {
        std::lock_guard lk(mu_);
        ++chain_samples_;
        // Overwritten on each call; only the count tells how many samples were taken.
        last_chain_limit_ = limit;
        return chain;
    }
    ForegroundProbe probe_foreground() override {
        std::lock_guard lk(mu_);
        ++probes_;
        return probe;
    }

    Result<void> open_tabs(const std::vector<SessionTab>& tabs, TabPlacement placement) override {
        std::lock_guard lk(mu_);
        // Logged before the error check, so a test can see what a failed launch tried to open.
        launches_.push_back({Launch::tabs, tabs, placement, false});
        if (tabs_launch_error) return err(*tabs_launch_error);
        return {};
    }
    Result<void> open_console(const SessionTab& tab, bool resuming) override {
        std::lock_guard lk(mu_);
        launches_.push_back({Launch::console, {tab}, TabPlacement::current_window, resuming});
        if (console_launch_error) return err(*console_launch_error);
        return {};
    }
    const LaunchWords& launch_words() const override { return words_; }

private:
    // Writes back into the host that opened it and locks that host's mutex, so the host must
    // outlive it.
    class Input final : public ConsoleInput {
    public:
        Input(FakeTerminalHost& host, std::size_t slot) : host_(host), slot_(slot) {}
        Result<std::size_t> write(std::span<const KeyRecord> records) override {
            std::lock_guard lk(host_.mu_);
            auto& writes = host_.typed_[slot_].writes;
            // The count belongs to this input, not to the host. With `fail_write_at` at 2, two
            // writes pass and the third fails; failures add no entry, so later writes keep failing
            // while the error is set.
            if (host_.write_error && writes.size() >= host_.fail_write_at) return err(*host_.write_error);
            std::size_t n = records.size();
            // A short write is a success: with a limit of 4, ten records log the first four and
            // return 4, leaving the caller to send the other six. A limit of 0 logs an empty
            // write, which still counts towards `fail_write_at`.
            if (host_.accept_per_write) n = std::min(n, *host_.accept_per_write);
            writes.emplace_back(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(n));
            return n;
        }

    private:
        FakeTerminalHost& host_;
        std::size_t slot_;
    };

    mutable std::mutex mu_;
    UsKeyboardLayout layout_;
    LaunchWords words_{"wt.exe", "Windows Terminal", "a console window"};
    std::vector<ConsoleWindow> raised_;
    std::vector<std::pair<WindowHandle, std::size_t>> selected_;
    std::vector<Typed> typed_;
    std::vector<Launch> launches_;
    int chain_samples_ = 0;
    std::chrono::milliseconds last_chain_limit_{0};
    int probes_ = 0;
    std::vector<std::uint32_t> finds_;
};

}  // namespace tallyhand::platform::fake
