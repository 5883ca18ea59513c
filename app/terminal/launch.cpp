/*
 * Decides how Claude Code is started in a terminal and builds the command lines for it. A launch
 * checks the folder and the session ids, cleans the title, and passes one tab to
 * `launch_with_fallback`, which tries the host's tabs and then its console. The Windows forms are
 * built in layers: a `ShellChoice` gives the executable and fixed arguments, `claude_command_args`
 * adds claude and its arguments, and the `wt_` and `cmd_` functions wrap the result. Titles are
 * sanitised before they are quoted, since the quoting relies on characters already being gone.
 */
#include "app/terminal/launch.hpp"

#include "app/data/statusline.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"

namespace tallyhand::app {
namespace {

// Both limits count characters, not bytes. A sanitised title is within the smaller one, so
// `wt_safe_title` doesn't cut it again.
constexpr std::size_t kTabTitleChars = 60;
constexpr std::size_t kWtTitleChars = 80;

bool dropped_from_title(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case U'!':
        case U'"':
        case U'$':
        case U'%':
        case U'&':
        case U';':
        case U'<':
        case U'>':
        case U'\\':
        case U'^':
        case U'`':
        case U'|':
        case 0x200E:
        case 0x200F:
            return true;
        default:
            break;
    }
    // Directional embeddings, overrides and isolates, which can make text display in another order
    // than its characters have.
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Calls `f` with each scalar value; a byte that is not valid UTF-8 is U+FFFD.
template <class F>
void for_each_char(std::string_view s, F f) {
    utf8::for_each_lossy(s, [&](char32_t cp, std::string_view) { f(cp); });
}

bool is_powershell_quote(char32_t c) { return c == U'\'' || (c >= 0x2018 && c <= 0x201B); }

std::string join(const std::vector<std::string>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) out.push_back(' ');
        out += words[i];
    }
    return out;
}

// Goes by the fixed arguments, not the executable's name, so a change to those of
// `command_prompt_shell` must be made here too.
bool is_cmd(const ShellChoice& shell) { return shell.fixed_args == std::vector<std::string>{"/k"}; }

// The new-session arguments with the title quoted by `quote`.
std::vector<std::string> new_session_words_quoted(const ShellChoice& shell, std::string_view name,
                                                  std::optional<std::string_view> fork_of,
                                                  const std::function<std::string(const std::string&)>& quote) {
    // Sanitising comes first, so `quote` sees the final text and the emptiness test below applies
    // to what is left of the name. The argument order is that of `claude_new_session_words`; keep
    // the two in step.
    const std::string title = sanitize_tab_title(name);
    std::vector<std::string> args;
    if (fork_of) args.insert(args.end(), {"--resume", std::string(*fork_of), "--fork-session"});
    if (!title.empty()) args.insert(args.end(), {"-n", quote(title)});
    return claude_command_args(shell, args);
}

// The launch with the host's fallback: its tabs first, its console second.
Result<void> launch_with_fallback(platform::TerminalHost& host, const platform::SessionTab& tab, bool resuming) {
    auto tabs = host.open_tabs({tab}, platform::TabPlacement::current_window);
    if (tabs) return {};
    const auto& words = host.launch_words();
    // The first failure is logged here because a console that opens turns the whole launch into a
    // success, and the reason would be lost.
    log::warn(
        kJumpPlatformLog,
        words.tabs_program + (resuming ? " failed; resuming in " : " failed; starting the session in ") + words.console,
        {{"error", tabs.error()}});
    auto console = host.open_console(tab, resuming);
    if (console) return {};
    return err("could not start " + words.tabs + " (" + tabs.error() + ") or " + words.console + " (" +
               console.error() + ")");
}

}  // namespace

// For example, "--fix;<tab>the   build " loses the ";", has its tab turned into a blank, collapses
// to "--fix the build" and ends as "fix the build".
std::string sanitize_tab_title(std::string_view name) {
    std::string kept;
    kept.reserve(name.size());
    for_each_char(name, [&](char32_t c) {
        // White space must be converted before the drop test: tab and newline are also controls,
        // and dropping them would turn "a<tab>b" into "ab" instead of "a b".
        if (text::is_white_space(c)) c = U' ';
        if (c != U' ' && dropped_from_title(c)) return;
        utf8::append(kept, c);
    });
    std::string joined;
    for (auto piece : text::split_white_space(kept)) {
        if (!joined.empty()) joined.push_back(' ');
        joined += piece;
    }
    // Dashes and blanks are removed in any mixture, so "- - x" becomes "x". A title with a leading
    // "-" could be read as an option by the program that receives it.
    std::string_view rest = joined;
    while (!rest.empty() && (rest.front() == '-' || rest.front() == ' ')) rest.remove_prefix(1);
    // The cut can fall just after a blank, so the end is trimmed after cutting, not before.
    return std::string(text::trim_end(text::take_chars(rest, kTabTitleChars)));
}

