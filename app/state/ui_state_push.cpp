/*
 * Builds the UI state from the program's shared tables and hands each finished state to the cache,
 * the windows, the notifier, the phone feed and the tray. UiStateBuilder::push holds one lock for
 * the whole trip, so states go out in the order they were built. Within build, the rows come first
 * and later steps look them up by session id to add usage, token, status-line, mark and desktop
 * values. The tables are visited one group after another, so a state is a series of short readings
 * and not one frozen moment. What comes from outside the tables, such as the clock, environment
 * values and update view, arrives through UiStateEnv, where an unset function falls back or leaves
 * its member at the default.
 */
#include "app/state/ui_state_push.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "app/data/world.hpp"
#include "app/data/append_line.hpp"
#include "app/data/mcp_registration.hpp"
#include "app/data/status_info.hpp"
#include "app/history/closed_sessions.hpp"
#include "app/history/session_tallies.hpp"
#include "app/data/log_target.hpp"
#include "app/shared/cache_timer_tables.hpp"
#include "app/shared/pending_prompts.hpp"
#include "app/shared/session_groupings.hpp"
#include "app/shared/records.hpp"
#include "app/desktop/state_feed.hpp"
#include "app/state/phone_view.hpp"
#include "app/state/session_marks.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/data/claude_settings.hpp"
#include "app/desktop/notify.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/update.hpp"
#include "app/desktop/windows.hpp"
#include "app/history/shelves.hpp"
#include "app/history/week_cost.hpp"
#include "app/history/week_figures.hpp"
#include "core/common/fs.hpp"
#include "core/common/log.hpp"
#include "core/listing.hpp"
#include "core/usage.hpp"
#include "platform/system.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;
namespace {

// Times how long one table lock is held, for the benchmark's figure.
class HoldTimer {
public:
    // A null stats turns the timer off, and the clock isn't read at all. The name is kept as a
    // bare pointer, so it must outlive the timer; the callers here pass string literals.
    HoldTimer(PushStats* stats, const char* name) : stats_(stats), name_(name) {
        if (stats_) start_ = std::chrono::steady_clock::now();
    }
    // Keeps the longest hold and its name, not a sum: holds of 2, 5 and 3 ms leave 5 ms under the
    // second one's name. On a tie the earlier name stays.
    ~HoldTimer() {
        if (!stats_) return;
        const auto held = std::chrono::steady_clock::now() - start_;
        if (held > stats_->longest_lock) {
            stats_->longest_lock = std::chrono::duration_cast<std::chrono::nanoseconds>(held);
            stats_->longest_lock_name = name_;
        }
    }
    // A copy would report the same hold a second time when it is destroyed.
    HoldTimer(const HoldTimer&) = delete;
    HoldTimer& operator=(const HoldTimer&) = delete;

private:
    PushStats* stats_;
    const char* name_;
    std::chrono::steady_clock::time_point start_{};
};

// Copies what the page needs out of the pending ask. It runs inside the table visit, so the view
// must own its data and not point back into an entry that may be gone afterwards.
AskView ask_view(const PendingAsk& a) {
    AskView v;
    v.id = a.id;
    v.session_id = a.session_id;
    v.project = a.project;
    v.question = a.question;
    v.options = a.options;
    v.questions = a.questions;
    v.detail = a.detail;
    // A persistent ask, or one without a deadline, never times out.
    if (!a.persistent && a.deadline_ms != 0) v.timeout_at = a.deadline_ms;
    // An ask tied to a session leaves the context absent, which also leaves it out of the JSON.
    if (!a.session_id) v.context = a.context;
    v.orphaned = a.orphaned;
    v.queued_at = a.created_at_ms;
    return v;
}

// The shown project is the prompt's session label, and the context is its working folder, given
// whether or not a session id is known.
PermView perm_view(const PendingPerm& p) {
    PermView v;
    v.id = p.id;
    v.session_id = p.session_id;
    v.project = p.session_label;
    v.tool_name = p.tool_name;
    v.tool_input = p.tool_summary;
    v.context = p.cwd;
    v.queued_at = p.received_at_ms;
    constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    // The sum is capped because unsigned addition would wrap. With a lifetime of 10, say, a prompt
    // received at the maximum minus 5 would expire at 4, long past; here it gets the maximum.
    v.expires_at = p.received_at_ms > kNever - kPermLifetimeMs ? kNever : p.received_at_ms + kPermLifetimeMs;
    return v;
}

RowStatusLine row_status_line(const StatusInfo& s) {
    RowStatusLine r;
    r.cost_usd = s.cost_usd;
    r.context_window_size = s.context_window_size;
    r.context_tokens = s.context_tokens;
    r.used_percentage = s.used_percentage;
    r.cache_expires_at = s.cache_expires_at;
    r.cache_ttl = s.cache_ttl;
    // The lifetime goes on both as the reported text and as milliseconds parsed from it; without a
    // text the parsed value keeps its default.
    if (s.cache_ttl) r.cache_ttl_ms = parse_duration_ms(*s.cache_ttl);
    r.cache_warm = s.cache_warm;
    return r;
}

// Returns nothing without a sample or once its window has ended. The usage sample and the cost are
// read in two separate steps, so they may describe different windows; the cost is added only when
// the window starts nearly agree.
std::optional<WeekView> week_view(SharedCtx& ctx, std::uint64_t now, PushStats* stats) {
    std::optional<WeekSample> sample;
    {
        HoldTimer t(stats, "week");
        sample = ctx.week->sample();
    }
    // Leaving when the reset is not in the future also keeps the unsigned reset - now below from
    // wrapping.
    if (!sample || sample->resets_at_ms <= now) return std::nullopt;
    const std::uint64_t reset = sample->resets_at_ms;
    // The window start is derived from its end, and held at 0 for a reset time smaller than one
    // week.
    const std::uint64_t start = reset >= kWeekMs ? reset - kWeekMs : 0;
    WeekView v;
    v.used_pct = sample->used_percentage;
    v.resets_at_ms = reset;
    // Capped at one week, so a reset further ahead counts as a window that has just begun and not
    // as negative elapsed time.
    const double left = static_cast<double>(std::min<std::uint64_t>(reset - now, kWeekMs));
    // Usage minus the share of the window that has passed, in percentage points. With 60 % used
    // and half the week left, the pace is 60 - 50 = +10, ahead of an even spread; with 40 % used
    // it is -10.
    v.pace_delta = sample->used_percentage - 100.0 * (1.0 - left / static_cast<double>(kWeekMs));
    std::shared_ptr<const WeekCost> cost;
    {
        HoldTimer t(stats, "week_cost");
        cost = ctx.week->cost();
    }
    if (cost) {
        const WeekCost& c = *cost;
        // The larger start minus the smaller, since the values are unsigned and either may come
        // first.
        const std::uint64_t apart = c.window_start_ms > start ? c.window_start_ms - start : start - c.window_start_ms;
        // A cost window starting 30 minutes away is accepted, one 2 hours away is not. In that
        // case the cost members stay absent while usage and pace are still shown.
        if (apart <= kHourMs) {
            v.cost_usd = c.cost_7d_usd;
            v.cost_24h_usd = c.cost_24h_usd;
            for (const auto& [model, usd] : c.by_model) v.cost_by_model.push_back({model, usd});
        }
    }
    return v;
}

// The index is not clamped here, so it must be 0 to 4; tray_image passes just those constants. The
// colours stand in the same order as the results of tray_image_index and the names in
// tray_image_name, and the three must change together.
std::vector<std::uint8_t> make_tray_image(std::size_t index) {
    static constexpr std::array<Rgb, 5> kColours{Rgb{248, 81, 73}, Rgb{210, 153, 34}, Rgb{88, 166, 255},
                                                 Rgb{63, 185, 80}, kIdleTrayColour};
    return tray_emblem(kColours[index]);
}

// Rows in the engine's order and the counts over every tracked session.
void fill_rows_and_counts(SharedCtx& ctx, UiState& state, PushStats* stats) {
    // Clock, rows and counts are taken in one store visit so that they describe the same moment.
    // The counts walk the session table itself, so they don't depend on which sessions the
    // summaries list.
    ctx.store.see([&](const core::SessionStore& store) {
        HoldTimer t(stats, "store");
        state.clock_ms = store.now_ms();
        const auto summaries = core::session_summaries(store, state.clock_ms);
        state.sessions.reserve(summaries.size());
        for (const auto& s : summaries) state.sessions.push_back(session_row_from_summary(s));
        for (const auto& [id, row] : store.sessions) count_status(state.counts, counted_status(row));
    });
}

// Pending questions and permission prompts.
void fill_prompt_views(SharedCtx& ctx, UiState& state, PushStats* stats) {
    {
        // Each visit has its own scope so that this timer stops before the next begins; otherwise
        // the time for the permission prompts would be charged to the questions too.
        HoldTimer t(stats, "asks");
        ctx.prompts->visit_asks([&](const PendingAsk& a) { state.asks.push_back(ask_view(a)); });
    }
    {
        HoldTimer t(stats, "perms");
        ctx.prompts->visit_perms([&](const PendingPerm& p) { state.perms.push_back(perm_view(p)); });
    }
    // Only while it waits: once answered the ask window goes back to the oldest.
    if (auto front = ask_front(ctx.app); front && front->size() > 2) {
        // Skips the two-character prefix; the size test above rules out an empty id. The id is a
        // view into front, so front may be moved from only after both searches are done.
        const std::string_view id = std::string_view(*front).substr(2);
        // Looks in the views filled just above, so this must come after both visits. Anything not
        // starting with "p:" is looked up among the asks.
        const bool waits = front->starts_with("p:") ? std::any_of(state.perms.begin(), state.perms.end(),
                                                                  [&](const PermView& p) { return p.id == id; })
                                                    : std::any_of(state.asks.begin(), state.asks.end(),
                                                                  [&](const AskView& a) { return a.id == id; });
        if (waits) state.ask_front = std::move(*front);
    }
}

// Usage-based values of each row.
void fill_usage_figures(SharedCtx& ctx, UiState& state, PushStats* stats) {
    // Rows without an entry, or with an empty one, keep their usage members absent.
    ctx.tallies->visit_usage([&](const UsageTable& usage) {
        HoldTimer t(stats, "usage");
        for (auto& row : state.sessions)
            if (auto it = usage.find(row.id); it != usage.end() && it->second) fill_usage(row, *it->second);
    });
}

void fill_token_totals(SharedCtx& ctx, UiState& state, PushStats* stats) {
    // A total of 0 is treated as unknown: the row's total stays absent and no zero is shown.
    ctx.tallies->visit_token_totals([&](const SessionFigures& totals) {
        HoldTimer t(stats, "token_totals");
        for (auto& row : state.sessions)
            if (auto it = totals.find(row.id); it != totals.end() && it->second != 0) row.total_tokens = it->second;
    });
}

// Status-line values and prompt-cache expiry, three tables held together.
void fill_status_line_figures(SharedCtx& ctx, UiState& state, PushStats* stats) {
    ctx.cache_timers->visit_status([&](const StatusInfoTable& status) {
        // Taken while the status table is still held. Code that needs both must take them in this
        // same order, or two threads could each wait for the other.
        ctx.tallies->visit_cache_tables(
            [&](const SessionFigures& memory, const SessionFigures& calls, const SessionFigures& ttls) {
                std::vector<std::pair<std::string, RowStatusLine>> lines;
                HoldTimer t(stats, "status_info");
                lines.reserve(status.size());
                for (const auto& [id, info] : status)
                    if (info) lines.emplace_back(id, row_status_line(*info));
                // The tables are passed as pointers to the local list and to the visited maps, so
                // they are valid only inside this callback.
                fill_status_lines(state.sessions, CacheTables{&lines, &memory, &calls, &ttls});
            });
    });
}

// The recently closed list as the pages see it, and which rows and entries
// stand on another desktop.
void fill_closed_and_desktops(SharedCtx& ctx, UiState& state, PushStats* stats) {
    // A second store visit, later than the one that read the rows, so this list may already
    // reflect a change the rows don't show.
    ctx.store.see([&](const core::SessionStore& store) {
        HoldTimer t(stats, "store");
        state.closed = core::visible_closed_sessions(store);
    });
    // Runs between the two visits, when neither the store nor the desktop table is held by this
    // function.
    fill_cache_expiry(ctx, state.closed);
    ctx.groupings->visit_desktop_ids([&](const std::map<std::string, bool>& desktop) {
        HoldTimer t(stats, "desktop_ids");
        // An id the table doesn't know counts as not being on another desktop.
        auto flag = [&](const std::string& id) {
            auto it = desktop.find(id);
            return it != desktop.end() && it->second;
        };
        for (auto& row : state.sessions) row.desktop = flag(row.id);
        for (auto& c : state.closed) c.desktop = flag(c.id);
    });
}

// Sets the icon, then records it when the fake notifier is on, then sets the tooltip. Without a
// tray it does nothing; a failed icon ends the call early, so no line is recorded for an icon that
// was not set.
void update_tray(SharedCtx& ctx, const UiStateEnv& env, const StateCounts& counts) {
    if (!ctx.tray) return;
    const std::size_t index = tray_image_index(counts);
    if (auto r = ctx.tray->set_icon(tray_image(index)); !r) {
        log::warn(kTarget, "failed to update tray", {{"error", r.error()}});
        return;
    }
    if (env.fake_notifier) {
        const std::uint64_t now = env.now_ms ? env.now_ms() : core::system_now_ms();
        // The line break makes the file one JSON object per line. Results of the append are
        // ignored, so a failed write doesn't disturb the push.
        const std::string line = tray_state_line(counts, index, now) + "\n";
        // Into the folder start-up checked, through its descriptor.
        const auto surroundings = world(ctx.app);
        if (surroundings && surroundings->held)
            (void)surroundings->held->append_line(kTrayStateFile, line);
        else if (!disk::make_private_dirs(ctx.data_dir))
            (void)append_private_line(ctx.data_dir / kTrayStateFile, line);
    }
    if (auto r = ctx.tray->set_tooltip(
            tray_tooltip(counts.attention, counts.working, counts.waiting, counts.idle, counts.dead));
        !r)
        log::warn(kTarget, "failed to update tray", {{"error", r.error()}});
}

}  // namespace

