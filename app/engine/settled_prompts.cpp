#include "app/engine/settled_prompts.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/data/data_dir.hpp"
#include "app/engine/maintenance.hpp"
#include "app/shared/pending_prompts.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/log_target.hpp"
#include "core/reports.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

std::optional<TerminalDecision> dialog_closed(const core::RegistryEntry& entry, std::string_view session_id,
                                              std::uint64_t asked_at_ms, std::uint64_t now_ms, std::uint64_t hold_ms) {
    if (entry.session_id != session_id || !entry.status) return std::nullopt;
    if (text::to_lower(text::trim(*entry.status)) == "waiting") return std::nullopt;
    const std::optional<std::uint64_t> since = entry.status_updated_at ? entry.status_updated_at : entry.updated_at;
    // A report from before the hook asked speaks of an earlier moment (the
    // previous prompt of the session, the turn that led to this one).
    if (!since || *since <= asked_at_ms) return std::nullopt;
    if (now_ms < *since || now_ms - *since < hold_ms) return std::nullopt;
    return TerminalDecision{core::registry_status(entry.status) == core::Status::Working, *since};
}

namespace {

struct OpenPerm {
    std::string id;
    std::optional<std::string> session;
    bool agent = false;
    std::string tool;
    std::string input;
    // When its hook asked: what Claude Code wrote since may answer it.
    std::uint64_t asked_at = 0;
};

// The registry entries of the sessions asked for, each read once.
class Reports {
public:
    Reports(SharedCtx& ctx, const std::optional<fs::path>& registry_dir) : ctx_(ctx), registry_dir_(registry_dir) {}
    const std::optional<core::RegistryEntry>& of(const std::string& session) {
        auto [it, fresh] = read_.try_emplace(session);
        if (!fresh || !registry_dir_) return it->second;
        const auto pid = ctx_.store.see([&](const core::SessionStore& store) -> std::optional<std::uint32_t> {
            auto row = store.sessions.find(session);
            return row == store.sessions.end() ? std::nullopt : row->second.claude_pid;
        });
        if (pid) it->second = core::read_registry_file(*ctx_.disk, *registry_dir_ / (std::to_string(*pid) + ".json"));
        return it->second;
    }

private:
    SharedCtx& ctx_;
    const std::optional<fs::path>& registry_dir_;
    std::map<std::string, std::optional<core::RegistryEntry>> read_;
};

// What a hook that ended says of the session: the registry's word, else the
// transcript's (none for a background agent, whose uses are not in it); none
// before Claude Code wrote either.
std::optional<TerminalDecision> word_of_hook_end(SharedCtx& ctx, Reports& reports, const std::string& session,
                                                 std::string_view tool, std::string_view input, std::uint64_t asked_at,
                                                 std::uint64_t now) {
    std::optional<TerminalDecision> how;
    if (const auto& report = reports.of(session)) how = dialog_closed(*report, session, asked_at, now, 0);
    if (!how && !input.empty()) how = transcript_decision(ctx, session, tool, input, asked_at);
    return how;
}

// Lets go of each held row whose word came, whose session moved on or whose
// wait ran out.
void look_at_held_rows(SharedCtx& ctx, const TickServices& s, Reports& reports, HeldRows& rows, std::uint64_t now,
                       std::uint64_t steady) {
    bool let_go = false;
    std::erase_if(rows.held, [&](const HeldRows::Held& h) {
        const bool moved_on = ctx.store.see([&](const core::SessionStore& store) {
            auto row = store.sessions.find(h.session);
            return row == store.sessions.end() || row->second.raw_status == core::Status::Dead ||
                   row->second.newest_hook_ms > h.ended_at;
        });
        std::optional<TerminalDecision> how;
        if (!moved_on) how = word_of_hook_end(ctx, reports, h.session, h.tool, h.input, h.asked_at, now);
        if (!moved_on && !how && core::elapsed_ms(steady, h.ended_steady_ms) < kHeldRowWordMs) return false;
        log::debug(core::kEngineLog, "a held row lets go",
                   {{"session_id", h.session},
                    {"why", moved_on ? "the session moved on"
                            : how    ? (how->ran ? "the tool runs" : "refused")
                                     : "no word came"}});
        ctx.store.with([&](core::SessionStore& store) {
            if (how) core::note_terminal_decision(store, h.session, how->ran, how->at_ms);
            core::clear_human_wait(store, h.session);
        });
        let_go = true;
        return true;
    });
    if (let_go && s.push_ui_state) s.push_ui_state();
}

}  // namespace

