#pragma once
// The process environment, read once at the program's entry and passed down as
// a value. Nothing below the entry reads the process environment itself: code
// that honours a variable takes an `Environment`, and tests build their own
// instead of changing the process they run in.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyhand {

class Environment {
public:
    using Vars = std::map<std::string, std::string, std::less<>>;

    Environment() = default;
    explicit Environment(Vars vars) : vars_(std::move(vars)) {}
    Environment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

    // A snapshot of this process's environment. Called by the program's entry
    // (and by nothing else that runs inside the product).
    static Environment from_process();

    // The value when the variable is set (possibly empty).
    std::optional<std::string> get(std::string_view name) const;
    // The value when the variable is set and not empty.
    std::optional<std::string> non_empty(std::string_view name) const;
    bool has(std::string_view name) const { return vars_.find(name) != vars_.end(); }

    // Changes for building a test's or a child's environment.
    Environment& set(std::string name, std::string value);
    Environment& unset(std::string_view name);

    const Vars& vars() const { return vars_; }
    // "NAME=value" entries, for a child process.
    std::vector<std::string> entries() const;

private:
    Vars vars_;
};

}  // namespace tallyhand
