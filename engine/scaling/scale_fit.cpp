// The scaling fit: reference lists, the step sequences of the four methods
// (none, isotropic, anisotropic, multi), the start grid of the bulk terms
// and the routes each step runs (CG, then Newton for the Newton and TN
// minimisers). The parameter vector the routes move is in scale_vector.cpp,
// the routes themselves in scale_routes.cpp; where a refit starts (the
// defaults and the initial k among its starts) and the optimum a fit's
// answer must reach are in scale_optimum.cpp.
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
#include "scaling/scale_routes.hpp"
#include "scaling/scaling.hpp"

namespace {

const char* const kNoScale = "tqscale object has not been created \n";
const char* const kNoPart = "tqsyspart object has not been created \n";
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
// Routes (scale_routes.cpp), with the records' settings and the print flag
// ---------------------------------------------------------------------------

void tq_run_tqscale_cg_mini() {
  const char* who = "tq_run_tqscale_cg_mini():";
  tqscale* sc = tq_need(tq_get_tqscale(), who, "Linear scaling object has not been created \n");
  tqminparm* mp = tq_need(tq_get_tqminparm(), who, "tqminparm object has not been created \n");
  if (tq_cnt_tqscale_nparm() == 0) return;
  tq_scale_cg_run(sc->ncyc, sc->cutoff, *mp, print_flag(who));
}

void tq_run_tqscale_newton_mini() {
  const char* who = "tq_run_tqscale_newton_mini():";
  tqscale* sc = scale_or_stop(who);
  tq_scale_newton_run(sc->ncyc, sc->cutoff, print_flag(who));
}
