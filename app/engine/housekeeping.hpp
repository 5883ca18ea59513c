#pragma once
// The tick's upkeep of the application's own queues and folders: agent
// questions past their deadline, permission prompts nobody answered within
// 90 s, the caps of the spool and quarantine folders with the sweep of stray
// spool files, and the one-time check of closed sessions' titles against their
// transcripts (spread over ticks so a long closed list never stalls ingest).
#include <cstdint>
#include <filesystem>

#include "app/shared/records.hpp"
#include "core/common/result.hpp"

namespace tallyhand::app {

struct SharedCtx;
struct TickServices;

inline constexpr std::size_t kSpoolCap = 5'000;
inline constexpr std::size_t kQuarantineCap = 1'000;
inline constexpr std::uint64_t kStrayFileAgeMs = 60'000;

void expire_asks(SharedCtx& ctx, const TickServices& s);
void expire_perms(SharedCtx& ctx, const TickServices& s);
void cap_spool_folders(SharedCtx& ctx, const TickServices& s);
// Moves non-JSON files of the spool at least 60 s old into quarantine; the
// number moved. A missing spool folder gives 0.
Result<std::uint64_t, std::error_code> sweep_stray_spool_files(SharedCtx& ctx, const std::filesystem::path& spool,
                                                               const std::filesystem::path& quarantine,
                                                               std::uint64_t now_ms);
// Checks closed records' titles until `budget_ms` of the steady clock has
// passed; the rest waits for the next tick.
void check_closed_titles(SharedCtx& ctx, const TickServices& s, std::uint64_t budget_ms);

}  // namespace tallyhand::app
