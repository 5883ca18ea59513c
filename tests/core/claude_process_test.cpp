// The one rule for "is this Claude Code", over the forms it runs in here.
#include <gtest/gtest.h>

#include "core/claude_process.hpp"

using namespace tallyhand::core;

// Either name can settle the match alone: claude passes with no path, and MainThread passes
// through a path ending in claude.exe. A version number as file name needs claude/versions
// directly above it, so 2.1.346 passes there but not directly under claude. The rule sees no
// command line, so node and bun are accepted by program name whatever script they run.
TEST(ClaudeProcessRule, AcceptsEveryFormClaudeCodeRunsIn) {
    struct Case {
        const char* what;
        const char* comm;
        const char* exe;
        bool claude;
    };
    const Case cases[] = {
        // npm: node running cli.js, or the package's own program.
        {"node running cli.js", "node", "/usr/bin/node", true},
        {"npm package's program", "claude.exe", "/w/node_modules/@anthropic-ai/claude-code/bin/claude.exe", true},
        {"npm program under a renamed task", "MainThread", "/w/bin/claude.exe", true},
        // The native installer: versions/<x.y.z> through a `claude` link.
        {"native copy through the link", "claude", "/home/u/.local/share/claude/versions/2.1.346", true},
        {"native copy started by its own path", "2.1.346", "/home/u/.local/share/claude/versions/2.1.346", true},
        {"native copy replaced while running", "2.1.346", "/home/u/.local/share/claude/versions/2.1.346 (deleted)",
         true},
        {"native copy, other user (no exe)", "claude", "", true},
        {"claude on PATH", "claude", "/usr/local/bin/claude", true},
        {"bun", "bun", "/opt/bun/bin/bun", true},
        {"any case, .exe", "Claude.EXE", "", true},
        // Not Claude Code.
        {"a shell", "sh", "/usr/bin/dash", false},
        {"versions of another program", "1.2.3", "/opt/tool/versions/1.2.3", false},
        {"claude folder but no versions", "2.1.346", "/home/u/.local/share/claude/2.1.346", false},
        {"not a version number", "latest", "/home/u/.local/share/claude/versions/latest", false},
        {"a single number", "7", "/home/u/.local/share/claude/versions/7", false},
        {"empty dot group", "2..1", "/home/u/.local/share/claude/versions/2..1", false},
        {"longer names", "claude-code", "/usr/bin/claude-code", false},
        {"node-like", "node.js", "/usr/bin/nodejs", false},
        {".exe alone", ".exe", "", false},
        {"nothing known", "", "", false},
        {"relative versions path", "2.1.3", "versions/2.1.3", false},
    };
    // The label is printed on a mismatch, because the two names alone do not say which form was
    // meant.
    for (const auto& c : cases) EXPECT_EQ(is_claude_process(c.comm, c.exe), c.claude) << c.what;
}

// A version name is two or more groups of digits joined by single dots. 10.0 passes, 2 has only
// one group, 2..1 has an empty group, and 2.1.3a and v2.1.3 carry a letter.
TEST(ClaudeProcessRule, VersionNames) {
    for (const char* yes : {"2.1.346", "10.0", "0.0.1"}) EXPECT_TRUE(is_version_name(yes)) << yes;
    for (const char* no : {"", "2", ".2.1", "2.1.", "2..1", "2.1.3a", "v2.1.3"})
        EXPECT_FALSE(is_version_name(no)) << no;
}
