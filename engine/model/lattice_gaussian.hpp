// A sum of Gaussians amp_g exp(-Q_g) painted on the grid points around one
// atom image with no exponential per point. Q_g is a quadratic form in the
// points' whole-number offsets (a, b, c) along the grid axes from a point
// near the image, so along a row (b, c fixed) the Gaussian is
//   exp(-h_aa a^2) * t0(b, c) * rho(b, c)^(a + na),
// the first factor a table over a, the ratio rho a product of tables over b
// and over c. Along the rows of one plane the start t0 is a quadratic
// exponential in b, carried from the box's first row to the next by two
// multiplications, its value and step there tables over c. A row then costs
// two multiplications per point and Gaussian, four points at a time, and the
// tables a few exponentials each (they are made by recurrence). Each point's
// value is exact to some 1e-14 (the exponential table of the per-point
// kernels rounds its argument down, a relative 1e-4).
//
// The rows of a [z][y][x] map go through AVX2 where the processor has it, any
// other map point by point; both do each lane's operations in the same order
// (no fused multiply-add), so the maps are the same bit for bit. Forms that
// are not positive definite, or whose factors could overflow over the image's
// box, are refused (make() returns false) and take the per-point route.
// Internal to engine/model.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include <immintrin.h>

#include "model/grid_scan.hpp"

namespace tq_lattice {

// The exponents the tables may hold, in magnitude, and the half-widths of
// the box around the image (in points); past either the image is refused.
// A row's ratio taken across the box, rho^n = t(a) / t(-na), may reach
// twice the exponent: 300 keeps every product within a double.
constexpr double kMaxExponent = 300.0;
constexpr int kMaxHalfWidth = 200;

// One Gaussian in the offsets d = (du, dv, dw) in A along the oblique axes
// from the image: amp exp(-d^T G d), G = (uu, vv, ww, uv, uw, vw).
struct form {
  double amp;
  double G[6];
};

// The oblique axes in the standard orientation (a along X, b in the XY
// plane): columns of M with (X, Y, Z) = M (du, dv, dw), as tq_scan's walk
// has them.
inline void axes(const tq_scan::cell_terms& s, double m[3][3]) {
  const double cols[3][3] = {{1.0, 0.0, 0.0}, {s.cos_g, s.sin_g, 0.0}, {s.cos_b, s.c23, s.tau}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = cols[i][j];
}

// amp exp(-C r^2).
inline form isotropic(const tq_scan::cell_terms& s, double amp, double C) {
  return {amp, {C, C, C, C * s.cos_g, C * s.cos_b, C * s.cos_a}};
}

// amp exp(-q / 2), q = X^T P X with P = (p11, p22, p33, p12, p13, p23).
inline form anisotropic(const tq_scan::cell_terms& s, double amp, const double P[6]) {
  const double p[3][3] = {{P[0], P[3], P[4]}, {P[3], P[1], P[5]}, {P[4], P[5], P[2]}};
  double m[3][3];
  axes(s, m);
  double g[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double v = 0.0;
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y) v += m[i][x] * p[x][y] * m[j][y];
      g[i][j] = 0.5 * v;
    }
  return {amp, {g[0][0], g[1][1], g[2][2], g[0][1], g[0][2], g[1][2]}};
}

// out[i + n] = exp(-(alpha i^2 + beta i + c0)) for i = -n .. n, from i = 0
// outwards, each step a multiplication by a factor that itself changes by a
// fixed ratio (four exponentials for the whole table).
inline void quadratic_table(double* out, int n, double alpha, double beta, double c0) {
  const double q = std::exp(-2.0 * alpha);
  out[n] = std::exp(-c0);
  double up = std::exp(-(alpha + beta)), down = std::exp(-(alpha - beta));
  for (int i = 1; i <= n; ++i) {
    out[n + i] = out[n + i - 1] * up;
    out[n - i] = out[n - i + 1] * down;
    up *= q;
    down *= q;
  }
}

// Per Gaussian, its tables over one image's box: ex over a (amp
// exp(-h_aa a^2), padded to whole groups of four), rb over b, rc over c, and
// over c the row start t0c and its step stepc at the box's first row b = -nb;
// then the row start of the plane in hand at row `at` of the image, t0, and
// its step to the next row, step (which changes by the factor q = exp(-2
// h_bb) a row).
struct gaussian_tables {
  double q;
  double t0, step;
  std::vector<double> ex, rb, rc, t0c, stepc;
};

struct image {
  int ng = 0;
  int ka = 0, jb = 0, ic = 0;  // the grid point of offset (0, 0, 0)
  int na = 0, nb = 0, nc = 0;  // half-widths of the box
  int plane = INT_MIN;         // the full-grid plane the row starts are for
  int at = 0;                  // the row offset b they are at
  gaussian_tables g[5];

