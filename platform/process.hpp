#pragma once
// The process table: one snapshot of the running processes (id, parent id,
// image name), the "has it exited" test, and termination. Callers walk the
// snapshot themselves (close a session's process tree, liveness of sessions).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/claude_process.hpp"
#include "core/common/result.hpp"

namespace tallyhand::platform {

struct ProcessEntry {
    std::string name;  // bare executable file name, e.g. "claude"
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    // The foreground process group of the process's controlling terminal; 0
    // when it has none (or the facility does not know terminals).
    std::uint32_t foreground_group = 0;
    // When the process was created (any monotonic unit); 0 when the listing
    // does not say. Windows reuses process ids while children of the old
    // owner live on, so there a parent id is trusted only for a child not
    // older than the parent. Here it is the start time in clock ticks since
    // boot: with the id it names one process for good, even after the id is
    // reused (an orphan is handed to an older ancestor here, so the child
    // test holds too).
    std::uint64_t created_at = 0;
    // The controlling terminal's device number; 0 when it has none (or the
    // facility does not know terminals).
    std::uint32_t terminal = 0;
    // The kernel's name of the process (the name it was started under, which
    // a link keeps) and the executable's full path (empty when it cannot be
    // read); empty both when the facility does not know them.
    std::string comm;
    std::string exe;
    bool operator==(const ProcessEntry&) const = default;
};

// Whether the process is Claude Code, by the one rule every caller shares
// (core/claude_process.hpp), over every name the listing knows.
inline bool is_claude_code(const ProcessEntry& p) {
    return core::is_claude_name(p.name) || core::is_claude_process(p.comm, p.exe);
}

// What a Claude Code process shows for as long as it runs: when it started
// (as `ProcessEntry::created_at`), which with its id names it apart from a
// later owner of the id, and the executable it runs (as `ProcessEntry::exe`).
struct ClaudeProcess {
    std::uint64_t created_at = 0;
    std::string exe;
    bool operator==(const ClaudeProcess&) const = default;
};

// One process for good: its id and when it started (as
// `ProcessEntry::created_at`), which a later owner of the id does not share.
struct ProcessMark {
    std::uint32_t pid = 0;
    std::uint64_t created_at = 0;
    auto operator<=>(const ProcessMark&) const = default;
};

class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    // Error text: "could not list processes: " followed by the system's reason.
    virtual Result<std::vector<ProcessEntry>> list() const = 0;
    // One process read afresh, without listing the others; none when it is
    // gone (or ended and waits to be reaped).
    virtual std::optional<ProcessEntry> info(std::uint32_t pid) const = 0;
    // True when the process is gone, cannot be inspected, or has ended and
    // waits to be reaped; false only for a running process.
    virtual bool has_exited(std::uint32_t pid) const = 0;
    // Which of `pids` are running processes of Claude Code now (`is_claude_code`;
    // the gone and the ended-but-unreaped are not), each with what it showed
    // when read. Fails, as `list` does, only when the system cannot tell at
    // all. This reads each process on its own; an implementation may instead
    // remember a process it has read, and what it showed, until it ends, so
    // that asking again about the same processes costs almost nothing.
    virtual Result<std::map<std::uint32_t, ClaudeProcess>> claude_among(const std::set<std::uint32_t>& pids) const {
        std::map<std::uint32_t, ClaudeProcess> out;
        for (const std::uint32_t pid : pids)
            if (auto e = info(pid); e && is_claude_code(*e)) out.emplace(pid, ClaudeProcess{e->created_at, e->exe});
        return out;
    }
    // Which of `processes` no longer run: gone, ended and waiting to be
    // reaped, or their id now another process's. This reads each process on
    // its own; an implementation may instead follow the processes of the last
    // call until they end (letting go of those no longer asked about), so that
    // asking again about the same processes costs almost nothing.
    virtual std::set<ProcessMark> ended_among(const std::set<ProcessMark>& processes) const {
        std::set<ProcessMark> out;
        for (const auto& p : processes)
            if (auto e = info(p.pid); !e || e->created_at != p.created_at) out.insert(p);
        return out;
    }
    // The present moment as `ProcessEntry::created_at` counts time, so that a
    // caller can tell whether a process started before something it did;
    // none when the facility cannot say.
    virtual std::optional<std::uint64_t> created_at_now() const { return std::nullopt; }
    // True when the process was told to end. The exit code is honoured where the
    // OS lets one process set another's (not on this machine: see below).
    virtual bool terminate(std::uint32_t pid, std::uint32_t exit_code) = 0;
};

ProcessControl& process_control();

}  // namespace tallyhand::platform
