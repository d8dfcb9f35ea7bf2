// The engine's FFT against a long-double direct transform, numpy.fft
// reference data, and the plan/pass edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "crystal/fft.hpp"
#include "engine_test_util.hpp"
#include "fft_reference.hpp"
#include "thread_watch.hpp"

namespace {

using cld = std::complex<long double>;

using EngineFixture = EngineTest;

bool smooth235(int n) {
  for (int p : {2, 3, 5})
    while (n % p == 0) n /= p;
  return n == 1;
}

bool power_of_two(int n) {
  return (n & (n - 1)) == 0;
}

// Direct transform in long double; sign +1 is the engine's forward transform.
std::vector<cld> direct(const std::vector<cld>& x, int sign) {
  const int n = static_cast<int>(x.size());
  const long double two_pi = 6.283185307179586476925286766559L;
  std::vector<cld> w(n);
  for (int m = 0; m < n; ++m) w[m] = cld(std::cos(two_pi * m / n), sign * std::sin(two_pi * m / n));
  std::vector<cld> out(n);
  for (int k = 0; k < n; ++k) {
    cld acc = 0;
    for (int j = 0; j < n; ++j) acc += x[j] * w[(static_cast<long>(j) * k) % n];
    out[k] = acc;
  }
  return out;
}

// ||a - b|| / ||b||, Euclidean over all terms.
double rel_error(const std::vector<double>& re, const std::vector<double>& im,
                 const std::vector<cld>& ref) {
  long double num = 0, den = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const long double dr = re[i] - ref[i].real(), di = im[i] - ref[i].imag();
    num += dr * dr + di * di;
    den += std::norm(ref[i]);
  }
  return static_cast<double>(std::sqrt(num / den));
}

// The accuracy the engine's constants allow: powers of two carry only the
// rounding of the 2 pi it uses; radix 3 and 5 use single-precision sines.
double tolerance(int n) {
  return power_of_two(n) ? 1e-12 : 1e-6;
}

std::vector<cld> random_complex(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<cld> x(n);
  for (auto& v : x) {
    const double a = u(rng);
    v = cld(a, u(rng));
  }
  return x;
}

}  // namespace

using FftTransform = EngineFixture;

TEST_F(FftTransform, ComplexEveryLengthAgainstDirectSum) {
  std::mt19937 rng(7);
  double worst_pow2 = 0, worst_other = 0;
  for (int n = 1; n <= 400; ++n) {
    if (!smooth235(n)) continue;
    const auto x = random_complex(n, rng);
    for (int sign : {+1, -1}) {
      std::vector<double> ir(n), ii(n), orr(n), oi(n);
      for (int j = 0; j < n; ++j) {
        ir[j] = static_cast<double>(x[j].real());
        ii[j] = static_cast<double>(x[j].imag());
      }
      if (sign > 0)
        tq_fft_complex_1d(n, ir.data(), ii.data(), orr.data(), oi.data());
      else
        tq_ifft_complex_1d(n, ir.data(), ii.data(), orr.data(), oi.data());
      const double e = rel_error(orr, oi, direct(x, sign));
      EXPECT_LT(e, tolerance(n)) << "n=" << n << " sign=" << sign;
      (power_of_two(n) ? worst_pow2 : worst_other) =
          std::max(power_of_two(n) ? worst_pow2 : worst_other, e);
    }
  }
  std::printf("worst relative error: powers of 2 %.2e, other lengths %.2e\n", worst_pow2,
              worst_other);
}

TEST_F(FftTransform, RealEveryLengthAgainstDirectSum) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n = 1; n <= 400; ++n) {
    if (!smooth235(n)) continue;
    std::vector<double> x(n);
    for (auto& v : x) v = u(rng);
    std::vector<cld> xc(x.begin(), x.end());
    for (int sign : {+1, -1}) {
      std::vector<double> xx = x, scratch(n, 99.0), orr(n), oi(n);
      if (sign > 0)
        tq_fft_real_1d(n, xx.data(), scratch.data(), orr.data(), oi.data());
      else
        tq_ifft_real_1d(n, xx.data(), scratch.data(), orr.data(), oi.data());
      EXPECT_LT(rel_error(orr, oi, direct(xc, sign)), tolerance(n)) << "n=" << n;
      if (n % 2 == 0) {
        EXPECT_EQ(xx, x) << "even-length input must be left alone, n=" << n;
      }
      // Even lengths fill the upper half as exact conjugates; odd lengths go
      // through the complex transform and agree to rounding.
      for (int k = 1; k < n; ++k) {
        const double tol_k = n % 2 == 0 ? 0.0 : 1e-6 * std::sqrt(n);
        EXPECT_NEAR(orr[n - k], orr[k], tol_k) << n;
        EXPECT_NEAR(oi[n - k], -oi[k], tol_k) << n;
      }
    }
  }
}

TEST_F(FftTransform, TwoRealSequencesInOnePass) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n : {1, 2, 6, 15, 64, 90}) {
    std::vector<double> a(n), b(n);
    for (int j = 0; j < n; ++j) {
      a[j] = u(rng);
      b[j] = u(rng);
    }
    const std::vector<cld> ac(a.begin(), a.end()), bc(b.begin(), b.end());
    std::vector<double> ar = a, br = b, orr(n), oi(n), btr(n), bti(n);
    tq_fft_two_real_1d(n, ar.data(), br.data(), orr.data(), oi.data(), btr.data(), bti.data());
    EXPECT_LT(rel_error(orr, oi, direct(ac, +1)), tolerance(n)) << n;
    EXPECT_LT(rel_error(btr, bti, direct(bc, +1)), tolerance(n)) << n;
    ar = a;
    br = b;
    tq_ifft_two_real_1d(n, ar.data(), br.data(), orr.data(), oi.data(), btr.data(), bti.data());
    EXPECT_LT(rel_error(orr, oi, direct(ac, -1)), tolerance(n)) << n;
    EXPECT_LT(rel_error(btr, bti, direct(bc, -1)), tolerance(n)) << n;
  }
}

namespace {

// A grid of the core's allocator filled from a flat vector.
struct Grid3 {
  int n1, n2, n3;
  double*** re;
  double*** im;
  Grid3(int a, int b, int c) : n1(a), n2(b), n3(c) {
    re = tq_new_3d_double_array(a, b, c, "t_re");
    im = tq_new_3d_double_array(a, b, c, "t_im");
  }
  ~Grid3() {
    if (tq_tolvek_exists()) {
      tq_free_3d_double_array(re);
      tq_free_3d_double_array(im);
    }
  }
  double& r(int a, int b, int c) { return re[a][b][c]; }
  double& i(int a, int b, int c) { return im[a][b][c]; }
};

// Direct 3-D transform axis by axis in long double.
std::vector<cld> direct3(const std::vector<cld>& x, int n1, int n2, int n3, int sign) {
  std::vector<cld> a = x;
  auto idx = [&](int p, int q, int s) { return (static_cast<long>(p) * n2 + q) * n3 + s; };
  const int dims[3] = {n1, n2, n3};
  for (int axis = 2; axis >= 0; --axis) {
    const int len = dims[axis];
    std::vector<cld> line(len);
    for (int p = 0; p < n1; ++p)
      for (int q = 0; q < n2; ++q)
        for (int s = 0; s < n3; ++s) {
          const int pos[3] = {p, q, s};
          if (pos[axis] != 0) continue;
          for (int e = 0; e < len; ++e) {
            int c[3] = {p, q, s};
            c[axis] = e;
            line[e] = a[idx(c[0], c[1], c[2])];
          }
          const auto t = direct(line, sign);
          for (int e = 0; e < len; ++e) {
            int c[3] = {p, q, s};
            c[axis] = e;
            a[idx(c[0], c[1], c[2])] = t[e];
          }
        }
  }
  return a;
}

}  // namespace

