// Model electron density on the FFT grid: the per-atom Gaussian kernels that
// paint one lattice image of one atom (or clear a sphere around it), the list
// of lattice images an atom needs, and the partition density map built from
// them on the whole grid or on one interleaved sub-grid.
//
// Grids are [z][y][x]. A sub-grid holds the full-grid planes offset,
// offset + stride, ...; x and y keep the full extent. Nothing wraps around the
// cell: the lattice images of an atom cover the points beyond the cell edges.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/density_kernels.hpp"
#include "model/grid_scan.hpp"
#include "model/image_records.hpp"
#include "model/lattice_gaussian.hpp"
#include "model/model.hpp"

namespace {

// The engine's fixed forms of 4*pi and 4*pi^2 (single precision), and 2*pi as
// the anisotropic normalisation uses it.
constexpr double kFourPi = 12.56637096405029;
constexpr double kFourPiSq = 39.47842025756836;
constexpr double kTwoPiAniso = 6.28318530717958;

tq_left_out_source g_left_out_source = nullptr;

// Records every painting kernel fetches: an isotropic image reads the atoms'
// B values as well.
struct paint_records : tq_image_records {
  tqatomb* ab;
};

// The two sums a point of one image takes, per Gaussian in the model's order,
// each Gaussian adding amp * table[arg] where 0 <= arg < ntab (a negative
// index must never reach the table). Isotropic: arg = r2 * expf[k].
// Anisotropic: arg = ((base[k] + X * X * p11[k]) + X * lin[k]) * half_rdx,
// base and lin being the row's terms of the quadratic form (X the offset
// along a in the standard orientation). A form that is not positive definite
// has no density where its argument is negative.
struct iso_terms {
  int ng;
  double amp[5], expf[5], C[5];
  double ntab;
  const double* table;
};

struct aniso_terms {
  int ng;
  double amp[5], p11[5], p22[5], p33[5], p12[5], p13[5], p23[5];
  double half_rdx, ntab;
  const double* table;
};

inline double iso_point(const iso_terms& t, double r2) {
  double total = 0.0;
  for (int k = 0; k < t.ng; ++k) {
    const double arg = r2 * t.expf[k];
    if (arg >= 0.0 && arg < t.ntab) total += t.amp[k] * t.table[static_cast<int>(arg)];
  }
  return total;
}

inline double aniso_point(const aniso_terms& t, const double* base, const double* lin, double X) {
  double total = 0.0;
  for (int k = 0; k < t.ng; ++k) {
    const double q = base[k] + X * X * t.p11[k] + X * lin[k];
    const double arg = q * t.half_rdx;
    if (arg >= 0.0 && arg < t.ntab) total += t.amp[k] * t.table[static_cast<int>(arg)];
  }
  return total;
}

// Whole rows of a [z][y][x] map, four points at a time in vector registers:
// every lane does the per-point route's operations in the same order (no
// fused multiply-add), lanes outside the radius or past a Gaussian's table
// are left as they were, and the row's last points go through the per-point
// route, so the map is the same bit for bit.
struct row_geom {
  double* row;  // the map row, column 0
  int k0, k1;
  double sx, u, J, yz, R2;
};

// X of the four columns k .. k + 3: (k * sx - u) + J, and the lanes within R.
__attribute__((target("avx2"))) inline __m256d lane_offsets(const row_geom& r, int k, __m256d* in,
                                                            __m256d* r2) {
  const __m128i ks = _mm_add_epi32(_mm_set1_epi32(k), _mm_setr_epi32(0, 1, 2, 3));
  const __m256d X =
      _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(ks), _mm256_set1_pd(r.sx)),
                                  _mm256_set1_pd(r.u)),
                    _mm256_set1_pd(r.J));
  *r2 = _mm256_add_pd(_mm256_mul_pd(X, X), _mm256_set1_pd(r.yz));
  // Within R: not r2 > R2 (as the per-point test, which goes on for a NaN).
  *in = _mm256_cmp_pd(*r2, _mm256_set1_pd(r.R2), _CMP_NGT_UQ);
  return X;
}

