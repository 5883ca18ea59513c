#pragma once
// Starting outside programs. Always an argument vector, never a shell: no text
// that reaches an argument can change which program runs or what it is told.
// A bare program name is looked up only in the absolute folders of PATH (never
// the working folder); a name with a slash must be an absolute path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform {

struct LaunchRequest {
    std::string program;  // bare name looked up on PATH, or an absolute path
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    // Environment: ours, minus these names (exact spelling), plus these pairs.
    std::vector<std::string> env_remove;
    std::vector<std::pair<std::string, std::string>> env_set;
    // Standard input: the null device, or these bytes followed by end of file.
    std::optional<std::string> stdin_data;
    // Waited runs only: capture standard output / error (else the null device).
    bool capture_stdout = true;
    bool capture_stderr = true;
    // Waited runs only: the whole process group is killed when the limit passes.
    std::optional<std::chrono::milliseconds> time_limit;
    // Captured bytes beyond this are read and dropped (`truncated` is set).
    std::size_t max_capture_bytes = 16u << 20;
};

struct RunOutput {
    std::optional<int> exit_code;  // none when ended by a signal
    std::optional<int> signal;     // the signal that ended it
    bool timed_out = false;        // killed because the time limit passed
    bool truncated = false;        // output beyond max_capture_bytes dropped
    std::string out;
    std::string err;
    bool succeeded() const { return exit_code && *exit_code == 0 && !timed_out; }
};

// What a piped child wrote since the last read.
struct PipedOutput {
    std::string bytes;
    bool ended = false;  // its output closed: it exited (or closed it)
};

// A long-lived child whose standard input and output are pipes held by us
// (its standard error goes to the null device). Destroying it closes its
// input, ends it if it is still running and reaps it.
class PipedChild {
public:
    virtual ~PipedChild() = default;
    virtual std::uint32_t pid() const = 0;
    // Writes all of `bytes` to its input; an error once it cannot take them.
    virtual Result<void> write(std::string_view bytes) = 0;
    // What arrived on its output, waiting at most `wait` for the first bytes
    // (zero: never waits).
    virtual PipedOutput read(std::chrono::milliseconds wait) = 0;
};

class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts the program with every standard stream on the null device and does
    // not wait for it; the child is reaped in the background. Gives its id.
    virtual Result<std::uint32_t> spawn_detached(const LaunchRequest& job) = 0;
    // Starts the program and waits for it (and the time limit, if any).
    // An error only when the program could not be started.
    virtual Result<RunOutput> run(const LaunchRequest& job) = 0;
    // Starts the program with piped input and output and does not wait for
    // it (`stdin_data`, captures and time limit do not apply). A launcher
    // without pipes says so.
    virtual Result<std::unique_ptr<PipedChild>> start_piped(const LaunchRequest& job) {
        return err("This launcher cannot start " + job.program + " with pipes.");
    }
    // How the desktop's opener ended: an error sentence when it says it
    // could not open the target. Called once, on a thread of the launcher's.
    using OpenerEnded = std::function<void(Result<void> outcome)>;
    // Hands a folder or URL to the desktop's opener as its one argument and
    // does not wait for it; `ended` (when given) hears how it ended. An opener
    // may run as long as the program it opened, so `ended` can come late.
    virtual Result<void> open_with_desktop(std::string_view target, OpenerEnded ended) = 0;
    Result<void> open_with_desktop(std::string_view target) { return open_with_desktop(target, {}); }
};

// Hands the target to the opener and waits up to `limit` for it to say it
// failed: an opener that fails does so at once (no program for the target),
// and one still running after the limit counts as opened.
Result<void> open_and_check(Launcher& launcher, std::string_view target, std::chrono::milliseconds limit);

Launcher& launcher();

}  // namespace tallyhand::platform
