#pragma once
// Recording fake of the toast routes: every call is kept byte for byte, each
// route can be made to fail, and a builder toast's stored click callback can be
// fired as the user's click would.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/toast.hpp"

namespace tallyhand::platform::fake {

class FakeToasts final : public ToastService {
public:
    enum class Route { document, builder, shell };
    struct Call {
        Route route;
        std::string app_id;
        std::string document;  // document route
        BuilderToast builder;  // builder route
        ShellToast shell;      // shell route
        bool clickable = false;
        bool shown = false;  // false when the route was made to fail
    };

    // A route set to fail answers this text.
    std::optional<std::string> document_error = std::string(kToastDocumentUnavailable);
    std::optional<std::string> builder_error;
    std::optional<std::string> shell_error;

    std::vector<Call> calls() const;
    // Fires the click callback of the `index`-th call (a shown builder toast
    // with a callback). False when there is none.
    bool activate(std::size_t index, std::string arguments = {});

    Result<void> show_document(std::string_view app_id, std::string_view document_xml) override;
    Result<void> show_builder(std::string_view app_id, const BuilderToast& toast, ToastActivation on_activate) override;
    Result<void> show_shell(const ShellToast& toast) override;
    void withdraw(std::string_view tag) override;
    // The tags withdrawn, in order.
    std::vector<std::string> withdrawn() const;
    void withdraw_all() override;
    // How many times every toast was withdrawn at once.
    int withdrawn_all() const;

private:
    std::vector<std::string> withdrawn_;
    int withdrawn_all_ = 0;
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::vector<ToastActivation> callbacks_;  // parallel to calls_
};

}  // namespace tallyhand::platform::fake
