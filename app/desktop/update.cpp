/*
 * Looks for a newer release, keeps the offer in one locked state, and on request downloads and
 * starts the installer. A check parses the feed, vets link, size and hash, and stores the offer;
 * update_install copies that offer to install_steps, which downloads it, verifies the bytes,
 * writes the file and launches it. The state goes from "available" through "downloading" to
 * "installing", or to "failed" with an error. refresh() follows these changes once the lock is
 * released. A detached thread repeats the checks.
 */
#include "app/desktop/update.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/data/log_target.hpp"
#include "app/data/world.hpp"
#include "core/common/fs.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"
#include "platform/http.hpp"
#include "platform/shell/shell.hpp"
#include "platform/launch.hpp"
#include "platform/system.hpp"
#include "tallyhand/version.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFeedLimit = 10u * 1024 * 1024;
constexpr const char* kTooBig = "response too big for into_string";
// Why a copy without the installer's files does not update. Setup exists on
// Windows only; elsewhere the copy came from a package or a build.
#ifdef _WIN32
constexpr std::string_view kCannotUpdateItself = "this copy wasn't installed with Setup, so it can't update itself";
#else
constexpr std::string_view kCannotUpdateItself = "this copy can't update itself; update it the way you installed it";
#endif

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first, in lower case: byte 0xAF becomes "af", so the 32 bytes of a SHA-256
        // give 64 characters.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
           });
}

}  // namespace

// ---- Updater -------------------------------------------------------------------

Updater::Updater(UpdateDeps deps) : deps_(std::move(deps)) {}

// Call it without holding the state_ lock: a callback that reads update_view or snapshot takes the
// same lock.
void Updater::refresh() {
    if (deps_.refresh_ui) deps_.refresh_ui();
}

bool Updater::installed_with_setup() const {
    if (!deps_.system) return false;
    // The installer lays down every program file of the folder at once (the
    // front `tallyhand.exe` and this desktop program), so the folder is what
    // counts, not which of the two is running.
    auto exe = deps_.system->executable_path();
    if (!exe.ok() || !exe->has_parent_path()) return false;
    std::error_code ec;
    return fs::is_regular_file(exe->parent_path() / "uninstall.exe", ec);
}

// Replaces the three fields in one go, so a reader can't pair a new state with an old error;
// passing nullopt clears an earlier message.
void Updater::set_update_state(std::string_view state, std::uint8_t progress, std::optional<std::string> error) {
    auto s = state_.lock();
    s->state = state;
    s->progress = progress;
    s->error = std::move(error);
}

std::optional<UpdateStatus> Updater::update_view() {
    auto s = state_.lock();
    if (!s->info) return std::nullopt;
    return UpdateStatus{s->info->version, s->info->notes, s->info->size, std::string(s->state), s->progress, s->error};
}

UpdateState Updater::snapshot() { return *state_.lock(); }

Result<std::optional<std::string>> Updater::check_for_update() {
    if (!installed_with_setup()) return err(std::string(kCannotUpdateItself));
    {
        // A running install is left alone: no feed is fetched, and the version already on offer is
        // returned, so the caller still learns of an update.
        auto s = state_.lock();
        if (s->state == "downloading" || s->state == "installing") {
            return s->info ? std::optional<std::string>(s->info->version) : std::nullopt;
        }
    }
    const auto& feed_override = deps_.feed_override;
    const std::string feed = feed_override.value_or(deps_.default_feed);

    if (!deps_.http) return err("there is no way to fetch the update feed");
    platform::HttpLimits limits;
    limits.max_body = kFeedLimit;
    limits.timeout = std::chrono::seconds(30);
    // Plain HTTP is accepted only with an overridden feed; install_steps applies the same rule to
    // the installer.
    limits.allow_plain_http = feed_override.has_value();
    auto fetched = deps_.http->get(feed, limits);
    if (!fetched) return err(fetched.error());
    if (fetched->over_limit) return err(kTooBig);

    auto doc = json::parse(feed_text(fetched->bytes));
    if (!doc.ok()) return err(doc.error());
    UpdateInfo info = update_info_from_json(*doc);
    if (!is_allowed_update_link(info.url, deps_.site, feed_override.has_value())) {
        return err("the update link is not on the download site");
    }
    // Checked before anything is offered, because install_steps relies on both values: the size
    // sets the download limit and the hash decides whether the file is run.
    if (!is_hex64(info.sha256) || info.size == 0) return err("the update has no valid size or SHA-256");

    std::optional<UpdateInfo> offer;
    if (is_newer_version(info.version, kVersion)) offer = info;
    {
        auto s = state_.lock();
        // Finding the same version again renews only its details, so a "failed" state and its
        // message survive a repeated check. A different version starts over at "available". When
        // the offer has gone, info becomes empty and update_view returns nothing.
        if (s->info && offer && s->info->version == offer->version) {
            s->info = offer;
        } else if (s->info || offer) {
            s->state = "available";
            s->progress = 0;
            s->error.reset();
            s->info = offer;
        }
    }
    if (offer) {
        log::info(kUpdateLog, "update available (R-71)", {{"version", offer->version}});
    } else {
        log::info(kUpdateLog, "up to date (R-71)", {{"version", kVersion}});
    }
    refresh();
    // An empty optional inside a successful result means up to date, as distinct from a check that
    // failed.
    if (!offer) return std::optional<std::string>{};
    return std::optional<std::string>(offer->version);
}

