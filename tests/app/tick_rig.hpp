#pragma once
// A shared context for the maintenance tick and the watch threads: an
// in-memory disk, one manual clock for the table and the tick, a scripted
// process table, registry entries the test sets and a boot clock.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/maintenance.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/engine.hpp"
#include "platform/fake/fake_process.hpp"
#include "tests/app/ctx_support.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::test {

struct TickRig {
    static constexpr std::uint64_t kNow = 1'800'000'000'000;
    static constexpr std::uint64_t kUptime = 3'600'000;  // the machine started an hour before kNow

    CtxRig base{"/data"};
    std::shared_ptr<app::SharedCtx> ctx = base.ctx;
    std::shared_ptr<MemoryDisk> disk = std::make_shared<MemoryDisk>();
    ManualClock clock{kNow};
    ManualClock steady{1'000'000};
    std::shared_ptr<platform::fake::FakeProcessControl> processes =
        std::make_shared<platform::fake::FakeProcessControl>();
    std::vector<core::RegistryEntry> registry;
    std::uint64_t uptime_base = kUptime;
    std::atomic<int> pushes{0};
    std::vector<std::pair<app::ToastRequest, bool>> toasts;
    std::vector<std::pair<std::uint32_t, std::string>> typed;
    std::vector<std::string> threads;
    app::Settings settings;

    TickRig() {
        ctx->disk = disk;
        ctx->store.with([&](core::SessionStore& store) { store.clock = std::make_unique<ClockRef>(clock); });
        app::give_table_owners(*ctx, &clock);
        disk->add_dir("/data");
    }

    app::TickServices services() {
        app::TickServices s;
        s.wall = &clock;
        s.steady = &steady;
        // Uptime follows the wall clock, as on a machine that does not reboot.
        s.uptime_ms = [this] { return uptime_base + (clock.now_ms() - kNow); };
        s.processes = processes;
        s.claude_dir = std::filesystem::path("/claude");
        s.registry_dir = std::filesystem::path("/claude/sessions");
        s.load_registry = [this](const std::filesystem::path&) { return registry; };
        s.settings = [this] { return settings; };
        s.push_ui_state = [this] { ++pushes; };
        s.popup_in_view = [] { return false; };
        s.notify = [this](const app::ToastRequest& r, bool suppress) { toasts.emplace_back(r, suppress); };
        s.type_into_session = [this](std::uint32_t pid, const std::string& text) -> Result<void> {
            typed.emplace_back(pid, text);
            return {};
        };
        s.start_thread = [this](std::string name, std::function<void()> body) -> Result<void> {
            threads.push_back(name);
            body();  // run inline: the tests read what it did at once
            return {};
        };
        return s;
    }

    void add_row(const std::string& id, std::optional<std::uint32_t> pid = std::nullopt,
                 std::string title = "A title") {
        ctx->store.with([&](core::SessionStore& store) {
            core::TrackedSession row = core::new_tracked_session(id, clock.now_ms());
            row.title = std::move(title);
            row.claude_pid = pid;
            row.status_since_ms = clock.now_ms();
            row.last_event_ms = clock.now_ms();
            store.sessions[id] = row;
        });
    }
    // A copy of the row, or none when it left the table.
    std::optional<core::TrackedSession> row(const std::string& id) {
        return ctx->store.see([&](const core::SessionStore& store) -> std::optional<core::TrackedSession> {
            auto it = store.sessions.find(id);
            if (it == store.sessions.end()) return std::nullopt;
            return it->second;
        });
    }
    // A copy of the closed list.
    std::vector<core::ClosedSession> closed() {
        return ctx->store.see([](const core::SessionStore& store) { return store.closed; });
    }
    template <class F>
    void edit(const std::string& id, F f) {
        ctx->store.with([&](core::SessionStore& store) { f(store.sessions.at(id)); });
    }
    void process(std::uint32_t pid, std::string name) { processes->table.push_back({std::move(name), pid, 1, 0}); }
    // A process with its start time (0: the listing does not say).
    void process_started(std::uint32_t pid, std::string name, std::uint64_t started) {
        platform::ProcessEntry e{std::move(name), pid, 1, 0};
        e.created_at = started;
        processes->table.push_back(std::move(e));
    }
    // A process as this machine lists it: the executable's file name, the
    // kernel's task name and the executable's path.
    void process(std::uint32_t pid, std::string name, std::string comm, std::string exe) {
        platform::ProcessEntry e{std::move(name), pid, 1, 0};
        e.comm = std::move(comm);
        e.exe = std::move(exe);
        processes->table.push_back(std::move(e));
    }
};

}  // namespace tallyhand::test