// total + amp * table[arg] in the lanes of `in` whose arg is in the table.
__attribute__((target("avx2"))) inline __m256d add_gaussian(__m256d total, __m256d arg, __m256d in,
                                                            double amp, double ntab,
                                                            const double* table) {
  const __m256d ok =
      _mm256_and_pd(in, _mm256_and_pd(_mm256_cmp_pd(arg, _mm256_setzero_pd(), _CMP_GE_OQ),
                                      _mm256_cmp_pd(arg, _mm256_set1_pd(ntab), _CMP_LT_OQ)));
  // Lanes left out read entry 0 and take none of it: four plain loads beat
  // a gather here.
  const __m256i ok32 = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(ok),
                                                   _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0));
  alignas(16) int at[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(at),
                  _mm_and_si128(_mm256_castsi256_si128(ok32), _mm256_cvttpd_epi32(arg)));
  const __m256d v = _mm256_setr_pd(table[at[0]], table[at[1]], table[at[2]], table[at[3]]);
  return _mm256_blendv_pd(total, _mm256_add_pd(total, _mm256_mul_pd(_mm256_set1_pd(amp), v)), ok);
}

// cell += total in the lanes of `in`.
__attribute__((target("avx2"))) inline void add_to_cells(double* cell, __m256d total, __m256d in) {
  const __m256d c = _mm256_loadu_pd(cell);
  _mm256_storeu_pd(cell, _mm256_blendv_pd(c, _mm256_add_pd(c, total), in));
}

__attribute__((target("avx2"))) void iso_row_avx2(const row_geom& r, const iso_terms& t) {
  int k = r.k0;
  for (; k + 4 <= r.k1; k += 4) {
    __m256d in, r2;
    lane_offsets(r, k, &in, &r2);
    if (_mm256_movemask_pd(in) == 0) continue;
    __m256d total = _mm256_setzero_pd();
    for (int g = 0; g < t.ng; ++g)
      total = add_gaussian(total, _mm256_mul_pd(r2, _mm256_set1_pd(t.expf[g])), in, t.amp[g],
                           t.ntab, t.table);
    add_to_cells(r.row + k, total, in);
  }
  for (; k < r.k1; ++k) {
    const double X = (k * r.sx - r.u) + r.J;
    const double r2 = X * X + r.yz;
    if (r2 > r.R2) continue;
    r.row[k] += iso_point(t, r2);
  }
}

__attribute__((target("avx2"))) void aniso_row_avx2(const row_geom& r, const aniso_terms& t,
                                                    const double* base, const double* lin) {
  int k = r.k0;
  for (; k + 4 <= r.k1; k += 4) {
    __m256d in, r2;
    const __m256d X = lane_offsets(r, k, &in, &r2);
    if (_mm256_movemask_pd(in) == 0) continue;
    const __m256d XX = _mm256_mul_pd(X, X);
    __m256d total = _mm256_setzero_pd();
    for (int g = 0; g < t.ng; ++g) {
      const __m256d q = _mm256_add_pd(
          _mm256_add_pd(_mm256_set1_pd(base[g]), _mm256_mul_pd(XX, _mm256_set1_pd(t.p11[g]))),
          _mm256_mul_pd(X, _mm256_set1_pd(lin[g])));
      total = add_gaussian(total, _mm256_mul_pd(q, _mm256_set1_pd(t.half_rdx)), in, t.amp[g],
                           t.ntab, t.table);
    }
    add_to_cells(r.row + k, total, in);
  }
  for (; k < r.k1; ++k) {
    const double X = (k * r.sx - r.u) + r.J;
    if (X * X + r.yz > r.R2) continue;
    r.row[k] += aniso_point(t, base, lin, X);
  }
}

// Rows go whole through the vector route only for a [z][y][x] map (its rows
// are contiguous) and where the processor has AVX2.
template <class Grid>
constexpr bool kRowsGrid = std::is_same_v<Grid, tq_scan::zmajor>;

// The records an isotropic image's painting reads, checked in the kernel's
// order with its messages.
paint_records iso_records(const char* who, const char* aniso_msg, int atom) {
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  if (ab->b_slot[atom] < 0) tq_fail(who, aniso_msg, atom);
  return {tq_fetch_image_records(who), ab};
}

paint_records aniso_records(const char* who) {
  return {tq_fetch_image_records(who), nullptr};
}