TEST_F(FftTransform, ThreeDimensionalAgainstDirectSum) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int sizes[][3] = {{1, 1, 1},  {2, 1, 5},   {6, 10, 8},  {5, 9, 12},
                          {4, 3, 18}, {8, 16, 32}, {3, 25, 16}, {1, 8, 45}};
  for (const auto& s : sizes) {
    const int n1 = s[0], n2 = s[1], n3 = s[2];
    const long total = static_cast<long>(n1) * n2 * n3;
    const bool pow2 = power_of_two(n1) && power_of_two(n2) && power_of_two(n3);
    const double tol = pow2 ? 1e-12 : 1e-6;
    std::vector<cld> x(total), xr(total);
    for (long t = 0; t < total; ++t) {
      const double a = u(rng);
      x[t] = cld(a, u(rng));
      xr[t] = cld(x[t].real(), 0);
    }
    for (int sign : {+1, -1}) {
      // complex
      Grid3 in(n1, n2, n3), out(n1, n2, n3);
      long t = 0;
      for (int a = 0; a < n1; ++a)
        for (int b = 0; b < n2; ++b)
          for (int c = 0; c < n3; ++c, ++t) {
            in.r(a, b, c) = static_cast<double>(x[t].real());
            in.i(a, b, c) = static_cast<double>(x[t].imag());
          }
      if (sign > 0)
        tq_fft_complex_3d(n1, n2, n3, in.re, in.im, out.re, out.im);
      else
        tq_ifft_complex_3d(n1, n2, n3, in.re, in.im, out.re, out.im);
      std::vector<double> gr(out.re[0][0], out.re[0][0] + total),
          gi(out.im[0][0], out.im[0][0] + total);
      EXPECT_LT(rel_error(gr, gi, direct3(x, n1, n2, n3, sign)), tol)
          << n1 << "x" << n2 << "x" << n3 << " sign " << sign;
      // real
      t = 0;
      for (int a = 0; a < n1; ++a)
        for (int b = 0; b < n2; ++b)
          for (int c = 0; c < n3; ++c, ++t) in.r(a, b, c) = static_cast<double>(x[t].real());
      if (sign > 0)
        tq_fft_real_3d(n1, n2, n3, in.re, out.re, out.im);
      else
        tq_ifft_real_3d(n1, n2, n3, in.re, out.re, out.im);
      gr.assign(out.re[0][0], out.re[0][0] + total);
      gi.assign(out.im[0][0], out.im[0][0] + total);
      EXPECT_LT(rel_error(gr, gi, direct3(xr, n1, n2, n3, sign)), tol)
          << "real " << n1 << "x" << n2 << "x" << n3 << " sign " << sign;
    }
  }
}

// Columns of every supported length through the block passes (18 columns:
// one full block and a padded one), forward and inverse. The rows of 18 carry
// a factor 3, so every case is held to the single-precision figure.
TEST_F(FftTransform, BlockRouteEveryLengthAgainstDirectSum) {
  std::mt19937 rng(29);
  const int width = 18;
  for (int n = 1; n <= 400; ++n) {
    if (!smooth235(n)) continue;
    const auto x = random_complex(n * width, rng);
    double** ir = tq_new_2d_double_array(n, width, "t2");
    double** ii = tq_new_2d_double_array(n, width, "t2");
    double** orr = tq_new_2d_double_array(n, width, "t2");
    double** oi = tq_new_2d_double_array(n, width, "t2");
    for (int sign : {+1, -1}) {
      for (int t = 0; t < n * width; ++t) {
        ir[0][t] = static_cast<double>(x[t].real());
        ii[0][t] = static_cast<double>(x[t].imag());
      }
      (sign > 0 ? tq_fft_complex_2d : tq_ifft_complex_2d)(n, width, ir, ii, orr, oi);
      std::vector<double> gr(orr[0], orr[0] + n * width), gi(oi[0], oi[0] + n * width);
      EXPECT_LT(rel_error(gr, gi, direct3(x, 1, n, width, sign)), tolerance(width))
          << "n=" << n << " sign=" << sign;
    }
    tq_free_2d_double_array(ir);
    tq_free_2d_double_array(ii);
    tq_free_2d_double_array(orr);
    tq_free_2d_double_array(oi);
  }
}

// The block passes of the outer axes must give each column exactly the
// numbers of the 1-D route, whatever the block width left at the edge.
TEST_F(FftTransform, OuterAxesEqualOneDimensionalRouteBitForBit) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int sizes[][3] = {{6, 10, 18}, {5, 12, 30}, {9, 4, 50}, {2, 3, 1}};
  for (const auto& s : sizes) {
    const int n1 = s[0], n2 = s[1], n3 = s[2];
    Grid3 in(n1, n2, n3), keep(n1, n2, n3), out(n1, n2, n3);
    for (int a = 0; a < n1; ++a)
      for (int b = 0; b < n2; ++b)
        for (int c = 0; c < n3; ++c) {
          keep.r(a, b, c) = in.r(a, b, c) = u(rng);
          keep.i(a, b, c) = in.i(a, b, c) = u(rng);
        }
    tq_fft_complex_3d(n1, n2, n3, in.re, in.im, out.re, out.im);
    // Reference: 1-D transforms along every axis, one line at a time.
    std::vector<double> lr, li, orr, oi;
    auto along = [&](int len, auto get) {
      lr.resize(len);
      li.resize(len);
      orr.resize(len);
      oi.resize(len);
      for (int e = 0; e < len; ++e) {
        lr[e] = *get(e, true);
        li[e] = *get(e, false);
      }
      tq_fft_complex_1d(len, lr.data(), li.data(), orr.data(), oi.data());
      for (int e = 0; e < len; ++e) {
        *get(e, true) = orr[e];
        *get(e, false) = oi[e];
      }
    };
    for (int a = 0; a < n1; ++a)
      for (int b = 0; b < n2; ++b)
        along(n3, [&](int e, bool re) { return re ? &keep.re[a][b][e] : &keep.im[a][b][e]; });
    for (int a = 0; a < n1; ++a)
      for (int c = 0; c < n3; ++c)
        along(n2, [&](int e, bool re) { return re ? &keep.re[a][e][c] : &keep.im[a][e][c]; });
    for (int b = 0; b < n2; ++b)
      for (int c = 0; c < n3; ++c)
        along(n1, [&](int e, bool re) { return re ? &keep.re[e][b][c] : &keep.im[e][b][c]; });
    for (int a = 0; a < n1; ++a)
      for (int b = 0; b < n2; ++b)
        for (int c = 0; c < n3; ++c) {
          ASSERT_EQ(out.r(a, b, c), keep.r(a, b, c)) << a << " " << b << " " << c;
          ASSERT_EQ(out.i(a, b, c), keep.i(a, b, c)) << a << " " << b << " " << c;
        }
  }
}

