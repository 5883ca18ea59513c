/*
 * Builds the shared context from what set-up hands over and finds it again through the shell's
 * registered state. The constructor fills only the members it can make itself; the table owners
 * stay null until they are set afterwards.
 */
#include "app/shared/shared_ctx.hpp"

#include "app/data/world.hpp"
#include "app/data/log_target.hpp"
#include "core/common/log.hpp"
#include "tallyhand/version.hpp"

namespace tallyhand::app {
namespace {

core::SessionStore initial_store() {
    core::SessionStore store(std::make_unique<SystemClock>());
    store.closed_max_count = 0;
    store.closed_max_age_ms = kClosedMaxAgeAtStartMs;
    return store;
}

// Toast clicks of the builder route come back as application events, which
// reach the pages and the application's own listener alike.
EmitEvent shell_emit(platform::AppHandle app) {
    // The handle is captured by value, so the callback stays usable after this function returns. A
    // payload that is not JSON is logged and dropped, and a failed emit is only logged: the caller
    // hears of neither.
    return [app](std::string_view event, std::string_view payload) {
        auto value = json::parse(payload);
        if (!value) {
            log::warn(kTarget, "dropped an event with an unreadable payload",
                      {{"event", event}, {"error", value.error()}});
            return;
        }
        if (auto r = app.emit(event, *value); !r)
            log::warn(kTarget, "failed to emit an event", {{"event", event}, {"error", r.error()}});
    };
}

}  // namespace

// Members initialise in the order the header declares them. `notifier` reads `app`, `data_dir`,
// `toasts` and `phone_feeds`, so these must stay declared before it; `toast_service` must not be
// null, since it is dereferenced here.
SharedCtx::SharedCtx(platform::AppHandle app_handle, std::filesystem::path dir,
                     std::shared_ptr<platform::ToastService> toast_service, std::optional<platform::Tray> tray_icon)
    : app(std::move(app_handle)),
      data_dir(std::move(dir)),
      version(kVersion),
      toasts(std::move(toast_service)),
      phone_feeds(std::make_shared<PhoneFeeds>()),
      notifier(std::make_unique<Notifier>(
          *toasts, shell_emit(app), NotifierOutput{data_dir, records_toasts(world(app)->env), world(app)->held},
          *phone_feeds)),
      tray(std::move(tray_icon)),
      disk(world(app)->disk),
      store(initial_store()) {}

std::shared_ptr<SharedCtx> shared_ctx(const platform::AppHandle& app) { return app.state<SharedCtx>(); }

}  // namespace tallyhand::app
