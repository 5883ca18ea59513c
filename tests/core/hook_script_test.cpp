// Runs the shipped POSIX hook the way Claude Code does and reads what it
// leaves through the engine's own spool reader. Every behaviour is checked in
// both forms the hook takes: with the helper program beside the script (as the
// build ships it) and with the script alone (its fallback).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/common/disk_interface.hpp"
#include "core/common/clock.hpp"
#include "core/common/json.hpp"
#include "core/events.hpp"
#include "core/hooks_config.hpp"
#include "tests/support/test_support.hpp"

using tallyhand::test::real_disk;

using namespace tallyhand;
using namespace tallyhand::core;
using namespace std::chrono_literals;

namespace {

using Steady = std::chrono::steady_clock;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The files a reader would take: "*.json", not the writers' temporary names.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t entries_in(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

enum class Form { Helper, ScriptOnly };
const char* name_of(Form f) { return f == Form::Helper ? "with the helper" : "script alone"; }
constexpr Form kForms[] = {Form::Helper, Form::ScriptOnly};

// What a running Tallyhand holds for its whole run; the tests play its part.
class RunningMark {
public:
    explicit RunningMark(const fs::path& data) {
        fd_ = ::open((data / "running.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) release();
    }
    ~RunningMark() { release(); }
    bool held() const { return fd_ >= 0; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A data folder with the hook installed in its hooks folder, as the installer
// leaves it, and a copy of sh named like Claude Code to act as the hook's
// parent process.
struct DataFolder {
    fs::path root;
    fs::path script;
    fs::path fake_claude;
    explicit DataFolder(Form form) {
        static int n = 0;
        root =
            fs::temp_directory_path() / ("hook_script_test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(root);
        fs::create_directories(root / "hooks");
        fs::permissions(root, fs::perms::owner_all);
        script = root / "hooks" / kShellScript;
        fs::copy_file(fs::path(TALLYHAND_SOURCE_DIR) / "hooks" / kShellScript, script);
        if (form == Form::Helper)
            fs::copy_file(fs::path(TALLYHAND_HOOKS_BUILD_DIR) / kHookHelper, root / "hooks" / kHookHelper);
        fake_claude = root / "claude";
        fs::copy_file("/bin/sh", fake_claude);
    }
    ~DataFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path operator/(std::string_view name) const { return root / std::string(name); }

    // The installed command under the fake Claude Code, with the hook in a
    // process of its own whose id lands in "hook.pid"; "rc" gets its status.
    // `around` runs the fake Claude Code (a world with other limits).
    std::string command(const fs::path& input, const fs::path& out) const {
        std::string inner = hook_command(root / "hooks") + " < " + sh_quote(input.string()) + " > " +
                            sh_quote(out.string()) + " & echo $! > " + sh_quote((root / "hook.pid").string()) +
                            "; echo $$ > " + sh_quote((root / "claude.pid").string()) + "; wait $!; echo $? > " +
                            sh_quote((root / "rc").string()) + "; wait";
        return around + sh_quote(fake_claude.string()) + " -c " + sh_quote(inner);
    }
    std::string around;
    // The helper runs under strace with the given fault injection, which
    // reaches the helper alone (and the script it may become), not the
    // programs the script starts.
    void inject(std::string_view faults) const {
        const fs::path helper = root / "hooks" / kHookHelper;
        fs::rename(helper, root / "helper.real");
        spit(helper, "#!/bin/sh\nexec strace -qq -o /dev/null -e inject=" + std::string(faults) + " " +
                         sh_quote((root / "helper.real").string()) + " \"$@\"\n");
        fs::permissions(helper, fs::perms::owner_all);
    }
    // The helper's pid (or the script's it became), below the strace that
    // runs it.
    pid_t helper_pid() const {
        pid_t p = hook_pid();
        auto child_of = [](pid_t parent) {
            return static_cast<pid_t>(std::atoi(
                slurp("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children").c_str()));
        };
        for (int hop = 0; hop < 2; ++hop) {
            pid_t child = 0;
            test::eventually([&] { return (child = child_of(p)) > 0; });
            p = child;
        }
        return p;
    }
    int run(std::string_view input) const {
        spit(root / "in.json", input);
        return std::system(command(root / "in.json", root / "out.txt").c_str());
    }
    // Starts the hook without waiting for it.
    void start(std::string_view input) const {
        spit(root / "in.json", input);
        ASSERT_EQ(std::system((command(root / "in.json", root / "out.txt") + " &").c_str()), 0);
    }
    bool finished(std::chrono::milliseconds limit = test::kPatience) const {
        return test::eventually([&] { return slurp(root / "rc") == "0\n"; }, limit);
    }
    pid_t hook_pid() const {
        // The shell's one write ends with its newline: until then the number may be cut.
        test::eventually([&] { return slurp(root / "hook.pid").ends_with('\n'); });
        return static_cast<pid_t>(std::atoi(slurp(root / "hook.pid").c_str()));
    }
    std::optional<fs::path> request() const {
        if (!test::eventually([&] { return files_in(root / "perms").size() == 1; })) return std::nullopt;
        return files_in(root / "perms")[0];
    }
    void answer(const std::string& id, std::string_view bytes) const {
        fs::create_directories(root / "perm-answers");
        spit(root / "perm-answers" / ".tmp", bytes);
        fs::rename(root / "perm-answers" / ".tmp", root / "perm-answers" / (id + ".json"));
    }
};

const std::string kPermissionInput =
    R"({"session_id":"5-9","transcript_path":"/t.jsonl","cwd":"/w","hook_event_name":"PermissionRequest",)"
    R"("agent_id":"a92af9a0f55b65259",)"
    R"("tool_name":"Bash","tool_input":{"command":"echo \"a}b\" \\ 'q'\n","n":[1,{"x":"]"}],"e":{}},)"
    R"("permission_suggestions":[{"type":"addRules"}]})";
const std::string kDecisionHead =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":)";

}  // namespace

TEST(HookScript, EventsRoundTripThroughTheSpoolReader) {
    struct Case {
        const char* name;
        std::string input;
        std::string_view kind;
        std::optional<std::string> cwd, transcript;
    } cases[] = {
        {"session start",
         R"({"session_id":"0f1e-aa","transcript_path":"/p/0f1e-aa.jsonl","cwd":"/work/it's","hook_event_name":"SessionStart","source":"startup"})",
         "SessionStart", "/work/it's", "/p/0f1e-aa.jsonl"},
        {"prompt with quotes, escapes, percent signs and a trailing newline",
         "{\"session_id\":\"52\",\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"say \\\"%s %d\\\" \\\\ \\u00e9 "
         "\\n ok\"}\n\n",
         "UserPromptSubmit", std::nullopt, std::nullopt},
        {"pretty printed input", "{\n  \"session_id\": \"53\",\n  \"hook_event_name\": \"Stop\"\n}", "Stop",
         std::nullopt, std::nullopt},
        {"session end", R"({"session_id":"54","hook_event_name":"SessionEnd","reason":"exit"})", "SessionEnd",
         std::nullopt, std::nullopt},
    };
    for (Form form : kForms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name_of(form)) + ": " + c.name);
            DataFolder d(form);
            const auto before = unix_now_ms();
            ASSERT_EQ(d.run(c.input), 0);
            const auto after = unix_now_ms();
            EXPECT_EQ(slurp(d / "rc"), "0\n");
            EXPECT_EQ(slurp(d / "out.txt"), "");  // stdout would become Claude Code context
            auto spooled = files_in(d / "spool");
            ASSERT_EQ(spooled.size(), 1u);
            EXPECT_EQ(entries_in(d / "spool"), 1u);
            EXPECT_EQ(fs::status(spooled[0]).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);

            auto read = read_spool_file(real_disk, spooled[0], after);
            ASSERT_EQ(read.kind, SpoolRead::Kind::Event) << read.error.text();
            const auto& ev = read.event;
            EXPECT_EQ(ev.kind.name(), c.kind);
            EXPECT_EQ(ev.cwd, c.cwd);
            EXPECT_EQ(ev.transcript_path, c.transcript);
            ASSERT_TRUE(ev.received_at.has_value());
            EXPECT_GE(*ev.received_at, before - 1);
            EXPECT_LE(*ev.received_at, after);
            // The hook's parent is named like Claude Code, so its id is carried.
            ASSERT_TRUE(ev.claude_pid.has_value());
            EXPECT_EQ(std::to_string(*ev.claude_pid) + "\n", slurp(d / "claude.pid"));
        }
        // Prompt text survives byte for byte.
        DataFolder d(form);
        ASSERT_EQ(d.run(cases[1].input), 0);
        auto read = read_spool_file(real_disk, files_in(d / "spool")[0], unix_now_ms());
        ASSERT_EQ(read.kind, SpoolRead::Kind::Event);
        ASSERT_TRUE(read.event.kind.get<hook::UserPromptSubmit>());
        EXPECT_EQ(read.event.kind.get<hook::UserPromptSubmit>()->prompt, "say \"%s %d\" \\ \u00e9 \n ok");
    }
}

