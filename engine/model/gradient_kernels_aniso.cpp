// Gradient-density kernels of one anisotropic atom image: the sums, over the
// grid points within the atom's radius, of a gradient map times the
// derivatives of the atom's multi-Gaussian density with respect to its
// position, its six U terms and its occupancy. The refinement target's
// gradient adds them per image; nothing wraps around the cell, the lattice
// images cover the points across its edges.
//
// Per Gaussian k the density is a_k (2 pi)^-3/2 det(U_k)^-1/2 exp(-r'U_k^-1 r/2)
// with r measured in the standard orientation. The live kernels take U_k and
// its inverse in the model frame (with the inverse also in the standard
// frame) and carry the U derivatives through the cell's tensor transform; the
// x-major builds (which only the x-major target gradient calls) take
// everything in the standard frame already and carry the U derivatives back
// at the end. The debug build takes model-frame tensors and forms every
// quadratic form as a full 3x3 product.
#include <cmath>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/grid_scan.hpp"
#include "model/image_records.hpp"
#include "model/model.hpp"

namespace {

constexpr double kTwoPiAniso = 6.28318530717958;

// Derivatives of the six inverse terms j with respect to the six U terms i,
// from U (u), its inverse and its determinant.
void inverse_derivatives(const double* u, const double* inv, double d, double D[6][6]) {
  double J[6][6] = {};
  J[0][1] = u[2];
  J[0][2] = u[1];
  J[0][5] = -u[5];
  J[1][0] = u[2];
  J[1][2] = u[0];
  J[1][4] = -u[4];
  J[2][0] = u[1];
  J[2][1] = u[0];
  J[2][3] = -u[3];
  J[3][2] = -2.0 * u[3];
  J[3][3] = -u[2];
  J[3][4] = u[5];
  J[3][5] = u[4];
  J[4][1] = -2.0 * u[4];
  J[4][3] = u[5];
  J[4][4] = -u[1];
  J[4][5] = u[3];
  J[5][0] = -2.0 * u[5];
  J[5][3] = u[4];
  J[5][4] = u[3];
  J[5][5] = -u[0];
  for (int i = 0; i < 6; ++i) {
    const double ci = i < 3 ? 1.0 : 2.0;
    for (int j = 0; j < 6; ++j) D[i][j] = -ci * inv[i] * inv[j] + J[i][j] / d;
  }
}

// Where a build's tensors are given and how its U derivatives come back.
enum class frame {
  // U_k and its inverse in the model frame, the inverse also in the standard
  // frame: the quadratic forms read the standard-frame inverse and the
  // inverse derivatives are carried to the standard frame (K = T D), so the
  // sums come out in the model frame.
  model,
  // Every tensor already in the standard frame: K = D, the forms read the
  // inverse as given and the U derivatives are carried back at the end with
  // the transpose of T.
  standard
};

// Per Gaussian k: the normalisation f, the quadratic form h (six terms), and
// under want_u the log-determinant derivatives g and the inverse derivatives
// K in the frame the forms are evaluated in.
struct gaussian_terms {
  int ng;
  double f[5], g[5][6], K[5][6][6];
  const double* h[5];
};

void make_gaussian_terms(const tq_image_records& rec, frame kind, int want_u, int atom,
                         const double* u_k, const double* det_k, const double* uinv_k,
                         const double* uinv_op_k, gaussian_terms& gt) {
  const int row = rec.mf->aff_row[atom];
  const double* T = rec.cell->std2user_utran;
  const double P = kTwoPiAniso * kTwoPiAniso * kTwoPiAniso;
  const bool model = kind == frame::model;
  gt.ng = rec.mf->ngauss[atom];
  for (int k = 0; k < gt.ng; ++k) {
    gt.f[k] = rec.fb->coef_a[row][k] / std::sqrt(P * det_k[k]);
    gt.h[k] = model ? uinv_op_k + 6 * k : uinv_k + 6 * k;
    if (!want_u) continue;
    const double* inv = uinv_k + 6 * k;
    gt.g[k][0] = inv[0];
    gt.g[k][1] = inv[1];
    gt.g[k][2] = inv[2];
    gt.g[k][3] = 2.0 * inv[3];
    gt.g[k][4] = 2.0 * inv[4];
    gt.g[k][5] = 2.0 * inv[5];
    double D[6][6];
    inverse_derivatives(u_k + 6 * k, inv, det_k[k], D);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) {
        if (!model) {
          gt.K[k][i][j] = D[i][j];
          continue;
        }
        double sum = 0.0;
        for (int m = 0; m < 6; ++m) sum += T[6 * j + m] * D[i][m];
        gt.K[k][i][j] = sum;
      }
  }
}

