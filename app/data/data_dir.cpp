#include "app/data/data_dir.hpp"

#include <algorithm>

#include <optional>
#include <string>

#include "core/common/environment.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

// An environment variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const Environment& env, const char* name) {
    auto v = env.non_empty(name);
    if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::optional<fs::path> env_absolute(const Environment& env, const char* name) {
    auto v = env_text(env, name);
    if (!v) return std::nullopt;
    fs::path p(*v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

namespace {
// A ".." after a link climbs from where the link leads: such a path is
// resolved once, and that folder is checked and used.
fs::path resolved_climbs(fs::path p) {
    const bool climbs = std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
    if (!climbs) return p;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? p : real;
}
}  // namespace

fs::path data_dir(const Environment& env, const UserTempDir& temp) {
    if (auto v = env_text(env, "TALLYHAND_DATA_DIR")) return resolved_climbs(fs::path(*v));
    if (auto v = env_text(env, "APPDATA")) return fs::path(*v) / "tallyhand";
    if (auto v = env_absolute(env, "XDG_DATA_HOME")) return *v / "tallyhand";
    if (auto v = env_absolute(env, "HOME")) return *v / ".local" / "share" / "tallyhand";
    return temp.path() / "tallyhand";
}

fs::path spool_dir(const fs::path& data) { return data / kSpoolFolder; }
fs::path spool_quarantine_dir(const fs::path& data) { return data / kQuarantineFolder; }
fs::path answers_dir(const fs::path& data) { return data / kAnswersFolder; }
fs::path perm_answers_dir(const fs::path& data) { return data / kPermAnswersFolder; }
fs::path asks_dir(const fs::path& data) { return data / kAsksFolder; }
fs::path hooks_dir(const fs::path& data) { return data / kHooksFolder; }

}  // namespace tallyhand::app
