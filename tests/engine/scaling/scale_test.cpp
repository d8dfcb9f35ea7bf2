// The scaling target against central differences (every crystal-system tie
// set, Babinet on and off, three partitions with a solvent one), the fit
// recovering a known scale model from noise-free data, the scale factors and
// the fit's stops.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "engine_test_util.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scale_internal.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "thread_watch.hpp"

namespace {

using Vec = std::vector<double>;

std::string mtz_1cbs() {
  return std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz";
}

template <class T>
T* block(int n, T value, const char* tag) {
  T* p = static_cast<T*>(xmalloc(sizeof(T) * static_cast<std::size_t>(n), tag));
  for (int i = 0; i < n; ++i) p[i] = value;
  return p;
}

// The truth of a synthetic scale model.
struct truth {
  double k = 1.7, b = 0.0, k1 = 0.0, b1 = 200.0;
  double u[6] = {0, 0, 0, 0, 0, 0};
  Vec pk, pb;
};

// Fo of the scale model over partitions F_i (every partition in the model).
double model_fo(const truth& t, const tqrefdata* rd, const tqstructfact* sf, int np, int h,
                bool iso, bool babinet, bool aniso) {
  const double q = rd->smod[h] * rd->smod[h] / 4.0;
  const double* s = rd->s[h];
  const double uss = t.u[0] * s[0] * s[0] + t.u[1] * s[1] * s[1] + t.u[2] * s[2] * s[2] +
                     2 * t.u[3] * s[0] * s[1] + 2 * t.u[4] * s[0] * s[2] + 2 * t.u[5] * s[1] * s[2];
  double K = t.k * (iso ? std::exp(-t.b * q) : 1.0) *
             (1.0 - (babinet ? t.k1 * std::exp(-t.b1 * q) : 0.0)) * (aniso ? std::exp(-uss) : 1.0);
  double a = 0.0, b = 0.0;
  for (int i = 0; i < np; ++i) {
    const double c = t.pk[i] * std::exp(-t.pb[i] * q);
    a += c * sf->a_raw.rows[i][h];
    b += c * sf->b_raw.rows[i][h];
  }
  return K * std::sqrt(a * a + b * b);
}

// 1cbs reflections (P 21 21 21) with np hand-made partitions: partition 0 a
// random "protein", the last one (when solvent) a smooth low-resolution
// "mask" whose amplitude falls with resolution like a flat solvent's.
class Scaling : public EngineTest {
 protected:
  int np_ = 0;
  void SetUp() override {
    EngineTest::SetUp();
    tq_run_section_job(std::string("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n"
                                   "RESO 2.4 20\nREAD refl mtz file ") +
                       mtz_1cbs() + " coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n");
    tq_run_tqexptab_checker();
  }
  void TearDown() override {
    if (tq_tolvek_exists()) {
      tq_get_tqsyspart()->npart = 0;  // the partition tables were never made
      tq_get_tqsyspart()->solvent_part = -9999;
    }
    EngineTest::TearDown();
  }
  void make_partitions(int np, bool solvent, unsigned seed) {
    np_ = np;
    tqrefdata* rd = tq_get_tqrefdata();
    const int n = rd->nrefl;
    tqstructfact* sf = tq_get_tqstructfact();
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    for (tqsftable* t : {&sf->a_raw, &sf->b_raw}) {
      tq_free_sftable(t);
      t->rows = block<double*>(np, nullptr, "test_sft");
      for (int i = 0; i < np; ++i) t->rows[i] = block<double>(n, 0.0, "test_sfr");
      t->ntable = np;
      t->nrefl = n;
    }
    for (int h = 0; h < n; ++h) {
      const double s2 = rd->smod[h] * rd->smod[h];
      for (int i = 0; i < np; ++i) {
        const bool mask = solvent && i == np - 1;
        const double amp = mask ? 900.0 * std::exp(-60.0 * s2) : (i == 0 ? 300.0 : 80.0);
        sf->a_raw.rows[i][h] = amp * nd(rng);
        sf->b_raw.rows[i][h] = amp * nd(rng);
      }
    }
    tqsyspart* sp = tq_get_tqsyspart();
    sp->npart = np;
    sp->solvent_part = solvent ? np - 1 : -9999;
  }
  // Fo from a truth; returns the truth for comparisons.
  void set_fo(const truth& t, bool iso, bool babinet, bool aniso, double noise = 0.0) {
    tqrefdata* rd = tq_get_tqrefdata();
    std::mt19937 rng(5);
    std::normal_distribution<double> nd(0.0, 1.0);
    for (int h = 0; h < rd->nrefl; ++h)
      rd->FOBS[h] =
          static_cast<float>(model_fo(t, rd, tq_get_tqstructfact(), np_, h, iso, babinet, aniso) *
                             (1.0 + noise * nd(rng)));
  }
};

// ---------------------------------------------------------------------------
// Target, gradient and Hessian

struct fd_case {
  int crystal_system;
  bool babinet;
};

TEST_F(Scaling, TargetGradientAndHessianMatchCentralDifferences) {
  make_partitions(3, true, 11);
  truth t;
  t.k = 1.3;
  t.b = 4.0;
  t.pk = {1.0, 0.7, 0.35};
  t.pb = {0.0, 5.0, 45.0};
  set_fo(t, true, false, false, 0.05);  // a residual, so the r d2F term counts
  tq_init_tqscale();
  tqscale* sc = tq_get_tqscale();
  tqspg* spg = tq_get_tqspg();
  std::vector<fd_case> cases;
  for (int cs = 1; cs <= 8; ++cs) cases.push_back({cs, false});
  for (int cs = 1; cs <= 8; ++cs) cases.push_back({cs, true});
  for (const fd_case& c : cases) {
    spg->crystal_system_id = c.crystal_system;
    sc->ref_set = 2;
    sc->overall_k = 1.1;
    sc->overall_b = 3.0;
    sc->overall_k1 = 0.3;
    sc->overall_b1 = 70.0;
    const double u[6] = {0.12, 0.09, 0.15, 0.02, -0.03, 0.01};
    std::memcpy(sc->overall_u_aniso, u, sizeof u);
    sc->part_k[0] = 0.9, sc->part_k[1] = 0.8, sc->part_k[2] = 0.4;
    sc->part_b[0] = 1.0, sc->part_b[1] = 6.0, sc->part_b[2] = 40.0;
    // Every term in the model and refined: isotropic B and U together, the
    // Babinet term as the case says.
    sc->need_k_overall_scale = sc->fit_k_overall_scale = 1;
    sc->need_iso_b_overall_scale = sc->fit_iso_b_overall_scale = 1;
    sc->need_iso_k1_overall_scale = sc->fit_iso_k1_overall_scale = c.babinet;
    sc->need_iso_b1_overall_scale = sc->fit_iso_b1_overall_scale = c.babinet;
    sc->need_aniso_u_overall_scale = sc->fit_aniso_u_overall_scale = 1;
    for (int i = 0; i < 3; ++i)
      sc->need_part_k_scale[i] = sc->need_part_b_scale[i] = sc->fit_part_k_scale[i] =
          sc->fit_part_b_scale[i] = 1;
    const int n = tq_cnt_tqscale_nparm();
    const int want_n =
        2 + (c.babinet ? 2 : 0) + (int[]){6, 4, 3, 2, 2, 3, 3, 0}[c.crystal_system - 1] + 6;
    ASSERT_EQ(n, want_n) << "crystal system " << c.crystal_system;
    Vec x0(n), g(n), x(n), gp(n), gm(n);
    tq_download_tqscale_parm(n, x0.data());
    tq_upload_tqscale_parm_core(n, x0.data());  // tied components follow their entry
    double** h = tq_new_2d_double_array(n, n, "test_h");
    double f = 0.0;
    tq_calc_tqscale_fgh(n, 1, 1, &f, g.data(), h);
    auto eval = [&](const Vec& xx, double* gg) {
      Vec copy = xx;
      tq_upload_tqscale_parm_core(n, copy.data());
      double v = 0.0;
      tq_calc_tqscale_fgh(n, gg ? 1 : 0, 0, &v, gg, nullptr);
      return v;
    };
    double gmax = 0.0, hmax = 0.0;
    for (int i = 0; i < n; ++i) {
      gmax = std::max(gmax, std::fabs(g[i]));
      for (int j = 0; j < n; ++j) hmax = std::max(hmax, std::fabs(h[i][j]));
    }
    for (int i = 0; i < n; ++i) {
      const double step = 1e-5 * std::max(1.0, std::fabs(x0[i]));
      x = x0;
      x[i] += step;
      const double fp = eval(x, gp.data());
      x = x0;
      x[i] -= step;
      const double fm = eval(x, gm.data());
      const double num = (fp - fm) / (2 * step);
      EXPECT_NEAR(g[i], num, 1e-6 * gmax)
          << "cs " << c.crystal_system << " babinet " << c.babinet << " grad " << i;
      for (int j = 0; j < n; ++j)
        EXPECT_NEAR(h[j][i], (gp[j] - gm[j]) / (2 * step), 1e-6 * hmax)
            << "cs " << c.crystal_system << " babinet " << c.babinet << " hess " << j << "," << i;
    }
    tq_upload_tqscale_parm_core(n, x0.data());
    tq_free_2d_double_array(h);
  }
}

// A fit's route keeps exponentials and the partitions' model sum between
// evaluations. Along a sequence that moves the overall terms alone, then a
// partition's k, then its B, then returns to an earlier point, every memoised
// evaluation must equal a fresh one bit for bit (a sum kept past a change
// of the partitions would not). Reflections of zero weight and of zero model
// amplitude sit inside the derivative blocks. On threads (the list in
// segments side by side, added in list order) every call equals the
// one-thread call bit for bit.
TEST_F(Scaling, MemoisedEvaluationsEqualFreshOnes) {
  make_partitions(3, true, 23);
  truth t;
  t.pk = {1.0, 0.6, 0.3};
  t.pb = {0.0, 8.0, 50.0};
  set_fo(t, true, true, true, 0.05);
  tqrefdata* rd = tq_get_tqrefdata();
  tqstructfact* sf = tq_get_tqstructfact();
  rd->WT = block<float>(rd->nrefl, 1.0f, "test_wt");
  for (int h = 0; h < rd->nrefl; h += 7) rd->WT[h] = 0.0f;
  for (int h = 3; h < rd->nrefl; h += 101)
    for (int i = 0; i < 3; ++i) sf->a_raw.rows[i][h] = sf->b_raw.rows[i][h] = 0.0;
  tq_init_tqscale();
  tqscale* sc = tq_get_tqscale();
  sc->ref_set = 2;
  sc->overall_k = 1.2;
  sc->overall_b = 2.0;
  sc->overall_k1 = 0.25;
  sc->overall_b1 = 80.0;
  const double u0[6] = {0.1, 0.08, 0.13, 0.0, 0.0, 0.0};
  std::memcpy(sc->overall_u_aniso, u0, sizeof u0);
  sc->part_k[0] = 1.0, sc->part_k[1] = 0.7, sc->part_k[2] = 0.35;
  sc->part_b[0] = 0.0, sc->part_b[1] = 5.0, sc->part_b[2] = 45.0;
  sc->need_k_overall_scale = sc->fit_k_overall_scale = 1;
  sc->need_iso_b_overall_scale = sc->fit_iso_b_overall_scale = 1;
  sc->need_iso_k1_overall_scale = sc->fit_iso_k1_overall_scale = 1;
  sc->need_iso_b1_overall_scale = sc->fit_iso_b1_overall_scale = 1;
  sc->need_aniso_u_overall_scale = sc->fit_aniso_u_overall_scale = 1;
  for (int i = 0; i < 3; ++i) sc->need_part_k_scale[i] = sc->need_part_b_scale[i] = 1;
  // Two rounds: the overall terms alone refined (no partition slot), then
  // the partitions refined too.
  for (int with_parts = 0; with_parts < 2; ++with_parts) {
    for (int i = 1; i < 3; ++i) sc->fit_part_k_scale[i] = sc->fit_part_b_scale[i] = with_parts;
    auto fresh_then_memo = [&](tq_scale_exp_memo* memo, const char* step) {
      const int n = tq_cnt_tqscale_nparm();
      Vec g0(n), g1(n);
      double** h0 = tq_new_2d_double_array(n, n, "test_h0");
      double** h1 = tq_new_2d_double_array(n, n, "test_h1");
      double f0 = 0.0, f1 = 0.0;
      tq_set_thread_count(1);
      tq_scale_exp_memo* outer = tq_set_scale_exp_memo(nullptr);
      tq_calc_tqscale_fgh(n, 1, 1, &f0, g0.data(), h0);
      tq_set_scale_exp_memo(memo);
      tq_calc_tqscale_fgh(n, 1, 1, &f1, g1.data(), h1);
      double fv = 0.0;  // a value-only call through the same memo
      tq_calc_tqscale_fgh(n, 0, 0, &fv, nullptr, nullptr);
      // Gradient-only calls (their own pass without the Hessian's rows),
      // through the memo and fresh, give the Hessian call's value and
      // gradient.
      Vec g2(n), g3(n);
      double f2 = 0.0, f3 = 0.0;
      tq_calc_tqscale_fgh(n, 1, 0, &f2, g2.data(), nullptr);
      tq_set_scale_exp_memo(nullptr);
      tq_calc_tqscale_fgh(n, 1, 0, &f3, g3.data(), nullptr);
      tq_set_scale_exp_memo(outer);
      EXPECT_EQ(std::memcmp(&f0, &f1, sizeof f0), 0) << step << " " << f0 << " " << f1;
      EXPECT_EQ(std::memcmp(&f0, &fv, sizeof f0), 0) << step;
      EXPECT_EQ(std::memcmp(&f0, &f2, sizeof f0), 0) << step;
      EXPECT_EQ(std::memcmp(&f0, &f3, sizeof f0), 0) << step;
      EXPECT_EQ(std::memcmp(g0.data(), g1.data(), sizeof(double) * n), 0) << step;
      EXPECT_EQ(std::memcmp(g0.data(), g2.data(), sizeof(double) * n), 0) << step;
      EXPECT_EQ(std::memcmp(g0.data(), g3.data(), sizeof(double) * n), 0) << step;
      for (int i = 0; i < n; ++i)
        EXPECT_EQ(std::memcmp(h0[i], h1[i], sizeof(double) * n), 0) << step << " row " << i;
      // The same calls on threads, fresh and through the memo.
      thread_watch watch;
      for (int threads : watch.counts({2, 3, 8})) {
        tq_set_thread_count(threads);
        for (tq_scale_exp_memo* m : {static_cast<tq_scale_exp_memo*>(nullptr), memo}) {
          tq_set_scale_exp_memo(m);
          double ft = 0.0, fvt = 0.0, fgt = 0.0;
          Vec gt(n), ggt(n);
          tq_calc_tqscale_fgh(n, 1, 1, &ft, gt.data(), h1);
          tq_calc_tqscale_fgh(n, 0, 0, &fvt, nullptr, nullptr);
          tq_calc_tqscale_fgh(n, 1, 0, &fgt, ggt.data(), nullptr);
          const std::string at = std::string(step) + (m ? ", memo, " : ", fresh, ") +
                                 std::to_string(threads) + " threads";
          EXPECT_EQ(std::memcmp(&f0, &ft, sizeof f0), 0) << at;
          EXPECT_EQ(std::memcmp(&f0, &fvt, sizeof f0), 0) << at;
          EXPECT_EQ(std::memcmp(&f0, &fgt, sizeof f0), 0) << at;
          EXPECT_EQ(std::memcmp(g0.data(), gt.data(), sizeof(double) * n), 0) << at;
          EXPECT_EQ(std::memcmp(g0.data(), ggt.data(), sizeof(double) * n), 0) << at;
          for (int i = 0; i < n; ++i)
            EXPECT_EQ(std::memcmp(h0[i], h1[i], sizeof(double) * n), 0) << at << " row " << i;
        }
        tq_set_thread_count(1);
      }
      tq_set_scale_exp_memo(outer);
      tq_free_2d_double_array(h0);
      tq_free_2d_double_array(h1);
    };
    tq_scale_exp_memo memo;
    fresh_then_memo(&memo, "start");
    sc->overall_u_aniso[0] = 0.2;
    sc->overall_b = 3.0;
    fresh_then_memo(&memo, "overall terms moved");
    sc->part_k[2] = 0.4;
    fresh_then_memo(&memo, "solvent k moved");
    sc->part_b[1] = 9.0;
    fresh_then_memo(&memo, "partition B moved");
    sc->part_k[2] = 0.35;
    sc->part_b[1] = 5.0;
    std::memcpy(sc->overall_u_aniso, u0, sizeof u0);
    sc->overall_b = 2.0;
    fresh_then_memo(&memo, "back at the start");
    // The overall terms to and fro, as the start grid moves them: the
    // earlier exponentials come back in turn.
    for (int round = 0; round < 2; ++round) {
      sc->overall_u_aniso[1] = 0.05 + 0.01 * round;
      sc->overall_b1 = 60.0 - round;
      fresh_then_memo(&memo, "overall terms moved again");
      sc->overall_u_aniso[1] = u0[1];
      sc->overall_b1 = 80.0;
      fresh_then_memo(&memo, "overall terms back");
    }
    // The other reference list through the same memo, and back.
    sc->ref_set = 1;
    fresh_then_memo(&memo, "scale list");
    sc->ref_set = 2;
    fresh_then_memo(&memo, "bulk list again");
    // A partition whose B is not in the model leaves the model; its k slot
    // (when refined) stays, without terms.
    sc->need_part_b_scale[1] = 0;
    fresh_then_memo(&memo, "partition out of the model");
    sc->need_part_b_scale[1] = 1;
  }
  tq_set_thread_count(0);
  tq_free_array(rd->WT);
}

TEST_F(Scaling, PartitionOutOfTheModelAndCutOffExponentials) {
  make_partitions(2, false, 3);
  truth t;
  t.pk = {1.0, 1.0};
  t.pb = {0.0, 0.0};
  set_fo(t, false, false, false);
  tq_init_tqscale();
  tqscale* sc = tq_get_tqscale();
  sc->ref_set = 1;
  sc->need_k_overall_scale = sc->fit_k_overall_scale = 1;
  sc->need_iso_b_overall_scale = 0;
  sc->overall_b = 1e6;  // not in the model: no effect
  sc->overall_k = t.k;
  for (int i = 0; i < 2; ++i) sc->need_part_k_scale[i] = sc->need_part_b_scale[i] = 1;
  double f = -1.0, g = 0.0;
  tq_calc_tqscale_fgh(1, 1, 0, &f, &g, nullptr);
  EXPECT_NEAR(f, 0.0, 1e-12);
  EXPECT_NEAR(g, 0.0, 1e-9);
  // Partition 1 out of the model: it contributes nothing.
  sc->need_part_k_scale[1] = sc->need_part_b_scale[1] = 0;
  tq_calc_tqscale_fgh(1, 1, 0, &f, &g, nullptr);
  EXPECT_GT(f, 0.01);
  // An isotropic exponent above 50 everywhere: every Fc 0, the target 1 and
  // no derivative (Fc = 0 adds none).
  sc->need_part_k_scale[1] = sc->need_part_b_scale[1] = 1;
  sc->need_iso_b_overall_scale = 1;
  tq_calc_tqscale_fgh(1, 1, 0, &f, &g, nullptr);
  EXPECT_NEAR(f, 1.0, 1e-12);
  EXPECT_EQ(g, 0.0);
}

// ---------------------------------------------------------------------------
// Synthetic recovery

struct recovery_case {
  const char* what;
  int method;  // 2 iso, 3 aniso, 1 none
  bool babinet;
  bool solvent;
  int minimizer;  // 1 CG, 2 Newton (after CG)
  int repeats;    // fits in a row
};

TEST_F(Scaling, FitRecoversTheScaleModelFromNoiseFreeData) {
  const recovery_case cases[] = {
      {"aniso + solvent, Newton", 3, false, true, 2, 1},
      {"iso + solvent, Newton", 2, false, true, 2, 1},
      {"none + solvent, Newton", 1, false, true, 2, 1},
      {"aniso + solvent, CG", 3, false, true, 1, 1},
      {"aniso + Babinet, Newton", 3, true, false, 2, 1},
      {"aniso + Babinet, CG", 3, true, false, 1, 1},
      {"iso + Babinet + solvent, Newton", 2, true, true, 2, 1},
      {"iso + Babinet + solvent, CG", 2, true, true, 1, 1},
  };
  for (const recovery_case& c : cases) {
    make_partitions(2, c.solvent, 21);
    tqscale* sc = tq_get_tqscale();
    tq_get_tqspg()->crystal_system_id = 3;  // P 21 21 21: U11, U22, U33
    truth t;
    t.k = 1.7;
    t.pk = {1.0, c.solvent ? 0.37 : 1.0};
    t.pb = {0.0, c.solvent ? 48.0 : 0.0};
    if (c.method == 2) t.b = 12.0;
    if (c.method == 3) {
      t.u[0] = 12.0 / 4, t.u[1] = 6.0 / 4, t.u[2] = 15.0 / 4;
    }
    if (c.babinet) {
      t.k1 = 0.3;
      t.b1 = 100.0;
    }
    set_fo(t, c.method == 2, c.babinet, c.method == 3);
    // A fresh fit: lists and defaults made again.
    tq_free_array(sc->scale_ref);
    tq_free_array(sc->bulk_ref);
    sc->method = c.method;
    sc->minimizer = c.minimizer;
    sc->babinet = c.babinet ? 1 : 0;
    sc->ncyc = 200;
    sc->nrepeat = 4;
    sc->cutoff = 1e-9;
    sc->reso = 100.0;  // every reflection on the scale list
    tq_get_tqsolvent()->solvden = 0.3;
    tq_get_tqsolvent()->solvtemp = 30.0;
    // One fit: its last step refines every term together, so the truth is
    // reached without repeated fits. The Babinet terms start from their
    // defaults (k1 0: the fit searches their start). Both routes reach the
    // truth within the default cycle count, CG alone in the correlated
    // iso + Babinet + solvent valley too.
    for (int rep = 0; rep < c.repeats; ++rep) captured([] { tq_opt_tqscale_param(); });
    auto near = [&](double got, double want, const char* name) {
      EXPECT_NEAR(got, want, 1e-3 * std::max(1.0, std::fabs(want))) << c.what << ": " << name;
    };
    near(sc->overall_k, t.k, "k");
    if (c.method == 2) near(sc->overall_b, t.b, "B");
    if (c.method == 3)
      for (int i = 0; i < 3; ++i) near(sc->overall_u_aniso[i] * 4, t.u[i] * 4, "B tensor");
    if (c.solvent) {
      near(sc->part_k[1], t.pk[1], "ksol");
      near(sc->part_b[1], t.pb[1], "Bsol");
    }
    if (c.babinet) {
      near(sc->overall_k1, t.k1, "k1");
      near(sc->overall_b1, t.b1, "B1");
    }
    tq_get_tqsyspart()->npart = 0;
  }
}

// The start grid of the bulk terms screens its points on every fourth
// reflection of a long list and scores only the best quarter on the whole
// list: on noisy data the fit must end exactly where scoring every point on
// the whole list ends (the solvent grid alone, and the Babinet grid after it).
TEST_F(Scaling, ScreenedStartGridEndsWhereTheWholeGridEnds) {
  struct screen_case {
    const char* what;
    int method;
    bool babinet;
  };
  const screen_case cases[] = {
      {"aniso + solvent", 3, false},
      {"iso + Babinet + solvent", 2, true},
  };
  for (const screen_case& c : cases) {
    make_partitions(2, true, 33);
    tq_get_tqspg()->crystal_system_id = 3;
    truth t;
    t.k = 1.3;
    t.b = c.method == 2 ? 9.0 : 0.0;
    if (c.method == 3) t.u[0] = 2.0, t.u[1] = 0.5, t.u[2] = 3.0;
    t.k1 = c.babinet ? 0.2 : 0.0;
    t.pk = {1.0, 0.33};
    t.pb = {0.0, 55.0};
    set_fo(t, c.method == 2, c.babinet, c.method == 3, 0.05);
    struct fitted {
      double k, b, k1, b1, u[6], pk, pb;
    };
    auto fit = [&](bool screen) {
      tqscale* sc = tq_get_tqscale();
      tq_free_array(sc->scale_ref);
      tq_free_array(sc->bulk_ref);
      sc->method = c.method;
      sc->minimizer = 2;
      sc->babinet = c.babinet ? 1 : 0;
      sc->reso = 100.0;
      const bool old = tq_set_scale_start_screen(screen);
      captured([] { tq_opt_tqscale_param(); });
      tq_set_scale_start_screen(old);
      EXPECT_GE(sc->nbulk_ref, 2000) << c.what << ": the list must be long enough to screen";
      fitted f{sc->overall_k, sc->overall_b, sc->overall_k1, sc->overall_b1, {},
               sc->part_k[1], sc->part_b[1]};
      std::memcpy(f.u, sc->overall_u_aniso, sizeof f.u);
      return f;
    };
    const fitted whole = fit(false), screened = fit(true);
    EXPECT_EQ(std::memcmp(&whole, &screened, sizeof whole), 0) << c.what;
    EXPECT_EQ(screened.k, whole.k) << c.what;
    EXPECT_EQ(screened.pk, whole.pk) << c.what;
    EXPECT_EQ(screened.pb, whole.pb) << c.what;
    tq_get_tqsyspart()->npart = 0;
  }
}

// The Babinet terms trade off against k and the B tensor, which the fit
// refits only in its first step: the alternation converges too slowly for a
// test. Their own step (k and U at the truth) recovers them.
TEST_F(Scaling, BabinetStepRecoversK1AndB1) {
  make_partitions(1, false, 21);
  tq_get_tqspg()->crystal_system_id = 3;
  truth t;
  t.pk = {1.0};
  t.pb = {0.0};
  t.u[0] = 3.0, t.u[1] = 1.5, t.u[2] = 3.75;
  t.k1 = 0.3;
  t.b1 = 100.0;
  set_fo(t, false, true, true);
  tqscale* sc = tq_get_tqscale();
  sc->reso = 100.0;
  tq_init_tqscale();
  sc->overall_k = t.k;
  std::memcpy(sc->overall_u_aniso, t.u, sizeof t.u);
  sc->ref_set = 2;
  sc->need_k_overall_scale = sc->need_aniso_u_overall_scale = 1;
  sc->need_iso_k1_overall_scale = sc->need_iso_b1_overall_scale = 1;
  sc->fit_iso_k1_overall_scale = sc->fit_iso_b1_overall_scale = 1;
  sc->need_part_k_scale[0] = sc->need_part_b_scale[0] = 1;
  sc->cutoff = 1e-12;
  // From the defaults (k1 0, B1 200) the minimisers stall in this synthetic
  // case; from a start nearer the truth they reach it.
  sc->overall_k1 = 0.2;
  sc->overall_b1 = 130.0;
  // The fit's Newton route: CG first, then Newton from where CG ended.
  captured([] {
    tq_run_tqscale_cg_mini();
    tq_run_tqscale_newton_mini();
  });
  EXPECT_NEAR(sc->overall_k1, t.k1, 1e-3 * t.k1);
  EXPECT_NEAR(sc->overall_b1, t.b1, 1e-3 * t.b1);
}

// ---------------------------------------------------------------------------
// Scale factors

TEST_F(Scaling, ScaleFactorsFollowTheModel) {
  make_partitions(2, true, 4);
  tq_init_tqscale();
  tqscale* sc = tq_get_tqscale();
  tqrefdata* rd = tq_get_tqrefdata();
  // Right after the defaults every factor equals overall_k.
  tq_set_ls_scale_factor();
  for (int j = 0; j < rd->nrefl; j += 97) EXPECT_EQ(sc->ls_scale_factor[1][j], sc->overall_k);
  sc->need_iso_b_overall_scale = 1;
  sc->overall_b = 8.0;
  sc->need_part_k_scale[1] = sc->need_part_b_scale[1] = 1;
  sc->part_k[1] = 0.4;
  sc->part_b[1] = 50.0;
  tq_set_ls_scale_factor();
  for (int j = 0; j < rd->nrefl; j += 97) {
    const double q = rd->smod[j] * rd->smod[j] / 4;
    EXPECT_DOUBLE_EQ(sc->ls_scale_factor[0][j], sc->overall_k * std::exp(-8.0 * q));
    EXPECT_DOUBLE_EQ(sc->ls_scale_factor[1][j],
                     sc->overall_k * std::exp(-8.0 * q) * 0.4 * std::exp(-50.0 * q));
  }
  tq_scale_structfactor();
  tqstructfact* sf = tq_get_tqstructfact();
  EXPECT_DOUBLE_EQ(sf->a_scaled.rows[1][5], sc->ls_scale_factor[1][5] * sf->a_raw.rows[1][5]);
  // A changed partition count remakes the table.
  tq_get_tqsyspart()->npart = 1;
  tq_set_ls_scale_factor();
  EXPECT_EQ(sc->nls_scale_factor, 1);
  tq_get_tqsyspart()->npart = 2;
}

// ---------------------------------------------------------------------------
// Stops

TEST_F(Scaling, BadInputStopsBeforeAnyFit) {
  make_partitions(2, true, 4);
  EXPECT_FATAL(
      {
        tq_get_tqsyspart()->solvent_part = 9999;
        tq_opt_tqscale_param();
      },
      "tq_opt_tqscale_param\\(\\):\nA bulk-solvent partition has been requested");
  EXPECT_FATAL(
      {
        tqstructfact* sf = tq_get_tqstructfact();
        for (int i = 0; i < 2; ++i)
          for (int h = 0; h < sf->a_raw.nrefl; ++h) sf->a_raw.rows[i][h] = sf->b_raw.rows[i][h] = 0;
        tq_opt_tqscale_param();
      },
      "Every model structure factor is zero");
  EXPECT_FATAL(
      {
        tqrefdata* rd = tq_get_tqrefdata();
        for (int h = 0; h < rd->nrefl; ++h) rd->FOBS[h] = 0.0f;
        tq_opt_tqscale_param();
      },
      "sum of Fo\\^2 = 0");
  EXPECT_FATAL(
      {
        tq_init_tqscale();
        tq_get_tqscale()->ref_set = 1;
        double f;
        tq_calc_tqscale_fgh(0, 0, 1, &f, nullptr, nullptr);
      },
      "tq_calc_tqscale_fgh\\(\\):\nHessian is required, gradient must be required.");
  auto bad_upload = [] {
    tq_init_tqscale();
    tq_get_tqscale()->fit_k_overall_scale = 1;
    tq_get_tqscale()->need_k_overall_scale = 1;
    double x[] = {1.0, 2.0, 3.0};
    tq_upload_tqscale_parm(3, x);
  };
  EXPECT_FATAL(bad_upload(), "The variable dimension has been changed.");
}

}  // namespace
