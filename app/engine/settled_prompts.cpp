#include "app/engine/settled_prompts.hpp"

#include <map>
#include <string>
#include <vector>

#include "app/data/data_dir.hpp"
#include "app/engine/maintenance.hpp"
#include "app/shared/pending_prompts.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/common/text.hpp"
#include "core/reports.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

std::optional<TerminalDecision> dialog_closed(const core::RegistryEntry& entry, std::string_view session_id,
                                              std::uint64_t asked_at_ms, std::uint64_t now_ms, std::uint64_t hold_ms) {
    if (entry.session_id != session_id || !entry.status) return std::nullopt;
    if (text::to_lower(text::trim(*entry.status)) == "waiting") return std::nullopt;
    const std::optional<std::uint64_t> since = entry.status_updated_at ? entry.status_updated_at : entry.updated_at;
    // A report from before the prompt came speaks of an earlier moment.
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
    std::uint64_t received_at = 0;
};

// The registry entries of the sessions asked for, each read once.
class Reports {
public:
    Reports(SharedCtx& ctx, const TickServices& s) : ctx_(ctx), s_(s) {}
    const std::optional<core::RegistryEntry>& of(const std::string& session) {
        auto [it, fresh] = read_.try_emplace(session);
        if (!fresh || !s_.registry_dir) return it->second;
        const auto pid = ctx_.store.see([&](const core::SessionStore& store) -> std::optional<std::uint32_t> {
            auto row = store.sessions.find(session);
            return row == store.sessions.end() ? std::nullopt : row->second.claude_pid;
        });
        if (pid) it->second = core::read_registry_file(*ctx_.disk, *s_.registry_dir / (std::to_string(*pid) + ".json"));
        return it->second;
    }

private:
    SharedCtx& ctx_;
    const TickServices& s_;
    std::map<std::string, std::optional<core::RegistryEntry>> read_;
};

}  // namespace

void check_open_prompts(SharedCtx& ctx, const TickServices& s) {
    if (!s.drop_perms_claude_left) return;
    std::vector<OpenPerm> open;
    ctx.prompts->visit_perms([&](const PendingPerm& p) {
        open.push_back({p.id, p.session_id, p.agent_id.has_value(), p.tool_name, p.tool_input, p.received_at_ms});
    });
    if (open.empty()) return;
    const fs::path perms = ctx.data_dir / kPermsFolder;
    const std::uint64_t now = s.wall->now_ms();
    Reports reports(ctx, s);
    std::vector<PermLeft> left;
    auto note = [&](const std::string& session, const TerminalDecision& how) {
        ctx.store.with(
            [&](core::SessionStore& store) { core::note_terminal_decision(store, session, how.ran, how.at_ms); });
    };
    for (const auto& o : open) {
        auto request = ctx.disk->stat(perms / (o.id + ".json"));
        if (!request && request.error() == std::errc::no_such_file_or_directory) {
            // Set before the prompt leaves: Esc or No leaves the session at
            // its own prompt, and the row must not show the work it showed
            // before the prompt came.
            if (o.session) {
                std::optional<TerminalDecision> how;
                if (const auto& report = reports.of(*o.session))
                    how = dialog_closed(*report, *o.session, o.received_at, now, 0);
                if (!how && !o.agent && !o.input.empty())
                    how = transcript_decision(ctx, *o.session, o.tool, o.input, o.received_at);
                if (how) note(*o.session, *how);
            }
            left.push_back({o.id, PermLeaving::hook_ended});
            continue;
        }
        if (o.agent || !o.session) continue;
        const auto& report = reports.of(*o.session);
        if (!report) continue;
        if (auto how = dialog_closed(*report, *o.session, o.received_at, now, kDialogClosedHoldMs)) {
            note(*o.session, *how);
            left.push_back({o.id, PermLeaving::answered_in_terminal});
        }
    }
    if (!left.empty()) s.drop_perms_claude_left(left);
}

}  // namespace tallyhand::app