iso_terms iso_terms_of(const paint_records& r, int atom) {
  iso_terms t;
  t.ntab = r.et->n;
  t.table = r.et->table;
  const double rdx = 1.0 / r.et->dx;
  t.ng = r.mf->ngauss[atom];
  const int row = r.mf->aff_row[atom];
  const double occ = r.ao->occupancy[atom];
  const double B = r.ab->b_list[r.ab->b_slot[atom]];
  for (int k = 0; k < t.ng; ++k) {
    const double w = 1.0 / (r.fb->coef_b[row][k] + B + r.ab->B0);
    const double sq = std::sqrt(kFourPi * w);
    t.amp[k] = sq * sq * sq * r.fb->coef_a[row][k] * occ;
    t.C[k] = kFourPiSq * w;
    t.expf[k] = t.C[k] * rdx;
  }
  return t;
}

aniso_terms aniso_terms_of(const paint_records& r, int atom, const double* det, const double* inv) {
  aniso_terms t;
  t.ntab = r.et->n;
  t.table = r.et->table;
  t.half_rdx = 0.5 * (1.0 / r.et->dx);
  t.ng = r.mf->ngauss[atom];
  const int row = r.mf->aff_row[atom];
  const double occ = r.ao->occupancy[atom];
  const double c3 = kTwoPiAniso * kTwoPiAniso * kTwoPiAniso;
  for (int k = 0; k < t.ng; ++k) {
    t.amp[k] = occ * r.fb->coef_a[row][k] / std::sqrt(c3 * det[k]);
    const double* P = inv + 6 * k;
    t.p11[k] = P[0];
    t.p22[k] = P[1];
    t.p33[k] = P[2];
    t.p12[k] = P[3];
    t.p13[k] = P[4];
    t.p23[k] = P[5];
  }
  return t;
}

// An image's Gaussians painted through the lattice tables (see
// lattice_gaussian.hpp): whole rows of a [z][y][x] map where the processor
// has AVX2 and Rows is asked, else point by point; false (nothing painted)
// for an image the tables refuse.
template <bool Rows, class Grid>
bool paint_lattice(const tq_scan::cell_terms& s, double R, const tq_lattice::form* f, int ng,
                   double x, double y, double z, const Grid& grid, int ilo, int ihi) {
  thread_local tq_lattice::image im;
  if (!im.make(s, R, x, y, z, f, ng)) return false;
  if constexpr (Rows && kRowsGrid<Grid>) {
    if (tq_simd_level() >= tq_simd::avx2) {
      tq_lattice::paint_rows(im, s, R, x, y, z, grid, ilo, ihi);
      return true;
    }
  }
  const double R2 = R * R;
  tq_scan::walk_rows(
      s, R, x, y, z, grid, [](double) {},
      [&](const tq_scan::row_span& sp) {
        const tq_lattice::row r{sp.i, sp.j, sp.k0, sp.k1, s.nx, s.sx, sp.u, sp.J, sp.yz, R2};
        tq_lattice::row_points(im, r, [&](int k, double v) {
          const int col = grid.col(k);
          if (col >= 0) grid.at(sp.plane, sp.row, col) += v;
        });
      },
      ilo, ihi);
  return true;
}

// One image of radius R painted over the planes ilo .. ihi - 1 of the full
// grid (every plane: 0 .. INT_MAX).
template <bool Rows, class Grid>
void paint_iso(const tq_scan::cell_terms& s, double R, const iso_terms& t, double x, double y,
               double z, const Grid& grid, int ilo, int ihi) {
  tq_lattice::form f[5];
  for (int k = 0; k < t.ng; ++k) f[k] = tq_lattice::isotropic(s, t.amp[k], t.C[k]);
  if (paint_lattice<Rows>(s, R, f, t.ng, x, y, z, grid, ilo, ihi)) return;
  if constexpr (Rows && kRowsGrid<Grid>) {
    if (tq_simd_level() >= tq_simd::avx2) {
      const double R2 = R * R;
      tq_scan::walk_rows(
          s, R, x, y, z, grid, [](double) {},
          [&](const tq_scan::row_span& sp) {
            iso_row_avx2(
                row_geom{grid.map[sp.plane][sp.row], sp.k0, sp.k1, s.sx, sp.u, sp.J, sp.yz, R2}, t);
          },
          ilo, ihi);
      return;
    }
  }
  tq_scan::walk(
      s, R, x, y, z, grid, [](double) {}, [](double, double) {},
      [&](double& cell, double, double, double, double r2) { cell += iso_point(t, r2); }, ilo, ihi);
}

