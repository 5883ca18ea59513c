#include "app/data/data_dir_option.hpp"

#include "core/common/echo.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

std::string option_name(const std::string& arg) {
    std::string name = arg.substr(0, arg.find('='));
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

bool is_data_dir_option(const std::string& arg) { return option_name(arg) == kDataDirOptionName; }

Result<fs::path> take_data_dir_option(const std::vector<std::string>& args, std::size_t& i) {
    const std::string& arg = args[i];
    std::string folder;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
        folder = arg.substr(eq + 1);
    } else {
        if (i + 1 == args.size()) return err(std::string("Tallyhand needs a folder after --data-dir."));
        folder = args[++i];
    }
    if (folder.empty()) return err(std::string("Tallyhand needs a folder after --data-dir."));
    // The environment takes only UTF-8, and the sessions this copy starts find
    // the folder there.
    if (!text::is_valid_utf8(folder))
        return err(std::string("Tallyhand needs the folder after --data-dir to be named in UTF-8."));
    // A relative name would mean another folder for every process that reads
    // it (the hooks and the status line run wherever Claude Code runs).
    if (!fs::path(folder).is_absolute())
        return err("Tallyhand needs a full path after --data-dir, not \"" + text::echo_value(folder) + "\".");
    return fs::path(folder);
}

Result<DataDirOption> read_data_dir_option(const std::vector<std::string>& args) {
    DataDirOption out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!is_data_dir_option(args[i])) {
            out.rest.push_back(args[i]);
            continue;
        }
        auto folder = take_data_dir_option(args, i);
        if (!folder) return err(folder.error());
        // Two folders leave no way to tell which one was meant.
        if (out.folder) return err(std::string("Tallyhand takes --data-dir only once."));
        out.folder = *folder;
    }
    return out;
}

}  // namespace tallyhand::app
