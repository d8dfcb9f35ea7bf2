// Geometry shared by the two bulk-solvent mask routes (the whole cell and the
// asymmetric-unit box): grid distances in the cell and the scan of the grid
// points inside one sphere. Internal to engine/model.
#pragma once

#include <climits>
#include <cmath>

#include "crystal/crystal.hpp"
#include "model/model.hpp"

// Largest radius (A) a solvent sphere, probe or shrink radius may have, and
// the largest magnitude of the solvent density and B settings. Far beyond any
// solvent model; it keeps a mistyped number from scanning the cell for ever.
inline constexpr double kTqMaxSolventRadius = 10.0;
// The step of the solvent mask's grid, in A, whatever the data's limit (finer
// only where the data's Nyquist limit asks for more). Measured: on 1cbs at 5 A
// R / free R 0.156 / 0.182 on 0.6 A, 0.155 / 0.172 on 0.5, 0.154 / 0.176 on
// 0.4 and 0.3; on 5dpv with data made by mmtbx, R at 6 A 0.106, 0.078, 0.075
// on 0.6, 0.5 and 0.4 A.
inline constexpr double kTqSolventMaskStep = 0.5;
inline constexpr double kTqMaxSolventSetting = 1.0e6;

struct tq_solvent_geom {
  double a, b, c;
  double cos_a, cos_b, cos_g, sin_g;
  double f_a, f_b, f_g;  // V/(abc sin alpha), ... beta, ... gamma
  double q;              // tq_cell_std_cy: (cos alpha - cos beta cos gamma) / sin gamma
  int nx, ny, nz;
  double sx, sy, sz;
  const tqcell* cell;  // the cell the terms come from
};

tq_solvent_geom tq_get_solvent_geom(const char* who, const tqcell* cell, const tqgrid* grid);
// Squared length (A^2) of a displacement given in fractions of the cell edges.
double tq_solvent_geom_len2(const tq_solvent_geom& g, double fx, double fy, double fz);
// Stops when a sphere radius is not finite or beyond kTqMaxSolventRadius.
void tq_check_solvent_radius(const char* who, int atom, double r);
// The whole-cell shrink step goes a row at a time (true, the default) or
// point by point, testing each molecular point's offsets in turn; both give
// the same mask. Tests compare them.
void tq_set_solvent_shrink_by_rows(bool on);
// v reduced into [0, 1).
double tq_reduce_unit(double v);
// Makes the solvent partition's A and B rows (tables remade when the partition
// or reflection count changed) and zeroes them.
void tq_prepare_solvent_sf_rows(tqstructfact* sf, int npart, int part, int nrefl);
// Scales the solvent partition's transform of a mask of nx x ny x nz points
// to absolute units (voxel volume) and prints the debug lines.
void tq_finish_solvent_sf(const char* who, tqstructfact* sf, int part, const tq_refl_view* rd,
                          int nx, int ny, int nz);

