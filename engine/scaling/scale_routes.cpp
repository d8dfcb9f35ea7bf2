// The two routes of the scale fit (scale_routes.hpp): CG and Newton over the
// current parameter vector, each in units that give the target about the
// same curvature in every direction, and the eigen decomposition of the
// Hessian in units that the CG route's map and the fit's optimum both take.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/core.hpp"
#include "scaling/lapack.hpp"
#include "scaling/scale_internal.hpp"
#include "scaling/scale_routes.hpp"
#include "scaling/scaling.hpp"

namespace {

// The last evaluation of a route and the parameters it was made at. The
// target is a function of the record's parameters alone while a route runs,
// and the units' evaluation at the start is also the minimiser's first
// (Newton asks for the value, then value, gradient and Hessian, at the
// start): a call at the same parameters takes the stored figures.
struct eval_memo {
  std::vector<double> x, g, h;
  double f = 0.0;
  bool has_g = false, has_h = false, valid = false;
};

// What a route's callbacks work with, held by the route and captured by them.
// unit: parameter i is moved as x_i / unit_i, so that the target's curvature
// is about 1 along every axis (the scale parameters differ in size by orders
// of magnitude: k about 1, a B about 50 with a derivative a hundred times
// smaller). map, inverse: the CG route's M and its inverse (see below).
struct scale_route {
  const double* unit = nullptr;
  const double* map = nullptr;
  const double* inverse = nullptr;
  eval_memo* memo = nullptr;
};

void memo_fgh(eval_memo* memo, int n, int want_g, int want_h, double* f, double* g, double** h) {
  if (!memo || n <= 0) {
    tq_calc_tqscale_fgh(n, want_g, want_h, f, g, h);
    return;
  }
  eval_memo& m = *memo;
  std::vector<double> x(static_cast<std::size_t>(n));
  tq_download_tqscale_parm(n, x.data());
  if (m.valid && m.x.size() == x.size() &&
      std::memcmp(m.x.data(), x.data(), sizeof(double) * x.size()) == 0 && (m.has_g || !want_g) &&
      (m.has_h || !want_h)) {
    *f = m.f;
    if (want_g)
      for (int i = 0; i < n; ++i) g[i] = m.g[i];
    if (want_h)
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) h[i][j] = m.h[static_cast<std::size_t>(i) * n + j];
    return;
  }
  tq_calc_tqscale_fgh(n, want_g, want_h, f, g, h);
  m.x = x;
  m.f = *f;
  m.has_g = want_g != 0;
  m.has_h = want_h != 0;
  m.valid = true;
  if (want_g) m.g.assign(g, g + n);
  if (want_h) {
    m.h.resize(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) m.h[static_cast<std::size_t>(i) * n + j] = h[i][j];
  }
}

// The CG route moves y with x = M y (M n x n, column-major, and its inverse),
// M = D V L^-1/2 from the eigenvectors V and values L of the Hessian in
// those units (D the units): the target's curvature is about 1 in every
// direction, not only along every axis. Units alone leave the correlated
// terms (k with B, k1 with B1, ks with Bs) in a valley whose condition can
// reach thousands (iso + Babinet + solvent), and the minimiser drops to
// steepest descent whenever f changes by less than 1e-8 in an iteration,
// as the normalised target does near its minimum: it then creeps along the
// valley and ends on the iteration limit short of the minimum.
void scaled_cg_eval(const scale_route& r, int* n, double* y, double* f, double* g) {
  const int m = *n;
  tq_scratch<double> x(m, "porpp_x"), gx(m, "porpp_g");
  for (int i = 0; i < m; ++i) {
    double v = 0.0;
    for (int j = 0; j < m; ++j) v += r.map[i + static_cast<std::size_t>(m) * j] * y[j];
    x[i] = v;
  }
  tq_upload_tqscale_parm(m, x.get());
  memo_fgh(r.memo, m, 1, 0, f, gx.get(), nullptr);
  for (int j = 0; j < m; ++j) {
    double v = 0.0;
    for (int i = 0; i < m; ++i) v += r.map[i + static_cast<std::size_t>(m) * j] * gx[i];
    g[j] = v;
  }
}

