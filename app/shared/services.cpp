/*
 * Keeps a UI push from running before the shared context is registered.
 */
#include "app/shared/services.hpp"

namespace tallyhand::app {

void push_ui_state_if_ready(const platform::AppHandle& app, const SetupServices& services) {
    if (!shared_ctx(app) || !services.push_ui_state) return;
    services.push_ui_state(app);
}

}  // namespace tallyhand::app
