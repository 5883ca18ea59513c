#pragma once
// Desktop notifications ("toasts"), with the three delivery routes tried in
// order by the notifier: the program's own toast document (clicks arrive as
// links), a generic builder whose clicks call back into the program, and the
// shell's plain notification. Each route reports failure so the next can run.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace tallyhand::platform {

struct BuilderToast {
    std::string title;
    std::string body;
    std::optional<std::string> third_line;
    std::optional<std::filesystem::path> logo;
    std::optional<std::string> sound;  // "Default", "Reminder"; none: no sound set
    // Names the toast for `withdraw`; none: it stays until the person closes it.
    std::optional<std::string> tag;
    bool operator==(const BuilderToast&) const = default;
};

struct ShellToast {
    std::string title;
    std::string body;
    std::string sound;
    std::optional<std::filesystem::path> icon;
    bool operator==(const ShellToast&) const = default;
};

// Called once per click with the platform's activation arguments (may be empty).
using ToastActivation = std::function<void(std::string arguments)>;

class ToastService {
public:
    virtual ~ToastService() = default;
    virtual Result<void> show_document(std::string_view app_id, std::string_view document_xml) = 0;
    // `on_activate` may be empty (no click handling).
    virtual Result<void> show_builder(std::string_view app_id, const BuilderToast& toast,
                                      ToastActivation on_activate) = 0;
    virtual Result<void> show_shell(const ShellToast& toast) = 0;
    // Takes the builder toast last shown with this tag off the screen, when it
    // is still there. Where the desktop cannot, the toast stays.
    virtual void withdraw(std::string_view tag) { (void)tag; }
    // Takes every toast this program showed that is still there off the
    // screen: at quit, when a click on one would reach nobody. Where the
    // desktop cannot, they stay.
    virtual void withdraw_all() {}
};

inline constexpr std::string_view kToastDocumentUnavailable = "Toast documents are not available on this computer.";

}  // namespace tallyhand::platform
