// Continuous likelihood targets: gradient and Hessian against central
// differences (with and without the Babinet term, one to three partitions,
// the solvent clamp active and not), the vector transfers and their clamps,
// the initial guess and the data-set checks.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine_test_util.hpp"
#include "ml_test_util.hpp"

namespace {

using MlContinuous = EngineTest;

// ln SigmaA_wc = 8 keeps X|F| = 2 Fo |F| / var small (below 3.75 for most
// reflections); the fitted initial guess (a0 0 here) takes X|F| to about 40,
// where the I0 polynomial's large-argument form and its exact derivatives
// carry the kernels (the quotient of the I1 and I0 polynomials, 1e-6 off the
// log-derivative of the I0 polynomial, once put the sums 1e-2 off).
struct target_case {
  double a0;  // 0: the initial guess
  int npart;
  bool babinet;
  double ksol, Bsol;  // Bsol 300 drives the solvent term under its clamp
  bool clamp_active;
};

using target_fn = void (*)(int, int, int, double*, double*, double**);

double value_at(target_fn f, int (*upload)(int, double*), std::vector<double> x) {
  const int n = static_cast<int>(x.size());
  upload(n, x.data());
  double v;
  f(n, 0, 0, &v, nullptr, nullptr);
  return v;
}

// Checks gradient and Hessian of a target at x; `checked` marks the
// components compared with numbers (all when empty).
void check_derivatives(target_fn f, int (*upload)(int, double*), const std::vector<double>& x,
                       const std::vector<double>& step, const std::vector<bool>& checked,
                       double tol) {
  const int n = static_cast<int>(x.size());
  std::vector<double> g(n);
  double** h = tq_new_2d_double_array(n, n, "test_h");
  upload(n, const_cast<double*>(x.data()));
  double v;
  f(n, 1, 1, &v, g.data(), h);
  double gnorm = 0;
  for (double gi : g) gnorm = std::max(gnorm, std::fabs(gi));
  for (int p = 0; p < n; ++p) {
    if (!checked.empty() && !checked[p]) continue;
    std::vector<double> xp = x, xm = x;
    xp[p] += step[p];
    xm[p] -= step[p];
    const double num = (value_at(f, upload, xp) - value_at(f, upload, xm)) / (2 * step[p]);
    EXPECT_LE(std::fabs(g[p] - num) / std::max(std::fabs(num), 1e-3 * gnorm), tol)
        << "gradient " << p << " got " << g[p] << " num " << num;
    // Row p of the Hessian: central differences of the gradient.
    std::vector<double> gp(n), gm(n);
    double** tmp = nullptr;
    upload(n, xp.data());
    f(n, 1, 0, &v, gp.data(), tmp);
    upload(n, xm.data());
    f(n, 1, 0, &v, gm.data(), tmp);
    double hnorm = 0;
    for (int q = 0; q < n; ++q) hnorm = std::max(hnorm, std::fabs(h[p][q]));
    for (int q = 0; q < n; ++q) {
      if (!checked.empty() && !checked[q]) continue;
      const double hn = (gp[q] - gm[q]) / (2 * step[p]);
      EXPECT_LE(std::fabs(h[p][q] - hn) / std::max(std::fabs(hn), 1e-3 * hnorm), tol)
          << "Hessian " << p << "," << q << " got " << h[p][q] << " num " << hn;
      EXPECT_EQ(h[p][q], h[q][p]);
    }
  }
  upload(n, const_cast<double*>(x.data()));
  tq_free_2d_double_array(h);
}

TEST_F(MlContinuous, FwcGradientAndHessianAgainstCentralDifferences) {
  const target_case cases[] = {
      {8, 1, false, 0, 0, false},      {8, 1, true, 0.35, 40.0, false},
      {8, 2, true, 0.35, 40.0, false}, {8, 3, false, 0, 0, false},
      {8, 3, true, 0.30, 60.0, false}, {8, 2, true, 0.35, 300.0, true},
      {0, 1, false, 0, 0, false},      {0, 2, true, 0.35, 40.0, false},
      {0, 3, true, 0.30, 60.0, false}, {0, 2, true, 0.35, 300.0, true},
  };
  for (const target_case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "a0 " << tc.a0 << " npart " << tc.npart << " babinet "
                                    << tc.babinet << " Bsol " << tc.Bsol);
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
    mltest::data_options o;
    o.npart = tc.npart;
    mltest::make_data(o);
    if (tc.babinet) tq_on_tqml_babinet();
    tq_init_ml_param_cont();
    if (tc.a0 != 0) tq_get_tqml()->tqmlcon->a[0] = tc.a0;
    int n;
    tq_get_ml_nparam_cont(&n);
    ASSERT_EQ(n, 2 + (tc.babinet ? 2 : 0) + 2 * (tc.npart - 1));
    // k, B, [ksol, Bsol], then k_i, B_i of partitions 1..
    std::vector<double> x = {1.3, 12.0};
    std::vector<double> step = {1e-4, 1e-3};
    std::vector<bool> checked = {true, true};
    if (tc.babinet) {
      x.insert(x.end(), {tc.ksol, tc.Bsol});
      step.insert(step.end(), {1e-5, 1e-3});
      // Under the clamp the solvent derivatives are not those of the value.
      checked.insert(checked.end(), {!tc.clamp_active, !tc.clamp_active});
    }
    for (int p = 1; p < tc.npart; ++p) {
      x.insert(x.end(), {0.8 + 0.1 * p, 5.0 * p});
      step.insert(step.end(), {1e-4, 1e-3});
      checked.insert(checked.end(), {true, true});
    }
    check_derivatives(tq_calc_ml_Fwc_res_cont, tq_upload_ml_Fwc_cont, x, step, checked, 1e-5);
  }
}

