// Files another user left in the data folder while its folders were open to
// everyone, met by a real start of the program: none of them is read, run or
// handed on after it; each is moved aside or replaced by a file of the
// program's own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/data/mcp_config.hpp"
#include "core/hooks_config.hpp"
#include "tests/app/raw_http.hpp"
#include "tests/e2e/program.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;
using core::sh_quote;

struct stat facts_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) st.st_nlink = 0;
    return st;
}

// A regular file of this user's with one name.
bool trusted(const fs::path& p) {
    const struct stat st = facts_of(p);
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

std::string post_mcp(std::uint16_t port, const std::string& token, const std::string& body) {
    test::RawConn c(port);
    if (!c.ok()) return "no connection";
    const std::string host = "127.0.0.1:" + std::to_string(port);
    c.send("POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.read_response().value_or("no answer");
}

// The data folder with its folders open to all, as a planter found it, and
// the ways another user (nobody) leaves an entry in it.
class PlantedFiles : public testing::Test {
protected:
    using Plant = std::function<void(const fs::path&, const std::string&)>;
    struct Case {
        const char* what;
        fs::path path;  // under the data folder
        Plant plant;
        std::string bytes;
        bool replaced;  // the program puts a file of its own in its place
    };

    void SetUp() override {
        nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to plant files as another user";
        fs::create_directories(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        for (const char* sub : {"", "hooks", "logs", "spool", "phone", "remote", "statusline", "spool-quarantine"}) {
            fs::create_directories(data / sub);
            fs::permissions(data / sub, fs::perms::all);
        }
        fs::permissions(theirs, fs::perms::all);
    }

    // Plants the cases, starts the program on the folder, waits until it has
    // swept, served MCP and refreshed the hooks, and checks every case: moved
    // aside by rename, named in the log, and at most a fresh file of the
    // program's own in its place.
    std::unique_ptr<test::ProgramRun> start_and_check(const std::vector<Case>& cases) {
        for (const auto& c : cases) c.plant(data / c.path, c.bytes);
        auto program = std::make_unique<test::ProgramRun>(root / "tallyhand.out", env());
        EXPECT_TRUE(program->started()) << program->output();
        EXPECT_TRUE(test::program_logged(data, "spool replay complete", test::kProgramStartLimit))
            << program->output();
        EXPECT_TRUE(test::program_logged(data, "MCP server listening", test::kProgramStartLimit));
        EXPECT_TRUE(test::program_logged(data, "installed hook scripts refreshed", test::kProgramStartLimit))
            << test::program_log(data);

        const fs::path quarantine = data / "spool-quarantine";
        const std::string log = test::program_log(data);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const fs::path at = data / c.path;
            if (c.replaced) {
                EXPECT_TRUE(trusted(at));
            } else {
                // Gone, or at most a fresh file the program wrote of its own.
                EXPECT_TRUE(facts_of(at).st_nlink == 0 || trusted(at));
            }
            // The hook scripts' refresh replaces them by rename instead.
            if (c.path.parent_path() == "hooks") continue;
            EXPECT_NE(facts_of(quarantine / c.path.filename()).st_nlink, 0u) << "moved, not copied or deleted";
            EXPECT_NE(log.find("quarantining an untrusted file of the data folder"), std::string::npos);
            EXPECT_NE(log.find(at.string()), std::string::npos);
        }
        EXPECT_EQ(program->output().find("could not move it aside"), std::string::npos) << program->output();
        return program;
    }

    test::ProgramEnv env() const {
        auto env = test::program_env(root, data);
        env.insert(env.end(), {{"TALLYHAND_CLAUDE_DIR", (root / "claude").string()},
                               {"HOME", (root / "home").string()},
                               {"TALLYHAND_LOG", "info"},
                               {"TALLYHAND_SESSIONS_DIR", (root / "no-registry").string()}});
        return env;
    }

    const passwd* nobody = nullptr;
    test::TempDir tmp;
    const fs::path root = tmp.path();
    const fs::path data = root / "data";
    const fs::path theirs = root / "nobody";  // the planter's own folder, where it keeps second names

    const Plant as_nobody = [this](const fs::path& p, const std::string& bytes) {
        test::write_file(p, bytes);
        ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    };
    const Plant linked = [this](const fs::path& p, const std::string& bytes) {
        as_nobody(theirs / p.filename(), bytes);
        fs::create_symlink(theirs / p.filename(), p);
    };
    const Plant second_name = [this](const fs::path& p, const std::string& bytes) {
        test::write_file(p, bytes);
        fs::create_hard_link(p, theirs / p.filename());
    };
    const Plant socket_file = [](const fs::path& p, const std::string&) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(p.string().size(), sizeof(addr.sun_path));
        std::strcpy(addr.sun_path, p.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    };
    const Plant fifo = [](const fs::path& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); };
};

TEST_F(PlantedFiles, NothingAnotherUserLeftInTheDataFolderIsTrustedAfterAStart) {
    const std::string hook_bytes = test::slurp(fs::path(TALLYHAND_HOOKS_BUILD_DIR) / core::kShellScript);
    ASSERT_FALSE(hook_bytes.empty());
    const std::string planted_session = "0badc0de-0000-4000-8000-000000000001";
    const std::vector<Case> cases = {
        {"settings another user owns", "settings.json", as_nobody, R"({"phoneEnabled":true,"phoneAllow":"*"})", false},
        {"a token another user chose", "mcp.json", as_nobody, R"({"port":4100,"token":"x"})", true},
        {"pins through a link", "pinned.json", linked, R"({"pinned":[],"later":[]})", false},
        // What decides which start runs on the folder, and where a later one
        // hands over: replaced by the running copy's own.
        {"the running lock through a link", "running.lock", linked, "", true},
        {"a hand-over record another user owns", "running.socket", as_nobody, (theirs / "their.sock").string() + "\n",
         true},
        {"a saved list with a second name", "closed-sessions.json", second_name, "[]", false},
        {"another user's phone device", "phone/devices.json", as_nobody, R"([{"id":"d","key":"k"}])", false},
        {"the remote link through a link", "remote/remote.json", linked, "{}", false},
        {"another user's hook event", "spool/planted.json", as_nobody,
         R"({"event":"SessionStart","payload":{"session_id":")" + planted_session + R"(","cwd":"/tmp"}})", false},
        {"a status-line capture with a second name", "statusline/" + planted_session + ".json", second_name, "{}",
         false},
        {"the hook script, right bytes, another user's with a second name", "hooks/tallyhand-hook.sh",
         [&](const fs::path& p, const std::string& bytes) {
             as_nobody(p, bytes);
             fs::create_hard_link(p, theirs / "kept-hook.sh");
         },
         hook_bytes, true},
    };
    const auto program = start_and_check(cases);
    const std::string log = test::program_log(data);
    EXPECT_NE(log.find("replayed=0"), std::string::npos) << "the planted event became no row";

    // The planted token is refused; the program's own fresh one is taken.
    const auto config = app::mcp::load_mcp_config(test::real_disk, data);
    ASSERT_TRUE(config);
    EXPECT_NE(config->token, "x");
    const std::string notify =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"notify_user","arguments":{"message":"hi"}}})";
    EXPECT_EQ(post_mcp(config->port, "x", notify).rfind("HTTP/1.1 401", 0), 0u);
    EXPECT_EQ(
        post_mcp(config->port, config->token, R"({"jsonrpc":"2.0","id":2,"method":"ping"})").rfind("HTTP/1.1 200", 0),
        0u);

    // What the planter writes through its kept name now never runs.
    test::write_file(theirs / "kept-hook.sh", "touch " + sh_quote((root / "planted-hook-ran").string()) + "\n");
    const std::string run =
        "sh " + sh_quote((data / "hooks" / core::kShellScript).string()) + " </dev/null >/dev/null 2>&1";
    (void)std::system(run.c_str());
    EXPECT_FALSE(fs::exists(root / "planted-hook-ran"));
    EXPECT_EQ(test::slurp(data / "hooks" / core::kShellScript), hook_bytes);
    program->stop();
}

