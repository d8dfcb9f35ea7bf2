// Reciprocal-space omit maps: the weight rules, and their composite maps
// against the real-space composite of XOMI on 1cbs.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "water/water.hpp"
#include "water_test_util.hpp"

namespace {

TEST(OmitWeights, AmplitudeAndPhaseWeights) {
  // The rows fit 1 - |r - 1| with r = fma / max(fca, 1e-10): 1.5 over 1.0 gives 0.5, and so does
  // 5e-11 over 0.0. Averaged weights never fall below 0.01; the others have that floor only for r
  // above 1, so 0.001 and 0.0 come through as they are.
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
  // The cosine of an angle in degrees, with negative values cut to 0 when averaged: cos 120 is
  // -0.5.
  EXPECT_NEAR(tq_omit_phase_weight(120.0, 1), 0.0, 1e-12);
  EXPECT_NEAR(tq_omit_phase_weight(120.0, 0), -0.5, 1e-6);
  EXPECT_NEAR(tq_omit_phase_weight(60.0, 1), 0.5, 1e-6);
}

// Pearson correlation, so a different scale or offset between the two maps does not count. Both
// vectors need the same length, and a constant one makes the divisor 0.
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
  add_test_model("model/1cbs.table");
  captured([] {
    run_sections(cbs_crystal_section() +
                 "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXTAR\nTYPE LSF\nXEND\n"
                 "XOVE\nPARA bscale iso mini newton\nXEND\nXOMI\nCOMP 20\nGENE\nXEND\n");
  });
  int lo[3], hi[3];
  double*** real = composite_omit_map(lo, hi);
  ASSERT_NE(real, nullptr);
  const std::size_t npt =
      static_cast<std::size_t>(hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1);
  // Copied out because the same engine makes two more composites below; the copy reads the map as
  // one contiguous block.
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
    double*** got = composite_omit_map(lo2, hi2);
    ASSERT_NE(got, nullptr);
    // Equal bounds make point i the same place in both maps, which the shared npt and the
    // correlation rely on.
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
