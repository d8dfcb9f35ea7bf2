// The Newton minimiser of the small dense fits: full Newton steps through the
// singular-value pseudo-inverse of the Hessian, a back-tracking line search
// with quadratic interpolation, and an iteration table that can carry R and
// free R. Also the least-squares reflection terms and a Euclidean norm.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/core.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/newton.hpp"

namespace {

const char* const kName = "tq_newton_minimize():";

tq_rfactor_reporter g_rfactor_reporter = nullptr;

// A non-finite value or gradient from the caller's evaluation would make every
// later comparison meaningless: stop with the point where it happened.
// The model's B values, or data that are intensities read as amplitudes,
// when they are what the fit met, are named after the message.
std::string likely_cause() {
  return tq_model_fading_cause() + tq_refl_intensity_cause();
}

void check_finite(int n, int iter, double f, const double* g) {
  if (!std::isfinite(f))
    tq_fail(kName, "The target value is not finite (%g) at iteration %d.\n%s", f, iter,
            likely_cause().c_str());
  if (!g) return;
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(g[i]))
      tq_fail(kName, "Gradient element %d is not finite (%g) at iteration %d.\n%s", i, g[i], iter,
              likely_cause().c_str());
}

void check_finite_hessian(int n, int iter, double* const* h) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (!std::isfinite(h[i][j]))
        tq_fail(kName, "Hessian element (%d, %d) is not finite (%g) at iteration %d.\n%s", i, j,
                h[i][j], iter, likely_cause().c_str());
}

double value_at(int n, tq_newton_eval_fn evaluate, int iter) {
  double f = 0.0;
  evaluate(n, 0, 0, &f, nullptr, nullptr);
  check_finite(n, iter, f, nullptr);
  return f;
}

// R and free R for a table row, both 0 when not available.
struct rrow {
  double rfree = 0.0, r = 0.0;
  int has_r = 0, has_rfree = 0;
};

rrow current_r() {
  rrow row;
  tq_report_current_rfactors(&row.rfree, &row.r, &row.has_r, &row.has_rfree);
  if (!row.has_r) row.r = 0.0;
  if (!row.has_rfree) row.rfree = 0.0;
  return row;
}

// Cholesky factor of a + mu I (n x n, row-major) into l; false when a pivot is
// not positive, i.e. a + mu I is not positive definite.
bool cholesky_shifted(int n, const std::vector<double>& a, double mu, std::vector<double>& l) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      double sum = a[i * n + j] + (i == j ? mu : 0.0);
      for (int k = 0; k < j; ++k) sum -= l[i * n + k] * l[j * n + k];
      if (i == j) {
        if (!(sum > 0.0)) return false;
        l[i * n + i] = std::sqrt(sum);
      } else {
        l[i * n + j] = sum / l[j * n + j];
      }
    }
  }
  return true;
}

// d = -(L L^T)^-1 g.
void cholesky_direction(int n, const std::vector<double>& l, const double* g, double* d) {
  for (int i = 0; i < n; ++i) {
    double sum = -g[i];
    for (int k = 0; k < i; ++k) sum -= l[i * n + k] * d[k];
    d[i] = sum / l[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double sum = d[i];
    for (int k = i + 1; k < n; ++k) sum -= l[k * n + i] * d[k];
    d[i] = sum / l[i * n + i];
  }
}

// The safe step when the Newton direction of an indefinite Hessian leads
// nowhere: directions from the Hessian shifted by mu I, mu the smallest
// shift (doubling from a thousandth of the Hessian's Frobenius norm) that
// makes it positive definite, then ten times larger after every failed line
// search, and last steepest descent. 1 when none of them lowers the target.
int shifted_newton_step(int n, const std::vector<double>& h, const double* g, double* d, double* x,
                        double* trial, double f0, int maxreduce, tq_newton_eval_fn evaluate,
                        tq_newton_param_fn upload, double* f_end, double* lambda) {
  double norm = 0.0, min_diag = h[0];
  for (int i = 0; i < n; ++i) {
    min_diag = std::min(min_diag, h[i * n + i]);
    for (int j = 0; j < n; ++j) norm += h[i * n + j] * h[i * n + j];
  }
  norm = std::sqrt(norm);
  const double beta = norm > 0.0 ? 1e-3 * norm : 1.0;
  std::vector<double> l(static_cast<std::size_t>(n) * n, 0.0);
  double mu = min_diag > 0.0 ? 0.0 : beta - min_diag;
  int nfactor = 0;
  while (!cholesky_shifted(n, h, mu, l)) {
    mu = std::max(2.0 * mu, beta);
    if (++nfactor > 200) break;
  }
  if (nfactor <= 200) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      cholesky_direction(n, l, g, d);
      if (tq_newton_line_search(n, d, x, trial, f0, maxreduce, evaluate, upload, f_end, lambda) ==
          0)
        return 0;
      mu = std::max(10.0 * mu, beta);
      if (!cholesky_shifted(n, h, mu, l)) break;
    }
  }
  for (int i = 0; i < n; ++i) d[i] = -g[i];
  return tq_newton_line_search(n, d, x, trial, f0, maxreduce, evaluate, upload, f_end, lambda);
}

}  // namespace

