// Times the FFT structure factors of one model on one reflection file: the
// whole value evaluation (pre-factors, radii, density, transform, symmetry
// expansion), and beside it the density map and the 3-D transform alone on
// the same grid, so the rest (expansion, pre-factors, bookkeeping) follows.
// One JSON line per run on standard error.
//
// Usage: bench_sf_fft TABLE MTZ SPACEGROUP "A B C AL BE GA" DMIN [MEMORY_MB] [RUNS]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_setup.hpp"
#include "crystal/crystal.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

using bench::now;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "Usage: %s TABLE MTZ SPACEGROUP CELL DMIN [MEMORY_MB] [RUNS]\n", argv[0]);
    return 1;
  }
  const std::string memory = argc > 6 ? argv[6] : "-1";
  const int runs = argc > 7 ? std::atoi(argv[7]) : 3;
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  model_table table;
  if (!bench::load_table(argv[1], table)) return 1;
  const std::string script = bench::xcry(argv[2], argv[3], argv[4], argv[5]);
  for (int run = 0; run < runs; ++run) {
    bench::fresh_engine(script, table,
                        memory != "-1" ? "XFFT\nMEMORY " + memory + "\nXEND\n" : "XFFT\nXEND\n");
    bench::evaluation_tables();
    tq_get_tqscale()->update_overallscale = 0;
    tq_get_tqtargetfunc()->calc_derivatives = 0;
    int one = 1, zero = 0;
    const double t0 = now();
    tq_calc_target_ref_fgh(&one, &zero, &zero);
    const double t1 = now();
    // A second evaluation: tables and pre-factors are kept.
    tq_get_tqstructfact()->recompute_fixed = 1;
    tq_calc_target_ref_fgh(&one, &zero, &zero);
    const double t2 = now();
    const tqgrid* g = tq_get_tqgrid();
    const tqsubgrid* sg = tq_get_tqsubgrid();
    const int nz = sg->whole_grid ? g->nz : sg->ngz;
    const int ny = sg->whole_grid ? g->ny : sg->ngy;
    const int nx = sg->whole_grid ? g->nx : sg->ngx;
    const int npiece = sg->whole_grid ? 1 : sg->nsubz;
    double*** grid = tq_new_3d_double_array(nz, ny, nx, "bench_ed");
    // The evaluation transforms to the half spectrum.
    double*** re = tq_new_3d_double_array(nz, ny, nx / 2 + 1, "bench_re");
    double*** im = tq_new_3d_double_array(nz, ny, nx / 2 + 1, "bench_im");
    // Density and transform of every piece, timed apart (the map is zeroed
    // by each call: the figure counts both calls, as an evaluation does).
    double t_den = 0, t_fft = 0;
    for (int j = 0; j < npiece; ++j) {
      const double a = now();
      // Fixed and varying atoms (the evaluation above sampled both).
      tq_calc_elec_den_map(-1, 0, sg->whole_grid ? -1 : j, grid);
      tq_calc_elec_den_map(0, 0, sg->whole_grid ? -1 : j, grid);
      const double b = now();
      tq_fft_real_3d_half(nz, ny, nx, grid, re, im);
      const double c = now();
      t_den += b - a;
      t_fft += c - b;
    }
    const int nrefl = tq_get_tqrefdata()->nrefl;
    // A check figure: the same for every grid layout.
    double sumf = 0;
    const tqstructfact* sf = tq_get_tqstructfact();
    for (int r = 0; r < nrefl; ++r) sumf += std::hypot(sf->a_raw.rows[0][r], sf->b_raw.rows[0][r]);
    const int natom = tq_get_molsys()->natom;
    tq_shutdown_tolvek();
    std::fprintf(stderr,
                 "{\"natom\": %d, \"nrefl\": %d, \"grid\": [%d, %d, %d], \"pieces\": %d, "
                 "\"first\": %.6f, \"second\": %.6f, \"density\": %.6f, \"fft\": %.6f, "
                 "\"rest\": %.6f, \"sum_f\": %.6e}\n",
                 natom, nrefl, g->nx, g->ny, g->nz, npiece, t1 - t0, t2 - t1, t_den, t_fft,
                 (t2 - t1) - t_den - t_fft, sumf);
  }
  return 0;
}
