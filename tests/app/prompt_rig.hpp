#pragma once
// A shared context on the window-model shell with an in-memory disk, manual
// clocks, a scripted terminal-in-front answer, and services that record what
// the prompt roads asked of the application.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "tests/app/ctx_support.hpp"
#include "app/asks/prompts.hpp"
#include "core/common/log.hpp"
#include "core/reports.hpp"
#include "platform/fake/fake_folder_watch.hpp"
#include "platform/fake/fake_toast.hpp"
#include "tests/app/window_fixture.hpp"
#include "tests/support/memory_disk.hpp"

namespace tallyhand::test {

class ScriptedFront final : public app::TerminalFront {
public:
    std::vector<std::uint32_t> chain;
    std::atomic<int> samples{0};
    const ManualClock* mono = nullptr;
    std::vector<std::uint32_t> sample_foreground_chain(app::SharedCtx& ctx, std::chrono::milliseconds) override {
        ++samples;
        ctx.terminal_tables->store_foreground(app::ForegroundSample{chain, mono ? mono->now_ms() : 0});
        return chain;
    }
};

struct PromptRig {
    // `data_folder`: the data folder the context names (the in-memory disk's
    // "/data", or a real folder for a test that swaps in the real disk).
    explicit PromptRig(std::filesystem::path data_folder = "/data") : data(std::move(data_folder)) {
        ctx = std::make_shared<app::SharedCtx>(shell.app, data, toasts, std::nullopt);
        app::give_table_owners(*ctx);
        mono.set(5'000'000);
        front->mono = &mono;
        s.disk = disk;
        s.watcher = watcher;
        s.clock = &clock;
        s.monotonic = &mono;
        s.push_ui_state = [this] { ++pushes; };
        s.surface = [this](app::SurfaceTask t) {
            std::lock_guard lk(mu);
            surfaced.push_back(t);
        };
        s.popup_in_view = [this] { return popup_in_view; };
        s.show_in_popup = [this](const std::string& name, const std::string& message) {
            std::lock_guard lk(mu);
            if (popup_takes_notices) popup_notices.emplace_back(name, message);
            return popup_takes_notices;
        };
        s.ask_in_view = [this] { return ask_in_view.load(); };
        s.load_settings = [this] { return settings; };
        // Jobs for the worker pool run at once, so their effects can be read
        // right after the call.
        s.spawn_blocking = [](std::function<void()> job) { job(); };
        s.front = front;
        hooks_wait(Hooks::silent);
    }

    // A session row with a folder and, optionally, its process id.
    void add_session(const std::string& id, const std::string& cwd, std::optional<std::uint32_t> pid = std::nullopt,
                     std::uint64_t last_event_ms = 0) {
        ctx->store.with([&](core::SessionStore& store) {
            auto row = core::new_tracked_session(id, clock.now_ms());
            row.cwd = cwd;
            row.claude_pid = pid;
            row.raw_status = core::Status::Idle;
            row.status = core::Status::Idle;
            row.last_event_ms = last_event_ms;
            store.sessions.emplace(id, std::move(row));
        });
    }
    core::TrackedSession row(const std::string& id) {
        return ctx->store.see([&](const core::SessionStore& store) { return store.sessions.at(id); });
    }

    // Stands in for the hooks that wait for decisions, at each pause of an
    // answer that waits for its hook (which moves `mono` on by the pause):
    // `takes` reads every decision whose request is still there, as a hook
    // does (its text kept in `taken`), and removes it (the request goes as
    // the hook ends, a moment later: a test removes it when it matters);
    // `ends` removes the requests only (the hooks ended without reading);
    // `silent` does nothing, as by default.
    enum class Hooks { takes, ends, silent };
    void hooks_wait(Hooks how) {
        s.sleep = [this, how](std::chrono::milliseconds d) {
            mono.advance(static_cast<std::uint64_t>(d.count()));
            ++pauses;
            if (how == Hooks::silent) return;
            auto listed = disk->list(data / "perm-answers");
            if (!listed) return;
            for (const auto& e : *listed) {
                const auto request = data / "perms" / e.name;
                if (!disk->exists(request)) continue;
                if (how == Hooks::takes) {
                    taken[std::filesystem::path(e.name).stem().string()] =
                        disk->contents(data / "perm-answers" / e.name).value_or("");
                    (void)disk->remove(data / "perm-answers" / e.name);
                } else {
                    (void)disk->remove(request);
                }
            }
        };
    }
    std::map<std::string, std::string> taken;  // perm id -> the decision its hook read
    int pauses = 0;

    std::vector<std::shared_ptr<app::PendingPerm>> perms() { return ctx->prompts->snapshot_perms(); }
    std::vector<std::shared_ptr<app::PendingAsk>> asks() { return ctx->prompts->snapshot_asks(); }
    std::vector<app::SurfaceTask> surfaces() {
        std::lock_guard lk(mu);
        return surfaced;
    }
    // Toasts that reached the desktop's notification service.
    std::vector<platform::fake::FakeToasts::Call> shown() {
        std::vector<platform::fake::FakeToasts::Call> out;
        for (auto& c : toasts->calls())
            if (c.shown) out.push_back(c);
        return out;
    }

    WindowShell shell;
    std::filesystem::path data = "/data";
    std::shared_ptr<platform::fake::FakeToasts> toasts = std::make_shared<platform::fake::FakeToasts>();
    std::shared_ptr<MemoryDisk> disk = std::make_shared<MemoryDisk>(&clock);
    std::shared_ptr<platform::fake::FakeFolderWatcher> watcher = std::make_shared<platform::fake::FakeFolderWatcher>();
    std::shared_ptr<ScriptedFront> front = std::make_shared<ScriptedFront>();
    ManualClock clock{1'760'000'000'000};
    ManualClock mono;
    std::shared_ptr<app::SharedCtx> ctx;
    app::PromptServices s;
    std::atomic<int> pushes{0};
    std::mutex mu;
    std::vector<app::SurfaceTask> surfaced;
    app::Settings settings;
    bool popup_in_view = false;
    // Notifications the popup's pages were given: (who, what).
    bool popup_takes_notices = true;
    std::vector<std::pair<std::string, std::string>> popup_notices;
    std::atomic<bool> ask_in_view{true};
    app::AppState app_state;
};

}  // namespace tallyhand::test
