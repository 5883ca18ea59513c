/*
 * Carries out a jump to a session's terminal on a worker thread, with a bounded wait for the
 * answer. `jump_with_deadline` hands the request and the two services to the thread and waits on a
 * future; the worker fulfils the promise with what `run_jump` returns. That either raises the
 * window showing the process or, when the process is over or unknown, resumes the session in a new
 * terminal. Errors come back as sentences, while a tab that can't be selected only lowers the
 * outcome to `window_only`.
 */
#include "app/terminal/jump.hpp"

#include <filesystem>
#include <memory>

#include "app/data/statusline.hpp"
#include "app/terminal/launch.hpp"
#include "app/terminal/processes.hpp"
#include "app/terminal/services.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"
#include "platform/process.hpp"

namespace tallyhand::app {
namespace {

// Compares the end of the lower-cased image, so a full path matches as well as the bare file name,
// in any letter case.
bool has_tabs(std::string_view image) { return text::to_lower(image).ends_with("windowsterminal.exe"); }

// Selects the session's tab in a Windows Terminal window: `focused` when a tab
// was selected, `window_only` otherwise (a failure is logged, never fatal).
JumpOutcome select_session_tab(platform::TerminalHost& host, platform::WindowHandle window,
                               const JumpRequest& request) {
    auto tabs = host.list_tabs(window);
    if (!tabs) {
        log::warn(kJumpPlatformLog, "jump: tab selection failed", {{"error", tabs.error()}});
        return JumpOutcome::window_only;
    }
    std::vector<std::string> names;
    bool any_id = false;
    for (const auto& t : *tabs) {
        names.push_back(t.name);
        any_id = any_id || t.runtime_id.has_value();
    }
    // `names` has the order of `tabs`, so the index found can go straight to `select_tab`. Titles
    // are tried first; the stored id is only the second choice.
    std::optional<std::size_t> chosen = tab_title_matches(names, request.titles);
    if (!chosen && request.stored_tab && any_id) {
        for (std::size_t i = 0; i < tabs->size(); ++i) {
            // `stored_tab` holds a value here, so a tab without a runtime id compares unequal and
            // is passed over.
            if ((*tabs)[i].runtime_id == request.stored_tab) {
                chosen = i;
                break;
            }
        }
    }
    if (!chosen) return JumpOutcome::window_only;
    if (auto selected = host.select_tab(window, *chosen); !selected) {
        log::warn(kJumpPlatformLog, "jump: tab selection failed", {{"error", selected.error()}});
        return JumpOutcome::window_only;
    }
    return JumpOutcome::focused;
}

JumpResult resume(platform::TerminalHost& host, const JumpRequest& request) {
    if (!request.folder || text::trim(*request.folder).empty())
        return err("no working directory known for this session");
    std::error_code ec;
    // With `ec` the check doesn't throw; a folder that can't be examined counts as gone.
    if (!std::filesystem::is_directory(*request.folder, ec))
        return err("the session's folder no longer exists: " + *request.folder);
    if (!is_valid_session_id(request.session_id)) return err("unexpected session id");
    const std::string title = request.titles.empty() ? std::string() : wt_safe_title(request.titles.front());
    auto r = resume_session_in_terminal(host, *request.folder, request.session_id, title, request.program);
    if (!r) return err(r.error());
    return JumpOutcome::resumed;
}

JumpResult run_jump(const JumpRequest& request, platform::TerminalHost& host,
                    const platform::ProcessControl& processes) {
    if (request.dead || !request.pid) return resume(host, request);
    auto window = find_console_window(host, *request.pid);
    if (!window) {
        // A failed lookup leads to a resume only when the process has exited. While it still runs,
        // the error is returned, because resuming would open the same session a second time.
        if (!processes.has_exited(*request.pid)) return err(window.error());
        log::info(kJumpTarget, "jump: process gone, resuming",
                  {{"session", request.session_id}, {"error", window.error()}});
        return resume(host, request);
    }
    // Nothing can be brought to the front (a session outside tmux here): say
    // so rather than claim a focus that did not happen.
    if (window->cannot_raise)
        return err(console_error_sentence({platform::ConsoleError::Kind::unreachable, *window->cannot_raise}));
    JumpOutcome outcome = JumpOutcome::focused;
    // The tab is selected before the window is raised, and the window is raised even if that
    // fails. Windows of other programs skip this step and report `focused`.
    if (has_tabs(host.window_process_image(window->handle)))
        outcome = select_session_tab(host, window->handle, request);
    host.raise_window(*window);
    return outcome;
}

}  // namespace

std::string_view jump_outcome_text(JumpOutcome outcome) {
    switch (outcome) {
        case JumpOutcome::focused:
            return "focused";
        case JumpOutcome::window_only:
            return "windowOnly";
        case JumpOutcome::resumed:
            return "resumed";
    }
    return "focused";
}

// Skips forward to the first letter or digit: "✳ Fix login" loses the three-byte sign and the
// blank and gives "Fix login". A name with no letter or digit runs to its end and gives an empty
// string.
std::string normalize_tab_name(std::string_view name) {
    std::size_t i = 0;
    while (i < name.size()) {
        char32_t cp = 0;
        std::size_t n = utf8::decode(name, i, cp);
        if (n == 0) {
            ++i;  // not a character at all
            continue;
        }
        const bool alnum =
            cp < 0x80 ? ((cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9'))
                      : cp >= 0xAA && text::is_alphanumeric(cp);
        if (alnum) break;
        i += n;
    }
    return std::string(text::trim(name.substr(i)));
}

std::optional<std::size_t> tab_title_matches(const std::vector<std::string>& tab_names,
                                             const std::vector<std::string>& session_titles) {
    std::vector<std::string> tabs;
    // Names that normalise to nothing stay in the list, so positions still agree with `tab_names`.
    for (const auto& t : tab_names) tabs.push_back(normalize_tab_name(t));
    std::vector<std::string> titles;
    for (const auto& t : session_titles) {
        auto n = normalize_tab_name(t);
        // An empty title would be found inside every tab name by the second pass.
        if (!n.empty()) titles.push_back(std::move(n));
    }
    // Exact matches are tried for all titles before any partial one. With titles "api", "web" and
    // tabs "api docs", "web", the answer is 1, although "api docs" contains the better title.
    for (const auto& title : titles) {
        for (std::size_t i = 0; i < tabs.size(); ++i) {
            if (tabs[i] == title) return i;
        }
    }
    for (const auto& title : titles) {
        for (std::size_t i = 0; i < tabs.size(); ++i) {
            if (tabs[i].find(title) != std::string::npos) return i;
        }
    }
    return std::nullopt;
}

void jump_worker(const JumpRequest& request, platform::TerminalHost& host, const platform::ProcessControl& processes,
                 std::promise<JumpResult> reply) {
    reply.set_value(run_jump(request, host, processes));
}

JumpResult jump_with_deadline(const TerminalServices& terminal, JumpRequest request, std::chrono::milliseconds limit) {
    if (!terminal.host || !terminal.processes) return err("could not start the jump worker: no terminal is known");
    // Sharing the promise keeps the closure copyable, which a `std::promise` captured by value
    // would not be.
    auto reply = std::make_shared<std::promise<JumpResult>>();
    auto answer = reply->get_future();
    auto started = terminal.start_thread(
        "zk-jump", [request = std::move(request), host = terminal.host, processes = terminal.processes, reply] {
            // Moving the promise out ties it to the worker's call. If that ends without a value,
            // the future becomes ready with an error at once, even though the caller still holds
            // `reply`.
            jump_worker(request, *host, *processes, std::move(*reply));
        });
    if (!started) return err("could not start the jump worker: " + started.error());
    // Giving up doesn't stop the worker: it goes on with its own captures, and the jump may still
    // happen after this error.
    if (answer.wait_for(limit) != std::future_status::ready) return err("the terminal did not answer in time");
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // The worker ended without answering.
        return err("the terminal did not answer in time");
    }
}

}  // namespace tallyhand::app
