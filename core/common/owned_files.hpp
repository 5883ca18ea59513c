#pragma once
// Files another process hands over through a shared folder (a permission
// request, an answer, an ask left by an earlier run) decide what a person is
// shown and what an agent is told, so only the user's own are read.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/common/disk_interface.hpp"
#include "core/common/result.hpp"

namespace tallyhand::disk {

// The first `limit` bytes of `path` when it is a regular file of this
// process's user. On this machine's disk the file is opened without
// following a link (`too_many_symbolic_link_levels`), and what was opened is
// checked (fstat): anything but a regular file is `invalid_argument`, a file
// another user owns is `operation_not_permitted`. A disk that knows no owners
// (the in-memory one of tests) refuses a link and anything but a regular file
// by the entry's own facts.
Result<std::string, std::error_code> read_own(const DiskInterface& disk, const std::filesystem::path& path,
                                              std::uint64_t limit);

}  // namespace tallyhand::disk
