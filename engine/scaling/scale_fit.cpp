// The scaling fit: reference lists, defaults and the initial k, the step
// sequences of the four methods (none, isotropic, anisotropic, multi), the
// parameter vector the minimisers move (tied anisotropic components by
// crystal system, bounds applied after every upload) and the two routes (CG,
// then Newton for the Newton and TN minimisers). Where a refit starts and the
// optimum a fit's answer must reach are in scale_optimum.cpp.
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scale_internal.hpp"
#include "scaling/scale_optimum.hpp"
#include "scaling/scaling.hpp"

namespace {

const char* const kNoScale = "tqscale object has not been created \n";
const char* const kNoPart = "tqsyspart object has not been created \n";
const char* const kNoSpg = "tqspg object has not been created yet \n";
const char* const kNoVerb = "tqverbsys object has not been created yet.\n";

tqscale* scale_or_stop(const char* who) {
  return tq_need(tq_get_tqscale(), who, kNoScale);
}
tqsyspart* part_or_stop(const char* who) {
  return tq_need(tq_get_tqsyspart(), who, kNoPart);
}

// Verbosity of the scaling fit: headings and tables, and the minimisers' rows.
// A rerun that measures a fit's cure prints nothing.
bool show_tables(const char* who) {
  if (tq_scale_measuring()) return false;
  const int v = tq_need(check_and_get_tqverbsys(), who, kNoVerb)->verb_ls;
  return v > 0 || v == -1;
}
int print_flag(const char* who) {
  if (tq_scale_measuring()) return 0;
  const int v = tq_need(check_and_get_tqverbsys(), who, kNoVerb)->verb_ls;
  return (v > 1 || v == -2) ? 1 : 0;
}

bool refined(int need, int fit) {
  return need && fit;
}

// Visits the refined parameters in vector order: visit(pointer to the record
// value, or null for an anisotropic entry e with its ties).
template <class Scalar, class Aniso>
int walk_params(tqscale* sc, int npart, int cs, Scalar scalar, Aniso aniso) {
  int n = 0;
  if (refined(sc->need_k_overall_scale, sc->fit_k_overall_scale)) scalar(n++, &sc->overall_k);
  if (refined(sc->need_iso_b_overall_scale, sc->fit_iso_b_overall_scale))
    scalar(n++, &sc->overall_b);
  if (refined(sc->need_iso_k1_overall_scale, sc->fit_iso_k1_overall_scale))
    scalar(n++, &sc->overall_k1);
  if (refined(sc->need_iso_b1_overall_scale, sc->fit_iso_b1_overall_scale))
    scalar(n++, &sc->overall_b1);
  if (refined(sc->need_aniso_u_overall_scale, sc->fit_aniso_u_overall_scale)) {
    const tq_aniso_ties& t = tq_scale_aniso_ties(cs);
    for (int e = 0; e < t.n; ++e) aniso(n++, t.nset[e], t.comp[e]);
  }
  for (int i = 0; i < npart; ++i) {
    if (refined(sc->need_part_k_scale[i], sc->fit_part_k_scale[i])) scalar(n++, &sc->part_k[i]);
    if (refined(sc->need_part_b_scale[i], sc->fit_part_b_scale[i])) scalar(n++, &sc->part_b[i]);
  }
  return n;
}

// The record and partition count for the parameter-vector routines; the
// per-partition arrays must match the partitions.
struct vec_ctx {
  tqscale* sc;
  int npart;
  int cs;
};
vec_ctx vector_context(const char* who) {
  tqscale* sc = scale_or_stop(who);
  tqsyspart* sp = part_or_stop(who);
  const int cs = tq_need(tq_get_tqspg(), who, kNoSpg)->crystal_system_id;
  if (!sc->part_k || sc->npart != sp->npart)
    tq_fail(who, "The scale parameters have not been set up for the %d partitions.\n", sp->npart);
  return {sc, sp->npart, cs};
}

void check_count(const char* who, int want, int n) {
  if (want != n) tq_fail(who, "The variable dimension has been changed.\n");
}

void free_int(int*& p) {
  tq_free_array(p);
}

void print_step_label(bool show, const char* label) {
  if (show) std::printf("%s", label);
}

// Fit flags of the overall terms, in the order k, B, k1, B1, U.
void set_fit(tqscale* sc, int k, int b, int k1, int b1, int u) {
  sc->fit_k_overall_scale = k;
  sc->fit_iso_b_overall_scale = b;
  sc->fit_iso_k1_overall_scale = k1;
  sc->fit_iso_b1_overall_scale = b1;
  sc->fit_aniso_u_overall_scale = u;
}

void all_in(tqscale* sc, int npart) {
  for (int i = 0; i < npart; ++i) sc->need_part_k_scale[i] = sc->need_part_b_scale[i] = 1;
}

void partitions_refined(tqscale* sc, int npart, int solvent) {
  for (int i = 0; i < npart; ++i)
    sc->fit_part_k_scale[i] = sc->fit_part_b_scale[i] = i == 0 ? 0 : 1;
  if (solvent >= 0) sc->fit_part_k_scale[solvent] = sc->fit_part_b_scale[solvent] = 0;
}

void solvent_fit(tqscale* sc, int npart, int solvent, int a, int b) {
  for (int i = 0; i < npart; ++i) sc->fit_part_k_scale[i] = sc->fit_part_b_scale[i] = 0;
  if (solvent >= 0) {
    sc->fit_part_k_scale[solvent] = a;
    sc->fit_part_b_scale[solvent] = b;
  }
}

void babinet_needs(tqscale* sc) {
  if (sc->babinet) sc->need_iso_k1_overall_scale = sc->need_iso_b1_overall_scale = 1;
}

bool init_scale_record();

// Runs one step: the chosen routes over the current parameter vector and,
// for a step whose parameters are the fit's answer (`last`: the first step
// without bulk terms, the joint step after them), on to the step's optimum
// where they stopped short of it. The steps between only bring the bulk
// terms near for the joint step, which refits them all.
void minimise_step(tqscale* sc, bool last = false) {
  if (sc->minimizer == 1) {
    tq_run_tqscale_cg_mini();
  } else if (sc->minimizer == 2 || sc->minimizer == 3) {
    tq_run_tqscale_cg_mini();
    tq_run_tqscale_newton_mini();
  } else {
    return;
  }
  if (last) tq_scale_reach_optimum(sc, print_flag("tq_opt_tqscale_param():"));
}

void print_first_step(tqscale* sc, int npart, int solvent, bool show, bool with_b, bool aniso) {
  if (!show) return;
  if (with_b)
    std::printf("overall scaling parameters: k=%10.4f B=%10.4f \n", sc->overall_k, sc->overall_b);
  else
    std::printf("overall scaling parameters: k=%10.4f \n", sc->overall_k);
  if (aniso) {
    const double* u = sc->overall_u_aniso;
    std::printf("overall anisotropic B: %8.4f %8.4f %8.4f %8.4f %8.4f %8.4f \n", 4 * u[0], 4 * u[1],
                4 * u[2], 4 * u[3], 4 * u[4], 4 * u[5]);
  }
  for (int i = 1; i < npart; ++i)
    if (i != solvent)
      std::printf("partial (%d) parameters: kp=%10.4f, Bp=%10.4f \n", i, sc->part_k[i],
                  sc->part_b[i]);
}

void print_bulk_step(tqscale* sc, int solvent, bool show) {
  if (!show) return;
  if (sc->babinet)
    std::printf("babinet parameters: kb=%10.4f Bb=%10.4f \n", sc->overall_k1, sc->overall_b1);
  if (solvent >= 0)
    std::printf("solvent parameters: ks=%10.4f Bs=%10.4f \n", sc->part_k[solvent],
                sc->part_b[solvent]);
}

// Start of the bulk terms. A solvent or Babinet scale of 0 (the defaults)
// leaves its B without any derivative and the Hessian indefinite there, so
// the minimisers would leave the B where it starts (or run it to a bound).
// Such a term starts instead from the best point of a coarse grid of scale
// and B, scored with the overall terms (k, and B or U) refitted to it: with
// the overall terms of the first step, which absorbed what the bulk term
// should carry, the grid favours a bulk term that only patches the
// lowest-resolution shell (a refit of k alone ranks the points the same
// way). The refit is cut short to rank the points (one Newton cycle for the
// solvent term, two for the Babinet term, whose factor trades directly with
// the overall B or U), and only the best few are refitted in full (five
// cycles) for the choice.
//
// On a long reference list the points are screened first: each is scored
// with the same short refit on every fourth reflection of the list, and only
// the best quarter are scored on the whole list. The candidates are then
// those of the whole grid scored on the whole list whenever these lie in
// that quarter, which they do with a wide margin (the screen ranks them
// among its first few; its scores follow the whole list's within the spread
// of one point to the next). Points are scored B by B: a bulk term's
// exponentials depend on its B alone and come from the memo for every scale.
constexpr int kScreenStride = 4;
constexpr int kScreenMinList = 2000;  // shorter lists are scored whole
bool g_screen_start = true;

// The screen's list standing in for the record's bulk list while the points
// are screened. The record's own list is put back however the screen ends,
// a stop included: the teardown that follows a stop frees the record's list,
// which must then be its own block.
class screen_swap {
 public:
  screen_swap(tqscale* sc, std::vector<int>* list)
      : sc_(sc), whole_(sc->bulk_ref), nwhole_(sc->nbulk_ref), hold_(&put_back, this) {
    sc->bulk_ref = list->data();
    sc->nbulk_ref = static_cast<int>(list->size());
  }
  ~screen_swap() { put_back(this); }
  screen_swap(const screen_swap&) = delete;
  screen_swap& operator=(const screen_swap&) = delete;