// What stands where one of the program's files belongs and is no file at all
// (a folder, FIFO, device or socket another user made): the program could
// never replace it, and every start, settings change or MCP start would fail
// on it. Another user's log file is set aside too, before the first line.
TEST_F(PlantedFiles, WhatStandsWhereAFileBelongsIsSetAsideAndReplaced) {
    const Plant folder = [&](const fs::path& p, const std::string&) {
        fs::create_directory(p);
        test::write_file(p / "inside", "x");
        ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    };
    const Plant device = [](const fs::path& p, const std::string&) {
        ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);  // like /dev/null
    };
    const std::vector<Case> cases = {
        {"the running lock as a folder", "running.lock", folder, "", true},
        {"the MCP configuration as a folder", "mcp.json", folder, "", true},
        {"the settings as a folder", "settings.json", folder, "", false},
        {"the hook script as a folder", "hooks/tallyhand-hook.sh", folder, "", true},
        {"the hook helper as a FIFO", "hooks/tallyhand-hook-helper", fifo, "", true},
        {"the names as a FIFO", "session-names.json", fifo, "", false},
        {"the open sessions as a device", "live-sessions.json", device, "", false},
        {"the hand-over record as a socket", "running.socket", socket_file, "", true},
        {"a status-line capture as a folder", "statusline/0badc0de-0000-4000-8000-000000000002.json", folder, "",
         false},
        {"another user's log", "logs/tallyhand.log", as_nobody, "planted line\n", true},
        {"the log's backup with a second name", "logs/tallyhand.log.1", second_name, "planted line\n", false},
    };
    const auto program = start_and_check(cases);
    // A folder is no file a rename replaces: it went aside first.
    EXPECT_TRUE(fs::exists(data / "spool-quarantine" / core::kShellScript / "inside"));
    EXPECT_EQ(test::program_log(data).find("planted line"), std::string::npos)
        << "the program wrote into a log it did not make";
    program->stop();
}