// The first status present wins, in order of urgency: 0 attention, 2 working and 5 idle give 1.
// Index 4 covers both no sessions at all and nothing but dead ones.
std::size_t tray_image_index(const StateCounts& c) {
    if (c.attention > 0) return 0;
    if (c.working > 0) return 1;
    if (c.waiting > 0) return 2;
    if (c.idle > 0) return 3;
    return 4;
}

// An index past the end gives the last name, "gray". The returned view points at static text and
// stays valid.
std::string_view tray_image_name(std::size_t index) {
    static constexpr std::array<std::string_view, 5> kNames{"attention", "working", "waiting", "idle", "gray"};
    return kNames[std::min<std::size_t>(index, 4)];
}

// The reference stays valid for the life of the program. An index past the end gives the last
// picture, matching tray_image_name.
const std::vector<std::uint8_t>& tray_image(std::size_t index) {
    // Constant pictures: drawn once, on first use, and shared by every push.
    static const std::array<std::vector<std::uint8_t>, 5> kImages{
        make_tray_image(0), make_tray_image(1), make_tray_image(2), make_tray_image(3), make_tray_image(4)};
    return kImages[std::min<std::size_t>(index, 4)];
}

// The objects sort their keys, so the text reads atMs, counts, state, v whatever order the members
// are set in here.
std::string tray_state_line(const StateCounts& c, std::size_t index, std::uint64_t now_ms) {
    json::Value counts = json::Value::object();
    counts["attention"] = c.attention;
    counts["working"] = c.working;
    counts["waiting"] = c.waiting;
    counts["idle"] = c.idle;
    counts["dead"] = c.dead;
    json::Value line = json::Value::object();
    line["v"] = 1;
    line["atMs"] = now_ms;
    line["counts"] = std::move(counts);
    line["state"] = std::string(tray_image_name(index));
    return json::compact(line);
}