Result<void> Updater::update_install() {
    UpdateInfo info;
    {
        // One critical section: two installs started together must not both
        // see "not in progress" and both download.
        auto s = state_.lock();
        if (!s->info) return err("no update to install");
        // A second request during an install counts as success and leaves the first one to finish.
        if (s->state == "downloading" || s->state == "installing") return {};
        info = *s->info;
        s->state = "downloading";
        s->progress = 0;
        s->error.reset();
    }
    refresh();
    auto r = install_steps(info);
    if (r.ok()) return {};
    log::warn(kUpdateLog, "update failed (R-71)", {{"error", r.error()}});
    set_update_state("failed", 0, r.error());
    refresh();
    return r;
}

Result<void> Updater::install_steps(const UpdateInfo& info) {
    // The version becomes part of a file name; anything beyond a plain version
    // could point the file elsewhere.
    auto name = installer_file_name(info.version);
    if (!name) return err("the offered version can't be used as an installer file name");

    const fs::path dir = deps_.download_dir ? deps_.download_dir() : fs::path();
    if (dir.empty()) return err("there is no folder to download the update into");
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    // Owner-only access is set before the installer is written into the folder; a failure to
    // create the folder or set its permissions ends the install here.
    if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return err(ec.message());

    if (!deps_.http) return err("there is no way to download the update");
    platform::HttpLimits limits;
    // size + 1 tells a longer body apart; the buffer grows as data arrives
    // beyond a bounded first reservation.
    limits.max_body = info.size == UINT64_MAX ? SIZE_MAX : static_cast<std::size_t>(info.size + 1);
    // The size is only what the feed claims, so the memory reserved up front is capped at
    // kMaxReserve.
    limits.reserve = static_cast<std::size_t>(std::min<std::uint64_t>(info.size, kMaxReserve));
    limits.allow_plain_http = deps_.feed_override.has_value();
    DownloadProgress progress(info.size);
    limits.on_progress = [&](std::uint64_t received) {
        if (auto pct = progress.on_received(received)) {
            set_update_state("downloading", *pct, std::nullopt);
            refresh();
        }
    };
    auto fetched = deps_.http->get(info.url, limits);
    if (!fetched) return err(fetched.error());
    const std::string& body = fetched->bytes;

    // Catches a short body as well as one that ran past the offer: for a size of 1000, both 999
    // and 1001 bytes fail here.
    if (body.size() != info.size) {
        return err("the download has the wrong size (" + std::to_string(body.size()) + " bytes, expected " +
                   std::to_string(info.size) + ")");
    }
    // Hashes the bytes in memory before they are written, so a mismatch leaves no installer file
    // behind.
    if (sha256_hex(body) != info.sha256) return err("the download doesn't match its SHA-256");

    const fs::path file = dir / *name;
    if (auto w = disk::write_atomic(file, body); !w) return err(w.error().message());
    // Written owner-only; the owner must also be able to start it.
    fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add, ec);

    log::info(kUpdateLog, "update checked; running the installer (R-71)", {{"version", info.version}});
    // Announced before the launch, as the program exits shortly after it; if the start fails,
    // update_install replaces this with "failed".
    set_update_state("installing", 100, std::nullopt);
    refresh();

    if (!deps_.launcher) return err("could not start the installer: no way to start programs");
    platform::LaunchRequest job;
    job.program = file.string();
    job.args = {"/S", "/UPDATE", "/R"};
    if (auto started = deps_.launcher->spawn_detached(job); !started) {
        return err("could not start the installer: " + started.error());
    }
    if (deps_.sleep) deps_.sleep(std::chrono::milliseconds(300));
    // Reached only after a successful start, so a failed one leaves the program running to show
    // the error.
    if (deps_.exit_app) deps_.exit_app(0);
    return {};
}

// `wait` returns false to end the loop. The first check comes after 60 seconds, or 5 with an
// overridden feed, and later ones 21600 seconds (six hours) after the last finished. A failed
// check is logged and the schedule goes on.
void Updater::run_checks(const std::function<bool(std::chrono::seconds)>& wait) {
    if (!wait(std::chrono::seconds(deps_.feed_override ? 5 : 60))) return;
    for (;;) {
        if (auto r = check_for_update(); !r)
            log::warn(kUpdateLog, "update check failed (R-71)", {{"error", r.error()}});
        if (!wait(std::chrono::seconds(21600))) return;
    }
}

// ---- this machine's updater --------------------------------------------------------

UpdateDeps default_update_deps(const World& world) {
    UpdateDeps d;
    d.system = &platform::system_info();
    d.launcher = &platform::launcher();
    d.http = platform::make_http_client("Tallyhand/" + std::string(kVersion));
    d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    // Inside the user's private temporary folder: a shared temporary path
    // would let another user plant or swap the installer.
    d.download_dir = [temp = world.temp] { return temp->path() / "tallyhand-update"; };
    d.site = std::string(kDownloadSite);
    d.default_feed = d.site + "latest.json";
    d.feed_override = update_feed_override(world.env);
    return d;
}

std::shared_ptr<Updater> running_updater(const platform::AppHandle& app) { return app.state<Updater>(); }

bool start_update_thread(const std::shared_ptr<Updater>& updater) {
    if (!updater || !updater->installed_with_setup()) return false;
    // The thread holds its own shared_ptr, so the updater stays alive for it. The wait given here
    // returns true each time, so the loop runs until the process ends; that is why the thread is
    // detached, not joined.
    auto t = spawn_named("tallyhand-update", [updater] {
        updater->run_checks([](std::chrono::seconds s) {
            std::this_thread::sleep_for(s);
            return true;
        });
    });
    if (!t) {
        log::warn(kUpdateLog, "failed to start the update checks", {{"error", t.error()}});
        return false;
    }
    t->detach();
    return true;
}

}  // namespace tallyhand::app
