// Grid offsets within a distance of a grid point: the neighbourhoods the
// real-space target's blob cleaning and the water pick-up's ligand screen
// walk, so that both see the same points in the same order.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "crystal/crystal.hpp"

namespace {

struct offset_geometry {
  const double* F;  // fractional to orthogonal, rows with translation
  int n[3];
  double cellfac[3];  // delta, omega, theta
  double step[3];     // a/nx, b/ny, c/nz

  offset_geometry(const tqcell* cell, const tqgrid* grid)
      : F(cell->frac2orth),
        n{grid->nx, grid->ny, grid->nz},
        cellfac{cell->delta[0], cell->omega[0], cell->theta[0]} {
    for (int k = 0; k < 3; ++k) step[k] = cell->cell[k] / n[k];
  }
  double length2(int dx, int dy, int dz) const {
    const double f[3] = {double(dx) / n[0], double(dy) / n[1], double(dz) / n[2]};
    double s = 0.0;
    for (int r = 0; r < 3; ++r) {
      const double o = F[4 * r] * f[0] + F[4 * r + 1] * f[1] + F[4 * r + 2] * f[2];
      s += o * o;
    }
    return s;
  }
  // Half widths of the box of grid points that holds the sphere of `reach`;
  // a far or non-finite reach is held inside int range.
  void half_widths(double reach, int h[3]) const {
    for (int k = 0; k < 3; ++k) {
      const double t = reach / cellfac[k] / step[k];
      h[k] = (!(t > -1e9) ? -1000000000 : t > 1e9 ? 1000000000 : static_cast<int>(t)) + 1;
    }
  }
};

}  // namespace

std::vector<tq_grid_offset> tq_grid_offsets_within(const tqcell* cell, const tqgrid* grid,
                                                   double radius) {
  const offset_geometry g(cell, grid);
  int h[3];
  g.half_widths(radius, h);
  const double r2 = radius * radius;
  std::vector<tq_grid_offset> out;
  for (int dz = -h[2]; dz <= h[2]; ++dz)
    for (int dy = -h[1]; dy <= h[1]; ++dy)
      for (int dx = -h[0]; dx <= h[0]; ++dx)
        if ((dx || dy || dz) && g.length2(dx, dy, dz) <= r2) out.push_back({{dx, dy, dz}});
  return out;
}

std::vector<tq_grid_offset> tq_grid_shells_within(const tqcell* cell, const tqgrid* grid,
                                                  double radius) {
  const offset_geometry g(cell, grid);
  int W[3];
  g.half_widths(radius, W);
  const double r2 = radius * radius;
  const int S = std::max({W[0], W[1], W[2]});
  const int sx = 2 * W[0] + 1, sy = 2 * W[1] + 1, sz = 2 * W[2] + 1;
  // A point of an inner shell lies in every outer cube too: it is taken once.
  std::vector<char> seen(std::size_t(sx) * sy * sz, 0);
  std::vector<tq_grid_offset> out;
  for (int s = 1; s <= S; ++s) {
    const int lx = std::min(s, W[0]), ly = std::min(s, W[1]), lz = std::min(s, W[2]);
    for (int dz = -lz; dz <= lz; ++dz)
      for (int dy = -ly; dy <= ly; ++dy)
        for (int dx = -lx; dx <= lx; ++dx) {
          if (!dx && !dy && !dz) continue;
          char& c = seen[(std::size_t(dz + W[2]) * sy + (dy + W[1])) * sx + (dx + W[0])];
          if (c) continue;
          c = 1;
          if (g.length2(dx, dy, dz) <= r2) out.push_back({{dx, dy, dz}});
        }
  }
  return out;
}