// Claude Code runs in several forms (core/claude_process.hpp); the hook names
// each of them, in both of its forms, and names nothing else.
TEST(HookScript, NamesClaudeCodeInEveryFormItRunsIn) {
    struct Case {
        const char* what;
        const char* program;  // the copy of sh, below the data folder
        const char* link;     // started through this link to it, when set
        bool named;
    } cases[] = {
        {"native install through a claude link", "share/claude/versions/2.1.346", "bin/claude", true},
        {"native install started by its path", "share/claude/versions/2.1.346", nullptr, true},
        {"npm program through a link of another name", "pkg/claude.exe", "bin/cc", true},
        {"claude on PATH", "bin/claude", nullptr, true},
        {"versions of another program", "share/tool/versions/2.1.346", nullptr, false},
        {"a longer name", "bin/claude-code", nullptr, false},
    };
    for (Form form : kForms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name_of(form)) + ": " + c.what);
            DataFolder d(form);
            const fs::path program = d / c.program;
            fs::create_directories(program.parent_path());
            fs::copy_file("/bin/sh", program);
            d.fake_claude = program;
            if (c.link) {
                d.fake_claude = d / c.link;
                fs::create_directories(d.fake_claude.parent_path());
                fs::create_symlink(program, d.fake_claude);
            }
            ASSERT_EQ(d.run(R"({"session_id":"5","hook_event_name":"Stop"})"), 0);
            auto spooled = files_in(d / "spool");
            ASSERT_EQ(spooled.size(), 1u);
            auto read = read_spool_file(real_disk, spooled[0], unix_now_ms());
            ASSERT_EQ(read.kind, SpoolRead::Kind::Event);
            if (c.named) {
                ASSERT_TRUE(read.event.claude_pid.has_value());
                EXPECT_EQ(std::to_string(*read.event.claude_pid) + "\n", slurp(d / "claude.pid"));
            } else {
                EXPECT_FALSE(read.event.claude_pid.has_value());
            }
        }
    }
}

