// Times the two routes to the reflection target's diagonal Hessian on one
// model and reflection file: the lookup tables plus the per-atom diagonal
// (tq_calc_target_diag_hession) and the analytic sums, which give gradient
// and diagonal Hessian together (tq_calc_target_gradient_by_analytic). Every
// atom is refined in coordinates, B and occupancy; both routes run on the
// derivatives of one evaluation. The analytic route can be limited to the
// first N atoms (the others fixed), its cost being proportional to the atoms
// it sums. One JSON line per run on standard error.
//
// Usage: bench_hessian TABLE MTZ SPACEGROUP "A B C AL BE GA" DMIN RUNS ANALYTIC_ATOMS
//        (ANALYTIC_ATOMS: 0 all atoms, -1 skip the analytic route)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "model/model_table.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scale_fit.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

#include "../model/bench_setup.hpp"

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "Usage: %s TABLE MTZ SPACEGROUP CELL DMIN RUNS ANALYTIC_ATOMS\n", argv[0]);
    return 1;
  }
  const int runs = std::atoi(argv[6]);
  const int limit = std::atoi(argv[7]);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  model_table table;
  if (!bench::load_table(argv[1], table)) return 1;
  const std::string script = bench::xcry(argv[2], argv[3], argv[4], argv[5]);
  for (int run = 0; run < runs; ++run) {
    bench::fresh_engine(script, table, "XFFT\nXEND\n");
    tq_run_section_job("XTAR\nTYPE LSF\nDATA FULL\nXEND\n");
    bench::evaluation_tables();
    molsys* ms = tq_get_molsys();
    for (int i = 0; i < ms->natom; ++i) {
      ms->frzat->frozen[i] = 0;
      tq_get_tqatomb()->refine_b[i] = 1;
      tq_get_tqatomocc()->refine_occ[i] = 1;
    }
    tqscale* sc = tq_get_tqscale();
    sc->overall_k = 1.0;
    sc->update_overallscale = 0;
    tq_set_ls_scale_factor();
    tqminimizer* mn = tq_get_tqminimizer();
    mn->need_xyz_min = mn->need_temp_min = mn->need_occ_min = 1;
    tq_get_tqtargetfunc()->calc_derivatives = 1;
    int one = 1;
    const double t0 = bench::now();
    tq_calc_target_ref_fgh(&one, &one, &one);
    const double t1 = bench::now();
    tq_calc_target_diag_hession();
    const double t2 = bench::now();
    double t_analytic = -1.0;
    int nanalytic = 0;
    if (limit >= 0) {
      nanalytic = limit == 0 || limit > ms->natom ? ms->natom : limit;
      for (int i = nanalytic; i < ms->natom; ++i) {
        ms->frzat->frozen[i] = 1;
        tq_get_tqatomb()->refine_b[i] = 0;
        tq_get_tqatomocc()->refine_occ[i] = 0;
      }
      const double a = bench::now();
      tq_calc_target_gradient_by_analytic(1, 1);
      t_analytic = bench::now() - a;
    }
    const int natom = ms->natom, nrefl = tq_get_tqrefdata()->nrefl;
    const int nop = tq_get_tqspg()->n_symm_opers;
    tq_shutdown_tolvek();
    std::fprintf(stderr,
                 "{\"natom\": %d, \"nrefl\": %d, \"nop\": %d, \"evaluation\": %.6f, "
                 "\"tables\": %.6f, \"analytic\": %.6f, \"analytic_atoms\": %d}\n",
                 natom, nrefl, nop, t1 - t0, t2 - t1, t_analytic, nanalytic);
  }
  return 0;
}
