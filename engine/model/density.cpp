// Model electron density on the FFT grid: the per-atom Gaussian kernels that
// paint one lattice image of one atom (or clear a sphere around it), the list
// of lattice images an atom needs, and the partition density map built from
// them on the whole grid or on one interleaved sub-grid.
//
// Grids are [z][y][x]. A sub-grid holds the full-grid planes offset,
// offset + stride, ...; x and y keep the full extent. Nothing wraps around the
// cell: the lattice images of an atom cover the points beyond the cell edges.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"

namespace {

// The engine's fixed forms of 4*pi and 4*pi^2 (single precision), and 2*pi as
// the anisotropic normalisation uses it.
constexpr double kFourPi = 12.56637096405029;
constexpr double kFourPiSq = 39.47842025756836;
constexpr double kTwoPiAniso = 6.28318530717958;

tq_left_out_source g_left_out_source = nullptr;

// Cell terms of the sphere scan.
struct scan_cell {
  double sx, sy, sz;
  int nx, ny, nz;
  double cos_a, cos_b, cos_g, sin_g;
  double tau;  // V / (a b c sin gamma)
  double c23;  // (cos a - cos b cos g) / sin g
  double a, b, c;
};

scan_cell make_scan_cell(const tqgrid* g, const tqcell* cell) {
  scan_cell s;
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
  return s;
}

// Index along one axis of an interleaved sub-grid: full-grid index v belongs
// to the sub-grid of offset o and stride st when v - o is a non-negative
// multiple of st, at index (v - o) / st; -1 otherwise. Stride 0: whole axis.
inline int sub_index(int v, int o, int st) {
  if (st <= 0) return v;
  if (v - o < 0 || (v - o) % st != 0) return -1;
  return (v - o) / st;
}

// Grid addressing of the live kernels: [z][y][x], the sub-grid interleaved
// along z only.
struct zmajor_grid {
  double*** grid;
  int offset, stride;
  int plane(int i) const { return sub_index(i, offset, stride); }
  int row(int j) const { return j; }
  int col(int k) const { return k; }
  double& at(int p, int r, int c) const { return grid[p][r][c]; }
};

// Grid addressing of the x-major builds: [x][y][z], the sub-grid interleaved
// along all three axes.
struct xmajor_grid {
  double*** grid;
  int ox, oy, oz, stx, sty, stz;
  int plane(int i) const { return sub_index(i, oz, stz); }
  int row(int j) const { return sub_index(j, oy, sty); }
  int col(int k) const { return sub_index(k, ox, stx); }
  double& at(int p, int r, int c) const { return grid[c][r][p]; }
};

// Walks the grid points within radius R of the image at fractional (x, y, z):
// per plane the row range and per row the column range of the sphere's
// cross-sections, widened by one point each side. `plane_cb(zo)` sets up the
// per-plane terms; `row_cb(yo, zo)` is called per row; `point(cell, xo, r2)`
// per point with r2 <= R^2. Planes, rows and columns outside the grid's
// sub-grid are skipped (see zmajor_grid, xmajor_grid).
template <class Grid, class Plane, class Row, class Point>
void scan_sphere(const scan_cell& s, double R, double x, double y, double z, const Grid& grid,
                 Plane plane_cb, Row row_cb, Point point) {
  const double R2 = R * R;
  const double Xc = x * s.a, Yc = y * s.b, Zc = z * s.c;
  const double u = R / s.tau;
  int i0 = static_cast<int>((Zc - u) / s.sz) - 1;
  if (i0 < 0) i0 = 0;
  int i1 = static_cast<int>((Zc + u) / s.sz) + 1;
  if (i1 > s.nz) i1 = s.nz;
  const double shift_c = s.c23 / s.sin_g;
  for (int i = i0; i < i1; ++i) {
    const int plane = grid.plane(i);
    if (plane < 0) continue;
    const double Z = i * s.sz - Zc;
    const double zo = s.tau * Z;
    if (zo * zo > R2) continue;
    const double sp = R2 - Z * Z * s.tau * s.tau;
    if (sp <= 0.0) continue;
    const double hy = std::sqrt(sp) / s.sin_g;
    const double shift = Z * shift_c;
    int j0 = static_cast<int>((Yc - hy - shift) / s.sy) - 1;
    if (j0 < 0) j0 = 0;
    int j1 = static_cast<int>((Yc + hy - shift) / s.sy) + 1;
    if (j1 > s.ny) j1 = s.ny;
    plane_cb(zo);
    for (int j = j0; j < j1; ++j) {
      const int row = grid.row(j);
      if (row < 0) continue;
      const double Y = j * s.sy - Yc;
      const double yo = s.sin_g * Y + s.c23 * Z;
      const double q = yo * yo + zo * zo;
      if (q > R2) continue;
      const double gsh = s.cos_b * Z + s.cos_g * Y;
      const double t = R2 - (Y * Y + Z * Z + 2.0 * Y * Z * s.cos_a - gsh * gsh);
      if (t <= 0.0) continue;
      const double hx = std::sqrt(t) / s.sin_g;
      int k0 = static_cast<int>((Xc - hx - gsh) / s.sx) - 1;
      if (k0 < 0) k0 = 0;
      int k1 = static_cast<int>((Xc + hx - gsh) / s.sx) + 1;
      if (k1 > s.nx) k1 = s.nx;
      row_cb(yo, zo);
      for (int k = k0; k < k1; ++k) {
        const int col = grid.col(k);
        if (col < 0) continue;
        const double xo = (k * s.sx - Xc) + gsh;
        const double r2 = xo * xo + q;
        if (r2 > R2) continue;
        point(grid.at(plane, row, col), xo, r2);
      }
    }
  }
}

// Records every painting kernel fetches, in the order of its checks.
struct paint_records {
  atfrmfactbase* fb;
  tqatomb* ab;
  tqgrid* g;
  tqcell* cell;
  tqexptab* et;
  tqatomocc* ao;
  molformfact* mf;
  tqradcut* rc;
};

template <class Grid>
void iso_kernel(const char* who, const char* aniso_msg, int atom, double x, double y, double z,
                const Grid& grid) {
  paint_records r;
  r.fb = tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet.\n");
  r.ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  if (r.ab->b_slot[atom] < 0) tq_fail(who, aniso_msg, atom);
  r.g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  r.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  r.et = tq_get_tqexptab();
  if (!r.et || !r.et->table) tq_fail(who, "tqexptab object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  r.mf = tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet.\n");
  r.rc = tq_need(tq_get_tqradcut(), who, "tqradcut object has not been created yet.\n");

  const double R = r.rc->radius[atom];
  const int ntab = r.et->n;
  const double* table = r.et->table;
  const double rdx = 1.0 / r.et->dx;
  const int ng = r.mf->ngauss[atom];
  const int row = r.mf->aff_row[atom];
  const double occ = r.ao->occupancy[atom];
  const double B = r.ab->b_list[r.ab->b_slot[atom]];
  double amp[5], expf[5];
  for (int k = 0; k < ng; ++k) {
    const double w = 1.0 / (r.fb->coef_b[row][k] + B + r.ab->B0);
    const double sq = std::sqrt(kFourPi * w);
    amp[k] = sq * sq * sq * r.fb->coef_a[row][k] * occ;
    expf[k] = kFourPiSq * w * rdx;
  }
  const scan_cell s = make_scan_cell(r.g, r.cell);
  scan_sphere(
      s, R, x, y, z, grid, [](double) {}, [](double, double) {},
      [&](double& cell, double, double r2) {
        double total = 0.0;
        for (int gk = 0; gk < ng; ++gk) {
          const double arg = r2 * expf[gk];
          if (arg < ntab) total += amp[gk] * table[static_cast<int>(arg)];
        }
        cell += total;
      });
}

template <class Grid>
void aniso_kernel(const char* who, const char* radcut_msg, int atom, double x, double y, double z,
                  const double* det, const double* inv, const Grid& grid) {
  paint_records r;
  r.fb = tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet.\n");
  r.g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  r.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  r.et = tq_get_tqexptab();
  if (!r.et || !r.et->table) tq_fail(who, "tqexptab object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  r.mf = tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet \n");
  r.rc = tq_need(tq_get_tqradcut(), who, radcut_msg);

  const double R = r.rc->radius[atom];
  const int ntab = r.et->n;
  const double* table = r.et->table;
  const double half_rdx = 0.5 * (1.0 / r.et->dx);
  const int ng = r.mf->ngauss[atom];
  const int row = r.mf->aff_row[atom];
  const double occ = r.ao->occupancy[atom];
  const double c3 = kTwoPiAniso * kTwoPiAniso * kTwoPiAniso;
  double amp[5], p11[5], p22[5], p33[5], p12[5], p13[5], p23[5];
  for (int k = 0; k < ng; ++k) {
    amp[k] = occ * r.fb->coef_a[row][k] / std::sqrt(c3 * det[k]);
    const double* P = inv + 6 * k;
    p11[k] = P[0];
    p22[k] = P[1];
    p33[k] = P[2];
    p12[k] = P[3];
    p13[k] = P[4];
    p23[k] = P[5];
  }
  double zz[5], base[5], lin[5];
  const scan_cell s = make_scan_cell(r.g, r.cell);
  scan_sphere(
      s, R, x, y, z, grid,
      [&](double zo) {
        for (int k = 0; k < ng; ++k) zz[k] = zo * zo * p33[k];
      },
      [&](double yo, double zo) {
        for (int k = 0; k < ng; ++k) {
          const double yy = yo * yo * p22[k];
          const double yz = 2.0 * yo * zo * p23[k];
          lin[k] = 2.0 * (yo * p12[k] + zo * p13[k]);
          base[k] = (zz[k] + yy) + yz;
        }
      },
      [&](double& cell, double xo, double) {
        double total = 0.0;
        for (int k = 0; k < ng; ++k) {
          const double q = base[k] + xo * xo * p11[k] + xo * lin[k];
          const double arg = q * half_rdx;
          // A form that is not positive definite has no density here; a
          // negative index must never reach the table.
          if (arg >= 0.0 && arg < ntab) total += amp[k] * table[static_cast<int>(arg)];
        }
        cell += total;
      });
}

void remove_kernel(const char* who, int offset, int stride, double x, double y, double z,
                   double*** grid) {
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tqelecden* ed = tq_need(tq_get_tqelecden(), who, "tqelecden object has not been created yet.\n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  const scan_cell s = make_scan_cell(g, cell);
  scan_sphere(
      s, ed->remove_radius, x, y, z, zmajor_grid{grid, offset, stride}, [](double) {},
      [](double, double) {}, [](double& v, double, double) { v = 0.0; });
}

}  // namespace

void tq_calc_eden_atom_iso(int atom, double x, double y, double z, double*** grid) {
  iso_kernel("tq_calc_eden_atom_iso():", "This is an anisotropic atom %d.\n", atom, x, y, z,
             zmajor_grid{grid, 0, 0});
}

void tq_calc_eden_atom_iso_subg(int atom, int offset, int stride, double x, double y, double z,
                                double*** grid) {
  iso_kernel("tq_calc_eden_atom_iso():", "This is an anisotropic atom: %d\n", atom, x, y, z,
             zmajor_grid{grid, offset, stride});
}

void tq_calc_eden_atom_aniso(int atom, double x, double y, double z, const double* det,
                             const double* inv, double*** grid) {
  aniso_kernel("tq_calc_eden_atom_aniso():", "tqradcut object has not been created yet \n", atom, x,
               y, z, det, inv, zmajor_grid{grid, 0, 0});
}

void tq_calc_subg_eden_atom_aniso(int atom, int offset, int stride, double x, double y, double z,
                                  const double* det, const double* inv, double*** grid) {
  aniso_kernel(
      "tq_calc_subg_eden_atom_aniso():", "Tolvek: Radius cutoff object has not been created yet \n",
      atom, x, y, z, det, inv, zmajor_grid{grid, offset, stride});
}

void tq_remove_eden_atom(int /*atom*/, double x, double y, double z, double*** grid) {
  remove_kernel("tq_remove_eden_atom():", 0, 0, x, y, z, grid);
}

void tq_remove_subg_eden_atom(int /*atom*/, int offset, int stride, double x, double y, double z,
                              double*** grid) {
  remove_kernel("tq_remove_subg_eden_atom():", offset, stride, x, y, z, grid);
}

void tq_calc_eden_atom_iso_xmajor(int atom, double x, double y, double z, double*** grid) {
  iso_kernel("tq_calc_eden_atom_iso():", "This is an anisotropic atom %d.\n", atom, x, y, z,
             xmajor_grid{grid, 0, 0, 0, 0, 0, 0});
}

void tq_calc_eden_atom_aniso_xmajor(int atom, double x, double y, double z, const double* det,
                                    const double* inv, double*** grid) {
  aniso_kernel("tq_calc_eden_atom_aniso():", "tqradcut object has not been created yet \n", atom, x,
               y, z, det, inv, xmajor_grid{grid, 0, 0, 0, 0, 0, 0});
}

void tq_calc_eden_atom_iso_subg_xmajor(int atom, int ox, int oy, int oz, int sx, int sy, int sz,
                                       double x, double y, double z, double*** grid) {
  iso_kernel("tq_calc_eden_atom_iso():", "This is an anisotropic atom: %d\n", atom, x, y, z,
             xmajor_grid{grid, ox, oy, oz, sx, sy, sz});
}

void tq_calc_subg_eden_atom_aniso_xmajor(int atom, int ox, int oy, int oz, int sx, int sy, int sz,
                                         double x, double y, double z, const double* det,
                                         const double* inv, double*** grid) {
  aniso_kernel(
      "tq_calc_subg_eden_atom_aniso():", "Tolvek: Radius cutoff object has not been created yet \n",
      atom, x, y, z, det, inv, xmajor_grid{grid, ox, oy, oz, sx, sy, sz});
}

// ---------------------------------------------------------------------------
// Lattice images of one atom
// ---------------------------------------------------------------------------

void tq_popup_ualist_from_atom(int atom, int* count, double* xs, double* ys, double* zs) {
  const char* who = "tq_popup_ualist_from_atom():";
  molsys* ms = tq_need(tq_get_molsys(), who, " molsys object has not been created yet \n");
  tqboundary* bd =
      tq_need(tq_get_tqboundary(), who, " tqboundary object has not been created yet \n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, " tqcell object has not been created yet \n");
  const double o[3] = {ms->coord->x[atom], ms->coord->y[atom], ms->coord->z[atom]};
  const double* m = cell->orth2frac;
  double f[3];
  for (int i = 0; i < 3; ++i) {
    f[i] = m[4 * i] * o[0] + m[4 * i + 1] * o[1] + m[4 * i + 2] * o[2] + m[4 * i + 3];
    // Reduced with floor, so a far-away atom costs no loop; the rounding of
    // f - floor(f) can give exactly 1 for a tiny negative f.
    f[i] -= std::floor(f[i]);
    if (f[i] >= 1.0) f[i] -= 1.0;
  }
  xs[0] = f[0];
  ys[0] = f[1];
  zs[0] = f[2];
  int n = 1;
  const bool inner = bd->inner_xmin <= f[0] && f[0] <= bd->inner_xmax && bd->inner_ymin <= f[1] &&
                     f[1] <= bd->inner_ymax && bd->inner_zmin <= f[2] && f[2] <= bd->inner_zmax;
  if (!inner) {
    for (int l = -1; l <= 1; ++l)
      for (int mm = -1; mm <= 1; ++mm)
        for (int nn = -1; nn <= 1; ++nn) {
          if (l == 0 && mm == 0 && nn == 0) continue;
          const double px = f[0] + l, py = f[1] + mm, pz = f[2] + nn;
          if (bd->outer_xmin <= px && px <= bd->outer_xmax && bd->outer_ymin <= py &&
              py <= bd->outer_ymax && bd->outer_zmin <= pz && pz <= bd->outer_zmax) {
            xs[n] = px;
            ys[n] = py;
            zs[n] = pz;
            ++n;
          }
        }
  }
  *count = n;
}

// ---------------------------------------------------------------------------
// Partition density maps
// ---------------------------------------------------------------------------

void tq_set_left_out_source(tq_left_out_source source) {
  g_left_out_source = source;
}

namespace {

struct map_records {
  tqcell* cell;
  tqgrid* g;
  molsys* ms;
  tqsyspart* sp;
  tqatomb* ab;
  tqatomocc* ao;
  tqelecden* ed;
  tqsubgrid* sg;
  const int* map_left_out;
};

map_records fetch_map_records(const char* who) {
  map_records r;
  tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  r.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  r.g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  r.sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  r.ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  r.ed = tq_need(tq_get_tqelecden(), who, "tqelecden object has not been created yet.\n");
  r.sg = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet.\n");
  r.map_left_out = nullptr;
  if (!g_left_out_source || !g_left_out_source(&r.map_left_out))
    tq_fail(who, "tqmap object has not been created yet.\n");
  return r;
}

// The left-out flags: a copy of the atom system's excluded list, overwritten
// by every nonzero flag of the map record. Empty when neither exists.
tq_scratch<int> left_out_flags(const map_records& r) {
  tq_scratch<int> flags;
  const int natom = r.ms->natom;
  const int* excl = r.ms->atominfo ? r.ms->atominfo->excluded : nullptr;
  if ((!excl && !r.map_left_out) || natom <= 0) return flags;
  flags.reset(static_cast<std::size_t>(natom), "pcedm_ael");
  for (int i = 0; i < natom; ++i) flags[i] = excl ? excl[i] : 0;
  if (r.map_left_out)
    for (int i = 0; i < natom; ++i)
      if (r.map_left_out[i]) flags[i] = r.map_left_out[i];
  return flags;
}

}  // namespace

bool tq_is_fixed_atom(int atom) {
  const molsys* ms = tq_get_molsys();
  const tqatomb* ab = tq_get_tqatomb();
  const tqatomocc* ao = tq_get_tqatomocc();
  const int frozen = ms->frzat && ms->frzat->frozen ? ms->frzat->frozen[atom] : 0;
  return frozen == 1 && ab->refine_b[atom] == 0 && ao->refine_occ[atom] == 0;
}

void tq_calc_elec_den_map(int mode, int part, int sub, double*** grid) {
  const char* who = "tq_calc_elec_den_map():";
  const map_records r = fetch_map_records(who);
  tq_scratch<int> flags = left_out_flags(r);
  const bool whole = r.sg->whole_grid != 0;
  const int nsubz = whole ? 1 : r.sg->nsubz;
  const std::size_t npoint = whole ? static_cast<std::size_t>(r.g->nz) * r.g->ny * r.g->nx
                                   : static_cast<std::size_t>(r.sg->ngz) * r.sg->ngy * r.sg->ngx;
  if (npoint > 0) std::memset(grid[0][0], 0, npoint * sizeof(double));

  const int natom = r.ms->natom;
  double xs[27], ys[27], zs[27];
  double unk[30], det[5], inv[30], inv_oper[30];
  for (int i = 0; i < natom; ++i) {
    if (flags.get() && flags[i]) continue;
    if (r.sp->atom_part[i] != part) continue;
    if (r.ao->occupancy[i] < 1e-10) continue;
    if (tq_is_fixed_atom(i) != (mode == -1)) continue;
    int count = 0;
    tq_popup_ualist_from_atom(i, &count, xs, ys, zs);
    const bool aniso = r.ab->b_slot[i] < 0;
    if (aniso) {
      tq_calc_aniso_unk(i, unk, det, inv);
      tq_transform_aniso_u_to_oper(i, inv, inv_oper);
    }
    for (int m = 0; m < count; ++m) {
      if (aniso) {
        if (whole)
          tq_calc_eden_atom_aniso(i, xs[m], ys[m], zs[m], det, inv_oper, grid);
        else
          tq_calc_subg_eden_atom_aniso(i, sub, nsubz, xs[m], ys[m], zs[m], det, inv_oper, grid);
      } else {
        if (whole)
          tq_calc_eden_atom_iso(i, xs[m], ys[m], zs[m], grid);
        else
          tq_calc_eden_atom_iso_subg(i, sub, nsubz, xs[m], ys[m], zs[m], grid);
      }
    }
  }

  if (tq_get_verbsys_debug()) {
    const int nx = whole ? r.g->nx : r.sg->ngx;
    const int ny = whole ? r.g->ny : r.sg->ngy;
    const int nz = whole ? r.g->nz : r.sg->ngz;
    double sum = 0.0;
    for (int k = 0; k < nz; ++k)
      for (int j = 0; j < ny; ++j)
        for (int x = 0; x < nx; ++x) sum += std::fabs(grid[k][j][x]);
    if (whole)
      std::printf("DEBUG ELEC DEN: Summation = %15.8e", sum);
    else
      std::printf("DEBUG ELEC DEN: Summation (%4d %4d %4d) = %15.8e", 0, 0, sub, sum);
    for (int x = 0; x < nx; x += 5)
      for (int j = 0; j < ny; j += 5)
        for (int k = 0; k < nz; k += 5)
          std::printf("DEBUG ELEC DEN: %4d %4d %4d %15.8e", x, j, whole ? k : sub + k * nsubz,
                      grid[k][j][x]);
  }
}

void tq_remove_elec_den_from_omit_region(int mode, int part, int sub, double*** grid) {
  const char* who = "tq_remove_elec_den_from_omit_region():";
  const map_records r = fetch_map_records(who);
  tq_scratch<int> flags = left_out_flags(r);
  if (!flags.get()) return;
  const bool whole = r.sg->whole_grid != 0;
  const int nsubz = whole ? 1 : r.sg->nsubz;
  double xs[27], ys[27], zs[27];
  for (int i = 0; i < r.ms->natom; ++i) {
    if (!flags[i] || r.sp->atom_part[i] != part) continue;
    if (tq_is_fixed_atom(i) != (mode == -1)) continue;
    int count = 0;
    tq_popup_ualist_from_atom(i, &count, xs, ys, zs);
    for (int m = 0; m < count; ++m) {
      if (whole)
        tq_remove_eden_atom(i, xs[m], ys[m], zs[m], grid);
      else
        tq_remove_subg_eden_atom(i, sub, nsubz, xs[m], ys[m], zs[m], grid);
    }
  }
}
