/*
 * Clears away prompts that are past their time or were answered in the terminal, keeps the spool
 * and quarantine folders within bounds, and corrects the titles of closed sessions. For answers
 * given in the terminal, open permission prompts are copied out, each is looked up in the tail of
 * its session's transcript, and those found decided are dropped together. Prompts are taken out of
 * ctx.prompts first and their sessions' waiting state is cleared in ctx.store afterwards. Work
 * that fails is logged or left as it is, and the rest of the pass goes on.
 */
#include "app/engine/housekeeping.hpp"

#include <deque>
#include <limits>
#include <map>
#include <set>

#include "app/asks/prompt_files.hpp"
#include "app/asks/prompts.hpp"
#include "app/data/log_target.hpp"
#include "app/shared/pending_prompts.hpp"
#include "app/shared/records.hpp"
#include "app/history/closed_sessions.hpp"
#include "app/history/history.hpp"
#include "app/engine/maintenance.hpp"
#include "app/engine/title_checks.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/history/transcripts.hpp"
#include "core/common/datetime.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/events.hpp"
#include "core/listing.hpp"
#include "core/log_target.hpp"
#include "core/naming.hpp"
#include "core/spool_name.hpp"
#include "core/reports.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// What Claude Code tells the model of a tool use the person refused, and the
// line it adds when they stop it with Esc.
constexpr std::string_view kRefusedText = "The user doesn't want to proceed with this tool use";
// Matched as a prefix and left without a closing bracket, so any wording that follows is accepted.
constexpr std::string_view kInterruptedText = "[Request interrupted by user";

// The view points into v and must not outlive it. A missing key and a value that is not a string
// both give an empty view.
std::string_view text_of(const json::Value& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

// Gives null unless the message holds a list of blocks, so look_in_transcript passes over messages
// whose content is plain text. The pointer is into line and lives only as long as it does.
const json::Value* content_of(const json::Value& line) {
    auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return nullptr;
    auto content = message->find("content");
    return content != message->end() && content->is_array() ? &*content : nullptr;
}

// Whether a message's content (a text, or a list of blocks) opens with `prefix`.
bool opens_with(const json::Value& content, std::string_view prefix) {
    if (content.is_string()) return content.get_ref<const std::string&>().starts_with(prefix);
    if (!content.is_array()) return false;
    // The first text block settles it; later blocks are not looked at, and a list with no text
    // block does not match.
    for (const auto& block : content)
        if (block.is_object() && text_of(block, "type") == "text") return text_of(block, "text").starts_with(prefix);
    return false;
}

}  // namespace

// Asks handed over by take_due_asks are finished here: the session stops waiting for a person and
// the ask's file is removed. An ask without a session has no row to clear.
void expire_asks(SharedCtx& ctx, const TickServices& s) {
    const std::vector<std::shared_ptr<PendingAsk>> taken = ctx.prompts->take_due_asks();
    for (const auto& a : taken) {
        if (a->session_id)
            ctx.store.with([&](core::SessionStore& store) { core::clear_human_wait(store, *a->session_id); });
        // The id names a file: it must still pass the prompt-id rule.
        if (validate_prompt_id(a->id)) (void)ctx.disk->remove(ask_file_path(ctx.data_dir, a->id));
        log::info(kTarget, "ask timed out", {{"ask_id", a->id}});
    }
    // The window is shared with permission prompts, so it is hidden only if this pass took
    // something and no prompt of either sort is left.
    if (!taken.empty() && no_pending_prompts(ctx) && s.hide_ask_window) s.hide_ask_window();
}

void expire_perms(SharedCtx& ctx, const TickServices& s) {
    const std::uint64_t now = s.wall->now_ms();
    const std::vector<std::shared_ptr<PendingPerm>> taken = ctx.prompts->take_perms_if([&](const PendingPerm& p) {
        // The sum is held at the largest value instead of wrapping. With a lifetime of 1000 and a
        // receipt time 500 below the maximum, a plain sum would wrap to 499 and the prompt would
        // be due at once.
        const std::uint64_t due = p.received_at_ms > std::numeric_limits<std::uint64_t>::max() - kPermLifetimeMs
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : p.received_at_ms + kPermLifetimeMs;
        return now >= due;
    });
    for (const auto& p : taken) {
        if (p->session_id)
            ctx.store.with([&](core::SessionStore& store) { core::clear_human_wait(store, *p->session_id); });
        log::info(kTarget, "perm expired past its deadline (R-32.1)", {{"perm_id", p->id}});
    }
    if (taken.empty()) return;
    if (s.push_ui_state) s.push_ui_state();
    if (no_pending_prompts(ctx) && s.hide_ask_window) s.hide_ask_window();
}

