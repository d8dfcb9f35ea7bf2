// 3-D complex and real transforms of map-sized grids: the engine's FFT
// against FFTW (FFTW_ESTIMATE and FFTW_MEASURE plans), same data, same
// machine, one run. Prints medians and the ratios engine / FFTW.
//
// FFTW is a benchmark peer only; nothing of the engine links it.
#include <fftw3.h>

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
double median_seconds(int reps, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Size {
  int n1, n2, n3;  // [z][y][x], x fastest
};

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 7;
  if (reps < 1) reps = 1;
  std::vector<Size> sizes = {{64, 90, 72}, {96, 96, 96}, {144, 128, 120}, {200, 200, 200}};
  tq_new_tolvek();
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::printf("%-14s %-7s %10s %10s %10s %8s %8s\n", "grid(z,y,x)", "kind", "engine_ms", "estim_ms",
              "measure_ms", "eng/est", "eng/meas");
  for (const Size& s : sizes) {
    const long total = static_cast<long>(s.n1) * s.n2 * s.n3;
    double*** ir = tq_new_3d_double_array(s.n1, s.n2, s.n3, "b_ir");
    double*** ii = tq_new_3d_double_array(s.n1, s.n2, s.n3, "b_ii");
    double*** orr = tq_new_3d_double_array(s.n1, s.n2, s.n3, "b_or");
    double*** oi = tq_new_3d_double_array(s.n1, s.n2, s.n3, "b_oi");
    std::vector<double> xr(total), xi(total);
    for (long t = 0; t < total; ++t) {
      xr[t] = u(rng);
      xi[t] = u(rng);
    }
    // Complex: the engine overwrites its input, so each run reloads it;
    // FFTW runs get the same copy so the comparison is like for like.
    auto engine_c = [&] {
      std::copy(xr.begin(), xr.end(), ir[0][0]);
      std::copy(xi.begin(), xi.end(), ii[0][0]);
      tq_fft_complex_3d(s.n1, s.n2, s.n3, ir, ii, orr, oi);
    };
    engine_c();
    const double te = median_seconds(reps, engine_c);

    fftw_complex* fin = fftw_alloc_complex(total);
    fftw_complex* fout = fftw_alloc_complex(total);
    double tw[2];
    for (int k = 0; k < 2; ++k) {
      const unsigned flag = k == 0 ? FFTW_ESTIMATE : FFTW_MEASURE;
      fftw_plan p = fftw_plan_dft_3d(s.n1, s.n2, s.n3, fin, fout, FFTW_BACKWARD, flag);
      auto run = [&] {
        for (long t = 0; t < total; ++t) {
          fin[t][0] = xr[t];
          fin[t][1] = xi[t];
        }
        fftw_execute(p);
      };
      run();
      tw[k] = median_seconds(reps, run);
      fftw_destroy_plan(p);
    }
    std::printf("%4dx%4dx%4d %-7s %10.2f %10.2f %10.2f %8.2f %8.2f\n", s.n1, s.n2, s.n3, "complex",
                te * 1e3, tw[0] * 1e3, tw[1] * 1e3, te / tw[0], te / tw[1]);

    // Real input (density to structure factors); FFTW gives the half
    // spectrum, the engine all terms.
    auto engine_r = [&] {
      std::copy(xr.begin(), xr.end(), ir[0][0]);
      tq_fft_real_3d(s.n1, s.n2, s.n3, ir, orr, oi);
    };
    engine_r();
    const double ter = median_seconds(reps, engine_r);
    double* rin = fftw_alloc_real(total);
    for (int k = 0; k < 2; ++k) {
      const unsigned flag = k == 0 ? FFTW_ESTIMATE : FFTW_MEASURE;
      fftw_plan p = fftw_plan_dft_r2c_3d(s.n1, s.n2, s.n3, rin, fout, flag);
      auto run = [&] {
        std::copy(xr.begin(), xr.end(), rin);
        fftw_execute(p);
      };
      run();
      tw[k] = median_seconds(reps, run);
      fftw_destroy_plan(p);
    }
    std::printf("%4dx%4dx%4d %-7s %10.2f %10.2f %10.2f %8.2f %8.2f\n", s.n1, s.n2, s.n3, "real",
                ter * 1e3, tw[0] * 1e3, tw[1] * 1e3, ter / tw[0], ter / tw[1]);
    fftw_free(rin);
    fftw_free(fin);
    fftw_free(fout);
    tq_free_3d_double_array(ir);
    tq_free_3d_double_array(ii);
    tq_free_3d_double_array(orr);
    tq_free_3d_double_array(oi);
  }
  tq_delete_tolvek();
  return 0;
}
