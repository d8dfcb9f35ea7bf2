// The Gaussian density of one model atom on a box of grid points, for a
// program that hosts the engine: on a box of the crystal grid (isotropic and
// anisotropic atoms) or on an orthogonal box of the host's own (isotropic).
// The host counts atoms and grid indices from 1 and passes every argument by
// address. Values are added to the host's array: the host clears it.
#include <algorithm>
#include <cmath>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/image_records.hpp"
#include "model/model.hpp"

namespace {

// The engine's fixed forms of 4*pi and 4*pi^2 (single precision), 2*pi as the
// anisotropic normalisation uses it, and 8*pi^2.
constexpr double kFourPi = 12.56637096405029;
constexpr double kFourPiSq = 39.47842025756836;
constexpr double kTwoPiAniso = 6.28318530717958;
constexpr double kEightPiSq = 78.95684051513672;

// A crystal-grid box, indices from 0 with the ends excluded; the output
// element of point (x, y, z) is (z - z0) Nx Ny + (y - y0) Nx + (x - x0).
struct grid_box {
  int x0, x1, y0, y1, z0, z1;
  long long at(int x, int y, int z) const {
    const long long nx = x1 - x0, ny = y1 - y0;
    return (static_cast<long long>(z - z0) * ny + (y - y0)) * nx + (x - x0);
  }
};

// trunc(v) + shift clipped to [lo, hi], taken in doubles so that a far-away
// position cannot overflow the conversion.
int clipped_index(double v, int shift, int lo, int hi) {
  const double t = std::trunc(v) + shift;
  if (!(t > lo)) return lo;
  if (t > hi) return hi;
  return static_cast<int>(t);
}

// The model atom's atom-system index, after refusing a number outside the
// model (numbers from 1); -1 when the model atom has no atom-system atom.
int system_atom(const char* who, const molsys* ms, int model_number) {
  const int nmodel = ms->origmolsys ? ms->origmolsys->natom : 0;
  if (model_number < 1 || model_number > nmodel)
    tq_fail(who, "Atom number %d is outside the model: atoms 1 to %d \n", model_number, nmodel);
  return ms->imapper ? ms->imapper[model_number - 1] : -1;
}

// Walks the crystal-grid points within radius R of the atom at fractional
// (fx, fy, fz) that lie inside the box, with the plane, row and point tests
// of the bulk-solvent sphere: the plane and row ranges of the sphere's
// cross-sections, widened by one point each side and clipped to the box (no
// wrapping). `plane_cb(zo)`, `row_cb(yo, zo)` and `point(index, xo, r2)` get
// the orthogonal displacements.
template <class Plane, class Row, class Point>
void scan_box(const tqgrid* g, const tqcell* cell, double R, double fx, double fy, double fz,
              const grid_box& box, Plane plane_cb, Row row_cb, Point point) {
  const double a = cell->cell[0], b = cell->cell[1], c = cell->cell[2];
  const double cos_a = cell->cosang[0], cos_b = cell->cosang[1], cos_g = cell->cosang[2];
  const double sin_g = cell->sinang[2];
  const double tau = cell->theta[0];
  const double c23 = (cos_a - cos_b * cos_g) / sin_g;
  const double R2 = R * R;
  const double Xc = fx * a, Yc = fy * b, Zc = fz * c;
  const double u = R / tau;
  const int i0 = clipped_index((Zc - u) / g->sz, -1, box.z0, box.z1);
  const int i1 = clipped_index((Zc + u) / g->sz, 1, box.z0, box.z1);
  const double shift_c = c23 / sin_g;
  for (int i = i0; i < i1; ++i) {
    const double Z = i * g->sz - Zc;
    const double zo = tau * Z;
    if (zo * zo >= R2) continue;
    const double hy = std::sqrt(R2 - zo * zo) / sin_g;
    const double shift = Z * shift_c;
    const int j0 = clipped_index((Yc - hy - shift) / g->sy, -1, box.y0, box.y1);
    const int j1 = clipped_index((Yc + hy - shift) / g->sy, 1, box.y0, box.y1);
    plane_cb(zo);
    for (int j = j0; j < j1; ++j) {
      const double Y = j * g->sy - Yc;
      const double yo = sin_g * Y + c23 * Z;
      const double q = yo * yo + zo * zo;
      if (q >= R2) continue;
      const double gsh = cos_b * Z + cos_g * Y;
      const double hx = std::sqrt(R2 - q) / sin_g;
      const int k0 = clipped_index((Xc - hx - gsh) / g->sx, -1, box.x0, box.x1);
      const int k1 = clipped_index((Xc + hx - gsh) / g->sx, 1, box.x0, box.x1);
      row_cb(yo, zo);
      for (int k = k0; k < k1; ++k) {
        const double xo = (k * g->sx - Xc) + gsh;
        const double r2 = xo * xo + q;
        if (r2 > R2) continue;
        point(box.at(k, j, i), xo, r2);
      }
    }
  }
}

void check_atom_index(const char* who, const molformfact* mf, const tqradcut* rc,
                      const tqatomocc* ao, int atom) {
  if (atom < 0 || !mf->ngauss || atom >= mf->natom)
    tq_fail(who, "molformfact object has not been created yet \n");
  if (!rc->radius || atom >= rc->nradius)
    tq_fail(who, "tqradcut object has not been created yet \n");
  if (!ao->occupancy || atom >= ao->natom)
    tq_fail(who, "tqatomocc object has not been created yet \n");
}

}  // namespace