// Collects the ids of uses with the same tool and input, then takes the first result for one of
// them stamped at or after asked_at_ms. Say a use "t1" has a result stamped 5000: asked at 4000,
// it is decided as run at 5000; asked at 6000, it is undecided but use_seen is true. After a
// decision the walk goes on only to find an interruption.
TranscriptLook look_in_transcript(std::string_view transcript, std::string_view tool_name,
                                  const json::Value& tool_input, std::uint64_t asked_at_ms) {
    std::set<std::string> uses;
    std::optional<TerminalDecision> decided;
    while (!transcript.empty()) {
        // A last line without a newline is taken whole; if it is only half written it fails to
        // parse and is skipped.
        const auto nl = transcript.find('\n');
        const std::string_view line = transcript.substr(0, nl);
        transcript.remove_prefix(nl == std::string_view::npos ? transcript.size() : nl + 1);
        // Only lines that can hold a tool use, its result or, after that, an
        // interruption are parsed.
        if (line.find("\"tool_") == std::string_view::npos &&
            !(decided && line.find(kInterruptedText) != std::string_view::npos))
            continue;
        auto v = json::parse(line);
        if (!v || !v->is_object()) continue;
        const auto* content = content_of(*v);
        if (!content) continue;
        if (decided) {
            // Esc on the prompt, or while the tool ran.
            if (opens_with(*content, kInterruptedText)) {
                // Only the outcome changes; at_ms keeps the time of the result found earlier.
                decided->ran = false;
                break;
            }
            continue;
        }
        // Claude Code stamps each line as it makes it; the copies of earlier
        // messages it keeps beside its requests carry no time.
        const auto stamp = parse_rfc3339_ms(text_of(*v, "timestamp"));
        for (const auto& item : *content) {
            if (!item.is_object()) continue;
            const auto type = text_of(item, "type");
            if (type == "tool_use" && text_of(item, "name") == tool_name) {
                auto input = item.find("input");
                // Inputs are compared as parsed values, so spacing in the JSON text does not
                // matter. The use's own time is not tested, because a use may be written before
                // the prompt was raised; the time test falls on the result.
                if (input != item.end() && *input == tool_input) uses.emplace(text_of(item, "id"));
            } else if (type == "tool_result" && stamp && *stamp >= asked_at_ms &&
                       uses.count(std::string(text_of(item, "tool_use_id")))) {
                auto said = item.find("content");
                // Anything but the refusal text counts as run, including a result with no content
                // and one that reports an error.
                decided = TerminalDecision{!(said != item.end() && opens_with(*said, kRefusedText)), *stamp};
                // Leaves only the blocks of this line; the outer loop goes on looking for an
                // interruption.
                break;
            }
        }
    }
    return TranscriptLook{!uses.empty(), decided};
}

std::optional<TerminalDecision> decided_in_terminal(std::string_view transcript, std::string_view tool_name,
                                                    const json::Value& tool_input, std::uint64_t asked_at_ms) {
    return look_in_transcript(transcript, tool_name, tool_input, asked_at_ms).decided;
}

// An empty answer means undecided or unreadable alike: no known path, an input that is not JSON,
// or a failed read. The caller then leaves the prompt open.
std::optional<TerminalDecision> transcript_decision(SharedCtx& ctx, const std::string& session_id,
                                                    std::string_view tool_name, std::string_view tool_input,
                                                    std::uint64_t asked_at_ms) {
    auto path = ctx.store.transcript_path_of(session_id);
    if (!path || path->empty()) return std::nullopt;
    auto input = json::parse(tool_input);
    if (!input) return std::nullopt;
    // Reads ever longer tails: from a first limit n come 4n and 16n, until kDecidedReadMax caps
    // them. The loop ends only through its returns.
    for (std::uint64_t limit = kDecidedTailBytes;; limit = std::min(limit * 4, kDecidedReadMax)) {
        auto read = ctx.disk->read_tail(*path, limit);
        if (!read) return std::nullopt;
        std::string_view bytes = read->bytes;
        // A tail that starts inside a line starts at the next one.
        if (read->offset > 0) {
            // A tail with no newline at all lies inside one long line and becomes empty, which
            // leads to a longer read if one is still allowed.
            const auto nl = bytes.find('\n');
            bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
        }
        const TranscriptLook look = look_in_transcript(bytes, tool_name, *input, asked_at_ms);
        // A use already seen ends the search even without a decision, since its result would come
        // after it and so lie within the bytes read. Offset 0 means the whole file has been looked
        // through.
        if (look.decided || look.use_seen || read->offset == 0 || limit >= kDecidedReadMax) return look.decided;
    }
}