TEST(HookScript, NoClaudeAncestorMeansNoProcessIdAndEmptyInputWritesNothing) {
    for (Form form : kForms) {
        SCOPED_TRACE(name_of(form));
        DataFolder d(form);
        spit(d / "in.json", R"({"session_id":"5","hook_event_name":"Stop"})");
        // Run straight from the test, with no Claude Code among the ancestors.
        std::string cmd = hook_command(d.root / "hooks") + " < " + sh_quote((d / "in.json").string());
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        auto spooled = files_in(d / "spool");
        ASSERT_EQ(spooled.size(), 1u);
        auto envelope = json::parse(slurp(spooled[0]));
        ASSERT_TRUE(envelope.ok());
        EXPECT_FALSE((*envelope)["extra"].contains("claudePid"));  // never 0, never a stranger's id

        for (const char* empty : {"", "\n \n"}) {
            DataFolder e(form);
            ASSERT_EQ(e.run(empty), 0);
            EXPECT_TRUE(files_in(e / "spool").empty());
        }
    }
}

// A helper that is there but cannot run leaves the work to the script.
TEST(HookScript, HelperThatCannotRunFallsBackToTheScript) {
    struct Case {
        const char* name;
        const char* content;
        fs::perms mode;
    } cases[] = {
        {"not executable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write},
        {"interpreter missing", "#!/nonexistent/interpreter\n", fs::perms::owner_all},
        {"fails before reading", "#!/bin/sh\nexit 3\n", fs::perms::owner_all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataFolder d(Form::ScriptOnly);
        spit(d / "hooks" / kHookHelper, c.content);
        fs::permissions(d / "hooks" / kHookHelper, c.mode);
        ASSERT_EQ(d.run(R"({"session_id":"5","hook_event_name":"Stop"})"), 0);
        EXPECT_EQ(slurp(d / "rc"), "0\n");
        auto spooled = files_in(d / "spool");
        ASSERT_EQ(spooled.size(), 1u);
        EXPECT_EQ(read_spool_file(real_disk, spooled[0], unix_now_ms()).kind, SpoolRead::Kind::Event);
    }
}

// An input too large for the spool file keeps its event: the long texts are
// cut (each cut one ends with "…" and is named in extra "cut"), and when that
// is not enough the keys the reader never reads are dropped (named in
// "dropped").
TEST(HookScript, OversizedInputKeepsItsEventWithLongTextsCut) {
    const std::string mib(1 << 20, 'x');
    const std::string escapes = [] {
        std::string s;
        for (int i = 0; i < 200000; ++i) s += "\\\"\\n\\u00e9\\u0001\u00e9";
        return s;
    }();
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> cut;
        std::vector<std::string> dropped;
        std::string_view kind;
    } cases[] = {
        {"a prompt of a mebibyte",
         R"({"session_id":"5","hook_event_name":"UserPromptSubmit","cwd":"/w","prompt":")" + mib + R"("})",
         {"prompt"},
         {},
         "UserPromptSubmit"},
        {"escapes and characters at every cut point",
         R"({"session_id":"5","hook_event_name":"UserPromptSubmit","prompt":")" + escapes + R"("})",
         {"prompt"},
         {},
         "UserPromptSubmit"},
        {"a tool input and an assistant message share the room",
         R"({"session_id":"5","hook_event_name":"PermissionRequest","tool_input":{"content":")" + mib +
             R"("},"last_assistant_message":")" + mib + R"(","tool_name":"Write"})",
         {"last_assistant_message", "tool_input"},
         {},
         "PermissionRequest"},
        {"a key the reader never reads is dropped",
         R"({"session_id":"5","hook_event_name":"Stop","permission_suggestions":[")" + mib + R"("],"prompt":"p"})",
         {},
         {"permission_suggestions"},
         "Stop"},
    };
    for (Form form : kForms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name_of(form)) + ": " + c.name);
            DataFolder d(form);
            ASSERT_EQ(d.run(c.input), 0);
            auto spooled = files_in(d / "spool");
            ASSERT_EQ(spooled.size(), 1u);
            EXPECT_LE(fs::file_size(spooled[0]), kMaxSpoolFileBytes);
            auto read = read_spool_file(real_disk, spooled[0], unix_now_ms());
            ASSERT_EQ(read.kind, SpoolRead::Kind::Event) << read.error.text();
            EXPECT_EQ(read.event.kind.name(), c.kind);
            EXPECT_EQ(read.event.session_id, "5");

            auto envelope = json::parse(slurp(spooled[0]));
            ASSERT_TRUE(envelope.ok());
            const auto& extra = (*envelope)["extra"];
            const auto& payload = (*envelope)["payload"];
            EXPECT_EQ(extra.value("cut", json::Value::array()), json::Value(c.cut));
            EXPECT_EQ(extra.value("dropped", json::Value::array()), json::Value(c.dropped));
            for (const auto& key : c.cut) {
                ASSERT_TRUE(payload[key].is_string()) << key;
                const auto& text = payload[key].get_ref<const std::string&>();
                EXPECT_GT(text.size(), 100000u) << key;  // cut, not emptied
                EXPECT_EQ(text.substr(text.size() - 3), "\u2026") << key;
            }
            for (const auto& key : c.dropped) EXPECT_FALSE(payload.contains(key)) << key;
            // Keys outside the cut stay whole.
            if (payload.contains("cwd")) {
                EXPECT_EQ(payload["cwd"], "/w");
            }
            if (payload.contains("tool_name")) {
                EXPECT_EQ(payload["tool_name"], "Write");
            }
        }
    }
}