// Reads the environment once, so later changes to those variables go unseen. The functions that
// capture the app look their service up at each call, so one set up later is still found. The
// app's world must exist before this is called.
UiStateEnv ui_state_env(const Environment& env, const platform::AppHandle& app) {
    UiStateEnv e;
    e.disk = world(app)->disk;
    e.path_value = env.get("PATH");
    e.fake_notifier = env.get(kFakeNotifierEnv) == "1";
    // The path is worked out here once, and each call returns that same copy.
    e.claude_settings_path = [settings = claude_settings_json_path(env)] { return settings; };
    // The error-code form makes a path that can't be examined count as no file instead of
    // throwing.
    e.is_file = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec);
    };
    e.home = env.non_empty("HOME");
    // Used only when HOME is unset or empty.
    if (!e.home) e.home = env.non_empty("USERPROFILE");
    if (auto program = platform::system_info().program_path()) {
        // Needs is_file, so that must be set before this point. When the program's path is
        // unknown, both the folder and the program stay unset.
        e.build_folder = build_folder_of(*program, e.is_file);
        e.program = *program;
    }
    e.own_data_dir = env.non_empty("TALLYHAND_DATA_DIR").has_value();
    e.quick_hotkey_missing = [app] { return window_state(app)->hotkey_missing.load(); };
    e.now_ms = [] { return core::system_now_ms(); };
    e.update_view = [app]() -> std::optional<UpdateStatus> {
        auto updater = running_updater(app);
        return updater ? updater->update_view() : std::nullopt;
    };
    e.mcp_registration_error = [app](bool enabled) -> std::optional<std::string> {
        auto status = app.state<McpRegistrationStatus>();
        return status ? status->error_while(enabled) : std::nullopt;
    };
    // The function keeps its own copy of the disk handle, so it doesn't depend on the env object
    // it was built in.
    e.save_pinned = [disk = e.disk](const fs::path& data_dir, const PinnedCopy& copy) {
        return save_pinned(*disk, data_dir, copy);
    };
    e.mcp_port_notice = [app]() -> std::optional<std::string> {
        auto status = app.state<McpRegistrationStatus>();
        return status ? status->port_notice() : std::nullopt;
    };
    return e;
}