void drop_perms_decided_in_terminal(SharedCtx& ctx, const TickServices& s) {
    if (!s.drop_perms_claude_left) return;
    struct Open {
        std::string id;
        std::string session;
        std::string tool;
        std::string input;
        std::uint64_t asked_at = 0;
    };
    // What the lookup needs is copied out first, so that the transcripts are read after
    // visit_perms has returned and not while it walks the prompts.
    std::vector<Open> open;
    ctx.prompts->visit_perms([&](const PendingPerm& p) {
        // A background agent's tool uses are not in the session's transcript.
        if (p.session_id && !p.agent_id && !p.tool_input.empty())
            open.push_back({p.id, *p.session_id, p.tool_name, p.tool_input, asked_at(p)});
    });
    std::vector<PermLeft> left;
    for (const auto& o : open) {
        const auto decision = transcript_decision(ctx, o.session, o.tool, o.input, o.asked_at);
        // No decision yet: the prompt stays open and can be looked up again on a later call.
        if (!decision) continue;
        // Set before the prompt leaves, so that the row never shows a tool
        // that did not run as work.
        ctx.store.with([&](core::SessionStore& store) {
            core::note_terminal_decision(store, o.session, decision->ran, decision->at_ms);
        });
        left.push_back({o.id, PermLeaving::answered_in_terminal});
    }
    if (!left.empty()) (void)s.drop_perms_claude_left(left);
}

// Moves old files that are not spool events into quarantine and returns how many went. Folders,
// sockets and other special entries are left alone, as are event files of any age.
Result<std::uint64_t, std::error_code> sweep_stray_spool_files(SharedCtx& ctx, const fs::path& spool,
                                                               const fs::path& quarantine, std::uint64_t now_ms) {
    auto listed = ctx.disk->list(spool);
    if (!listed) {
        // A spool folder that does not exist holds no strays, so this is a count of zero and not a
        // failure.
        if (listed.error() == std::errc::no_such_file_or_directory) return std::uint64_t{0};
        return err(listed.error());
    }
    std::uint64_t moved = 0;
    for (const auto& e : *listed) {
        const fs::path path = spool / e.name;
        if (e.kind == disk::EntryKind::directory || e.kind == disk::EntryKind::socket ||
            e.kind == disk::EntryKind::other)
            continue;
        // A link whose target cannot be opened is left where it is.
        if (e.kind == disk::EntryKind::symlink && !ctx.disk->open_read(path)) continue;
        if (core::is_spool_event_file(path)) continue;
        // A file younger than kStrayFileAgeMs is passed over and may be taken by a later sweep; at
        // exactly that age it is moved.
        if (core::elapsed_ms(now_ms, e.mtime_ms()) < kStrayFileAgeMs) continue;
        log::warn(core::kEventsLog, "quarantining stray non-json spool file (R-3.5)", {{"path", path.string()}});
        // Only files really moved are counted; one that could not be moved is met again by the
        // next sweep.
        if (core::quarantine_spool_file(*ctx.disk, path, quarantine)) ++moved;
    }
    return moved;
}

