#pragma once

namespace tallyhand::app {

// The program's entry: the status-line mode or the desktop application.
// Returns the process exit code.
int main_entry(int argc, char** argv);

}  // namespace tallyhand::app
