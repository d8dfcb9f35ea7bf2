// Where a scale fit starts and where it ends (scale_optimum.hpp): the start
// a refit takes (the defaults of a first fit, with its initial k, among the
// two it weighs) and the optimum of the step that gives the fit's answer,
// with the iteration limit that reaches it measured where the asked one does
// not.
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/core.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scale_optimum.hpp"
#include "scaling/scale_routes.hpp"
#include "scaling/scaling.hpp"

namespace {

// The fit in progress (tq_scale_fit_scope).
tq_scale_fit_run* g_fit = nullptr;

}  // namespace

tq_scale_start::tq_scale_start(tqscale* sc)
    : tq_record_start<tqscale>(
          sc,
          {at(*sc, sc->part_k), at(*sc, sc->part_b), at(*sc, sc->need_part_k_scale),
           at(*sc, sc->need_part_b_scale), at(*sc, sc->fit_part_k_scale),
           at(*sc, sc->fit_part_b_scale)},
          // The counts the record's blocks were made with follow the blocks.
          {at(*sc, sc->npart), at(*sc, sc->nls_scale_factor), at(*sc, sc->nrefl),
           at(*sc, sc->nscale_ref), at(*sc, sc->nbulk_ref)}) {}

tq_scale_fit_scope::tq_scale_fit_scope(tq_scale_fit_run* fit) : outer_(g_fit) {
  g_fit = fit;
}
tq_scale_fit_scope::~tq_scale_fit_scope() {
  g_fit = outer_;
}

bool tq_scale_fit_in_progress() {
  return g_fit != nullptr;
}

bool tq_scale_measuring() {
  return g_fit && g_fit->measuring;
}

// The defaults a first fit starts from.
void tq_make_tqscale_default() {
  const char* who = "tq_make_tqscale_default():";
  tqscale* sc = tq_need(tq_get_tqscale(), who, "tqscale object has not been created \n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created \n");
  tqsolvent* sv = tq_need(tq_get_tqsolvent(), who, "tqsolvent object has not been created yet \n");
  double k = 0.0;
  tq_estimate_overall_k(&k);
  sc->overall_k = k;
  sc->overall_b = 0.0;
  sc->overall_k1 = 0.0;
  sc->overall_b1 = 200.0;
  for (double& u : sc->overall_u_aniso) u = 0.0;
  for (int i = 0; i < sc->npart; ++i) {
    sc->part_k[i] = 1.0;
    sc->part_b[i] = 0.0;
  }
  const int s = sp->solvent_part;
  if (s > 0 && s < sc->npart) {
    sc->part_k[s] = sv->solvden;
    sc->part_b[s] = sv->solvtemp;
  }
  sc->need_k_overall_scale = sc->need_iso_b_overall_scale = sc->need_iso_k1_overall_scale = 0;
  sc->need_iso_b1_overall_scale = sc->need_aniso_u_overall_scale = 0;
  sc->fit_k_overall_scale = sc->fit_iso_b_overall_scale = sc->fit_iso_k1_overall_scale = 0;
  sc->fit_iso_b1_overall_scale = sc->fit_aniso_u_overall_scale = 0;
  for (int i = 0; i < sc->npart; ++i)
    sc->need_part_k_scale[i] = sc->need_part_b_scale[i] = sc->fit_part_k_scale[i] =
        sc->fit_part_b_scale[i] = 0;
}

