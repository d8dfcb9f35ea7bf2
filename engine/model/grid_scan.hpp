// The walk over the grid points within a radius of one atom image that the
// density kernels (painting, clearing) and the gradient-density kernels share: plane by plane and
// row by row along the oblique cell axes, with the chord of the sphere as each range (widened by
// one point each side and clipped to the grid, never wrapped), and the exact
// distance test per point. Offsets are in the standard orientation (a along
// X, b in the XY plane), relative to the image.
#pragma once

#include <climits>
#include <cmath>
#include <type_traits>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"

namespace tq_scan {

struct cell_terms {
  double sx, sy, sz;
  int nx, ny, nz;
  double cos_a, cos_b, cos_g, sin_g;
  double tau;  // V / (a b c sin gamma)
  double c23;  // (cos a - cos b cos g) / sin g
  double a, b, c;
  double rsx, rsy, rsz, rsin_g;  // 1 / sx, 1 / sy, 1 / sz, 1 / sin gamma
};

inline cell_terms make_cell_terms(const tqgrid* g, const tqcell* cell) {
  cell_terms s;
  s.sx = g->sx;
  s.sy = g->sy;
  s.sz = g->sz;
  s.nx = g->nx;
  s.ny = g->ny;
  s.nz = g->nz;
  s.cos_a = cell->cosang[0];
  s.cos_b = cell->cosang[1];
  s.cos_g = cell->cosang[2];
  s.sin_g = cell->sinang[2];
  s.tau = cell->theta[0];
  s.c23 = (s.cos_a - s.cos_b * s.cos_g) / s.sin_g;
  s.a = cell->cell[0];
  s.b = cell->cell[1];
  s.c = cell->cell[2];
  s.rsx = 1.0 / s.sx;
  s.rsy = 1.0 / s.sy;
  s.rsz = 1.0 / s.sz;
  s.rsin_g = 1.0 / s.sin_g;
  return s;
}

// Index along one axis of an interleaved sub-grid: full-grid index v belongs
// to the sub-grid of offset o and stride st when v - o is a non-negative
// multiple of st; -1 otherwise. Stride 0: the whole axis.
inline int sub_index(int v, int o, int st) {
  if (st <= 0) return v;
  if (v - o < 0 || (v - o) % st != 0) return -1;
  return (v - o) / st;
}

// [z][y][x] maps, a slab being the planes offset, offset + stride, ...
struct zmajor {
  double*** map;
  int offset, stride;
  int plane(int i) const { return sub_index(i, offset, stride); }
  int row(int j) const { return j; }
  int col(int k) const { return k; }
  double& at(int p, int r, int c) const { return map[p][r][c]; }
};

// [x][y][z] maps, sub-grids interleaved along all three axes.
struct xmajor {
  double*** map;
  int ox, oy, oz, stx, sty, stz;
  int plane(int i) const { return sub_index(i, oz, stz); }
  int row(int j) const { return sub_index(j, oy, sty); }
  int col(int k) const { return sub_index(k, ox, stx); }
  double& at(int p, int r, int c) const { return map[c][r][p]; }
};

// One row of the walk: the columns [k0, k1) to test (clipped to the grid,
// not wrapped), the image's offset u along a, and the row's shear J and
// squared distance in the bc plane, yz; a column k is within R when
// X = (k * sx - u) + J gives X * X + yz <= R^2. dv and dw are the row's and
// the plane's offsets along b and c in A; i and j its full-grid plane and row.
struct row_span {
  int plane, row, k0, k1;
  double u, J, Y, Z, yz, dv, dw;
  int i, j;
};

// The full-grid planes i0 .. i1 - 1 an image at fractional z with radius R
// may reach (the walk tests each of them). The ranges here are widened by a
// point each side, so a reciprocal's rounding in them never loses a point.
inline void plane_span(const cell_terms& s, double R, double z, int* i0, int* i1) {
  const double w = z * s.c;
  const double hz = R / s.tau;
  *i0 = static_cast<int>((w - hz) * s.rsz) - 1;
  if (*i0 < 0) *i0 = 0;
  *i1 = static_cast<int>((w + hz) * s.rsz) + 1;
  if (*i1 > s.nz) *i1 = s.nz;
}

// One plane of the walk: its offset dw along c in A, Z, and the rows
// j0 .. j1 - 1 to test (false: the plane has none).
struct plane_rows {
  double dw, Z;
  int j0, j1;
};

inline bool walk_plane(const cell_terms& s, double R2, double v, double w, int i, plane_rows* p) {
  const double dw = i * s.sz - w;
  const double Z = s.tau * dw;
  if (Z * Z > R2) return false;
  const double ez = R2 - dw * dw * s.tau * s.tau;
  if (ez <= 0.0) return false;
  const double hy = std::sqrt(ez) * s.rsin_g;
  const double shift = dw * (s.c23 / s.sin_g);
  int j0 = static_cast<int>((v - hy - shift) * s.rsy) - 1;
  if (j0 < 0) j0 = 0;
  int j1 = static_cast<int>((v + hy - shift) * s.rsy) + 1;
  if (j1 > s.ny) j1 = s.ny;
  *p = plane_rows{dw, Z, j0, j1};
  return true;
}

// Row j of a plane (false: none of its points is within R); the caller
// fills in the span's plane, row and i.
inline bool walk_row(const cell_terms& s, double R2, double u, double v, const plane_rows& p, int j,
                     row_span* r) {
  const double dw = p.dw, Z = p.Z;
  const double dv = j * s.sy - v;
  const double Y = s.sin_g * dv + s.c23 * dw;
  const double yz = Y * Y + Z * Z;
  if (yz > R2) return false;
  const double J = s.cos_b * dw + s.cos_g * dv;
  const double ex = R2 - (dv * dv + dw * dw + 2.0 * dv * dw * s.cos_a - J * J);
  if (ex <= 0.0) return false;
  const double hx = std::sqrt(ex) * s.rsin_g;
  int k0 = static_cast<int>((u - hx - J) * s.rsx) - 1;
  if (k0 < 0) k0 = 0;
  int k1 = static_cast<int>((u + hx - J) * s.rsx) + 1;
  if (k1 > s.nx) k1 = s.nx;
  *r = row_span{0, 0, k0, k1, u, J, Y, Z, yz, dv, dw, 0, j};
  return true;
}

// The full-grid planes i0 .. i1 - 1 of a walk over planes ilo .. ihi - 1.
inline void walk_planes(const cell_terms& s, double R, double z, int ilo, int ihi, int* i0,
                        int* i1) {
  plane_span(s, R, z, i0, i1);
  if (*i0 < ilo) *i0 = ilo;
  if (*i1 > ihi) *i1 = ihi;
}

// The plane and row loops of walk: plane_cb(Z) once per plane that passes,
// then row_cb(span) once per row that passes; the columns are the caller's
// to test (see row_span). Only the full-grid planes ilo .. ihi - 1 are
// walked (a thread's slab of planes; each plane's rows as in the whole walk).
template <class Map, class Plane, class Row>
void walk_rows(const cell_terms& s, double R, double x, double y, double z, const Map& m,
               Plane plane_cb, Row row_cb, int ilo = 0, int ihi = INT_MAX) {
  const double R2 = R * R;
  const double u = x * s.a, v = y * s.b, w = z * s.c;
  int i0, i1;
  walk_planes(s, R, z, ilo, ihi, &i0, &i1);
  for (int i = i0; i < i1; ++i) {
    const int plane = m.plane(i);
    plane_rows p;
    if (plane < 0 || !walk_plane(s, R2, v, w, i, &p)) continue;
    plane_cb(p.Z);
    for (int j = p.j0; j < p.j1; ++j) {
      const int row = m.row(j);
      row_span r;
      if (row < 0 || !walk_row(s, R2, u, v, p, j, &r)) continue;
      r.plane = plane;
      r.row = row;
      r.i = i;
      row_cb(r);
    }
  }
}

// plane_cb(Z) once per plane that passes, row_cb(Y, Z) once per row that
// passes, point(value, X, Y, Z, r2) per point with r2 <= R^2, the value being
// the map's entry by reference. A point callback that takes three more
// doubles also gets the point's offsets along a, b and c in A.
template <class Map, class Plane, class Row, class Point>
void walk(const cell_terms& s, double R, double x, double y, double z, const Map& m, Plane plane_cb,
          Row row_cb, Point point, int ilo = 0, int ihi = INT_MAX) {
  const double R2 = R * R;
  walk_rows(
      s, R, x, y, z, m, plane_cb,
      [&](const row_span& r) {
        row_cb(r.Y, r.Z);
        for (int k = r.k0; k < r.k1; ++k) {
          const int col = m.col(k);
          if (col < 0) continue;
          const double X = (k * s.sx - r.u) + r.J;
          const double r2 = X * X + r.yz;
          if (r2 > R2) continue;
          if constexpr (std::is_invocable_v<Point&, double&, double, double, double, double, double,
                                            double, double>)
            point(m.at(r.plane, r.row, col), X, r.Y, r.Z, r2, k * s.sx - r.u, r.dv, r.dw);
          else
            point(m.at(r.plane, r.row, col), X, r.Y, r.Z, r2);
        }
      },
      ilo, ihi);
}

}  // namespace tq_scan