UiStateBuilder::UiStateBuilder(UiStateEnv env) : env_(std::move(env)) {}

// Gathers the inputs for every settings lookup in one build, so all of them work from the same
// paths. The disk is a borrowed pointer, so the result must not outlive this builder's env.
SettingsFacts::Sources UiStateBuilder::settings_sources(const SharedCtx& ctx) const {
    SettingsFacts::Sources sources;
    sources.disk = env_.disk.get();
    sources.data_dir = ctx.data_dir;
    sources.claude_settings = env_.claude_settings_path ? env_.claude_settings_path() : std::nullopt;
    sources.path_value = env_.path_value;
    sources.is_file = env_.is_file;
    sources.program = env_.program;
    return sources;
}

void UiStateBuilder::fill_settings_view(const SharedCtx& ctx, UiState& state, const Settings& settings,
                                        const ClaudeSettingsFacts& claude, const SettingsFacts::Sources& sources) {
    // Creates the settings view; the lines below write into it and must come after.
    state.settings = build_ui_settings(settings, claude, facts_.claude_cli(sources), facts_.mcp_command(sources),
                                       ctx.data_dir, ctx.version);
    if (sources.claude_settings) state.settings->claude_settings = shown_path(*sources.claude_settings, env_.home);
    if (env_.build_folder) state.settings->build_folder = env_.build_folder->string();
    state.settings->launch_at_login_skipped = env_.own_data_dir;
    // With no function set, the shortcut counts as present.
    state.settings->quick_hotkey_missing = env_.quick_hotkey_missing && env_.quick_hotkey_missing();
    // Told whichever way the switch stands: turning agent questions off can
    // fail too, and leave Claude Code offering them.
    if (env_.mcp_registration_error)
        state.settings->mcp_registration_error = env_.mcp_registration_error(settings.mcp_enabled);
    // Unlike the registration error, the port notice is asked for only while agent questions are
    // on.
    if (settings.mcp_enabled && env_.mcp_port_notice) state.settings->mcp_port_notice = env_.mcp_port_notice();
}