  // The tables of Gaussians f[0 .. n-1] for an image at fractional (x, y, z)
  // whose points lie within R.
  bool make(const tq_scan::cell_terms& s, double R, double x, double y, double z, const form* f,
            int n) {
    if (n < 1 || n > 5) return false;
    ng = n;
    plane = INT_MIN;
    const double u = x * s.a, v = y * s.b, w = z * s.c;
    const double fu = u / s.sx, fv = v / s.sy, fw = w / s.sz;
    if (!(std::fabs(fu) < 1e8 && std::fabs(fv) < 1e8 && std::fabs(fw) < 1e8)) return false;
    ka = static_cast<int>(std::lround(fu));
    jb = static_cast<int>(std::lround(fv));
    ic = static_cast<int>(std::lround(fw));
    const double e[3] = {ka * s.sx - u, jb * s.sy - v, ic * s.sz - w};
    // How far the sphere reaches along each axis, sin(angle) / (V / abc)
    // times R, and the walk's widening by a point each side.
    const double ca = s.cos_a, cb = s.cos_b, cg = s.cos_g;
    const double vf2 = 1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg;
    if (!(vf2 > 0.0) || !(R >= 0.0)) return false;
    const double vf = std::sqrt(vf2);
    const double reach[3] = {std::sqrt(1.0 - ca * ca) / vf * R / s.sx,
                             std::sqrt(1.0 - cb * cb) / vf * R / s.sy,
                             std::sqrt(1.0 - cg * cg) / vf * R / s.sz};
    for (double r : reach)
      if (!(r < kMaxHalfWidth - 3)) return false;
    na = static_cast<int>(reach[0]) + 3;
    nb = static_cast<int>(reach[1]) + 3;
    nc = static_cast<int>(reach[2]) + 3;
    const double sp[3] = {s.sx, s.sy, s.sz};
    for (int k = 0; k < n; ++k) {
      const double* G = f[k].G;
      const double gm[3][3] = {{G[0], G[3], G[4]}, {G[3], G[1], G[5]}, {G[4], G[5], G[2]}};
      double h[3][3], lin[3];
      double q0 = 0.0;
      for (int i = 0; i < 3; ++i) {
        double ge = 0.0;
        for (int j = 0; j < 3; ++j) {
          h[i][j] = sp[i] * gm[i][j] * sp[j];
          ge += gm[i][j] * e[j];
        }
        lin[i] = sp[i] * ge;
        q0 += e[i] * ge;
      }
      // Positive definite, by its leading minors.
      const double m2 = h[0][0] * h[1][1] - h[0][1] * h[0][1];
      const double m3 = h[0][0] * (h[1][1] * h[2][2] - h[1][2] * h[1][2]) -
                        h[0][1] * (h[0][1] * h[2][2] - h[1][2] * h[0][2]) +
                        h[0][2] * (h[0][1] * h[1][2] - h[1][1] * h[0][2]);
      if (!(h[0][0] > 0.0 && m2 > 0.0 && m3 > 0.0)) return false;
      // The largest exponent any table or running factor may reach.
      const double A = na + 4.0, B = nb, C = nc;
      const double bound =
          h[1][1] * B * B + h[2][2] * C * C + 2.0 * std::fabs(h[1][2]) * B * C +
          2.0 * std::fabs(lin[1]) * B + 2.0 * std::fabs(lin[2]) * C + std::fabs(q0) +
          2.0 * A * (std::fabs(h[0][1]) * B + std::fabs(h[0][2]) * C + std::fabs(lin[0])) +
          h[0][0] * A * A;
      if (!(bound < kMaxExponent)) return false;
      gaussian_tables& t = g[k];
      t.q = std::exp(-2.0 * h[1][1]);
      const int nex = ((2 * na + 1 + 3) / 4) * 4 + 4;
      t.ex.assign(static_cast<std::size_t>(nex), 0.0);
      quadratic_table(t.ex.data(), na, h[0][0], 0.0, 0.0);
      for (int a = 0; a <= 2 * na; ++a) t.ex[a] *= f[k].amp;
      t.rb.resize(static_cast<std::size_t>(2 * nb + 1));
      quadratic_table(t.rb.data(), nb, 0.0, 2.0 * h[0][1], 0.0);
      t.rc.resize(static_cast<std::size_t>(2 * nc + 1));
      t.t0c.resize(t.rc.size());
      t.stepc.resize(t.rc.size());
      quadratic_table(t.rc.data(), nc, 0.0, 2.0 * h[0][2], 2.0 * lin[0]);
      // At the box's first row b = -nb the row start and its step are
      // quadratic exponentials in c.
      const double hbb = h[1][1], lb = 2.0 * lin[1] - 2.0 * na * h[0][1], hbc = h[1][2];
      quadratic_table(t.t0c.data(), nc, h[2][2], 2.0 * lin[2] - 2.0 * na * h[0][2] - 2.0 * hbc * nb,
                      q0 - 2.0 * na * lin[0] + hbb * nb * nb - lb * nb);
      quadratic_table(t.stepc.data(), nc, 0.0, 2.0 * hbc, hbb * (1 - 2 * nb) + lb);
    }
    return true;
  }

