/*
 * Turns raw terminal errors into sentences for a person by searching them for known phrases in a
 * fixed table. An error without such a phrase passes through unchanged and isn't logged here; a
 * replaced one is logged first, so its original words survive.
 */
#include "app/terminal/plain_words.hpp"

#include "app/data/log_target.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {
namespace {

struct Cause {
    // Unused places are empty views. The search has to skip them, because an empty mark would be
    // found in every error.
    std::string_view marks[4];
    std::string_view sentence;
};

// The first cause with a mark found in the error wins: the programs' own
// words come before our generic ones.
constexpr Cause kCauses[] = {
    {{"claude was not found on the search path"},
     "Claude Code could not be started because its claude command was not found. Install Claude Code, or start "
     "Tallyhand from a place where claude is on the PATH."},
    {{"env was not found on the search path"},
     "Claude Code could not be started because this computer's env program was not found on the PATH."},
    {{"tmux is not installed"},
     "tmux is not installed. Tallyhand opens and finds Claude Code sessions through tmux on this computer; install "
     "it and try again."},
    {{"error connecting to ", "no server running on ", "lost server", "server exited unexpectedly"},
     "tmux is not answering (its server may have stopped), so the session's terminal could not be reached."},
    {{"could not start tmux: "}, "tmux could not be started, so the session's terminal could not be reached."},
    {{"did not answer in time"}, "The terminal did not answer in time. Try again in a moment."},
};

}  // namespace

// Table order decides when several marks occur: "could not start tmux: tmux is not installed" gets
// the sentence about installing tmux, since that cause stands earlier.
std::optional<std::string> plain_terminal_failure(std::string_view error) {
    for (const Cause& c : kCauses)
        for (std::string_view mark : c.marks)
            if (!mark.empty() && error.find(mark) != std::string_view::npos) return std::string(c.sentence);
    return std::nullopt;
}

std::string terminal_error_for_person(std::string_view error, std::string_view doing) {
    auto plain = plain_terminal_failure(error);
    if (!plain) return std::string(error);
    log::warn(kWordsLog, "terminal failure", {{"doing", std::string(doing)}, {"error", std::string(error)}});
    return *plain;
}

}  // namespace tallyhand::app