 private:
  static void put_back(void* self) {
    const screen_swap* s = static_cast<const screen_swap*>(self);
    s->sc_->bulk_ref = s->whole_;
    s->sc_->nbulk_ref = s->nwhole_;
  }
  tqscale* sc_;
  int* whole_;
  int nwhole_;
  tq_fatal_hold hold_;
};

void search_bulk_start(tqscale* sc, int np, int solvent, bool iso, bool aniso) {
  const bool sol = solvent >= 0 && sc->part_k[solvent] == 0.0;
  const bool bab = sc->babinet && sc->overall_k1 == 0.0;
  if (!sol && !bab) return;
  // One exponential memo over the whole grid: the U of the start and each
  // point's bulk B come back from one point to the next.
  tq_scale_exp_memo exps;
  tq_scale_exp_scope exp_guard(&exps);
  const int saved[5] = {sc->fit_k_overall_scale, sc->fit_iso_b_overall_scale,
                        sc->fit_iso_k1_overall_scale, sc->fit_iso_b1_overall_scale,
                        sc->fit_aniso_u_overall_scale};
  set_fit(sc, 1, iso ? 1 : 0, 0, 0, aniso ? 1 : 0);
  for (int i = 0; i < np; ++i) sc->fit_part_k_scale[i] = sc->fit_part_b_scale[i] = 0;
  struct overall {
    double k, b, u[6];
  };
  auto take = [&] {
    overall o{sc->overall_k, sc->overall_b, {}};
    for (int c = 0; c < 6; ++c) o.u[c] = sc->overall_u_aniso[c];
    return o;
  };
  auto put = [&](const overall& o) {
    sc->overall_k = o.k;
    sc->overall_b = o.b;
    for (int c = 0; c < 6; ++c) sc->overall_u_aniso[c] = o.u[c];
  };
  // Every fourth reflection of the bulk list, when the list is long enough
  // and those reflections carry some amplitude.
  std::vector<int> screen_list;
  if (g_screen_start && sc->nbulk_ref >= kScreenMinList) {
    const tqrefdata* rd = tq_get_tqrefdata();
    double fo2 = 0.0;
    for (int p = 0; p < sc->nbulk_ref; p += kScreenStride) {
      const int h = sc->bulk_ref[p];
      screen_list.push_back(h);
      if (rd && rd->FOBS && h >= 0 && h < rd->nrefl && !(rd->WT && rd->WT[h] < 1e-5))
        fo2 += rd->FOBS[h] * rd->FOBS[h];
    }
    if (!(fo2 > 0.0)) screen_list.clear();
  }
  auto grid = [&](int rank_cycles, std::size_t refits, double* ks, double* bs, double k_lo,
                  double k_hi, double k_step, double b_lo, double b_hi, double b_step) {
    const overall start = take();
    std::vector<double> kvals, bvals;
    for (double kv = k_lo; kv <= k_hi + 1e-9; kv += k_step) kvals.push_back(kv);
    for (double bv = b_lo; bv <= b_hi + 1e-9; bv += b_step) bvals.push_back(bv);
    const std::size_t nk = kvals.size(), nbv = bvals.size(), npts = nk * nbv;
    // Point i = scale index * nbv + B index: grid order, scale first.
    auto score = [&](std::size_t i) {
      *ks = kvals[i / nbv];
      *bs = bvals[i % nbv];
      put(start);
      double f = 0.0;
      tq_scale_newton_run(rank_cycles, 1e-6, 0, &f);
      return f;
    };
    // The best `keep` of the points in `among`, ranked by f, ties in grid order.
    auto best_of = [](const std::vector<std::size_t>& among, const std::vector<double>& f,
                      std::size_t keep) {
      std::vector<std::size_t> order(among);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t x, std::size_t y) { return f[x] < f[y]; });
      order.resize(std::min(order.size(), keep));
      std::sort(order.begin(), order.end());
      return order;
    };
    auto by_b = [&](const std::vector<std::size_t>& pts) {
      std::vector<std::size_t> order(pts);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t x, std::size_t y) { return x % nbv < y % nbv; });
      return order;
    };
    std::vector<std::size_t> all(npts);
    for (std::size_t i = 0; i < npts; ++i) all[i] = i;
    std::vector<std::size_t> scored = all;
    const std::size_t keep_screen = std::max<std::size_t>(4 * refits, npts / 4);
    if (!screen_list.empty() && npts > keep_screen) {
      std::vector<double> fs(npts, 0.0);
      {
        const screen_swap swap(sc, &screen_list);
        for (std::size_t i : by_b(all)) fs[i] = score(i);
      }
      scored = best_of(all, fs, keep_screen);
    }
    std::vector<double> f(npts, 0.0);
    for (std::size_t i : by_b(scored)) f[i] = score(i);
    // The best few, in grid order, refitted in full; the best of these is
    // the start.
    const std::vector<std::size_t> cand = best_of(scored, f, refits);
    overall best_o = start;
    double best = 0.0, best_s = *ks, best_b = *bs;
    bool any = false;
    for (std::size_t i : cand) {
      put(start);
      *ks = kvals[i / nbv];
      *bs = bvals[i % nbv];
      double fc = 0.0;
      tq_scale_newton_run(5, 1e-6, 0, &fc);
      if (!any || fc < best) {
        any = true;
        best = fc;
        best_o = take();
        best_s = *ks;
        best_b = *bs;
      }
    }
    put(best_o);
    *ks = best_s;
    *bs = best_b;
  };
  if (sol) grid(1, 3, &sc->part_k[solvent], &sc->part_b[solvent], 0.1, 0.6, 0.1, 10.0, 150.0, 20.0);
  if (bab) grid(2, 3, &sc->overall_k1, &sc->overall_b1, 0.1, 0.9, 0.1, 25.0, 300.0, 25.0);
  set_fit(sc, saved[0], saved[1], saved[2], saved[3], saved[4]);
}

