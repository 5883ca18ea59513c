/*
 * Moves session names between the store and a JSON file. Loading is forgiving: input it cannot use
 * yields an empty map rather than an error. Saving takes the file lock, then the store for a short
 * copy, and writes once the store is free again; a cleared name goes into the store first and is
 * then persisted.
 */
#include "app/history/session_names.hpp"

#include <optional>

#include "app/data/log_target.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/sync.hpp"
#include "core/common/text.hpp"
#include "core/reports.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxNamesFileBytes = 64ull << 20;

// Held across each write; per file, whether the last write failed.
Mutex<std::map<fs::path, bool>>& names_file_lock() {
    // Created on first use and never deleted, so it stays usable while static objects are torn
    // down at exit.
    static auto* lock = new Mutex<std::map<fs::path, bool>>("names_file_lock", LockId::names_file);
    return *lock;
}

}  // namespace

std::string encode_session_names(const SessionNames& names) {
    json::Ordered o = json::Ordered::object();
    for (const auto& [id, name] : names) o[id] = name;
    return json::pretty(o);
}

SessionNames parse_session_names(std::string_view text) {
    auto parsed = json::parse(json::strip_bom(text), json::DuplicateKeys::last_wins);
    if (!parsed) {
        log::warn(kSessionNamesLog, "session-names.json unparseable, ignoring", {{"error", parsed.error()}});
        return {};
    }
    if (!parsed->is_object()) {
        log::warn(kSessionNamesLog, "session-names.json is not a JSON object, ignoring");
        return {};
    }
    SessionNames names;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        if (!it->is_string()) continue;
        std::string_view name = text::trim(it->get_ref<const std::string&>());
        if (!name.empty()) names.emplace(it.key(), std::string(name));
    }
    return names;
}

SessionNames load_session_names(const disk::DiskInterface& disk, const fs::path& data_dir) {
    // One byte past the cap is asked for so that the size check can tell a file of exactly the
    // cap, which is accepted, from a larger one.
    auto bytes = disk.read_own(data_dir / kSessionNamesFile, kMaxNamesFileBytes + 1);
    if (!bytes || bytes->size() > kMaxNamesFileBytes || !text::is_valid_utf8(*bytes)) return {};
    return parse_session_names(*bytes);
}

void persist_session_names(SharedCtx& ctx) {
    auto file_lock = names_file_lock().lock_recover();
    auto copy = ctx.store.with([](core::SessionStore& store) -> std::optional<SessionNames> {
        if (!store.names_dirty) return std::nullopt;
        // Cleared in the same step as the copy, so a change that marks the names dirty during the
        // write is kept for the next call.
        store.names_dirty = false;
        return store.custom_names;
    });
    if (!copy) return;
    const fs::path target = ctx.data_dir / kSessionNamesFile;
    auto written = ctx.disk->replace(target, encode_session_names(*copy));
    // A target not seen before is inserted as false, so its first failure is logged.
    bool& failing = (*file_lock)[target];
    if (written) {
        failing = false;
        return;
    }
    // The names in the store are still the truth: the next call tries again.
    ctx.store.mark_names_dirty();
    if (!failing) log::warn(kTarget, "failed to persist session-names.json", {{"error", written.error().message()}});
    failing = true;
}

void clear_session_name(const platform::AppHandle& app, const std::string& session_id) {
    auto ctx = shared_ctx(app);
    if (!ctx) return;
    ctx->store.set_custom_name(session_id, std::nullopt);
    persist_session_names(*ctx);
}

}  // namespace tallyhand::app
