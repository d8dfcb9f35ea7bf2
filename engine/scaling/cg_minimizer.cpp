// Conjugate-gradient minimiser: Polak-Ribiere directions, a restart every
// n + 1 iterations, and a line search that brackets a minimum by doubling
// the step and then refines it by cubic interpolation. The caller supplies
// a download callback (current parameters into x) and an evaluate callback
// (x into the caller's records; value and gradient back).
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"

extern "C" {
// BLAS level 1; no character arguments, so no hidden lengths.
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
}

namespace {

// Tolerances kept at the single-precision values the fits were tuned with.
constexpr double kTinyNorm = static_cast<double>(1e-10f);   // 1.000000013351432e-10
constexpr double kMinStep = static_cast<double>(0.001f);    // 0.0010000000474974513
constexpr double kTinyValue = static_cast<double>(1e-12f);  // 9.999999960041972e-13
constexpr double kNarrowBracket = 1e-8;
constexpr double kSameEnd = 5e-9;
constexpr double kSlopeRatio = 0.05;

const char* const kWho = "tq_cg_minimize():";

double dot(int n, const double* a, const double* b) {
  const int one = 1;
  return ddot_(&n, a, &one, b, &one);
}

// Evaluates at p and turns the gradient into its negation. A value or
// gradient that is not a finite number would poison every later step, so
// it ends the run here, naming the evaluation that produced it.
void evaluate_at(tq_cg_evaluate_fn evaluate, int* n, double* p, double* f, double* g, long* count) {
  evaluate(n, p, f, g);
  ++*count;
  if (!std::isfinite(*f))
    tq_fail(kWho, "The function value of evaluation %ld is not a finite number: %g\n", *count, *f);
  for (int k = 0; k < *n; ++k) {
    if (!std::isfinite(g[k]))
      tq_fail(kWho, "Gradient element %d of evaluation %ld is not a finite number: %g\n", k + 1,
              *count, g[k]);
    g[k] = -g[k];
  }
}

}  // namespace

void tq_cg_converged(int* done, int* n, int* maxiter, int* iter, int* print, double* fold,
                     double* fnew, double* x, double* xsave, double* /*spare*/, double* tol) {
  if (*iter == *maxiter) {
    *done = 1;
  } else {
    const double rel = std::fabs(*fold - *fnew) / (std::fabs(*fold) + kTinyValue);
    *done = (*tol >= rel || *fold < *fnew) ? 1 : 0;
  }
  if (*print == 1) tq_refresh_minimizer_rfactor();
  for (int k = 0; k < *n; ++k) xsave[k] = x[k];
}