// Overall need flags of the bulk steps, per method.
enum method_kind { M_NONE, M_ISO, M_ANISO };

// The overall terms in the model of every step of a method.
void overall_needs(tqscale* sc, method_kind mk) {
  sc->need_k_overall_scale = 1;
  if (mk == M_ISO) sc->need_iso_b_overall_scale = 1;
  if (mk == M_ANISO) sc->need_aniso_u_overall_scale = 1;
}

// The reference list, terms and refined parameters of a method's first step.
void first_step_flags(tqscale* sc, method_kind mk, int np, int solvent) {
  sc->ref_set = 1;
  overall_needs(sc, mk);
  set_fit(sc, 1, mk == M_ISO ? 1 : 0, 0, 0, mk == M_ANISO ? 1 : 0);
  all_in(sc, np);
  partitions_refined(sc, np, solvent);
}

// The shared sequence of methods 1-3: first step, then the bulk steps.
void run_method(const char* who, method_kind mk, const char* begin, const char* end) {
  tqscale* sc = scale_or_stop(who);
  tqsyspart* sp = part_or_stop(who);
  const bool show = show_tables(who);
  const int np = sp->npart;
  const int solvent = tq_scale_solvent_index(who, sp->solvent_part, np);
  const int b = sc->babinet ? 1 : 0;
  if (show) std::printf("%s", begin);

  auto overall_need = [&] { overall_needs(sc, mk); };
  // First step.
  if (mk == M_NONE && show) std::printf(" \nk overall scaling:\n");
  print_step_label(show, mk == M_NONE ? "fit k: \n" : "fit k and B:\n");
  first_step_flags(sc, mk, np, solvent);
  minimise_step(sc, solvent < 0 && !sc->babinet);
  print_first_step(sc, np, solvent, show, mk == M_ISO, mk == M_ANISO);
  if (solvent < 0 && !sc->babinet) return;

  // Second step: the bulk terms with the overall ones fixed.
  print_step_label(show, mk == M_NONE ? "fit parameters for bulk solvent with k fixed:\n"
                                      : "fit parameters for bulk solvent with k and B fixed:\n");
  sc->ref_set = 2;
  overall_need();
  babinet_needs(sc);
  all_in(sc, np);
  search_bulk_start(sc, np, solvent, mk == M_ISO, mk == M_ANISO);
  set_fit(sc, 0, 0, b, b, 0);
  solvent_fit(sc, np, solvent, 1, 1);
  minimise_step(sc);
  print_bulk_step(sc, solvent, show);

  for (int rep = 0; rep < sc->nrepeat; ++rep) {
    auto bulk_needs = [&] {
      if (mk == M_NONE) {
        sc->need_k_overall_scale = 1;
        sc->need_iso_b_overall_scale = 0;
        sc->need_iso_k1_overall_scale = b;
        sc->need_iso_b1_overall_scale = b;
      } else {
        overall_need();
        babinet_needs(sc);
      }
    };
    print_step_label(show, "fit kb or/and ks, with Bb or/and Bs fixed:\n");
    sc->ref_set = 2;
    bulk_needs();
    set_fit(sc, 0, 0, b, 0, 0);
    all_in(sc, np);
    solvent_fit(sc, np, solvent, 1, 0);
    minimise_step(sc);
    print_bulk_step(sc, solvent, show);

    print_step_label(show, "fit Bb or/and Bs, with kb or/and ks fixed:\n");
    sc->ref_set = 2;
    bulk_needs();
    set_fit(sc, 0, 0, 0, b, 0);
    all_in(sc, np);
    solvent_fit(sc, np, solvent, 0, 1);
    minimise_step(sc);
    print_bulk_step(sc, solvent, show);
  }
  // Last step: the overall, partition and bulk terms together. The steps above fit the
  // overall terms with the bulk terms at their starting values and the bulk
  // terms with the overall ones fixed; the two sets trade off (the solvent
  // and Babinet terms carry the low-resolution fall-off that k and B or U
  // otherwise absorb), so alternating blocks approach the joint minimum only
  // slowly. One joint refinement from where they ended reaches it.
  print_step_label(show, "fit overall and bulk parameters together:\n");
  sc->ref_set = 2;
  overall_need();
  babinet_needs(sc);
  set_fit(sc, 1, mk == M_ISO ? 1 : 0, b, b, mk == M_ANISO ? 1 : 0);
  all_in(sc, np);
  partitions_refined(sc, np, solvent);
  if (solvent >= 0) sc->fit_part_k_scale[solvent] = sc->fit_part_b_scale[solvent] = 1;
  minimise_step(sc, true);
  print_first_step(sc, np, solvent, show, mk == M_ISO, mk == M_ANISO);
  print_bulk_step(sc, solvent, show);
  if (show) std::printf("%s", end);
}