void UiStateBuilder::keep_shelves_in_step(SharedCtx& ctx, UiState& state, std::uint64_t now, PushStats* stats) {
    // The file is written under `pins`, so two saves never overlap.
    state.pinned = ctx.shelves->keep_in_step(
        [&](PinsTable& pins) {
            HoldTimer t(stats, "pins");
            return sync_pinned_with_rows(pins.list, pins.last_pids, state.sessions, now);
        },
        [&](const PinnedCopy& copy) {
            // Without a save function the shelves are still brought in step in memory, and nothing
            // is written.
            if (!env_.save_pinned) return;
            // A failed save is logged and the push goes on with the list in memory.
            if (auto r = env_.save_pinned(ctx.data_dir, copy); !r)
                log::warn(kTarget, "couldn't save pinned sessions", {{"error", r.error()}});
        });
}

// The order matters: the rows must exist before the steps that fill them, and the marks are
// applied before sorting so that the sort sees finished rows. Builds must not overlap, because
// last_status_ is carried from one to the next; push ensures this with its lock.
UiState UiStateBuilder::build(SharedCtx& ctx, PushStats* stats) {
    UiState state;
    // 1 to 3. Rows and counts; pending questions and permission prompts.
    fill_rows_and_counts(ctx, state, stats);
    fill_prompt_views(ctx, state, stats);
    // 4. One reading of the program's settings for the whole build.
    const SettingsFacts::Sources sources = settings_sources(ctx);
    // The same reading decides on token figures, the row order and the settings view, so one state
    // can't mix old and new settings.
    const Settings settings = facts_.settings(sources);
    // 5. Usage-based values.
    if (settings.show_token_stats) fill_usage_figures(ctx, state, stats);
    // 6. The settings view (no table lock held; files only when they changed).
    const ClaudeSettingsFacts claude = facts_.claude(sources);
    fill_settings_view(ctx, state, settings, claude, sources);
    // 7, 8. Token totals; status-line values and prompt-cache expiry.
    fill_token_totals(ctx, state, stats);
    fill_status_line_figures(ctx, state, stats);
    // 9. Marks: what finished unseen, who is in front, when each was visited.
    const std::uint64_t now = env_.now_ms ? env_.now_ms() : core::system_now_ms();
    ctx.marks->edit([&](SessionMarks& marks) {
        HoldTimer t(stats, "marks");
        // Compares the rows with the statuses remembered in last_status_, so this step belongs in
        // each build exactly once.
        apply_marks(marks, last_status_, state.sessions, now);
    });
    // 10, 11. Order, then the shelves in step with the ordered rows.
    order_rows(state.sessions, settings.row_sort);
    keep_shelves_in_step(ctx, state, now, stats);
    // 12. Recently closed and the desktops.
    fill_closed_and_desktops(ctx, state, stats);
    // 13. Our hooks count only when a hook list holds one of our entries.
    state.hooks_installed = claude.hooks_ours;
    // 14, 15. The 7-day view and the update.
    state.week = week_view(ctx, now, stats);
    if (env_.update_view) state.update = env_.update_view();
    return state;
}

