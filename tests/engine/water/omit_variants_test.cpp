// Reciprocal-space omit maps: the weight rules, and their composite maps
// against the real-space composite of XOMI on 1cbs.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.hpp"
#include "model/model.hpp"
#include "model/model_table.hpp"
#include "water/water.hpp"

namespace {

TEST(OmitWeights, AmplitudeAndPhaseWeights) {
  const struct {
    double fma, fca;
    int averaged;
    double w;
  } amp[] = {
      {0.0, 0.0, 1, 0.01},   {1.5, 1.0, 1, 0.5},     {3.0, 1.0, 1, 0.01},  {0.5, 1.0, 1, 0.5},
      {0.001, 1.0, 1, 0.01}, {2e-10, 0.0, 0, 0.01},  {5e-11, 0.0, 0, 0.5}, {0.0, 0.0, 0, 0.0},
      {1.5, 1.0, 0, 0.5},    {0.001, 1.0, 0, 0.001},
  };
  for (const auto& c : amp)
    EXPECT_NEAR(tq_omit_amplitude_weight(c.fma, c.fca, c.averaged), c.w, 1e-9)
        << c.fma << " " << c.fca << " " << c.averaged;
  EXPECT_NEAR(tq_omit_phase_weight(120.0, 1), 0.0, 1e-12);
  EXPECT_NEAR(tq_omit_phase_weight(120.0, 0), -0.5, 1e-6);
  EXPECT_NEAR(tq_omit_phase_weight(60.0, 1), 0.5, 1e-6);
}

void run_script(const std::string& script) {
  std::istringstream in(script);
  std::vector<std::string> section;
  for (std::string line; std::getline(in, line);) {
    section.push_back(line);
    std::string w = line;
    tq_trim_blanks(w);
    tq_to_upper_case(w);
    if (w.rfind("XEND", 0) == 0) {
      tq_run_section_job(section);
      section.clear();
    }
  }
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  const double n = static_cast<double>(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    sa += a[i];
    sb += b[i];
    saa += a[i] * a[i];
    sbb += b[i] * b[i];
    sab += a[i] * b[i];
  }
  return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

using OmitVariants = EngineTest;

TEST_F(OmitVariants, CompositeMapsFollowTheRealSpaceComposite) {
  model_table t;
  std::string error;
  ASSERT_TRUE(read_model_table(std::string(TEST_DATA_DIR) + "/model/1cbs.table", t, error))
      << error;
  add_model_table(t);
  captured([] {
    run_script(std::string("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n"
                           "READ refl mtz file \"") +
               TEST_DATA_DIR +
               "/mtz/1cbs_map.mtz\" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n"
               "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXTAR\nTYPE LSF\nXEND\n"
               "XOVE\nPARA bscale iso mini newton\nXEND\nXOMI\nCOMP 20\nGENE\nXEND\n");
  });
  int lo[3], hi[3];
  double*** real = tq_get_composite_omit_map(lo, hi);
  ASSERT_NE(real, nullptr);
  const std::size_t npt =
      static_cast<std::size_t>(hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1);
  const std::vector<double> ref(real[0][0], real[0][0] + npt);
  tqomitmap* om = tq_get_tqomitmap();
  om->omit_method = 2;
  for (int averaged = 0; averaged <= 1; ++averaged) {
    captured([&] {
      if (averaged)
        tq_generate_averaged_omit_map();
      else
        tq_generate_omit_map();
    });
    int lo2[3], hi2[3];
    double*** got = tq_get_composite_omit_map(lo2, hi2);
    ASSERT_NE(got, nullptr);
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(lo2[a], lo[a]);
      EXPECT_EQ(hi2[a], hi[a]);
    }
    const std::vector<double> v(got[0][0], got[0][0] + npt);
    const double c = correlation(ref, v);
    std::printf("reciprocal-space composite (%s) vs real-space: correlation %.3f\n",
                averaged ? "averaged" : "single pass", c);
    EXPECT_GE(c, 0.5) << (averaged ? "averaged" : "single pass");
  }
}

}  // namespace
