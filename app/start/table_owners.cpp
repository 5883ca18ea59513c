/*
 * Fills a `SharedCtx` with newly made table owners. Each one is held by a shared pointer, so a
 * second call on the same context swaps in fresh tables, while anyone still holding an old pointer
 * keeps the old table.
 */
#include "app/start/table_owners.hpp"

#include "app/engine/title_checks.hpp"
#include "app/history/history_table.hpp"
#include "app/history/session_tallies.hpp"
#include "app/history/shelves.hpp"
#include "app/history/transcript_reads.hpp"
#include "app/history/week_figures.hpp"
#include "app/shared/cache_timer_tables.hpp"
#include "app/shared/pending_prompts.hpp"
#include "app/shared/session_groupings.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/state/session_marks.hpp"
#include "app/terminal/terminal_tables.hpp"

namespace tallyhand::app {

// `clock` is a raw pointer, so this call takes no ownership of it. `pins` is taken by value and
// moved on into the shelves.
void give_table_owners(SharedCtx& ctx, const Clock* clock, std::vector<Pinned> pins) {
    ctx.shelves = std::make_shared<Shelves>(std::move(pins));
    ctx.prompts = std::make_shared<PendingPrompts>(clock);
    ctx.marks = std::make_shared<SessionMarksTable>();
    ctx.terminal_tables = std::make_shared<TerminalTables>();
    ctx.groupings = std::make_shared<SessionGroupings>();
    ctx.title_checks = std::make_shared<TitleChecks>();
    ctx.cache_timers = std::make_shared<CacheTimerTables>();
    ctx.transcript_reads = std::make_shared<TranscriptReads>();
    ctx.week = std::make_shared<WeekFigures>();
    ctx.tallies = std::make_shared<SessionTallies>();
    ctx.history = std::make_shared<HistoryTable>();
}

}  // namespace tallyhand::app
