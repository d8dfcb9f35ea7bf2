// Conjugate-gradient minimiser: Polak-Ribiere directions, a restart every
// n + 1 iterations, and a line search that brackets a minimum by doubling
// the step and then refines it by cubic interpolation. The caller supplies
// a download callback (current parameters into x) and an evaluate callback
// (x into the caller's records; value and gradient back).
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "reflections/reflections.hpp"
#include "scaling/lapack.hpp"
#include "scaling/scaling.hpp"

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

// One run of the minimiser: the caller's vectors and callback, and the
// evaluations made.
struct cg_run {
  int* n;
  double* x;  // the iteration's start
  double* f;
  double* g;   // the negated gradient at the last evaluated point
  double* xt;  // the point last evaluated along d
  double* d;   // the search direction
  tq_cg_evaluate_fn evaluate;
  long nevals = 0;

  void evaluate_point(double* p) { evaluate_at(evaluate, n, p, f, g, &nevals); }
  // Evaluates x + pos d (into xt).
  void evaluate_along(double pos) {
    for (int k = 0; k < *n; ++k) xt[k] = x[k] + pos * d[k];
    evaluate_point(xt);
  }
  // The slope along d at the last evaluated point.
  double slope() const { return -dot(*n, g, d); }
};

// A line search along d from x: the bracket [a, b] with the values and
// slopes at its ends, the trials counted against the limit, the point xt
// holds and the lowest point evaluated.
struct line_search {
  cg_run& r;
  double u;  // the largest step along d
  int maxls;
  int j = 0;
  double a = 0.0, fa, sa;
  double b = 0.0, fb = 0.0, sb = 0.0;
  // The point xt holds: its position along d, so that a line search that
  // ends elsewhere can be brought back to an evaluated point.
  double at = 0.0;
  // The lowest point evaluated along d so far.
  double best_at = 0.0, best_f = 0.0;
  bool any = false;

  line_search(cg_run& run, double largest, int limit, double f0, double s0)
      : r(run), u(largest), maxls(limit), fa(f0), sa(s0) {}

  void trial(double pos) {
    r.evaluate_along(pos);
    at = pos;
    if (!any || *r.f < best_f) {
      any = true;
      best_at = pos;
      best_f = *r.f;
    }
  }

  // Doubles the step v from the start (value t) while the value falls and
  // the slope stays negative, up to u: [a, b] then holds a minimum.
  void bracket(double v, double t) {
    for (;;) {
      trial(v);
      const double w = r.slope();
      const double o = *r.f;
      if (w < 0.0 && t > o) {
        a = v;
        fa = t = o;
        sa = w;
        v *= 2.0;
        if (v >= u) {
          b = u;
          fb = o;
          sb = w;
          return;
        }
        ++j;
      } else {
        b = v;
        fb = o;
        sb = w;
        return;
      }
    }
  }

  // The minimum of the cubic through the bracket's ends (values and
  // slopes); not finite when the cubic gives none.
  double cubic_minimum() const {
    const double z = 3.0 * (fa - fb) / (b - a) + sa + sb;
    const double q = std::sqrt(std::fmax(0.0, z * z - sa * sb));
    const double den = 2.0 * q - sa + sb;
    return den != 0.0 ? b - (sb + q - z) / den * (b - a) : NAN;
  }

  // One step of the cubic refinement: the trial at the cubic's minimum
  // (kept in *mlast) narrows the bracket; false when the search is over.
  bool refine_once(double* mlast) {
    double m = cubic_minimum();
    if (!std::isfinite(m)) {
      // The cubic gives no point (flat ends with zero slopes): end the line
      // search at the lower end, the lowest point known along d.
      if (at != a) trial(a);
      return false;
    }
    m = std::fmin(u, m);
    if (m < a || m > b) m = a + 0.5 * std::fabs(b - a);
    *mlast = m;
    trial(m);
    const double fm = *r.f;
    const double s = r.slope();
    if (std::fabs(m - a) <= kSameEnd || std::fabs(m - b) <= kSameEnd || j > maxls) return false;
    bool to_upper;  // the trial becomes the bracket's upper end
    if (fm <= fb && fm <= fa) {
      if (std::fabs(s) <= std::fabs(kSlopeRatio * sb)) return false;
      ++j;
      to_upper = s > 0.0;
    } else {
      ++j;
      to_upper = s >= 0.0;
    }
    if (to_upper) {
      b = m;
      fb = fm;
      sb = s;
      return std::fabs(m - a) >= kNarrowBracket;
    }
    a = m;
    fa = fm;
    sa = s;
    return std::fabs(b - m) >= kNarrowBracket;
  }
};

// The line search along d (length dn, slope s0 at x, where the value is
// *f): xt, f and g end at the point it settles on. `step` is the trial step
// before it is made relative to d; mlast keeps the last cubic minimum.
void search_line(cg_run& r, double dn, double s0, double step, double stepmax, int maxls,
                 double* mlast) {
  if (dn == 0.0) {
    // No direction to search: the line search ends where it starts, and f
    // and the gradient already belong to x (the gradient is zero, so the
    // first move left x at the starting point).
    for (int k = 0; k < *r.n; ++k) r.xt[k] = r.x[k];
    return;
  }
  double u = stepmax;
  if (dn < kTinyNorm) {
    step = std::fabs(step);
  } else {
    step = std::fabs(step / dn);
    u = stepmax / dn;
  }
  const double t = *r.f;
  line_search ls(r, u, maxls, t, s0);
  ls.bracket(std::fmin(u, step), t);
  if (std::fabs(ls.b - ls.a) >= kNarrowBracket)
    while (ls.refine_once(mlast)) {
    }
  // A line search whose last trial is higher than an earlier one ends at
  // the lowest point it evaluated (evaluated again, so that f, the gradient
  // and the caller's records belong to it).
  if (ls.any && *r.f > ls.best_f) r.evaluate_along(ls.best_at);
}