// Permission requests: the request file holds tool_input as a JSON string of
// that JSON; the decision file written by the test becomes Claude Code's answer.
TEST(HookScript, PermissionRoundTrip) {
    struct Case {
        const char* name;
        const char* decision_file;
        std::string expected_stdout;
    } cases[] = {
        {"allow", "{\n  \"decision\": \"allow\",\n  \"answeredAtMs\": 1\n}",
         kDecisionHead + R"("allow"}}})"
                         "\n"},
        {"deny with reason",
         "{\n  \"decision\": \"deny\",\n  \"reason\": \"Not \\\"now\\\" \u00e9\",\n  \"answeredAtMs\": 1\n}",
         kDecisionHead + R"("deny","message":"Not \"now\" é"}}})"
                         "\n"},
        {"deny without reason", "{\n  \"decision\": \"deny\",\n  \"answeredAtMs\": 1\n}",
         kDecisionHead + R"("deny","message":"Denied in Tallyhand."}}})"
                         "\n"},
        {"defer", "{\n  \"decision\": \"defer\",\n  \"answeredAtMs\": 1\n}", ""},
    };
    for (Form form : kForms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name_of(form)) + ": " + c.name);
            DataFolder d(form);
            RunningMark mark(d.root);
            ASSERT_TRUE(mark.held());
            d.start(kPermissionInput);

            auto request = d.request();
            ASSERT_TRUE(request);
            const std::string id = request->stem().string();
            EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) {
                return std::isalnum((unsigned char)ch) || ch == '-' || ch == '.';
            })) << id;
            EXPECT_NE(id.front(), '.');
            auto req = json::parse(slurp(*request));
            ASSERT_TRUE(req.ok()) << slurp(*request);
            EXPECT_EQ((*req)["session_id"], "5-9");
            EXPECT_EQ((*req)["cwd"], "/w");
            EXPECT_EQ((*req)["tool_name"], "Bash");
            EXPECT_EQ((*req)["agent_id"], "a92af9a0f55b65259");
            ASSERT_TRUE((*req)["tool_input"].is_string());
            auto tool_input = json::parse((*req)["tool_input"].get<std::string>());
            ASSERT_TRUE(tool_input.ok());
            EXPECT_EQ(*tool_input, (*json::parse(kPermissionInput))["tool_input"]);

            // The engine also sees the event itself.
            auto spooled = files_in(d / "spool");
            ASSERT_EQ(spooled.size(), 1u);
            EXPECT_EQ(read_spool_file(real_disk, spooled[0], unix_now_ms()).event.kind.name(), "PermissionRequest");

            // The program leaves the request to the hook, which takes it back
            // once it has the answer.
            d.answer(id, c.decision_file);
            ASSERT_TRUE(d.finished());
            EXPECT_EQ(slurp(d / "out.txt"), c.expected_stdout);
            EXPECT_FALSE(fs::exists(d / "perm-answers" / (id + ".json")));
            EXPECT_TRUE(files_in(d / "perms").empty());
        }
    }
}