// The sums over the grid points within R of the image: occupancy, position
// (standard frame) and the six U terms (before the half and the occupancy).
struct point_sums {
  double occ = 0.0, gx = 0.0, gy = 0.0, gz = 0.0, A[6] = {0, 0, 0, 0, 0, 0};
};

template <class Map>
point_sums sum_over_points(const tq_image_records& rec, const gaussian_terms& gt, int want_xyz,
                           int want_u, int atom, double x, double y, double z, const Map& map) {
  const int ng = gt.ng;
  const double* const* h = gt.h;
  const auto& K = gt.K;
  const int ntab = rec.et->n;
  const double* table = rec.et->table;
  const double F = (1.0 / rec.et->dx) * 0.5;
  point_sums ps;
  // Plane and row terms per Gaussian.
  double pz[5], c0[5], c1[5], rx[5], ry[5], rz[5], e0[5][6], e1[5][6], zK[5][6];
  const tq_scan::cell_terms s = tq_scan::make_cell_terms(rec.g, rec.cell);
  tq_scan::walk(
      s, rec.rc->radius[atom], x, y, z, map,
      [&](double Z) {
        for (int k = 0; k < ng; ++k) {
          pz[k] = Z * Z * h[k][2];
          if (want_u)
            for (int i = 0; i < 6; ++i) zK[k][i] = Z * Z * K[k][i][2];
        }
      },
      [&](double Y, double Z) {
        for (int k = 0; k < ng; ++k) {
          const double* hk = h[k];
          c0[k] = pz[k] + Y * Y * hk[1] + 2.0 * Y * Z * hk[5];
          c1[k] = 2.0 * Y * hk[3] + 2.0 * Z * hk[4];
          if (want_xyz) {
            rx[k] = hk[3] * Y + hk[4] * Z;
            ry[k] = hk[1] * Y + hk[5] * Z;
            rz[k] = hk[5] * Y + hk[2] * Z;
          }
          if (want_u)
            for (int i = 0; i < 6; ++i) {
              e0[k][i] = zK[k][i] + Y * Y * K[k][i][1] + 2.0 * Y * Z * K[k][i][5];
              e1[k][i] = 2.0 * Y * K[k][i][3] + 2.0 * Z * K[k][i][4];
            }
        }
      },
      [&](double v, double X, double, double, double) {
        double rho = 0.0, qx = 0.0, qy = 0.0, qz = 0.0, wu[6] = {0, 0, 0, 0, 0, 0};
        for (int k = 0; k < ng; ++k) {
          const double* hk = h[k];
          const double q = X * X * hk[0] + c0[k] + X * c1[k];
          const double arg = q * F;
          // A form that is not positive definite has no density here.
          if (!(arg >= 0.0) || arg >= ntab) continue;
          const double rk = gt.f[k] * table[static_cast<int>(arg)];
          rho += rk;
          if (want_xyz) {
            qx += rk * (hk[0] * X + rx[k]);
            qy += rk * (hk[3] * X + ry[k]);
            qz += rk * (hk[4] * X + rz[k]);
          }
          if (want_u)
            for (int i = 0; i < 6; ++i)
              wu[i] -= rk * (gt.g[k][i] + X * X * K[k][i][0] + e0[k][i] + X * e1[k][i]);
        }
        ps.occ += rho * v;
        if (want_xyz) {
          ps.gx += qx * v;
          ps.gy += qy * v;
          ps.gz += qz * v;
        }
        if (want_u)
          for (int i = 0; i < 6; ++i) ps.A[i] += wu[i] * v;
      });
  return ps;
}

