/*
 * Puts a failure check and a write log in front of an in-memory hive. Creating, setting and
 * deleting first look the key up in their failure set and leave the hive untouched on a match;
 * otherwise the hive decides, and success is logged. One lock spans check, change and log entry,
 * so log order matches hive order.
 */
#include "platform/fake/fake_registry.hpp"

namespace tallyhand::platform::fake {
namespace {
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}
}  // namespace

// Matches whole paths, so listing "A\B" refuses "a\b" but not "A\B\C". It scans because the set's
// own ordering is case-sensitive.
bool FakeRegistry::listed(const std::set<std::string>& set, std::string_view path) const {
    for (const auto& p : set) {
        if (lower(p) == lower(path)) return true;
    }
    return false;
}

Result<void> FakeRegistry::create_key(std::string_view path) {
    std::lock_guard lk(mu_);
    if (listed(fail_create, path)) return err(error_text);
    auto r = hive_.create_key(path);
    if (r) writes.push_back("create " + std::string(path));
    return r;
}

Result<void> FakeRegistry::set_string(std::string_view key, std::string_view name, std::string_view value) {
    std::lock_guard lk(mu_);
    if (listed(fail_set, key)) return err(error_text);
    auto r = hive_.set_string(key, name, value);
    if (r) writes.push_back("set " + std::string(key) + " " + std::string(name) + "=" + std::string(value));
    return r;
}

std::optional<std::string> FakeRegistry::get_string(std::string_view key, std::string_view name) const {
    std::lock_guard lk(mu_);
    return hive_.get_string(key, name);
}

Result<DeleteOutcome> FakeRegistry::delete_tree(std::string_view path) {
    std::lock_guard lk(mu_);
    if (listed(fail_delete, path)) return err(error_text);
    auto r = hive_.delete_tree(path);
    // A delete that succeeds with another outcome changed nothing worth logging, so it leaves no
    // entry.
    if (r && *r == DeleteOutcome::deleted) writes.push_back("delete " + std::string(path));
    return r;
}

bool FakeRegistry::has_key(std::string_view path) const {
    std::lock_guard lk(mu_);
    return hive_.has_key(path);
}

}  // namespace tallyhand::platform::fake