// The person's inotify instances all taken (a user namespace that allows
// none): the helper still hands the request over and looks for its decision
// the way the script does.
TEST(HookScript, AHelperWithoutAWatchStillWaitsForItsDecision) {
    for (bool decided : {true, false}) {
        SCOPED_TRACE(decided ? "an Allow" : "the mark let go");
        DataFolder d(Form::Helper);
        d.around = "unshare -Ur sh -c 'echo 0 > /proc/sys/user/max_inotify_instances && exec \"$0\" \"$@\"' ";
        auto mark = std::make_unique<RunningMark>(d.root);
        d.start(kPermissionInput);
        auto request = d.request();
        ASSERT_TRUE(request) << "no request handed over";
        EXPECT_EQ(files_in(d / "spool").size(), 1u);
        fs::remove(*request);
        if (decided) {
            d.answer(request->stem().string(), R"({"decision":"allow"})");
        } else {
            mark.reset();
        }
        ASSERT_TRUE(d.finished());
        EXPECT_EQ(slurp(d / "out.txt"), decided ? kDecisionHead + R"("allow"}}})" + "\n" : "");
        EXPECT_EQ(entries_in(d / "perms"), 0u);
    }
}

// A helper that cannot finish its part for another reason hands the input it
// read to the script, which does the rest: the event spooled once, the
// request handed over, the decision printed, and a signal to the hook's
// process still ends the wait and takes the request back.
TEST(HookScript, AHelperThatCannotFinishHandsItsWorkToTheScript) {
    struct Case {
        const char* what;
        const char* faults;
    };
    const Case cases[] = {
        {"the spool file cannot be written", "rename:error=EIO:when=1"},
        {"the request file cannot be written", "rename:error=EIO:when=2"},
        {"the signals that end a hook cannot be taken", "signalfd4:error=EMFILE"},
    };
    for (const auto& c : cases) {
        for (bool decided : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (decided ? ", an Allow" : ", a SIGTERM"));
            DataFolder d(Form::Helper);
            d.inject(c.faults);
            RunningMark mark(d.root);
            d.start(kPermissionInput);
            auto request = d.request();
            ASSERT_TRUE(request) << "no request handed over";
            auto req = json::parse(slurp(*request));
            ASSERT_TRUE(req.ok()) << slurp(*request);
            EXPECT_EQ((*req)["tool_name"], "Bash");
            const auto spooled = files_in(d / "spool");
            ASSERT_EQ(spooled.size(), 1u);
            EXPECT_EQ(read_spool_file(real_disk, spooled[0], unix_now_ms()).event.kind.name(), "PermissionRequest");
            if (decided) {
                fs::remove(*request);
                d.answer(request->stem().string(), R"({"decision":"allow"})");
                ASSERT_TRUE(d.finished());
                EXPECT_EQ(slurp(d / "out.txt"), kDecisionHead + R"("allow"}}})" + "\n");
            } else {
                ASSERT_EQ(::kill(d.helper_pid(), SIGTERM), 0);
                ASSERT_TRUE(test::eventually([&] { return entries_in(d / "perms") == 0; }));
                ASSERT_TRUE(d.finished());
                EXPECT_EQ(slurp(d / "out.txt"), "");
            }
            EXPECT_EQ(files_in(d / "spool").size(), 1u) << "spooled twice";
        }
    }
}

