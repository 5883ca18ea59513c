#include <unistd.h>

#include <cerrno>

#include "platform/programs.hpp"

namespace tallyhand::platform {

namespace fs = std::filesystem;

Result<fs::path, std::error_code> running_executable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err(ec);
    return p;
}

Result<int, std::error_code> run_in_place(const fs::path& program, char** argv) {
    // The environment goes along as it is (execv passes `environ`).
    ::execv(program.c_str(), argv);
    return err(std::error_code(errno, std::generic_category()));
}

}  // namespace tallyhand::platform