void tq_cg_minimize(int* n, double* x, double* f, double* g, double* xt, double* d, double* gold,
                    double* xsave, int* maxiter, double* tol, double* step0, double* stepmax,
                    int* maxls, int* print, tq_cg_evaluate_fn evaluate, tq_cg_download_fn download,
                    tq_cg_stats* stats) {
  long nevals = 0;
  // At least one iteration: a limit below 1 stops after the first.
  const int iter_limit = *maxiter < 1 ? 1 : *maxiter;

  download(n, x);
  for (int k = 0; k < *n; ++k) xsave[k] = x[k];
  evaluate_at(evaluate, n, x, f, g, &nevals);
  double gg = dot(*n, g, g);
  if (*print == 1) tq_refresh_minimizer_rfactor();

  double fprev = *f;
  double step = *step0;
  const double rnorm = std::sqrt(gg);
  const double first = rnorm < kTinyNorm ? *step0 : *step0 / rnorm;
  for (int k = 0; k < *n; ++k) {
    xt[k] = x[k] + first * g[k];
    d[k] = 0.0;
    x[k] = xt[k];
  }
  double beta = 0.0;
  double mlast = 0.0;
  int iter = 0;

  for (;;) {
    ++iter;
    const int nn = *n;
    for (int k = 0; k < nn; ++k) {
      gold[k] = g[k];
      d[k] = beta * d[k] + g[k];
    }
    const double dn = std::sqrt(dot(nn, d, d));
    const double s0 = -dot(nn, g, d);

    if (std::fabs(step) < kMinStep) step = kMinStep;
    double t = *f;
    double u = *stepmax;
    if (dn < kTinyNorm) {
      step = std::fabs(step);
    } else {
      step = std::fabs(step / dn);
      u = *stepmax / dn;
    }

    if (dn == 0.0) {
      // No direction to search: the line search ends where it starts, and f
      // and the gradient already belong to x (the gradient is zero, so the
      // first move left x at the starting point).
      for (int k = 0; k < nn; ++k) xt[k] = x[k];
    } else {
      double v = std::fmin(u, step);
      int j = 0;
      double a = 0.0, fa = t, sa = s0;
      double b = 0.0, fb = 0.0, sb = 0.0;
      // The point xt holds: its position along d, so that a line search that
      // ends elsewhere can be brought back to an evaluated point.
      double at = 0.0;
      // The lowest point evaluated along d so far.
      double best_at = 0.0, best_f = 0.0;
      bool any = false;
      auto note = [&](double pos) {
        at = pos;
        if (!any || *f < best_f) {
          any = true;
          best_at = pos;
          best_f = *f;
        }
      };
      for (;;) {
        for (int k = 0; k < *n; ++k) xt[k] = x[k] + v * d[k];
        evaluate_at(evaluate, n, xt, f, g, &nevals);
        note(v);
        const double w = -dot(*n, g, d);
        const double o = *f;
        if (w < 0.0 && t > o) {
          a = v;
          fa = t = o;
          sa = w;
          v *= 2.0;
          if (v >= u) {
            b = u;
            fb = o;
            sb = w;
            break;
          }
          ++j;
        } else {
          b = v;
          fb = o;
          sb = w;
          break;
        }
      }

      if (std::fabs(b - a) >= kNarrowBracket) {
        for (;;) {
          const double z = 3.0 * (fa - fb) / (b - a) + sa + sb;
          const double q = std::sqrt(std::fmax(0.0, z * z - sa * sb));
          const double den = 2.0 * q - sa + sb;
          double m = den != 0.0 ? b - (sb + q - z) / den * (b - a) : NAN;
          if (!std::isfinite(m)) {
            // The cubic gives no point (flat ends with zero slopes): end the
            // line search at the lower end, the lowest point known along d.
            if (at != a) {
              for (int k = 0; k < *n; ++k) xt[k] = x[k] + a * d[k];
              evaluate_at(evaluate, n, xt, f, g, &nevals);
              note(a);
            }
            break;
          }
          m = std::fmin(u, m);
          if (m < a || m > b) m = a + 0.5 * std::fabs(b - a);
          mlast = m;
          for (int k = 0; k < *n; ++k) xt[k] = x[k] + m * d[k];
          evaluate_at(evaluate, n, xt, f, g, &nevals);
          note(m);
          const double r = *f;
          const double s = -dot(*n, g, d);
          if (std::fabs(m - a) <= kSameEnd || std::fabs(m - b) <= kSameEnd || j > *maxls) break;
          bool new_upper;
          if (r <= fb && r <= fa) {
            if (std::fabs(s) <= std::fabs(kSlopeRatio * sb)) break;
            ++j;
            new_upper = s > 0.0;
          } else {
            ++j;
            new_upper = s >= 0.0;
          }
          if (new_upper) {
            b = m;
            fb = r;
            sb = s;
            if (std::fabs(m - a) < kNarrowBracket) break;
          } else {
            a = m;
            fa = r;
            sa = s;
            if (std::fabs(b - m) < kNarrowBracket) break;
          }
        }
      }
      // A line search whose last trial is higher than an earlier one ends at
      // the lowest point it evaluated (evaluated again, so that f, the
      // gradient and the caller's records belong to it).
      if (any && *f > best_f) {
        for (int k = 0; k < *n; ++k) xt[k] = x[k] + best_at * d[k];
        evaluate_at(evaluate, n, xt, f, g, &nevals);
      }
    }

    const double ggnew = dot(*n, g, g);
    for (int k = 0; k < *n; ++k) x[k] = xt[k];

    double num = 0.0;
    for (int k = 0; k < *n; ++k) num += (g[k] - gold[k]) * g[k];
    beta = gg < kTinyNorm ? num : num / gg;
    gg = ggnew;

    const double rel = std::fabs(fprev - *f) / (std::fabs(fprev) + kTinyValue);
    const bool rose = fprev < *f;
    const bool done = rose || *tol >= rel || iter == iter_limit;
    if (rose) {
      // The value rose over the iteration: the run ends, at the point the
      // iteration started from (kept in xsave, with the value fprev) rather
      // than at the higher one.
      for (int k = 0; k < *n; ++k) x[k] = xsave[k];
      evaluate_at(evaluate, n, x, f, g, &nevals);
    }
    // The R record is refreshed for readers after the run (the next route's
    // rows, the host): nothing reads it between iterations, so only the
    // last iteration's refresh is made. The one at the start stays, as it
    // may be the one that makes the work/free split.
    if (*print == 1 && done) tq_refresh_minimizer_rfactor();
    for (int k = 0; k < *n; ++k) xsave[k] = x[k];

    if (std::fabs(fprev - *f) <= kNarrowBracket) {
      beta = 0.0;
      step = *step0;
    } else {
      step = dn * mlast;
    }

    if (iter % (*n + 1) == 0) {
      evaluate_at(evaluate, n, x, f, g, &nevals);
      step = *step0;
      beta = 0.0;
    }

    if (done) {
      std::fflush(stdout);
      if (stats) {
        stats->iterations = iter;
        stats->evaluations = nevals;
      }
      return;
    }
    fprev = *f;
  }
}
