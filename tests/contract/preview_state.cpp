// Plays a script of hook events, process listings, focus marks and page
// commands against the real session table, state builder and command table,
// on a clock the script sets, and prints what the pages would have been given.
// The page tests' preview model is held to this output (ui/test), so the
// preview cannot drift from the program it stands in for.
//
// Script (standard input, one JSON object):
//   {"settings": {...settings.json...},
//    "steps": [{"at": ms, <one of>}, ...]}
// where a step is one of
//   "event": {...}      a spool file's envelope, read as the engine reads one
//   "alive": [pid, ...] a liveness pass over a listing with these Claude Code processes
//   "marks": {"focused": id, "here": bool, "visited": {id: ms}}  what the focus watcher records
//   "push": true        a build the windows get (marks see the statuses it shows)
//   "state": true       the same, and its state is printed
//   "invoke": cmd, "args": {...}  a page command from the popup; its answer is printed
// Output: one JSON array, an element per "state" ({"state": ...}) and per
// "invoke" ({"invoke": cmd, "ok": bool, "value" | "error"}).
#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/app/ctx_support.hpp"
#include "app/commands/ui_commands.hpp"
#include "app/engine/maintenance.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/state/session_marks.hpp"
#include "app/state/ui_state.hpp"
#include "app/state/ui_state_push.hpp"
#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/fs.hpp"
#include "core/common/json.hpp"
#include "core/engine.hpp"
#include "core/events.hpp"
#include "platform/fake/fake_toast.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/shell/shell.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;

namespace {

struct Rig {
    ManualClock clock{0};
    // The settings are read from the real data folder, so the rig has one of its own.
    std::filesystem::path data_dir;
    std::shared_ptr<disk::DiskInterface> disk = std::make_shared<disk::RealDisk>();
    platform::Shell shell = platform::ShellBuilder(platform::AppContext{}).serve_pages(false).build().value();
    std::shared_ptr<app::AppState> cache = std::make_shared<app::AppState>();
    std::shared_ptr<app::SharedCtx> ctx;
    std::shared_ptr<app::UiStateBuilder> builder;

    explicit Rig(const json::Value& settings) {
        std::string folder = (std::filesystem::temp_directory_path() / "tallyhand-preview-XXXXXX").string();
        if (!::mkdtemp(folder.data())) throw std::runtime_error("could not make a data folder");
        data_dir = folder;
        if (!disk::write_atomic(data_dir / "settings.json", json::compact(settings)))
            throw std::runtime_error("could not write the settings");
        ctx = std::make_shared<app::SharedCtx>(app(), data_dir, std::make_shared<platform::fake::FakeToasts>(),
                                               std::nullopt);
        app::give_table_owners(*ctx);
        ctx->disk = disk;
        ctx->version = "0.1.0";
        ctx->store.with([&](core::SessionStore& store) { store.clock = std::make_unique<test::ClockRef>(clock); });
        app::give_table_owners(*ctx, &clock);
        app::UiStateEnv env;
        env.disk = disk;
        // No Claude Code folder: nothing of this machine's is read.
        env.claude_settings_path = [this] { return std::optional(data_dir / "claude" / "settings.json"); };
        env.is_file = [](const std::filesystem::path&) { return false; };
        env.now_ms = [this] { return clock.now_ms(); };
        builder = std::make_shared<app::UiStateBuilder>(env);
        app().manage(cache);
        app().manage(ctx);
        app().manage(builder);
    }
    ~Rig() {
        std::error_code ignored;
        std::filesystem::remove_all(data_dir, ignored);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    platform::AppHandle app() { return shell.handle(); }

    void event(const json::Value& envelope) {
        auto read = core::read_spool_bytes(json::compact(envelope), clock.now_ms());
        if (read.kind != core::SpoolRead::Kind::Event)
            throw std::runtime_error("unreadable event: " + read.error.text());
        ctx->store.with([&](core::SessionStore& store) { core::apply_event(store, read.event, *disk); });
    }

    void alive(const json::Value& pids) {
        app::ProcessTable table;
        for (const auto& pid : pids) table.claude[pid.get<std::uint32_t>()] = 0;
        app::TickServices services;
        services.wall = &clock;
        services.steady = &clock;
        app::MaintenanceTick(ctx, services).liveness_pass(table);
    }

    void marks(const json::Value& m) {
        ctx->marks->edit([&](app::SessionMarks& record) {
            if (auto f = m.find("focused"); f != m.end())
                record.focused = f->is_null() ? std::nullopt : std::optional<std::string>(f->get<std::string>());
            record.here = m.value("here", false);
            if (auto v = m.find("visited"); v != m.end())
                for (const auto& [id, at] : v->items()) record.visited[id] = at.get<std::uint64_t>();
        });
    }

    json::Value state() {
        builder->push(*ctx);
        shell.run_pending();
        return json::parse(*app::get_ui_state(*cache).text).value();
    }

    json::Value invoke(const std::string& command, const json::Value& args) {
        auto answer = std::make_shared<std::optional<std::pair<bool, std::string>>>();
        auto mutex = std::make_shared<std::mutex>();
        platform::InvokeCall call{command, args.is_null() ? json::Value::object() : args, "popup",
                                  platform::Responder([answer, mutex](bool ok, std::string text) {
                                      std::lock_guard hold(*mutex);
                                      *answer = std::pair{ok, std::move(text)};
                                  })};
        if (!app::ui_invoke_handler(app(), call)) throw std::runtime_error("no such command: " + command);
        // Commands that work off the main thread answer a little later.
        for (;;) {
            shell.run_pending();
            {
                std::lock_guard hold(*mutex);
                if (*answer) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        shell.run_pending();
        const auto& [ok, text] = **answer;
        json::Value out{{"invoke", command}, {"ok", ok}};
        if (ok)
            out["value"] = text.empty() ? json::Value() : json::parse(text).value();
        else
            out["error"] = text;
        return out;
    }
};

}  // namespace

int main() {
    const std::string input(std::istreambuf_iterator<char>(std::cin), {});
    auto script = json::parse(input);
    if (!script) {
        std::cerr << "preview_state: the script is not JSON: " << script.error() << "\n";
        return 2;
    }
    try {
        Rig rig(script->value("settings", json::Value::object()));
        json::Value out = json::Value::array();
        for (const auto& step : script->at("steps")) {
            rig.clock.set(step.at("at").get<std::uint64_t>());
            if (auto e = step.find("event"); e != step.end()) rig.event(*e);
            if (auto a = step.find("alive"); a != step.end()) rig.alive(*a);
            if (auto m = step.find("marks"); m != step.end()) rig.marks(*m);
            if (step.value("push", false)) rig.state();
            if (step.value("state", false)) out.push_back(json::Value{{"state", rig.state()}});
            if (auto c = step.find("invoke"); c != step.end())
                out.push_back(rig.invoke(c->get<std::string>(), step.value("args", json::Value::object())));
        }
        std::cout << json::compact(out) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "preview_state: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
