#pragma once
// Starting Claude Code in a new terminal tab: a new session in a folder, a new
// session forked from another, or an existing one resumed by its id.
//
// Two kinds of functions live here. The launches themselves
// (`start_session_in_terminal`, `resume_session_in_terminal`) decide titles,
// arguments, refusals and the fallback, and hand the tab to the terminal host.
// The Windows forms (the shell choice, Windows Terminal's sub-command, the
// PowerShell and Command Prompt command lines) are pure functions that a
// Windows host builds its command from; they are tested here with Windows
// inputs.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/log_target.hpp"
#include "core/common/environment.hpp"
#include "core/common/result.hpp"
#include "platform/terminal.hpp"

namespace tallyhand::app {

// ---- titles ------------------------------------------------------------------

// A name as a tab title: white space becomes a blank; controls, the twelve
// characters ! " $ % & ; < > \ ^ ` | and direction marks are dropped; blanks
// collapse; leading "-" and blanks go; at most 60 characters.
std::string sanitize_tab_title(std::string_view name);
// A title as Windows Terminal gets it: '"' and ';' removed, the first 80
// characters kept, trimmed.
std::string wt_safe_title(std::string_view title);

// The arguments of `claude` for a new session (before any shell quoting):
// "--resume", the fork source, "--fork-session" when forking; "-n" and the
// title when there is one.
std::vector<std::string> claude_new_session_words(std::string_view title, std::optional<std::string_view> fork_of);

// ---- refusals ------------------------------------------------------------------

// Windows Terminal reads ";" in a folder as the start of its next command and a
// '"' ends the quoted folder: such folders are never handed to a terminal.
bool folder_safe_for_terminal(std::string_view folder);
// "can't open a terminal in this folder: <folder>"
std::string unsafe_folder_sentence(std::string_view folder);

// ---- launches --------------------------------------------------------------------

// Resumes a session in a new tab (`claude --resume <id>`), falling back to the
// host's console window. Errors: "can't open a terminal in this folder: …",
// "unexpected session id", "could not start <tabs> (…) or <console> (…)".
// `program`: the Claude Code the session ran, for a host without one on its
// search path.
Result<void> resume_session_in_terminal(platform::TerminalHost& host, const std::string& folder,
                                        const std::string& session_id, const std::string& title,
                                        std::optional<std::filesystem::path> program = std::nullopt);
// Starts a new session (forked from `fork_of` when given); the tab title used
// (empty when the name left none).
Result<std::string> start_session_in_terminal(platform::TerminalHost& host, const std::string& folder,
                                              std::string_view name, std::optional<std::string> fork_of);

// The variables a launched terminal must not inherit from `env`: CLAUDECODE,
// CLAUDE_PID, every CLAUDE_CODE_* (by ASCII upper-cased name), and NO_COLOR
// when CLAUDECODE is set. Names as spelled in `env`.
std::vector<std::string> strip_claudecode_env(const Environment& env);

// ---- the Windows forms ----------------------------------------------------------

struct ShellChoice {
    std::string exe;                      // "cmd.exe", "pwsh.exe", "powershell.exe"
    std::string profile;                  // Windows Terminal profile GUID in braces
    std::vector<std::string> fixed_args;  // "/k", or "-NoLogo", "-NoExit", "-Command"
    bool operator==(const ShellChoice&) const = default;
};
ShellChoice command_prompt_shell();
ShellChoice powershell7_shell();
ShellChoice windows_powershell_shell();

// Command Prompt when `resume_in_cmd`; else PowerShell 7 when a folder of
// `path_value` (";"-separated) holds a regular file "pwsh.exe"; else Windows
// PowerShell. `is_regular_file` answers for one candidate path.
ShellChoice choose_shell(bool resume_in_cmd, std::string_view path_value,
                         const std::function<bool(const std::filesystem::path&)>& is_regular_file);

// The shell's executable, its fixed arguments, "claude", then `args`.
std::vector<std::string> claude_command_args(const ShellChoice& shell, const std::vector<std::string>& args);
std::vector<std::string> resume_args(const ShellChoice& shell, std::string_view session_id);
// The title (sanitised) goes unquoted to Command Prompt and quoted for
// PowerShell (`powershell_quote`).
std::vector<std::string> new_session_args(const ShellChoice& shell, std::string_view name,
                                          std::optional<std::string_view> fork_of);
// A PowerShell single-quoted string. PowerShell takes the typographic single
// quotes U+2018 to U+201B for "'" as well, so all five are doubled.
std::string powershell_quote(std::string_view text);

// "new-tab", "-p", profile, ["--title", safe title], "-d", folder, command...
std::vector<std::string> wt_new_tab_args(std::string_view folder, std::string_view title, std::string_view profile,
                                         const std::vector<std::string>& command);
// wt.exe's arguments for one resumed session in the most recent window.
std::vector<std::string> wt_resume_command(const ShellChoice& shell, std::string_view folder, std::string_view title,
                                           std::string_view session_id);
// wt.exe's arguments for a new session in the most recent window.
std::vector<std::string> wt_new_session_command(const ShellChoice& shell, std::string_view folder,
                                                std::string_view name, std::optional<std::string_view> fork_of);
// wt.exe's arguments for one new window with a tab per (folder, session id,
// title), tabs separated by ";" arguments.
struct WtTab {
    std::string folder;
    std::string session_id;
    std::string title;
};
std::vector<std::string> wt_reopen_command(const ShellChoice& shell, const std::vector<WtTab>& tabs);

// cmd.exe's raw command line (passed verbatim) for the console-window
// fallbacks: `/c start "Claude resume" "<exe>" <fixed args> claude --resume <id>`
// and `/c start "Claude" "<exe>" <new-session args>`. The second quotes the
// title for Command Prompt, which would otherwise split it into words.
std::string cmd_resume_fallback_line(const ShellChoice& shell, std::string_view session_id);
std::string cmd_new_session_fallback_line(const ShellChoice& shell, std::string_view name,
                                          std::optional<std::string_view> fork_of);

}  // namespace tallyhand::app
