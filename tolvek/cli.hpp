// The tolvek command line: argument handling, the script source, the run.
#pragma once

namespace tolvek {

// The usage text printed by --help (standard output) and after a usage error
// (standard error).
extern const char* const kUsage;

// Runs the program and returns its exit status: 0 when the script ran to its
// end, 2 for bad usage, 1 for anything else that stops the run (an engine
// error ends the process with status 1 from inside the engine).
int main_program(int argc, char** argv);

}  // namespace tolvek
