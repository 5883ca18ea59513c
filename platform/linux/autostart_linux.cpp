/*
 * Switches start at login on and off through one desktop entry file, which the queries read afresh
 * from disk each time. Enabling writes the whole entry anew and disabling deletes it. The same
 * exec_value serves for writing and for comparing, so is_current notices when the executable or
 * its variables have changed.
 */
#include "platform/linux/autostart_linux.hpp"

#include <cerrno>
#include <system_error>

#include "platform/files.hpp"

namespace tallyhand::platform {
namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(fs::path config_home, fs::path executable, Variables variables)
    : config_home_(std::move(config_home)), executable_(std::move(executable)), variables_(std::move(variables)) {}

// With variables the command runs through env: X=1 and /opt/app give the arguments env, X=1,
// /opt/app.
Result<std::string> XdgAutostart::exec_value() const {
    std::vector<std::string> args;
    if (!variables_.empty()) {
        args.emplace_back("env");
        for (const auto& [name, value] : variables_) args.push_back(name + "=" + value);
    }
    args.push_back(executable_.string());
    return xdg::exec_line(args);
}

fs::path XdgAutostart::entry_path() const { return config_home_ / "autostart" / "tallyhand.desktop"; }

Result<bool> XdgAutostart::is_enabled() const {
    std::error_code ec;
    if (!fs::exists(entry_path(), ec)) {
        if (ec) return err("could not inspect " + entry_path().string() + ": " + ec.message());
        return false;
    }
    auto text = files::read_all(entry_path());
    if (!text) return err(text.error());
    return xdg::entry_value(*text, "Hidden") != "true";
}

// A missing entry is an error here, not false, because read_all fails on it.
Result<bool> XdgAutostart::is_current() const {
    auto text = files::read_all(entry_path());
    if (!text) return err(text.error());
    auto exec = exec_value();
    if (!exec) return err(exec.error());
    return xdg::entry_value(*text, "Exec") == *exec;
}

Result<void> XdgAutostart::enable() {
    // Built before touching the disk, so a command that can't be expressed leaves the old entry as
    // it was.
    auto exec = exec_value();
    if (!exec) return err(exec.error());
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tallyhand\n"
        "Comment=Keeps an eye on your Claude Code sessions\n"
        "Exec=" +
        *exec +
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    std::error_code ec;
    // write_private puts its temporary file in this folder, so the folder has to exist first.
    fs::create_directories(entry_path().parent_path(), ec);
    if (ec) return err("could not create " + entry_path().parent_path().string() + ": " + ec.message());
    return files::write_private(entry_path(), entry);
}

Result<void> XdgAutostart::disable() { return files::remove_if_present(entry_path()); }

}  // namespace tallyhand::platform
