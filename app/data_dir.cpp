/*
 * Picks the data folder from the first usable environment variable and derives the subfolders from
 * it. Each subfolder function resolves the root again, so a change of environment between two
 * calls can give paths under different roots.
 */
#include "app/data_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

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

// A relative value counts as unset, so the search moves on: with `HOME=work` and nothing else set,
// `data_dir` ends at the temporary folder instead of a path that depends on the working directory.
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

}  // namespace tallyhand::app