void tq_calc_box_eden_atom_iso(int atom, double fx, double fy, double fz, int x0, int x1, int y0,
                               int y1, int z0, int z1, double* out) {
  const char* who = "tq_calc_box_eden_atom_iso():";
  const tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet \n");
  if (atom < 0 || atom >= ab->natom || ab->b_slot[atom] < 0)
    tq_fail(who, "This is an anisotropic atom %d \n", atom);
  const auto [fb, g, cell, et, ao, mf, rc] = tq_fetch_image_records(who);
  check_atom_index(who, mf, rc, ao, atom);

  const int ng = mf->ngauss[atom];
  const int row = mf->aff_row[atom];
  const double occ = ao->occupancy[atom];
  const double B = ab->b_list[ab->b_slot[atom]];
  const double rdx = 1.0 / et->dx;
  double amp[5], expf[5];
  for (int k = 0; k < ng; ++k) {
    const double w = 1.0 / (fb->coef_b[row][k] + B + ab->B0);
    const double sq = std::sqrt(kFourPi * w);
    amp[k] = sq * sq * sq * fb->coef_a[row][k] * occ;
    expf[k] = kFourPiSq * w * rdx;
  }
  const int ntab = et->n;
  const double* table = et->table;
  scan_box(
      g, cell, rc->radius[atom], fx, fy, fz, grid_box{x0, x1, y0, y1, z0, z1}, [](double) {},
      [](double, double) {},
      [&](long long at, double, double r2) {
        double s = 0.0;
        for (int k = 0; k < ng; ++k) {
          const double arg = r2 * expf[k];
          if (arg >= 0.0 && arg < ntab) s += amp[k] * table[static_cast<int>(arg)];
        }
        out[at] += s;
      });
}

