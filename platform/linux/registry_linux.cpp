/*
 * Acts as a registry whose keys live in a hive in memory, while a link scheme's open command also
 * becomes files on disk. set_string and delete_tree recognise such a key by its path and call
 * install_handler or remove_handler before they touch the hive, so a failure on disk leaves the
 * hive as it was. Both handler methods change the desktop entry first and then pass mimeapps.list
 * through rewrite_mimeapps, writing it back only if the text changed.
 */
#include "platform/linux/registry_linux.hpp"

#include <sstream>
#include <system_error>

#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "platform/files.hpp"
#include "platform/log_target.hpp"

namespace tallyhand::platform {
namespace fs = std::filesystem;
namespace {

// Software\Classes\<scheme>[\...]
std::optional<std::string> scheme_of(const std::vector<std::string>& parts) {
    if (parts.size() < 3) return std::nullopt;
    if (text::ascii_lower(parts[0]) != "software" || text::ascii_lower(parts[1]) != "classes") return std::nullopt;
    std::string s = text::ascii_lower(parts[2]);
    // The scheme becomes part of a file name and of lines in two text files, so a slash, space or
    // line break must not get through.
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    }
    if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return std::nullopt;
    return s;
}

// True for the scheme's "shell\open\command" key or one of its ancestors down
// to the scheme key itself (deleting any of them removes the command).
bool on_open_command_path(const std::vector<std::string>& parts, bool whole) {
    // Matched against the parts after the scheme. Software\Classes\abc\shell has four parts and
    // passes when whole is false; with whole set, all six are needed.
    static const char* const tail[] = {"shell", "open", "command"};
    if (!scheme_of(parts) || parts.size() > 6 || (whole && parts.size() != 6)) return false;
    for (std::size_t i = 3; i < parts.size(); ++i) {
        if (text::ascii_lower(parts[i]) != tail[i - 3]) return false;
    }
    return true;
}

bool is_open_command(const std::vector<std::string>& parts) { return on_open_command_path(parts, true); }

}  // namespace

LinuxRegistry::LinuxRegistry(xdg::Dirs dirs) : dirs_(std::move(dirs)), hive_("registry", LockId::registry) {}

fs::path LinuxRegistry::handler_entry_path(std::string_view scheme) const {
    return dirs_.data_home / "applications" / ("tallyhand-url-" + std::string(scheme) + ".desktop");
}

fs::path LinuxRegistry::mimeapps_path() const { return dirs_.config_home / "mimeapps.list"; }

Result<void> LinuxRegistry::create_key(std::string_view path) {
    auto r = hive_.lock()->create_key(path);
    if (r) log::debug(kPlatformLog, "registry key created", {{"key", path}});
    return r;
}

Result<void> LinuxRegistry::set_string(std::string_view key, std::string_view name, std::string_view value) {
    auto parts = split_key_path(key);
    if (!parts) return err(parts.error());
    {
        // A missing key is refused before any file is written. The block ends the lock here, so
        // the hive is not held during the file work below.
        auto hive = hive_.lock();
        if (!hive->has_key(key)) return err("The registry key \"" + std::string(key) + "\" does not exist.");
    }
    // An empty name means the key's default value, the one that holds the command. scheme_of has a
    // value here because is_open_command already required it.
    if (name.empty() && is_open_command(*parts)) {
        if (auto h = install_handler(*scheme_of(*parts), value); !h) return h;
    }
    auto r = hive_.lock()->set_string(key, name, value);
    if (r) log::debug(kPlatformLog, "registry value set", {{"key", key}, {"name", name}, {"value", value}});
    return r;
}

std::optional<std::string> LinuxRegistry::get_string(std::string_view key, std::string_view name) const {
    return hive_.lock()->get_string(key, name);
}

Result<DeleteOutcome> LinuxRegistry::delete_tree(std::string_view path) {
    auto parts = split_key_path(path);
    if (!parts) return err(parts.error());
    std::optional<DeleteOutcome> handler_outcome;
    if (on_open_command_path(*parts, false)) {
        std::error_code ec;
        // Asked before the removal, which succeeds whether or not the entry was there.
        bool had = fs::exists(handler_entry_path(*scheme_of(*parts)), ec);
        if (auto r = remove_handler(*scheme_of(*parts)); !r) return err(r.error());
        if (had) handler_outcome = DeleteOutcome::deleted;
    }
    auto r = hive_.lock()->delete_tree(path);
    if (!r) return r;
    if (*r == DeleteOutcome::deleted) log::debug(kPlatformLog, "registry key deleted", {{"key", path}});
    // The hive begins empty in each process but the desktop entry outlasts it, so removing an
    // entry counts as a deletion even when the hive knew no such key.
    if (handler_outcome) return *handler_outcome;
    return r;
}

