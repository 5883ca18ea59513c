// Runs the shipped POSIX hook script the way Claude Code does and reads what it
// leaves through the engine's own spool reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/common/clock.hpp"
#include "core/common/json.hpp"
#include "core/events.hpp"
#include "core/hooks_config.hpp"

using namespace tallyhand;
using namespace tallyhand::core;

namespace {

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

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// A data folder with the script installed in its hooks folder, as the
// installer leaves it, and a copy of sh named like Claude Code to act as the
// hook's parent process.
struct DataFolder {
    fs::path root;
    fs::path script;
    fs::path fake_claude;
    DataFolder() {
        static int n = 0;
        root = fs::temp_directory_path() / ("hook_script_test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(root);
        fs::create_directories(root / "hooks");
        script = root / "hooks" / kShellScript;
        fs::copy_file(fs::path(TALLYHAND_SOURCE_DIR) / "hooks" / kShellScript, script);
        fake_claude = root / "claude";
        fs::copy_file("/bin/sh", fake_claude);
    }
    ~DataFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The installed command, run under the fake Claude Code (the trailing
    // `wait` keeps it from exec'ing the hook away).
    std::string command(const fs::path& input, const fs::path& out) const {
        std::string inner = hook_command(root / "hooks") + " < " + sh_quote(input.string()) + " > " + sh_quote(out.string()) +
                            "; echo $? > " + sh_quote((root / "rc").string()) + "; echo $$ > " +
                            sh_quote((root / "claude.pid").string()) + "; wait";
        return sh_quote(fake_claude.string()) + " -c " + sh_quote(inner);
    }
    int run(std::string_view input) const {
        spit(root / "in.json", input);
        return std::system(command(root / "in.json", root / "out.txt").c_str());
    }
};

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
         "{\"session_id\":\"s2\",\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"say \\\"%s %d\\\" \\\\ \\u00e9 \\n ok\"}\n\n",
         "UserPromptSubmit", std::nullopt, std::nullopt},
        {"pretty printed input", "{\n  \"session_id\": \"s3\",\n  \"hook_event_name\": \"Stop\"\n}", "Stop", std::nullopt,
         std::nullopt},
        {"session end", R"({"session_id":"s4","hook_event_name":"SessionEnd","reason":"exit"})", "SessionEnd",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        DataFolder d;
        const auto before = unix_now_ms();
        ASSERT_EQ(d.run(c.input), 0) << c.name;
        const auto after = unix_now_ms();
        EXPECT_EQ(slurp(d.root / "rc"), "0\n") << c.name;
        EXPECT_EQ(slurp(d.root / "out.txt"), "") << c.name;  // stdout would become Claude Code context
        auto spooled = files_in(d.root / "spool");
        ASSERT_EQ(spooled.size(), 1u) << c.name;
        ASSERT_EQ(std::distance(fs::directory_iterator(d.root / "spool"), fs::directory_iterator()), 1) << c.name;
        EXPECT_EQ(fs::status(spooled[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        auto read = read_spool_file(spooled[0], after);
        ASSERT_EQ(read.kind, SpoolRead::Kind::Event) << c.name << ": " << read.error.text();
        const auto& ev = read.event;
        EXPECT_EQ(ev.kind.name(), c.kind) << c.name;
        EXPECT_EQ(ev.cwd, c.cwd) << c.name;
        EXPECT_EQ(ev.transcript_path, c.transcript) << c.name;
        ASSERT_TRUE(ev.received_at.has_value()) << c.name;
        EXPECT_GE(*ev.received_at, before - 1) << c.name;
        EXPECT_LE(*ev.received_at, after) << c.name;
        // The hook's parent is named like Claude Code, so its id is carried.
        ASSERT_TRUE(ev.claude_pid.has_value()) << c.name;
        EXPECT_EQ(std::to_string(*ev.claude_pid) + "\n", slurp(d.root / "claude.pid")) << c.name;
    }
    // Prompt text survives byte for byte.
    DataFolder d;
    ASSERT_EQ(d.run(cases[1].input), 0);
    auto read = read_spool_file(files_in(d.root / "spool")[0], unix_now_ms());
    ASSERT_EQ(read.kind, SpoolRead::Kind::Event);
    ASSERT_TRUE(read.event.kind.get<hook::UserPromptSubmit>());
    EXPECT_EQ(read.event.kind.get<hook::UserPromptSubmit>()->prompt, "say \"%s %d\" \\ \u00e9 \n ok");
}

TEST(HookScript, NoClaudeAncestorMeansNoProcessIdAndEmptyInputWritesNothing) {
    DataFolder d;
    spit(d.root / "in.json", R"({"session_id":"s","hook_event_name":"Stop"})");
    // Run straight from the test, with no Claude Code among the ancestors.
    std::string cmd = hook_command(d.root / "hooks") + " < " + sh_quote((d.root / "in.json").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto spooled = files_in(d.root / "spool");
    ASSERT_EQ(spooled.size(), 1u);
    auto envelope = json::parse(slurp(spooled[0]));
    ASSERT_TRUE(envelope.ok());
    EXPECT_FALSE((*envelope)["extra"].contains("claudePid"));  // never 0, never a stranger's id

    DataFolder empty;
    ASSERT_EQ(empty.run(""), 0);
    EXPECT_TRUE(files_in(empty.root / "spool").empty());
}

// Permission requests: the request file holds tool_input as a JSON string of
// that JSON; the decision file written by the test becomes Claude Code's answer.
TEST(HookScript, PermissionRoundTrip) {
    const std::string input =
        R"({"session_id":"s-9","transcript_path":"/t.jsonl","cwd":"/w","hook_event_name":"PermissionRequest",)"
        R"("tool_name":"Bash","tool_input":{"command":"echo \"a}b\" \\ 'q'\n","n":[1,{"x":"]"}],"e":{}},)"
        R"("permission_suggestions":[{"type":"addRules"}]})";
    const std::string head = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":)";
    struct Case {
        const char* name;
        const char* decision_file;
        std::string expected_stdout;
    } cases[] = {
        {"allow", "{\n  \"decision\": \"allow\",\n  \"answeredAtMs\": 1\n}", head + R"("allow"}}})" "\n"},
        {"deny with reason", "{\n  \"decision\": \"deny\",\n  \"reason\": \"Not \\\"now\\\" \u00e9\",\n  \"answeredAtMs\": 1\n}",
         head + R"("deny","message":"Not \"now\" é"}}})" "\n"},
        {"deny without reason", "{\n  \"decision\": \"deny\",\n  \"answeredAtMs\": 1\n}",
         head + R"("deny","message":"Denied in Tallyhand."}}})" "\n"},
        {"defer", "{\n  \"decision\": \"defer\",\n  \"answeredAtMs\": 1\n}", ""},
    };
    for (const auto& c : cases) {
        DataFolder d;
        spit(d.root / "in.json", input);
        std::string cmd = d.command(d.root / "in.json", d.root / "out.txt") + " &";
        ASSERT_EQ(std::system(cmd.c_str()), 0);

        ASSERT_TRUE(wait_for([&] { return files_in(d.root / "perms").size() == 1; }, std::chrono::seconds(10))) << c.name;
        const fs::path request = files_in(d.root / "perms")[0];
        const std::string id = request.stem().string();
        EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return std::isalnum((unsigned char)ch) || ch == '-' || ch == '.'; }))
            << id;
        EXPECT_NE(id.front(), '.');
        auto req = json::parse(slurp(request));
        ASSERT_TRUE(req.ok()) << slurp(request);
        EXPECT_EQ((*req)["session_id"], "s-9");
        EXPECT_EQ((*req)["cwd"], "/w");
        EXPECT_EQ((*req)["tool_name"], "Bash");
        ASSERT_TRUE((*req)["tool_input"].is_string());
        auto tool_input = json::parse((*req)["tool_input"].get<std::string>());
        ASSERT_TRUE(tool_input.ok());
        EXPECT_EQ(*tool_input, (*json::parse(input))["tool_input"]);

        // The engine also sees the event itself.
        auto spooled = files_in(d.root / "spool");
        ASSERT_EQ(spooled.size(), 1u);
        EXPECT_EQ(read_spool_file(spooled[0], unix_now_ms()).event.kind.name(), "PermissionRequest");

        fs::create_directories(d.root / "perm-answers");
        spit(d.root / "perm-answers" / ".tmp", c.decision_file);
        fs::rename(d.root / "perm-answers" / ".tmp", d.root / "perm-answers" / (id + ".json"));
        ASSERT_TRUE(wait_for([&] { return fs::exists(d.root / "rc"); }, std::chrono::seconds(10))) << c.name;
        ASSERT_TRUE(wait_for([&] { return slurp(d.root / "rc") == "0\n"; }, std::chrono::seconds(2))) << c.name;
        EXPECT_EQ(slurp(d.root / "out.txt"), c.expected_stdout) << c.name;
        EXPECT_FALSE(fs::exists(d.root / "perm-answers" / (id + ".json"))) << c.name;
    }
}

// When Claude Code goes away (the user answered in the terminal and the
// session ended), the waiting hook ends by itself and leaves no request behind.
TEST(HookScript, PermissionWaitEndsWhenClaudeCodeIsGone) {
    DataFolder d;
    spit(d.root / "in.json", R"({"session_id":"s","hook_event_name":"PermissionRequest","tool_name":"Read","tool_input":{}})");
    std::string inner = hook_command(d.root / "hooks") + " < " + sh_quote((d.root / "in.json").string()) + " > " +
                        sh_quote((d.root / "out.txt").string()) + " & sleep 0.5; exit 0";
    std::string cmd = "(" + sh_quote(d.fake_claude.string()) + " -c " + sh_quote(inner) + "; touch " +
                      sh_quote((d.root / "parent-gone").string()) + ") &";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return fs::exists(d.root / "parent-gone"); }, std::chrono::seconds(10)));
    ASSERT_TRUE(wait_for([&] { return files_in(d.root / "perms").empty(); }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(slurp(d.root / "out.txt"), "");
}