// Three separate steps, each logged and none stopping the next. The sweep comes after the
// quarantine cap, so files it adds can take that folder above kQuarantineCap until the next call.
void cap_spool_folders(SharedCtx& ctx, const TickServices& s) {
    const fs::path spool = ctx.data_dir / kSpoolFolder;
    const fs::path quarantine = ctx.data_dir / kQuarantineFolder;
    auto capped = core::enforce_file_cap(*ctx.disk, spool, kSpoolCap, true);
    if (!capped) {
        log::warn(kTarget, "failed to enforce spool cap", {{"error", capped.error().message()}});
    } else if (*capped > 0) {
        log::warn(kTarget, "spool cap enforced on live path (R-3.5)", {{"removed", *capped}});
    }
    auto q = core::enforce_file_cap(*ctx.disk, quarantine, kQuarantineCap, false);
    if (!q) {
        log::warn(kTarget, "failed to enforce quarantine cap", {{"error", q.error().message()}});
    } else if (*q > 0) {
        log::warn(kTarget, "quarantine cap enforced", {{"removed", *q}});
    }
    auto swept = sweep_stray_spool_files(ctx, spool, quarantine, s.wall->now_ms());
    if (!swept) {
        log::warn(kTarget, "failed to sweep stray spool files", {{"error", swept.error().message()}});
    } else if (*swept > 0) {
        log::warn(kTarget, "stray non-json spool files quarantined (R-3.5)", {{"swept", *swept}});
    }
}

// Looks once at the transcript of each closed session not yet marked as checked, within a time
// budget. A record whose transcript yields no title is forgotten; otherwise a custom or AI title
// may replace the stored one. Names given by the user are left alone.
void check_closed_titles(SharedCtx& ctx, const TickServices& s, std::uint64_t budget_ms) {
    const auto ids = ctx.title_checks->with_checked([&](const std::set<std::string>& checked) {
        std::vector<std::string> ids;
        ctx.store.see([&](const core::SessionStore& store) {
            for (const auto& c : store.closed) {
                if (c.user_named || c.forgotten || checked.count(c.id)) continue;
                // The closed list may hold an id more than once; it is queued a single time, in
                // list order.
                if (std::find(ids.begin(), ids.end(), c.id) == ids.end()) ids.push_back(c.id);
            }
        });
        return ids;
    });
    const std::uint64_t started = s.steady->now_ms();
    bool changed = false;
    // Tested before each id and not during a read, so one long transcript can overrun the budget.
    // A budget of 0 checks nothing.
    for (const auto& id : ids) {
        // Reading transcripts may be slow: the rest waits for the next tick.
        if (core::elapsed_ms(s.steady->now_ms(), started) >= budget_ms) break;
        // Marked before the transcript is looked for, so an id whose file is missing or does not
        // parse is not tried again on every tick while its mark stands.
        ctx.title_checks->mark_checked(id);
        auto path = transcript_path_for_id(*ctx.disk, s.claude_dir, id);
        if (!path) continue;
        auto facts = ctx.disk->stat(*path);
        if (!facts) continue;
        const std::string stem = path->stem().string();
        if (!text::is_valid_utf8(stem)) continue;
        Entry entry;
        entry.id = stem;
        entry.path = path->string();
        if (!parse_transcript_for_history(*ctx.disk, entry, *path, facts->size)) continue;
        ctx.store.with([&](core::SessionStore& store) {
            if (!entry_title(entry)) {
                core::forget_closed_session(store, id);
                changed = true;
                // Leaves only the store callback; the loop carries on with the next id.
                return;
            }
            // The record took the row's title, by the rule that titles a live
            // row: only what that rule puts before the prompts (a name given in
            // Claude Code, its AI title), come in after the close, changes it.
            std::optional<std::string> named;
            // The custom title goes first. If it is absent or title_from_text makes nothing of it,
            // the AI title is tried.
            for (const auto* candidate : {&entry.custom_title, &entry.ai_title}) {
                if (!*candidate) continue;
                if (auto t = core::title_from_text(**candidate)) {
                    named = core::clean_title(*t);
                    break;
                }
            }
            // The only title came from elsewhere, such as a prompt, so the stored one stands.
            if (!named) return;
            const std::string trimmed = *named;
            // The record is looked up afresh and its flags are tested again, since the store was
            // released after the ids were gathered and the session may have been named, forgotten
            // or removed meanwhile. Only the first record with the id is considered.
            for (auto& c : store.closed) {
                if (c.id != id) continue;
                if (!c.user_named && !c.forgotten && !trimmed.empty() && trimmed != c.title) {
                    c.title = trimmed;
                    store.closed_dirty = true;
                    changed = true;
                }
                break;
            }
        });
    }
    // Written once after the loop, however many records changed, and also when the budget cut the
    // pass short.
    if (changed) persist_closed_sessions(ctx);
}

}  // namespace tallyhand::app
