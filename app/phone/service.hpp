#pragma once
// The phone link as the application wires it: set-up's service, the
// application's `PhoneHost`, and the phone commands of the web pages.
#include <functional>
#include <memory>

#include "app/phone/link.hpp"

namespace tallyhand::platform {
class AppHandle;
struct InvokeCall;
}  // namespace tallyhand::platform

namespace tallyhand::app {
struct SharedCtx;
}

namespace tallyhand::app::phone {

using PushUiState = std::function<void(const platform::AppHandle&)>;

// Refreshes the popup's phone settings and the UI state on a short-lived
// thread of its own, as the handshake asks whenever what they show changed.
class AppPhoneHost final : public PhoneHost {
public:
    AppPhoneHost(platform::AppHandle app, PushUiState push);
    void refresh_phone_views() override;

private:
    std::shared_ptr<platform::AppHandle> app_;
    PushUiState push_;
};

// Set-up's `setup_phone_link` for these options.
std::function<void(const platform::AppHandle&, const std::shared_ptr<SharedCtx>&)> phone_link_service(
    PhoneLinkOptions options, PushUiState push = nullptr);

// `phone_pair_start`, `phone_pair_cancel`, `phone_pair_decide` (argument
// `accept`, a boolean), and the asynchronous `phone_status` and
// `phone_firewall`, which run on the shell's worker pool. True when the name
// is one of them; the call is then answered through its responder.
bool phone_commands(const platform::AppHandle& app, platform::InvokeCall& call);

}  // namespace tallyhand::app::phone