template <bool Rows, class Grid>
void paint_aniso(const tq_scan::cell_terms& s, double R, const aniso_terms& t, double x, double y,
                 double z, const Grid& grid, int ilo, int ihi) {
  tq_lattice::form f[5];
  for (int k = 0; k < t.ng; ++k) {
    const double P[6] = {t.p11[k], t.p22[k], t.p33[k], t.p12[k], t.p13[k], t.p23[k]};
    f[k] = tq_lattice::anisotropic(s, t.amp[k], P);
  }
  if (paint_lattice<Rows>(s, R, f, t.ng, x, y, z, grid, ilo, ihi)) return;
  double zz[5], base[5], lin[5];
  auto plane_terms = [&](double zo) {
    for (int k = 0; k < t.ng; ++k) zz[k] = zo * zo * t.p33[k];
  };
  auto row_terms = [&](double yo, double zo) {
    for (int k = 0; k < t.ng; ++k) {
      const double yy = yo * yo * t.p22[k];
      const double yz = 2.0 * yo * zo * t.p23[k];
      lin[k] = 2.0 * (yo * t.p12[k] + zo * t.p13[k]);
      base[k] = (zz[k] + yy) + yz;
    }
  };
  if constexpr (Rows && kRowsGrid<Grid>) {
    if (tq_simd_level() >= tq_simd::avx2) {
      const double R2 = R * R;
      tq_scan::walk_rows(
          s, R, x, y, z, grid, plane_terms,
          [&](const tq_scan::row_span& sp) {
            row_terms(sp.Y, sp.Z);
            aniso_row_avx2(
                row_geom{grid.map[sp.plane][sp.row], sp.k0, sp.k1, s.sx, sp.u, sp.J, sp.yz, R2}, t,
                base, lin);
          },
          ilo, ihi);
      return;
    }
  }
  tq_scan::walk(
      s, R, x, y, z, grid, plane_terms, row_terms,
      [&](double& cell, double xo, double, double, double) {
        cell += aniso_point(t, base, lin, xo);
      },
      ilo, ihi);
}

template <bool Rows, class Grid>
void iso_kernel(const char* who, const char* aniso_msg, int atom, double x, double y, double z,
                const Grid& grid) {
  const paint_records r = iso_records(who, aniso_msg, atom);
  const double R = r.rc->radius[atom];
  const iso_terms t = iso_terms_of(r, atom);
  const tq_scan::cell_terms s = tq_scan::make_cell_terms(r.g, r.cell);
  paint_iso<Rows>(s, R, t, x, y, z, grid, 0, INT_MAX);
}

template <bool Rows, class Grid>
void aniso_kernel(const char* who, int atom, double x, double y, double z, const double* det,
                  const double* inv, const Grid& grid) {
  const paint_records r = aniso_records(who);
  const double R = r.rc->radius[atom];
  const aniso_terms t = aniso_terms_of(r, atom, det, inv);
  const tq_scan::cell_terms s = tq_scan::make_cell_terms(r.g, r.cell);
  paint_aniso<Rows>(s, R, t, x, y, z, grid, 0, INT_MAX);
}

void remove_kernel(const char* who, int offset, int stride, double x, double y, double z,
                   double*** grid) {
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tqelecden* ed = tq_need(tq_get_tqelecden(), who, "tqelecden object has not been created yet.\n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  const tq_scan::cell_terms s = tq_scan::make_cell_terms(g, cell);
  tq_scan::walk(
      s, ed->remove_radius, x, y, z, tq_scan::zmajor{grid, offset, stride}, [](double) {},
      [](double, double) {}, [](double& v, double, double, double, double) { v = 0.0; });
}

}  // namespace

void tq_calc_eden_atom_iso(int atom, double x, double y, double z, double*** grid) {
  iso_kernel<true>("tq_calc_eden_atom_iso():", "This is an anisotropic atom %d.\n", atom, x, y, z,
                   tq_scan::zmajor{grid, 0, 0});
}

void tq_calc_eden_atom_iso_subg(int atom, int offset, int stride, double x, double y, double z,
                                double*** grid) {
  iso_kernel<true>("tq_calc_eden_atom_iso():", "This is an anisotropic atom: %d\n", atom, x, y, z,
                   tq_scan::zmajor{grid, offset, stride});
}

