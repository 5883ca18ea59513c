#pragma once
// A tmux server of the test's own (`tmux -L <socket> -f /dev/null`), killed
// when it goes: panes that run the real Claude Code, what they show, and keys
// sent to them as a person types them. Each key press waits until the pane
// shows that the program in it took it, so the next one lands on the screen
// it was meant for.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "core/hooks_config.hpp"  // sh_quote
#include "tests/e2e/claude_run.hpp"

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
    ~TmuxServer() { std::system((tmux() + " kill-server 2>/dev/null").c_str()); }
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
    // Sends `keys` (send-keys words) and waits until the pane shows something
    // else; false when it did not within `limit`.
    bool keys(const std::string& pane, const std::string& keys,
              std::chrono::milliseconds limit = kKeyLimit) const {
        const std::string before = screen(pane);
        std::system((tmux() + " send-keys -t " + pane + " " + keys).c_str());
        return eventually([&] { return screen(pane) != before; }, limit);
    }
    // Types `text`, then Enter once the text shows; false when either went
    // unseen.
    bool type(const std::string& pane, const std::string& text) const {
        const bool typed = keys(pane, "-l " + core::sh_quote(text));
        return keys(pane, "Enter") && typed;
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
