#include "app/phone/service.hpp"

#include "app/shared_ctx.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app::phone {

AppPhoneHost::AppPhoneHost(platform::AppHandle app, PushUiState push)
    : app_(std::make_shared<platform::AppHandle>(std::move(app))), push_(std::move(push)) {}

void AppPhoneHost::refresh_phone_views() {
    auto started = spawn_named("", [app = app_, push = push_] {
        emit_phone_status(*app);
        if (push) push(*app);
    });
    // Without a thread the refresh is skipped; the next one catches up.
    if (started) started->detach();
}

std::function<void(const platform::AppHandle&, const std::shared_ptr<SharedCtx>&)> phone_link_service(
    PhoneLinkOptions options, PushUiState push) {
    return [options = std::move(options), push = std::move(push)](const platform::AppHandle& app,
                                                                   const std::shared_ptr<SharedCtx>& ctx) {
        setup_phone_link(app, ctx->data_dir, std::make_shared<AppPhoneHost>(app, push), options);
    };
}

namespace {

Result<commands::Reply> reply_of(const Result<PhoneStatus>& r) {
    if (!r) return err(r.error());
    return commands::Reply{to_json(*r)};
}

// Runs `step` on the running phone link; "The phone link isn't available."
// until set-up started it.
template <class Step>
Result<commands::Reply> on_link(const platform::AppHandle& app, Step step) {
    auto link = phone_link_handle(app);
    if (!link) return err(link.error());
    return reply_of(step(**link));
}

}  // namespace

void PairDecideArgs::read(commands::ArgReader& r) { r.required("accept", accept); }

Result<commands::Reply> phone_pair_start_command(const commands::Caller& c, const commands::NoArgs&) {
    return on_link(c.app, [](PhoneLink& l) { return phone_pair_start(l); });
}

Result<commands::Reply> phone_pair_cancel_command(const commands::Caller& c, const commands::NoArgs&) {
    return on_link(c.app, [](PhoneLink& l) { return phone_pair_cancel(l); });
}

Result<commands::Reply> phone_pair_decide_command(const commands::Caller& c, const PairDecideArgs& a) {
    return on_link(c.app, [&](PhoneLink& l) { return phone_pair_decide(l, a.accept); });
}

Result<commands::Reply> phone_status_command(const commands::Caller& c, const commands::NoArgs&) {
    return on_link(c.app, [](PhoneLink& l) -> Result<PhoneStatus> { return phone_status_of(l, true); });
}

Result<commands::Reply> phone_firewall_command(const commands::Caller& c, const commands::NoArgs&) {
    return on_link(c.app, [](PhoneLink& l) { return phone::phone_firewall(l); });
}

}  // namespace tallyhand::app::phone
