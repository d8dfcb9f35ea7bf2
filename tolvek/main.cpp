// tolvek: runs a section script through the Tolvek engine.
#include "cli.hpp"
#include "core/core.hpp"

int main(int argc, char** argv) {
  tq_use_program_heap();
  return tolvek::main_program(argc, argv);
}
