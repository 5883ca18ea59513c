#pragma once
// What a person is told when the terminal side fails. The errors of the
// terminal host carry the words of the programs behind it (tmux's socket
// errors, a program missing from the search path); the pages show a sentence
// about what it means instead, and the log keeps the original.
#include <optional>
#include <string>
#include <string_view>

namespace tallyhand::app {

// The sentence for an error whose text names a cause we know; none when it
// names none (it is then shown as it is: our own errors are sentences).
std::optional<std::string> plain_terminal_failure(std::string_view error);

// The error as the page shows it: `plain_terminal_failure`, else the error
// unchanged. A replaced text is logged at WARN with `doing` (what was tried).
std::string terminal_error_for_person(std::string_view error, std::string_view doing);

}  // namespace tallyhand::app