// A decision file that is not a decision hands the prompt to the terminal:
// nothing is printed, the file is removed and the hook ends.
TEST(HookScript, MalformedDecisionFilesLeaveThePromptToTheTerminal) {
    const char* files[] = {
        "not json",
        "[\"allow\"]",
        "{\"answeredAtMs\": 1}",
        "{\"decision\": \"maybe\"}",
        "{\"decision\": 5}",
        "{\"decision\": \"ALLOW\"}",
        "",
        // Cut short: an allow at its head is still no decision.
        "{\n  \"decision\": \"allow\",\n",
        "{\"decision\":\"allow\",",
    };
    for (Form form : kForms) {
        for (const char* file : files) {
            SCOPED_TRACE(std::string(name_of(form)) + ": " + file);
            DataFolder d(form);
            RunningMark mark(d.root);
            d.start(kPermissionInput);
            auto request = d.request();
            ASSERT_TRUE(request);
            d.answer(request->stem().string(), file);
            ASSERT_TRUE(d.finished());
            EXPECT_EQ(slurp(d / "out.txt"), "");
            EXPECT_EQ(entries_in(d / "perm-answers"), 0u);
            EXPECT_TRUE(files_in(d / "perms").empty());
        }
    }
}

// Decisions count only from the user: a file someone else owns is not acted
// on (the hook goes on waiting for the real one), and an answer folder others
// could write to is not used at all.
TEST(HookScript, DecisionsCountOnlyFromTheUsersOwnFolderAndFiles) {
    const uid_t stranger = 65534;
    for (Form form : kForms) {
        SCOPED_TRACE(name_of(form));
        {
            DataFolder d(form);
            RunningMark mark(d.root);
            d.start(kPermissionInput);
            auto request = d.request();
            ASSERT_TRUE(request);
            const std::string id = request->stem().string();
            const fs::path planted = d / "perm-answers" / (id + ".json");
            spit(d / "perm-answers" / ".planted", R"({"decision":"allow"})");
            ASSERT_EQ(::chown((d / "perm-answers" / ".planted").c_str(), stranger, stranger), 0);
            fs::rename(d / "perm-answers" / ".planted", planted);
            // The hook ignores the file without a sign, so only a while of it
            // still waiting shows it was not taken.
            std::this_thread::sleep_for(600ms);
            EXPECT_NE(slurp(d / "rc"), "0\n") << "acted on a stranger's file";
            fs::remove(planted);
            d.answer(id, R"({"decision":"deny","reason":"mine"})");
            ASSERT_TRUE(d.finished());
            EXPECT_EQ(slurp(d / "out.txt"), kDecisionHead + R"("deny","message":"mine"}}})"
                                                            "\n");
        }
        struct Unsafe {
            const char* name;
            fs::perms mode;
            bool strangers;
        } unsafe[] = {
            {"writable by the group", fs::perms::owner_all | fs::perms::group_all, false},
            {"writable by anyone", fs::perms::all, false},
            {"owned by someone else", fs::perms::owner_all, true},
        };
        for (const auto& u : unsafe) {
            SCOPED_TRACE(u.name);
            DataFolder d(form);
            RunningMark mark(d.root);
            fs::create_directories(d / "perm-answers");
            fs::permissions(d / "perm-answers", u.mode);
            if (u.strangers) {
                ASSERT_EQ(::chown((d / "perm-answers").c_str(), stranger, stranger), 0);
            }
            d.start(kPermissionInput);
            ASSERT_TRUE(d.finished());
            EXPECT_EQ(slurp(d / "out.txt"), "");
            EXPECT_TRUE(files_in(d / "perms").empty());
            EXPECT_EQ(files_in(d / "spool").size(), 1u);  // the event itself is kept
        }
        // A link in place of the answer folder is no folder of ours either.
        DataFolder d(form);
        RunningMark mark(d.root);
        fs::create_directories(d / "elsewhere");
        fs::permissions(d / "elsewhere", fs::perms::owner_all);
        fs::create_directory_symlink(d / "elsewhere", d / "perm-answers");
        d.start(kPermissionInput);
        ASSERT_TRUE(d.finished());
        EXPECT_TRUE(files_in(d / "perms").empty());
    }
}

