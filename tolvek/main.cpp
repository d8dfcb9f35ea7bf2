// tolvek: runs a section script through the Tolvek engine.
#include "cli.hpp"
#include "core/core.hpp"

int main(int argc, char** argv) {
  tq_use_program_heap();
  // A run stopped by a signal leaves no temporary file beside its outputs.
  tq_remove_temporaries_at_signals();
  return tolvek::main_program(argc, argv);
}
