#pragma once
// Toasts on this machine: the freedesktop notification service.
#include <memory>
#include <optional>
#include <string>

#include "platform/toast.hpp"

namespace tallyhand::platform {

// This machine: the document route is unavailable; the builder and shell routes
// go to the freedesktop notification service on the session bus, when one is
// reachable. A builder toast with a callback offers the default action, and the
// service's ActionInvoked signal runs the callback on the thread
// "tallyhand-toast-events". `bus_address`: the session bus
// (DBUS_SESSION_BUS_ADDRESS of the environment read at the entry); none or
// empty: no service is reachable.
class FreedesktopToasts final : public ToastService {
public:
    explicit FreedesktopToasts(std::optional<std::string> bus_address);
    ~FreedesktopToasts() override;
    Result<void> show_document(std::string_view app_id, std::string_view document_xml) override;
    Result<void> show_builder(std::string_view app_id, const BuilderToast& toast, ToastActivation on_activate) override;
    Result<void> show_shell(const ShellToast& toast) override;
    // CloseNotification for the tag's toast.
    void withdraw(std::string_view tag) override;
    // CloseNotification for every toast shown that the service has not said
    // is closed.
    void withdraw_all() override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallyhand::platform
