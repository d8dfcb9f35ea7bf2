// tolvek_script SCRIPT: runs a section-script file through a fresh engine,
// section by section, as the map driver does. A section runs from its first
// line to the line whose command word is XEND; text after the last XEND is
// run as a section of its own, so a missing XEND is reported by the engine.
//
// tolvek_script --model TABLE SCRIPT first fills the engine's input model from
// a model table (tools/gen_model_table.py), one piece per chain, as a viewer
// driver would: no script section reads a model file.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "model/model_table.hpp"

namespace {

// The command word of a line, upper-cased, with comments outside quotes cut.
std::string first_word(std::string line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"')
      quoted = !quoted;
    else if (!quoted && (line[i] == '#' || line[i] == '!')) {
      line.resize(i);
      break;
    }
  }
  tq_blank_nonprintables(line);
  tq_trim_blanks(line);
  std::string w = line.substr(0, line.find(' '));
  tq_to_upper_case(w);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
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
  std::vector<std::vector<std::string>> sections(1);
  std::string line;
  while (std::getline(in, line)) {
    sections.back().push_back(line);
    if (first_word(line).substr(0, 4) == "XEND") sections.emplace_back();
  }
  tq_renew_tolvek();
  tq_set_verbsys_debug(0);
  if (table_path) add_model_table(table);
  for (const auto& s : sections) {
    bool any = false;
    for (const std::string& l : s) any = any || !first_word(l).empty();
    if (any) tq_run_section_job(s);
  }
  std::fflush(stdout);
  // A script without XTER leaves the engine standing; tear it down so that
  // nothing registered is left behind.
  tq_shutdown_tolvek();
  return 0;
}
