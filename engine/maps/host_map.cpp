// Map-grid entries for a program that hosts the engine: the current map
// sampled on the host's own orthogonal grid, a box aligned to the FFT grid,
// and the grid sizes with the cell's matrices. Every argument is passed by
// address, as the host's calling convention has it.
#include <cmath>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"

namespace {

// Grid points beyond this are not a place in any map the engine can hold:
// the rounding below would leave the range of a 64-bit integer.
constexpr double kMaxGridIndex = 1e15;

}  // namespace

extern "C" void tq_get_pdbgrid_map_density(const double* x0, const double* y0, const double* z0,
                                           const double* step, const int* mx, const int* my,
                                           const int* mz, double* out) {
  const char* who = "tq_get_pdbgrid_map_density():";
  const tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell has not been created yet \n");
  const tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap has not been created yet \n");
  if (!m->map) tq_fail(who, "Is the map generated? \n");
  const tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid has not been created yet \n");

  const int lo[3] = {m->nxbound[0], m->nybound[0], m->nzbound[0]};
  const int hi[3] = {m->nxbound[1], m->nybound[1], m->nzbound[1]};
  // The grid is read over the record's bounds: they must still be the ones it
  // was made for.
  if (hi[2] - lo[2] + 1 != m->map_dim[0] || hi[1] - lo[1] + 1 != m->map_dim[1] ||
      hi[0] - lo[0] + 1 != m->map_dim[2])
    tq_fail(who, "The map bounds no longer match the generated map.\n");
  if (*mx < 0 || *my < 0 || *mz < 0)
    tq_fail(who, "Negative number of sample points: %d x %d x %d \n", *mx, *my, *mz);
  if (!out && static_cast<long long>(*mx) * *my * *mz > 0)
    tq_fail(who, "No array for the samples \n");
  if (!std::isfinite(*x0) || !std::isfinite(*y0) || !std::isfinite(*z0) || !std::isfinite(*step))
    tq_fail(who, "Sample grid origin (%g, %g, %g) or step %g is not a finite number \n", *x0, *y0,
            *z0, *step);
  const int n[3] = {g->nx, g->ny, g->nz};
  const long long nxy = static_cast<long long>(*mx) * *my;

  for (int k = 0; k < *mz; ++k)
    for (int j = 0; j < *my; ++j)
      for (int i = 0; i < *mx; ++i) {
        const double p[3] = {*x0 + i * *step, *y0 + j * *step, *z0 + k * *step};
        double f[3];
        tq_cell_orth_to_frac(cell, p[0], p[1], p[2], f);
        int idx[3];
        for (int a = 0; a < 3; ++a) {
          // Nearest grid point, halves to even (the default rounding mode).
          const double v = std::nearbyint(f[a] * n[a]);
          if (!(std::fabs(v) < kMaxGridIndex))
            tq_fail(who, "Point (%g, %g, %g) lies too far outside the cell \n", p[0], p[1], p[2]);
          // The periodic image of the point at or above the lower bound; the
          // map covers the point when that image is within the bounds.
          const int g0 = lo[a] + tq_wrap_index(static_cast<long long>(v) - lo[a], n[a]);
          if (g0 > hi[a])
            tq_fail(who,
                    "Point (%g, %g, %g) at grid point (%.0f, %.0f, %.0f) lies outside the map: "
                    "x %d..%d, y %d..%d, z %d..%d \n",
                    p[0], p[1], p[2], std::nearbyint(f[0] * n[0]), std::nearbyint(f[1] * n[1]),
                    std::nearbyint(f[2] * n[2]), lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
          idx[a] = g0 - lo[a];
        }
        out[i + j * static_cast<long long>(*mx) + k * nxy] = m->map[idx[2]][idx[1]][idx[0]];
      }
}

extern "C" void tq_get_pdbgrid_map_params(const double* lo, const double* hi, double* glo,
                                          double* ghi) {
  const char* who = "tq_get_pdbgrid_map_params():";
  const tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell has not been created yet \n");
  const tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid has not been created yet \n");
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(lo[a]) || !std::isfinite(hi[a]))
      tq_fail(who, "Box corner (%g, %g, %g) - (%g, %g, %g) is not finite \n", lo[0], lo[1], lo[2],
              hi[0], hi[1], hi[2]);
  const int n[3] = {g->nx, g->ny, g->nz};
  double fh[3], fl[3];
  tq_cell_orth_to_frac(cell, hi[0], hi[1], hi[2], fh);
  tq_cell_orth_to_frac(cell, lo[0], lo[1], lo[2], fl);
  for (int a = 0; a < 3; ++a) {
    // Whole cells first, so a far-away corner costs no loop; then the steps
    // that leave 1.0 itself in place.
    double w = fh[a] - std::floor(fh[a]);
    if (w == 0.0 && fh[a] >= 1.0) w = 1.0;
    const double d = w - fh[a];
    ghi[a] = (std::trunc(w * n[a]) + 1.0) / n[a];
    const double f = fl[a] + d;
    glo[a] = std::trunc(std::trunc((f + 1.0) * n[a]) - n[a]) / n[a];
  }
}

extern "C" void tq_get_pdbgrid_map_transf(int* sizes, double* matrix, double* cellpar) {
  const char* who = "tq_get_pdbgrid_map_transf():";
  const tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell has not been created yet \n");
  const tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid has not been created yet \n");
  sizes[0] = g->nx;
  sizes[1] = g->ny;
  sizes[2] = g->nz;
  // Column by column: element (r, c) of the rows-first matrix at r + 4c.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) matrix[r + 4 * c] = cell->frac2orth[4 * r + c];
  for (int i = 0; i < 6; ++i) cellpar[i] = cell->cell[i];
}