void tq_set_rfactor_reporter(tq_rfactor_reporter fn) {
  g_rfactor_reporter = fn;
}

void tq_report_current_rfactors(double* rfree, double* r, int* has_r, int* has_rfree) {
  *has_r = 0;
  *has_rfree = 0;
  if (g_rfactor_reporter) g_rfactor_reporter(rfree, r, has_r, has_rfree);
}

void tq_refresh_minimizer_rfactor() {
  double rfree = 0.0, r = 0.0;
  int has_r = 0, has_rfree = 0;
  tq_report_current_rfactors(&rfree, &r, &has_r, &has_rfree);
}

void tq_newton_direction(int n, double** H, double* g, double* d, double* s, double* vt, double* t,
                         int tlen, double* work, int lwork) {
  int nn = n, tl = tlen, lw = lwork;
  tq_svd_newton_step(&nn, H[0], g, s, vt, d, t, &tl, work, &lw);
  for (int i = 0; i < n; ++i) d[i] = -d[i];
}

double tq_newton_interpolate_step(double a1, double a2, double f0, double f1, double f2) {
  const double den = a2 * (f1 - f0) - a1 * (f2 - f0);
  if (den >= 0.0) return 0.5 * a1;
  double lam = -0.5 * (a1 * a1 * (f2 - f0) - a2 * a2 * (f1 - f0)) / den;
  if (lam < 0.1 * a1) lam = 0.1 * a1;
  if (lam > 0.5 * a1) lam = 0.5 * a1;
  return lam;
}

int tq_newton_line_search(int n, const double* d, double* x, double* trial, double f0,
                          int maxreduce, tq_newton_eval_fn evaluate, tq_newton_param_fn upload,
                          double* f_end, double* lambda) {
  // A zero direction has nowhere to go: the search ends at the current point.
  bool zero = true;
  for (int i = 0; i < n; ++i)
    if (d[i] != 0.0) zero = false;
  if (zero) {
    *f_end = f0;
    *lambda = 0.0;
    return 1;
  }

  double lam = 1.0;
  auto try_step = [&](double step) {
    for (int i = 0; i < n; ++i) trial[i] = x[i] + step * d[i];
    upload(n, trial);
    return value_at(n, evaluate, -1);
  };
  const double f1 = try_step(lam);
  if (f1 < f0) {
    for (int i = 0; i < n; ++i) x[i] = trial[i];
    *f_end = f1;
    *lambda = 1.0;
    return 0;
  }
  double a1 = 1.0, F1 = f1, a2 = 1.0, F2 = f1;
  int j = 0;
  while (F1 >= f0) {
    lam = j == 0 ? 0.5 * lam : tq_newton_interpolate_step(a1, a2, f0, F1, F2);
    const double ft = try_step(lam);
    a2 = a1;
    F2 = F1;
    a1 = lam;
    F1 = ft;
    ++j;
    if (j > maxreduce) {
      *f_end = f0;
      *lambda = lam;
      return 1;
    }
  }
  for (int i = 0; i < n; ++i) x[i] = trial[i];
  *f_end = F1;
  *lambda = lam;
  return 0;
}

