/*
 * Gives a test a working application context in which fakes stand in for the terminal, processes
 * and toasts. The constructor builds the context on a temporary folder and hangs a terminal
 * services object on it that points back at the rig's clocks and pause counter. A test then fills
 * the session store through the context or the helpers, calls the code under test, and reads the
 * outcome from the store, the marks, the fakes or the counters. The services keep raw pointers
 * into the rig, so the rig has to outlive whatever uses them.
 */
#pragma once
// A shared context with terminal services around a terminal host and a
// process table (the recording fakes unless a test brings real ones), manual
// clocks, recorded pauses, and a count of UI-state publications.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/ctx_support.hpp"
#include "app/state/session_marks.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/terminal/services.hpp"
#include "core/common/clock.hpp"
#include "platform/fake/fake_process.hpp"
#include "platform/fake/fake_terminal.hpp"
#include "platform/fake/fake_toast.hpp"
#include "platform/shell/shell.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::test {

struct TerminalRig {
    explicit TerminalRig(Environment env = {}, std::shared_ptr<platform::TerminalHost> real_host = nullptr,
                         std::shared_ptr<platform::ProcessControl> real_processes = nullptr)
        : shell(platform::ShellBuilder(platform::AppContext{}).serve_pages(false).build().value()) {
        ctx = std::make_shared<app::SharedCtx>(shell.handle(), dir.path(),
                                               std::make_shared<platform::fake::FakeToasts>(), std::nullopt);
        app::give_table_owners(*ctx);
        auto t = std::make_shared<app::TerminalServices>();
        // A host passed in replaces the fake for the services, while the rig's own `host` member
        // still exists but is no longer wired to them.
        t->host = real_host ? real_host : std::static_pointer_cast<platform::TerminalHost>(host);
        t->processes = real_processes ? real_processes : std::static_pointer_cast<platform::ProcessControl>(processes);
        t->env = std::move(env);
        t->steady = &steady;
        t->wall = &wall;
        // Adds up the requested milliseconds and returns at once, so code that pauses runs without
        // delay.
        t->sleep = [this](std::chrono::milliseconds d) { slept += d.count(); };
        ctx->terminal = t;
    }

    // A live session with a Claude Code process and one title.
    void add_session(const std::string& id, std::uint32_t pid, const std::string& title,
                     std::optional<std::string> cwd = std::nullopt) {
        ctx->store.with([&](core::SessionStore& store) {
            core::TrackedSession row;
            row.session_id = id;
            row.title = title;
            row.claude_pid = pid;
            row.cwd = std::move(cwd);
            // Assignment by key: adding an id a second time replaces the whole earlier row.
            store.sessions[id] = row;
        });
    }
    bool tracked(const std::string& id) {
        return ctx->store.see([&](const core::SessionStore& store) { return store.sessions.count(id) > 0; });
    }
    // A copy of the closed list.
    std::vector<core::ClosedSession> closed() {
        return ctx->store.see([](const core::SessionStore& store) { return store.closed; });
    }
    app::SessionMarks marks() { return ctx->marks->snapshot(); }
    std::function<void()> publisher() {
        return [this] { ++published; };
    }

    platform::Shell shell;
    TempDir dir;
    std::shared_ptr<platform::fake::FakeTerminalHost> host = std::make_shared<platform::fake::FakeTerminalHost>();
    std::shared_ptr<platform::fake::FakeProcessControl> processes =
        std::make_shared<platform::fake::FakeProcessControl>();
    ManualClock steady{5'000'000};
    ManualClock wall{1'700'000'000'000};
    std::atomic<long long> slept{0};
    std::atomic<int> published{0};
    // Declared last so that it is destroyed first: the services reached through it point at the
    // clocks and counters above.
    std::shared_ptr<app::SharedCtx> ctx;
};

}  // namespace tallyhand::test