void scaled_cg_getparm(const scale_route& r, int* n, double* y) {
  const int m = *n;
  tq_scratch<double> x(m, "porpp_x");
  tq_tqscale_cg_getparm(n, x.get());
  for (int i = 0; i < m; ++i) {
    double v = 0.0;
    for (int j = 0; j < m; ++j) v += r.inverse[i + static_cast<std::size_t>(m) * j] * x[j];
    y[i] = v;
  }
}

// The same units for the Newton route: the Hessian's singular values are
// cut relative to the largest, so on the raw vector a well-determined but
// small-valued direction (a B against a k) can be cut as if it were flat.
void scaled_newton_eval(const scale_route& r, int n, int want_gradient, int want_hessian,
                        double* f, double* g, double** h) {
  memo_fgh(r.memo, n, want_gradient, want_hessian, f, g, h);
  if (want_gradient)
    for (int i = 0; i < n; ++i) g[i] *= r.unit[i];
  if (want_hessian)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) h[i][j] *= r.unit[i] * r.unit[j];
}

void scaled_newton_upload(const scale_route& r, int n, double* y) {
  tq_scratch<double> x(n, "porpp_x");
  for (int i = 0; i < n; ++i) x[i] = y[i] * r.unit[i];
  tq_upload_tqscale_parm(n, x.get());
}

void scaled_newton_download(const scale_route& r, int n, double* y) {
  tq_download_tqscale_parm(n, y);
  for (int i = 0; i < n; ++i) y[i] /= r.unit[i];
}

// Units from the diagonal of the exact Hessian at the present parameters
// (tq_scale_unit). With `map` and `inverse` (n x n each) also the CG route's
// M and its inverse; flat or negative directions (tq_scale_hessian_eigen)
// count as the flat bound, and a Hessian without a positive finite
// eigenvalue leaves M = D.
void parameter_units(eval_memo* memo, int n, double* unit, double* gscratch,
                     double* map = nullptr, double* inverse = nullptr) {
  double** h = tq_new_2d_double_array(n, n, "porpp_h");
  double f0 = 0.0;
  memo_fgh(memo, n, 1, 1, &f0, gscratch, h);
  for (int i = 0; i < n; ++i) unit[i] = tq_scale_unit(h[i][i]);
  if (map) {
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    const tq_scale_hessian_eigen eig(n, h, nullptr, unit);
    if (!eig.valid() || !(eig.top() > 0.0)) {
      for (std::size_t k = 0; k < nn; ++k) map[k] = inverse[k] = 0.0;
      for (int i = 0; i < n; ++i) {
        map[i + static_cast<std::size_t>(n) * i] = unit[i];
        inverse[i + static_cast<std::size_t>(n) * i] = 1.0 / unit[i];
      }
    } else {
      // M[i][k] = unit_i V[i][k] / sqrt(l_k); M^-1[k][i] = sqrt(l_k) V[i][k] / unit_i.
      for (int k = 0; k < n; ++k) {
        const double root = std::sqrt(std::fmax(std::fabs(eig.value(k)), eig.flat()));
        for (int i = 0; i < n; ++i) {
          const double v = eig.vector(i, k);
          map[i + static_cast<std::size_t>(n) * k] = unit[i] * v / root;
          inverse[k + static_cast<std::size_t>(n) * i] = root * v / unit[i];
        }
      }
    }
  }
  tq_free_2d_double_array(h);
}

// The memos of one route, from its units to its end; an exponential memo
// already set (the start grid's) stays.
struct memo_scope {
  eval_memo memo;
  tq_scale_exp_memo exps;
  tq_scale_exp_scope exp_guard;
  memo_scope() : exp_guard(&exps) {}
  memo_scope(const memo_scope&) = delete;
  memo_scope& operator=(const memo_scope&) = delete;
};

}  // namespace