// The half spectrum is the first len3/2 + 1 columns of the full real
// transform to the bit, written into rows of exactly that length: even rows
// (96 leaves a one-column block on the outer axes), odd rows, and the
// shortest ones.
TEST_F(FftTransform, HalfSpectrumIsTheFullTransformsFirstColumns) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int sizes[][3] = {{4, 6, 96}, {3, 5, 45}, {5, 3, 2}, {2, 4, 1}, {6, 10, 30}};
  for (const auto& s : sizes) {
    const int n1 = s[0], n2 = s[1], n3 = s[2], half = n3 / 2 + 1;
    Grid3 x(n1, n2, n3), full(n1, n2, n3), part(n1, n2, half);
    const long total = static_cast<long>(n1) * n2 * n3;
    std::vector<double> input(total);
    for (double& v : input) v = u(rng);
    std::copy(input.begin(), input.end(), x.re[0][0]);
    tq_fft_real_3d(n1, n2, n3, x.re, full.re, full.im);
    // The full route may use its input as work space on odd rows.
    std::copy(input.begin(), input.end(), x.re[0][0]);
    tq_fft_real_3d_half(n1, n2, n3, x.re, part.re, part.im);
    for (int a = 0; a < n1; ++a)
      for (int b = 0; b < n2; ++b)
        for (int c = 0; c < half; ++c) {
          ASSERT_EQ(part.r(a, b, c), full.r(a, b, c))
              << n1 << "x" << n2 << "x" << n3 << " at " << a << " " << b << " " << c;
          ASSERT_EQ(part.i(a, b, c), full.i(a, b, c))
              << n1 << "x" << n2 << "x" << n3 << " at " << a << " " << b << " " << c;
        }
  }
}

// A half spectrum of n1 x n2 rows whose columns from `used` on are zero, as
// separate real and imaginary grids of n3/2 + 1 columns.
void random_half_spectrum(int n1, int n2, int n3, int used, std::mt19937& rng, Grid3& g) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int half = n3 / 2 + 1;
  for (int a = 0; a < n1; ++a)
    for (int b = 0; b < n2; ++b)
      for (int c = 0; c < half; ++c) {
        g.r(a, b, c) = c < used ? u(rng) : 0.0;
        g.i(a, b, c) = c < used ? u(rng) : 0.0;
      }
  // Whole rows of zeros too, as a resolution sphere leaves them, so that
  // the outer axes skip blocks.
  if (n2 > 2)
    for (int a = 0; a < n1; ++a)
      for (int c = 0; c < half; ++c) g.r(a, n2 / 2, c) = g.i(a, n2 / 2, c) = 0.0;
}

// The half spectrum packed in place of the real grid (the layout of
// tq_ifft_packed_half_3d); columns from `used` on hold NaN, which the
// transform must not read.
void pack_half_spectrum(Grid3& g, int n, int used, std::vector<double>& grid,
                        std::vector<double>& edge) {
  const int n1 = g.n1, n2 = g.n2;
  std::fill(grid.begin(), grid.end(), std::nan(""));
  std::fill(edge.begin(), edge.end(), std::nan(""));
  for (int a = 0; a < n1; ++a)
    for (int b = 0; b < n2; ++b) {
      const long r = static_cast<long>(a) * n2 + b;
      double* row = grid.data() + r * n;
      for (int c = 0; c <= n / 2; ++c) {
        if (c >= used) continue;
        row[c] = g.r(a, b, c);
        if (c == 0)
          edge[2 * r] = g.i(a, b, c);
        else if (2 * c == n)
          edge[2 * r + 1] = g.i(a, b, c);
        else
          row[n / 2 + c] = g.i(a, b, c);
      }
    }
}

// The inverse of a half spectrum packed in place of its real grid equals the
// two-step route (outer axes on separate grids, then the Hermitian rows) to
// the bit: even and odd row lengths, a row length of 96 whose half leaves a
// one-column block, lengths 1 and 2, and filled widths from none to all.
TEST_F(FftTransform, PackedHalfSpectrumEqualsOuterAxesThenHermitianRows) {
  std::mt19937 rng(41);
  const int sizes[][3] = {{4, 6, 96}, {3, 5, 45}, {5, 3, 2}, {2, 4, 1}, {6, 10, 30}, {4, 9, 27}};
  for (const auto& s : sizes) {
    const int n1 = s[0], n2 = s[1], n3 = s[2], half = n3 / 2 + 1;
    for (int used : {0, 1, half / 2, half - 1, half}) {
      Grid3 g(n1, n2, half), two(n1, n2, n3);
      random_half_spectrum(n1, n2, n3, used, rng, g);
      std::vector<double> grid(static_cast<size_t>(n1) * n2 * n3), edge(2L * n1 * n2);
      pack_half_spectrum(g, n3, used, grid, edge);
      if (used > 0) tq_ifft_complex_3d_outer(n1, n2, used, g.re, g.im);
      tq_ifft_hermitian_rows(n3, n1 * n2, g.re[0], g.im[0], two.re[0], used);
      tq_ifft_packed_half_3d(n1, n2, n3, used, grid.data(), edge.data());
      ASSERT_EQ(std::memcmp(grid.data(), two.re[0][0], sizeof(double) * grid.size()), 0)
          << n1 << "x" << n2 << "x" << n3 << " used " << used;
      // Columns from `used` on are read as the zeros they would hold.
      Grid3 zero(n1, n2, half), full(n1, n2, n3);
      for (int a = 0; a < n1; ++a)
        for (int b = 0; b < n2; ++b)
          for (int c = 0; c < half; ++c) {
            zero.r(a, b, c) = g.r(a, b, c);
            zero.i(a, b, c) = g.i(a, b, c);
          }
      tq_ifft_hermitian_rows(n3, n1 * n2, zero.re[0], zero.im[0], full.re[0]);
      ASSERT_EQ(std::memcmp(full.re[0][0], two.re[0][0], sizeof(double) * grid.size()), 0)
          << n1 << "x" << n2 << "x" << n3 << " used " << used << " against all columns read";
    }
  }
}

