// Times the atom-model set-up on one model table: XMOL, XPAR, the form
// factors (table fill and per-atom assignment) and the density radii, each
// on a fresh engine, and prints one JSON line per run.
//
// Usage: bench_model TABLE CELL_A CELL_B CELL_C [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "model/model.hpp"
#include "model/model_table.hpp"

namespace {
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "Usage: %s TABLE CELL_A CELL_B CELL_C [RUNS]\n", argv[0]);
    return 1;
  }
  const int runs = argc > 5 ? std::atoi(argv[5]) : 5;
  // The engine's progress lines are not part of the figures: results go to
  // standard error.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  model_table table;
  std::string error;
  const double t_read0 = now();
  if (!read_model_table(argv[1], table, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const double t_read = now() - t_read0;
  const std::string xcry =
      std::string("XCRY\nSPGN P 1\nCELL ") + argv[2] + " " + argv[3] + " " + argv[4] + "\nXEND\n";
  for (int r = 0; r < runs; ++r) {
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
    tq_run_section_job(xcry);
    const double t0 = now();
    add_model_table(table);
    const double t1 = now();
    tq_run_section_job("XMOL\nXEND\n");
    const double t2 = now();
    tq_run_section_job("XPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n");
    const double t3 = now();
    tq_run_atfrmfactbase_checker();
    tq_make_molformfact();
    const double t4 = now();
    tq_run_tqexptab_checker();
    const double t4b = now();
    tq_calc_tqradcut();
    const double t5 = now();
    const int natom = tq_get_molsys()->natom;
    const double maxr = tq_get_tqradcut()->max_radius;
    tq_shutdown_tolvek();
    std::fprintf(stderr,
                 "{\"natom\": %d, \"read_table\": %.6f, \"add_pieces\": %.6f, \"xmol\": %.6f, "
                 "\"xpar\": %.6f, \"form_factors\": %.6f, \"exp_table\": %.6f, \"radii\": %.6f, "
                 "\"total\": %.6f, "
                 "\"max_radius\": %.5f}\n",
                 natom, t_read, t1 - t0, t2 - t1, t3 - t2, t4 - t3, t4b - t4, t5 - t4b, t5 - t1,
                 maxr);
  }
  return 0;
}
