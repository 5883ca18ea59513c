/*
 * Opens, appends and closes within one call, so no descriptor stays open between lines.
 */
#include "app/data/append_line.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/common/fs.hpp"

namespace tallyhand::app {

std::error_code append_private_line(const std::filesystem::path& file, std::string_view line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code result;
    if (auto w = disk::append_whole(fd, line); !w) result = w.error();
    // A failed close is reported only if the append succeeded, so the first error is kept.
    if (::close(fd) != 0 && !result) result = {errno, std::generic_category()};
    return result;
}

}  // namespace tallyhand::app