// The forward transform of a real grid packed in place of the grid holds the
// half transform's values to the bit, in the layout the packed inverse
// reads: even and odd row lengths, 96 (a one-column last block), lengths 1
// and 2, one plane and one row.
TEST_F(FftTransform, PackedForwardEqualsTheHalfTransform) {
  std::mt19937 rng(47);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int sizes[][3] = {{4, 6, 96}, {3, 5, 45}, {5, 3, 2}, {2, 4, 1}, {1, 10, 30}, {4, 1, 27}};
  for (const auto& s : sizes) {
    const int n1 = s[0], n2 = s[1], n3 = s[2], half = n3 / 2 + 1;
    Grid3 in(n1, n2, n3), part(n1, n2, half);
    const size_t total = static_cast<size_t>(n1) * n2 * n3;
    std::vector<double> grid(total), edge(2L * n1 * n2, std::nan(""));
    for (size_t t = 0; t < total; ++t) grid[t] = in.re[0][0][t] = u(rng);
    tq_fft_real_3d_half(n1, n2, n3, in.re, part.re, part.im);
    tq_fft_real_packed_half_3d(n1, n2, n3, grid.data(), edge.data());
    std::vector<double> want(total), want_edge(2L * n1 * n2);
    pack_half_spectrum(part, n3, half, want, want_edge);
    ASSERT_EQ(std::memcmp(grid.data(), want.data(), sizeof(double) * total), 0)
        << n1 << "x" << n2 << "x" << n3;
    for (long r = 0; r < static_cast<long>(n1) * n2; ++r) {
      ASSERT_EQ(std::memcmp(&edge[2 * r], &want_edge[2 * r], sizeof(double)), 0)
          << n1 << "x" << n2 << "x" << n3 << " row " << r;
      if (n3 % 2 == 0) {
        ASSERT_EQ(std::memcmp(&edge[2 * r + 1], &want_edge[2 * r + 1], sizeof(double)), 0)
            << n1 << "x" << n2 << "x" << n3 << " row " << r;
      }
    }
  }
}

// The packed forward transform finished only within a reach (the columns
// up to reach3, the rows within reach2 of row 0 either way) holds there the
// bits of the whole transform: a reach that leaves out the middle rows, one
// that leaves out one row only, narrow and wide column reaches, a reach of
// row 0 alone, an odd row length, and reaches past the grid (all of it).
TEST_F(FftTransform, PackedForwardWithinAReachEqualsTheWhole) {
  std::mt19937 rng(53);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  struct Case {
    int n1, n2, n3, reach2, reach3;
  };
  const Case cases[] = {{6, 10, 40, 3, 5},  {4, 12, 96, 5, 17}, {5, 8, 45, 0, 20},
                        {3, 9, 30, 2, 2},   {2, 6, 16, 2, 8},   {3, 10, 24, 30, 40}};
  for (const Case& c : cases) {
    const size_t total = static_cast<size_t>(c.n1) * c.n2 * c.n3;
    const long rows = static_cast<long>(c.n1) * c.n2;
    std::vector<double> whole(total), reach(total), whole_edge(2 * rows), reach_edge(2 * rows);
    for (size_t t = 0; t < total; ++t) whole[t] = reach[t] = u(rng);
    tq_fft_real_packed_half_3d(c.n1, c.n2, c.n3, whole.data(), whole_edge.data());
    tq_fft_real_packed_half_3d_reach(c.n1, c.n2, c.n3, reach.data(), reach_edge.data(), c.reach2,
                                     c.reach3);
    long compared = 0;
    for (long r = 0; r < rows; ++r) {
      const int k2 = static_cast<int>(r % c.n2);
      if (k2 > c.reach2 && k2 < c.n2 - c.reach2) continue;
      for (int k3 = 0; k3 <= std::min(c.reach3, c.n3 / 2); ++k3) {
        // The real part, then the imaginary part where the packing puts it.
        const long at = r * c.n3 + k3;
        const double* im_whole = k3 == 0            ? &whole_edge[2 * r]
                                 : 2 * k3 == c.n3   ? &whole_edge[2 * r + 1]
                                                    : &whole[r * c.n3 + c.n3 / 2 + k3];
        const double* im_reach = k3 == 0            ? &reach_edge[2 * r]
                                 : 2 * k3 == c.n3   ? &reach_edge[2 * r + 1]
                                                    : &reach[r * c.n3 + c.n3 / 2 + k3];
        ASSERT_EQ(std::memcmp(&whole[at], &reach[at], sizeof(double)), 0)
            << c.n1 << "x" << c.n2 << "x" << c.n3 << " row " << r << " column " << k3;
        ASSERT_EQ(std::memcmp(im_whole, im_reach, sizeof(double)), 0)
            << c.n1 << "x" << c.n2 << "x" << c.n3 << " row " << r << " column " << k3;
        ++compared;
      }
    }
    EXPECT_GT(compared, 0);
  }
}

// Every 3-D transform gives the same bits on any number of threads: each
// thread owns whole blocks of rows or columns, and no value depends on which.
TEST_F(FftTransform, ThreadCountsGiveTheSameBits) {
  struct Reset {
    ~Reset() { tq_set_thread_count(0); }
  } reset;
  std::mt19937 rng(43);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // The last grid is large enough (its passes last milliseconds each) for the
  // workers to be seen sharing it on a busy machine.
  const int sizes[][3] = {{12, 18, 40}, {9, 25, 27}, {3, 2, 96}, {1, 6, 5}, {40, 48, 60}};
  for (const auto& s : sizes) {
    const int n1 = s[0], n2 = s[1], n3 = s[2], half = n3 / 2 + 1;
    const size_t total = static_cast<size_t>(n1) * n2 * n3;
    std::vector<double> xr(total), xi(total);
    for (size_t t = 0; t < total; ++t) {
      xr[t] = u(rng);
      xi[t] = u(rng);
    }
    Grid3 spectrum(n1, n2, half);
    random_half_spectrum(n1, n2, n3, half - 1, rng, spectrum);
    // Every result of one thread count, one after another.
    auto results = [&](int threads) {
      tq_set_thread_count(threads);
      std::vector<double> all;
      auto keep = [&](double*** g, size_t n) { all.insert(all.end(), g[0][0], g[0][0] + n); };
      Grid3 in(n1, n2, n3), out(n1, n2, n3), part(n1, n2, half);
      for (int fwd : {1, 0}) {
        std::copy(xr.begin(), xr.end(), in.re[0][0]);
        std::copy(xi.begin(), xi.end(), in.im[0][0]);
        (fwd ? tq_fft_complex_3d : tq_ifft_complex_3d)(n1, n2, n3, in.re, in.im, out.re, out.im);
        keep(out.re, total);
        keep(out.im, total);
        std::copy(xr.begin(), xr.end(), in.re[0][0]);
        (fwd ? tq_fft_real_3d : tq_ifft_real_3d)(n1, n2, n3, in.re, out.re, out.im);
        keep(out.re, total);
        keep(out.im, total);
      }
      std::copy(xr.begin(), xr.end(), in.re[0][0]);
      tq_fft_real_3d_half(n1, n2, n3, in.re, part.re, part.im);
      keep(part.re, part.n1 * static_cast<size_t>(part.n2) * half);
      keep(part.im, part.n1 * static_cast<size_t>(part.n2) * half);
      std::copy(xr.begin(), xr.end(), in.re[0][0]);
      std::copy(xi.begin(), xi.end(), in.im[0][0]);
      tq_ifft_complex_3d_rows(n1, n2, n3, in.re, in.im);
      keep(in.re, total);
      keep(in.im, total);
      Grid3 g(n1, n2, half);
      for (int a = 0; a < n1; ++a)
        for (int b = 0; b < n2; ++b)
          for (int c = 0; c < half; ++c) {
            g.r(a, b, c) = spectrum.r(a, b, c);
            g.i(a, b, c) = spectrum.i(a, b, c);
          }
      tq_ifft_complex_3d_outer(n1, n2, half, g.re, g.im);
      tq_ifft_hermitian_rows(n3, n1 * n2, g.re[0], g.im[0], out.re[0]);
      keep(out.re, total);
      std::vector<double> grid(total), edge(2L * n1 * n2);
      pack_half_spectrum(spectrum, n3, half - 1, grid, edge);
      tq_ifft_packed_half_3d(n1, n2, n3, half - 1, grid.data(), edge.data());
      all.insert(all.end(), grid.begin(), grid.end());
      std::copy(xr.begin(), xr.end(), grid.begin());
      tq_fft_real_packed_half_3d(n1, n2, n3, grid.data(), edge.data());
      all.insert(all.end(), grid.begin(), grid.end());
      all.insert(all.end(), edge.begin(), edge.end());
      return all;
    };
    const std::vector<double> one = results(1);
    thread_watch watch;
    for (int threads : watch.counts({2, 3, 8})) {
      const std::vector<double> many = results(threads);
      ASSERT_EQ(many.size(), one.size());
      EXPECT_EQ(std::memcmp(many.data(), one.data(), sizeof(double) * one.size()), 0)
          << n1 << "x" << n2 << "x" << n3 << " on " << threads << " threads";
    }
  }
}

