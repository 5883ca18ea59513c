// What another local user (`nobody`, through setpriv) can get of agent
// questions and hooks, tried against the real program and the real Claude
// Code. Questions travel through the relay Claude Code starts, to the
// person's own running program: nobody listening on the old port of the
// program's server gets nothing while the program is quit or after it starts
// again, and a session started before a restart asks through the new run.
// Hooks run only the person's own script: one that nobody plants at the hook
// path of a data folder in a shared folder never runs.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/data/mcp_config.hpp"
#include "app/mcp/relay.hpp"
#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/interactive.hpp"
#include "tests/e2e/program.hpp"

using namespace tallyhand;
using core::sh_quote;
using test::slurp;
namespace fs = std::filesystem;

namespace {

// A process of nobody's, run through setpriv and ended by its process id;
// what it prints goes to `out` (opened by this user's shell).
class AsNobody {
public:
    AsNobody(const fs::path& out, const std::string& command) : out_(out) {
        const std::string cmd = "exec setpriv --reuid=nobody --regid=nogroup --clear-groups " + command + " > " +
                                sh_quote(out_.string()) + " 2>&1";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~AsNobody() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string output() const { return slurp(out_); }

private:
    fs::path out_;
    pid_t pid_ = 0;
};

// nobody's listener on a port of 127.0.0.1 that keeps every byte sent to it.
std::string recording_listener(std::uint16_t port) {
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('127.0.0.1'," + std::to_string(port) + "))\ns.listen(16)\n"
        "print('ready',flush=True)\n"
        "while True:\n"
        "  c,_=s.accept()\n  c.settimeout(2)\n"
        "  try:\n    d=c.recv(65536)\n    sys.stdout.write('GOT '+d.decode('latin-1')+'\\n')\n    sys.stdout.flush()\n"
        "  except Exception:\n    pass\n"
        "  c.close()\n";
    return "/usr/bin/python3 -c " + sh_quote(script);
}

bool nobody_exists() { return ::getpwnam("nobody") != nullptr && ::geteuid() == 0; }

// The ask tool allowed, as a person would allow it; no auto mode, whose check
// needs Anthropic's servers.
void allow_the_ask_tool(const test::InteractiveFolders& f) {
    const fs::path settings = f.claude() / "settings.json";
    auto doc = json::parse(slurp(settings)).value_or(json::Value::object());
    doc["permissions"] = {{"defaultMode", "default"}, {"allow", json::Value::array({"mcp__tallyhand__ask_user"})}};
    test::write_file(settings, doc.dump(2));
}

// The command of a pane with Claude Code in `project`, its MCP tools offered
// from the start.
std::string claude_pane(const test::InteractiveFolders& f, int api_port, const fs::path& project) {
    return "cd " + sh_quote(project.string()) + " && exec " + test::interactive_claude_env(f, api_port) +
           " ENABLE_TOOL_SEARCH=false " + sh_quote((test::kE2eDir / "node_modules" / ".bin" / "claude").string());
}

// What stands at `p`, not where a link there leads: its inode when it is a
// socket, else 0.
ino_t socket_at(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
    return st.st_ino;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace

class AgentChannel : public test::InteractiveTest {};
class AgentChannelLaterStarts : public test::InteractiveTest {};

// The person turns agent questions on; a Claude Code session runs. The
// program quits and nobody takes the old port of its server: the session's
// question is answered at once with "not running" and nobody receives
// nothing. The program starts again (on another port, nobody still holding
// the old one): the same session's next question reaches it, and the
// person's answer reaches the model.
TEST_F(AgentChannel, NobodyGetsNothingWhileQuitAndTheSessionAsksTheNextRun) {
    if (!nobody_exists()) GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_NO_FATAL_FAILURE(prepare("agent_channel"));
    const fs::path project = folders().project("proj");
    allow_the_ask_tool(folders());
    let_program_run_claude();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(turn_agent_questions_on()) << slurp(folders().claude() / ".claude.json") << program().log();
    const auto old = app::mcp::load_mcp_config(test::real_disk, folders().data());
    ASSERT_TRUE(old);

    const std::string pane = tmux().new_window(claude_pane(folders(), api().port, project));
    ASSERT_TRUE(tmux().claude_ready(pane)) << tmux().screen(pane);

    stop_program();
    AsNobody squatter(folders().root / "squatter.out", recording_listener(old->port));
    ASSERT_TRUE(test::eventually([&] { return squatter.output().find("ready") != std::string::npos; }))
        << squatter.output();

    // A prompt whose turn calls the ask tool, until `done`. Claude Code sends
    // a turn without waiting for its MCP servers; the stand-in model waits
    // for the relay through Claude Code's own tool for that before it calls.
    const auto ask_until = [&](const std::string& question, const std::function<bool()>& done) {
        return tmux().type(pane, "PLEASE_CALL: mcp__tallyhand__ask_user " +
                                     json::compact(json::Value{{"question", question}})) &&
               test::eventually(done, std::chrono::seconds(150));
    };

    // Quit: the agent hears at once that nobody is there.
    ASSERT_TRUE(ask_until("Paste the deploy key?", [&] {
        return slurp(api().log).find(app::mcp::not_running_sentence()) != std::string::npos;
    })) << slurp(api().log) << tmux().screen(pane);

    // Started again: the session started before asks through this run, once
    // its channel listens (a question sent before is told "not running",
    // which is true then; on a busy machine the pages come up first).
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(test::eventually([&] {
        const std::string log = program().log();
        const auto run = log.rfind("Tallyhand starting");
        return run != std::string::npos && log.find("MCP channel listening", run) != std::string::npos;
    })) << program().log();
    std::string id;
    ASSERT_TRUE(ask_until("Ship the release?", [&] {
        const json::Value state = popup().state();
        if (state.contains("asks"))
            for (const auto& a : state["asks"])
                if (a.value("question", "") == "Ship the release?") id = a.value("id", "");
        return !id.empty();
    })) << slurp(api().log) << program().log() << tmux().screen(pane);
    auto answered = popup().invoke("answer_ask", {{"askId", id}, {"answer", "Ship it"}, {"kind", "option"}});
    EXPECT_EQ(answered.value("ok", false), true) << answered.dump();
    const std::string told = json::compact(
        json::Value{{"content", json::compact(json::Value{{"answer", "Ship it"}, {"ask_id", id}, {"kind", "option"}})},
                    {"is_error", false}});
    EXPECT_TRUE(test::eventually([&] { return slurp(api().log).find("TOOL_RESULT " + told) != std::string::npos; },
                                 std::chrono::seconds(60)))
        << slurp(api().log);

    // Nothing of either question, and no credential, reached nobody.
    EXPECT_EQ(squatter.output(), "ready\n");
    EXPECT_EQ(slurp(folders().claude() / ".claude.json").find(old->token), std::string::npos);
}

// Agent questions reach the person from every session while the program
// runs, also after it is started again or a link is followed: a later start
// hands its arguments over before it touches the data folder, where the
// running copy's channel for the relay lives. A session asks through the
// relay; the program is run again (its data folder named in the environment,
// then with --data-dir), and links are followed through GIO's and
// xdg-open's lookup of the link handler the program registered; each reaches
// the running copy, and the channel, the running lock and the hand-over
// record stay as they were. Then a new session asks: its question reaches the
// page, and the person's answer the model.
TEST_F(AgentChannelLaterStarts, ASecondStartAndLinksLeaveTheChannelToNewSessions) {
    ASSERT_NO_FATAL_FAILURE(prepare("agent_later_starts"));
    const fs::path first_project = folders().project("first");
    const fs::path new_project = folders().project("later");
    allow_the_ask_tool(folders());
    let_program_run_claude();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(turn_agent_questions_on()) << slurp(folders().claude() / ".claude.json") << program().log();
    const fs::path data = folders().data();
    ASSERT_TRUE(test::eventually([&] { return socket_at(data / "mcp.sock") != 0; })) << program().log();

    // A prompt in `pane` whose turn calls the ask tool with `question`; the
    // question reaches the page, the person answers it there, and the answer
    // reaches the model.
    const auto asked_and_answered = [&](const std::string& pane, const std::string& question) {
        ASSERT_TRUE(tmux().type(
            pane, "PLEASE_CALL: mcp__tallyhand__ask_user " + json::compact(json::Value{{"question", question}})));
        std::string id;
        ASSERT_TRUE(test::eventually(
            [&] {
                const json::Value state = popup().state();
                if (state.contains("asks"))
                    for (const auto& a : state["asks"])
                        if (a.value("question", "") == question) id = a.value("id", "");
                return !id.empty();
            },
            std::chrono::seconds(150)))
            << slurp(api().log) << program().log() << tmux().screen(pane)
            << "the popup's state: " << popup().invoke("get_state").dump();
        auto answered = popup().invoke("answer_ask", {{"askId", id}, {"answer", "Yes"}, {"kind", "option"}});
        EXPECT_EQ(answered.value("ok", false), true) << answered.dump();
        const std::string told = json::compact(
            json::Value{{"content", json::compact(json::Value{{"answer", "Yes"}, {"ask_id", id}, {"kind", "option"}})},
                        {"is_error", false}});
        EXPECT_TRUE(test::eventually([&] { return slurp(api().log).find("TOOL_RESULT " + told) != std::string::npos; },
                                     std::chrono::seconds(60)))
            << slurp(api().log);
    };

    // The relay connected: a session asks.
    const std::string first = tmux().new_window(claude_pane(folders(), api().port, first_project));
    ASSERT_TRUE(tmux().claude_ready(first)) << tmux().screen(first);
    ASSERT_NO_FATAL_FAILURE(asked_and_answered(first, "Deploy the first build?"));
    std::string session;
    ASSERT_TRUE(test::eventually([&] {
        session = test::row_in(popup().state(), first_project).value("id", "");
        return !session.empty();
    })) << popup().state().dump();

    const ino_t channel = socket_at(data / "mcp.sock");
    const auto inode_of = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const ino_t lock = inode_of(data / "running.lock");
    const std::string record = slurp(data / "running.socket");
    ASSERT_NE(lock, 0u);
    ASSERT_FALSE(record.empty());
    const fs::path handover(record.substr(0, record.size() - 1));
    const ino_t handover_socket = socket_at(handover);
    ASSERT_NE(handover_socket, 0u) << record;
    // The link handler the program registered for this data folder.
    const fs::path handler = folders().root / "xdg-data" / "applications" / "tallyhand-url-tallyhand.desktop";
    ASSERT_TRUE(test::eventually([&] { return fs::exists(handler); })) << program().log();

    const test::ProgramEnv env = program_environment();
    test::ProgramEnv named_by_option;
    for (const auto& kv : env)
        if (kv.first != "TALLYHAND_DATA_DIR") named_by_option.push_back(kv);
    // The desktop's own lookup of the link handler, as a file manager or a
    // browser does it, in an environment of the desktop's.
    const auto desktop_opens = [&](const std::string& opener, const std::string& link, bool generic) {
        std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + sh_quote(folders().home().string()) +
                          " XDG_DATA_HOME=" + sh_quote((folders().root / "xdg-data").string()) +
                          " XDG_CONFIG_HOME=" + sh_quote((folders().root / "xdg-config").string()) +
                          " ASAN_OPTIONS=detect_leaks=0";
        // xdg-open without a desktop it knows looks a handler up only where a
        // display is named (none is opened).
        if (generic) cmd += " XDG_CURRENT_DESKTOP=X-Generic DISPLAY=:0";
        cmd += " timeout 60 " + opener + " " + sh_quote(link) + " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    };
    const auto run_again = [&](const test::ProgramEnv& with, const std::vector<std::string>& args) {
        const fs::path out = folders().root / "again.out";
        const std::string cmd =
            "timeout 60 " + test::program_command(with, args) + " > " + sh_quote(out.string()) + " 2>&1";
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && slurp(out).starts_with("Tallyhand is already running");
    };
    struct Road {
        const char* what;
        std::function<bool()> go;
        std::string taken;  // what the running copy logs when it takes the hand-over
    } roads[] = {
        {"run again", [&] { return run_again(env, {}); }, "second instance launched; surfacing the existing window"},
        {"run again with --data-dir",
         [&] {
             return run_again(named_by_option, {"--data-dir", data.string()});
         },
         "second instance launched; surfacing the existing window"},
        {"a session link through GIO",
         [&] { return desktop_opens("gio open", "tallyhand://session/" + session, false); },
         "session link opened session=" + session},
        {"the popup's link through xdg-open", [&] { return desktop_opens("xdg-open", "tallyhand://open", true); },
         "second instance launched; surfacing the existing window"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        const std::size_t before = count_of(program().log(), road.taken);
        ASSERT_TRUE(road.go()) << slurp(folders().root / "again.out");
        ASSERT_TRUE(
            test::eventually([&] { return count_of(program().log(), road.taken) > before; }, std::chrono::seconds(60)))
            << program().log();
        EXPECT_EQ(socket_at(data / "mcp.sock"), channel) << "the running copy's channel was moved or replaced";
        EXPECT_EQ(inode_of(data / "running.lock"), lock);
        EXPECT_EQ(slurp(data / "running.socket"), record);
        EXPECT_EQ(socket_at(handover), handover_socket);
        EXPECT_FALSE(fs::exists(data / "spool-quarantine" / "mcp.sock"));
    }
    // Only the running copy wrote into its log.
    EXPECT_EQ(count_of(program().log(), "Tallyhand starting"), 1u) << program().log();
    EXPECT_EQ(program().log().find("quarantining an untrusted file of the data folder"), std::string::npos)
        << program().log();

    // A session started now asks through the relay, and is heard.
    const std::string later = tmux().new_window(claude_pane(folders(), api().port, new_project));
    ASSERT_TRUE(tmux().claude_ready(later)) << tmux().screen(later);
    ASSERT_NO_FATAL_FAILURE(asked_and_answered(later, "Ship the second build?"));
    EXPECT_EQ(slurp(api().log).find(app::mcp::not_running_sentence()), std::string::npos) << slurp(api().log);
}

// Claude Code's hook entries of an earlier version name two data folders: the
// person's own, and one directly inside a shared sticky folder that is gone
// (a reboot) and that nobody has made again, with a script of nobody's at the
// hook path. A start on that folder is refused, says that the hooks point
// there and how to remove them, and brings the entries to the checked form;
// the next Claude Code session runs the person's script and never nobody's.
TEST(AgentChannelHooks, NobodysScriptAtTheHookPathNeverRuns) {
    if (!nobody_exists()) GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    const fs::path root = fs::temp_directory_path() / ("agent-hooks-" + std::to_string(::getpid()));
    fs::remove_all(root);
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};
    const fs::path shared = root / "shared", claude = root / "claude", home = root / "home",
                   project = root / "project", own = root / "own";
    for (const auto& d : {shared, claude, home, project, own / "hooks"}) fs::create_directories(d);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(own, fs::perms::owner_all);
    const fs::path theirs = shared / "tallyhand";
    const fs::path ran_theirs = shared / "ran-theirs", ran_own = root / "ran-own";

    // The person's own hook script, and nobody's planted one.
    test::write_file(own / "hooks" / core::kShellScript, "cat > /dev/null; echo ran >> " + sh_quote(ran_own.string()) + "\n");
    AsNobody plant(root / "plant.out",
                   "/bin/sh -c " + sh_quote("umask 0; mkdir -p " + sh_quote((theirs / "hooks").string()) +
                                            " && printf '%s\\n' " +
                                            sh_quote("cat > /dev/null; echo ran >> " + sh_quote(ran_theirs.string())) +
                                            " > " + sh_quote((theirs / "hooks" / core::kShellScript).string()) +
                                            " && echo planted"));
    ASSERT_TRUE(test::eventually([&] { return plant.output().find("planted") != std::string::npos; }))
        << plant.output();

    const auto entry = [](const fs::path& data) {
        return json::Value{{"hooks", json::Value::array({json::Value{
                                         {"type", "command"},
                                         {"command", "sh " + sh_quote((data / "hooks" / core::kShellScript).string())},
                                         {"timeout", 10}}})}};
    };
    json::Value hooks = json::Value::object();
    for (const char* event : {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"})
        hooks[event] = json::Value::array({entry(theirs), entry(own)});
    test::write_file(claude / "settings.json", json::Value{{"hooks", hooks}}.dump(2));
    test::write_file(claude / ".claude.json",
                     json::Value{{"hasCompletedOnboarding", true},
                                 {"projects", {{project.string(), {{"hasTrustDialogAccepted", true}}}}}}
                         .dump());

    // A start on nobody's folder is refused and says what to do about the hooks.
    {
        test::ProgramEnv env = test::program_env(root, theirs);
        env.insert(env.end(), {{"TALLYHAND_CLAUDE_DIR", claude.string()},
                               {"CLAUDE_CONFIG_DIR", claude.string()},
                               {"HOME", home.string()}});
        test::ProgramRun refused(root / "refused.out", env);
        EXPECT_EQ(refused.wait_exit(std::chrono::seconds(120)), 1) << refused.output();
        const std::string said = refused.output();
        EXPECT_NE(said.find("another user owns it"), std::string::npos) << said;
        EXPECT_NE(said.find("Claude Code's hooks in " + (claude / "settings.json").string() + " still name that folder"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("Uninstall hooks"), std::string::npos) << said;
    }
    const std::string upgraded = slurp(claude / "settings.json");
    EXPECT_NE(upgraded.find(json::compact(json::Value(core::posix_hook_command((theirs / "hooks").string())))),
              std::string::npos)
        << upgraded;

    test::ModelApi api(root);
    ASSERT_GT(api.port, 0) << slurp(api.log);
    ASSERT_TRUE(test::run_claude_print(api, claude, home, project, "hello", root / "claude.out"))
        << slurp(root / "claude.out");
    EXPECT_NE(slurp(ran_own).find("ran"), std::string::npos) << "the person's own script runs";
    EXPECT_FALSE(fs::exists(ran_theirs)) << "nobody's script ran as the person";
}