bool answered_in_terminal(SharedCtx& ctx, const std::optional<fs::path>& registry_dir, const PendingPerm& p,
                          const Clock& wall, const std::function<void(std::chrono::milliseconds)>& sleep) {
    if (!p.session_id || p.agent_id) return false;
    for (int look = 0;; ++look) {
        Reports reports(ctx, registry_dir);
        const std::uint64_t now = wall.now_ms();
        if (const auto& report = reports.of(*p.session_id)) {
            if (auto how = dialog_closed(*report, *p.session_id, asked_at(p), now, 0)) {
                // Closed a moment ago: the status may be passing through
                // "busy" between two dialogs; asked again once the hold is
                // over, it tells.
                const std::uint64_t held = now - how->at_ms;
                if (held >= kDialogClosedHoldMs) return true;
                if (look > 0) return false;
                sleep(std::chrono::milliseconds(kDialogClosedHoldMs - held));
                continue;
            }
        }
        return !p.tool_input.empty() &&
               transcript_decision(ctx, *p.session_id, p.tool_name, p.tool_input, asked_at(p)).has_value();
    }
}

bool check_open_prompts(SharedCtx& ctx, const TickServices& s, HeldRows& rows) {
    if (!s.drop_perms_claude_left) return false;
    const std::uint64_t now = s.wall->now_ms(), steady = s.steady->now_ms();
    Reports reports(ctx, s.registry_dir);
    if (!rows.held.empty()) look_at_held_rows(ctx, s, reports, rows, now, steady);
    std::vector<OpenPerm> open;
    ctx.prompts->visit_perms([&](const PendingPerm& p) {
        open.push_back({p.id, p.session_id, p.agent_id.has_value(), p.tool_name, p.tool_input, asked_at(p)});
    });
    if (open.empty()) return !rows.held.empty();
    const fs::path perms = ctx.data_dir / kPermsFolder;
    std::vector<PermLeft> left;
    std::map<std::string, HeldRows::Held> holding;  // by prompt id
    auto note = [&](const std::string& session, const TerminalDecision& how) {
        ctx.store.with(
            [&](core::SessionStore& store) { core::note_terminal_decision(store, session, how.ran, how.at_ms); });
    };
    for (const auto& o : open) {
        auto request = ctx.disk->stat(perms / (o.id + ".json"));
        if (!request && request.error() == std::errc::no_such_file_or_directory) {
            // Set before the prompt leaves: Esc or No leaves the session at
            // its own prompt, and the row must not show the work it showed
            // before the prompt came. A background agent's uses are not in the
            // session's transcript, and its prompt holds no row: the session
            // works on beside it.
            if (o.session) {
                const std::string_view input = o.agent ? std::string_view() : std::string_view(o.input);
                if (auto how = word_of_hook_end(ctx, reports, *o.session, o.tool, input, o.asked_at, now)) {
                    log::debug(core::kEngineLog, "a prompt whose hook ended: the row takes Claude Code's word",
                               {{"perm_id", o.id}, {"ran", how->ran}, {"at", how->at_ms}});
                    note(*o.session, *how);
                } else if (!o.agent) {
                    holding.emplace(o.id, HeldRows::Held{*o.session, o.tool, o.input, o.asked_at, now, steady});
                }
            }
            left.push_back({o.id, PermLeaving::hook_ended, holding.contains(o.id)});
            continue;
        }
        if (o.agent || !o.session) continue;
        const auto& report = reports.of(*o.session);
        if (!report) continue;
        if (auto how = dialog_closed(*report, *o.session, o.asked_at, now, kDialogClosedHoldMs)) {
            note(*o.session, *how);
            left.push_back({o.id, PermLeaving::answered_in_terminal});
        }
    }
    if (!left.empty()) {
        // A prompt answered from the page meanwhile let its row go itself.
        for (const auto& id : s.drop_perms_claude_left(left))
            if (auto h = holding.find(id); h != holding.end()) rows.held.push_back(std::move(h->second));
    }
    return !ctx.prompts->no_perms() || !rows.held.empty();
}

}  // namespace tallyhand::app