// The FFT record's work grids: the same grid again for the same sizes (its
// values kept), a new one for other sizes, all freed on release.
TEST_F(FftTransform, WorkGridsAreKeptUntilReleased) {
  const auto blocks = tq_get_xmalloc_block_count();
  double*** g = tq_get_fft_work_grid(TQ_FFT_WORK_DENSITY, 3, 4, 5);
  g[2][3][4] = 7.5;
  const auto made = tq_get_xmalloc_block_count();
  EXPECT_GT(made, blocks);
  EXPECT_EQ(tq_get_fft_work_grid(TQ_FFT_WORK_DENSITY, 3, 4, 5), g);
  EXPECT_EQ(g[2][3][4], 7.5);
  EXPECT_EQ(tq_get_xmalloc_block_count(), made);
  // Other sizes: remade, the old grid freed.
  double*** h = tq_get_fft_work_grid(TQ_FFT_WORK_DENSITY, 4, 4, 5);
  h[3][3][4] = 1.0;
  EXPECT_EQ(tq_get_xmalloc_block_count(), made);
  // The slots are separate.
  double*** re = tq_get_fft_work_grid(TQ_FFT_WORK_RE, 4, 4, 5);
  EXPECT_NE(re, h);
  tq_release_fft_work_grids();
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
}

// A work grid is counted against the memory before any of its blocks is
// asked for: a grid set by hand (XGRI NGRID 100000 100000 100000) stops
// naming its size, as does one past the TOLVEK_MEMORY_MB budget; nothing is
// left held.
TEST_F(FftTransform, WorkGridsBeyondTheMemoryStopBeforeAllocating) {
  EXPECT_FATAL_RELEASED(tq_get_fft_work_grid(TQ_FFT_WORK_RE, 100000, 100000, 100000),
                        "tq_get_fft_work_grid\\(\\):\nThe FFT grid of 100000 x 100000 x 100000 "
                        "points needs 8000080000800000 bytes, more than the [0-9]+ bytes of memory "
                        "available.\n");
  EXPECT_FATAL_RELEASED(
      {
        setenv("TOLVEK_MEMORY_MB", "16", 1);
        tq_get_fft_work_grid(TQ_FFT_WORK_DENSITY, 128, 128, 129);
      },
      "The FFT grid of 129 x 128 x 128 points needs 17040384 bytes, more than the 16[0-9]{6} "
      "bytes of memory available.\n");
  // Within the budget the grid is made.
  setenv("TOLVEK_MEMORY_MB", "64", 1);
  EXPECT_NE(tq_get_fft_work_grid(TQ_FFT_WORK_DENSITY, 128, 128, 129), nullptr);
  unsetenv("TOLVEK_MEMORY_MB");
  tq_release_fft_work_grids();
}

// A work grid taken out of the record belongs to the taker (the record makes
// another when asked); handed back, it fills an empty slot with its values
// and sizes, and is freed when the slot holds a grid again.
TEST_F(FftTransform, TakenWorkGridsLeaveTheRecordAndComeBack) {
  const auto blocks = tq_get_xmalloc_block_count();
  double*** g = tq_get_fft_work_grid(TQ_FFT_WORK_DENSITY, 3, 4, 5);
  g[2][3][4] = 7.5;
  EXPECT_TRUE(tq_has_fft_work_grid(TQ_FFT_WORK_DENSITY, 3, 4, 5));
  EXPECT_FALSE(tq_has_fft_work_grid(TQ_FFT_WORK_DENSITY, 3, 4, 6));
  EXPECT_FALSE(tq_has_fft_work_grid(TQ_FFT_WORK_RE, 3, 4, 5));
  EXPECT_FALSE(tq_has_fft_work_grid(TQ_FFT_NWORK, 3, 4, 5));
  const auto made = tq_get_xmalloc_block_count();
  // The grid held at these sizes is the one taken; no block is made or freed.
  double*** taken = tq_take_fft_work_grid(TQ_FFT_WORK_DENSITY, 3, 4, 5, "test_map");
  EXPECT_EQ(taken, g);
  EXPECT_EQ(taken[2][3][4], 7.5);
  EXPECT_EQ(tq_get_xmalloc_block_count(), made);
  EXPECT_FALSE(tq_has_fft_work_grid(TQ_FFT_WORK_DENSITY, 3, 4, 5));
  // Asked for again, the record makes a new grid beside the taken one.
  double*** other = tq_get_fft_work_grid(TQ_FFT_WORK_DENSITY, 3, 4, 5);
  EXPECT_NE(other, taken);
  EXPECT_GT(tq_get_xmalloc_block_count(), made);
  // Handed back to a slot that holds a grid: freed.
  tq_keep_fft_work_grid(TQ_FFT_WORK_DENSITY, taken, 3, 4, 5);
  EXPECT_EQ(tq_get_xmalloc_block_count(), made);
  EXPECT_EQ(tq_get_fft_work_grid(TQ_FFT_WORK_DENSITY, 3, 4, 5), other);
  // Taken at other sizes: remade first. Handed back to an empty slot: kept
  // there with its values, at its sizes.
  taken = tq_take_fft_work_grid(TQ_FFT_WORK_DENSITY, 2, 3, 4, "test_map");
  EXPECT_EQ(tq_get_xmalloc_block_count(), made);
  taken[1][2][3] = -2.0;
  tq_keep_fft_work_grid(TQ_FFT_WORK_DENSITY, taken, 2, 3, 4);
  EXPECT_TRUE(tq_has_fft_work_grid(TQ_FFT_WORK_DENSITY, 2, 3, 4));
  EXPECT_EQ(tq_get_fft_work_grid(TQ_FFT_WORK_DENSITY, 2, 3, 4), taken);
  EXPECT_EQ(taken[1][2][3], -2.0);
  tq_keep_fft_work_grid(TQ_FFT_WORK_DENSITY, nullptr, 2, 3, 4);
  tq_release_fft_work_grids();
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
}