void tq_newton_minimize(int n, double* x, double** H, double* trial, double* g, double* d,
                        double* s, double* vt, double* t, int tlen, double* work, int lwork,
                        int maxcyc, int maxreduce, double tol, int nprint,
                        tq_newton_eval_fn evaluate, tq_newton_param_fn upload,
                        tq_newton_param_fn download, int report) {
  download(n, x);
  double f = value_at(n, evaluate, 0);
  double delta = 1.0;
  std::vector<double> hcopy, chol(static_cast<std::size_t>(n) * n, 0.0);

  if (nprint != 0) {
    if (report == 1) {
      const rrow row = current_r();
      if (row.has_rfree) {
        std::printf("  Iter RFree     R        Target         Delta        Lambda\n");
        std::printf(" %5d %5.3f %5.3f %12.7e %12.7e\n", 0, row.rfree, row.r, f, delta);
      } else {
        std::printf("  Iter     R       Target        Delta        Lambda\n");
        std::printf(" %5d %5.3f %12.7e %12.7e\n", 0, row.r, f, delta);
      }
    } else {
      std::printf("  Iter        Target     Delta    Lambda \n");
      std::printf(" %5d  %12.4f  %8.4f\n", 0, f, delta);
    }
  }

  for (int iter = 1; iter <= maxcyc; ++iter) {
    evaluate(n, 1, 1, &f, g, H);
    check_finite(n, iter, f, g);
    check_finite_hessian(n, iter, H);
    // The direction destroys H: keep it for the shifted fallback.
    hcopy.assign(H[0], H[0] + static_cast<std::size_t>(n) * n);
    tq_newton_direction(n, H, g, d, s, vt, t, tlen, work, lwork);
    double slope = 0.0, hnorm = 0.0;
    for (int i = 0; i < n; ++i) {
      slope += g[i] * d[i];
      for (int j = 0; j < n; ++j) hnorm = std::max(hnorm, std::fabs(hcopy[i * n + j]));
    }
    // Indefinite: not positive semi-definite beyond rounding.
    const bool indefinite = !cholesky_shifted(n, hcopy, 1e-12 * hnorm + 1e-300, chol);
    double f_end = f, lambda = 0.0;
    int failed = 1;
    if (!indefinite || slope < 0.0)
      failed =
          tq_newton_line_search(n, d, x, trial, f, maxreduce, evaluate, upload, &f_end, &lambda);
    if (failed && indefinite)
      failed = shifted_newton_step(n, hcopy, g, d, x, trial, f, maxreduce, evaluate, upload, &f_end,
                                   &lambda);
    upload(n, x);
    delta = std::fabs(f_end - f) / (std::fabs(f) + 1e-10);
    if (nprint >= 1 && iter % nprint == 0) {
      if (report == 1) {
        const rrow row = current_r();
        if (row.has_rfree)
          std::printf(" %5d %5.3f %5.3f %12.7e %12.7e %12.7e\n", iter, row.rfree, row.r, f_end,
                      delta, lambda);
        else
          std::printf(" %5d %5.3f %12.7e %12.7e %12.7e\n", iter, row.r, f_end, delta, lambda);
      } else {
        std::printf(" %5d  %12.4f  %8.4f  %8.4f \n", iter, f_end, delta, lambda);
      }
    }
    f = f_end;
    if (delta < tol || failed) break;
  }
  std::fflush(stdout);
}

void tq_calc_lsq_refl_f(double v, double fo, double a, double b, double* f) {
  const double d = fo - std::sqrt(a * a + b * b);
  *f = d * d / v;
}

void tq_calc_lsq_refl_fg(double v, double fo, double a, double b, double* f, double* da,
                         double* db) {
  const double fm = std::sqrt(a * a + b * b);
  const double d = fo - fm;
  *f = d * d / v;
  if (fm == 0.0) {
    *da = *db = 0.0;
    return;
  }
  *da = -2.0 * d * a / (fm * v);
  *db = -2.0 * d * b / (fm * v);
}

void tq_calc_lsq_refl_fgh(double v, double fo, double a, double b, double* f, double* da,
                          double* db, double* daa, double* dbb, double* dab) {
  const double fm = std::sqrt(a * a + b * b);
  const double d = fo - fm;
  *f = d * d / v;
  if (fm == 0.0) {
    *da = *db = *daa = *dbb = *dab = 0.0;
    return;
  }
  const double fm2 = fm * fm, fm3 = fm2 * fm;
  *da = -2.0 * d * a / (fm * v);
  *db = -2.0 * d * b / (fm * v);
  *daa = (2.0 / v) * (a * a / fm2 - d / fm + d * a * a / fm3);
  *dbb = (2.0 / v) * (b * b / fm2 - d / fm + d * b * b / fm3);
  *dab = (2.0 / v) * (a * b / fm2 + d * a * b / fm3);
}

double tq_norm2(int n, const double* x) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i] * x[i];
  return std::sqrt(s);
}
