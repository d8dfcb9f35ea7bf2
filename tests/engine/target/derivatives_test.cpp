// Per-reflection target derivatives by type against central differences of
// the engine's own target with respect to each partition's raw A and B
// (scale and likelihood parameters held), their edge cases, the evaluation
// driver's bookkeeping, and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "scaling/likelihood.hpp"
#include "target/target_test_util.hpp"

namespace {

class TargetDerivatives : public EngineTest {
 protected:
  void setup(const char* xtar, const std::string& extra = "") {
    load_target_model(kYjp);
    captured([&] { run_sections(target_script(kYjp, "XFFT\nXEND\n", xtar) + extra); });
  }
  // Value, first and second derivatives; the refits of this evaluation are
  // then held.
  void first_evaluation() {
    captured([] {
      prepare_evaluation(1, 1, 1);
      evaluate(1, 1, 0);
    });
    tq_get_tqscale()->update_overallscale = 0;
    tq_get_tqml()->update = 0;
    with_second_derivatives();
    captured(tq_calc_target_derivatives);
  }
};

double target_now() {
  captured(tq_calc_target_derivatives);
  return tq_get_tqtargetfunc()->target_ref;
}

struct derivative_case {
  const char* name;
  const char* xtar;
  int ml_method;  // 0: not a likelihood target
  bool scale_terms;
  bool sim;
  double tol;  // relative difference allowed
};

// Central differences of T, ah and bh with respect to partition 0's raw A
// and B of every 37th position (13th for the likelihood types, whose kernels
// take several routes: centric, X|F| either side of 3.75 and of 30): dT/dA_raw = k ah, d ah/dA_raw
// = k ahah, d bh/dA_raw = k ahbh, d bh/dB_raw = k bhbh, k the target scale.
// A wrong derivative is off by 1e-3 and more. The closed-form targets
// (least squares, the binned likelihood, SIM) are met to about 1e-6 at worst:
// the central differences' own truncation at h = 1e-4 |F| (plain least
// squares: 1.2e-7, a quarter of it at h / 2) and, with the scale terms, the
// binned likelihood and SIM, the rounding of the target, which grows as h
// shrinks (at h / 2: 1e-6 where h gives 1e-7 to 1e-6) and moves with the
// last bits of the model's structure factors: they allow 2e-6. The
// continuous likelihood target is evaluated to about 1e-6 of its derivatives
// (its worst 1.8e-6): its central differences at h and h / 2 disagree by up
// to 3e-6 on the reflections of the seed's free set (a check of truncation,
// not of the derivative), so it alone allows 5e-6.
TEST_F(TargetDerivatives, MatchCentralDifferencesByType) {
  const derivative_case cases[] = {
      {"LSF", "XTAR\nTYPE LSF\nDATA FULL\nXEND\n", 0, false, false, 1e-6},
      {"LSF with scale terms", "XTAR\nTYPE LSF\nDATA FULL\nXEND\n", 0, true, false, 2e-6},
      {"MLF bins", "XTAR\nTYPE MLF\nDATA FULL\nXEND\n", 1, false, false, 2e-6},
      {"MLF continuous", "XTAR\nTYPE MLF\nDATA FULL\nXEND\n", 2, false, false, 5e-6},
      {"SIM", "XTAR\nTYPE SIM\nDATA FULL\nXEND\n", 0, false, true, 2e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setup(c.xtar);
    if (c.ml_method) tq_set_tqml_method(c.ml_method);
    if (c.scale_terms) {
      captured([] { prepare_evaluation(1, 1, 1); });
      tqscale* sc = tq_get_tqscale();
      sc->overall_k = 0.8;
      sc->need_iso_b_overall_scale = 1;
      sc->overall_b = 6.0;
      sc->need_iso_b1_overall_scale = 1;
      sc->overall_k1 = 0.3;
      sc->overall_b1 = 40.0;
      tq_set_ls_scale_factor();
      captured([] { evaluate(1, 1, 0); });
      with_second_derivatives();
      captured(tq_calc_target_derivatives);
    } else {
      first_evaluation();
    }
    tqtargetfunc* tf = tq_get_tqtargetfunc();
    tqstructfact* sf = tq_get_tqstructfact();
    const tqcross* cr = tq_get_tqcross();
    const int n = cr->nrefl;
    ASSERT_GT(n, 800);
    double* A = sf->a_raw.rows[0];
    double* B = sf->b_raw.rows[0];
    double worst = 0.0;
    int checked = 0;
    for (int i = 0; i < n; i += c.ml_method ? 13 : 37) {
      const int r = cr->order[i];
      const double k = tf->target_scale.rows[0][i];
      const double ah = tf->ah[i], bh = tf->bh[i];
      const double aa = tf->ahah[i], bb = tf->bhbh[i], ab = tf->ahbh[i];
      const double F = std::hypot(A[r], B[r]);
      const double h = 1e-4 * F;
      struct {
        double* p;
        double g, gah, gbh;
      } dirs[] = {{&A[r], k * ah, k * aa, k * ab}, {&B[r], k * bh, k * ab, k * bb}};
      for (auto& d : dirs) {
        const double v0 = *d.p;
        *d.p = v0 + h;
        const double tp = target_now();
        const double ahp = tf->ah[i], bhp = tf->bh[i];
        *d.p = v0 - h;
        const double tm = target_now();
        const double ahm = tf->ah[i], bhm = tf->bh[i];
        *d.p = v0;
        const double cd[3] = {(tp - tm) / (2 * h), (ahp - ahm) / (2 * h), (bhp - bhm) / (2 * h)};
        const double an[3] = {d.g, d.gah, d.gbh};
        // SIM takes its second derivatives with the overall scale held,
        // while the scale of every evaluation follows F: only its first
        // derivatives (where the scale's own change drops out) are those of T.
        const int nq = c.sim ? 1 : 3;
        for (int q = 0; q < nq; ++q) {
          const double e = std::fabs(cd[q] - an[q]) / std::max(std::fabs(an[q]), 1e-2 * k);
          worst = std::max(worst, e);
          EXPECT_LE(e, c.tol) << "position " << i << " quantity " << q << " analytic " << an[q]
                              << " central " << cd[q];
        }
      }
      target_now();
      ++checked;
    }
    std::printf("%s: %d positions, worst relative difference %.2e\n", c.name, checked, worst);
    tq_shutdown_tolvek();
    tq_renew_tolvek();
  }
}

// The weight filter (WT 0.5e-5 out, 1e-5 in) and, for the bins, the centric
// term: a single reflection left in gives T = its own term.
TEST_F(TargetDerivatives, WeightFilterAndCentricHalving) {
  setup("XTAR\nTYPE MLF\nDATA FULL\nXEND\n");
  tq_set_tqml_method(1);
  first_evaluation();
  tqrefdata* rd = tq_get_tqrefdata();
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  const tqcross* cr = tq_get_tqcross();
  int pos = -1;
  for (int i = 0; i < cr->nrefl && pos < 0; ++i)
    if (rd->centric[cr->order[i]]) pos = i;
  ASSERT_GE(pos, 0);
  const int r = cr->order[pos];
  rd->WT = tq_alloc_array<float>(rd->nrefl, "test_wt");
  for (int j = 0; j < rd->nrefl; ++j) rd->WT[j] = 0.5e-5f;
  rd->WT[r] = 1e-5f;
  target_now();
  for (int i = 0; i < cr->nrefl; ++i) {
    if (i == pos) continue;
    ASSERT_EQ(tf->ah[i], 0.0);
    ASSERT_EQ(tf->bhbh[i], 0.0);
  }
  EXPECT_NE(tf->ah[pos], 0.0);
  // The bins' variance of a centric reflection: twice sigma epsilon plus
  // 2 SIGF^2, half of its logarithm taken off.
  const tqmlbin* mb = tq_get_tqml()->tqmlbin;
  const int bin = tf->whichbin[pos];
  const double var = 2.0 * mb->sigmaA_wc[bin] * rd->epsilon[r] + 2.0 * rd->SIGF[r] * rd->SIGF[r];
  double A = 0.0, B = 0.0;
  const tqstructfact* sf = tq_get_tqstructfact();
  A = mb->sigmaA[0][bin] * sf->a_scaled.rows[0][r];
  B = mb->sigmaA[0][bin] * sf->b_scaled.rows[0][r];
  double f = 0.0;
  tq_calc_ml_refl_f(1, 0, var, rd->FOBS[r], A, B, 0, 0, 0, 0, &f);
  EXPECT_NEAR(tf->target_ref, f - 0.5 * std::log(var), 1e-9 * std::fabs(f));
}

// The exponential cut of the scale model: B x = 30.5 gives K = 0 (no
// derivative, term Fo^2), B x <= 30 keeps exp(-30).
TEST_F(TargetDerivatives, LsfExponentCutAtThirty) {
  setup("XTAR\nTYPE LSF\nDATA FULL\nXEND\n");
  first_evaluation();
  tqrefdata* rd = tq_get_tqrefdata();
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  const tqcross* cr = tq_get_tqcross();
  const int pos = cr->nrefl / 2;
  const int r = cr->order[pos];
  const double x = rd->smod[r] * rd->smod[r] / 4.0;
  rd->WT = tq_alloc_array<float>(rd->nrefl, "test_wt");
  for (int j = 0; j < rd->nrefl; ++j) rd->WT[j] = 0.0f;
  rd->WT[r] = 1.0f;
  tqscale* sc = tq_get_tqscale();
  sc->need_iso_b_overall_scale = 1;
  sc->overall_b = 30.5 / x;
  target_now();
  EXPECT_EQ(tf->ah[pos], 0.0);
  EXPECT_EQ(tf->bh[pos], 0.0);
  EXPECT_NEAR(tf->target_ref, double(rd->FOBS[r]) * rd->FOBS[r], 1e-9 * tf->target_ref);
  double b = 30.0 / x;
  while (b * x > 30.0) b = std::nextafter(b, 0.0);
  sc->overall_b = b;
  target_now();
  const tqstructfact* sf = tq_get_tqstructfact();
  const double F = std::exp(-30.0) * std::hypot(sf->a_raw.rows[0][r], sf->b_raw.rows[0][r]);
  EXPECT_NE(tf->ah[pos], 0.0);
  EXPECT_NEAR(tf->target_ref, (rd->FOBS[r] - F) * (rd->FOBS[r] - F), 1e-9 * tf->target_ref);
}

// A zero model amplitude adds its term and no derivative (LSF and SIM).
TEST_F(TargetDerivatives, ZeroAmplitudeGivesNoDerivative) {
  for (const char* xtar :
       {"XTAR\nTYPE LSF\nDATA FULL\nXEND\n", "XTAR\nTYPE SIM\nDATA FULL\nXEND\n"}) {
    SCOPED_TRACE(xtar);
    setup(xtar);
    first_evaluation();
    tqtargetfunc* tf = tq_get_tqtargetfunc();
    const int r = tq_get_tqcross()->order[5];
    tq_get_tqstructfact()->a_raw.rows[0][r] = 0.0;
    tq_get_tqstructfact()->b_raw.rows[0][r] = 0.0;
    target_now();
    EXPECT_EQ(tf->ah[5], 0.0);
    EXPECT_EQ(tf->ahah[5], 0.0);
    EXPECT_TRUE(std::isfinite(tf->target_ref));
    tq_shutdown_tolvek();
    tq_renew_tolvek();
  }
}

TEST_F(TargetDerivatives, TinyReflectionWeightChangesNothing) {
  setup("XTAR\nTYPE LSF\nDATA FULL\nXEND\n");
  first_evaluation();
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  tf->target_ref = 777.0;
  const double ah0 = tf->ah[3];
  tf->ah[3] = -1.0;
  const int calc_h = tf->calc_h, need_hb = tf->need_hb;
  for (double w : {1e-5, -1e-5, 0.0}) {
    tq_set_tqtargetfunc_sw(w);
    captured([] { evaluate(1, 1, 0); });
    EXPECT_EQ(tf->target_ref, 777.0);
    EXPECT_EQ(tf->ah[3], -1.0);
    EXPECT_EQ(tf->calc_h, calc_h);
    EXPECT_EQ(tf->need_hb, need_hb);
  }
  EXPECT_NE(ah0, -1.0);
}

TEST_F(TargetDerivatives, XfccCalcWritesNoDerivatives) {
  setup("XTAR\nTYPE LSF\nDATA FULL\nXEND\n");
  captured([] { prepare_evaluation(1, 1, 1); });
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  tf->target_ref = 777.0;
  captured([] { run_sections("XFCC\nCALC\nXEND\n"); });
  EXPECT_EQ(tf->target_ref, 777.0);
  EXPECT_EQ(tf->ah, nullptr);
  EXPECT_EQ(tf->gxyz, nullptr);
  EXPECT_NE(tq_get_tqstructfact()->a_raw.rows[0], nullptr);
  EXPECT_EQ(tf->calc_derivatives, 1);
}

// A new reflection set (work in place of full) or a Hessian asked after a
// gradient remakes every per-position array at the new length.
TEST_F(TargetDerivatives, ArraysFollowTheReflectionSet) {
  setup("XTAR\nTYPE LSF\nDATA FULL\nXEND\n");
  captured([] {
    prepare_evaluation(1, 1, 1);
    evaluate(1, 1, 0);
  });
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  EXPECT_EQ(tf->npos, tq_get_tqcross()->nrefl);
  EXPECT_EQ(tf->ahah, nullptr);
  with_second_derivatives();
  tq_set_tqtargetfunc_dataset(2);
  captured([] { evaluate(1, 1, 0); });
  EXPECT_EQ(tf->npos, tq_get_tqcross()->nwork);
  EXPECT_EQ(tf->target_scale.npos, tq_get_tqcross()->nwork);
  // The second-derivative arrays made for the full set went with it.
  EXPECT_EQ(tf->ahah, nullptr);
  tq_set_tqtargetfunc_dataset(3);
  captured([] { evaluate(1, 1, 0); });
  EXPECT_EQ(tf->npos, tq_get_tqcross()->nrefl);
  EXPECT_EQ(tf->target_scale.npos, tq_get_tqcross()->nrefl);
}

TEST_F(TargetDerivatives, TwoGridSwitchesRestoreEverything) {
  setup("XTAR\nTYPE LSF\nDATA FULL\nXEND\n");
  first_evaluation();
  tqgrid* g = tq_get_tqgrid();
  tqsubgrid* sg = tq_get_tqsubgrid();
  tqstructfact* sf = tq_get_tqstructfact();
  tqelecden* ed = tq_get_tqelecden();
  g->nx_coarse = 24;
  g->ny_coarse = 5;
  g->nz_coarse = 24;
  g->sx_coarse = 2 * g->sx;
  g->sy_coarse = 2 * g->sy;
  g->sz_coarse = 2 * g->sz;
  double coarse_pre = 0.0;
  sf->prefactor_coarse = &coarse_pre;
  double*** coarse_grid = tq_new_3d_double_array(24, 5, 24, "test_coarse");
  ed->coarse_eden = coarse_grid;
  ed->coarse_nplane = 24;
  ed->coarse_nrow = 5;
  ed->coarse_ncol = 24;
  const tqgrid g0 = *g;
  const tqsubgrid s0 = *sg;
  double* const pre0 = sf->prefactor;
  double*** const eden0 = ed->eden;
  const int planes0 = ed->nplane;
  tq_switch_to_coarse_grid();
  EXPECT_EQ(g->nx, 24);
  EXPECT_EQ(sg->whole_grid, 1);
  EXPECT_EQ(sf->prefactor, &coarse_pre);
  EXPECT_EQ(ed->eden, coarse_grid);
  tq_switch_to_fine_grid();
  EXPECT_EQ(g->nx, g0.nx);
  EXPECT_EQ(g->ny, g0.ny);
  EXPECT_EQ(g->nz, g0.nz);
  EXPECT_EQ(g->sx, g0.sx);
  EXPECT_EQ(g->sy, g0.sy);
  EXPECT_EQ(g->sz, g0.sz);
  EXPECT_EQ(g->nx_coarse, 24);
  EXPECT_EQ(g->sz_coarse, 2 * g0.sz);
  EXPECT_EQ(sg->whole_grid, s0.whole_grid);
  EXPECT_EQ(sf->prefactor, pre0);
  EXPECT_EQ(sf->prefactor_coarse, &coarse_pre);
  EXPECT_EQ(ed->eden, eden0);
  EXPECT_EQ(ed->nplane, planes0);
  EXPECT_EQ(ed->coarse_eden, coarse_grid);
  sf->prefactor_coarse = nullptr;
  ed->coarse_eden = nullptr;
  tq_free_3d_double_array(coarse_grid);
}

// With the coarse-grid flag clear the two-grid entries are the plain entry.
TEST_F(TargetDerivatives, TwoGridEntriesWithoutCoarseGridArePlain) {
  setup("XTAR\nTYPE LSF\nDATA FULL\nXEND\n");
  first_evaluation();
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  const int natom = tq_get_molsys()->natom;
  const std::vector<double> g0(tf->gxyz, tf->gxyz + 3 * natom);
  const double t0 = tf->target_ref;
  ASSERT_EQ(tq_get_tqgrid()->use_coarse, 0);
  for (auto entry : {&tq_calc_target_ref_fgh_fine, &tq_calc_target_ref_fgh_coarse}) {
    int one = 1, zero = 0;
    captured([&] { entry(&one, &one, &zero); });
    EXPECT_EQ(tf->target_ref, t0);
    for (int i = 0; i < 3 * natom; ++i) EXPECT_EQ(tf->gxyz[i], g0[i]);
  }
}

// ---------------------------------------------------------------------------
// Bad input: each a clear stop (or the specified warning) through the error
// path.
// ---------------------------------------------------------------------------

TEST_F(TargetDerivatives, BadInputStopsClearly) {
  struct bad {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  const bad cases[] = {
      {"gradient request without a model",
       [this] {
         setup("XTAR\nTYPE LSF\nDATA FULL\nXEND\n");
         prepare_evaluation(1, 1, 1);
         tq_delete_molsys();
         evaluate(1, 1, 0);
       },
       "tq_check_need_update_bulksolvent\\(\\):\nmolsys object does not exist yet"},
      {"corrected gradient without a fine pass",
       [this] {
         setup("XTAR\nTYPE LSF\nDATA FULL\nXEND\n");
         first_evaluation();
         tq_calc_corrected_target_gradient();
       },
       "fine-grid and coarse-grid gradients have not been computed yet"},
      {"corrected evaluation without a fine pass",
       [this] {
         setup("XTAR\nTYPE LSF\nDATA FULL\nXEND\n");
         first_evaluation();
         int one = 1, zero = 0;
         tq_calc_target_ref_fgh_coarse_impl(&one, &one, &zero);
       },
       "fine-grid evaluation has not been run yet"},
      {"SIM with two partitions",
       [this] {
         load_target_model(kYjp);
         captured([] {
           std::string s = target_script(kYjp, "XFFT\nXEND\n", "XTAR\nTYPE SIM\nDATA FULL\nXEND\n");
           s.replace(s.find("PART 1 ALLATOM"), 14, "PART 1 ALLATOM\nPART 2 BULK");
           run_sections(s);
         });
         prepare_evaluation(1, 1, 1);
         evaluate(1, 1, 0);
       },
       "only one partition is allowed for target function type: sim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FATAL(c.run(), c.message);
  }
}

TEST_F(TargetDerivatives, XtarDataJunkWarnsAndGoesOn) {
  setup("XTAR\nTYPE LSF\nDATA FULL\nXEND\n");
  const std::string out = warned([] { run_sections("XTAR\nDATA JUNK\nTYPE SIM\nXEND\n"); });
  EXPECT_EQ(out, "Warning: dataset keyword does not know: JUNK\n");
  EXPECT_EQ(tq_get_tqtargetfunc()->dataset, 3);
  EXPECT_EQ(tq_get_tqtargetfunc()->target_type, 5);
}

}  // namespace
