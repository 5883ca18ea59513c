#pragma once
// Update check and installer.
//
// A copy installed by Setup ("uninstall.exe" beside the program) reads the
// download site's `latest.json` shortly after start, every six hours and when
// the UI asks. The offer lives in the application's `Updater` (one object,
// built in set-up and registered with the shell); the UI shows
// it through `update_view`, and `update_install` downloads the offered
// installer, proves its size and SHA-256, starts it with "/S /UPDATE /R" and
// asks the shell to end the program.
//
// Everything the routines need from outside (where the program is, how to
// start a program, fetch a URL, the UI refresh, the exit request, sleeping,
// the download folder) comes in through `UpdateDeps`, so tests run them
// against a recording HTTP client and launcher.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/update_feed.hpp"
#include "core/common/result.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::platform {
class AppHandle;
class HttpClient;
class Launcher;
class SystemInfo;
}  // namespace tallyhand::platform

namespace tallyhand::app {

struct World;

// The maker's download site: the default feed is `latest.json` under it and
// installer links must be on it (same scheme, host and port).
inline constexpr std::string_view kDownloadSite = "https://download.mossfield.com/tallyhand/";
// Largest buffer reserved up front from the size a feed announces.
inline constexpr std::uint64_t kMaxReserve = 1ull << 30;

struct UpdateState {
    std::optional<UpdateInfo> info;
    std::string_view state = "available";  // "available", "downloading", "installing", "failed"
    std::uint8_t progress = 0;
    std::optional<std::string> error;
};

// What the UI sees of the update state.
struct UpdateStatus {
    std::string version;
    std::string notes;
    std::uint64_t size = 0;
    std::string state;
    std::uint8_t progress = 0;
    std::optional<std::string> error;
    bool operator==(const UpdateStatus&) const = default;
};

struct UpdateDeps {
    const platform::SystemInfo* system = nullptr;  // where the running program is
    platform::Launcher* launcher = nullptr;        // starts the installer
    std::shared_ptr<platform::HttpClient> http;    // fetches the feed and the installer
    std::function<void()> refresh_ui;              // push_ui_state_if_ready
    std::function<void(int)> exit_app;             // the shell's exit request
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::filesystem::path()> download_dir;
    std::string default_feed;  // `latest.json` under the site
    std::string site;          // the download site, ending in "/"
    // TALLYHAND_UPDATE_FEED as accepted at the entry (`update_feed_override`).
    std::optional<std::string> feed_override;
};

// This machine's dependencies: the running executable, the platform launcher
// and HTTP client, a private per-user download folder, the real clock, the
// feed override of the environment read at the entry. `refresh_ui` and
// `exit_app` are set-up's to give.
UpdateDeps default_update_deps(const World& world);

class Updater {
public:
    explicit Updater(UpdateDeps deps);

    bool installed_with_setup() const;
    // Newer version text, none when up to date, or an error sentence.
    Result<std::optional<std::string>> check_for_update();
    void set_update_state(std::string_view state, std::uint8_t progress, std::optional<std::string> error);
    std::optional<UpdateStatus> update_view();
    // Success (the program is ending, or another installation runs) or an error.
    Result<void> update_install();

    // The periodic checks: first after 5 s with a loopback feed or 60 s
    // otherwise, then every 21,600 s. `wait` sleeps and returns false to end
    // the loop (the application's never does).
    void run_checks(const std::function<bool(std::chrono::seconds)>& wait);

    // Copy of the whole state, for tests and the UI.
    UpdateState snapshot();

private:
    Result<void> install_steps(const UpdateInfo& info);
    void refresh();

    UpdateDeps deps_;
    Mutex<UpdateState> state_{"update state", LockId::update_state};
};

// The application's updater: set-up builds it and registers it with the
// shell. None before that (or in a shell that has none).
std::shared_ptr<Updater> running_updater(const platform::AppHandle& app);

// Starts `tallyhand-update` when this copy was installed with Setup. Returns
// whether the thread runs; a failed start is logged.
bool start_update_thread(const std::shared_ptr<Updater>& updater);

}  // namespace tallyhand::app