TEST_F(FftTransform, TwoDimensionalAgainstDirectSum) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const auto& s : std::vector<std::pair<int, int>>{{4, 6}, {9, 20}, {1, 15}, {16, 1}}) {
    const int n1 = s.first, n2 = s.second;
    double** ir = tq_new_2d_double_array(n1, n2, "t2");
    double** ii = tq_new_2d_double_array(n1, n2, "t2");
    double** orr = tq_new_2d_double_array(n1, n2, "t2");
    double** oi = tq_new_2d_double_array(n1, n2, "t2");
    std::vector<cld> x(n1 * n2), xr(n1 * n2);
    for (int t = 0; t < n1 * n2; ++t) {
      const double a = u(rng);
      x[t] = cld(a, u(rng));
      xr[t] = cld(a, 0);
    }
    for (int sign : {+1, -1}) {
      for (int t = 0; t < n1 * n2; ++t) {
        ir[0][t] = static_cast<double>(x[t].real());
        ii[0][t] = static_cast<double>(x[t].imag());
      }
      (sign > 0 ? tq_fft_complex_2d : tq_ifft_complex_2d)(n1, n2, ir, ii, orr, oi);
      std::vector<double> gr(orr[0], orr[0] + n1 * n2), gi(oi[0], oi[0] + n1 * n2);
      EXPECT_LT(rel_error(gr, gi, direct3(x, 1, n1, n2, sign)), 1e-6) << n1 << "x" << n2;
      for (int t = 0; t < n1 * n2; ++t) ir[0][t] = static_cast<double>(x[t].real());
      (sign > 0 ? tq_fft_real_2d : tq_ifft_real_2d)(n1, n2, ir, orr, oi);
      gr.assign(orr[0], orr[0] + n1 * n2);
      gi.assign(oi[0], oi[0] + n1 * n2);
      EXPECT_LT(rel_error(gr, gi, direct3(xr, 1, n1, n2, sign)), 1e-6) << n1 << "x" << n2;
      // The plain sums of the test reference agree too.
      for (int t = 0; t < n1 * n2; ++t) {
        ir[0][t] = static_cast<double>(x[t].real());
        ii[0][t] = static_cast<double>(x[t].imag());
      }
      fftref::dft_2d(n1, n2, sign, ir, ii, orr, oi);
      gr.assign(orr[0], orr[0] + n1 * n2);
      gi.assign(oi[0], oi[0] + n1 * n2);
      EXPECT_LT(rel_error(gr, gi, direct3(x, 1, n1, n2, sign)), 1e-12) << n1 << "x" << n2;
    }
    tq_free_2d_double_array(ir);
    tq_free_2d_double_array(ii);
    tq_free_2d_double_array(orr);
    tq_free_2d_double_array(oi);
  }
}

// A grid cut along z into interleaved pieces (piece p holds planes
// z = p + m nsub) transformed piece by piece and recombined with the phase
// shift of each piece gives the transform of the whole grid.
TEST_F(FftTransform, SplitAlongZEqualsWholeGrid) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int nx = 10, ny = 6, nz = 24;
  for (int nsub : {2, 3, 4, 8, 24}) {
    const int ngz = nz / nsub;
    Grid3 whole(nz, ny, nx), wout(nz, ny, nx);
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) whole.r(z, y, x) = u(rng);
    std::vector<double> dens(whole.re[0][0], whole.re[0][0] + nz * ny * nx);
    tq_fft_real_3d(nz, ny, nx, whole.re, wout.re, wout.im);
    std::vector<std::complex<double>> sum(nz * ny * nx, 0.0);
    for (int p = 0; p < nsub; ++p) {
      Grid3 piece(ngz, ny, nx), pout(ngz, ny, nx);
      for (int m = 0; m < ngz; ++m)
        for (int y = 0; y < ny; ++y)
          for (int x = 0; x < nx; ++x)
            piece.r(m, y, x) = dens[(static_cast<long>(p + m * nsub) * ny + y) * nx + x];
      tq_fft_real_3d(ngz, ny, nx, piece.re, pout.re, pout.im);
      for (int l = 0; l < nz; ++l) {
        const double ang = 6.283185307179586 * l * p / nz;
        const std::complex<double> shift(std::cos(ang), std::sin(ang));
        for (int k = 0; k < ny; ++k)
          for (int h = 0; h < nx; ++h)
            sum[(static_cast<long>(l) * ny + k) * nx + h] +=
                std::complex<double>(pout.r(l % ngz, k, h), pout.i(l % ngz, k, h)) * shift;
      }
    }
    double worst = 0, scale = 0;
    for (int l = 0; l < nz; ++l)
      for (int k = 0; k < ny; ++k)
        for (int h = 0; h < nx; ++h) {
          const auto w = std::complex<double>(wout.r(l, k, h), wout.i(l, k, h));
          worst = std::max(worst, std::abs(w - sum[(static_cast<long>(l) * ny + k) * nx + h]));
          scale = std::max(scale, std::abs(w));
        }
    EXPECT_LT(worst / scale, 1e-6) << "nsub " << nsub;
  }
}

