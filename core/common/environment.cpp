/*
 * Copies the process's variables into a map that the lookups read and `set` and `unset` change, so
 * an edit stays in this object and the process's own environment keeps its values.
 */
#include "core/common/environment.hpp"

extern char** environ;

namespace tallyhand {

Environment Environment::from_process() {
    Vars vars;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // An entry without "=" is not a variable; the first one of a repeated
        // name wins, as it does for the C library's lookup.
        if (eq == std::string_view::npos || eq == 0) continue;
        // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c"; `emplace`
        // leaves a name already stored as it is.
        vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return Environment(std::move(vars));
}

std::optional<std::string> Environment::get(std::string_view name) const {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

// A variable set to nothing ("X=") counts as missing here, while `get` returns an empty string for
// it.
std::optional<std::string> Environment::non_empty(std::string_view name) const {
    auto it = vars_.find(name);
    if (it == vars_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Overwrites a value already there, unlike the `emplace` in `from_process`.
Environment& Environment::set(std::string name, std::string value) {
    vars_.insert_or_assign(std::move(name), std::move(value));
    return *this;
}

Environment& Environment::unset(std::string_view name) {
    if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
    return *this;
}

// The strings are copies in the "name=value" form of `environ`; pointers taken into them last only
// as long as the returned vector.
std::vector<std::string> Environment::entries() const {
    std::vector<std::string> out;
    out.reserve(vars_.size());
    for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
    return out;
}

}  // namespace tallyhand