template <class Map>
void aniso_gradient(const char* who, frame kind, int want_xyz, int want_u, int atom, double x,
                    double y, double z, const Map& map, const double* u_k, const double* det_k,
                    const double* uinv_k, const double* uinv_op_k, double* d_xyz, double* d_u,
                    double* d_occ) {
  const tq_image_records rec = tq_fetch_image_records(who);
  const double occ = rec.ao->occupancy[atom];
  gaussian_terms gt;
  make_gaussian_terms(rec, kind, want_u, atom, u_k, det_k, uinv_k, uinv_op_k, gt);
  point_sums ps = sum_over_points(rec, gt, want_xyz, want_u, atom, x, y, z, map);

  if (want_xyz) {
    const double* C = rec.cell->user2std;
    ps.gx *= occ;
    ps.gy *= occ;
    ps.gz *= occ;
    for (int j = 0; j < 3; ++j) d_xyz[j] = ps.gx * C[j] + ps.gy * C[3 + j] + ps.gz * C[6 + j];
  }
  if (want_u) {
    const double* T = rec.cell->std2user_utran;
    double a[6];
    for (int i = 0; i < 6; ++i) a[i] = 0.5 * ps.A[i] * occ;
    for (int i = 0; i < 6; ++i) {
      if (kind == frame::model) {
        d_u[i] = a[i];
        continue;
      }
      double sum = 0.0;
      for (int m = 0; m < 6; ++m) sum += T[6 * m + i] * a[m];
      d_u[i] = sum;
    }
  }
  *d_occ = ps.occ;
}

// The debug build: the same box and tests, but each point's offset is taken
// into the model frame from its fractional offset (the 3x3 part of the
// fractional-to-orthogonal matrix) and every quadratic form is a full 3x3
// product in the model frame, with model-frame tensors (tq_calc_aniso_unk);
// nothing is carried back at the end.
void aniso_gradient_debug(int want_xyz, int want_u, int atom, double x, double y, double z,
                          double*** map, const double* u_k, const double* det_k,
                          const double* uinv_k, double* d_xyz, double* d_u, double* d_occ) {
  const char* who = "tq_calc_geden_atom_aniso_debug():";
  const tq_image_records rec = tq_fetch_image_records(who);
  const int ng = rec.mf->ngauss[atom];
  const int row = rec.mf->aff_row[atom];
  const double occ = rec.ao->occupancy[atom];
  const double R = rec.rc->radius[atom];
  const int ntab = rec.et->n;
  const double* table = rec.et->table;
  const double F = (1.0 / rec.et->dx) * 0.5;
  const double* f2o = rec.cell->frac2orth;
  const double ra = 1.0 / rec.cell->cell[0], rb = 1.0 / rec.cell->cell[1],
               rc = 1.0 / rec.cell->cell[2];
  const double P = kTwoPiAniso * kTwoPiAniso * kTwoPiAniso;

  // Per Gaussian: the normalisation, U^-1 as a full matrix, and per U term
  // the log-determinant derivative and the full matrix of dU^-1/du_i.
  double f[5], H[5][3][3], g[5][6], DM[5][6][3][3];
  const int pos[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
  auto full = [&](const double* t6, double M[3][3]) {
    for (int j = 0; j < 6; ++j) {
      M[pos[j][0]][pos[j][1]] = t6[j];
      M[pos[j][1]][pos[j][0]] = t6[j];
    }
  };
  for (int k = 0; k < ng; ++k) {
    f[k] = rec.fb->coef_a[row][k] / std::sqrt(P * det_k[k]);
    const double* inv = uinv_k + 6 * k;
    full(inv, H[k]);
    if (!want_u) continue;
    for (int i = 0; i < 6; ++i) g[k][i] = (i < 3 ? 1.0 : 2.0) * inv[i];
    double D[6][6];
    inverse_derivatives(u_k + 6 * k, inv, det_k[k], D);
    for (int i = 0; i < 6; ++i) full(D[i], DM[k][i]);
  }

  double s_occ = 0.0, G[3] = {0, 0, 0}, A[6] = {0, 0, 0, 0, 0, 0};
  const tq_scan::cell_terms s = tq_scan::make_cell_terms(rec.g, rec.cell);
  tq_scan::walk(
      s, R, x, y, z, tq_scan::zmajor{map, 0, 0}, [](double) {}, [](double, double) {},
      [&](double v, double, double, double, double, double du, double dv, double dw) {
        const double fr[3] = {du * ra, dv * rb, dw * rc};
        double r[3];
        for (int i = 0; i < 3; ++i)
          r[i] = f2o[4 * i] * fr[0] + f2o[4 * i + 1] * fr[1] + f2o[4 * i + 2] * fr[2];
        double rho = 0.0, q3[3] = {0, 0, 0}, wu[6] = {0, 0, 0, 0, 0, 0};
        for (int k = 0; k < ng; ++k) {
          double hr[3];
          for (int i = 0; i < 3; ++i)
            hr[i] = H[k][i][0] * r[0] + H[k][i][1] * r[1] + H[k][i][2] * r[2];
          const double q = r[0] * hr[0] + r[1] * hr[1] + r[2] * hr[2];
          const double arg = q * F;
          if (!(arg >= 0.0) || arg >= ntab) continue;
          const double rk = f[k] * table[static_cast<int>(arg)];
          rho += rk;
          if (want_xyz)
            for (int i = 0; i < 3; ++i) q3[i] += rk * hr[i];
          if (want_u)
            for (int i = 0; i < 6; ++i) {
              double form = 0.0;
              for (int a = 0; a < 3; ++a)
                form +=
                    r[a] * (DM[k][i][a][0] * r[0] + DM[k][i][a][1] * r[1] + DM[k][i][a][2] * r[2]);
              wu[i] -= rk * (g[k][i] + form);
            }
        }
        s_occ += rho * v;
        if (want_xyz)
          for (int i = 0; i < 3; ++i) G[i] += q3[i] * v;
        if (want_u)
          for (int i = 0; i < 6; ++i) A[i] += wu[i] * v;
      });
  if (want_xyz)
    for (int i = 0; i < 3; ++i) d_xyz[i] = G[i] * occ;
  if (want_u)
    for (int i = 0; i < 6; ++i) d_u[i] = 0.5 * A[i] * occ;
  *d_occ = s_occ;
}

}  // namespace