// Builds, caches, sends and then updates notifier, phone and tray, all under the build lock, so an
// older state can't overtake a newer one at any of them. A null stats skips the measuring.
void UiStateBuilder::push(SharedCtx& ctx, PushStats* stats) {
    // Taken over when poisoned: one failed push must not stop every later one.
    auto serial = build_lock_.lock_recover();
    // Started after the lock is taken, so waiting for another push isn't counted; writing the JSON
    // text is.
    const auto started = std::chrono::steady_clock::now();
    PublishedState published = publish_form(build(ctx, stats));
    if (stats) {
        stats->build = std::chrono::steady_clock::now() - started;
        stats->text_bytes = published.text->size();
    }
    if (auto cache = ctx.app.state<AppState>()) {
        // Held for the swap of two shared pointers and released before the state is sent to the
        // windows.
        auto cached = cache->state.lock();
        HoldTimer t(stats, "state");
        *cached = published;
    }
    (void)send_ui_state(ctx.app, published);
    // Every change to the pending prompts is pushed: the toasts of the ones
    // settled since go with it.
    if (ctx.notifier) {
        std::set<std::string> pending;
        std::map<std::string, std::optional<std::string>> prompts;
        for (const auto& a : published.state->asks) {
            pending.insert(a.id);
            prompts.emplace(a.id, a.session_id);
        }
        for (const auto& p : published.state->perms) {
            // The prefix keeps the two kinds apart in one set: an ask and a permission prompt that
            // both have the id "7" get different keys.
            std::string key = std::string(kPermToastPrefix) + p.id;
            // Copied into the set first, because the next line moves the key away.
            pending.insert(key);
            prompts.emplace(std::move(key), p.session_id);
        }
        // The sessions a device that was away is told still wait for the person.
        std::map<std::string, std::string> waiting;
        // A session without a project name is told by its title.
        for (const auto& r : published.state->sessions)
            if (r.status == core::Status::Attention) waiting.emplace(r.id, r.project.empty() ? r.title : r.project);
        // Gets the full set of waiting prompts, not the changes, so a prompt missing from it is
        // one that has been settled.
        ctx.notifier->withdraw_settled(pending);
        ctx.phone_feeds->prompt_alerts.settle(prompts, waiting);
    }
    // Done with or without a notifier. The clock is passed as a function, with the system clock
    // standing in when the env has none.
    publish_phone_state(*published.state, ctx.phone_feeds->state,
                        env_.now_ms ? env_.now_ms : std::function<std::uint64_t()>(core::system_now_ms));
    update_tray(ctx, env_, published.state->counts);
}

// Does nothing until both the shared context and the builder are set up, so it may be called early
// in start-up. No stats are passed, so nothing is timed.
void push_ui_state(const platform::AppHandle& app) {
    auto ctx = shared_ctx(app);
    auto builder = app.state<UiStateBuilder>();
    if (!ctx || !builder) return;
    builder->push(*ctx);
}

}  // namespace tallyhand::app
