#pragma once
// Update check and installer.
//
// A copy installed by Setup ("uninstall.exe" beside the program) reads the
// download site's `latest.json` shortly after start, every six hours and when
// the UI asks. The offer lives in one process-wide `UpdateState`; the UI shows
// it through `update_view`, and `update_install` downloads the offered
// installer, proves its size and SHA-256, starts it with "/S /UPDATE /R" and
// asks the shell to end the program.
//
// Everything the routines need from outside (where the program is, how to
// start a program, the UI refresh, the exit request, sleeping, the download
// folder) comes in through `UpdateDeps`, so tests run them against a loopback
// feed with a recording launcher.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::platform {
class Launcher;
class SystemInfo;
}  // namespace tallyhand::platform

namespace tallyhand::app {

// The maker's download site: the default feed is `latest.json` under it and
// installer links must be on it (same scheme, host and port).
inline constexpr std::string_view kDownloadSite = "https://download.mossfield.com/tallyhand/";
inline constexpr const char* kUpdateFeedEnv = "TALLYHAND_UPDATE_FEED";
inline constexpr std::string_view kLoopbackFeedPrefix = "http://127.0.0.1:";
// Largest buffer reserved up front from the size a feed announces.
inline constexpr std::uint64_t kMaxReserve = 1ull << 30;

struct UpdateInfo {
    std::string version;
    std::string url;
    std::string sha256;  // lower case
    std::string notes;
    std::uint64_t size = 0;
    bool operator==(const UpdateInfo&) const = default;
};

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
    std::function<void()> refresh_ui;              // push_ui_state_if_ready
    std::function<void(int)> exit_app;             // the shell's exit request
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::filesystem::path()> download_dir;
    std::string default_feed;                      // `latest.json` under the site
    std::string site;                              // the download site, ending in "/"
};

// This machine's dependencies: the running executable, the platform launcher,
// a private per-user download folder, the real clock. `refresh_ui` and
// `exit_app` do nothing until set-up provides them.
UpdateDeps default_update_deps();

// ---- pure pieces -----------------------------------------------------------

// "1.2.3-beta+7" -> [1, 2, 3]; pieces that do not read as numbers count as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
// True when `offered` is newer than `running` (padded to at least 3 numbers).
bool is_newer_version(std::string_view offered, std::string_view running);
// The entry of a feed document by the feed's typing rules (defaults for
// missing or mistyped keys, strings trimmed, sha256 lower-cased).
UpdateInfo update_info_from_feed(std::string_view body_text);
// The feed body as text: bytes that are not UTF-8 become U+FFFD and leading
// U+FEFF are dropped.
std::string feed_text(std::string_view body);
// Accepted value of TALLYHAND_UPDATE_FEED: an http URL whose host is exactly
// 127.0.0.1 with an explicit port and no user information.
std::optional<std::string> update_feed_override();
// Whether an installer link may be fetched: on the download site (scheme, host
// and port as parsed), or, with a loopback feed, http on 127.0.0.1. Links with
// user information are refused.
bool is_allowed_update_link(std::string_view url, std::string_view site, bool loopback_feed);
// The installer's file name for an offered version, or none when the version
// holds anything beyond 0-9A-Za-z.+- , is longer than 64 or holds "..".
std::optional<std::string> installer_file_name(std::string_view version);

// Download progress: percent of `size`, capped at 99, published in steps of at
// least 5 from the last published value (which starts at 0).
class DownloadProgress {
public:
    explicit DownloadProgress(std::uint64_t size) : size_(size) {}
    // After a chunk: the percent to publish, or none.
    std::optional<std::uint8_t> on_received(std::uint64_t total_received);

private:
    std::uint64_t size_;
    std::uint8_t last_ = 0;
};

// ---- the update state and its routines -------------------------------------

class Updater {
public:
    explicit Updater(UpdateDeps deps);

    bool installed_with_setup() const;
    // Newer version text, none when up to date, or an error sentence.
    Result<std::optional<std::string>> check_for_update();
    bool update_in_progress();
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
    Mutex<UpdateState> state_{"update state"};
};

// The process-wide updater used by the application.
Updater& updater();
// Gives the process-wide updater its UI refresh and exit request; set-up calls
// it once the shell exists.
void connect_updater(std::function<void()> refresh_ui, std::function<void(int)> exit_app);

// The Part's operations on the process-wide updater.
bool installed_with_setup();
Result<std::optional<std::string>> check_for_update();
bool update_in_progress();
void set_update_state(std::string_view state, std::uint8_t progress, std::optional<std::string> error);
std::optional<UpdateStatus> update_view();
Result<void> update_install();

// Starts `tallyhand-update` when this copy was installed with Setup. Returns
// whether the thread runs; a failed start is logged.
bool start_update_thread();

}  // namespace tallyhand::app
