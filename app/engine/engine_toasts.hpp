#pragma once
// What the user sees of the toasts that applied hook events ask for.
//
// `after_ingest` filters them by the notification settings, by recent marks
// (text typed into a session silences its idle toast for five minutes) and by
// the window in front (no toast for a session whose terminal the user is
// looking at), adds the latest assistant text to idle toasts while token
// statistics are on, and hands the rest to the Notifier. A toast that does not
// go out is taken back from the session's toast memory, so the next one of its
// kind is not dropped as a repeat.
//
// `refresh_usage_table` keeps the per-session usage records in step with the
// session table while token statistics are on.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/history/transcript_facts.hpp"
#include "app/state/session_marks.hpp"
#include "app/data/settings.hpp"
#include "core/common/clock.hpp"
#include "core/engine.hpp"

namespace tallyhand::app {

struct SharedCtx;

inline constexpr std::size_t kToastExtraGraphemes = 90;

// What the toast filters ask of the rest of the program.
struct ToastFilterServices {
    // The settings as the file holds them now.
    std::function<Settings()> settings;
    // The popup is shown and in front (every toast but a question is then held back).
    std::function<bool()> popup_in_view;
    // The process ids of the window in front and its ancestors; empty when
    // nothing can be sampled.
    std::function<std::vector<std::uint32_t>()> foreground_chain;
    const Clock* wall = &SystemClock::instance();
};

// The assistant's text as one line for a toast: controls removed, white-space
// runs made one space, trimmed, at most 90 grapheme clusters.
std::string toast_extra_text(std::string_view assistant_text);

// Raises what survives of `toasts`. With none it does nothing at all.
void after_ingest(SharedCtx& ctx, const ToastFilterServices& services, std::vector<core::Toast> toasts);

// With `showTokenStats` off the usage table is emptied; otherwise entries of
// sessions that left the table go and every session with a transcript is read
// up to date. The first form reads the settings from the data folder.
void refresh_usage_table(SharedCtx& ctx);
void refresh_usage_table(SharedCtx& ctx, bool show_token_stats);

// What the last full read saw, so that a caller that reads every few seconds
// (the maintenance tick) skips a read that could find nothing new: the same
// sessions and transcripts, no change reported by the transcripts' watches,
// and every answer they keep still held (`TranscriptFacts::quiet_mark`). With
// hundreds of sessions at rest the read is most of what the tick costs.
struct UsageReadMemo {
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    QuietSince quiet;
};
void refresh_usage_table(SharedCtx& ctx, bool show_token_stats, UsageReadMemo& memo);

}  // namespace tallyhand::app
