// Shared pieces of the real-space target's atom kernels: the records they
// read, the per-atom Gaussian terms and the walk over the box points within an
// atom's density radius. Private to the real-space files of this folder.
#pragma once

#include <climits>
#include <cmath>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"
#include "target/target.hpp"

namespace tq_rs {

// The engine's fixed forms of 4 pi, 4 pi^2 and 2 pi (the B derivative keeps
// the single-precision 2 pi of older code).
constexpr double kFourPi = 12.56637096405029;
constexpr double kFourPiSq = 39.47842025756836;
constexpr double kTwoPiAniso = 6.28318530717958;
constexpr double kTwoPiBDeriv = 6.28318548202515;
constexpr int kMaxGauss = 5;

struct box_limits {
  int zlo, zhi, ylo, yhi, xlo, xhi;
  int nz() const { return zhi - zlo + 1; }
  int ny() const { return yhi - ylo + 1; }
  int nx() const { return xhi - xlo + 1; }
};

// An atom takes part in the real-space target unless its geometry is fixed
// and neither its B nor its occupancy is refined. Missing flag arrays count
// as zero.
inline bool is_refined(const molsys* ms, const tqatomb* ab, const tqatomocc* ao, int i) {
  const bool fixed = ms->frzat && ms->frzat->frozen && ms->frzat->frozen[i] == 1;
  const bool rb = ab->refine_b && i < ab->natom && ab->refine_b[i] != 0;
  const bool ro = ao->refine_occ && i < ao->natom && ao->refine_occ[i] != 0;
  return !fixed || rb || ro;
}

// Cell and grid terms of the walk; P carries an offset of the atom-coordinate
// frame into the walk's frame.
struct walk_cell {
  double a, b, c;
  double ca, cb, cg, sg;
  double theta, kappa;
  double dX, dY, dZ;
  double m12;  // (cos a - cos b cos g) / sin g
  double P[9];
};

walk_cell make_walk_cell(const tqcell* cell, const tqgrid* grid);

// Everything one atom's kernel needs, checked and gathered once per atom.
struct atom_terms {
  double u, v, w;  // fractional position
  double R;        // density radius
  double occ;
  int ng;
  double a[kMaxGauss], b[kMaxGauss];
  int aniso;
  double B;  // isotropic B of the atom's slot (no B0)
};

// Which kernel asks: decides the order of the record checks and whether an
// anisotropic atom is refused.
enum class kernel_kind { density_iso, density_aniso, grad_iso, grad_aniso };

struct kernel_ctx {
  const tqexptab* et;
  walk_cell wc;
  const tqcell* cell;
};

// Checks the records of a kernel in its order and gathers the atom's terms.
// An isotropic atom whose Gaussian widths b_k + B are not positive is refused
// with its index and name.
kernel_ctx kernel_records(const char* who, kernel_kind kind, int n, double u, double v, double w,
                          atom_terms* at);

// Truncation toward zero of a window bound, held inside int range so that a
// far or non-finite atom cannot overflow the conversion.
inline int trunc_window(double t) {
  if (!(t > -1e9)) return -1000000000;
  if (t > 1e9) return 1000000000;
  return static_cast<int>(t);
}

// Visits, z outermost, then y, then x, every box point within distance R of
// the atom at fractional (u, v, w): visit(z, y, x, X, Y, Z, r2) with the
// orthogonal offset of the point from the atom.
template <class Visit>
void walk_atom(const walk_cell& wc, double R, double u, double v, double w, const box_limits& bx,
               Visit&& visit) {
  const double R2 = R * R;
  const double X0 = u * wc.a, Y0 = v * wc.b, Z0 = w * wc.c;
  const double E = R / wc.theta;
  int z0 = trunc_window((Z0 - E) / wc.dZ) - 1;
  int z1 = trunc_window((Z0 + E) / wc.dZ) + 1;
  if (z0 < bx.zlo) z0 = bx.zlo;
  if (z1 > bx.zhi) z1 = bx.zhi;
  for (int z = z0; z <= z1; ++z) {
    const double J = z * wc.dZ - Z0;
    const double Z = wc.theta * J;
    if (Z * Z > R2) continue;
    const double L = R2 - (wc.theta * J) * (wc.theta * J);
    if (L <= 0.0) continue;
    const double h = std::sqrt(L) / wc.sg;
    int y0 = trunc_window((Y0 - h - wc.kappa * J) / wc.dY) - 1;
    int y1 = trunc_window((Y0 + h - wc.kappa * J) / wc.dY) + 1;
    if (y0 < bx.ylo) y0 = bx.ylo;
    if (y1 > bx.yhi) y1 = bx.yhi;
    for (int y = y0; y <= y1; ++y) {
      const double Q = y * wc.dY - Y0;
      const double Y = wc.sg * Q + wc.m12 * J;
      if (Y * Y + Z * Z > R2) continue;
      const double S = wc.cg * Q + wc.cb * J;
      const double g2 = R2 - (Q * Q + J * J + 2.0 * wc.ca * J * Q - S * S);
      if (g2 <= 0.0) continue;
      const double g = std::sqrt(g2) / wc.sg;
      int x0 = trunc_window((X0 - g - S) / wc.dX) - 1;
      int x1 = trunc_window((X0 + g - S) / wc.dX) + 1;
      if (x0 < bx.xlo) x0 = bx.xlo;
      if (x1 > bx.xhi) x1 = bx.xhi;
      const double yz = wc.cg * Q + wc.cb * J;
      for (int x = x0; x <= x1; ++x) {
        const double X = (x * wc.dX - X0) + yz;
        const double r2 = X * X + Y * Y + Z * Z;
        if (r2 <= R2) visit(z, y, x, X, Y, Z, r2);
      }
    }
  }
}

// Table value exp(-t dx) for a table position t (already divided by dx); 0
// when t reaches the table's end.
inline double table_exp(const tqexptab* et, double t) {
  if (!(t < et->n)) return 0.0;
  return et->table[static_cast<int>(t)];
}

// Anisotropic quadratic form of a transformed inverse tensor (11 22 33 12 13
// 23) on an offset.
inline double quad_form(const double* T, double X, double Y, double Z) {
  return T[0] * X * X + T[1] * Y * Y + T[2] * Z * Z + 2.0 * T[3] * X * Y + 2.0 * T[4] * X * Z +
         2.0 * T[5] * Y * Z;
}

// Determinants and transformed inverse tensors of an anisotropic atom's
// Gaussians (sigma and inverse in the atom's frame as well, for the
// gradients). Arrays hold kMaxGauss entries (6 per tensor).
struct aniso_tensors {
  double unk[6 * kMaxGauss];
  double det[kMaxGauss];
  double inv[6 * kMaxGauss];
  double T[6 * kMaxGauss];
};
void make_aniso_tensors(int n, aniso_tensors* t);

}  // namespace tq_rs