// The model must have some amplitude on the scale list before any fit.
void check_model_amplitudes(const char* who, tqscale* sc, tqsyspart* sp) {
  const tqstructfact* sf = tq_get_tqstructfact();
  const tqrefdata* rd = tq_get_tqrefdata();
  if (!sf || !rd) return;  // reported by the routines that need them
  for (int i = 0; i < sp->npart; ++i) {
    if (!sf->a_raw.rows || !sf->b_raw.rows || i >= sf->a_raw.ntable || i >= sf->b_raw.ntable ||
        !sf->a_raw.rows[i] || !sf->b_raw.rows[i] || sf->a_raw.nrefl != rd->nrefl ||
        sf->b_raw.nrefl != rd->nrefl)
      tq_fail(who,
              "The structure factors of partition %d have not been computed for the current "
              "reflections.\n",
              i);
  }
  for (int p = 0; p < sc->nbulk_ref; ++p) {
    const int h = sc->bulk_ref[p];
    for (int i = 0; i < sp->npart; ++i)
      if (sf->a_raw.rows[i][h] != 0.0 || sf->b_raw.rows[i][h] != 0.0) return;
  }
  tq_fail(who,
          "Every model structure factor is zero: there is no model to scale (are the atoms "
          "and their occupancies set?).\n");
}

// Runs `steps` as the fit in progress, from the record as it stands: a step
// that ends short measures its cure from there. Inside a fit in progress (a
// method's entry called by the fit's entry) the steps are part of that fit.
void run_as_fit(tqscale* sc, const std::function<void()>& steps) {
  if (tq_scale_fit_in_progress()) {
    steps();
    return;
  }
  const tq_scale_start start(sc);
  tq_scale_fit_run fit{&start, steps};
  tq_scale_fit_scope scope(&fit);
  steps();
}

}  // namespace

