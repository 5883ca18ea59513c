/*
 * Finds the per-user folders from the environment, writes command lines for desktop entries and
 * reads single values back out of an entry's text. The functions keep no state and touch no files:
 * callers pass in the environment or text. exec_line builds on exec_arg, and a failure there ends
 * the whole line.
 */
#include "platform/linux/xdg.hpp"

#include <sstream>

namespace tallyhand::platform::xdg {
namespace fs = std::filesystem;

Result<Dirs> user_dirs(const Environment& env) {
    auto abs_env = [&env](const char* name) -> std::string {
        auto v = env.get(name);
        return v && !v->empty() && v->front() == '/' ? *v : std::string();
    };
    std::string home = abs_env("HOME");
    std::string config = abs_env("XDG_CONFIG_HOME");
    std::string data = abs_env("XDG_DATA_HOME");
    // HOME matters only when a folder has to be derived from it; with both XDG values absolute, a
    // missing HOME is no error.
    if ((config.empty() || data.empty()) && home.empty()) return err("The home folder is not known.");
    Dirs d;
    d.config_home = config.empty() ? fs::path(home) / ".config" : fs::path(config);
    d.data_home = data.empty() ? fs::path(home) / ".local" / "share" : fs::path(data);
    return d;
}

namespace {

// The characters that make an argument of an Exec line need quoting.
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

Result<std::string> exec_arg(std::string_view arg) {
    bool quote = arg.empty();
    for (char c : arg) {
        // Unsigned, so that bytes of UTF-8 text (0x80 and up) can't turn negative and be refused
        // as control characters.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return err("The command holds a character a desktop entry can't carry.");
        quote = quote || kReservedInExec.find(c) != std::string_view::npos;
    }
    std::string out;
    if (!quote) {
        // Only the field-code escape applies: a literal percent sign is doubled.
        for (char c : arg) {
            if (c == '%') out += '%';
            out += c;
        }
        return out;
    }
    out = "\"";
    for (char c : arg) {
        // Quoting rule: these four take a backslash inside double quotes.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';  // a literal percent sign is doubled
        out += c;
    }
    out += '"';
    // The string-value rule applies on top: every backslash is written twice.
    std::string escaped;
    // With both passes, a$b becomes "a\\$b", and a single backslash ends up as four.
    for (char c : out) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

Result<std::string> exec_line(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) {
        if (!line.empty()) line += ' ';
        // Only a whole argument counts as a field code: --url=%u goes through exec_arg and comes
        // out as --url=%%u, a literal percent sign.
        if (a == "%u" || a == "%U" || a == "%f" || a == "%F") {
            line += a;
            continue;
        }
        auto q = exec_arg(a);
        if (!q) return err(q.error());
        line += *q;
    }
    return line;
}

std::string entry_value(std::string_view file_text, std::string_view key) {
    std::istringstream in{std::string(file_text)};
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string_view k(line.data(), eq);
        while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
        // The first match wins, and the key must match in full: Name does not find Name[de].
        if (k != key) continue;
        std::string v = line.substr(eq + 1);
        v.erase(0, v.find_first_not_of(' '));
        return v;
    }
    // A missing key and an empty value look the same to the caller.
    return {};
}

}  // namespace tallyhand::platform::xdg