void tq_calc_eden_atom_aniso(int atom, double x, double y, double z, const double* det,
                             const double* inv, double*** grid) {
  aniso_kernel<true>("tq_calc_eden_atom_aniso():", atom, x, y, z, det, inv,
                     tq_scan::zmajor{grid, 0, 0});
}

void tq_calc_subg_eden_atom_aniso(int atom, int offset, int stride, double x, double y, double z,
                                  const double* det, const double* inv, double*** grid) {
  aniso_kernel<true>("tq_calc_subg_eden_atom_aniso():", atom, x, y, z, det, inv,
                     tq_scan::zmajor{grid, offset, stride});
}

void tq_remove_eden_atom(int /*atom*/, double x, double y, double z, double*** grid) {
  remove_kernel("tq_remove_eden_atom():", 0, 0, x, y, z, grid);
}

void tq_remove_subg_eden_atom(int /*atom*/, int offset, int stride, double x, double y, double z,
                              double*** grid) {
  remove_kernel("tq_remove_subg_eden_atom():", offset, stride, x, y, z, grid);
}

void tq_calc_eden_atom_iso_xmajor(int atom, double x, double y, double z, double*** grid) {
  iso_kernel<true>("tq_calc_eden_atom_iso():", "This is an anisotropic atom %d.\n", atom, x, y, z,
                   tq_scan::xmajor{grid, 0, 0, 0, 0, 0, 0});
}

void tq_calc_eden_atom_aniso_xmajor(int atom, double x, double y, double z, const double* det,
                                    const double* inv, double*** grid) {
  aniso_kernel<true>("tq_calc_eden_atom_aniso():", atom, x, y, z, det, inv,
                     tq_scan::xmajor{grid, 0, 0, 0, 0, 0, 0});
}

void tq_calc_eden_atom_iso_subg_xmajor(int atom, int ox, int oy, int oz, int sx, int sy, int sz,
                                       double x, double y, double z, double*** grid) {
  iso_kernel<true>("tq_calc_eden_atom_iso():", "This is an anisotropic atom: %d\n", atom, x, y, z,
                   tq_scan::xmajor{grid, ox, oy, oz, sx, sy, sz});
}

void tq_calc_subg_eden_atom_aniso_xmajor(int atom, int ox, int oy, int oz, int sx, int sy, int sz,
                                         double x, double y, double z, const double* det,
                                         const double* inv, double*** grid) {
  aniso_kernel<true>("tq_calc_subg_eden_atom_aniso():", atom, x, y, z, det, inv,
                     tq_scan::xmajor{grid, ox, oy, oz, sx, sy, sz});
}

void tq_calc_eden_atom_iso_per_point(int atom, int offset, int stride, double x, double y, double z,
                                     double*** grid) {
  iso_kernel<false>("tq_calc_eden_atom_iso():", "This is an anisotropic atom: %d\n", atom, x, y, z,
                    tq_scan::zmajor{grid, offset, stride});
}

