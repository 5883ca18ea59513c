#pragma once
// Status-line captures turned into the tables the UI shows (`status_info`,
// `cache_memory`, `week`), and the two things the tick does with prompt-cache
// timers: an automatic keep-alive prompt typed into an idle session shortly
// before its cache expires (bounded per idle stretch by `autoWakeHours`), and
// a "cachecold" toast once per expiry.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "app/data/settings.hpp"
#include "app/history/week_cost.hpp"

namespace tallyhand::app {

struct SharedCtx;
struct StatusInfo;
struct TickServices;

inline constexpr const char* kAutoWakeThreadName = "tallyhand-auto-wake";
inline constexpr const char* kKeepAlivePrompt = "(keep-alive: reply OK)";
inline constexpr std::uint64_t kWakeWindowMs = 360'000;
inline constexpr std::uint64_t kIdleBeforeWakeMs = 600'000;
inline constexpr std::uint64_t kNewIdleStretchMs = 180'000;
inline constexpr std::uint64_t kCacheWarningWindowMs = 300'000;
inline constexpr std::uint64_t kCacheMemoryAgeMs = 86'400'000;

struct KeepAlive {
    std::string session_id;
    std::uint64_t expires_at = 0;
    std::uint64_t ttl_ms = 0;
    bool operator==(const KeepAlive&) const = default;
};
std::optional<KeepAlive> keep_alive_candidate(std::uint64_t now, const std::string& id, const StatusInfo& info);
// (session id, expiry)
std::optional<std::pair<std::string, std::uint64_t>> cache_cold_candidate(std::uint64_t now, const std::string& id,
                                                                          const StatusInfo& info);
// The wakes allowed in one idle stretch; none: no limit.
std::optional<std::uint32_t> wake_cap(std::uint32_t auto_wake_hours, std::uint64_t ttl_ms);

// What a look at the status-line captures saw of their folder: its time (none
// when it was missing) and the sessions whose captures it looked at. The
// captures are written whole under another name and renamed in, which moves
// the folder's time: while that stands still, no capture of those sessions
// is looked at again.
struct StatusFolderSeen {
    bool looked = false;
    std::optional<std::int64_t> mtime_ns;
    std::set<std::string> ids;
};
void refresh_status_info(SharedCtx& ctx, const TickServices& s, StatusFolderSeen* seen = nullptr);

// A session's capture is read only while the session is a row of the table
// (`refresh_status_info`), and Claude Code writes it again at the session's
// next refresh, resumed or not. One of a session that is not a row and was
// last written more than a day ago is read by nothing: it is removed, so the
// folder does not keep a file for every session ever seen. `_latest.json`
// and names that are not a session's capture are left alone. Returns how
// many went; the tick runs it once an hour.
inline constexpr std::uint64_t kCaptureKeepMs = 86'400'000;
inline constexpr std::uint64_t kCapturePruneEveryMs = 3'600'000;
std::size_t prune_status_captures(SharedCtx& ctx, std::uint64_t now_ms);
void auto_wake_caches(SharedCtx& ctx, const TickServices& s, const Settings& settings);
void warn_cold_caches(SharedCtx& ctx, const TickServices& s);
// Body of one "tallyhand-auto-wake" thread.
void auto_wake_session(const TickServices& s, const std::string& session_id, std::uint32_t pid, std::uint32_t count);

}  // namespace tallyhand::app