bool tq_set_scale_start_screen(bool on) {
  const bool old = g_screen_start;
  g_screen_start = on;
  return old;
}

// ---------------------------------------------------------------------------
// Entry and set-up
// ---------------------------------------------------------------------------

void tq_opt_tqscale_param() {
  const char* who = "tq_opt_tqscale_param():";
  tqscale* sc = scale_or_stop(who);
  tqminparm* mp = tq_need(tq_get_tqminparm(), who, "tqminparm object has not been created \n");
  tqsyspart* sp = part_or_stop(who);
  const int solvent = tq_scale_solvent_index(who, sp->solvent_part, sp->npart);
  const bool first_fit = sc->method != TQ_SCALE_MULTI && init_scale_record();
  mp->initstepsize = 0.0;
  mp->maxstepsize = 1.0;
  mp->maxstepinlinesearch = 5;
  mp->unused = -1.0;
  if (sc->method >= TQ_SCALE_NO_B && sc->method <= TQ_SCALE_MULTI) {
    if (sc->method == TQ_SCALE_MULTI && (!sc->part_k || sc->npart != sp->npart || !sc->scale_ref))
      tq_init_tqscale();
    check_model_amplitudes(who, sc, sp);
  }
  // One memo of exponentials and model sums over the whole fit: the steps
  // and the start grid come back to the same terms.
  tq_scale_exp_memo exps;
  tq_scale_exp_scope exp_guard(&exps);
  if (!first_fit && sc->method >= TQ_SCALE_NO_B && sc->method <= TQ_SCALE_ANISO) {
    const method_kind mk = sc->method == TQ_SCALE_NO_B ? M_NONE
                           : sc->method == TQ_SCALE_ISO ? M_ISO
                                                        : M_ANISO;
    tq_scale_choose_start(sc, [&] { first_step_flags(sc, mk, sp->npart, solvent); });
  }
  const auto methods = [sc] {
    switch (sc->method) {
      case TQ_SCALE_NO_B:
        tq_opt_tqscale_param_no();
        break;
      case TQ_SCALE_ISO:
        tq_opt_tqscale_param_iso();
        break;
      case TQ_SCALE_ANISO:
        tq_opt_tqscale_param_aniso();
        break;
      case TQ_SCALE_MULTI:
        tq_opt_tqscale_param_multi();
        break;
      default:
        tq_warn("Unkonwn scale method.");
        break;
    }
  };
  run_as_fit(sc, methods);
  if (sc->method == TQ_SCALE_ISO || sc->method == TQ_SCALE_MULTI)
    tq_set_hv_overall_iso_B(sc->overall_b);
  if (sc->method == TQ_SCALE_ANISO || sc->method == TQ_SCALE_MULTI)
    tq_set_hv_overall_aniso_B(sc->overall_u_aniso);
  if (solvent >= 0 && sc->part_k && solvent < sc->npart) {
    tq_set_hv_k_solvent(sc->part_k[solvent]);
    tq_set_hv_b_solvent(sc->part_b[solvent]);
  }
  if (sc->babinet) {
    tq_set_hv_k_babinet(sc->overall_k1);
    tq_set_hv_b_babinet(sc->overall_b1);
  }
}

void tq_init_tqscale() {
  init_scale_record();
}

namespace {

// tq_init_tqscale; true when it made the lists and the defaults.
bool init_scale_record() {
  const char* who = "tq_init_tqscale():";
  tqscale* sc = scale_or_stop(who);
  tqsyspart* sp = part_or_stop(who);
  const int P = sp->npart;
  if (P <= 0) tq_fail(who, "There is no partition defined yet.\n");
  // The per-partition arrays follow the partition count: a changed count
  // remakes them (and the lists and defaults below).
  bool remade = false;
  if (sc->part_k && sc->npart != P) {
    tq_free_array(sc->part_k);
    tq_free_array(sc->part_b);
    free_int(sc->need_part_k_scale);
    free_int(sc->need_part_b_scale);
    free_int(sc->fit_part_k_scale);
    free_int(sc->fit_part_b_scale);
    remade = true;
  }
  auto dbl = [&](double*& p, const char* tag) {
    if (!p) p = static_cast<double*>(xmalloc(sizeof(double) * P, tag));
  };
  auto itg = [&](int*& p, const char* tag) {
    if (!p) {
      p = static_cast<int*>(xmalloc(sizeof(int) * P, tag));
      for (int i = 0; i < P; ++i) p[i] = 0;
    }
  };
  if (!sc->part_k) remade = true;
  dbl(sc->part_k, "pirp_pk");
  dbl(sc->part_b, "pirp_pb");
  itg(sc->need_part_k_scale, "pirp_npk");
  itg(sc->need_part_b_scale, "pirp_npb");
  itg(sc->fit_part_k_scale, "pirp_rpk");
  itg(sc->fit_part_b_scale, "pirp_rpb");
  sc->npart = P;
  // Lists (and the fit's start) made for another reflection set, cell or
  // limit of the fit (XOVE PARA RESO) are made again, as a fresh job on the
  // present state makes them.
  const bool stale =
      sc->lists_made.stale({tq_part::cell, tq_part::reflections, tq_part::scaling_limit});
  if (!sc->scale_ref || !sc->bulk_ref || remade || stale) {
    tq_make_scalebulk_ref_set();
    tq_make_tqscale_default();
    sc->lists_made.made();
    return true;
  }
  return false;
}

}  // namespace

