/*
 * Decides whether a session is in front by intersecting its process ids with the foreground chain.
 * `session_in_front` may take the chain cached in the terminal tables; otherwise it draws a new
 * sample, which replaces the cached one for later callers. Stamps and ages must come from the same
 * monotonic clock.
 */
#include "app/terminal/foreground.hpp"

#include <algorithm>
#include <charconv>

#include "app/shared/shared_ctx.hpp"
#include "app/terminal/services.hpp"
#include "app/terminal/terminal_tables.hpp"
#include "core/common/text.hpp"
#include "core/listing.hpp"
#include "platform/terminal.hpp"

namespace tallyhand::app {

std::vector<std::uint32_t> parse_pid_list(std::string_view text, char separator) {
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    // `start` may equal the size: that yields an empty last piece, which is dropped. "12, +7,x,-3"
    // gives {12, 7}, and a number beyond 32 bits is dropped too.
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text::trim(text.substr(start, end - start));
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        std::uint32_t v = 0;
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        // Unsigned parsing takes no sign; the digits must fill the piece.
        if (!piece.empty() && ec == std::errc() && p == piece.data() + piece.size()) out.push_back(v);
        start = end + 1;
    }
    return out;
}

std::vector<std::uint32_t> sample_foreground_chain(SharedCtx& ctx, std::chrono::milliseconds limit) {
    std::vector<std::uint32_t> chain;
    const TerminalServices* t = ctx.terminal.get();
    if (t) {
        auto fake = t->env.get(kFakeForegroundEnv);
        if (fake && text::is_valid_utf8(*fake)) {
            chain = parse_pid_list(*fake, ',');
        } else if (t->host) {
            chain = t->host->foreground_chain(limit);
            if (chain.size() > kMaxForegroundChain) chain.resize(kMaxForegroundChain);
        }
    }
    // Read after the host has answered, so the time a slow sample took does not count towards its
    // age.
    const std::uint64_t now = t ? t->steady->now_ms() : steady_now_ms();
    ctx.terminal_tables->store_foreground(ForegroundSample{chain, now});
    return chain;
}

bool pids_overlap(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    return std::any_of(a.begin(), a.end(),
                       [&](std::uint32_t id) { return std::find(b.begin(), b.end(), id) != b.end(); });
}

bool foreground_fresh(const std::optional<ForegroundSample>& stored, std::uint64_t now_ms) {
    if (!stored) return false;
    // Another thread may store a sample after the caller read `now_ms`. Such a stamp counts as age
    // 0 instead of wrapping to a huge number.
    const std::uint64_t age = now_ms >= stored->sampled_at_ms ? now_ms - stored->sampled_at_ms : 0;
    return age <= static_cast<std::uint64_t>(kForegroundFresh.count());
}

bool session_in_front(SharedCtx& ctx, const std::string& session_id, ForegroundReuse reuse) {
    const auto pids = ctx.store.pids_of(session_id);
    if (pids.empty()) return false;
    std::optional<std::vector<std::uint32_t>> chain;
    if (reuse == ForegroundReuse::fresh_sample_ok) {
        const std::uint64_t now = ctx.terminal ? ctx.terminal->steady->now_ms() : steady_now_ms();
        auto stored = ctx.terminal_tables->foreground();
        // A fresh but empty chain is reused too, so a failed sample means "not in front" until it
        // ages out.
        if (foreground_fresh(stored, now)) chain = std::move(stored->chain);
    }
    if (!chain) chain = sample_foreground_chain(ctx);
    return pids_overlap(pids, *chain);
}

}  // namespace tallyhand::app