void tq_scale_newton_run(int maxcyc, double tol, int nprint, double* f_end) {
  const int n = tq_cnt_tqscale_nparm();
  if (n == 0) {
    if (f_end) tq_calc_tqscale_fgh(0, 0, 0, f_end, nullptr, nullptr);
    return;
  }
  const int lwork = 5 * n < 10000 ? 10000 : 5 * n;
  tq_scratch<double> block(static_cast<std::size_t>(n) * n + 7 * n + lwork, "porpp_x");
  tq_scratch<double> unit(n, "porpp_unit");
  memo_scope memo;
  parameter_units(&memo.memo, n, unit.get(), block.get());
  const scale_route r{unit.get(), nullptr, nullptr, &memo.memo};
  double** h = tq_new_2d_double_array(n, n, "porpp_h");
  double* x = block.get();
  tq_newton_minimize(
      n, x, h, x + n, x + 2 * n, x + 3 * n, x + 4 * n, x + 5 * n, x + 5 * n + n * n, 2 * n,
      x + 7 * n + n * n, lwork, maxcyc, 10, tol, nprint,
      [&r](int m, int wg, int wh, double* f, double* g, double** hh) {
        scaled_newton_eval(r, m, wg, wh, f, g, hh);
      },
      [&r](int m, double* y) { scaled_newton_upload(r, m, y); },
      [&r](int m, double* y) { scaled_newton_download(r, m, y); }, 1);
  tq_free_2d_double_array(h);
  if (f_end) memo_fgh(&memo.memo, n, 0, 0, f_end, nullptr, nullptr);
}

void tq_scale_cg_run(int ncyc, double tol, const tqminparm& line_search, int nprint) {
  int n = tq_cnt_tqscale_nparm();
  if (n == 0) return;
  int print = nprint;
  tq_scratch<double> q(n, "porpp_q"), d(n, "porpp_d"), g(n, "porpp_g"), w1(n, "popp_wrk1"),
      w2(n, "popp_wrk2"), qold(n, "porpp_qold"), unit(n, "porpp_unit");
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  tq_scratch<double> map(nn, "porpp_map"), inverse(nn, "porpp_inv");
  memo_scope memo;
  parameter_units(&memo.memo, n, unit.get(), g.get(), map.get(), inverse.get());
  const scale_route r{unit.get(), map.get(), inverse.get(), &memo.memo};
  double f = 0.0;
  int maxls = line_search.maxstepinlinesearch;
  double step0 = line_search.initstepsize, stepmax = line_search.maxstepsize;
  tq_cg_minimize(
      &n, q.get(), &f, g.get(), d.get(), w1.get(), w2.get(), qold.get(), &ncyc, &tol, &step0,
      &stepmax, &maxls, &print,
      [&r](int* m, double* y, double* fy, double* gy) { scaled_cg_eval(r, m, y, fy, gy); },
      [&r](int* m, double* y) { scaled_cg_getparm(r, m, y); });
}

double tq_scale_unit(double curvature) {
  return (std::isfinite(curvature) && curvature > 0.0) ? 1.0 / std::sqrt(curvature) : 1.0;
}

tq_scale_hessian_eigen::tq_scale_hessian_eigen(int m, const double* const* h, const int* index,
                                               const double* unit)
    : m_(m), a_(static_cast<std::size_t>(m) * m, "pshe_a"), w_(m, "pshe_w") {
  const int lwork = 64 * m;
  tq_scratch<double> work(lwork, "pshe_work");
  bool finite = true;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i) {
      const double hij = h[index ? index[i] : i][index ? index[j] : j];
      a_[i + static_cast<std::size_t>(m) * j] = hij * unit[i] * unit[j];
      finite = finite && std::isfinite(hij);
    }
  int info = 1;
  if (finite) dsyev_("V", "U", &m, a_.get(), &m, w_.get(), work.get(), &lwork, &info, 1, 1);
  valid_ = info == 0;
  for (int k = 0; valid_ && k < m; ++k) top_ = std::fmax(top_, std::fabs(w_[k]));
}
