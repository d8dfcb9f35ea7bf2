// Set-up shared by the model and target benchmarks: a wall clock, the model
// table, and a fresh engine with one reflection file, the model, one
// partition, the default grid and the given FFT settings, the form factors
// and the exp table made.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "model/model.hpp"
#include "model/model_table.hpp"

namespace bench {

inline double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Reads TABLE, or prints why not on standard error.
inline bool load_table(const char* path, model_table& table) {
  std::string error;
  if (read_model_table(path, table, error)) return true;
  std::fprintf(stderr, "%s\n", error.c_str());
  return false;
}

// The XCRY section that reads MTZ (FP, SIGFP) in SPACEGROUP and CELL to DMIN.
inline std::string xcry(const char* mtz, const char* spacegroup, const char* cell,
                        const char* dmin) {
  return std::string("XCRY\nSPGN ") + spacegroup + "\nCELL " + cell + "\nRESO " + dmin +
         " 99\nread refl mtz file \"" + mtz + "\" coid FOBS=FP SIGF=SIGFP\nXEND\n";
}

// A fresh engine: reflections, model, one partition, default grid, `xfft`.
inline void fresh_engine(const std::string& xcry_section, const model_table& table,
                         const std::string& xfft) {
  tq_renew_tolvek();
  tq_set_verbsys_debug(0);
  tq_run_section_job(xcry_section);
  add_model_table(table);
  tq_run_section_job("XMOL\nHYDR NO\nXEND\n");
  tq_run_section_job("XPAR\nPART 1 ALLATOM\nXEND\n");
  tq_run_section_job("XGRI\nXEND\n");
  tq_run_section_job(xfft);
}

// Form factors and the exp table, as the first evaluation would make them.
inline void evaluation_tables() {
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  tq_run_tqexptab_checker();
}

}  // namespace bench