// The events carry the person's prompts and the requests the commands to be
// allowed: both go only into folders of the person's alone. A spool or
// request folder that others may write, that another user owns, or a link in
// place of one, gets nothing (a request not handed over is asked in the
// terminal).
TEST(HookScript, EventsAndRequestsGoOnlyIntoTheUsersOwnFolders) {
    const uid_t stranger = 65534;
    struct Unsafe {
        const char* name;
        std::function<void(const fs::path&, const fs::path& elsewhere)> make;
    } unsafe[] = {
        {"writable by the group",
         [](const fs::path& p, const fs::path&) {
             fs::create_directories(p);
             fs::permissions(p, fs::perms::owner_all | fs::perms::group_all);
         }},
        {"writable by anyone",
         [](const fs::path& p, const fs::path&) {
             fs::create_directories(p);
             fs::permissions(p, fs::perms::all);
         }},
        {"owned by someone else",
         [stranger](const fs::path& p, const fs::path&) {
             fs::create_directories(p);
             fs::permissions(p, fs::perms::all);
             ASSERT_EQ(::chown(p.c_str(), stranger, stranger), 0);
         }},
        {"a link", [](const fs::path& p, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, p); }},
    };
    for (Form form : kForms) {
        for (const auto& u : unsafe) {
            SCOPED_TRACE(std::string(name_of(form)) + ": " + u.name);
            {
                DataFolder d(form);
                fs::create_directories(d / "elsewhere");
                u.make(d / "spool", d / "elsewhere");
                ASSERT_EQ(d.run(R"({"session_id":"61","hook_event_name":"Stop"})"), 0);
                EXPECT_EQ(slurp(d / "rc"), "0\n");
                EXPECT_EQ(entries_in(d / "spool"), 0u) << "an event went into a folder others can read or change";
                EXPECT_EQ(entries_in(d / "elsewhere"), 0u);
            }
            DataFolder d(form);
            RunningMark mark(d.root);
            fs::create_directories(d / "elsewhere");
            u.make(d / "perms", d / "elsewhere");
            d.start(kPermissionInput);
            ASSERT_TRUE(d.finished());
            EXPECT_EQ(slurp(d / "out.txt"), "") << "the terminal asks";
            EXPECT_EQ(entries_in(d / "perms"), 0u);
            EXPECT_EQ(entries_in(d / "elsewhere"), 0u);
            EXPECT_EQ(files_in(d / "spool").size(), 1u);  // the event itself is kept
        }
    }
}

// Without a running Tallyhand nobody would answer: the hook returns at once,
// writes no request and prints nothing, so Claude Code asks in the terminal.
// Tallyhand quitting while the hook waits ends the wait the same way.
TEST(HookScript, NoRunningTallyhandMeansNoWait) {
    for (Form form : kForms) {
        SCOPED_TRACE(name_of(form));
        for (bool mark_file : {false, true}) {
            DataFolder d(form);
            if (mark_file) spit(d / "running.lock", "");  // left by an earlier run, held by nobody
            d.start(kPermissionInput);
            ASSERT_TRUE(d.finished(20s));
            EXPECT_EQ(slurp(d / "out.txt"), "");
            EXPECT_EQ(entries_in(d / "perms"), 0u);
            EXPECT_EQ(files_in(d / "spool").size(), 1u);
        }
        DataFolder d(form);
        auto mark = std::make_unique<RunningMark>(d.root);
        d.start(kPermissionInput);
        ASSERT_TRUE(d.request());
        mark.reset();
        ASSERT_TRUE(d.finished(20s));
        EXPECT_EQ(slurp(d / "out.txt"), "");
        EXPECT_TRUE(files_in(d / "perms").empty());
    }
}