// Working byte by byte is sound in UTF-8, because the two ASCII characters never occur inside a
// longer sequence. They are removed before the cut and so don't count towards the limit. Other
// special characters stay, unlike in `sanitize_tab_title`.
std::string wt_safe_title(std::string_view title) {
    std::string kept;
    for (char c : title) {
        if (c != '"' && c != ';') kept.push_back(c);
    }
    return std::string(text::trim(text::take_chars(kept, kWtTitleChars)));
}

// Each element is one whole argument, so a title with blanks needs no quotes here.
std::vector<std::string> claude_new_session_words(std::string_view title, std::optional<std::string_view> fork_of) {
    std::vector<std::string> args;
    if (fork_of) args.insert(args.end(), {"--resume", std::string(*fork_of), "--fork-session"});
    if (!title.empty()) args.insert(args.end(), {"-n", std::string(title)});
    return args;
}

bool folder_safe_for_terminal(std::string_view folder) {
    return folder.find(';') == std::string_view::npos && folder.find('"') == std::string_view::npos;
}

std::string unsafe_folder_sentence(std::string_view folder) {
    return "can't open a terminal in this folder: " + std::string(folder);
}

Result<void> resume_session_in_terminal(platform::TerminalHost& host, const std::string& folder,
                                        const std::string& session_id, const std::string& title,
                                        std::optional<std::filesystem::path> program) {
    if (!folder_safe_for_terminal(folder)) return err(unsafe_folder_sentence(folder));
    // The id becomes an argument of the launched command, so its form is checked before the host
    // is asked for anything.
    if (!is_valid_session_id(session_id)) return err("unexpected session id");
    return launch_with_fallback(host, {folder, wt_safe_title(title), {"--resume", session_id}, std::move(program)},
                                true);
}

Result<std::string> start_session_in_terminal(platform::TerminalHost& host, const std::string& folder,
                                              std::string_view name, std::optional<std::string> fork_of) {
    if (!folder_safe_for_terminal(folder)) return err(unsafe_folder_sentence(folder));
    if (fork_of && !is_valid_session_id(*fork_of)) return err("unexpected session id");
    const std::string title = sanitize_tab_title(name);
    std::optional<std::string_view> fork;
    if (fork_of) fork = *fork_of;
    auto started = launch_with_fallback(host, {folder, title, claude_new_session_words(title, fork)}, false);
    if (!started) return err(started.error());
    // This is the title after sanitising, which can differ from `name`.
    return title;
}

std::vector<std::string> strip_claudecode_env(const Environment& env) {
    std::vector<std::string> names;
    // NO_COLOR is listed only when the environment carries CLAUDECODE; without it, the variable is
    // left for the new terminal to inherit.
    const bool inside_claude = env.has("CLAUDECODE");
    for (const auto& [name, value] : env.vars()) {
        // Upper-casing serves the comparison only. The list gets the original spelling, so
        // "claude_code_x" is matched but returned as written.
        const std::string upper = [&] {
            std::string u = name;
            for (auto& c : u) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            }
            return u;
        }();
        if (upper == "CLAUDECODE" || upper == "CLAUDE_PID" || upper.starts_with("CLAUDE_CODE_") ||
            (upper == "NO_COLOR" && inside_claude))
            names.push_back(name);
    }
    return names;
}

// In each of these shells the last fixed argument, "/k" or "-Command", takes what follows as the
// command to run, so nothing may be put after it. "/k" and "-NoExit" keep the shell open once
// claude ends.
ShellChoice command_prompt_shell() { return {"cmd.exe", "{0caa0dad-35be-5f56-a8ff-afceeeaa6101}", {"/k"}}; }
ShellChoice powershell7_shell() {
    return {"pwsh.exe", "{574e775e-4f2a-5b96-ac1e-a2962a402336}", {"-NoLogo", "-NoExit", "-Command"}};
}
ShellChoice windows_powershell_shell() {
    return {"powershell.exe", "{61c54bbd-c2c6-5271-96e7-009a87ff44bf}", {"-NoLogo", "-NoExit", "-Command"}};
}

ShellChoice choose_shell(bool resume_in_cmd, std::string_view path_value,
                         const std::function<bool(const std::filesystem::path&)>& is_regular_file) {
    if (resume_in_cmd) return command_prompt_shell();
    // Windows' path-list rules: ";" separates, double quotes may hold a ";"
    // and are themselves dropped.
    std::vector<std::string> dirs(1);
    // For example, C:\a;"C:\b;c" gives the two folders C:\a and C:\b;c. The list starts with one
    // empty entry, so `back()` is valid from the first character on.
    bool quoted = false;
    for (char c : path_value) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            dirs.emplace_back();
        } else {
            dirs.back().push_back(c);
        }
    }
    for (const auto& dir : dirs) {
        // An empty entry is skipped, as joining it would give the relative path "pwsh.exe", looked
        // up in the current folder.
        if (!dir.empty() && is_regular_file(std::filesystem::path(dir) / "pwsh.exe")) return powershell7_shell();
    }
    return windows_powershell_shell();
}

