#pragma once
// What the tests against the real Claude Code share: the copy pinned by the
// committed lock file (installed on first use) and the stand-in model API on
// 127.0.0.1 (`model_api.mjs`).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/hooks_config.hpp"

namespace tallyhand::test::e2e {

namespace fs = std::filesystem;

inline const fs::path kE2eDir = fs::path(TALLYHAND_SOURCE_DIR) / "tests" / "e2e";

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline fs::path claude_bin() { return kE2eDir / "node_modules" / ".bin" / "claude"; }

// Claude Code pinned by the committed lock file, installed on first use.
inline bool ensure_claude_installed() {
    const fs::path bin = claude_bin();
    if (fs::exists(bin) && fs::last_write_time(kE2eDir / "package-lock.json") <=
                               fs::last_write_time(kE2eDir / "node_modules" / ".package-lock.json"))
        return true;
    std::string cmd =
        "cd " + core::sh_quote(kE2eDir.string()) + " && npm ci --no-audit --no-fund --loglevel=error >&2";
    return std::system(cmd.c_str()) == 0 && fs::exists(bin);
}

// The stand-in model API, ended (by its process id) with the object.
struct ModelApi {
    pid_t pid = 0;
    int port = 0;
    fs::path log;
    explicit ModelApi(const fs::path& dir) {
        log = dir / "model-api.log";
        const fs::path port_file = dir / "model-api.port", pid_file = dir / "model-api.pid";
        std::string cmd = "node " + core::sh_quote((kE2eDir / "model_api.mjs").string()) + " > " +
                          core::sh_quote(port_file.string()) + " 2> " + core::sh_quote(log.string()) + " & echo $! > " +
                          core::sh_quote(pid_file.string());
        if (std::system(cmd.c_str()) != 0) return;
        pid = std::atoi(slurp(pid_file).c_str());
        for (int i = 0; i < 200 && port == 0; ++i) {
            port = std::atoi(slurp(port_file).c_str());
            if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~ModelApi() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

}  // namespace tallyhand::test::e2e
