#pragma once
// The phone link as the application wires it: set-up's service, the
// application's `PhoneHost`, and the phone commands of the web pages.
#include <functional>
#include <memory>

#include "app/commands/command_table.hpp"
#include "app/phone/link.hpp"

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

// The phone commands of the pages. Until set-up started the link each
// answers "The phone link isn't available.". `phone_status` and
// `phone_firewall` wait on another program (the firewall check) and run on
// the worker pool.
Result<commands::Reply> phone_pair_start_command(const commands::Caller& c, const commands::NoArgs&);
Result<commands::Reply> phone_pair_cancel_command(const commands::Caller& c, const commands::NoArgs&);
struct PairDecideArgs {
    bool accept = false;
    void read(commands::ArgReader& r);
};
Result<commands::Reply> phone_pair_decide_command(const commands::Caller& c, const PairDecideArgs& a);
Result<commands::Reply> phone_status_command(const commands::Caller& c, const commands::NoArgs&);
Result<commands::Reply> phone_firewall_command(const commands::Caller& c, const commands::NoArgs&);

}  // namespace tallyhand::app::phone