  // The row starts t0 at row offset b of full-grid plane i (both within the
  // box), carried row by row from the box's first row -nb, made afresh at
  // each plane (and for a row before the one they are at): a row's start is
  // then the same whichever rows of the plane a map has.
  [[gnu::always_inline]] void to_row(int i, int b) {
    if (i != plane || b < at) {
      plane = i;
      at = -nb;
      const int c = i - ic + nc;
      for (int k = 0; k < ng; ++k) {
        gaussian_tables& t = g[k];
        t.t0 = t.t0c[c];
        t.step = t.stepc[c];
      }
    }
    for (; at < b; ++at)
      for (int k = 0; k < ng; ++k) {
        gaussian_tables& t = g[k];
        t.t0 *= t.step;
        t.step *= t.q;
      }
  }
};

// One row: the columns [k0, k1) to test, each within R when
// X = (k * sx - u) + J gives X * X + yz <= R2 (as the walk tests them).
struct row {
  int i, j, k0, k1, nx;  // nx: the map row's length
  double sx, u, J, yz, R2;
};

// The start t0 and ratio rho of each Gaussian of a row, the columns [k0, k1)
// within R, the first group of four columns that reaches k0 and the group
// past k1. The box holds every point within R (its half-widths pass the
// sphere's reach along each axis by two points), so a row outside it has
// none and its columns outside it are none (false: nothing to paint). X only
// grows with the column and the row's test is X * X + yz <= R2, so the
// columns within R are one stretch, found from the ends of [k0, k1) inwards
// with the test the columns had one by one (a NaN passes it).
struct row_start {
  int m0, m1, kbase, k0, k1;
  // Per Gaussian, lane l's factor at group m0 is start p_l, p = (1, rho,
  // rho^2, rho^2 rho), and rho4 = rho^2 rho^2 takes it from one group to the
  // next.
  double start[5], p[5][4], rho4[5];
};

// x^n for n >= 0, by squaring; below 16 without a branch on n.
inline double power(double x, int n) {
  if (n < 16) {
    const double x2 = x * x, x4 = x2 * x2, x8 = x4 * x4;
    return (((n & 1) ? x : 1.0) * ((n & 2) ? x2 : 1.0)) *
           (((n & 4) ? x4 : 1.0) * ((n & 8) ? x8 : 1.0));
  }
  double r = 1.0;
  for (; n > 0; n >>= 1) {
    if (n & 1) r *= x;
    x *= x;
  }
  return r;
}

inline bool outside(const row& r, int k) {
  const double X = (k * r.sx - r.u) + r.J;
  return X * X + r.yz > r.R2;
}

// The stretch of [*k0, *k1) within R: its ends moved inwards one column at a
// time, or four at a time in vector registers (the same test, lane by lane).
inline void shrink(const row& r, int* k0, int* k1) {
  while (*k0 < *k1 && outside(r, *k0)) ++*k0;
  while (*k1 > *k0 && outside(r, *k1 - 1)) --*k1;
}

// The lanes of columns first .. first + 3 beyond R, as a 4-bit mask.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline int lanes_outside(const row& r,
                                                                                int first) {
  const __m128i cols = _mm_add_epi32(_mm_set1_epi32(first), _mm_setr_epi32(0, 1, 2, 3));
  const __m256d X =
      _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(cols), _mm256_set1_pd(r.sx)),
                                  _mm256_set1_pd(r.u)),
                    _mm256_set1_pd(r.J));
  const __m256d r2 = _mm256_add_pd(_mm256_mul_pd(X, X), _mm256_set1_pd(r.yz));
  return _mm256_movemask_pd(_mm256_cmp_pd(r2, _mm256_set1_pd(r.R2), _CMP_GT_OQ));
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline void shrink_avx2(const row& r,
                                                                               int* k0, int* k1) {
  if (*k1 - *k0 < 8) return shrink(r, k0, k1);
  const int lo = lanes_outside(r, *k0), hi = lanes_outside(r, *k1 - 4);
  if (lo == 15 || hi == 15) return shrink(r, k0, k1);
  // The first lane within R at the low end; the last one at the high end.
  *k0 += __builtin_ctz(~lo & 15);
  *k1 -= 3 - (31 - __builtin_clz(~hi & 15));
}