// The executable must stay the first element: `cmd_new_session_fallback_line` writes it separately
// and joins the rest from index 1.
std::vector<std::string> claude_command_args(const ShellChoice& shell, const std::vector<std::string>& args) {
    std::vector<std::string> out{shell.exe};
    out.insert(out.end(), shell.fixed_args.begin(), shell.fixed_args.end());
    out.emplace_back("claude");
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

std::vector<std::string> resume_args(const ShellChoice& shell, std::string_view session_id) {
    return claude_command_args(shell, {"--resume", std::string(session_id)});
}

std::vector<std::string> new_session_args(const ShellChoice& shell, std::string_view name,
                                          std::optional<std::string_view> fork_of) {
    return new_session_words_quoted(shell, name, fork_of, [&](const std::string& title) {
        // PowerShell parses the text after "-Command" as script, so the title needs quotes of its
        // own there. For Command Prompt it stays a plain list element.
        return is_cmd(shell) ? title : powershell_quote(title);
    });
}

// For example, it's becomes 'it''s'. Each quote character is doubled with itself, so a typographic
// one is followed by the same typographic one.
std::string powershell_quote(std::string_view text) {
    std::string out = "'";
    for_each_char(text, [&](char32_t c) {
        utf8::append(out, c);
        if (is_powershell_quote(c)) utf8::append(out, c);
    });
    out.push_back('\'');
    return out;
}

std::vector<std::string> wt_new_tab_args(std::string_view folder, std::string_view title, std::string_view profile,
                                         const std::vector<std::string>& command) {
    std::vector<std::string> out{"new-tab", "-p", std::string(profile)};
    // An empty title leaves out "--title" altogether, so the option never swallows the next
    // argument. The command comes last, after all of the tab's options.
    if (auto safe = wt_safe_title(title); !safe.empty()) out.insert(out.end(), {"--title", safe});
    out.insert(out.end(), {"-d", std::string(folder)});
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

std::vector<std::string> wt_resume_command(const ShellChoice& shell, std::string_view folder, std::string_view title,
                                           std::string_view session_id) {
    std::vector<std::string> out{"-w", "0"};
    auto tab = wt_new_tab_args(folder, title, shell.profile, resume_args(shell, session_id));
    out.insert(out.end(), tab.begin(), tab.end());
    return out;
}

std::vector<std::string> wt_new_session_command(const ShellChoice& shell, std::string_view folder,
                                                std::string_view name, std::optional<std::string_view> fork_of) {
    std::vector<std::string> out{"-w", "0"};
    // `new_session_args` sanitises `name` by itself, so the tab and claude's "-n" get the same
    // title, apart from the shell's quoting.
    auto tab = wt_new_tab_args(folder, sanitize_tab_title(name), shell.profile, new_session_args(shell, name, fork_of));
    out.insert(out.end(), tab.begin(), tab.end());
    return out;
}

std::vector<std::string> wt_reopen_command(const ShellChoice& shell, const std::vector<WtTab>& tabs) {
    std::vector<std::string> out{"-w", "new"};
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        // The separator is an argument of its own and stands only between tabs: three tabs give
        // two. A ";" within a title would be read the same way, which is why `wt_safe_title`
        // removes it.
        if (i > 0) out.emplace_back(";");
        auto tab =
            wt_new_tab_args(tabs[i].folder, tabs[i].title, shell.profile, resume_args(shell, tabs[i].session_id));
        out.insert(out.end(), tab.begin(), tab.end());
    }
    return out;
}

std::string cmd_resume_fallback_line(const ShellChoice& shell, std::string_view session_id) {
    std::string fixed;
    for (std::size_t i = 0; i < shell.fixed_args.size(); ++i) {
        if (i > 0) fixed.push_back(' ');
        fixed += shell.fixed_args[i];
    }
    // `start` takes its first quoted argument as the window title, so without "Claude resume" the
    // quoted executable would be taken for it. With Command Prompt the line ends in "cmd.exe" /k
    // claude --resume and the id.
    return "/c start \"Claude resume\" \"" + shell.exe + "\" " + fixed + " claude --resume " + std::string(session_id);
}

std::string cmd_new_session_fallback_line(const ShellChoice& shell, std::string_view name,
                                          std::optional<std::string_view> fork_of) {
    // A sanitised title holds no '"' and none of Command Prompt's special
    // characters, so double quotes keep it one argument.
    auto args = new_session_words_quoted(shell, name, fork_of, [&](const std::string& title) {
        return is_cmd(shell) ? "\"" + title + "\"" : powershell_quote(title);
    });
    // Joining from 1 skips the executable, already written in quotes. For Command Prompt and the
    // name "fix build" the result is /c start "Claude" "cmd.exe" /k claude -n "fix build".
    return "/c start \"Claude\" \"" + shell.exe + "\" " + join(args, 1);
}

}  // namespace tallyhand::app
