#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/statusline.hpp"
#include "core/common/panic.hpp"
#include "tallyhand/version.hpp"

namespace tallyhand::app {

struct World;

// The program's entry: the status-line mode or the desktop application.
// Returns the process exit code.
int main_entry(int argc, char** argv);

// The desktop application for this argument list (program path first).
// Returns the exit code.
int run(const std::vector<std::string>& process_args, std::shared_ptr<World> world);

// The "panic" field of the log line: "panicked at <location>:\n<message>".
std::string panic_log_text(const PanicInfo& info);

// Puts a hook in front of the installed one that first logs "Tallyhand
// panicked" (and flushes the log) and then calls the hook it replaced, so a
// panic reaches the log file before standard error.
void install_panic_hook();

}  // namespace tallyhand::app