namespace {

// One case of the numpy.fft reference data written by tools/gen_fft_numpy.py:
// the input and its transforms with the engine's forward and inverse signs.
struct NumpyCase {
  std::string kind;
  int n1, n2, n3;
  std::vector<double> xre, xim;
  std::vector<cld> fwd, bwd;
  long total() const { return static_cast<long>(n1) * n2 * n3; }
  double tolerance() const {
    return (power_of_two(n1) && power_of_two(n2) && power_of_two(n3)) ? 1e-12 : 1e-6;
  }
};

std::vector<NumpyCase> read_numpy_cases() {
  std::ifstream f(std::string(TEST_DATA_DIR) + "/fft/numpy_fft.txt");
  EXPECT_TRUE(f.good());
  std::vector<NumpyCase> cases;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    NumpyCase c;
    std::istringstream(line) >> c.kind >> c.n1 >> c.n2 >> c.n3;
    auto read_values = [&](long count) {
      std::vector<double> v(count);
      for (auto& d : v) f >> d;
      return v;
    };
    c.xre = read_values(c.total());
    c.xim = read_values(c.total());
    const auto fre = read_values(c.total()), fim = read_values(c.total());
    const auto bre = read_values(c.total()), bim = read_values(c.total());
    std::getline(f, line);
    for (long t = 0; t < c.total(); ++t) {
      c.fwd.emplace_back(fre[t], fim[t]);
      c.bwd.emplace_back(bre[t], bim[t]);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace

// The engine's forward transform has numpy's inverse sign, unscaled.
TEST_F(FftTransform, AgreesWithNumpy) {
  const auto cases = read_numpy_cases();
  for (const NumpyCase& c : cases) {
    const int n1 = c.n1, n2 = c.n2, n3 = c.n3;
    const long total = c.total();
    const std::string line =
        c.kind + " " + std::to_string(n1) + " " + std::to_string(n2) + " " + std::to_string(n3);
    Grid3 in(n1, n2, n3), out(n1, n2, n3);
    auto load = [&]() {
      std::copy(c.xre.begin(), c.xre.end(), in.re[0][0]);
      std::copy(c.xim.begin(), c.xim.end(), in.im[0][0]);
    };
    auto result = [&](std::vector<double>& r, std::vector<double>& i) {
      r.assign(out.re[0][0], out.re[0][0] + total);
      i.assign(out.im[0][0], out.im[0][0] + total);
    };
    std::vector<double> r, i;
    const double tol = c.tolerance();
    if (c.kind == "complex") {
      load();
      tq_fft_complex_3d(n1, n2, n3, in.re, in.im, out.re, out.im);
      result(r, i);
      EXPECT_LT(rel_error(r, i, c.fwd), tol) << line;
      load();
      tq_ifft_complex_3d(n1, n2, n3, in.re, in.im, out.re, out.im);
      result(r, i);
      EXPECT_LT(rel_error(r, i, c.bwd), tol) << line;
    } else {
      load();
      tq_fft_real_3d(n1, n2, n3, in.re, out.re, out.im);
      result(r, i);
      EXPECT_LT(rel_error(r, i, c.fwd), tol);
    }
  }
  EXPECT_GT(cases.size(), 0u);
}

// Two threads transform at once with one cached plan, forward in one and
// inverse in the other, each with its own arrays, through the plan itself and
// through the 1-D calls that look it up. Every result must agree with numpy
// and be the same to the bit as the transform run alone; nothing is
// allocated. (A plan that kept work arrays would mix the threads' data.)
TEST_F(FftTransform, TwoThreadsTransformWithOneCachedPlan) {
  const auto cases = read_numpy_cases();
  int checked = 0;
  for (const NumpyCase& c : cases) {
    const int n = c.n3;
    const bool real = c.kind == "real";
    if (c.n1 != 1 || c.n2 != 1 || (real && n % 2 != 0)) continue;
    const tqfftplan* plan = real ? tq_get_real_fft_plan(n) : tq_get_fft_plan(n);
    // One transform with the thread's own arrays; odd rounds go through the
    // lookup of the 1-D calls.
    auto transform = [&](int forward, int round, std::vector<double>& ore,
                         std::vector<double>& oim) {
      std::vector<double> xr = c.xre, xi = c.xim, work(n);
      if (real && round % 2 == 0)
        tq_run_real_fft_plan(plan, forward, xr.data(), work.data(), ore.data(), oim.data());
      else if (real)
        (forward ? tq_fft_real_1d : tq_ifft_real_1d)(n, xr.data(), work.data(), ore.data(),
                                                     oim.data());
      else if (round % 2 == 0)
        tq_run_complex_fft_plan(plan, forward, xr.data(), xi.data(), ore.data(), oim.data());
      else
        (forward ? tq_fft_complex_1d : tq_ifft_complex_1d)(n, xr.data(), xi.data(), ore.data(),
                                                           oim.data());
    };
    std::vector<double> alone[2][2];  // [forward][re, im]
    for (int forward : {0, 1}) {
      alone[forward][0].resize(n);
      alone[forward][1].resize(n);
      transform(forward, 0, alone[forward][0], alone[forward][1]);
      EXPECT_LT(rel_error(alone[forward][0], alone[forward][1], forward ? c.fwd : c.bwd),
                c.tolerance())
          << c.kind << " " << n << " forward " << forward;
    }
    const auto blocks = tq_get_xmalloc_block_count();
    int differ[2] = {0, 0};
    auto worker = [&](int forward) {
      std::vector<double> re(n), im(n);
      for (int round = 0; round < 4000; ++round) {
        transform(forward, round, re, im);
        if (re != alone[forward][0] || im != alone[forward][1]) ++differ[forward];
      }
    };
    std::thread a(worker, 1), b(worker, 0);
    a.join();
    b.join();
    EXPECT_EQ(differ[1], 0) << c.kind << " " << n << ": forward results changed";
    EXPECT_EQ(differ[0], 0) << c.kind << " " << n << ": inverse results changed";
    EXPECT_EQ(tq_get_xmalloc_block_count(), blocks) << c.kind << " " << n;
    ++checked;
  }
  EXPECT_EQ(checked, 4);  // complex 64, 45 and 120, real 100
}

// ---------------------------------------------------------------------------
// Plans, passes and their edge cases
// ---------------------------------------------------------------------------

TEST_F(FftTransform, FactorsAndStrides) {
  struct Case {
    int n;
    std::vector<int> factor, l, r;
  };
  const Case cases[] = {
      {1, {1}, {1}, {1}},
      {8, {4, 2}, {1, 4}, {2, 1}},
      {12, {4, 3}, {1, 4}, {3, 1}},
      {30, {5, 3, 2}, {1, 5, 15}, {6, 2, 1}},
      {72, {4, 3, 3, 2}, {1, 4, 12, 36}, {18, 6, 2, 1}},
      {100, {5, 5, 4}, {1, 5, 25}, {20, 4, 1}},
      {128, {4, 4, 4, 2}, {1, 4, 16, 64}, {32, 8, 2, 1}},
  };
  for (const auto& c : cases) {
    const tqfftplan* p = tq_get_fft_plan(c.n);
    ASSERT_EQ(p->nfact, static_cast<int>(c.factor.size())) << c.n;
    EXPECT_EQ(std::vector<int>(p->factor, p->factor + p->nfact), c.factor) << c.n;
    EXPECT_EQ(std::vector<int>(p->l, p->l + p->nfact), c.l) << c.n;
    EXPECT_EQ(std::vector<int>(p->r, p->r + p->nfact), c.r) << c.n;
  }
}

// One cache holds both kinds, keyed by length and kind: the real plan of 20
// is a plan of its own beside the complex one, with passes of 10.
TEST_F(FftTransform, PlansAreFoundAgainInTheirBucket) {
  const tqfftplan* p20 = tq_get_fft_plan(20);
  const tqfftplan* p40 = tq_get_fft_plan(40);
  const tqfftplan* r20 = tq_get_real_fft_plan(20);
  EXPECT_NE(p20, p40);
  EXPECT_NE(p20, r20);
  EXPECT_EQ(tq_get_fft_plan(20), p20);
  EXPECT_EQ(tq_get_fft_plan(40), p40);
  EXPECT_EQ(tq_get_real_fft_plan(20), r20);
  EXPECT_EQ(p20->kind, TQ_FFT_COMPLEX);
  EXPECT_EQ(p20->m, 20);
  EXPECT_EQ(p20->rco, nullptr);
  EXPECT_EQ(r20->kind, TQ_FFT_REAL);
  EXPECT_EQ(r20->n, 20);
  EXPECT_EQ(r20->m, 10);
  EXPECT_EQ(std::vector<int>(r20->factor, r20->factor + r20->nfact), (std::vector<int>{5, 2}));
  tqfft* f = tq_get_tqfft();
  int in_bucket0 = 0;
  for (tqfftnode* node = f->plan_cache->bucket[0].load(); node; node = node->next) ++in_bucket0;
  EXPECT_EQ(in_bucket0, 3);
  EXPECT_EQ(f->plan_cache->nentry, 3);
  const auto blocks = tq_get_xmalloc_block_count();
  std::vector<double> a(40, 1.0), b(40, 0.0), c(40), d(40);
  tq_fft_complex_1d(40, a.data(), b.data(), c.data(), d.data());
  tq_fft_real_1d(20, a.data(), b.data(), c.data(), d.data());
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks) << "a cached plan allocates nothing";
}

TEST_F(FftTransform, SingleAndShortLengths) {
  // Length 1: the result is the input.
  double ir[8] = {2.5}, ii[8] = {-1.5}, orr[8], oi[8];
  tq_fft_complex_1d(1, ir, ii, orr, oi);
  EXPECT_EQ(orr[0], 2.5);
  EXPECT_EQ(oi[0], -1.5);
  // Length 2: one pass, the input untouched.
  double a[2] = {1, 2}, b[2] = {0, 0};
  tq_fft_complex_1d(2, a, b, orr, oi);
  EXPECT_EQ(orr[0], 3);
  EXPECT_EQ(orr[1], -1);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1], 2);
  // Real length 2.
  double x[2] = {4, 1}, s[2];
  tq_fft_real_1d(2, x, s, orr, oi);
  EXPECT_EQ(orr[0], 5);
  EXPECT_EQ(orr[1], 3);
  EXPECT_EQ(oi[0], 0);
  EXPECT_EQ(oi[1], 0);
  // Length 8: two passes, forward then inverse returns 8 x.
  std::vector<double> r8 = {1, -2, 3, 0.5, 7, 1, 0, 2}, i8 = {0, 1, 0, -1, 2, 0, 3, 1};
  std::vector<double> w1 = r8, w2 = i8, f1(8), f2(8), g1(8), g2(8);
  tq_fft_complex_1d(8, w1.data(), w2.data(), f1.data(), f2.data());
  tq_ifft_complex_1d(8, f1.data(), f2.data(), g1.data(), g2.data());
  for (int j = 0; j < 8; ++j) {
    EXPECT_NEAR(g1[j], 8 * r8[j], 1e-13);
    EXPECT_NEAR(g2[j], 8 * i8[j], 1e-13);
  }
}