namespace {

// Rewrites the [Default Applications] group of mimeapps.list so that `mime`
// maps to `desktop_file` (or, with an empty `desktop_file`, drops a mapping that
// names `remove_if`). Every other line is kept as it was.
std::string rewrite_mimeapps(const std::string& old, const std::string& mime, const std::string& desktop_file,
                             const std::string& remove_if) {
    std::istringstream in(old);
    std::string line, out;
    bool in_defaults = false, placed = false;
    const std::string prefix = mime + "=";
    while (std::getline(in, line)) {
        if (line.starts_with('[')) {
            // The group ends without the mapping, so it is added here, before the next header; any
            // later and it would belong to the wrong group.
            if (in_defaults && !placed && !desktop_file.empty()) {
                out += prefix + desktop_file + ";\n";
                placed = true;
            }
            in_defaults = line == "[Default Applications]";
            out += line + "\n";
            continue;
        }
        if (in_defaults && line.starts_with(prefix)) {
            if (!desktop_file.empty()) {
                // The first line for this type is replaced in place and further ones are dropped,
                // which leaves one mapping.
                if (!placed) out += prefix + desktop_file + ";\n";
                placed = true;
                continue;
            }
            if (line.find(remove_if) != std::string::npos) continue;
        }
        out += line + "\n";
    }
    // Reached when the group is the last one, which needs just the line, or is absent, which needs
    // the header as well. An empty file becomes the header and one mapping.
    if (!desktop_file.empty() && !placed) {
        if (!in_defaults) {
            if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
            out += "[Default Applications]\n";
        }
        out += prefix + desktop_file + ";\n";
    }
    return out;
}

}  // namespace

Result<void> LinuxRegistry::install_handler(const std::string& scheme, std::string_view command) {
    // The command is parsed and requoted for the Exec line before anything is written, so one that
    // cannot be expressed leaves no files behind.
    auto args = parse_open_command(command);
    if (!args) return err(args.error());
    auto exec = xdg::exec_line(*args);
    if (!exec) return err(exec.error());
    fs::path entry = handler_entry_path(scheme);
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tallyhand session link\n"
        "Exec=" +
        *exec +
        "\n"
        "MimeType=x-scheme-handler/" +
        scheme +
        ";\n"
        "NoDisplay=true\n"
        "Terminal=false\n";
    std::error_code ec;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return err("could not create " + entry.parent_path().string() + ": " + ec.message());
    // The entry comes before the mapping, so mimeapps.list does not name a file that is yet to be
    // written.
    if (auto w = files::write_private(entry, text); !w) return w;

    std::string old;
    if (fs::exists(mimeapps_path(), ec)) {
        auto r = files::read_all(mimeapps_path());
        if (!r) return err(r.error());
        old = std::move(*r);
    }
    fs::create_directories(dirs_.config_home, ec);
    auto updated = rewrite_mimeapps(old, "x-scheme-handler/" + scheme, entry.filename().string(), "");
    // Installing the same handler again leaves the user's file untouched.
    if (updated == old) return {};
    return files::write_private(mimeapps_path(), updated);
}

Result<void> LinuxRegistry::remove_handler(const std::string& scheme) {
    fs::path entry = handler_entry_path(scheme);
    if (auto r = files::remove_if_present(entry); !r) return r;
    std::error_code ec;
    if (!fs::exists(mimeapps_path(), ec)) return {};
    auto old = files::read_all(mimeapps_path());
    if (!old) return err(old.error());
    // The entry's name goes along so that a default the user has since given to another program
    // stays.
    auto updated = rewrite_mimeapps(*old, "x-scheme-handler/" + scheme, "", entry.filename().string());
    if (updated == *old) return {};
    return files::write_private(mimeapps_path(), updated);
}

}  // namespace tallyhand::platform