void tq_make_scalebulk_ref_set() {
  const char* who = "tq_make_scalebulk_ref_set():";
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  tq_need(tq_get_tqcross(), who, "tqcross object has not been created yet.\n");
  tqscale* sc = scale_or_stop(who);
  tq_free_array(sc->scale_ref);
  tq_free_array(sc->bulk_ref);
  sc->nscale_ref = sc->nbulk_ref = 0;
  const int N = rd->nrefl;
  if (N <= 0 || !rd->smod) tq_fail(who, "There is no reflection defined yet.\n");
  tq_scratch<int16_t> flag(static_cast<std::size_t>(N), "pmsrs_rf");
  auto make = [&](bool finer, double limit, const char* tag, const char* what, int*& list,
                  int& count) {
    int n = 0;
    for (int j = 0; j < N; ++j) {
      const double d = rd->smod[j] > 0.0 ? 1.0 / rd->smod[j] : 1e30;
      flag[j] = static_cast<int16_t>(finer ? (limit > d) : (limit < d));
      n += flag[j];
    }
    if (n == 0) {
      tq_warn("There is no reflection defined based on the resolution: %8.3f; %s", limit, what);
      for (int j = 0; j < N; ++j) flag[j] = 1;
      n = N;
    }
    list = static_cast<int*>(xmalloc(sizeof(int) * n, tag));
    count = 0;
    for (int j = 0; j < N; ++j)
      if (flag[j]) list[count++] = j;
  };
  make(true, sc->reso, "pmsrs_sr", "use whole reflections for scaling.", sc->scale_ref,
       sc->nscale_ref);
  make(false, sc->bulk_reso, "pmsrs_br", "use whole reflections for bulk refinment.",
       sc->bulk_ref, sc->nbulk_ref);
  if (tq_get_verbsys_debug()) {
    auto dump = [](const char* head, const char* row, const int* list, int n) {
      std::printf(head, n);
      for (int p = 0; p < n - 16; p += 16) {
        std::printf("%s", row);
        for (int k = 0; k < 16; k += 2) std::printf(" %6d %6d", p + k, list[p + k]);
      }
    };
    dump("DEBUG SCA BULK: nscale_ref = %8d", "DEBUG SCA BULK:", sc->scale_ref, sc->nscale_ref);
    dump("DEBUG SCA BULK: nbulk_ref = %8d", "DEBUG SCA BULK REF:", sc->bulk_ref, sc->nbulk_ref);
  }
}

