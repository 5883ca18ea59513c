#pragma once
#include "app/data/log_target.hpp"
// Whether a session's terminal is the one the user is looking at. The answer
// rests on the foreground chain: the process that owns what is in front, then
// its parent, grandparent and so on (at most 40). A session is in front when
// any of its process ids occurs in that chain.
//
// A sample may take a while (a helper process answers it; it is killed after
// 3 s), so callers run it on a blocking worker, never on the MCP runtime's
// workers; the permission path reuses a sample up to 2 s old.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyhand {
class MonotonicClock;
}

namespace tallyhand::app {

struct SharedCtx;
struct ForegroundSample;

// Replaces every sample with a fixed list: comma-separated process ids.
inline constexpr const char* kFakeForegroundEnv = "TALLYHAND_FAKE_FOREGROUND";
// A stored chain at most this old may be reused (exactly 2.000 s still may).
inline constexpr std::chrono::milliseconds kForegroundFresh{2000};
inline constexpr std::size_t kMaxForegroundChain = 40;
// A sampler that has not answered by then is stopped and the chain is empty.
inline constexpr std::chrono::milliseconds kForegroundSampleLimit{3000};

// Splits on `separator`, trims each piece, keeps those that are unsigned 32-bit
// decimal numbers (a leading "+" allowed), in order.
std::vector<std::uint32_t> parse_pid_list(std::string_view text, char separator);

// A fresh chain, stored with the current monotonic time in the context's
// foreground cache (a failed or late sample stores an empty chain). Never
// fails; returns within about `limit`.
std::vector<std::uint32_t> sample_foreground_chain(SharedCtx& ctx,
                                                   std::chrono::milliseconds limit = kForegroundSampleLimit);

// True when any id of `a` occurs in `b`; false when `a` is empty.
bool pids_overlap(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// Whether a stored sample may stand in for a new one.
bool foreground_fresh(const std::optional<ForegroundSample>& stored, std::uint64_t now_ms);

enum class ForegroundReuse {
    fresh_sample_ok,  // the permission path: a chain at most 2 s old will do
    always_sample,    // asks and the engine's follow-up
};
// The in-front test: the session's ids (none: not in front, nothing sampled)
// against the foreground chain.
bool session_in_front(SharedCtx& ctx, const std::string& session_id, ForegroundReuse reuse);

}  // namespace tallyhand::app