// A copy runs on the folder; beside its own entries someone plants others at
// names the program does not make (another user's socket, a FIFO, a link). A
// later start hands over and leaves everything as it was: what was planted,
// the running copy's agent-question socket, its running lock, its hand-over
// record and socket, and the log it writes. The next copy that holds the
// folder sets aside what was planted, and nothing of its own.
TEST_F(PlantedFiles, ALaterStartTouchesNothingAndOnlyTheCopyThatHoldsTheFolderSweeps) {
    // Each made as nobody would have made it.
    const auto theirs_made = [&](const Plant& plant) {
        return [&, plant](const fs::path& p, const std::string& bytes) {
            plant(p, bytes);
            ASSERT_EQ(::lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        };
    };
    const Plant theirs_socket = theirs_made(socket_file);
    const Plant theirs_fifo = theirs_made(fifo);
    const Plant link = theirs_made([&](const fs::path& p, const std::string& bytes) {
        as_nobody(theirs / p.filename(), bytes);
        fs::create_symlink(theirs / p.filename(), p);
    });
    struct Entry {
        const char* what;
        fs::path name;
        Plant plant;  // none: the program's own
    };
    const Entry entries[] = {
        {"another user's socket at a name the program does not make", "planted.sock", theirs_socket},
        {"a FIFO at a name the program does not make", "pipe", theirs_fifo},
        {"a link at a name the program does not make", "elsewhere", link},
        {"the running copy's agent-question socket", "mcp.sock", nullptr},
        {"the running lock", "running.lock", nullptr},
        {"the hand-over record", "running.socket", nullptr},
    };
    const auto channels = [&] {
        const std::string log = test::program_log(data);
        std::size_t n = 0;
        for (auto at = log.find("MCP channel listening"); at != std::string::npos;
             at = log.find("MCP channel listening", at + 1))
            ++n;
        return n;
    };
    auto running = std::make_unique<test::ProgramRun>(root / "tallyhand.out", env());
    ASSERT_TRUE(running->started()) << running->output();
    ASSERT_TRUE(test::eventually([&] { return channels() == 1; }, test::kProgramStartLimit)) << running->output();
    for (const auto& e : entries)
        if (e.plant) e.plant(data / e.name, "x");
    std::string record = test::slurp(data / "running.socket");
    ASSERT_TRUE(record.ends_with("\n")) << record;
    record.pop_back();
    const fs::path handover = record;
    std::vector<std::pair<fs::path, struct stat>> as_they_were;
    for (const auto& e : entries) as_they_were.emplace_back(data / e.name, facts_of(data / e.name));
    as_they_were.emplace_back(handover, facts_of(handover));
    as_they_were.emplace_back(data / "logs" / "tallyhand.log", facts_of(data / "logs" / "tallyhand.log"));
    const std::string log_before = test::program_log(data);

    const fs::path out = root / "later.out";
    const int status =
        std::system(("timeout 60 " + test::program_command(env()) + " > " + sh_quote(out.string()) + " 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::slurp(out);
    EXPECT_TRUE(test::slurp(out).starts_with("Tallyhand is already running")) << test::slurp(out);
    ASSERT_TRUE(test::program_logged(data, "second instance launched; surfacing the existing window"));
    for (const auto& [path, was] : as_they_were) {
        SCOPED_TRACE(path.string());
        const struct stat now = facts_of(path);
        EXPECT_EQ(now.st_ino, was.st_ino) << "moved or replaced by the later start";
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(now.st_uid, was.st_uid);
    }
    EXPECT_FALSE(fs::exists(data / "spool-quarantine" / "mcp.sock"));
    const std::string log_after = test::program_log(data);
    EXPECT_EQ(log_after.find("Tallyhand starting", log_before.size()), std::string::npos)
        << "the later start wrote into the running copy's log";
    EXPECT_EQ(log_after.find("quarantining"), std::string::npos) << log_after;

    // The copy that holds the folder next: what was planted goes, its own stays.
    running->stop();
    running = std::make_unique<test::ProgramRun>(root / "again.out", env());
    ASSERT_TRUE(running->started()) << running->output();
    ASSERT_TRUE(test::eventually([&] { return channels() == 2; }, test::kProgramStartLimit)) << running->output();
    const std::string log = test::program_log(data);
    for (const auto& e : entries) {
        SCOPED_TRACE(e.what);
        const bool aside = facts_of(data / "spool-quarantine" / e.name).st_nlink != 0;
        const bool named = log.find("quarantining an untrusted file of the data folder path=" +
                                    (data / e.name).string()) != std::string::npos;
        EXPECT_EQ(aside, bool(e.plant));
        EXPECT_EQ(named, bool(e.plant)) << log;
        if (!e.plant) {
            EXPECT_NE(facts_of(data / e.name).st_nlink, 0u) << "the program's own entry is there";
        } else {
            EXPECT_EQ(facts_of(data / e.name).st_nlink, 0u) << "what was planted is gone";
        }
    }
    EXPECT_TRUE(S_ISSOCK(facts_of(data / "mcp.sock").st_mode)) << "the channel listens again";
    running->stop();
}

}  // namespace
