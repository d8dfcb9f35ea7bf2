// tolvek_script SCRIPT: runs a section-script file through a fresh engine,
// section by section, with the script runner of the tolvek program.
//
// tolvek_script --model TABLE SCRIPT first fills the engine's input model from
// a model table (tools/gen_model_table.py), one piece per chain, as a viewer
// driver would; the script's own XMOD sections read model files as usual.
//
// A section HOST acts as a refinement host between the engine's sections,
// through the host API, engine atoms numbered from 1 in the engine's order:
//   HOST
//   BFAC FILE "path"    every atom's B (tq_update_tolvek_bfactor), one value
//                       a line in atom order
//   COORD FILE "path"   atoms moved (tq_set_atom_coord): lines "i x y z"
//   FREE XYZ i j        atoms i..j freed (tq_set_atom_free_xyz); ALL for
//   FIX XYZ i j         every atom; FIX fixes them (tq_set_atom_unfree_xyz)
//   TARGET              the target evaluated (tq_calc_target_ref_fgh, the
//                       value): the model's structure factors a host's step
//                       makes, written by a later XFCC WRIT
//   TARGET FINE         the two-grid road's evaluations (XGRI COARSE YES):
//   TARGET COARSE       the fine one that keeps the corrections
//                       (tq_calc_target_ref_fgh_fine) and the corrected
//                       coarse one (tq_calc_target_ref_fgh_coarse); each
//                       TARGET prints "host target: <value>"
//   XEND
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
#include "target/target.hpp"
#include "script_runner.hpp"

namespace {

[[noreturn]] void host_error(const std::string& line) {
  std::fprintf(stderr,
               "tolvek_script: HOST takes BFAC FILE \"path\", COORD FILE \"path\", FREE XYZ i j, "
               "FIX XYZ i j (or ALL) or TARGET [FINE|COARSE], not: %s\n",
               line.c_str());
  std::exit(1);
}

int engine_natom() {
  const molsys* ms = tq_get_molsys();
  return ms ? ms->natom : 0;
}

// The host atom of engine atom i (1-based), as a host finds it.
int host_atom_of(int i, const std::string& line) {
  int h = -1000;
  tq_get_mm_atom_index(&i, &h);
  if (h < 1) host_error(line);
  return h;
}

void set_b_values(const std::string& path) {
  std::ifstream values(path);
  const int natom = engine_natom();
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

void set_coordinates(const std::string& path, const std::string& line) {
  std::ifstream rows(path);
  if (!rows) host_error(line);
  const int natom = engine_natom();
  int i = 0;
  double x = 0.0, y = 0.0, z = 0.0;
  while (rows >> i >> x >> y >> z) {
    if (i < 1 || i > natom) host_error(line);
    int h = host_atom_of(i, line);
    tq_set_atom_coord(&h, &x, &y, &z);
  }
  if (!rows.eof()) host_error(line);
}

void set_fixed(std::istringstream& in, bool fix, const std::string& line) {
  std::string first;
  int a = 1, b = engine_natom();
  in >> first;
  if (first != "ALL") {
    std::istringstream nums(first);
    if (!(nums >> a) || !(in >> b) || a < 1 || b > engine_natom() || a > b) host_error(line);
  }
  for (int i = a; i <= b; ++i) {
    int h = host_atom_of(i, line);
    if (fix)
      tq_set_atom_unfree_xyz(&h);
    else
      tq_set_atom_free_xyz(&h);
  }
}

// One HOST section: each line one host action.
void run_host_section(const tolvek::section_lines& section) {
  for (const std::string& line : section.lines) {
    const std::string word = tolvek::command_word(line);
    if (word.empty() || word == "HOST" || word == "XEND") continue;
    std::istringstream in(line);
    std::string head, what, path;
    in >> head;
    in >> what;
    if (word == "TARGET") {
      int f = 1, g = 0, h = 0;
      if (what.empty())
        tq_calc_target_ref_fgh(&f, &g, &h);
      else if (what == "FINE")
        tq_calc_target_ref_fgh_fine(&f, &g, &h);
      else if (what == "COARSE")
        tq_calc_target_ref_fgh_coarse(&f, &g, &h);
      else
        host_error(line);
      // The value, to hold a job's evaluation against a fresh host's: it
      // reads the scale as fitted, which the written Fc do not.
      std::printf("host target: %.12g\n", tq_get_tqtargetfunc()->target_ref);
      continue;
    }
    if ((word == "FREE" || word == "FIX") && what == "XYZ") {
      set_fixed(in, word == "FIX", line);
      continue;
    }
    in >> std::quoted(path);
    if (what != "FILE" || path.empty()) host_error(line);
    if (word == "BFAC")
      set_b_values(path);
    else if (word == "COORD")
      set_coordinates(path, line);
    else
      host_error(line);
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