void tq_calc_geden_atom_aniso(int want_xyz, int want_u, int atom, double x, double y, double z,
                              double*** map, const double* u_k, const double* det_k,
                              const double* uinv_k, const double* uinv_op_k, double* d_xyz,
                              double* d_u, double* d_occ) {
  aniso_gradient("tq_calc_geden_atom_aniso():", frame::model, want_xyz, want_u, atom, x, y, z,
                 tq_scan::zmajor{map, 0, 0}, u_k, det_k, uinv_k, uinv_op_k, d_xyz, d_u, d_occ);
}

void tq_calc_subg_geden_atom_aniso(int want_xyz, int want_u, int atom, int s, int nsub, double x,
                                   double y, double z, double*** map, const double* u_k,
                                   const double* det_k, const double* uinv_k,
                                   const double* uinv_op_k, double* d_xyz, double* d_u,
                                   double* d_occ) {
  aniso_gradient("tq_calc_subg_geden_atom_aniso():", frame::model, want_xyz, want_u, atom, x, y, z,
                 tq_scan::zmajor{map, s, nsub < 1 ? 1 : nsub}, u_k, det_k, uinv_k, uinv_op_k, d_xyz,
                 d_u, d_occ);
}

void tq_calc_geden_atom_aniso_xmajor(int want_xyz, int want_u, int atom, double x, double y,
                                     double z, double*** map, const double* u_k,
                                     const double* det_k, const double* uinv_k, double* d_xyz,
                                     double* d_u, double* d_occ) {
  aniso_gradient("tq_calc_geden_atom_aniso():", frame::standard, want_xyz, want_u, atom, x, y, z,
                 tq_scan::xmajor{map, 0, 0, 0, 0, 0, 0}, u_k, det_k, uinv_k, nullptr, d_xyz, d_u,
                 d_occ);
}

void tq_calc_subg_geden_atom_aniso_xmajor(int want_xyz, int want_u, int atom, int ox, int oy,
                                          int oz, int nsx, int nsy, int nsz, double x, double y,
                                          double z, double*** map, const double* u_k,
                                          const double* det_k, const double* uinv_k, double* d_xyz,
                                          double* d_u, double* d_occ) {
  aniso_gradient("tq_calc_subg_geden_atom_aniso():", frame::standard, want_xyz, want_u, atom, x, y,
                 z, tq_scan::xmajor{map, ox, oy, oz, nsx, nsy, nsz}, u_k, det_k, uinv_k, nullptr,
                 d_xyz, d_u, d_occ);
}

void tq_calc_geden_atom_aniso_debug(int want_xyz, int want_u, int atom, double x, double y,
                                    double z, double*** map, const double* u_k, const double* det_k,
                                    const double* uinv_k, double* d_xyz, double* d_u,
                                    double* d_occ) {
  aniso_gradient_debug(want_xyz, want_u, atom, x, y, z, map, u_k, det_k, uinv_k, d_xyz, d_u, d_occ);
}
