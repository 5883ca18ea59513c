// The command lines we write into Claude Code's settings: the hook command
// for each platform (and the forms earlier versions wrote, recognised and
// upgraded), the status-line base command, and POSIX shell quoting.
#include <algorithm>

#include "core/hooks_config.hpp"

namespace tallyhand::core {

std::string sh_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

namespace {
std::string forward_slashes(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}
std::string join_display(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
    out += name;
    return out;
}
}  // namespace

namespace {
std::string posix_hook_command_unguarded(std::string_view script) { return "sh " + sh_quote(script); }
}  // namespace

std::string powershell_hook_command(std::string_view hooks_dir_display) {
    return "powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" +
           forward_slashes(join_display(hooks_dir_display, kPowerShellScript)) + "\"";
}

namespace {

struct HookPlaces {
    std::string data;    // the data folder
    std::string hooks;   // the hooks folder's name in it
    std::string script;  // the script, named from the data folder, quoted
    std::string helper;  // the helper program the script runs, named so, quoted
};

HookPlaces hook_places(std::string_view hooks_dir) {
    std::string dir(hooks_dir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const auto slash = dir.find_last_of('/');
    HookPlaces p;
    p.data = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    p.hooks = slash == std::string::npos ? dir : dir.substr(slash + 1);
    p.script = sh_quote(p.hooks + "/" + kShellScript);
    p.helper = sh_quote(p.hooks + "/" + kHookHelper);
    return p;
}

// The checked form an earlier version wrote: the owner of each, not who else
// may write them.
std::string owner_checked_hook_command(std::string_view hooks_dir) {
    const HookPlaces p = hook_places(hooks_dir);
    return "{ cd -P -- " + sh_quote(p.data) + " 2>/dev/null && test -O . && test -O " + sh_quote(p.hooks) +
           " && test -O " + p.script + " && exec sh " + p.script + "; true; }";
}

// The form after it: who may write the folders and the script, but not the
// helper program the script runs.
std::string script_checked_hook_command(std::string_view hooks_dir) {
    const HookPlaces p = hook_places(hooks_dir);
    const std::string hooks = sh_quote(p.hooks);
    return "{ cd -P -- " + sh_quote(p.data) + " 2>/dev/null && test -O . && test -O " + hooks + " && test -O " +
           p.script + " && find . " + hooks + " " + p.script +
           " -prune '(' -perm -020 -o -perm -002 ')' -exec false {} + 2>/dev/null && exec sh " + p.script + "; true; }";
}

}  // namespace

std::string posix_hook_command(std::string_view hooks_dir) {
    // Claude Code runs this through `sh -c` as the person. The script runs
    // only from a data folder, hooks folder and script that are the person's
    // own and that nobody else may write (by mode or by an access entry,
    // which shows in the group bits as the entries' mask), and so does the
    // helper program the script runs when it finds it (checked when it is
    // there: a copy without it runs the script alone): a data folder in a
    // shared folder such as /tmp, gone after a reboot and made again by
    // another user, runs nothing, nor one another user was let into. `find`
    // fails (through `false`) for any of them that group or others may
    // write, and for any it cannot look at; `-prune` keeps it out of the
    // folders. The shell stands in the folder it checked, and the files are
    // named from there, so no folder put at the path after the check is
    // used. Always status 0: a hook that refuses must not stand in Claude
    // Code's way.
    const HookPlaces p = hook_places(hooks_dir);
    const std::string hooks = sh_quote(p.hooks);
    // One compound command, so that whatever the caller adds (redirections,
    // a "&") applies to all of it. The files to look at gather in "$@".
    return "{ cd -P -- " + sh_quote(p.data) + " 2>/dev/null && test -O . && test -O " + hooks + " && test -O " +
           p.script + " && set -- " + p.script + " && { test ! -e " + p.helper + " || { test -O " + p.helper +
           " && set -- \"$@\" " + p.helper + "; }; } && find . " + hooks +
           " \"$@\" -prune '(' -perm -020 -o -perm -002 ')' -exec false {} + 2>/dev/null && exec sh " + p.script +
           "; true; }";
}

namespace {

// The first form earlier versions wrote: sh '<hooks>/tallyhand-hook.sh', the
// path quoted as `sh_quote` quotes it.
std::optional<std::string> upgraded_unguarded_hook_command(std::string_view command) {
#ifdef _WIN32
    (void)command;
    return std::nullopt;
#else
    constexpr std::string_view kLead = "sh '";
    if (command.substr(0, kLead.size()) != kLead || command.size() < kLead.size() + 1 || command.back() != '\'')
        return std::nullopt;
    std::string path;
    const std::string_view body = command.substr(kLead.size(), command.size() - kLead.size() - 1);
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\'') {
            path += body[i];
            continue;
        }
        if (body.substr(i, 4) != "'\\''") return std::nullopt;
        path += '\'';
        i += 3;
    }
    const std::string tail = std::string("/") + kShellScript;
    if (path.size() <= tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    if (posix_hook_command_unguarded(path) != command) return std::nullopt;
    return posix_hook_command(std::string_view(path).substr(0, path.size() - tail.size()));
#endif
}

}  // namespace

std::optional<std::string> upgraded_hook_command(std::string_view command) {
#ifdef _WIN32
    (void)command;
    return std::nullopt;
#else
    if (auto unguarded = upgraded_unguarded_hook_command(command)) return unguarded;
    // The owner-checked form: { cd -P -- '<data>' 2>/dev/null && test -O . …
    constexpr std::string_view kLead = "{ cd -P -- '";
    if (command.substr(0, kLead.size()) != kLead) return std::nullopt;
    std::string data;
    std::size_t i = kLead.size();
    for (; i < command.size(); ++i) {
        if (command[i] != '\'') {
            data += command[i];
            continue;
        }
        if (command.substr(i, 4) != "'\\''") break;
        data += '\'';
        i += 3;
    }
    if (i >= command.size()) return std::nullopt;
    const std::string hooks_dir = (data == "/" ? data : data + "/") + "hooks";
    if (owner_checked_hook_command(hooks_dir) != command && script_checked_hook_command(hooks_dir) != command)
        return std::nullopt;
    return posix_hook_command(hooks_dir);
#endif
}

std::string hook_command(const fs::path& hooks_dir) {
#ifdef _WIN32
    return powershell_hook_command(hooks_dir.string());
#else
    return posix_hook_command(hooks_dir.string());
#endif
}

std::string powershell_statusline_base_command(std::string_view program_display,
                                               std::optional<std::string_view> data_dir_display) {
    std::string out = "\"";
    out += forward_slashes(program_display);
    out += "\" --statusline";
    // A Windows path holds no double quote, so the quotes keep it one word.
    if (data_dir_display) out += " --data-dir \"" + forward_slashes(*data_dir_display) + "\"";
    return out;
}

std::string posix_statusline_base_command(std::string_view program, std::optional<std::string_view> data_dir) {
    std::string out = sh_quote(program) + " --statusline";
    if (data_dir) out += " --data-dir " + sh_quote(*data_dir);
    return out;
}

std::string statusline_base_command(const fs::path& program, const std::optional<fs::path>& data_dir) {
    std::optional<std::string> dir;
    if (data_dir) dir = data_dir->string();
#ifdef _WIN32
    return powershell_statusline_base_command(program.string(), dir);
#else
    return posix_statusline_base_command(program.string(), dir);
#endif
}

}  // namespace tallyhand::core
