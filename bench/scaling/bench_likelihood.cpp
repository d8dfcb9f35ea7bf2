// Timing of the likelihood code: one million kernel evaluations with
// derivatives (acentric and centric, value-gradient-Hessian), and the binned
// and continuous estimations on a synthetic data set of N reflections
// (tests/engine/scaling/ml_test_util.hpp), or on the synthetic 1cbs set.
//
//   bench_likelihood [N] [synth_1cbs.txt]
// prints "name key=value ..." lines read by bench_likelihood.py.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "assembly/assembly.hpp"
#include "scaling/ml_test_util.hpp"
#include "scaling/scaling.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void kernels() {
  const int n = 1000000;
  double sum = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const double fo = 20.0 + (i % 997) * 0.1, a = 15.0 + (i % 89) * 0.2, b = -3.0 + (i % 13);
    double f, da, db, daa, dbb, dab, fom;
    tq_calc_ml_refl_fgh(i % 7 == 3, 0, 150.0 + (i % 31), fo, a, b, 0, 0, 0, 0, &f, &da, &db, &daa,
                        &dbb, &dab, &fom);
    sum += f + da + daa;
  }
  std::printf("kernels n=%d seconds=%.4f checksum=%.6g\n", n, seconds_since(t0), sum);
}

void estimate(const char* name, int method, int minimizer) {
  tq_set_tqml_method(method);
  tq_set_tqml_minimizer(minimizer);
  tq_set_tqml_nbin(20);
  const auto t0 = std::chrono::steady_clock::now();
  tq_calc_ml_param();
  std::printf("%s seconds=%.4f\n", name, seconds_since(t0));
}

}  // namespace

int main(int argc, char** argv) {
  const int nrefl = argc > 1 ? std::atoi(argv[1]) : 100000;
  tq_renew_tolvek();
  tq_set_verbsys_debug(0);
  kernels();
  for (int method : {1, 2}) {
    for (int minimizer : {1, 2}) {
      tq_renew_tolvek();
      tq_set_verbsys_debug(0);
      std::string label;
      if (argc > 2) {
        mltest::load_synth(argv[2], method == 1);
        label = "synth1cbs";
      } else {
        mltest::data_options o;
        o.n = nrefl;
        mltest::make_data(o);
        label = "random" + std::to_string(nrefl);
      }
      label += method == 1 ? "_bins" : "_functions";
      label += minimizer == 1 ? "_cg" : "_newton";
      estimate(label.c_str(), method, minimizer);
    }
  }
  tq_shutdown_tolvek();
  return 0;
}
