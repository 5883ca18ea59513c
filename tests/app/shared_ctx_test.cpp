/*
 * Checks two ways shared state can be unavailable: asked for before set-up has registered it, and
 * left behind by a lock holder that threw. The first test links the host without running the rig,
 * then adds only the state cache by hand. The second runs set-up in full, throws inside each lock,
 * and reads which lock the PoisonedError from the next access names.
 */
#include <gtest/gtest.h>

#include "app/start/setup.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/state/ui_state.hpp"
#include "app/terminal/terminal_tables.hpp"
#include "app/start/shell_main.hpp"
#include "platform/shell/invoke.hpp"
#include "tests/app/setup_support.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::LogCapture;
using tallyhand::test::TempDir;

// Before set-up registers the shared context, commands that need it answer
// that the program is still starting, while `get_state` answers from the cache.
TEST(SharedContext, BeforeSetupCommandsSayStillStartingUp) {
    tallyhand::test::SetupRig rig;
    auto host = link_host(rig.shell.app, rig.services, rig.os);
    auto jump = host.jump_to_session("abc");
    ASSERT_FALSE(jump);
    EXPECT_EQ(jump.error(), "Tallyhand is still starting up");
    EXPECT_EQ(host.run_session_action("wake", "abc").error(), "Tallyhand is still starting up");

    rig.shell.app.manage(std::make_shared<AppState>());
    std::optional<std::string> answer;
    // A rejection is stored with a leading "!", so it can never compare equal to the expected
    // state text.
    platform::InvokeCall call{"get_state", json::Value::object(), "popup",
                              platform::Responder([&](bool ok, std::string text) { answer = (ok ? "" : "!") + text; })};
    ASSERT_TRUE(ui_invoke_handler(rig.shell.app, call));
    // Nothing waits here: the handler must have answered by the time it returns.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, *initial_ui_state().text);
    EXPECT_NE(answer->find("\"hooksInstalled\":false"), std::string::npos);
}

TEST(SharedContext, PoisonedLocksNameThemselves) {
    tallyhand::test::SetupRig rig;
    ASSERT_TRUE(rig.run());
    auto ctx = shared_ctx(rig.shell.app);
    ASSERT_TRUE(ctx);
    auto poison = [](auto& mutex) {
        try {
            // The guard must still be alive at the throw, because unwinding through it is what
            // poisons the mutex.
            auto g = mutex.lock();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    };
    try {
        ctx->store.with([](core::SessionStore&) -> int { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
    try {
        ctx->terminal_tables->with_tab_held("abc", [](auto) -> int { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
    // Even a read-only look must throw once a writer has failed; the fallback text turns a missing
    // throw into a readable mismatch.
    auto message = [&]() -> std::string {
        try {
            ctx->store.see([](const core::SessionStore&) {});
        } catch (const PoisonedError& e) {
            return e.what();
        }
        return "not poisoned";
    };
    EXPECT_EQ(message(), "store poisoned");
    try {
        (void)ctx->terminal_tables->tab_ids();
        // Without this, a call that throws nothing would pass unnoticed.
        ADD_FAILURE() << "no poison";
    } catch (const PoisonedError& e) {
        EXPECT_STREQ(e.what(), "tab_ids poisoned");
    }

    AppState cache;
    poison(cache.state);
    try {
        (void)get_ui_state(cache);
        ADD_FAILURE() << "no poison";
    } catch (const PoisonedError& e) {
        EXPECT_STREQ(e.what(), "state mutex poisoned");
    }
}
