// The private temporary folder on this machine.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/data_dir.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

// `$TMPDIR` when it is set, valid UTF-8 and absolute, else /tmp.
fs::path temp_base() {
    const char* v = std::getenv("TMPDIR");
    if (!v || !*v || !text::is_valid_utf8(v)) return "/tmp";
    fs::path p(v);
    return p.is_absolute() ? p : fs::path("/tmp");
}

// A folder this user owns, that is no symbolic link and that nobody else may
// enter. Anything else under a shared temporary folder may have been planted.
bool is_private_dir(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

fs::path fresh_private_dir(const fs::path& base, const std::string& stem) {
    // Made once per process so every caller gets the same folder.
    static const fs::path made = [&] {
        std::string tmpl = (base / (stem + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data())) return fs::path(tmpl);
        return base / stem;
    }();
    return made;
}

}  // namespace

fs::path user_temp_dir() {
    fs::path base = temp_base();
    std::string stem = "tallyhand-" + std::to_string(::geteuid());
    fs::path dir = base / stem;
    // mkdir is atomic: either we make it 0700 now or we check what is there.
    if (::mkdir(dir.c_str(), 0700) == 0 || is_private_dir(dir)) return dir;
    return fresh_private_dir(base, stem);
}

}  // namespace tallyhand::app
