#pragma once
// The phone link as the application wires it: set-up's service, the
// application's `PhoneHost`, and the phone commands of the web pages.
#include <functional>
#include <memory>

#include "app/shared/command_table.hpp"
#include "app/phone/link.hpp"

namespace tallyhand::app {
struct SharedCtx;
struct PromptServices;
struct HistoryEnv;
struct AppState;
struct PublishedState;
}  // namespace tallyhand::app

namespace tallyhand::app::phone {

using PushUiState = std::function<void(const platform::AppHandle&)>;

// What the application's host reaches besides the shared context; each
// member is this program's own in `running_phone_host_env`, a recording
// stand-in in tests.
struct PhoneHostEnv {
    // None until set-up registered the shared context.
    std::function<std::shared_ptr<SharedCtx>()> ctx;
    std::shared_ptr<disk::DiskInterface> disk;  // transcripts and answer files
    std::function<std::optional<std::filesystem::path>()> claude_dir;
    std::function<PromptServices()> prompts;
    std::function<std::shared_ptr<AppState>()> ui_cache;
    std::function<void(const PublishedState&)> emit_state;
    std::function<std::uint64_t()> now_ms;
    std::function<Result<void>(const std::string& session_id, std::string_view name)> rename;
    std::function<json::Value(SharedCtx&, const std::string& query)> search_history;
};

PhoneHostEnv running_phone_host_env(const platform::AppHandle& app);

// The transcript of a session: the path the session table knows when the
// file is there, else `projects/<any folder>/<id>.jsonl` below Claude Code's
// folder for an id of ASCII letters, digits and "-" only.
std::optional<std::filesystem::path> find_session_transcript(SharedCtx* ctx, const PhoneHostEnv& env,
                                                             const std::string& session_id);
// One action of a paired device through the bodies the pages use.
Result<void> perform_phone_command_in(const PhoneHostEnv& env, const PhoneCommand& cmd);

inline constexpr std::string_view kAskGone = "That question was already answered.";
inline constexpr std::string_view kPermGone = "That request was already answered (or timed out).";
inline constexpr std::string_view kNotRunning = "That session isn't running.";

// The application's services to the link. The refresh runs on a short-lived
// thread of its own, as the handshake asks whenever what the popup's phone
// settings show may have changed.
class AppPhoneHost final : public PhoneHost {
public:
    AppPhoneHost(platform::AppHandle app, PushUiState push, PhoneHostEnv env);
    std::optional<std::filesystem::path> transcript_for_session(const std::string& session_id) override;
    void refresh_phone_views() override;
    Result<void> perform_phone_command(const PhoneCommand& cmd) override;
    json::Value phone_search_history(const std::string& query) override;

private:
    std::shared_ptr<platform::AppHandle> app_;
    PushUiState push_;
    PhoneHostEnv env_;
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
struct UnpairArgs {
    std::string id;
    void read(commands::ArgReader& r);
};
// Forgets a paired device; its live connections are told "unpaired".
Result<commands::Reply> phone_unpair_command(const commands::Caller& c, const UnpairArgs& a);

}  // namespace tallyhand::app::phone
