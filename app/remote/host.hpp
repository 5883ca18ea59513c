#pragma once
// The application's `RemoteHost`: the remote window's messages, the alert
// toast, the presence check, this computer's name and the sealed keys.
#include <memory>
#include <string>

#include "app/remote/state.hpp"
#include "core/common/environment.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::platform {
class DataProtection;
class ToastService;
class UserPresence;
}  // namespace tallyhand::platform

namespace tallyhand::app::remote {

// The label that seals the stored keys; never changes once keys are stored.
inline constexpr std::string_view kRemoteKeyLabel = "tallyhand remote pc keys!";  // 25 bytes

// `COMPUTERNAME` when it is set and not blank (unchanged), else this
// machine's host name, else "Computer".
std::string computer_name_from(const Environment& env, const std::string& host_name);
// The operating system's name for this computer; empty when it has none.
std::string this_host_name();

// The link's timings on this machine: the product's, except that
// `TALLYHAND_REMOTE_SILENCE_MS` (decimal digits, 1000 to 70000) shortens the
// no-answer limit for tests, with the keep-alive ping kept at 3/7 of it (30 s
// to 70 s). Any other value is ignored.
RemoteTimings remote_timings_from(const Environment& env);

// True when `text` holds the exact bytes "t":"link".
bool is_link_message(std::string_view text);

struct AppRemoteHostParts {
    std::shared_ptr<platform::DataProtection> protection;
    std::shared_ptr<platform::UserPresence> presence;
    std::shared_ptr<platform::ToastService> toasts;
    std::string computer_name = "Computer";
    // Where the toasts' icon is kept.
    std::filesystem::path data_dir;
    // TALLYHAND_FAKE_NOTIFIER=1: each toast is a line of the data folder's
    // notifier-calls.jsonl instead, as every other toast of the program.
    bool record_only = false;
};

class AppRemoteHost final : public RemoteHost {
public:
    AppRemoteHost(platform::AppHandle app, AppRemoteHostParts parts);
    void emit_remote_message(const std::string& text) override;
    void remote_alert_toast(const std::string& pc, const json::Value& alert) override;
    Result<void> verify_user_presence(const std::string& prompt) override;
    bool presence_available() override;
    std::string computer_name() override { return parts_.computer_name; }
    std::optional<Bytes> dpapi_protect(std::span<const std::uint8_t> plain) override;
    std::optional<Bytes> dpapi_unprotect(std::span<const std::uint8_t> blob) override;

private:
    platform::AppHandle app_;
    AppRemoteHostParts parts_;
};

// Set-up's `start_remote_client` for this machine: the host from the
// shell and this machine's facilities, then `open_remote_link`, registered
// with the shell (a second registration is dropped).
void start_remote_client(const platform::AppHandle& app, const std::filesystem::path& data_dir);

// The registered link, or "Remote mode isn't available.".
Result<std::shared_ptr<RemoteLink>> remote_link_handle(const platform::AppHandle& app);

}  // namespace tallyhand::app::remote
