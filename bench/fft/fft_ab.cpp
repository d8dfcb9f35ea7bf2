// The engine's transforms alone, for comparing two builds of the engine on
// one machine (bench/fft/compare_builds.sh): 3-D complex and real transforms
// of map-sized grids, the half-spectrum inverse the map synthesis uses, and
// batches of 1-D complex and real transforms. Prints one line per case with
// the median time in ms over REPS runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/core.hpp"
#include "crystal/fft.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double median_ms(int reps, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void grid_cases(int reps, int n1, int n2, int n3, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const long total = static_cast<long>(n1) * n2 * n3;
  double*** ir = tq_new_3d_double_array(n1, n2, n3, "b_ir");
  double*** ii = tq_new_3d_double_array(n1, n2, n3, "b_ii");
  double*** orr = tq_new_3d_double_array(n1, n2, n3, "b_or");
  double*** oi = tq_new_3d_double_array(n1, n2, n3, "b_oi");
  std::vector<double> xr(total), xi(total);
  for (long t = 0; t < total; ++t) {
    xr[t] = u(rng);
    xi[t] = u(rng);
  }
  auto load = [&] {
    std::copy(xr.begin(), xr.end(), ir[0][0]);
    std::copy(xi.begin(), xi.end(), ii[0][0]);
  };
  auto complex3 = [&] {
    load();
    tq_fft_complex_3d(n1, n2, n3, ir, ii, orr, oi);
  };
  auto real3 = [&] {
    load();
    tq_fft_real_3d(n1, n2, n3, ir, orr, oi);
  };
  // The map synthesis' inverse of a half spectrum: outer axes in place on
  // n3/2 + 1 columns, then the Hermitian rows into real values.
  const int half = n3 / 2 + 1;
  std::vector<const double*> rre(static_cast<size_t>(n1) * n2), rim(rre.size());
  std::vector<double*> rout(rre.size());
  for (int a = 0; a < n1; ++a)
    for (int b = 0; b < n2; ++b) {
      rre[static_cast<size_t>(a) * n2 + b] = ir[a][b];
      rim[static_cast<size_t>(a) * n2 + b] = ii[a][b];
      rout[static_cast<size_t>(a) * n2 + b] = orr[a][b];
    }
  auto hermitian = [&] {
    load();
    tq_ifft_complex_3d_outer(n1, n2, half, ir, ii);
    tq_ifft_hermitian_rows(n3, n1 * n2, rre.data(), rim.data(), rout.data());
  };
  complex3();
  std::printf("%-12s %4dx%4dx%4d %10.2f\n", "complex3d", n1, n2, n3, median_ms(reps, complex3));
  real3();
  std::printf("%-12s %4dx%4dx%4d %10.2f\n", "real3d", n1, n2, n3, median_ms(reps, real3));
  hermitian();
  std::printf("%-12s %4dx%4dx%4d %10.2f\n", "hermitian", n1, n2, n3, median_ms(reps, hermitian));
  tq_free_3d_double_array(ir);
  tq_free_3d_double_array(ii);
  tq_free_3d_double_array(orr);
  tq_free_3d_double_array(oi);
}

// count transforms of length n, complex then real, one after the other.
void line_cases(int reps, int n, int count, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> xr(n), xi(n), a(n), b(n), c(n), d(n), s(n);
  for (int j = 0; j < n; ++j) {
    xr[j] = u(rng);
    xi[j] = u(rng);
  }
  auto complex1 = [&] {
    for (int k = 0; k < count; ++k) {
      std::copy(xr.begin(), xr.end(), a.begin());
      std::copy(xi.begin(), xi.end(), b.begin());
      tq_fft_complex_1d(n, a.data(), b.data(), c.data(), d.data());
    }
  };
  auto real1 = [&] {
    for (int k = 0; k < count; ++k) tq_fft_real_1d(n, xr.data(), s.data(), c.data(), d.data());
  };
  complex1();
  std::printf("%-12s %4d x%7d %8.2f\n", "complex1d", n, count, median_ms(reps, complex1));
  real1();
  std::printf("%-12s %4d x%7d %8.2f\n", "real1d", n, count, median_ms(reps, real1));
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = std::max(1, argc > 1 ? std::atoi(argv[1]) : 7);
  tq_new_tolvek();
  std::mt19937 rng(1);
  const int sizes[][3] = {{64, 90, 72}, {96, 96, 96}, {144, 128, 120}, {200, 200, 200}};
  for (const auto& s : sizes) grid_cases(reps, s[0], s[1], s[2], rng);
  line_cases(reps, 16, 100000, rng);
  line_cases(reps, 120, 20000, rng);
  line_cases(reps, 1000, 2000, rng);
  tq_delete_tolvek();
  return 0;
}