// Calls row(xlo, xhi, wy, wz, x_of, yz2, r2) for every row of grid points
// that the sphere of radius r around the fractional position (fx, fy, fz)
// can reach: the points within r are those ix in [xlo, xhi) with
// x_of(ix)^2 + yz2 <= r2; wy and wz are the row's indices (wrapped with
// wrap). With wrap, indices are taken modulo the grid (spheres crossing a
// cell face go on at the opposite face) and the limits are not used;
// without it, each range is clipped to [lo, hi) and nothing is wrapped.
// With wrap, only the planes zs0 .. zs1 - 1 (after wrapping) are scanned when
// they are not the whole cell (a thread's slab of planes).
template <class Row>
void tq_scan_solvent_sphere_rows(const tq_solvent_geom& g, double r, double fx, double fy,
                                 double fz, int x0, int x1, int y0, int y1, int z0, int z1,
                                 bool wrap, Row row, int zs0 = 0, int zs1 = INT_MAX) {
  const double r2 = r * r;
  const double X0 = fx * g.a, Y0 = fy * g.b, Z0 = fz * g.c;
  const double sin2_g = g.sin_g * g.sin_g;
  auto wrap_index = [](int v, int n) {
    int m = v % n;
    return m < 0 ? m + n : m;
  };
  int zlo = static_cast<int>((Z0 - r / g.f_g) / g.sz) - 1;
  int zhi = static_cast<int>((Z0 + r / g.f_g) / g.sz) + 1;
  if (!wrap) {
    zlo = zlo > z0 ? zlo : z0;
    zhi = zhi < z1 ? zhi : z1;
  }
  // The planes [zlo, zhi), or with a slab of planes its part in each period
  // of the cell from the one holding zlo, in rising order.
  const bool slab = wrap && (zs0 > 0 || zs1 < g.nz);
  for (int base = zlo - (slab ? wrap_index(zlo, g.nz) : 0);; base += g.nz) {
    const int za = slab && base + zs0 > zlo ? base + zs0 : zlo;
    const int zb = slab && base + zs1 < zhi ? base + zs1 : zhi;
    for (int iz = za; iz < zb; ++iz) {
      const double dZ = iz * g.sz - Z0;
      const double z = dZ * g.f_g;
      const double z2 = z * z;
      if (z2 >= r2) continue;
      const double h = std::sqrt(r2 - z2);
      const double e = dZ * (g.cos_a - g.cos_b * g.cos_g) / sin2_g;
      int ylo = static_cast<int>((Y0 - h / g.sin_g - e) / g.sy) - 1;
      int yhi = static_cast<int>((Y0 + h / g.sin_g - e) / g.sy) + 1;
      if (!wrap) {
        ylo = ylo > y0 ? ylo : y0;
        yhi = yhi < y1 ? yhi : y1;
      }
      const int wz = wrap ? wrap_index(iz, g.nz) : iz;
      // The row index wrapped as it walks, without a division per row.
      for (int iy = ylo, wy = wrap ? wrap_index(ylo, g.ny) : ylo; iy < yhi;
           ++iy, wy = wrap && wy + 1 == g.ny ? 0 : wy + 1) {
        const double dY = iy * g.sy - Y0;
        const double y = dY * g.sin_g + dZ * g.q;
        const double yz2 = y * y + z2;
        if (yz2 >= r2) continue;
        const double w = std::sqrt(r2 - yz2);
        const double xo = dY * g.cos_g + dZ * g.cos_b;
        int xlo = static_cast<int>((X0 - w / g.sin_g - xo) / g.sx) - 1;
        int xhi = static_cast<int>((X0 + w / g.sin_g - xo) / g.sx) + 1;
        if (!wrap) {
          xlo = xlo > x0 ? xlo : x0;
          xhi = xhi < x1 ? xhi : x1;
        }
        row(
            xlo, xhi, wy, wz, [&](int ix) { return ix * g.sx - X0 + xo; }, yz2, r2);
      }
    }
    if (!slab || base + g.nz >= zhi) break;
  }
}

// Calls mark(ix, iy, iz) for every grid point within r of the fractional
// position (fx, fy, fz), planes, rows and columns limited to where the sphere
// can reach; wrap and the limits as for tq_scan_solvent_sphere_rows.
template <class Mark>
void tq_scan_solvent_sphere(const tq_solvent_geom& g, double r, double fx, double fy, double fz,
                            int x0, int x1, int y0, int y1, int z0, int z1, bool wrap, Mark mark) {
  auto wrap_index = [](int v, int n) {
    int m = v % n;
    return m < 0 ? m + n : m;
  };
  tq_scan_solvent_sphere_rows(
      g, r, fx, fy, fz, x0, x1, y0, y1, z0, z1, wrap,
      [&](int xlo, int xhi, int wy, int wz, auto x_of, double yz2, double r2) {
        // The column index walks with ix, wrapped without a division per point.
        int wx = wrap ? wrap_index(xlo, g.nx) : xlo;
        for (int ix = xlo; ix < xhi; ++ix) {
          const double x = x_of(ix);
          if (x * x + yz2 <= r2) mark(wx, wy, wz);
          if (++wx == g.nx && wrap) wx = 0;
        }
      });
}

// The same points as tq_scan_solvent_sphere with wrap, a row at a time:
// mark_run(iy, iz, x, n) for the n points of row (iy, iz) from column x on,
// wrapping past the last column (n may exceed the row on a sphere wider
// than the cell). Along a row x_of grows with ix, so the squared distance
// first falls, then rises, and the points within r are one run: its ends
// are found with the same test, point by point, so the set is the same.
template <class MarkRun>
void tq_scan_solvent_sphere_runs(const tq_solvent_geom& g, double r, double fx, double fy,
                                 double fz, MarkRun mark_run, int zs0 = 0, int zs1 = INT_MAX) {
  tq_scan_solvent_sphere_rows(
      g, r, fx, fy, fz, 0, g.nx, 0, g.ny, 0, g.nz, true,
      [&](int xlo, int xhi, int wy, int wz, auto x_of, double yz2, double r2) {
        auto inside = [&](int ix) {
          const double x = x_of(ix);
          return x * x + yz2 <= r2;
        };
        int a = xlo;
        while (a < xhi && !inside(a)) ++a;
        if (a == xhi) return;
        int b = xhi - 1;
        while (!inside(b)) --b;
        int m = a;
        if (static_cast<unsigned>(m) >= static_cast<unsigned>(g.nx)) {
          m %= g.nx;
          if (m < 0) m += g.nx;
        }
        mark_run(wy, wz, m, b - a + 1);
      },
      zs0, zs1);
}
