// tolvek_script SCRIPT: runs a section-script file through a fresh engine,
// section by section, with the script runner of the tolvek program.
//
// tolvek_script --model TABLE SCRIPT first fills the engine's input model from
// a model table (tools/gen_model_table.py), one piece per chain, as a viewer
// driver would; the script's own XMOD sections read model files as usual.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "model/model_table.hpp"
#include "script_runner.hpp"

int main(int argc, char** argv) {
  // The heap the tolvek program runs on (huge pages, kept between blocks), so
  // that a script's time and faults are those of the program.
  tq_use_program_heap();
  const char* table_path = nullptr;
  const char* script = nullptr;
  if (argc == 2) {
    script = argv[1];
  } else if (argc == 4 && std::string(argv[1]) == "--model") {
    table_path = argv[2];
    script = argv[3];
  } else {
    std::fprintf(stderr, "Usage: %s [--model TABLE] SCRIPT\n",
                 argc > 0 ? argv[0] : "tolvek_script");
    return 1;
  }
  std::ifstream in(script);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open script %s\n", argv[0], script);
    return 1;
  }
  model_table table;
  if (table_path) {
    std::string error;
    if (!read_model_table(table_path, table, error)) {
      std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
      return 1;
    }
  }
  const std::vector<tolvek::section_lines> sections = tolvek::split_sections(in);
  tolvek::start_engine();
  if (table_path) add_model_table(table);
  tolvek::run_sections(sections);
  tolvek::end_engine();
  return 0;
}
