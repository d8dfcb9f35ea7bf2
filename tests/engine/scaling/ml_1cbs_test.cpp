// The likelihood target on real data: 1cbs with its waters against
// FP/SIGFP/FREE, the default target type MLF and binned parameters. XFCC SCAL
// and XRFA CALC run the likelihood refit; SigmaA per bin follows mmtbx's alpha
// in the same bins and the mean figure of merit mmtbx.f_model's
// (tools/gen_ml_1cbs_reference.py writes tests/data/ml/alpha_1cbs.txt).
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/model_test_util.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

using Ml1cbs = EngineTest;

struct reference {
  int nbin = 0;
  double smin = 0, smax = 0, fom_mean = 0;
  std::vector<int> bin, count;
  std::vector<double> alpha;
};

reference read_reference() {
  reference r;
  std::ifstream in(std::string(TEST_DATA_DIR) + "/ml/alpha_1cbs.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string w;
    ls >> w;
    if (w == "nbin") {
      ls >> r.nbin >> r.smin >> r.smax;
    } else if (w == "fom_mean") {
      ls >> r.fom_mean;
    } else {
      int c;
      double a;
      ls >> c >> a;
      r.bin.push_back(std::stoi(w));
      r.count.push_back(c);
      r.alpha.push_back(a);
    }
  }
  return r;
}

double correlation(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i] / n, my += y[i] / n;
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

// One all-atom partition (the reference has no bulk solvent), the default
// target MLF, XMLF METH BIN; XFCC CALC and SCAL, then XRFA CALC.
const char* const kScript =
    "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 8.0\n"
    "READ refl mtz file \"@MTZ@\" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n"
    "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
    "XFOR\nATMF H 5 C 5 N 5 O 5 S 5 P 5\nXEND\n"
    "XMLF\nPARA METH BIN\nXEND\n"
    "XFCC\nCALC\nSCAL\nXEND\n";

TEST_F(Ml1cbs, BinnedSigmaAAndFigureOfMeritFollowMmtbx) {
  const reference ref = read_reference();
  ASSERT_EQ(ref.nbin, 50);
  ASSERT_EQ(ref.alpha.size(), 50u);
  std::string script = kScript;
  script.replace(script.find("@MTZ@"), 5, std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz");
  load_table(model_data("1cbs.table"));
  const std::string out = captured([&] { run_sections(script); });
  EXPECT_NE(out.find("RFactor:"), std::string::npos) << out.substr(out.size() - 2000);
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  ASSERT_EQ(tf->target_type, 3);
  const tqml* ml = tq_get_tqml();
  EXPECT_EQ(ml->update, 0);
  const tqmlbin* mb = ml->tqmlbin;
  ASSERT_TRUE(mb && mb->sigmaA);
  ASSERT_EQ(mb->nbin, ref.nbin);
  // The same bins: edges and work counts (a reflection on an edge may sit on
  // either side of it in the two programs).
  EXPECT_NEAR(mb->range[0][0], ref.smin, 1e-6);
  EXPECT_NEAR(mb->range[mb->nbin - 1][1], ref.smax, 1e-6);
  std::vector<double> sa;
  for (int b = 0; b < mb->nbin; ++b) {
    EXPECT_NEAR(mb->nref[b], ref.count[static_cast<std::size_t>(b)], 3) << "bin " << b;
    sa.push_back(mb->sigmaA[0][b]);
  }
  const double r = correlation(sa, ref.alpha);
  EXPECT_GE(r, 0.9);

  // Figure of merit of every reflection with its bin's parameters, as the
  // likelihood-weighted maps take it.
  const tqrefdata* rd = tq_get_tqrefdata();
  const tqstructfact* sf = tq_get_tqstructfact();
  double sum = 0;
  int n = 0;
  for (int i = 0; i < rd->nrefl; ++i) {
    if (tq_ml_skip_reflection(rd, i)) continue;
    int b = mb->nbin - 1;
    for (int k = 0; k < mb->nbin; ++k)
      if (mb->range[k][0] <= rd->smod[i] && rd->smod[i] < mb->range[k][1]) {
        b = k;
        break;
      }
    const double d = tq_get_ml_bin_scale_factor(mb, 0, rd->smod[i]);
    const int centric = rd->centric[i] ? 1 : 0;
    const double w = centric ? 2.0 * rd->epsilon[i] : rd->epsilon[i];
    const double var = w * mb->sigmaA_wc[b] + 2.0 * double(rd->SIGF[i]) * double(rd->SIGF[i]);
    double f, da, db, fom;
    tq_calc_ml_refl_fg(centric, 0, var, rd->FOBS[i], d * sf->a_scaled.rows[0][i],
                       d * sf->b_scaled.rows[0][i], 0, 0, 0, 0, &f, &da, &db, &fom);
    sum += fom;
    ++n;
  }
  const double fom_mean = sum / n;
  EXPECT_NEAR(fom_mean, ref.fom_mean, 0.05);
  std::printf("1cbs: SigmaA/alpha correlation over %d bins %.4f; mean FOM %.4f (mmtbx %.4f)\n",
              mb->nbin, r, fom_mean, ref.fom_mean);

  // XRFA CALC brings the parameters up to date again after the model moved
  // and leaves them fitted.
  tq_get_tqml()->update = 1;
  const std::string out2 = captured([] { run_sections("XRFA\nCALC\nXEND\n"); });
  EXPECT_EQ(tq_get_tqml()->update, 0) << out2.substr(out2.size() > 2000 ? out2.size() - 2000 : 0);
  EXPECT_NEAR(mb->sigmaA[0][10], sa[10], 0.05);
}

}  // namespace
