// A running instance for the second-launch tests. The desktop shell is not on
// this machine's build yet, so this program stands in for it with the real
// pieces: it resolves the data folder, logs to it, claims the single instance,
// and routes every later start through the real link handlers. Its UI thread
// is a task queue on the main thread; window and jump requests are logged with
// "probe" lines the tests look for.
//
// It writes "probe-ready" in the data folder once it is the running instance
// and ends when "probe-stop" appears there (or after two minutes).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/links.hpp"
#include "app/logging.hpp"
#include "app/data_dir.hpp"
#include "app/settings.hpp"
#include "core/common/fs.hpp"
#include "core/common/log.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tallyhand_lib";

struct MainQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;

    bool post(std::function<void()> t) {
        {
            std::lock_guard lk(mu);
            tasks.push_back(std::move(t));
        }
        cv.notify_one();
        return true;
    }
    void run_for(std::chrono::milliseconds d) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, d, [&] { return !tasks.empty(); });
        while (!tasks.empty()) {
            auto t = std::move(tasks.front());
            tasks.pop_front();
            lk.unlock();
            t();
            lk.lock();
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const fs::path dir = data_dir();
    auto guard = init_logging(dir);
    log::info(kTarget, "probe starting");

    auto router = std::make_shared<HandoverRouter>();
    auto instance = make_single_instance(dir);
    if (claim_instance(*instance, args, router) == LaunchRole::handed_over) return 0;

    MainQueue main_queue;
    LinkHost host;
    host.post_to_main = [&](std::function<void()> t) { return main_queue.post(std::move(t)); };
    host.show_popup = [] {
        log::info(kTarget, "probe popup shown");
        return Result<void>{};
    };
    host.show_ask_window = [] {
        log::info(kTarget, "probe ask window shown");
        return Result<void>{};
    };
    host.jump_to_session = [](const std::string& id) {
        log::info(kTarget, "probe jump", {{"session", id}});
        return Result<void>{};
    };
    host.run_session_action = [](const std::string& action, const std::string& id) {
        log::info(kTarget, "probe action", {{"session", id}, {"action", action}});
        return Result<void>{};
    };
    router->attach(host);
    if (auto r = disk::write_atomic(dir / "probe-ready", "1"); !r) return 2;

    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::error_code ec;
    while (!fs::exists(dir / "probe-stop", ec) && std::chrono::steady_clock::now() < until) {
        main_queue.run_for(std::chrono::milliseconds(20));
    }
    log::info(kTarget, "probe stopping");
    return 0;
}