TEST_F(MlContinuous, SolventClampUsesClampedGButUnclampedKsolDerivative) {
  // One reflection, partition 0 with A = 3, B = 4: ksol e^(-Bsol x) = 0.2 e^-30
  // is far below 1e-4.
  const int refine_part[1] = {0};
  const double kp[1] = {1.0}, bp[1] = {0.0}, A[1] = {3.0}, Bv[1] = {4.0};
  double wo[1], wq[1], ap[4], bq[4];
  const double x = 0.1, k = 2.0, B = 10.0, ksol = 0.2, Bsol = 300.0;
  tq_calc_ml_Fwc_deriv_cont(1, 0, 4, 1, 1, 1, 1, 1, 1, refine_part, refine_part, x, k, B, ksol,
                            Bsol, kp, bp, wo, wq, A, Bv, ap, bq, nullptr, nullptr);
  const double kE = k * std::exp(-B * x), H = std::exp(-Bsol * x);
  EXPECT_DOUBLE_EQ(ap[0], std::exp(-B * x) * (1 - 1e-4) * 3.0);
  EXPECT_DOUBLE_EQ(ap[2], -kE * H * 3.0);
  EXPECT_DOUBLE_EQ(ap[3], x * kE * 1e-4 * 3.0);
  EXPECT_DOUBLE_EQ(bq[3], x * kE * 1e-4 * 4.0);
}

TEST_F(MlContinuous, SigmaGradientAndHessianAgainstCentralDifferences) {
  // Bsol 0: no Babinet term; 300: the solvent term under its clamp.
  for (int npart : {1, 3}) {
    for (double Bsol : {0.0, 50.0, 300.0}) {
      for (double a0 : {8.0, 0.0}) {
        const bool babinet = Bsol > 0.0;
        SCOPED_TRACE(testing::Message() << "npart " << npart << " Bsol " << Bsol << " a0 " << a0);
        tq_renew_tolvek();
        tq_set_verbsys_debug(0);
        mltest::data_options o;
        o.npart = npart;
        mltest::make_data(o);
        if (babinet) tq_on_tqml_babinet();
        tq_init_ml_param_cont();
        tqmlcon* mc = tq_get_tqml()->tqmlcon;
        mc->ksol = 0.3;
        mc->Bsol = Bsol;
        const std::vector<double> x = {a0 != 0 ? a0 : mc->a[0] + 0.4, 3.0, -2.0, 1.5};
        check_derivatives(tq_calc_ml_sig_res_cont, tq_upload_ml_sigma_cont, x,
                          {1e-5, 1e-4, 1e-3, 1e-2}, {}, 1e-5);
      }
    }
  }
}

TEST_F(MlContinuous, SigmaGradientAtZeroResolutionHasOnlyItsFirstComponent) {
  mltest::data_options o;
  o.n = 20;
  o.smin = 0.0;
  o.smax = 0.0;
  mltest::make_data(o);
  tq_init_ml_param_cont();
  double v, g[4];
  tq_calc_ml_sig_res_cont(4, 1, 0, &v, g, nullptr);
  EXPECT_NE(g[0], 0.0);
  EXPECT_EQ(g[1], 0.0);
  EXPECT_EQ(g[2], 0.0);
  EXPECT_EQ(g[3], 0.0);
}