void tq_calc_eden_atom_aniso_per_point(int atom, int offset, int stride, double x, double y,
                                       double z, const double* det, const double* inv,
                                       double*** grid) {
  aniso_kernel<false>("tq_calc_subg_eden_atom_aniso():", atom, x, y, z, det, inv,
                      tq_scan::zmajor{grid, offset, stride});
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
  double f[3];
  tq_cell_orth_to_frac(cell, ms->coord->x[atom], ms->coord->y[atom], ms->coord->z[atom], f);
  for (int i = 0; i < 3; ++i) {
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
  int map_left_out_count = 0;
};

map_records fetch_map_records(const char* who) {
  map_records r;
  if (!tq_target_record_exists()) tq_fail(who, "tqtargetfunc object has not been created yet.\n");
  r.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  r.g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  r.sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  r.ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  r.ed = tq_need(tq_get_tqelecden(), who, "tqelecden object has not been created yet.\n");
  r.sg = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet.\n");
  r.map_left_out = nullptr;
  if (!g_left_out_source || !g_left_out_source(&r.map_left_out, &r.map_left_out_count))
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
    for (int i = 0; i < natom && i < r.map_left_out_count; ++i)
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

namespace {

// One atom's painting as the threads share it: its terms, and its images
// with the full-grid planes each reaches.
struct paint_image {
  double x, y, z;
  int i0, i1;
};
struct paint_atom {
  bool aniso;
  double R;
  union {  // by `aniso`
    iso_terms iso;
    aniso_terms an;
  };
  double own[3];  // its first image (its own place in the cell)
};

}  // namespace

namespace {

// The threads' painting: the atoms' terms and images made side by side
// (atom after atom in their slots, the records checked before as the kernels
// check them, and an atom whose U has no Gaussian stopped after the pass
// with the kernel's message), then each thread clears and paints its own
// slab of planes, every atom and image in the one-thread order, so each
// point's sum is the one thread's.
void paint_on_threads(const map_records& r, const std::vector<int>& todo, bool whole, int sub,
                      int nsubz, int nplane, std::size_t plane_points, double*** grid) {
  const int n = static_cast<int>(todo.size());
  if (n == 0) {
    tq_parallel_for(nplane, 1, [&](long p0, long p1) {
      std::memset(grid[p0][0], 0,
                  static_cast<std::size_t>(p1 - p0) * plane_points * sizeof(double));
    });
    return;
  }
  // The records as the first atom's kernel checks them.
  {
    double xs[27], ys[27], zs[27];
    int count = 0;
    tq_popup_ualist_from_atom(todo[0], &count, xs, ys, zs);
  }
  const int first = todo[0];
  paint_records pr =
      r.ab->b_slot[first] < 0
          ? aniso_records(whole ? "tq_calc_eden_atom_aniso():" : "tq_calc_subg_eden_atom_aniso():")
          : iso_records(
                "tq_calc_eden_atom_iso():",
                whole ? "This is an anisotropic atom %d.\n" : "This is an anisotropic atom: %d\n",
                first);
  pr.ab = r.ab;  // isotropic atoms read their B whatever the first atom is
  const tq_scan::cell_terms cell = tq_scan::make_cell_terms(pr.g, pr.cell);
  // Left uninitialised: each atom's slot is filled in the pass (ten MB of
  // zeros for a large model would be written on this thread first).
  const std::unique_ptr<paint_atom[]> atom_slots(new paint_atom[static_cast<std::size_t>(n)]);
  const std::span<paint_atom> atoms(atom_slots.get(), static_cast<std::size_t>(n));
  // Each atom's count of images (in a list of their own: the atoms' slots
  // are large, and a walk over them reads a cache line or more each); 0 for
  // an atom whose U has no Gaussian.
  std::vector<int> image_count(static_cast<std::size_t>(n), 0);
  tq_parallel_for(n, 64, [&](long a0, long a1) {
    double xs[27], ys[27], zs[27], unk[30], det[5], inv[30], inv_oper[30];
    for (long t = a0; t < a1; ++t) {
      const int i = todo[static_cast<std::size_t>(t)];
      paint_atom& a = atoms[static_cast<std::size_t>(t)];
      int& count = image_count[static_cast<std::size_t>(t)];
      tq_popup_ualist_from_atom(i, &count, xs, ys, zs);
      a.own[0] = xs[0];
      a.own[1] = ys[0];
      a.own[2] = zs[0];
      a.aniso = r.ab->b_slot[i] < 0;
      a.R = pr.rc->radius[i];
      if (a.aniso) {
        if (!tq_try_calc_aniso_unk(i, unk, det, inv)) {
          count = 0;
          continue;
        }
        tq_transform_aniso_u_to_oper(i, inv, inv_oper);
        a.an = aniso_terms_of(pr, i, det, inv_oper);
      } else {
        a.iso = iso_terms_of(pr, i);
      }
    }
  });
  double unk[30], det[5], inv[30];
  for (int t = 0; t < n; ++t)
    if (image_count[static_cast<std::size_t>(t)] == 0)
      tq_calc_aniso_unk(todo[static_cast<std::size_t>(t)], unk, det, inv);
  // The images of atom t are image_first[t] .. image_first[t + 1] - 1.
  std::vector<int> image_first(static_cast<std::size_t>(n) + 1, 0);
  for (int t = 0; t < n; ++t)
    image_first[static_cast<std::size_t>(t) + 1] =
        image_first[static_cast<std::size_t>(t)] + image_count[static_cast<std::size_t>(t)];
  const int nimage = image_first[static_cast<std::size_t>(n)];
  std::vector<paint_image> images(static_cast<std::size_t>(nimage));
  tq_parallel_for(n, 64, [&](long a0, long a1) {
    double xs[27], ys[27], zs[27];
    for (long t = a0; t < a1; ++t) {
      const paint_atom& a = atoms[static_cast<std::size_t>(t)];
      const int first_image = image_first[static_cast<std::size_t>(t)];
      const int count = image_first[static_cast<std::size_t>(t) + 1] - first_image;
      // An atom inside the cell's inner box has its own place alone.
      xs[0] = a.own[0];
      ys[0] = a.own[1];
      zs[0] = a.own[2];
      if (count > 1) {
        int again = 0;
        tq_popup_ualist_from_atom(todo[static_cast<std::size_t>(t)], &again, xs, ys, zs);
      }
      for (int m = 0; m < count; ++m) {
        paint_image& im = images[static_cast<std::size_t>(first_image + m)];
        im = {xs[m], ys[m], zs[m], 0, 0};
        tq_scan::plane_span(cell, a.R, zs[m], &im.i0, &im.i1);
      }
    }
  });
  tq_simd_level();  // the processor's answer taken before the threads ask
  const tq_scan::zmajor map{grid, whole ? 0 : sub, whole ? 0 : nsubz};
  // Slabs about twice as many as the threads: an image whose sphere spans
  // several slabs makes its tables once in each.
  const long grain = std::max(1L, static_cast<long>(nplane) / (2L * tq_get_thread_count()));
  const long nslab = (nplane + grain - 1) / grain;
  tq_parallel_for(nslab, 1, [&](long s0, long s1) {
    for (long s = s0; s < s1; ++s) {
      const long p0 = s * grain, p1 = std::min<long>(nplane, p0 + grain);
      std::memset(grid[p0][0], 0,
                  static_cast<std::size_t>(p1 - p0) * plane_points * sizeof(double));
      // The full-grid planes of map planes p0 .. p1 - 1.
      const int ilo = whole ? static_cast<int>(p0) : sub + static_cast<int>(p0) * nsubz;
      const int ihi = whole ? static_cast<int>(p1) : sub + static_cast<int>(p1 - 1) * nsubz + 1;
      for (long t = 0; t < n; ++t) {
        const paint_atom& a = atoms[static_cast<std::size_t>(t)];
        for (int m = image_first[static_cast<std::size_t>(t)];
             m < image_first[static_cast<std::size_t>(t) + 1]; ++m) {
          const paint_image& im = images[static_cast<std::size_t>(m)];
          if (im.i1 <= ilo || im.i0 >= ihi) continue;
          if (a.aniso)
            paint_aniso<true>(cell, a.R, a.an, im.x, im.y, im.z, map, ilo, ihi);
          else
            paint_iso<true>(cell, a.R, a.iso, im.x, im.y, im.z, map, ilo, ihi);
        }
      }
    }
  });
}

}  // namespace

void tq_calc_elec_den_map(int mode, int part, int sub, double*** grid) {
  const char* who = "tq_calc_elec_den_map():";
  const map_records r = fetch_map_records(who);
  tq_scratch<int> flags = left_out_flags(r);
  const bool whole = r.sg->whole_grid != 0;
  const int nsubz = whole ? 1 : r.sg->nsubz;
  const int nplane = whole ? r.g->nz : r.sg->ngz;
  const std::size_t plane_points = whole ? static_cast<std::size_t>(r.g->ny) * r.g->nx
                                         : static_cast<std::size_t>(r.sg->ngy) * r.sg->ngx;
  const std::size_t npoint = static_cast<std::size_t>(nplane > 0 ? nplane : 0) * plane_points;
  const bool threads = tq_get_thread_count() > 1 && nplane > 1;
  if (npoint > 0 && !threads) std::memset(grid[0][0], 0, npoint * sizeof(double));

  const int natom = r.ms->natom;
  std::vector<int> todo;
  for (int i = 0; i < natom; ++i) {
    if (flags.get() && flags[i]) continue;
    if (r.sp->atom_part[i] != part) continue;
    if (r.ao->occupancy[i] < 1e-10) continue;
    if (tq_is_fixed_atom(i) != (mode == -1)) continue;
    todo.push_back(i);
  }
  if (threads) {
    paint_on_threads(r, todo, whole, sub, nsubz, nplane, plane_points, grid);
  } else {
    double xs[27], ys[27], zs[27];
    double unk[30], det[5], inv[30], inv_oper[30];
    for (const int i : todo) {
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