TEST_F(FftTransform, OddRealLengthsUseTheirInputAsWorkSpace) {
  for (int n : {3, 5, 15, 45}) {
    std::vector<double> x(n), s(n), orr(n), oi(n);
    for (int j = 0; j < n; ++j) x[j] = j + 1.0;
    const auto keep = x;
    tq_fft_real_1d(n, x.data(), s.data(), orr.data(), oi.data());
    EXPECT_NEAR(orr[0], n * (n + 1) / 2.0, 1e-9) << n;
    if (tq_factor_fft_length(n) == 1) {
      EXPECT_EQ(x, keep) << n;
    } else {
      EXPECT_NE(x, keep) << n;
    }
  }
}

TEST(FftPasses, PlainButterflies) {
  int one = 1;
  double co[4] = {1, 1, 1, 1}, si[4] = {0, 0, 0, 0};
  double outr[5], outi[5];
  {
    double ir[2] = {1, 2}, ii[2] = {0, 0};
    tq_fft_pass2(&one, &one, ir, ii, outr, outi, co, si);
    EXPECT_EQ(outr[0], 3);
    EXPECT_EQ(outr[1], -1);
    EXPECT_EQ(outi[0], 0);
    EXPECT_EQ(outi[1], 0);
  }
  {
    double ir[4] = {1, 0, 0, 0}, ii[4] = {0, 0, 0, 0};
    tq_fft_pass4(&one, &one, ir, ii, outr, outi, co, co, co, si, si, si);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(outr[k], 1);
      EXPECT_EQ(outi[k], 0);
    }
    double jr[4] = {0, 1, 0, 0}, ji[4] = {0, 0, 0, 0};
    tq_fft_pass4(&one, &one, jr, ji, outr, outi, co, co, co, si, si, si);
    const double fr[4] = {1, 0, -1, 0}, fi[4] = {0, 1, 0, -1};
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(outr[k], fr[k]);
      EXPECT_EQ(outi[k], fi[k]);
    }
    tq_ifft_pass4(&one, &one, jr, ji, outr, outi, co, co, co, si, si, si);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(outr[k], fr[k]);
      EXPECT_EQ(outi[k], -fi[k]);
    }
  }
  {
    double ir[3] = {0, 1, 0}, ii[3] = {0, 0, 0};
    tq_fft_pass3(&one, &one, ir, ii, outr, outi, co, co, si, si);
    EXPECT_EQ(outr[0], 1);
    EXPECT_EQ(outr[1], -0.5);
    EXPECT_EQ(outi[1], 0.8660253882408142);
    EXPECT_EQ(outr[2], -0.5);
    EXPECT_EQ(outi[2], -0.8660253882408142);
  }
  {
    double ir[5] = {0, 1, 0, 0, 0}, ii[5] = {0, 0, 0, 0, 0};
    tq_fft_pass5(&one, &one, ir, ii, outr, outi, co, co, co, co, si, si, si, si);
    EXPECT_EQ(outr[1], 0.30901700258255005);
    EXPECT_EQ(outi[1], 0.9510565400123596);
    EXPECT_EQ(outr[2], -0.80901700258255);
    EXPECT_EQ(outi[2], 0.5877852439880371);
    tq_ifft_pass5(&one, &one, ir, ii, outr, outi, co, co, co, co, si, si, si, si);
    EXPECT_EQ(outi[1], -0.9510565400123596);
  }
  {
    int p = 1;
    double ir[1] = {3}, ii[1] = {4};
    tq_fft_passg(&p, &one, ir, ii, outr, outi, co, si);
    EXPECT_EQ(outr[0], 3);
    EXPECT_EQ(outi[0], 4);
  }
}

using FftDeath = EngineFixture;

TEST_F(FftDeath, UnsupportedRadixStops) {
  const std::pair<int, const char*> cases[] = {
      {7, "The radix = 7 has not been supported yet."},
      {14, "The radix = 7 has not been supported yet."},
      {49, "The radix = 49 has not been supported yet."},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          dup2(2, 1);
          tq_get_fft_plan(c.first);
        },
        ::testing::ExitedWithCode(1), c.second);
  }
}

TEST_F(FftDeath, OddRealPlanAndBadLengthStop) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        tq_get_real_fft_plan(3);
      },
      ::testing::ExitedWithCode(1), "N must be even for real FFT");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        tq_get_fft_plan(0);
      },
      ::testing::ExitedWithCode(1), "Invalid FFT length: 0");
}

TEST_F(FftDeath, BadWorkGridStops) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        tq_get_fft_work_grid(TQ_FFT_NWORK, 2, 2, 2);
      },
      ::testing::ExitedWithCode(1), "No work grid 3");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        tq_get_fft_work_grid(TQ_FFT_WORK_RE, 2, 0, 2);
      },
      ::testing::ExitedWithCode(1), "Invalid work grid size: 2 x 0 x 2");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        tq_take_fft_work_grid(-1, 2, 2, 2, "test_map");
      },
      ::testing::ExitedWithCode(1), "tq_take_fft_work_grid\\(\\):\n+No work grid -1");
}
