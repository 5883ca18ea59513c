#pragma once
// A tmux server of the test's own (`tmux -L <socket> -f /dev/null`), killed
// when it goes: panes that run the real Claude Code, what they show, and keys
// sent to them as a person types them. Each key press waits until the pane
// shows that the program in it took it, so the next one lands on the screen
// it was meant for.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "core/hooks_config.hpp"  // sh_quote
#include "tests/e2e/claude_run.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::test {

class TmuxServer {
public:
    // How long a key press may take to show: a debug build beside a loaded
    // machine's other tests redraws slowly.
    static constexpr std::chrono::seconds kKeyLimit{15};

    explicit TmuxServer(const std::filesystem::path& dir)
        : socket_("tallyhand-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++servers_)),
          scratch_(dir / ("tmux-" + std::to_string(servers_) + ".txt")) {
        // A first window that keeps the server up while sessions come and go.
        ok_ = std::system((tmux() + " -f /dev/null new-session -d -s e2e -x 200 -y 50 'sleep 3600'").c_str()) == 0;
    }
    // The programs of the panes (Claude Code, and the hooks it runs as it
    // ends) still write into the test's folders on their way out: they are
    // waited for, so that the folders the test removes next stay removed.
    ~TmuxServer() {
        std::vector<pid_t> pids;
        std::istringstream listed(line("list-panes -a -F '#{pane_pid}'"));
        for (std::string pid; std::getline(listed, pid);)
            if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos)
                pids.push_back(static_cast<pid_t>(std::stol(pid)));
        std::system((tmux() + " kill-server 2>/dev/null").c_str());
        eventually(
            [&] {
                for (const pid_t pid : pids)
                    if (::kill(pid, 0) == 0) return false;
                return true;
            },
            std::chrono::seconds(20));
    }
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;
    bool ok() const { return ok_; }
    const std::string& socket() const { return socket_; }

    // A command's output (its last line break dropped).
    std::string line(const std::string& args) const {
        std::system((tmux() + " " + args + " > " + core::sh_quote(scratch_.string()) + " 2>&1").c_str());
        std::string out = slurp(scratch_);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // TMUX as a program started inside this server sees it.
    std::string tmux_variable() const { return line("display-message -p -t e2e '#{socket_path},#{pid},0'"); }
    // A new window running `command`; its pane id ("%3").
    std::string new_window(const std::string& command) const {
        return line("new-window -d -t e2e -P -F '#{pane_id}' " + core::sh_quote(command));
    }
    // A second pane beside `pane`, in the same window.
    std::string split(const std::string& pane, const std::string& command) const {
        return line("split-window -d -t " + pane + " -P -F '#{pane_id}' " + core::sh_quote(command));
    }
    std::string window_of(const std::string& pane) const {
        return line("display-message -p -t " + pane + " '#{window_id}'");
    }
    std::string screen(const std::string& pane) const { return line("capture-pane -p -t " + pane); }
    bool shows(const std::string& pane, const std::string& text) const {
        return screen(pane).find(text) != std::string::npos;
    }
    // Sends `keys` (send-keys words) at once, waiting for nothing: a key
    // whose moment matters.
    void press(const std::string& pane, const std::string& keys) const {
        std::system((tmux() + " send-keys -t " + pane + " " + keys).c_str());
    }
    // Sends `keys` (send-keys words) and waits until the pane shows something
    // else; false when it did not within `limit`.
    bool keys(const std::string& pane, const std::string& keys,
              std::chrono::milliseconds limit = kKeyLimit) const {
        const std::string before = screen(pane);
        std::system((tmux() + " send-keys -t " + pane + " " + keys).c_str());
        return eventually([&] { return screen(pane) != before; }, limit);
    }
    // Types `text`, then Enter once the whole text shows; false when either
    // went unseen. An Enter that comes while Claude Code is still taking the
    // text in can be lost with it (seen on a loaded machine: the prompt stayed
    // in the input box), so Enter waits for the text's end to show in the box
    // and is pressed again while the text still waits there. Only then: once
    // the text is sent, another Enter would answer what the session asks next.
    bool type(const std::string& pane, const std::string& text) const {
        const std::string before = screen(pane);
        std::system((tmux() + " send-keys -t " + pane + " -l " + core::sh_quote(text)).c_str());
        const std::string end = without_spaces(text.size() > 12 ? text.substr(text.size() - 12) : text);
        auto in_box = [&](const std::string& shown) {
            const auto box = input_box(shown);
            return box && without_spaces(*box).find(end) != std::string::npos;
        };
        // A program without Claude Code's input box: any change shows the text.
        const bool typed = eventually(
            [&] {
                const std::string now = screen(pane);
                return input_box(now) ? in_box(now) : now != before;
            },
            kKeyLimit);
        for (int presses = 0; presses < 3; ++presses) {
            const bool moved = keys(pane, "Enter");
            if (eventually([&] { return !in_box(screen(pane)); }, kKeyLimit)) return typed && moved;
        }
        return false;
    }
    // What Claude Code's input box holds: the lines between the last two
    // rules drawn across the screen; none when the screen shows no such box.
    static std::optional<std::string> input_box(const std::string& shown) {
        std::vector<std::pair<std::size_t, std::size_t>> rules;  // each rule line's start and end
        for (std::size_t at = 0; at < shown.size();) {
            std::size_t end = shown.find('\n', at);
            if (end == std::string::npos) end = shown.size();
            const std::string_view line(shown.data() + at, end - at);
            static constexpr std::string_view kRule = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
            if (line.starts_with(kRule)) rules.emplace_back(at, end);
            at = end + 1;
        }
        if (rules.size() < 2) return std::nullopt;
        const std::size_t top_end = rules[rules.size() - 2].second;
        return shown.substr(top_end, rules.back().first - top_end);
    }
    static std::string without_spaces(std::string_view text) {
        std::string out;
        for (const char c : text)
            if (c != ' ' && c != '\n') out += c;
        return out;
    }
    void kill_window(const std::string& window) const { line("kill-window -t " + window); }

    // Takes Claude Code in `pane` past its first screens (the key from the
    // environment, manual permission mode) to its prompt.
    bool claude_ready(const std::string& pane, std::chrono::seconds limit = std::chrono::seconds(90)) const {
        return eventually(
            [&] {
                const std::string s = screen(pane);
                if (s.find("Do you want to use this API key?") != std::string::npos) {
                    // The choice moves to "Yes" before it is taken.
                    keys(pane, "Up");
                    keys(pane, "Enter");
                } else if (s.find("auto mode your default") != std::string::npos) {
                    keys(pane, "Down");
                    keys(pane, "Enter");
                }
                // The prompt's footer: the shortcuts hint, or the mode once one was chosen.
                return s.find("? for shortcuts") != std::string::npos || s.find(" mode on") != std::string::npos;
            },
            limit);
    }

private:
    std::string tmux() const { return "tmux -L " + socket_; }
    static inline int servers_ = 0;
    std::string socket_;
    std::filesystem::path scratch_;
    bool ok_ = false;
};

}  // namespace tallyhand::test