void tq_calc_box_eden_atom_aniso(int atom, double fx, double fy, double fz, const double* det,
                                 const double* inv, int x0, int x1, int y0, int y1, int z0, int z1,
                                 double* out) {
  const char* who = "tq_calc_box_eden_atom_aniso():";
  const auto [fb, g, cell, et, ao, mf, rc] = tq_fetch_image_records(who);
  check_atom_index(who, mf, rc, ao, atom);

  const int ng = mf->ngauss[atom];
  const int row = mf->aff_row[atom];
  const double occ = ao->occupancy[atom];
  const double c3 = kTwoPiAniso * kTwoPiAniso * kTwoPiAniso;
  double amp[5];
  for (int k = 0; k < ng; ++k) amp[k] = occ * fb->coef_a[row][k] / std::sqrt(c3 * det[k]);
  const double half_rdx = 0.5 / et->dx;
  const int ntab = et->n;
  const double* table = et->table;
  double zz[5], base[5], lin[5];
  scan_box(
      g, cell, rc->radius[atom], fx, fy, fz, grid_box{x0, x1, y0, y1, z0, z1},
      [&](double zo) {
        for (int k = 0; k < ng; ++k) zz[k] = zo * zo * inv[6 * k + 2];
      },
      [&](double yo, double zo) {
        for (int k = 0; k < ng; ++k) {
          const double* P = inv + 6 * k;
          base[k] = zz[k] + yo * yo * P[1] + 2.0 * P[5] * yo * zo;
          lin[k] = 2.0 * (P[3] * yo + P[4] * zo);
        }
      },
      [&](long long at, double xo, double) {
        double s = 0.0;
        for (int k = 0; k < ng; ++k) {
          const double q = inv[6 * k] * xo * xo + base[k] + xo * lin[k];
          const double arg = q * half_rdx;
          // A form that is not positive definite has no density here.
          if (arg >= 0.0 && arg < ntab) s += amp[k] * table[static_cast<int>(arg)];
        }
        out[at] += s;
      });
}

extern "C" void tq_fcalc_eleden_atom(const int* model_atom, const int* x_first, const int* x_last,
                                     const int* y_first, const int* y_last, const int* z_first,
                                     const int* z_last, double* out) {
  const char* who = "tq_fcalc_eleden_atom():";
  const molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet \n");
  const tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet \n");
  const int i = system_atom(who, ms, *model_atom);
  if (i < 0) return;
  if (i >= ms->natom || i >= ab->natom) tq_fail(who, "tqatomb object has not been created yet \n");
  // Grid indices this far out name no place near any cell, and their
  // differences would not fit an int.
  constexpr int kFar = 1 << 28;
  for (const int v : {*x_first, *x_last, *y_first, *y_last, *z_first, *z_last})
    if (v < -kFar || v > kFar)
      tq_fail(who, "Box index %d is out of range: indices lie within -%d..%d \n", v, kFar, kFar);
  const grid_box box{*x_first - 1, *x_last, *y_first - 1, *y_last, *z_first - 1, *z_last};
  if (box.x1 <= box.x0 || box.y1 <= box.y0 || box.z1 <= box.z0) return;

  // The host's box is painted without the overall B the FFT route adds.
  const double kept_b0 = ab->B0;
  ab->B0 = 0.0;
  double f[3];
  tq_cell_orth_to_frac(cell, ms->coord->x[i], ms->coord->y[i], ms->coord->z[i], f);
  if (ab->b_slot[i] >= 0) {
    tq_calc_box_eden_atom_iso(i, f[0], f[1], f[2], box.x0, box.x1, box.y0, box.y1, box.z0, box.z1,
                              out);
  } else {
    double unk[30], det[5], inv[30], inv_oper[30];
    tq_calc_aniso_unk(i, unk, det, inv);
    tq_transform_aniso_u_to_oper(i, inv, inv_oper);
    tq_calc_box_eden_atom_aniso(i, f[0], f[1], f[2], det, inv_oper, box.x0, box.x1, box.y0, box.y1,
                                box.z0, box.z1, out);
  }
  ab->B0 = kept_b0;
}

