/*
 * Decides which of the toasts asked for by hook events reach the notifier, and keeps the usage
 * records they draw text from. after_ingest passes each toast through the settings, the recent
 * typing marks and the window in front, then sends what is left and takes the others back out of
 * the session's toast times. Idle toasts gain a line of assistant text, read through the same
 * usage records that refresh_usage_table maintains. Those records live in ctx.tallies and are
 * touched only inside its edit_usage or clear_usage calls.
 */
#include "app/engine/engine_toasts.hpp"

#include <algorithm>
#include <set>

#include "app/desktop/notify.hpp"
#include "app/history/session_tallies.hpp"
#include "app/history/transcript_facts.hpp"
#include "app/state/session_marks.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"
#include "core/listing.hpp"
#include "core/naming.hpp"
#include "core/usage.hpp"

namespace tallyhand::app {

namespace {

bool any_overlap(const std::vector<std::uint32_t>& mine, const std::vector<std::uint32_t>& chain) {
    return std::any_of(mine.begin(), mine.end(),
                       [&](std::uint32_t p) { return std::find(chain.begin(), chain.end(), p) != chain.end(); });
}

// Questions pass whatever the settings say. An idle toast needs its setting on and no text typed
// into the session within kMarkQuietMs; at exactly that age it is allowed again.
bool kind_allowed(SharedCtx& ctx, const Settings& s, const core::Toast& t, std::uint64_t now) {
    switch (static_cast<ToastKind>(t.kind)) {
        case ToastKind::Idle: {
            if (!s.notify_idle) return false;
            const auto typed = ctx.marks->typed_at(t.session_id);
            return !typed || core::elapsed_ms(now, *typed) >= kMarkQuietMs;
        }
        case ToastKind::Attention:
            return s.notify_attention;
        case ToastKind::Ask:
            return true;
        case ToastKind::Reminder:
            return s.notify_reminder;
        case ToastKind::Cachecold:
            return s.notify_cache;
    }
    // Reached only when t.kind holds a number that is none of the enumerators, since the cast does
    // not check it.
    return false;
}

// The session's latest assistant text, read up to date from its transcript.
std::optional<std::string> idle_extra(SharedCtx& ctx, const ToastFilterServices& services,
                                      const std::string& session_id) {
    if (!services.settings().show_token_stats) return std::nullopt;
    auto path = ctx.store.transcript_path_of(session_id);
    if (!path || path->empty()) return std::nullopt;
    // The read brings the shared record up to date, so a session the table does not hold yet gets
    // its entry here.
    const std::optional<std::string> text = ctx.tallies->edit_usage([&](UsageTable& usage) {
        auto& record = usage[session_id];
        if (!record) record = std::make_shared<core::SessionUsage>();
        core::session_usage(*ctx.disk, *record, *path);
        return record->main.last_text;
    });
    if (!text) return std::nullopt;
    std::string line = toast_extra_text(*text);
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace

// Works in three passes: drop the controls, join the words with single spaces, then cut. For
// example "Done.   Next" becomes "Done. Next", and text of white space alone becomes an empty
// line, which idle_extra treats as no text.
std::string toast_extra_text(std::string_view assistant_text) {
    // Control characters that are not white space (escapes, bells, C1 codes)
    // go; white-space ones stay until the runs are collapsed below.
    std::string visible;
    const std::string no_bidi = core::strip_control_chars(assistant_text);
    visible.reserve(no_bidi.size());
    for (std::size_t i = 0; i < no_bidi.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8::decode(no_bidi, i, cp);
        // A byte that does not decode is kept and stepped over singly, so the loop moves on even
        // through malformed text.
        if (n == 0) {
            visible.push_back(no_bidi[i++]);
            continue;
        }
        // C0 controls, DEL and the C1 range. A tab (0x09) counts as a control but is kept as white
        // space, while an escape (0x1B) is dropped.
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        if (!control || text::is_white_space(cp)) visible.append(no_bidi, i, n);
        i += n;
    }
    std::string line;
    for (std::string_view word : text::split_white_space(visible)) {
        if (!line.empty()) line.push_back(' ');
        line.append(word);
    }
    // Cut last, so that collapsed white space does not use up the allowance.
    return text::truncate_graphemes(line, kToastExtraGraphemes);
}

void after_ingest(SharedCtx& ctx, const ToastFilterServices& services, std::vector<core::Toast> toasts) {
    if (toasts.empty()) return;
    // Settings, popup, window chain and process ids are sampled once and hold for the whole batch;
    // only the clock is read per toast.
    const Settings settings = services.settings();
    const bool suppress = services.popup_in_view && services.popup_in_view();
    const std::vector<std::uint32_t> chain =
        services.foreground_chain ? services.foreground_chain() : std::vector<std::uint32_t>{};
    const auto pids = ctx.store.session_pids();

    for (auto& t : toasts) {
        const std::uint64_t now = services.wall->now_ms();
        bool allowed = kind_allowed(ctx, settings, t, now);
        if (allowed && !chain.empty()) {
            // A session with no entry in pids cannot be matched to the window in front, so its
            // toast stays allowed.
            auto it = std::find_if(pids.begin(), pids.end(), [&](const auto& p) { return p.first == t.session_id; });
            if (it != pids.end() && any_overlap(it->second, chain)) allowed = false;
        }
        if (allowed) {
            const auto kind = static_cast<ToastKind>(t.kind);
            ToastRequest request{t.session_id, t.project, t.body, std::nullopt, kind};
            if (kind == ToastKind::Idle) request.assistant_text = idle_extra(ctx, services, t.session_id);
            if (ctx.notifier->notify_toast(request, suppress)) continue;
        }
        // Not shown: the session's next toast of this kind must not count as a repeat.
        ctx.store.with([&](core::SessionStore& store) {
            auto row = store.sessions.find(t.session_id);
            if (row == store.sessions.end()) return;
            auto& times = row->second.toast_times;
            // Erased only while the stored time is still this toast's own; a later toast of the
            // same kind has put its own time there, which must stay.
            if (auto at = times.find(t.kind); at != times.end() && at->second == t.at) times.erase(at);
        });
    }
}

void refresh_usage_table(SharedCtx& ctx) {
    refresh_usage_table(ctx, load_settings(*ctx.disk, ctx.data_dir).show_token_stats);
}

namespace {

// The set holds views into the ids of rows, so rows must stay unchanged until the edit is done. A
// session without a transcript path still counts as live: an existing record is kept, though
// nothing is read for it.
void read_usage(SharedCtx& ctx, const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
    std::set<std::string_view> live;
    for (const auto& row : rows) live.insert(row.first);
    ctx.tallies->edit_usage([&](UsageTable& usage) {
        std::erase_if(usage, [&](const auto& e) { return !live.count(e.first); });
        for (const auto& [id, path] : rows) {
            if (!path || path->empty()) continue;
            auto& record = usage[id];
            if (!record) record = std::make_shared<core::SessionUsage>();
            core::session_usage(transcript_disk(ctx), *record, *path);
        }
    });
}

}  // namespace

void refresh_usage_table(SharedCtx& ctx, bool show_token_stats) {
    if (!show_token_stats) {
        ctx.tallies->clear_usage();
        return;
    }
    read_usage(ctx, ctx.store.transcript_paths());
}

void refresh_usage_table(SharedCtx& ctx, bool show_token_stats, UsageReadMemo& memo) {
    if (!show_token_stats) {
        // Forgetting the memo forces a full read once statistics are on again; otherwise a match
        // with the old rows could leave the emptied table empty.
        memo = {};
        ctx.tallies->clear_usage();
        return;
    }
    // Taken before the files are read: a change that comes during the read
    // moves the count, and the next pass reads again.
    const auto before = transcript_quiet_mark(ctx);
    auto rows = ctx.store.transcript_paths();
    // Both tests are needed: quiet transcripts say nothing of a session that joined or left the
    // table, and equal rows say nothing of new lines in a transcript.
    if (memo.quiet.holds(before) && memo.rows == rows) return;
    read_usage(ctx, rows);
    memo.rows = std::move(rows);
    memo.quiet.note(before, transcript_quiet_mark(ctx));
}

}  // namespace tallyhand::app
