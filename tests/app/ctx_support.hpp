/*
 * Gives a test a ready SharedCtx built on a shell that serves no pages, with fake toasts in place
 * of real ones.
 */
#pragma once
// A shared context on a window-less shell, for the services that only need
// its tables (the history index, the cost tally).
#include <filesystem>
#include <memory>
#include <optional>

#include "app/shared/cache_timer_tables.hpp"
#include "app/history/history_table.hpp"
#include "app/history/session_tallies.hpp"
#include "app/history/week_figures.hpp"
#include "app/history/transcript_reads.hpp"
#include "app/shared/pending_prompts.hpp"
#include "app/shared/session_groupings.hpp"
#include "app/engine/title_checks.hpp"
#include "app/history/shelves.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/start/table_owners.hpp"
#include "app/state/session_marks.hpp"
#include "app/terminal/terminal_tables.hpp"
#include "platform/fake/fake_toast.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::test {

struct CtxRig {
    // The default folder is only a path handed to the context; nothing in this constructor creates
    // it.
    explicit CtxRig(std::filesystem::path data_dir = "/data")
        : shell(platform::ShellBuilder(platform::AppContext{}).serve_pages(false).build().value()),
          ctx(std::make_shared<app::SharedCtx>(shell.handle(), std::move(data_dir),
                                               std::make_shared<platform::fake::FakeToasts>(), std::nullopt)) {
        app::give_table_owners(*ctx);
    }

    // Must stay declared before ctx: members are initialised in this order and ctx's initialiser
    // calls shell.handle(). Destruction runs the other way, so the rig drops its ctx reference
    // before the shell goes.
    platform::Shell shell;
    std::shared_ptr<app::SharedCtx> ctx;
};

}  // namespace tallyhand::test
