// The likelihood fits on synthetic data with a known truth
// (tools/gen_ml_fixtures.py: Fo drawn around D(s)|Fc| of 1cbs from the Rice
// and folded-normal distributions): the bins recover D, the continuous
// functions recover k and B; the set-up's warnings, clamps and rebuilds.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <utility>
#include <string>

#include "engine_test_util.hpp"
#include "ml_test_util.hpp"
#include "target/target.hpp"

namespace {

using MlFits = EngineTest;

std::string synth_path() {
  return std::string(TEST_DATA_DIR) + "/ml/synth_1cbs.txt";
}
std::string synth_cont_path() {
  return std::string(TEST_DATA_DIR) + "/ml/synth_cont_1cbs.txt";
}

TEST_F(MlFits, BinsRecoverDWithCgAndNewton) {
  for (int minimizer : {1, 2}) {
    SCOPED_TRACE(minimizer == 1 ? "CG" : "Newton");
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
    const mltest::synth_truth t = mltest::load_synth(synth_path(), true);
    ASSERT_GT(t.D.size(), 3000u);
    tq_set_tqml_nbin(4);
    tq_set_tqml_ncyc(10);
    tq_set_tqml_minimizer(minimizer);
    if (std::getenv("ML_VERBOSE")) check_and_get_tqverbsys()->verb_ml = 2;
    tq_calc_ml_param();
    const tqmlbin* mb = tq_get_tqml()->tqmlbin;
    ASSERT_EQ(mb->nbin, 4);
    for (int b = 0; b < mb->nbin; ++b) {
      double mean = 0;
      for (int i = 0; i < mb->nref[b]; ++i) mean += t.D[static_cast<std::size_t>(mb->refl[b][i])];
      mean /= mb->nref[b];
      EXPECT_GT(mb->nref[b], 100);
      EXPECT_NEAR(mb->sigmaA[0][b], mean, 0.05) << "bin " << b;
      EXPECT_GE(mb->sigmaA_wc[b], 1.0);
    }
    // Every position of the target's set got the bin its range holds.
    const tqtargetfunc* tf = tq_get_tqtargetfunc();
    const tqrefdata* rd = tq_get_tqrefdata();
    for (int i = 0; i < rd->nrefl; i += 97) {
      const int b = tf->whichbin[i];
      EXPECT_LE(mb->range[b][0], rd->smod[i]);
      EXPECT_LT(rd->smod[i], mb->range[b][1]);
    }
  }
}

// The likelihood optimum of k and B on the sample (scipy, in the file's
// header): what a correct fit reaches, whatever the sample's distance from
// the truth.
std::pair<double, double> sample_optimum(const std::string& path) {
  std::ifstream in(path);
  double k = 0, B = 0;
  for (std::string line; std::getline(in, line);)
    if (std::sscanf(line.c_str(), "# optimum k %lf B %lf", &k, &B) == 2) break;
  return {k, B};
}

// Both minimisers reach the sample's likelihood optimum (to the outer loop's
// 5% change test) and so recover k and B within 5% of the truth, with the
// trend of ln SigmaA_wc, from the start the estimation makes itself. The set (22,952 reflections
// to 1.6 A) fixes B to a standard error near 0.2; the 2.3 A half set above leaves it near 1.
TEST_F(MlFits, ContinuousFunctionsRecoverKAndB) {
  for (int minimizer : {2, 1}) {
    SCOPED_TRACE(minimizer == 1 ? "CG" : "Newton");
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
    const mltest::synth_truth t = mltest::load_synth(synth_cont_path(), false);
    tq_set_tqml_method(2);
    tq_set_tqml_ncyc(20);
    tq_set_tqml_minimizer(minimizer);
    if (std::getenv("ML_VERBOSE")) check_and_get_tqverbsys()->verb_ml = 2;
    tq_init_ml_param_cont();
    double f0, f1;
    tq_calc_ml_Fwc_res_cont(2, 0, 0, &f0, nullptr, nullptr);
    tq_calc_ml_param();
    tq_calc_ml_Fwc_res_cont(2, 0, 0, &f1, nullptr, nullptr);
    EXPECT_LT(f1, f0);
    const tqmlcon* mc = tq_get_tqml()->tqmlcon;
    const auto opt = sample_optimum(synth_cont_path());
    ASSERT_GT(opt.first, 0.0);
    // Newton ends at the optimum; the conjugate gradients, which move along
    // the shallow k-B valley, within the outer loop's 5% change test.
    const double tol_k = minimizer == 2 ? 0.01 : 0.02, tol_B = minimizer == 2 ? 0.02 : 0.06;
    EXPECT_NEAR(mc->k, opt.first, tol_k * opt.first);
    EXPECT_NEAR(mc->B, opt.second, tol_B * opt.second);
    EXPECT_NEAR(mc->k, t.k, 0.05 * t.k);
    EXPECT_NEAR(mc->B, t.B, 0.05 * t.B);
    // ln SigmaA_wc falls with resolution as the truth does.
    const double x0 = 0.01, x1 = 0.04;
    auto ln_swc = [&](double x) {
      return mc->a[0] - mc->a[1] * x + mc->a[2] * x * x + mc->a[3] * x * x * x;
    };
    const double slope = (ln_swc(x1) - ln_swc(x0)) / (x1 - x0);
    EXPECT_NEAR(slope, -t.a1, 0.25 * t.a1);
    EXPECT_NEAR(ln_swc(0.02), t.a0 - t.a1 * 0.02, 0.1);
    // The target record's continuous scale follows the fit.
    tq_set_ml_cont_scale_factor();
    const tqrefdata* rd = tq_get_tqrefdata();
    EXPECT_DOUBLE_EQ(tq_get_tqtargetfunc()->ml_cont_scale.rows[0][5],
                     tq_calc_ml_cont_scale_factor(mc, 0, rd->smod[5]));
  }
}

TEST_F(MlFits, EmptyCellsLowerTheBinCountWithAWarning) {
  // Reflections at |s| in 40 of 50 equal cells: ten cells near the top empty.
  mltest::data_options o;
  o.n = 400;
  mltest::make_data(o);
  tqrefdata* rd = tq_get_tqrefdata();
  for (int i = 0; i < o.n; ++i) rd->smod[i] = (i % 39) * 0.01 + 0.005;
  rd->smod[0] = 0.0;
  rd->smod[1] = 0.5;  // smax: the cells run to 0.5 in steps of 0.01
  tq_set_tqml_minimizer(0);
  tq_set_tqml_ncyc(1);
  const std::string out = warned([] { tq_calc_ml_param(); });
  EXPECT_NE(out.find("Warning: there are 40 bins, rather than 50 bins, used in ML\n"),
            std::string::npos)
      << out;
  tqmlbin* mb = tq_get_tqml()->tqmlbin;
  EXPECT_EQ(mb->nbin, 40);
  // No fit (minimiser 0): SigmaA keeps its set-up value; SigmaA_wc is updated
  // and never below 1.
  for (int b = 0; b < mb->nbin; ++b) {
    EXPECT_EQ(mb->sigmaA[0][b], 1.0);
    EXPECT_GE(mb->sigmaA_wc[b], 1.0);
  }
  // The largest |s| sits in the last bin.
  EXPECT_LT(rd->smod[1], mb->range[mb->nbin - 1][1]);
  // A new bin count after the fit rebuilds the tables at the next fit.
  tq_set_tqml_nbin(10);
  captured([] { tq_calc_ml_param(); });
  EXPECT_EQ(mb->nbin_alloc, mb->nbin);
  EXPECT_LE(mb->nbin, 10);
}

TEST_F(MlFits, ReflectionsOnCellEdgesRun) {
  // |s| exactly on the cell edges smin + k h, where a division and step-by-step
  // sums can disagree in the last bit.
  mltest::data_options o;
  o.n = 300;
  mltest::make_data(o);
  tqrefdata* rd = tq_get_tqrefdata();
  const double h = 0.1 / 3.0;
  for (int i = 0; i < o.n; ++i) rd->smod[i] = 0.1 + (i % 30) * h;
  tq_set_tqml_nbin(29);
  tq_set_tqml_minimizer(0);
  tq_set_tqml_ncyc(1);
  captured([] { tq_calc_ml_param(); });
  const tqmlbin* mb = tq_get_tqml()->tqmlbin;
  int total = 0;
  for (int b = 0; b < mb->nbin; ++b) {
    total += mb->nref[b];
    for (int i = 0; i < mb->nref[b]; ++i) {
      const double s = rd->smod[mb->refl[b][i]];
      EXPECT_LE(mb->range[b][0], s);
      EXPECT_LT(s, mb->range[b][1]);
    }
  }
  EXPECT_EQ(total, o.n);
}

TEST_F(MlFits, SigmaAUploadClampsAndBadCounts) {
  mltest::data_options o;
  o.npart = 2;
  mltest::make_data(o);
  tq_set_tqml_nbin(5);
  tq_set_tqml_minimizer(0);
  tq_set_tqml_ncyc(1);
  captured([] { tq_calc_ml_param(); });
  tqmlbin* mb = tq_get_tqml()->tqmlbin;
  mb->current_bin = 2;
  double x[2] = {-3.0, 9.0};
  tq_upload_ml_sigmaA(2, x);
  EXPECT_EQ(mb->sigmaA[0][2], 0.001);
  EXPECT_EQ(mb->sigmaA[1][2], 6.0);
  EXPECT_EQ(x[0], -3.0);
  EXPECT_FATAL(tq_upload_ml_sigmaA(3, x),
               "tq_upload_ml_sigmaA\\(\\):\nNumber of variables is not expected. \n");
  double v;
  EXPECT_FATAL(tq_calc_ml_param_res_bin(1, 0, 0, &v, nullptr, nullptr),
               "tq_calc_ml_param_res_bin\\(\\):\nNumber of variables is unexpected. \n");
  // Bin target: gradient and Hessian against central differences.
  const double y[2] = {0.7, 1.3};
  double g[2], gp[2], gm[2], f, fp, fm;
  double** hh = tq_new_2d_double_array(2, 2, "test_h");
  tq_upload_ml_sigmaA(2, const_cast<double*>(y));
  tq_calc_ml_param_res_bin(2, 1, 1, &f, g, hh);
  for (int p = 0; p < 2; ++p) {
    double yp[2] = {y[0], y[1]}, ym[2] = {y[0], y[1]};
    yp[p] += 1e-5;
    ym[p] -= 1e-5;
    tq_upload_ml_sigmaA(2, yp);
    tq_calc_ml_param_res_bin(2, 1, 0, &fp, gp, nullptr);
    tq_upload_ml_sigmaA(2, ym);
    tq_calc_ml_param_res_bin(2, 1, 0, &fm, gm, nullptr);
    EXPECT_NEAR(g[p], (fp - fm) / 2e-5, 1e-5 * std::fabs(g[p]) + 1e-6);
    for (int q = 0; q < 2; ++q)
      // The Hessian's moments come from the Bessel ratio polynomial (see
      // ml_continuous_test.cpp): agreement to 1e-3 with strong phase information.
      EXPECT_NEAR(hh[p][q], (gp[q] - gm[q]) / 2e-5, 1e-3 * std::fabs(hh[p][q]) + 1e-6);
  }
  tq_free_2d_double_array(hh);
}

TEST_F(MlFits, BadSettingsStop) {
  mltest::data_options o;
  mltest::make_data(o);
  tq_set_tqml_method(5);
  EXPECT_FATAL(tq_calc_ml_param(),
               "tq_calc_ml_param\\(\\):\nML parameters must be estimated "
               "with bins or continuous function. \n");
  tq_set_tqml_method(1);
  tq_set_tqml_dataset(1);  // the free set is empty here
  EXPECT_FATAL(tq_calc_ml_param(),
               "tq_setup_ml_bins\\(\\):\nThere is no dataset for ML parameter fittings\n");
  tq_set_tqml_dataset(2);
  // Data without amplitudes (intensities only, say): a clear stop.
  tqrefdata* rd = tq_get_tqrefdata();
  float* fobs = rd->FOBS;
  rd->FOBS = nullptr;
  EXPECT_FATAL(tq_calc_ml_param(),
               "tq_setup_ml_bins\\(\\):\nThe reflection data have no FOBS and "
               "SIGF columns for the ML fits.\n");
  tq_set_tqml_method(2);
  EXPECT_FATAL(tq_calc_ml_param(), "The reflection data have no FOBS and SIGF columns");
  tq_set_tqml_method(1);
  rd->FOBS = fobs;
  tq_get_tqtargetfunc()->dataset = 1;  // the target's set is empty: no null table
  EXPECT_FATAL(tq_calc_ml_param(),
               "tq_set_ml_whichbin\\(\\):\nNo reflection defined to calculate target gradient.");
}

}  // namespace
