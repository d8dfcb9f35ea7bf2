// Times the grid passes of one structure-factor evaluation on warm memory, so
// that page faults of fresh grids stay out of the figures: the model density
// map (fixed and varying atoms), the whole-cell solvent mask, the solvent
// density fill and the reflection-to-grid tables. Each pass runs REPEAT
// times; one JSON line per run on standard error with the least CPU time of
// each pass (the thread's clock: steadier than the wall on a shared machine)
// and check sums that must not move between builds.
//
// Usage: bench_density TABLE MTZ SPACEGROUP "A B C AL BE GA" DMIN [RUNS] [REPEAT] [PASSES]
// PASSES picks the timed passes by letter (d density, m mask, f fill,
// r tables; all by default), so a profiler can watch one of them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>

#include "bench_setup.hpp"
#include "crystal/crystal.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {
double now() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "Usage: %s TABLE MTZ SPACEGROUP CELL DMIN [RUNS] [REPEAT]\n", argv[0]);
    return 1;
  }
  const int runs = argc > 6 ? std::atoi(argv[6]) : 3;
  const int repeat = argc > 7 ? std::atoi(argv[7]) : 5;
  const std::string passes = argc > 8 ? argv[8] : "dmfr";
  auto timed = [&](char pass) { return passes.find(pass) != std::string::npos; };
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  model_table table;
  if (!bench::load_table(argv[1], table)) return 1;
  const std::string script = bench::xcry(argv[2], argv[3], argv[4], argv[5]);
  for (int run = 0; run < runs; ++run) {
    bench::fresh_engine(script, table, "XFFT\nXEND\n");
    bench::evaluation_tables();
    tq_get_tqscale()->update_overallscale = 0;
    tq_get_tqtargetfunc()->calc_derivatives = 0;
    int one = 1, zero = 0;
    // One evaluation makes the pre-factors, radii and tables.
    tq_calc_target_ref_fgh(&one, &zero, &zero);
    const tqgrid* g = tq_get_tqgrid();
    const int nz = g->nz, ny = g->ny, nx = g->nx;
    const std::size_t npoint = static_cast<std::size_t>(nz) * ny * nx;
    double*** grid = tq_new_3d_double_array(nz, ny, nx, "bench_ed");
    char*** mask = tq_new_3d_char_array(nz, ny, nx, "bench_mask");
    std::memset(grid[0][0], 0, npoint * sizeof(double));
    std::memset(mask[0][0], 0, npoint);
    double t_den = 1e30, t_mask = 1e30, t_fill = 1e30, t_r2g = 1e30;
    for (int i = 0; i < repeat; ++i) {
      double a = now();
      if (timed('d')) {
        tq_calc_elec_den_map(-1, 0, -1, grid);
        tq_calc_elec_den_map(0, 0, -1, grid);
        t_den = std::min(t_den, now() - a);
      }
      a = now();
      if (timed('m') || timed('f')) {
        tq_calc_cell_mask(mask);
        t_mask = std::min(t_mask, now() - a);
      }
      a = now();
      if (timed('f')) {
        tq_assign_solv_elec_den_mask(-1, mask, grid);
        t_fill = std::min(t_fill, now() - a);
      }
      a = now();
      if (timed('r')) {
        tq_calc_ref2gind();
        t_r2g = std::min(t_r2g, now() - a);
      }
    }
    // Check figures: the density of the fixed and of the varying atoms, the
    // mask, the tables.
    double sum_den = 0;
    for (int mode = -1; mode <= 0; ++mode) {
      tq_calc_elec_den_map(mode, 0, -1, grid);
      for (std::size_t p = 0; p < npoint; ++p) sum_den += grid[0][0][p];
    }
    tq_calc_cell_mask(mask);
    long molecule = 0;
    for (std::size_t p = 0; p < npoint; ++p) molecule += mask[0][0][p] == '0';
    const int nrefl = g->tab_nrefl, nsym = g->tab_nsym;
    double sum_tab = 0;
    for (int o = 0; o < nsym; ++o)
      for (int r = 0; r < nrefl; ++r)
        sum_tab += g->sin_table[0][o][r] + g->cos_table[0][o][r] + g->rgx[o][r] + g->rgy[o][r] +
                   g->rgz[o][r];
    tq_free_3d_double_array(grid);
    tq_free_3d_char_array(mask);
    const int natom = tq_get_molsys()->natom;
    tq_shutdown_tolvek();
    std::fprintf(stderr,
                 "{\"natom\": %d, \"grid\": [%d, %d, %d], \"density\": %.6f, \"mask\": %.6f, "
                 "\"fill\": %.6f, \"ref2gind\": %.6f, \"sum_density\": %.17e, \"molecule\": %ld, "
                 "\"sum_tables\": %.17e}\n",
                 natom, nx, ny, nz, t_den, t_mask, t_fill, t_r2g, sum_den, molecule, sum_tab);
  }
  return 0;
}
