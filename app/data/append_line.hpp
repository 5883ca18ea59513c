#pragma once
// Appends one line to a log-like file of the data folder (created owner-only
// when missing). Lines are whole: opened for appending, and a line the disk
// takes only part of is cut off again (`disk::append_whole`).
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tallyhand::app {

std::error_code append_private_line(const std::filesystem::path& file, std::string_view line);

}  // namespace tallyhand::app