// The row's place in the box and its columns there, before the ends are
// moved to R (false: none).
[[gnu::always_inline]] inline bool row_in_box(const image& im, const row& r, row_start* st) {
  const int b = r.j - im.jb, c = r.i - im.ic;
  if (b < -im.nb || b > im.nb || c < -im.nc || c > im.nc) return false;
  st->kbase = im.ka - im.na;
  st->k0 = std::max(r.k0, st->kbase);
  st->k1 = std::min(r.k1, im.ka + im.na + 1);
  return st->k0 < st->k1;
}

// The rest of the row's start, once [k0, k1) is the stretch within R.
[[gnu::always_inline]] inline void row_factors(image& im, const row& r, row_start* st) {
  const int b = r.j - im.jb, c = r.i - im.ic;
  st->m0 = (st->k0 - st->kbase) / 4;
  st->m1 = (st->k1 - st->kbase + 3) / 4;
  im.to_row(r.i, b);
  for (int k = 0; k < im.ng; ++k) {
    const gaussian_tables& t = im.g[k];
    const double rho = t.rb[b + im.nb] * t.rc[c + im.nc];
    const double rho2 = rho * rho;
    st->rho4[k] = rho2 * rho2;
    // Lane l of group m0 lies 4 m0 + l columns past the box's first.
    st->start[k] = t.t0 * power(st->rho4[k], st->m0);
    st->p[k][0] = 1.0;
    st->p[k][1] = rho;
    st->p[k][2] = rho2;
    st->p[k][3] = rho2 * rho;
  }
}

