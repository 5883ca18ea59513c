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

void answer(const platform::Responder& responder, const Result<PhoneStatus>& r) {
    if (r) {
        responder.resolve_ordered(to_json(*r));
    } else {
        responder.reject(r.error());
    }
}

}  // namespace

bool phone_commands(const platform::AppHandle& app, platform::InvokeCall& call) {
    const std::string& name = call.command;
    if (name != "phone_pair_start" && name != "phone_pair_cancel" && name != "phone_pair_decide" &&
        name != "phone_status" && name != "phone_firewall")
        return false;

    if (name == "phone_status" || name == "phone_firewall") {
        // The firewall check waits on another program: off the main thread.
        auto spawned = app.spawn_blocking([app, responder = call.responder, firewall = name == "phone_firewall"] {
            auto link = phone_link_handle(app);
            if (!link) return responder.reject(link.error());
            if (firewall) return answer(responder, phone::phone_firewall(**link));
            responder.resolve_ordered(to_json(phone_status_of(**link, true)));
        });
        if (!spawned) call.responder.reject(spawned.error());
        return true;
    }

    std::optional<bool> accept;
    if (name == "phone_pair_decide") {
        auto it = call.args.find("accept");
        if (it == call.args.end() || !it->is_boolean()) {
            call.responder.reject("The argument accept of phone_pair_decide must be a boolean.");
            return true;
        }
        accept = it->get<bool>();
    }
    auto link = phone_link_handle(app);
    if (!link) {
        call.responder.reject(link.error());
        return true;
    }
    if (name == "phone_pair_start") {
        answer(call.responder, phone_pair_start(**link));
    } else if (name == "phone_pair_cancel") {
        answer(call.responder, phone_pair_cancel(**link));
    } else {
        answer(call.responder, phone_pair_decide(**link, *accept));
    }
    return true;
}

}  // namespace tallyhand::app::phone
