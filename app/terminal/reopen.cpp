#include "app/terminal/reopen.hpp"

#include "app/shared/shared_ctx.hpp"
#include "app/data/statusline.hpp"
#include "app/terminal/launch.hpp"
#include "app/terminal/services.hpp"
#include "app/terminal/session_jump.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app {
namespace {

std::optional<std::filesystem::path> program_path(const ReopenEntry& e) {
    if (!e.program) return std::nullopt;
    return std::filesystem::path(*e.program);
}

}  // namespace

std::vector<ReopenEntry> kept_group_entries(const std::vector<core::ClosedSession>& closed, const std::string& group) {
    std::vector<ReopenEntry> out;
    for (const auto& c : closed) {
        if ((c.restart || c.window_closed) && c.group && *c.group == group)
            out.push_back({c.cwd.value_or(std::string()), c.id, c.title, c.program});
    }
    return out;
}

Result<std::vector<std::string>> reopen_entries(platform::TerminalHost& host, const std::vector<ReopenEntry>& entries,
                                                const std::function<bool(const std::filesystem::path&)>& is_directory) {
    if (entries.empty()) return err("nothing left to reopen in that group");
    std::vector<const ReopenEntry*> launchable;
    std::vector<std::string> skipped;
    for (const auto& e : entries) {
        const bool ok = !text::trim(e.folder).empty() && is_directory(e.folder) && is_valid_session_id(e.session_id) &&
                        folder_safe_for_terminal(e.folder);
        if (ok) {
            launchable.push_back(&e);
        } else {
            skipped.push_back(e.title);
        }
    }
    if (launchable.empty()) return err("none of these sessions can be reopened (folders gone?)");

    std::vector<platform::SessionTab> tabs;
    for (const auto* e : launchable)
        tabs.push_back({e->folder, wt_safe_title(e->title), {"--resume", e->session_id}, program_path(*e)});
    auto opened = host.open_tabs(tabs, platform::TabPlacement::new_window);
    if (!opened) {
        log::warn(kJumpPlatformLog, host.launch_words().tabs_program + " failed; resuming each session on its own",
                  {{"error", opened.error()}});
        for (const auto* e : launchable) {
            if (auto r = resume_session_in_terminal(host, e->folder, e->session_id, e->title, program_path(*e)); !r)
                return err(r.error());
        }
    }
    return skipped;
}

Result<std::vector<std::string>> reopen_group(SharedCtx& ctx, const std::string& group) {
    auto entries =
        ctx.store.see([&](const core::SessionStore& store) { return kept_group_entries(store.closed, group); });
    if (!ctx.terminal || !ctx.terminal->host) {
        if (entries.empty()) return err("nothing left to reopen in that group");
        return err("could not open a terminal: no terminal is known");
    }
    // A kept program is run only while it is still what it was.
    for (auto& e : entries) {
        auto program = program_for_resume(ctx, e.session_id, e.program);
        e.program = program ? std::optional(program->string()) : std::nullopt;
    }
    return reopen_entries(*ctx.terminal->host, entries, [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::is_directory(p, ec);
    });
}

}  // namespace tallyhand::app