void tq_estimate_overall_k(double* k) {
  const char* who = "tq_estimate_overall_k():";
  tqscale* sc = tq_need(tq_get_tqscale(), who, "tqscale object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, " tqsyspart object has not been created \n");
  tq_need(tq_get_tqsolvent(), who, "tqsolvent object has not been created yet \n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet \n");
  tq_need(tq_get_tqcross(), who, "tqcross object has not been created \n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet \n");
  if (!rd->FOBS)
    tq_fail(who, "The reflection data have no observed amplitudes (FOBS).\n%s",
            tq_refl_no_fobs_cause(rd).c_str());
  double s1 = 0.0, s2 = 0.0;
  for (int p = 0; p < sc->nscale_ref; ++p) {
    const int h = sc->scale_ref[p];
    if (rd->WT && rd->WT[h] < 1e-5) continue;
    double a = 0.0, b = 0.0;
    for (int j = 0; j < sp->npart; ++j) {
      if (j == sp->solvent_part) continue;
      if (!sf->a_raw.rows || j >= sf->a_raw.ntable || !sf->a_raw.rows[j] || !sf->b_raw.rows ||
          j >= sf->b_raw.ntable || !sf->b_raw.rows[j] || sf->a_raw.nrefl != rd->nrefl ||
          sf->b_raw.nrefl != rd->nrefl)
        continue;
      a += sf->a_raw.rows[j][h];
      b += sf->b_raw.rows[j][h];
    }
    const double fc = std::sqrt(a * a + b * b);
    const double fo = std::fabs(rd->FOBS[h]);
    s1 += fo * fc;
    s2 += fc * fc;
  }
  *k = s2 > 0.0 ? s1 / s2 : 0.0;
  if (tq_get_verbsys_debug()) std::printf("DEBUG INIT OVERALL K: %15.8e", *k);
}

// A refit starts from what the previous fit left, which suits the model it
// was made for: after the model has changed (another model read, its B
// values moved) that start can lie far from the new optimum, where the
// routes walk a long way or run into exponentials beyond range. The target
// of the method's first step is taken at that start and at the defaults a
// first fit starts from (with the overall k estimated for the present
// model); the fit starts from the defaults, as a fresh job would, when they
// are lower or the old start gives no finite target.
void tq_scale_choose_start(tqscale* sc, const std::function<void()>& first_step) {
  const tq_scale_start previous(sc);
  first_step();
  double f_previous = 0.0, f_default = 0.0;
  tq_calc_tqscale_fgh(tq_cnt_tqscale_nparm(), 0, 0, &f_previous, nullptr, nullptr);
  tq_make_tqscale_default();
  first_step();
  tq_calc_tqscale_fgh(tq_cnt_tqscale_nparm(), 0, 0, &f_default, nullptr, nullptr);
  if (f_default < f_previous || !std::isfinite(f_previous)) {
    tq_make_tqscale_default();  // the flags cleared, as for a first fit
    return;
  }
  previous.put();
}

namespace {

// How far the target still falls from the present parameters to the
// optimum of the step, as the Newton step there predicts it: g^T H^-1 g / 2,
// taken in the units (k and a B count alike) over the eigenvectors of the
// Hessian. A flat direction (eigenvalue below 1e-6 of the largest in size,
// where the Newton step's pseudo-inverse cuts too) predicts nothing, and one
// of negative curvature counts with the size of its eigenvalue (what the
// gradient along it is worth; a solvent scale at 0 makes the solvent B such
// a direction on data the model fits exactly). The fall is infinite where
// the target or its derivatives are not finite. *f gets the target.
double predicted_fall(int n, double* f) {
  tq_scratch<double> g(n, "ppf_g"), x(n, "ppf_x"), lo(n, "ppf_lo"), hi(n, "ppf_hi");
  double** h = tq_new_2d_double_array(n, n, "ppf_h");
  tq_calc_tqscale_fgh(n, 1, 1, f, g.get(), h);
  tq_download_tqscale_parm(n, x.get());
  tq_scale_parameter_bounds(n, lo.get(), hi.get());
  // A parameter held at a bound that the gradient pushes it beyond is at
  // its optimum there: the fall is that of the others.
  std::vector<int> moving;
  for (int i = 0; i < n; ++i)
    if (!((x[i] <= lo[i] && g[i] > 0.0) || (x[i] >= hi[i] && g[i] < 0.0))) moving.push_back(i);
  const int m = static_cast<int>(moving.size());
  bool finite = std::isfinite(*f);
  for (int i = 0; i < n; ++i) {
    finite = finite && std::isfinite(g[i]);
    for (int j = 0; j < n; ++j) finite = finite && std::isfinite(h[i][j]);
  }
  if (!finite || m == 0) {
    tq_free_2d_double_array(h);
    return finite ? 0.0 : HUGE_VAL;
  }
  tq_scratch<double> unit(m, "ppf_unit"), gs(m, "ppf_gs");
  for (int i = 0; i < m; ++i) {
    unit[i] = tq_scale_unit(h[moving[i]][moving[i]]);
    gs[i] = g[moving[i]] * unit[i];
  }
  const tq_scale_hessian_eigen eig(m, h, moving.data(), unit.get());
  tq_free_2d_double_array(h);
  if (!eig.valid()) return HUGE_VAL;
  double fall = 0.0;
  for (int k = 0; k < m; ++k) {
    if (std::fabs(eig.value(k)) <= eig.flat()) continue;
    double c = 0.0;
    for (int i = 0; i < m; ++i) c += eig.vector(i, k) * gs[i];
    fall += 0.5 * c * c / std::fabs(eig.value(k));
  }
  return fall;
}

// The largest iteration limit the advice of a fit that ends short tries.
constexpr int kMaxAdvisedCycles = 256;

// The iteration limit that reaches the optimum in a job that follows the
// advice: the fit in progress is run again from its start (the start that
// job takes) with each limit in turn, twice the asked one and doubled on,
// until one whose every answering step ends at its optimum; 0 when none up
// to kMaxAdvisedCycles does. The asked limit's end is put back afterwards:
// it is what the job goes on with.
int measured_cure(tqscale* sc) {
  if (!g_fit || !g_fit->start || !g_fit->rerun) return 0;
  const tq_scale_start end(sc);
  int cure = 0;
  for (int cycles = 2 * std::max(sc->ncyc, 1); cycles <= kMaxAdvisedCycles && cure == 0;
       cycles *= 2) {
    g_fit->start->put();
    sc->ncyc = cycles;
    g_fit->measuring = true;
    g_fit->ended_short = false;
    g_fit->rerun();
    g_fit->measuring = false;
    if (!g_fit->ended_short) cure = cycles;
  }
  end.put();
  return cure;
}

}  // namespace

// Each route ends on a test of its own: CG when one iteration changes the
// target by less than the tolerance (relative), which a slow walk along a
// valley passes far from the optimum, the more so from a start far from it
// (what an earlier fit left for another model); Newton on the same test of
// its last step, or on a line search that failed. The step's answer is its
// optimum: where the Newton step at the end still predicts a fall of more
// than the tolerance (`cutoff` of the target; 1e-9 when the cutoff is 0),
// Newton steps go on from there, and a fall still predicted after them is
// said with its size and the limit measured to reach the optimum.
void tq_scale_reach_optimum(tqscale* sc, int nprint) {
  const int n = tq_cnt_tqscale_nparm();
  if (n == 0) return;
  const double tol = std::fmax(sc->cutoff, 1e-9);
  double f = 0.0;
  if (predicted_fall(n, &f) <= tol * std::fabs(f)) return;
  tq_scale_newton_run(sc->ncyc, sc->cutoff, nprint);
  const double fall = predicted_fall(n, &f);
  if (fall <= tol * std::fabs(f)) return;
  if (tq_scale_measuring()) {
    g_fit->ended_short = true;
    return;
  }
  if (!std::isfinite(fall) || !std::isfinite(f)) {
    tq_warn_about("scale-fit-short",
                  "the overall scale fit ended where its target or its derivatives are not "
                  "finite; the scale and R are those of that end");
    return;
  }
  const int cure = measured_cure(sc);
  char advice[160];
  if (cure > 0)
    std::snprintf(advice, sizeof advice, "XOVE NCYC %d was measured to reach it", cure);
  else
    std::snprintf(advice, sizeof advice,
                  "no iteration limit tried up to XOVE NCYC %d was measured to reach it",
                  kMaxAdvisedCycles);
  tq_warn_about("scale-fit-short",
                "the overall scale fit ended where a Newton step still predicts its target "
                "(%.6g) to fall by %.3g of its value, more than its tolerance %.3g (XOVE "
                "CUTOFF), within %d iterations a route (XOVE NCYC); the scale and R are those "
                "of that end; %s",
                f, fall / std::fabs(f), tol, sc->ncyc, advice);
}
