#pragma once
// "--data-dir FOLDER" and "--data-dir=FOLDER": the one reading of the option
// for the front program, the desktop program and the status-line mode, so a
// folder either program lets through is the folder the run uses.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::app {

inline constexpr const char* kDataDirOptionName = "--data-dir";

// The option's name as the programs compare it: up to an "=", in lower case.
std::string option_name(const std::string& arg);

// Whether `arg` is the option, in either form.
bool is_data_dir_option(const std::string& arg);

// The folder of the option at `args[i]`; `i` is left on the last argument it
// used. A missing, empty, relative or not UTF-8 folder is a usage mistake: its
// sentence, without the usage line.
Result<std::filesystem::path> take_data_dir_option(const std::vector<std::string>& args, std::size_t& i);

struct DataDirOption {
    std::optional<std::filesystem::path> folder;  // none: the option was not given
    std::vector<std::string> rest;                // the other arguments, in order
};

// The option wherever it stands among `args`. Given twice, or with a folder
// `take_data_dir_option` refuses, it is a usage mistake.
Result<DataDirOption> read_data_dir_option(const std::vector<std::string>& args);

}  // namespace tallyhand::app
