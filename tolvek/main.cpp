// tolvek: runs a section script through the Tolvek engine.
#include "cli.hpp"

int main(int argc, char** argv) {
  return tolvek::main_program(argc, argv);
}
