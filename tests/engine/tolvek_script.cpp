// tolvek_script SCRIPT: runs a section-script file through a fresh engine,
// section by section, with the script runner of the tolvek program.
//
// tolvek_script --model TABLE SCRIPT first fills the engine's input model from
// a model table (tools/gen_model_table.py), one piece per chain, as a viewer
// driver would; the script's own XMOD sections read model files as usual.
//
// A section HOST acts as a refinement host between the engine's sections:
//   HOST
//   BFAC FILE "path"   every engine atom's B set through the host API
//   XEND               (tq_update_tolvek_bfactor), one value a line in
//                      engine atom order
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "assembly/host_api.hpp"
#include "core/core.hpp"
#include "model/model.hpp"
#include "model/model_table.hpp"
#include "script_runner.hpp"

namespace {

// One HOST section: each BFAC FILE line sets every atom's B as a host does.
void run_host_section(const tolvek::section_lines& section) {
  for (const std::string& line : section.lines) {
    const std::string word = tolvek::command_word(line);
    if (word.empty() || word == "HOST" || word == "XEND") continue;
    std::istringstream in(line);
    std::string bfac, file, path;
    in >> bfac >> file >> std::quoted(path);
    if (word != "BFAC" || path.empty()) {
      std::fprintf(stderr, "tolvek_script: HOST takes BFAC FILE \"path\", not: %s\n",
                   line.c_str());
      std::exit(1);
    }
    std::ifstream values(path);
    const molsys* ms = tq_get_molsys();
    const int natom = ms ? ms->natom : 0;
    int i = 0;
    for (double b; values >> b;) {
      ++i;
      if (i <= natom) tq_update_tolvek_bfactor(&i, &b);
    }
    if (!values.eof() || i != natom) {
      std::fprintf(stderr, "tolvek_script: %s holds %d B values for %d atoms\n", path.c_str(), i,
                   natom);
      std::exit(1);
    }
  }
}

bool is_host_section(const tolvek::section_lines& section) {
  for (const std::string& line : section.lines) {
    const std::string word = tolvek::command_word(line);
    if (!word.empty()) return word == "HOST";
  }
  return false;
}

}  // namespace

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
  // The engine's sections run in groups between the host's.
  std::vector<tolvek::section_lines> group;
  for (const tolvek::section_lines& section : sections) {
    if (!is_host_section(section)) {
      group.push_back(section);
      continue;
    }
    tolvek::run_sections(group);
    group.clear();
    run_host_section(section);
  }
  tolvek::run_sections(group);
  tolvek::end_engine();
  return 0;
}
