// How long Claude Code waits for our hook. Claude Code runs the installed
// command through `sh -c` with the hook input on standard input and waits for
// it, so the figure that matters is the wall time of one such run, compared in
// the same run with the cheapest possible hook, `sh -c 'cat > file'`. Runs of
// the three commands are interleaved so that the machine's load falls on all
// of them alike.
//
// Printed figures (targets):
//   hook with the helper / cat        <= 1.5
//   script alone / cat                <= 3 (the fallback, for a copy without the helper)
//   a permission prompt without a running Tallyhand, added to a plain event
//                                     <= 50 ms
//   decision file -> Claude Code has the decision (median and worst)
//                                     <= 20 ms
//
//   hook_script_bench [rounds]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/hooks_config.hpp"

namespace fs = std::filesystem;
using tallyhand::core::sh_quote;
using Steady = std::chrono::steady_clock;

extern char** environ;

namespace {

// An absolute path: the bench may be started from any folder.
const fs::path kSourceHooks = TALLYHAND_SOURCE_HOOKS;

const std::string kPromptInput =
    R"({"session_id":"41cbc5b8-79e0-4111-b95a-e16e12c9a38b","transcript_path":)"
    R"("/home/me/.claude/projects/-home-me-work/41cbc5b8-79e0-4111-b95a-e16e12c9a38b.jsonl",)"
    R"("cwd":"/home/me/work","permission_mode":"default","hook_event_name":"UserPromptSubmit",)"
    R"("prompt":"Please look at the failing test in tests/core and tell me why it fails."})";
const std::string kPermissionInput =
    R"({"session_id":"41cbc5b8-79e0-4111-b95a-e16e12c9a38b","cwd":"/home/me/work","hook_event_name":"PermissionRequest",)"
    R"("tool_name":"Bash","tool_input":{"command":"ls -la","description":"List files"},"permission_suggestions":[]})";

struct Folder {
    fs::path root;
    explicit Folder(const std::string& name, bool helper) {
        root = fs::temp_directory_path() / ("hook_script_bench-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "hooks");
        fs::permissions(root, fs::perms::owner_all);
        fs::copy_file(kSourceHooks / "tallyhand-hook.sh", root / "hooks" / "tallyhand-hook.sh");
        if (helper) fs::copy_file(TALLYHAND_HOOK_HELPER, root / "hooks" / "tallyhand-hook-helper");
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string command() const { return "sh " + sh_quote((root / "hooks" / "tallyhand-hook.sh").string()); }
};

// Starts `sh -c command` as Claude Code does, with `input` on standard input
// and standard output on a pipe when `out` is given.
pid_t start(const std::string& command, const fs::path& input, int* out = nullptr) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    int pipefd[2] = {-1, -1};
    if (out) {
        if (::pipe2(pipefd, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    std::string c = command;
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, c.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    if (out) {
        ::close(pipefd[1]);
        *out = pipefd[0];
    }
    return pid;
}

double run_ms(const std::string& command, const fs::path& input) {
    const auto t0 = Steady::now();
    const pid_t pid = start(command, input);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

}  // namespace

int main(int argc, char** argv) {
    // The hook looks for Claude Code among its ancestors and stops at the first
    // match. Under its own name this bench would make every run walk the whole
    // chain above it, which Claude Code's hooks never do: the bench stands in
    // for Claude Code, so it goes by its name.
    ::prctl(PR_SET_NAME, "claude", 0, 0, 0);
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    Folder base("cat", false), helper("helper", true), script("script", false);
    const fs::path prompt = base.root / "prompt.json", permission = base.root / "permission.json";
    write(prompt, kPromptInput);
    write(permission, kPermissionInput);
    const std::string cat = "cat > " + sh_quote((base.root / "out.json").string());

    std::vector<double> t_cat, t_helper, t_script, t_perm_helper, t_perm_script;
    for (int i = 0; i < rounds; ++i) {
        t_cat.push_back(run_ms(cat, prompt));
        t_helper.push_back(run_ms(helper.command(), prompt));
        t_script.push_back(run_ms(script.command(), prompt));
        // No Tallyhand holds the mark: the prompt must not wait.
        t_perm_helper.push_back(run_ms(helper.command(), permission));
        t_perm_script.push_back(run_ms(script.command(), permission));
        if (i % 200 == 199) {
            for (const Folder* f : {&helper, &script}) fs::remove_all(f->root / "spool");
        }
    }
    std::printf("hook per event, median of %d interleaved runs (ms):\n", rounds);
    std::printf("  sh -c 'cat > file'       %7.3f\n", median(t_cat));
    std::printf("  hook with the helper     %7.3f   ratio to cat %.2f (target <= 1.5)\n", median(t_helper),
                median(t_helper) / median(t_cat));
    std::printf("  script alone (fallback)  %7.3f   ratio to cat %.2f (target <= 3)\n", median(t_script),
                median(t_script) / median(t_cat));
    std::printf("permission prompt without a running Tallyhand, added to a plain event (ms, target <= 50):\n");
    std::printf("  with the helper          %7.3f\n", median(t_perm_helper) - median(t_helper));
    std::printf("  script alone             %7.3f\n", median(t_perm_script) - median(t_script));

    // Decision latency: a running Tallyhand (the mark held here) answers by
    // renaming a decision file into place; the clock runs from the rename to
    // the decision arriving on the hook's standard output.
    for (const Folder* f : {&helper, &script}) {
        const int lock = ::open((f->root / "running.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ::flock(lock, LOCK_EX);
        fs::create_directories(f->root / "perm-answers");
        fs::permissions(f->root / "perm-answers", fs::perms::owner_all);
        std::vector<double> latency;
        const int asks = std::max(5, rounds / 15);
        for (int i = 0; i < asks; ++i) {
            int out = -1;
            const pid_t pid = start(f->command(), permission, &out);
            fs::path request;
            while (request.empty()) {
                std::error_code ec;
                for (fs::directory_iterator it(f->root / "perms", ec), end; !ec && it != end; it.increment(ec))
                    if (it->path().extension() == ".json") request = it->path();
                if (request.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const std::string id = request.stem().string();
            fs::remove(request);
            // Let the hook settle into its wait, as it would while the user reads the prompt.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            write(f->root / "perm-answers" / ".tmp", R"({"decision":"allow","answeredAtMs":1})");
            const auto t0 = Steady::now();
            fs::rename(f->root / "perm-answers" / ".tmp", f->root / "perm-answers" / (id + ".json"));
            pollfd p{out, POLLIN, 0};
            ::poll(&p, 1, 10000);
            latency.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
            ::close(out);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::close(lock);
        std::printf(
            "decision file -> decision on standard output, %s (ms, target <= 20): median %.2f, worst %.2f of %d\n",
            f == &helper ? "with the helper" : "script alone", median(latency), worst(latency), asks);
    }
    return 0;
}
