// The engine's conjugate-gradient minimiser on the test functions of its
// tests and on 100-D Rosenbrock, and its Newton minimiser (singular-value
// step, exact Hessian) on Rosenbrock in 2, 10 and 100 dimensions:
// iterations, evaluations, time and the distance to the minimum, one line
// per problem (Newton lines start with "newton_"), read by bench_cg.py.
//
//   bench_cg [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "scaling/cg_problems.hpp"
#include "scaling/newton.hpp"
#include "scaling/scaling.hpp"

namespace {

// The minimisers' callbacks take no context argument, so the current problem reaches them through
// this pointer; it must be set before a minimiser is called.
const cgprob::problem* g_problem = nullptr;
long g_evals = 0;
long g_evals_to_reach = -1;  // first evaluation within tol_x of the minimum

// Counts the call before computing, so the first evaluation is number 1. The distance test runs
// inside the timed region, but only until the first hit.
void evaluate(int* n, double* x, double* f, double* g) {
  ++g_evals;
  *f = g_problem->fg(*g_problem, x, g);
  if (g_evals_to_reach < 0) {
    double d = 0.0;
    for (int i = 0; i < *n; ++i) d += (x[i] - g_problem->xmin[i]) * (x[i] - g_problem->xmin[i]);
    if (std::sqrt(d) <= g_problem->tol_x) g_evals_to_reach = g_evals;
  }
}

// Hands over the problem's starting point, so each repeat begins from the same x0.
void download(int* n, double* x) {
  for (int i = 0; i < *n; ++i) x[i] = g_problem->x0[i];
}

// Newton: the point lives here; the evaluator reads it.
std::vector<double> g_x;

// The gradient is always computed into a local buffer, since the function returns both, but g is
// written only when want_g is set. The Hessian is filled in only when want_h is set.
void newton_eval(int n, int want_g, int want_h, double* f, double* g, double** h) {
  ++g_evals;
  std::vector<double> gs(n);
  *f = cgprob::rosenbrock(*g_problem, g_x.data(), gs.data());
  if (want_g)
    for (int i = 0; i < n; ++i) g[i] = gs[i];
  if (!want_h) return;
  // The loop below adds to the entries, so they must start at zero.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) h[i][j] = 0.0;
  // Each neighbouring pair (x, y) adds the second derivatives of 100(y - x²)² + (1 - x)². Inner
  // diagonal entries receive two shares: for n = 3 at all ones the diagonal is 802, 1002, 200.
  for (int i = 0; i + 1 < n; ++i) {
    const double x = g_x[i], y = g_x[i + 1];
    h[i][i] += 1200.0 * x * x - 400.0 * y + 2.0;
    h[i][i + 1] += -400.0 * x;
    h[i + 1][i] += -400.0 * x;
    h[i + 1][i + 1] += 200.0;
  }
}
void newton_upload(int n, double* x) {
  for (int i = 0; i < n; ++i) g_x[i] = x[i];
}
void newton_download(int n, double* x) {
  for (int i = 0; i < n; ++i) x[i] = g_x[i];
}

void bench_newton(const cgprob::problem& p, int repeats) {
  g_problem = &p;
  const int n = p.n;
  // The floor of 10000 decides for the sizes used here; 5 * n takes over only above n = 2000.
  const int lwork = std::max(10000, 5 * n);
  std::vector<double> times;
  double dist = 0.0;
  for (int r = 0; r < repeats; ++r) {
    // Sizes the shared point as well as resetting it; otherwise a later repeat would start where
    // the previous one ended.
    g_x = p.x0;
    g_evals = 0;
    std::vector<double> x(n), trial(n), g(n), d(n), s(n), vt(n * n), t(2 * n), work(lwork);
    std::vector<double> hs(n * n);
    std::vector<double*> h(n);
    // Row pointers into one contiguous block: h[i][j] is hs[i * n + j], so hs must not be resized
    // while h is in use.
    for (int i = 0; i < n; ++i) h[i] = &hs[i * n];
    const auto t0 = std::chrono::steady_clock::now();
    tq_newton_minimize(n, x.data(), h.data(), trial.data(), g.data(), d.data(), s.data(), vt.data(),
                       t.data(), 2 * n, work.data(), lwork, 10000, 10, 1e-14, 0, newton_eval,
                       newton_upload, newton_download, 0);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    dist = 0.0;
    for (int i = 0; i < n; ++i) dist += (g_x[i] - p.xmin[i]) * (g_x[i] - p.xmin[i]);
    dist = std::sqrt(dist);
  }
  // With an even number of repeats this takes the upper middle value: index 2 of 4.
  std::sort(times.begin(), times.end());
  std::printf("newton_%s n=%d evaluations=%ld tol_x=%g distance=%.3g median_s=%.6f\n",
              p.name.c_str(), n, g_evals, p.tol_x, dist, times[times.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, raised to 1 so that the median has an element to read.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  for (const cgprob::problem& p : {cgprob::rosen(2), cgprob::rosen(10), cgprob::rosen(100),
                                   cgprob::ill_conditioned(), cgprob::rank_deficient()}) {
    g_problem = &p;
    std::vector<double> times;
    tq_cg_stats st{};
    double dist = 0.0;
    long reach = -1;
    for (int r = 0; r < repeats; ++r) {
      int n = p.n, maxiter = 200000, maxls = 5, print = 0;
      double f = 0.0, tol = 0.0, step0 = 0.05, stepmax = 1.0;
      std::vector<double> x(n), g(n), xt(n), d(n), gold(n), xsave(n);
      g_evals = 0;
      // Without this reset, later repeats would keep the first repeat's count.
      g_evals_to_reach = -1;
      const auto t0 = std::chrono::steady_clock::now();
      tq_cg_minimize(&n, x.data(), &f, g.data(), xt.data(), d.data(), gold.data(), xsave.data(),
                     &maxiter, &tol, &step0, &stepmax, &maxls, &print, evaluate, download, &st);
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      dist = 0.0;
      for (int i = 0; i < n; ++i) dist += (x[i] - p.xmin[i]) * (x[i] - p.xmin[i]);
      dist = std::sqrt(dist);
      reach = g_evals_to_reach;
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "%s n=%d iterations=%d evaluations=%ld evaluations_to_tol=%ld tol_x=%g "
        "distance=%.3g median_s=%.6f\n",
        p.name.c_str(), p.n, st.iterations, st.evaluations, reach, p.tol_x, dist,
        times[times.size() / 2]);
  }
  // Only Rosenbrock problems fit here, because newton_eval has that function and its Hessian built
  // in.
  for (const cgprob::problem& p : {cgprob::rosen(2), cgprob::rosen(10), cgprob::rosen(100)})
    bench_newton(p, repeats);
  return 0;
}