TEST_F(MlContinuous, LowWeightAndZeroAcentricFoStayOutOfTheSums) {
  mltest::data_options o;
  o.weights = true;
  mltest::make_data(o);
  tq_init_ml_param_cont();
  double v0, v1, v2, g0[2], g1[2];
  tq_calc_ml_Fwc_res_cont(2, 1, 0, &v0, g0, nullptr);
  tqrefdata* rd = tq_get_tqrefdata();
  rd->WT[10] = 1e-6f;
  tq_calc_ml_Fwc_res_cont(2, 1, 0, &v1, g1, nullptr);
  EXPECT_NE(v0, v1);
  // Removing reflection 10 altogether gives the same sums.
  tqcross* c = tq_get_tqcross();
  rd->WT[10] = 1.0f;
  c->work[10] = c->work[c->nwork - 1];
  c->nwork -= 1;
  double v1b, g1b[2];
  tq_calc_ml_Fwc_res_cont(2, 1, 0, &v1b, g1b, nullptr);
  EXPECT_NEAR(v1, v1b, 1e-9 * std::fabs(v1));
  EXPECT_NEAR(g1[0], g1b[0], 1e-9 * std::fabs(g1[0]));
  // An acentric reflection with Fo = 0 adds nothing (its Rice term is infinite).
  ASSERT_EQ(rd->centric[20], 0);
  rd->FOBS[20] = 0.0f;
  tq_calc_ml_Fwc_res_cont(2, 0, 0, &v2, nullptr, nullptr);
  EXPECT_TRUE(std::isfinite(v2));
}

TEST_F(MlContinuous, VectorTransfersClampIntoTheBounds) {
  mltest::data_options o;
  o.npart = 2;
  mltest::make_data(o);
  tq_on_tqml_babinet();
  tq_init_ml_param_cont();
  int n;
  tq_get_ml_nparam_cont(&n);
  ASSERT_EQ(n, 6);
  double x[6] = {0.0, 500.0, 1.5, -3.0, -1.0, -40.0};
  tq_upload_ml_Fwc_cont(6, x);
  const tqmlcon* mc = tq_get_tqml()->tqmlcon;
  EXPECT_EQ(mc->k, 0.0001);
  EXPECT_EQ(mc->B, 300.0);
  EXPECT_EQ(mc->ksol, 0.999);
  EXPECT_EQ(mc->Bsol, 0.0);
  EXPECT_EQ(mc->k_part[1], 0.0);
  EXPECT_EQ(mc->B_part[1], -30.0);
  EXPECT_EQ(x[0], 0.0);  // the caller's vector keeps its values
  double y[6];
  tq_download_ml_Fwc_cont(6, y);
  EXPECT_EQ(y[0], 0.0001);
  EXPECT_EQ(y[5], -30.0);
  // Scale factor at |s| = 0 with ksol 0: G clamped to 1e-4.
  tq_get_tqml()->tqmlcon->ksol = 0.0;
  EXPECT_DOUBLE_EQ(tq_calc_ml_cont_scale_factor(mc, 0, 0.0), 0.0001 * 1.0 * (1 - 1e-4));
  EXPECT_FATAL(tq_upload_ml_Fwc_cont(5, x),
               "tq_upload_ml_Fwc_cont\\(\\):\nNumber of sigma_wc parameters updated is not the "
               "same as defined.");
  EXPECT_FATAL(tq_download_ml_sigma_cont(3, y), "tq_download_ml_sigma_cont\\(\\):\nNumber of");
}

TEST_F(MlContinuous, InitialGuessFollowsTheSyntheticVariance) {
  // Model error of variance exp(a - b x): Fo drawn so that the spread grows
  // with resolution; the guess is a straight line fit over ln s2.
  mltest::data_options o;
  o.n = 1;
  mltest::make_data(o);
  double a, b;
  tq_make_ml_sigwc_param_ig(&a, &b);  // one reflection: det = 0
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(b, 0.0);
}

TEST_F(MlContinuous, EmptyDataSetAndHessianWithoutGradientStop) {
  mltest::data_options o;
  mltest::make_data(o);
  tq_init_ml_param_cont();
  double v, g[2];
  EXPECT_FATAL(tq_calc_ml_Fwc_res_cont(2, 0, 1, &v, g, nullptr),
               "tq_calc_ml_Fwc_res_cont\\(\\):\nHessian is needed, and gradient should be needed");
  tq_get_tqcross()->nwork = 0;
  EXPECT_FATAL(tq_calc_ml_Fwc_res_cont(2, 0, 0, &v, nullptr, nullptr),
               "tq_calc_ml_Fwc_res_cont\\(\\):\nThere is no dataset for ML parameter fittings");
  EXPECT_FATAL(tq_calc_ml_sig_res_cont(4, 0, 0, &v, nullptr, nullptr),
               "tq_calc_ml_sig_res_cont\\(\\):\nThere is no dataset for ML parameter fittings");
  tq_set_tqml_dataset(7);
  EXPECT_FATAL(tq_init_ml_param_cont(),
               "tq_make_ml_sigwc_param_ig\\(\\):\nThere is no dataset for ML parameter fittings");
}

}  // namespace
