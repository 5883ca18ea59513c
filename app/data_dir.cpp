#include "app/data_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/common/fs.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

// An environment variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::string s(v);
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::optional<fs::path> env_absolute(const char* name) {
    auto v = env_text(name);
    if (!v) return std::nullopt;
    fs::path p(*v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

fs::path data_dir() {
    if (auto v = env_text("TALLYHAND_DATA_DIR")) return fs::path(*v);
    if (auto v = env_text("APPDATA")) return fs::path(*v) / "tallyhand";
    if (auto v = env_absolute("XDG_DATA_HOME")) return *v / "tallyhand";
    if (auto v = env_absolute("HOME")) return *v / ".local" / "share" / "tallyhand";
    return user_temp_dir() / "tallyhand";
}

fs::path spool_dir() { return data_dir() / "spool"; }
fs::path spool_quarantine_dir() { return data_dir() / "spool-quarantine"; }
fs::path answers_dir() { return data_dir() / "answers"; }
fs::path perm_answers_dir() { return data_dir() / "perm-answers"; }
fs::path asks_dir() { return data_dir() / "asks"; }
fs::path hooks_dir() { return data_dir() / "hooks"; }

// ---- atomic writes -------------------------------------------------------

// One implementation for every layer, so the whole process shares one write
// counter and one temporary-name rule.
fs::path atomic_temp_path(const fs::path& target, long pid, std::uint64_t counter) {
    return disk::atomic_temp_path(target, pid, counter);
}

std::uint64_t atomic_write_count() { return disk::atomic_write_count(); }

Result<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes) {
    return disk::write_atomic(target, bytes);
}

}  // namespace tallyhand::app