inline bool start_row(image& im, const row& r, row_start* st) {
  if (!row_in_box(im, r, st)) return false;
  shrink(r, &st->k0, &st->k1);
  if (st->k0 >= st->k1) return false;
  row_factors(im, r, st);
  return true;
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline bool start_row_avx2(image& im,
                                                                                  const row& r,
                                                                                  row_start* st) {
  if (!row_in_box(im, r, st)) return false;
  shrink_avx2(r, &st->k0, &st->k1);
  if (st->k0 >= st->k1) return false;
  row_factors(im, r, st);
  return true;
}

// Point by point: add(k, value) for every column of [k0, k1) within R.
template <class Add>
void row_points(image& im, const row& r, Add add) {
  row_start st;
  if (!start_row(im, r, &st)) return;
  double lane[5][4];
  for (int k = 0; k < im.ng; ++k)
    for (int l = 0; l < 4; ++l) lane[k][l] = st.start[k] * st.p[k][l];
  for (int m = st.m0; m < st.m1; ++m) {
    for (int l = 0; l < 4; ++l) {
      const int col = st.kbase + 4 * m + l;
      double total = 0.0;
      for (int k = 0; k < im.ng; ++k) total = total + im.g[k].ex[4 * m + l] * lane[k][l];
      if (col < st.k0 || col >= st.k1) continue;
      add(col, total);
    }
    for (int k = 0; k < im.ng; ++k)
      for (int l = 0; l < 4; ++l) lane[k][l] *= st.rho4[k];
  }
}

// One group of four columns: the lanes' sum over the Gaussians, each lane
// then carried to the next group.
template <int NG>
__attribute__((target("avx2"))) inline __m256d group_sum(__m256d* lane, const __m256d* rho4,
                                                         const double* const* ex, int m) {
  __m256d total = _mm256_setzero_pd();
  for (int k = 0; k < NG; ++k) {
    total = _mm256_add_pd(total, _mm256_mul_pd(_mm256_loadu_pd(ex[k] + 4 * m), lane[k]));
    lane[k] = _mm256_mul_pd(lane[k], rho4[k]);
  }
  return total;
}

// The row's groups on a contiguous map row (column 0 at `cells`), four lanes
// at a time; points off the row or beyond R keep their values. NG Gaussians.
// A group that reaches past an end of [k0, k1) is masked.
template <int NG>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void row_groups_avx2(
    const image& im, const row& r, const row_start& st, double* cells) {
  __m256d lane[NG], rho4[NG];
  const double* ex[NG];
  for (int k = 0; k < NG; ++k) {
    // p from registers: a load of the four stored values would wait for them.
    lane[k] = _mm256_mul_pd(_mm256_set1_pd(st.start[k]),
                            _mm256_setr_pd(1.0, st.p[k][1], st.p[k][2], st.p[k][3]));
    rho4[k] = _mm256_set1_pd(st.rho4[k]);
    ex[k] = im.g[k].ex.data();
  }
  const __m128i step = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i k0 = _mm_set1_epi32(st.k0 - 1), k1 = _mm_set1_epi32(st.k1);
  for (int m = st.m0; m < st.m1; ++m) {
    const int first = st.kbase + 4 * m;
    const __m256d total = group_sum<NG>(lane, rho4, ex, m);
    if (first >= st.k0 && first + 4 <= st.k1) {
      _mm256_storeu_pd(cells + first, _mm256_add_pd(_mm256_loadu_pd(cells + first), total));
      continue;
    }
    const __m128i cols = _mm_add_epi32(_mm_set1_epi32(first), step);
    const __m128i on32 = _mm_and_si128(_mm_cmpgt_epi32(cols, k0), _mm_cmplt_epi32(cols, k1));
    const __m256d on = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(on32));
    if (first >= 0 && first + 4 <= r.nx) {
      const __m256d c = _mm256_loadu_pd(cells + first);
      _mm256_storeu_pd(cells + first, _mm256_blendv_pd(c, _mm256_add_pd(c, total), on));
      continue;
    }
    // A group across an end of the map row: its lanes one at a time.
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, total);
    const int in = _mm256_movemask_pd(on);
    for (int l = 0; l < 4; ++l)
      if (in & (1 << l)) cells[first + l] += lanes[l];
  }
}

// The image on the rows of a [z][y][x] map over the full-grid planes
// ilo .. ihi - 1, as tq_scan::walk_rows walks them, in one function: a row's
// start stays in registers on its way to the row.
template <int NG>
__attribute__((target("avx2"))) void paint_rows_n(image& im, const tq_scan::cell_terms& s, double R,
                                                  double x, double y, double z,
                                                  const tq_scan::zmajor& m, int ilo, int ihi) {
  const double R2 = R * R;
  const double u = x * s.a, v = y * s.b, w = z * s.c;
  int i0, i1;
  tq_scan::walk_planes(s, R, z, ilo, ihi, &i0, &i1);
  for (int i = i0; i < i1; ++i) {
    const int plane = m.plane(i);
    tq_scan::plane_rows p;
    if (plane < 0 || !tq_scan::walk_plane(s, R2, v, w, i, &p)) continue;
    for (int j = p.j0; j < p.j1; ++j) {
      tq_scan::row_span sp;
      if (!tq_scan::walk_row(s, R2, u, v, p, j, &sp)) continue;
      const row r{i, j, sp.k0, sp.k1, s.nx, s.sx, sp.u, sp.J, sp.yz, R2};
      row_start st;
      if (!start_row_avx2(im, r, &st)) continue;
      row_groups_avx2<NG>(im, r, st, m.map[plane][m.row(j)]);
    }
  }
}

inline void paint_rows(image& im, const tq_scan::cell_terms& s, double R, double x, double y,
                       double z, const tq_scan::zmajor& m, int ilo, int ihi) {
  switch (im.ng) {
    case 1:
      return paint_rows_n<1>(im, s, R, x, y, z, m, ilo, ihi);
    case 2:
      return paint_rows_n<2>(im, s, R, x, y, z, m, ilo, ihi);
    case 3:
      return paint_rows_n<3>(im, s, R, x, y, z, m, ilo, ihi);
    case 4:
      return paint_rows_n<4>(im, s, R, x, y, z, m, ilo, ihi);
    default:
      return paint_rows_n<5>(im, s, R, x, y, z, m, ilo, ihi);
  }
}

}  // namespace tq_lattice