// The first point: the caller's parameters, evaluated, and a step along the
// gradient (step0 over its length); returns g.g at the parameters.
double first_move(cg_run& r, double* xsave, double step0, int print, tq_cg_download_fn download) {
  download(r.n, r.x);
  for (int k = 0; k < *r.n; ++k) xsave[k] = r.x[k];
  r.evaluate_point(r.x);
  const double gg = dot(*r.n, r.g, r.g);
  if (print == 1) tq_refresh_minimizer_rfactor();
  const double rnorm = std::sqrt(gg);
  const double first = rnorm < kTinyNorm ? step0 : step0 / rnorm;
  for (int k = 0; k < *r.n; ++k) {
    r.xt[k] = r.x[k] + first * r.g[k];
    r.d[k] = 0.0;
    r.x[k] = r.xt[k];
  }
  return gg;
}

// The iteration's direction: d = beta d + g (g_start keeps g); returns |d|.
double next_direction(cg_run& r, double beta, double* g_start) {
  const int nn = *r.n;
  for (int k = 0; k < nn; ++k) {
    g_start[k] = r.g[k];
    r.d[k] = beta * r.d[k] + r.g[k];
  }
  return std::sqrt(dot(nn, r.d, r.d));
}

// Polak-Ribiere: beta of the next direction from the gradients at the
// iteration's start and end (gg: g.g at its start).
double polak_ribiere(const cg_run& r, const double* g_start, double gg) {
  double num = 0.0;
  for (int k = 0; k < *r.n; ++k) num += (r.g[k] - g_start[k]) * r.g[k];
  return gg < kTinyNorm ? num : num / gg;
}

}  // namespace

void tq_cg_converged(int* done, int* n, int* maxiter, int* iter, int* print, double* f_start,
                     double* f_end, double* x, double* xsave, double* /*spare*/, double* tol) {
  if (*iter == *maxiter) {
    *done = 1;
  } else {
    const double rel = std::fabs(*f_start - *f_end) / (std::fabs(*f_start) + kTinyValue);
    *done = (*tol >= rel || *f_start < *f_end) ? 1 : 0;
  }
  if (*print == 1) tq_refresh_minimizer_rfactor();
  for (int k = 0; k < *n; ++k) xsave[k] = x[k];
}

void tq_cg_minimize(int* n, double* x, double* f, double* g, double* xt, double* d, double* g_start,
                    double* xsave, int* maxiter, double* tol, double* step0, double* stepmax,
                    int* maxls, int* print, tq_cg_evaluate_fn evaluate, tq_cg_download_fn download,
                    tq_cg_stats* stats) {
  cg_run r{n, x, f, g, xt, d, evaluate};
  // At least one iteration: a limit below 1 stops after the first.
  const int iter_limit = *maxiter < 1 ? 1 : *maxiter;
  double gg = first_move(r, xsave, *step0, *print, download);
  double f_start = *f;  // the value where the iteration starts
  double step = *step0;
  double beta = 0.0;
  double mlast = 0.0;
  for (int iter = 1;; ++iter) {
    const double dn = next_direction(r, beta, g_start);
    const double s0 = -dot(*n, g, d);
    if (std::fabs(step) < kMinStep) step = kMinStep;
    search_line(r, dn, s0, step, *stepmax, *maxls, &mlast);

    const double gg_end = dot(*n, g, g);
    for (int k = 0; k < *n; ++k) x[k] = xt[k];
    beta = polak_ribiere(r, g_start, gg);
    gg = gg_end;

    const double rel = std::fabs(f_start - *f) / (std::fabs(f_start) + kTinyValue);
    const bool rose = f_start < *f;
    const bool done = rose || *tol >= rel || iter == iter_limit;
    if (rose) {
      // The value rose over the iteration: the run ends, at the point the
      // iteration started from (kept in xsave, with the value f_start)
      // rather than at the higher one.
      for (int k = 0; k < *n; ++k) x[k] = xsave[k];
      r.evaluate_point(x);
    }
    // The R record is refreshed for readers after the run (the next route's
    // rows, the host): nothing reads it between iterations, so only the
    // last iteration's refresh is made. The one at the start stays, as it
    // may be the one that makes the work/free split.
    if (*print == 1 && done) tq_refresh_minimizer_rfactor();
    for (int k = 0; k < *n; ++k) xsave[k] = x[k];

    if (std::fabs(f_start - *f) <= kNarrowBracket) {
      beta = 0.0;
      step = *step0;
    } else {
      step = dn * mlast;
    }
    // A restart every n + 1 iterations.
    if (iter % (*n + 1) == 0) {
      r.evaluate_point(x);
      step = *step0;
      beta = 0.0;
    }
    if (done) {
      std::fflush(stdout);
      if (stats) {
        stats->iterations = iter;
        stats->evaluations = r.nevals;
      }
      return;
    }
    f_start = *f;
  }
}
