#pragma once
// Running the real Claude Code (pinned in package-lock.json, installed on
// first use) against the stand-in model API on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/hooks_config.hpp"  // sh_quote
#include "tests/support/test_support.hpp"

namespace tallyhand::test {

inline const std::filesystem::path kE2eDir = std::filesystem::path(TALLYHAND_SOURCE_DIR) / "tests" / "e2e";

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Claude Code pinned by the committed lock file, installed on first use.
// Several end-to-end tests start at once: the install runs under a lock so
// that no test starts the program while another one is rewriting it.
inline bool ensure_claude_installed() {
    namespace fs = std::filesystem;
    const fs::path bin = kE2eDir / "node_modules" / ".bin" / "claude";
    const int lock = ::open((kE2eDir / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) ::close(lock);
        return false;
    }
    bool ok = true;
    std::error_code ec;
    if (!(fs::exists(bin) && fs::last_write_time(kE2eDir / "package-lock.json", ec) <=
                                 fs::last_write_time(kE2eDir / "node_modules" / ".package-lock.json", ec))) {
        std::string cmd =
            "cd " + core::sh_quote(kE2eDir.string()) + " && npm ci --no-audit --no-fund --loglevel=error >&2";
        ok = std::system(cmd.c_str()) == 0 && fs::exists(bin);
    }
    ::close(lock);  // releases the lock
    return ok;
}

// The stand-in model API, stopped (by its process id) when this goes.
struct ModelApi {
    pid_t pid = 0;
    int port = 0;
    std::filesystem::path log;
    explicit ModelApi(const std::filesystem::path& dir) {
        using core::sh_quote;
        log = dir / "model-api.log";
        const auto port_file = dir / "model-api.port", pid_file = dir / "model-api.pid";
        std::string cmd = "node " + sh_quote((kE2eDir / "model_api.mjs").string()) + " > " +
                          sh_quote(port_file.string()) + " 2> " + sh_quote(log.string()) + " & echo $! > " +
                          sh_quote(pid_file.string());
        if (std::system(cmd.c_str()) != 0) return;
        pid = std::atoi(slurp(pid_file).c_str());
        // The port is whole once its line has ended.
        eventually([&] {
            const std::string printed = slurp(port_file);
            if (printed.find('\n') != std::string::npos) port = std::atoi(printed.c_str());
            return port != 0;
        });
    }
    ~ModelApi() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

// `claude -p <prompt>` in `project` with `claude_dir` as its folder, in a
// clean environment where only the stand-in API is reachable (everything else
// goes to a closed local port through the proxy variables). True when it
// exited 0; its output is in `out`.
inline bool run_claude_print(const ModelApi& api, const std::filesystem::path& claude_dir,
                             const std::filesystem::path& home, const std::filesystem::path& project,
                             const std::string& prompt, const std::filesystem::path& out) {
    using core::sh_quote;
    const std::string env =
        "env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" + sh_quote(home.string()) +
        " CLAUDE_CONFIG_DIR=" + sh_quote(claude_dir.string()) +
        " TALLYHAND_CLAUDE_DIR=" + sh_quote(claude_dir.string()) +
        " ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(api.port) +
        " ANTHROPIC_API_KEY=sk-ant-e2e-stand-in DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1"
        " CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9"
        " NO_PROXY=127.0.0.1,localhost";
    const std::string cmd = "cd " + sh_quote(project.string()) + " && " + env + " timeout 180 " +
                            sh_quote((kE2eDir / "node_modules" / ".bin" / "claude").string()) + " -p " +
                            sh_quote(prompt) + " < /dev/null > " + sh_quote(out.string()) + " 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace tallyhand::test