void tq_make_tqscale_default() {
  const char* who = "tq_make_tqscale_default():";
  tqscale* sc = scale_or_stop(who);
  tqsyspart* sp = part_or_stop(who);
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
  set_fit(sc, 0, 0, 0, 0, 0);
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

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------

void tq_opt_tqscale_param_no() {
  const char* who = "tq_opt_tqscale_param_no():";
  run_as_fit(scale_or_stop(who), [who] {
    run_method(who, M_NONE, "begin none overall scaling.\n",
             "end none overall scaling.\n");
  });
}

void tq_opt_tqscale_param_iso() {
  const char* who = "tq_opt_tqscale_param_iso():";
  run_as_fit(scale_or_stop(who), [who] {
    run_method(who, M_ISO, "begin isotropic overall scaling:\n",
             "end isotropic overall scaling.\n");
  });
}

void tq_opt_tqscale_param_aniso() {
  const char* who = "tq_opt_tqscale_param_aniso():";
  run_as_fit(scale_or_stop(who), [who] {
    run_method(who, M_ANISO, "begin anisotropic overall scaling:\n",
             "end anisotropic overall scaling.\n");
  });
}

namespace {

void multi_aniso_steps(const char* who) {
  tqscale* sc = scale_or_stop(who);
  tqsyspart* sp = part_or_stop(who);
  const bool show = show_tables(who);
  const int np = sp->npart;
  const int solvent = tq_scale_solvent_index(who, sp->solvent_part, np);
  if (show) std::printf("begin anisotropic overall scaling:\n");
  print_step_label(show, "fit k and B:\n");
  sc->ref_set = 1;
  sc->need_k_overall_scale = 1;
  sc->need_aniso_u_overall_scale = 1;
  set_fit(sc, 1, 0, 0, 0, 1);
  all_in(sc, np);
  if (solvent >= 0) sc->need_part_k_scale[solvent] = sc->need_part_b_scale[solvent] = 0;
  partitions_refined(sc, np, solvent);
  minimise_step(sc, true);
  print_first_step(sc, np, solvent, show, false, true);
  if (show) std::printf("end anisotropic overall scaling.\n");
}

// A fit's first multi fit fits the anisotropic term, which the later ones keep.
void multi_steps(const char* who) {
  tqscale* sc = scale_or_stop(who);
  const bool show = show_tables(who);
  if (show) std::printf("begin anisotropic fixed isotropic overall scaling:\n");
  if (!sc->multi_done) {
    tq_init_tqscale();
    tq_opt_tqscale_param_multi_aniso();
    sc->multi_done = 1;
  }
  sc->need_aniso_u_overall_scale = 1;
  tq_opt_tqscale_param_iso();
  if (show) std::printf("end anisotropic fixed isotropic overall scaling.\n");
}

}  // namespace

void tq_opt_tqscale_param_multi_aniso() {
  const char* who = "tq_opt_tqscale_param_multi_aniso():";
  run_as_fit(scale_or_stop(who), [who] { multi_aniso_steps(who); });
}

void tq_opt_tqscale_param_multi() {
  const char* who = "tq_opt_tqscale_param_multi():";
  run_as_fit(scale_or_stop(who), [who] { multi_steps(who); });
}

// ---------------------------------------------------------------------------
// Routes
// ---------------------------------------------------------------------------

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

// Units from the diagonal of the exact Hessian at the present parameters;
// an axis without curvature there keeps the unit 1. With `map` and
// `inverse` (n x n each) also the CG route's M and its inverse; eigenvalues
// below 1e-6 of the largest in size (flat or negative directions) count as
// that much, and a Hessian without a positive finite eigenvalue leaves M = D.
void parameter_units(eval_memo* memo, int n, double* unit, double* gscratch,
                     double* map = nullptr, double* inverse = nullptr) {
  double** h = tq_new_2d_double_array(n, n, "porpp_h");
  double f0 = 0.0;
  memo_fgh(memo, n, 1, 1, &f0, gscratch, h);
  for (int i = 0; i < n; ++i)
    unit[i] = (std::isfinite(h[i][i]) && h[i][i] > 0.0) ? 1.0 / std::sqrt(h[i][i]) : 1.0;
  if (map) {
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    const int lwork = 64 * n;
    tq_scratch<double> a(nn, "porpp_eig"), w(n, "porpp_eigw"), work(lwork, "porpp_eigwk");
    bool finite = true;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        a[i + static_cast<std::size_t>(n) * j] = h[i][j] * unit[i] * unit[j];
        finite = finite && std::isfinite(h[i][j]);
      }
    int info = 1;
    if (finite) dsyev_("V", "U", &n, a.get(), &n, w.get(), work.get(), &lwork, &info, 1, 1);
    double top = 0.0;
    for (int k = 0; info == 0 && k < n; ++k) top = std::fmax(top, std::fabs(w[k]));
    if (info != 0 || !(top > 0.0)) {
      for (std::size_t k = 0; k < nn; ++k) map[k] = inverse[k] = 0.0;
      for (int i = 0; i < n; ++i) {
        map[i + static_cast<std::size_t>(n) * i] = unit[i];
        inverse[i + static_cast<std::size_t>(n) * i] = 1.0 / unit[i];
      }
    } else {
      // M[i][k] = unit_i V[i][k] / sqrt(l_k); M^-1[k][i] = sqrt(l_k) V[i][k] / unit_i.
      for (int k = 0; k < n; ++k) {
        const double root = std::sqrt(std::fmax(std::fabs(w[k]), 1e-6 * top));
        for (int i = 0; i < n; ++i) {
          const double v = a[i + static_cast<std::size_t>(n) * k];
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

// The Newton route over the current parameter vector; f_end, when given,
// receives the target at the parameters the route ends at.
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

void tq_run_tqscale_cg_mini() {
  const char* who = "tq_run_tqscale_cg_mini():";
  tqscale* sc = tq_need(tq_get_tqscale(), who, "Linear scaling object has not been created \n");
  tqminparm* mp = tq_need(tq_get_tqminparm(), who, "tqminparm object has not been created \n");
  int n = tq_cnt_tqscale_nparm();
  if (n == 0) return;
  int print = print_flag(who);
  tq_scratch<double> q(n, "porpp_q"), d(n, "porpp_d"), g(n, "porpp_g"), w1(n, "popp_wrk1"),
      w2(n, "popp_wrk2"), qold(n, "porpp_qold"), unit(n, "porpp_unit");
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  tq_scratch<double> map(nn, "porpp_map"), inverse(nn, "porpp_inv");
  memo_scope memo;
  parameter_units(&memo.memo, n, unit.get(), g.get(), map.get(), inverse.get());
  const scale_route r{unit.get(), map.get(), inverse.get(), &memo.memo};
  double f = 0.0;
  int ncyc = sc->ncyc, maxls = mp->maxstepinlinesearch;
  double tol = sc->cutoff, step0 = mp->initstepsize, stepmax = mp->maxstepsize;
  tq_cg_minimize(
      &n, q.get(), &f, g.get(), d.get(), w1.get(), w2.get(), qold.get(), &ncyc, &tol, &step0,
      &stepmax, &maxls, &print,
      [&r](int* m, double* y, double* fy, double* gy) { scaled_cg_eval(r, m, y, fy, gy); },
      [&r](int* m, double* y) { scaled_cg_getparm(r, m, y); });
}

void tq_run_tqscale_newton_mini() {
  const char* who = "tq_run_tqscale_newton_mini():";
  tqscale* sc = scale_or_stop(who);
  tq_scale_newton_run(sc->ncyc, sc->cutoff, print_flag(who));
}

// ---------------------------------------------------------------------------
// Parameter vector
// ---------------------------------------------------------------------------

int tq_cnt_tqscale_nparm() {
  const vec_ctx c = vector_context("tq_cnt_tqscale_nparm():");
  return walk_params(
      c.sc, c.npart, c.cs, [](int, double*) {}, [](int, int, const int*) {});
}

int tq_has_tqscale_refine_param() {
  const char* who = "tq_has_tqscale_refine_param():";
  tqscale* sc = scale_or_stop(who);
  tqsyspart* sp = part_or_stop(who);
  if (refined(sc->need_k_overall_scale, sc->fit_k_overall_scale) ||
      refined(sc->need_iso_b_overall_scale, sc->fit_iso_b_overall_scale) ||
      refined(sc->need_iso_k1_overall_scale, sc->fit_iso_k1_overall_scale) ||
      refined(sc->need_iso_b1_overall_scale, sc->fit_iso_b1_overall_scale) ||
      refined(sc->need_aniso_u_overall_scale, sc->fit_aniso_u_overall_scale))
    return 1;
  if (!sc->need_part_k_scale || sc->npart != sp->npart) return 0;
  for (int i = 0; i < sp->npart; ++i)
    if (refined(sc->need_part_k_scale[i], sc->fit_part_k_scale[i]) ||
        refined(sc->need_part_b_scale[i], sc->fit_part_b_scale[i]))
      return 1;
  return 0;
}

int tq_download_tqscale_parm(int n, double* x) {
  const char* who = "tq_download_tqscale_parm():";
  const vec_ctx c = vector_context(who);
  check_count(who, tq_cnt_tqscale_nparm(), n);
  tqscale* sc = c.sc;
  walk_params(
      sc, c.npart, c.cs, [&](int i, double* v) { x[i] = *v; },
      [&](int i, int, const int* comp) { x[i] = sc->overall_u_aniso[comp[0]]; });
  return n;
}

void tq_upload_tqscale_parm_core(int n, double* x) {
  const char* who = "tq_upload_tqscale_parm_core():";
  const vec_ctx c = vector_context(who);
  check_count(who, tq_cnt_tqscale_nparm(), n);
  tqscale* sc = c.sc;
  walk_params(
      sc, c.npart, c.cs, [&](int i, double* v) { *v = x[i]; },
      [&](int i, int nset, const int* comp) {
        for (int k = 0; k < nset; ++k) sc->overall_u_aniso[comp[k]] = x[i];
      });
}

void tq_upload_tqscale_parm(int n, double* x) {
  tq_upload_tqscale_parm_core(n, x);
  tq_limit_tqscale_parm();
}

// The bounds tq_limit_tqscale_parm holds each entry of the parameter vector
// to (infinite for the unbounded ones).
void tq_scale_parameter_bounds(int n, double* lo, double* hi) {
  const vec_ctx c = vector_context("tq_limit_tqscale_parm():");
  tqscale* sc = c.sc;
  for (int i = 0; i < n; ++i) {
    lo[i] = -HUGE_VAL;
    hi[i] = HUGE_VAL;
  }
  walk_params(
      sc, c.npart, c.cs,
      [&](int i, double* v) {
        if (v == &sc->overall_b) {
          lo[i] = sc->overall_b_min;
          hi[i] = sc->overall_b_max;
        } else if (v == &sc->overall_k1) {
          lo[i] = sc->overall_k1_min;
          hi[i] = sc->overall_k1_max;
        } else if (v == &sc->overall_b1) {
          lo[i] = sc->overall_b1_min;
          hi[i] = sc->overall_b1_max;
        } else if (!std::less<const double*>()(v, sc->part_b) &&
                   std::less<const double*>()(v, sc->part_b + c.npart)) {
          lo[i] = sc->part_b_min;
          hi[i] = sc->part_b_max;
        }
      },
      [](int, int, const int*) {});
}

int tq_limit_tqscale_parm() {
  const char* who = "tq_limit_tqscale_parm():";
  tqscale* sc = scale_or_stop(who);
  tqsyspart* sp = part_or_stop(who);
  auto clamp = [](double& v, double lo, double hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
  };
  if (refined(sc->need_iso_b_overall_scale, sc->fit_iso_b_overall_scale))
    clamp(sc->overall_b, sc->overall_b_min, sc->overall_b_max);
  if (refined(sc->need_iso_k1_overall_scale, sc->fit_iso_k1_overall_scale))
    clamp(sc->overall_k1, sc->overall_k1_min, sc->overall_k1_max);
  if (refined(sc->need_iso_b1_overall_scale, sc->fit_iso_b1_overall_scale))
    clamp(sc->overall_b1, sc->overall_b1_min, sc->overall_b1_max);
  if (sc->part_b && sc->npart == sp->npart)
    for (int i = 0; i < sp->npart; ++i)
      if (refined(sc->need_part_b_scale[i], sc->fit_part_b_scale[i]))
        clamp(sc->part_b[i], sc->part_b_min, sc->part_b_max);
  return sp->npart;
}

void tq_apply_ls_shifts(int* n, double* step, double* shifts) {
  const char* who = "tq_apply_ls_shifts():";
  const vec_ctx c = vector_context(who);
  check_count(who, tq_cnt_tqscale_nparm(), *n);
  tqscale* sc = c.sc;
  walk_params(
      sc, c.npart, c.cs, [&](int i, double* v) { *v += *step * shifts[i]; },
      [&](int i, int nset, const int* comp) {
        const double v = sc->overall_u_aniso[comp[0]] + *step * shifts[i];
        for (int k = 0; k < nset; ++k) sc->overall_u_aniso[comp[k]] = v;
      });
  tq_limit_tqscale_parm();
}

void tq_tqscale_cg_eval(int* n, double* x, double* f, double* g) {
  tq_upload_tqscale_parm(*n, x);
  tq_calc_tqscale_fgh(*n, 1, 0, f, g, nullptr);
}

void tq_tqscale_cg_getparm(int* n, double* x) {
  tq_download_tqscale_parm(*n, x);
}

int tq_download_tqscale_parm_ref(int* n, double* x) {
  return tq_download_tqscale_parm(*n, x);
}

void tq_upload_tqscale_parm_ref(int* n, double* x) {
  tq_upload_tqscale_parm(*n, x);
}

int tq_cnt_tqscale_nparm_ref(int* n) {
  *n = tq_cnt_tqscale_nparm();
  return *n;
}

void tq_trial_tqscale_parm_ref(int* n, double* step, double* x, double* trial, double* direction) {
  for (int i = 0; i < *n; ++i) trial[i] = x[i] + *step * direction[i];
  tq_upload_tqscale_parm_core(*n, trial);
}
