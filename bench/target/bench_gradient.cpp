// Times the reflection target's gradient of one model on one reflection file:
// the FFT gradient (gradient map and atom sums, after the structure factors
// and derivatives of the same evaluation), and optionally the direct
// summation route on the same derivatives. One JSON line per run on
// standard error.
//
// Usage: bench_gradient TABLE MTZ SPACEGROUP "A B C AL BE GA" DMIN RUNS DIRECT(0/1)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../model/bench_setup.hpp"
#include "crystal/crystal.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scale_fit.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

using bench::now;

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "Usage: %s TABLE MTZ SPACEGROUP CELL DMIN RUNS DIRECT\n", argv[0]);
    return 1;
  }
  const int runs = std::atoi(argv[6]);
  const bool direct = std::atoi(argv[7]) != 0;
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  model_table table;
  if (!bench::load_table(argv[1], table)) return 1;
  const std::string script = bench::xcry(argv[2], argv[3], argv[4], argv[5]);
  for (int run = 0; run < runs; ++run) {
    bench::fresh_engine(script, table, "XFFT\nXEND\n");
    tq_run_section_job("XTAR\nTYPE LSF\nDATA FULL\nXEND\n");
    bench::evaluation_tables();
    molsys* ms = tq_get_molsys();
    if (ms->frzat && ms->frzat->frozen)
      for (int i = 0; i < ms->natom; ++i) ms->frzat->frozen[i] = 0;
    tqscale* sc = tq_get_tqscale();
    sc->overall_k = 1.0;
    sc->update_overallscale = 0;
    tq_set_ls_scale_factor();
    tqminimizer* mn = tq_get_tqminimizer();
    mn->need_xyz_min = mn->need_temp_min = mn->need_occ_min = 1;
    tq_get_tqtargetfunc()->calc_derivatives = 1;
    int one = 1, zero = 0;
    const double t0 = now();
    tq_calc_target_ref_fgh(&one, &one, &zero);
    const double t1 = now();
    tq_calc_target_gradient();
    const double t2 = now();
    double t_direct = -1.0;
    if (direct) {
      std::vector<double> g(5 * static_cast<std::size_t>(ms->natom));
      const double a = now();
      tq_sum_target_gradient_direct("bench", g.data());
      t_direct = now() - a;
    }
    const tqgrid* grid = tq_get_tqgrid();
    const int natom = ms->natom, nrefl = tq_get_tqrefdata()->nrefl;
    tq_shutdown_tolvek();
    std::fprintf(stderr,
                 "{\"natom\": %d, \"nrefl\": %d, \"grid\": [%d, %d, %d], \"evaluation\": %.6f, "
                 "\"gradient\": %.6f, \"direct\": %.6f}\n",
                 natom, nrefl, grid->nx, grid->ny, grid->nz, t1 - t0, t2 - t1, t_direct);
  }
  return 0;
}
