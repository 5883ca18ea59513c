#include "app/data/append_line.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tallyhand::app {

std::error_code append_private_line(const std::filesystem::path& file, std::string_view line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code result;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = {errno, std::generic_category()};
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !result) result = {errno, std::generic_category()};
    return result;
}

}  // namespace tallyhand::app