// When Claude Code goes away (the user answered in the terminal and the
// session ended), the waiting hook ends by itself and leaves no request behind.
TEST(HookScript, PermissionWaitEndsWhenClaudeCodeIsGone) {
    for (Form form : kForms) {
        SCOPED_TRACE(name_of(form));
        DataFolder d(form);
        RunningMark mark(d.root);
        spit(d / "in.json",
             R"({"session_id":"5","hook_event_name":"PermissionRequest","tool_name":"Read","tool_input":{}})");
        std::string inner = hook_command(d.root / "hooks") + " < " + sh_quote((d / "in.json").string()) + " > " +
                            sh_quote((d / "out.txt").string()) + " & sleep 0.5; exit 0";
        std::string cmd = "(" + sh_quote(d.fake_claude.string()) + " -c " + sh_quote(inner) + "; touch " +
                          sh_quote((d / "parent-gone").string()) + ") &";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        ASSERT_TRUE(test::eventually([&] { return fs::exists(d / "parent-gone"); }));
        ASSERT_TRUE(test::eventually([&] { return files_in(d / "perms").empty() && entries_in(d / "perms") == 0; }));
        EXPECT_EQ(slurp(d / "out.txt"), "");
    }
}

// A hook ended by a signal (Claude Code stopping it, the user's Ctrl+C)
// removes its request on the way out, whichever process gets the signal.
TEST(HookScript, SignalsEndTheWaitAndRemoveTheRequest) {
    for (Form form : kForms) {
        for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
            for (bool to_helper : {false, true}) {
                if (to_helper && form != Form::Helper) continue;
                // This harness starts the hook as a background job, which sh
                // starts with Ctrl+C ignored; only the helper undoes that.
                if (sig == SIGINT && !to_helper) continue;
                SCOPED_TRACE(std::string(name_of(form)) + " signal " + std::to_string(sig) +
                             (to_helper ? " to the helper" : ""));
                DataFolder d(form);
                RunningMark mark(d.root);
                d.start(kPermissionInput);
                ASSERT_TRUE(d.request());
                pid_t target = d.hook_pid();
                if (to_helper) {
                    const std::string children =
                        slurp("/proc/" + std::to_string(target) + "/task/" + std::to_string(target) + "/children");
                    target = static_cast<pid_t>(std::atoi(children.c_str()));
                    ASSERT_GT(target, 0);
                }
                ASSERT_EQ(::kill(target, sig), 0);
                ASSERT_TRUE(test::eventually([&] { return entries_in(d / "perms") == 0; }));
                EXPECT_EQ(slurp(d / "out.txt"), "");
                EXPECT_TRUE(test::eventually([&] { return fs::exists(d / "rc"); }));
            }
        }
    }
}

// The wait ends 85 s after the hook started, by the clock: a hook that was
// held up (here stopped for 20 s, as a loaded machine would) still ends then,
// before Claude Code's own 90 s limit, and leaves no request behind. Both forms
// wait side by side, so the test takes the 85 s once.
TEST(HookScript, PermissionWaitEndsAtTheDeadlineByTheClock) {
    std::vector<std::unique_ptr<DataFolder>> folders;
    std::vector<std::unique_ptr<RunningMark>> marks;
    const auto start = Steady::now();
    for (Form form : kForms) {
        folders.push_back(std::make_unique<DataFolder>(form));
        marks.push_back(std::make_unique<RunningMark>(folders.back()->root));
        folders.back()->start(kPermissionInput);
    }
    for (auto& d : folders) ASSERT_TRUE(d->request());
    std::this_thread::sleep_for(2s);
    // Stop each hook for 20 s: the script, and the helper when it does the
    // waiting. (The script's own timer keeps running, as a timer does on a
    // busy machine.)
    std::vector<pid_t> stopped;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const pid_t hook = folders[i]->hook_pid();
        stopped.push_back(hook);
        if (kForms[i] != Form::Helper) continue;
        const std::string children =
            slurp("/proc/" + std::to_string(hook) + "/task/" + std::to_string(hook) + "/children");
        std::istringstream in(children);
        for (pid_t child; in >> child;) stopped.push_back(child);
    }
    for (pid_t p : stopped) ::kill(p, SIGSTOP);
    std::this_thread::sleep_for(20s);
    for (pid_t p : stopped) ::kill(p, SIGCONT);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        SCOPED_TRACE(name_of(kForms[i]));
        auto& d = *folders[i];
        ASSERT_TRUE(d.finished(std::chrono::duration_cast<std::chrono::milliseconds>(start + 100s - Steady::now())));
        const auto took = Steady::now() - start;
        EXPECT_GE(took, 84s);
        EXPECT_LT(took, 90s);
        EXPECT_EQ(slurp(d / "out.txt"), "");
        EXPECT_EQ(entries_in(d / "perms"), 0u);
    }
}
