/*
 * Runs one `claude` child to its end on the calling thread and turns the result into a single log
 * line. Three endings are told apart: the launch failed, the child exited with 0, or anything
 * else, which is logged with a shortened piece of its stderr.
 */
#include "app/terminal/compact.hpp"

#include <vector>

#include "app/data/log_target.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"
#include "platform/launch.hpp"

namespace tallyhand::app {

namespace {

// The first `limit` characters of the bytes read as UTF-8, each invalid
// sequence replaced by U+FFFD.
std::string first_chars(std::string_view bytes, std::size_t limit) {
    std::string out;
    std::size_t chars = 0;
    utf8::for_each_lossy(bytes, [&](char32_t cp, std::string_view) {
        // The test comes before the append, so with a limit of 300 the 301st character ends the
        // walk and is not kept. Counting characters rather than bytes means the cut never splits a
        // UTF-8 sequence.
        if (chars == limit) return false;
        utf8::append(out, cp);
        ++chars;
        return true;
    });
    return out;
}

}  // namespace

std::vector<std::string> compact_arguments(const std::string& session_id) {
    return {"-p", "--resume", session_id, "/compact"};
}

void compact_in_background(platform::Launcher& launcher, const std::string& session_id,
                           const std::filesystem::path& folder) {
    platform::LaunchRequest job;
    job.program = "claude";
    job.args = compact_arguments(session_id);
    job.cwd = folder;
    job.capture_stdout = true;
    job.capture_stderr = true;
    auto ran = launcher.run(job);
    if (!ran) {
        log::warn(kTarget, "could not run claude to compact", {{"session", session_id}, {"error", ran.error()}});
        return;
    }
    if (ran->exit_code && *ran->exit_code == 0) {
        log::info(kTarget, "compacted in the background", {{"session", session_id}});
        return;
    }
    // A child that left no exit code is logged as -1.
    const int code = ran->exit_code.value_or(-1);
    log::warn(kTarget, "background compact failed",
              {{"session", session_id}, {"code", code}, {"stderr", first_chars(ran->err, kCompactStderrChars)}});
}

}  // namespace tallyhand::app
