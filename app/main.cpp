/*
 * Hands the command line to `main_entry` and returns its exit code.
 */
#include "app/start/entry.hpp"

int main(int argc, char** argv) { return tallyhand::app::main_entry(argc, argv); }