extern "C" void pl_fcalc_eleden_atom(const int* model_atom, const double* x, const double* y,
                                     const double* z, const int* nx, const int* ny, const int* nz,
                                     const double* sx, const double* sy, const double* sz,
                                     const double* ox, const double* oy, const double* oz,
                                     const double* extra_b, double* out) {
  const char* who = "pl_fcalc_eleden_atom():";
  const molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  const tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet \n");
  const int i = system_atom(who, ms, *model_atom);
  if (i < 0) return;
  if (i >= ab->natom) tq_fail(who, "tqatomb object has not been created yet \n");
  const atfrmfactbase* fb =
      tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet \n");
  for (const double v : {*x, *y, *z, *sx, *sy, *sz, *ox, *oy, *oz, *extra_b})
    if (!std::isfinite(v)) tq_fail(who, "Position, step or origin is not a finite number \n");
  if (*nx < 0 || *ny < 0 || *nz < 0)
    tq_fail(who, "Negative number of box points: %d x %d x %d \n", *nx, *ny, *nz);
  if (!(*sx > 0.0 && *sy > 0.0 && *sz > 0.0))
    tq_fail(who, "Box steps must be positive: %g %g %g \n", *sx, *sy, *sz);

  double own_b = 0.0;
  if (*extra_b == 0.0) {
    const int s = ab->b_slot[i];
    if (s >= 0) {
      own_b = ab->b_list[s];
    } else {
      const double* u = ab->u_list + 6 * (~s);
      own_b = kEightPiSq * (u[0] + u[1] + u[2]) / 3.0;
    }
  }

  // Tables the host may call for before any density work made them.
  tqexptab* et = tq_get_tqexptab();
  if (!et || !et->table) {
    if (!et) tq_new_tqexptab();
    tq_run_tqexptab_checker();
    et = tq_get_tqexptab();
  }
  molformfact* mf =
      tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet \n");
  if (!mf->ngauss || !mf->aff_row || mf->natom != ms->natom) {
    tq_run_atfrmfactbase_checker();
    tq_make_molformfact();
  }
  tqradcut* rc = tq_need(tq_get_tqradcut(), who, "tqradcut object has not been created yet \n");
  if (!rc->radius || rc->nradius != ms->natom) tq_calc_tqradcut();

  const int ng = mf->ngauss[i];
  const int row = mf->aff_row[i];
  const double rdx = 1.0 / et->dx;
  double amp[5], expf[5];
  for (int k = 0; k < ng; ++k) {
    const double w = 1.0 / (fb->coef_b[row][k] + own_b + *extra_b);
    const double sq = std::sqrt(kFourPi * w);
    amp[k] = sq * sq * sq * fb->coef_a[row][k];
    expf[k] = kFourPiSq * w * rdx;
  }
  const int ntab = et->n;
  const double* table = et->table;
  const double r = rc->radius[i];
  const double r2 = r * r;
  const double X = *x - *ox, Y = *y - *oy, Z = *z - *oz;
  const long long plane = static_cast<long long>(*nx) * *ny;
  const int iz0 = clipped_index((Z - r) / *sz, -1, 0, *nz);
  const int iz1 = clipped_index((Z + r) / *sz, 1, 0, *nz);
  for (int iz = iz0; iz < iz1; ++iz) {
    const double dz = iz * *sz - Z;
    if (dz * dz >= r2) continue;
    const double h = std::sqrt(r2 - dz * dz);
    const int iy0 = clipped_index((Y - h) / *sy, -1, 0, *ny);
    const int iy1 = clipped_index((Y + h) / *sy, 1, 0, *ny);
    for (int iy = iy0; iy < iy1; ++iy) {
      const double dy = iy * *sy - Y;
      if (dy * dy + dz * dz >= r2) continue;
      const double w = std::sqrt(r2 - dy * dy - dz * dz);
      const int ix0 = clipped_index((X - w) / *sx, -1, 0, *nx);
      const int ix1 = clipped_index((X + w) / *sx, 1, 0, *nx);
      for (int ix = ix0; ix < ix1; ++ix) {
        const double dx = ix * *sx - X;
        const double d2 = dx * dx + dy * dy + dz * dz;
        if (d2 > r2) continue;
        double s = 0.0;
        for (int k = 0; k < ng; ++k) {
          const double arg = d2 * expf[k];
          if (arg >= 0.0 && arg < ntab) s += amp[k] * table[static_cast<int>(arg)];
        }
        out[iz * plane + static_cast<long long>(iy) * *nx + ix] += s;
      }
    }
  }
}
