/*
 * Raises a toast for the prompt that waits first once the ask window's page is closed. The last
 * published state is read under its lock, one prompt is picked from it and turned into a toast,
 * and a blocking job hands that to the notifier.
 */
#include "app/asks/closed_ask_window.hpp"

#include "app/asks/prompt_files.hpp"
#include "app/asks/prompts.hpp"
#include "app/data/log_target.hpp"
#include "app/desktop/windows.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/state/ui_state.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {

std::optional<ToastRequest> closed_prompt_toast(const UiState& state) {
    const PermView* perm = state.perms.empty() ? nullptr : &state.perms.front();
    const AskView* ask = state.asks.empty() ? nullptr : &state.asks.front();
    // The ask page's own choice: a tie goes to the permission prompt.
    if (perm && (!ask || perm->queued_at <= ask->queued_at))
        return ToastRequest{std::string(kPermToastPrefix) + perm->id, asker_name(perm->project, perm->context),
                            perm_toast_text(perm->tool_name, perm->tool_input), std::nullopt, ToastKind::Attention};
    if (ask)
        return ToastRequest{ask->id, asker_name(ask->project, ask->context), ask->question, std::nullopt,
                            ToastKind::Ask};
    return std::nullopt;
}

void tell_of_closed_ask_window(const platform::AppHandle& app, const std::string& label) {
    if (label != kAskLabel) return;
    auto ctx = shared_ctx(app);
    auto cache = app.state<AppState>();
    if (!ctx || !ctx->notifier || !cache) return;
    std::optional<ToastRequest> toast;
    // The lock lasts only for this statement; the toast owns its text, so it stays valid
    // afterwards.
    if (auto published = cache->state.lock(); published->state) toast = closed_prompt_toast(*published->state);
    if (!toast) return;
    const bool in_view = popup_in_view(app);
    log::info(kTarget, "the ask window's page was closed while a prompt waits; the person is told where it is",
              {{"prompt", toast->key}});
    // The desktop's notification service may keep a toast waiting: not on
    // the main thread.
    auto told = app.spawn_blocking(
        [ctx, toast = std::move(*toast), in_view] { (void)ctx->notifier->notify_toast(toast, in_view); });
    // Covers only a job that could not be started; the notifier's own result is dropped.
    if (!told) log::warn(kTarget, "failed to tell of the closed ask window", {{"error", told.error()}});
}

}  // namespace tallyhand::app
