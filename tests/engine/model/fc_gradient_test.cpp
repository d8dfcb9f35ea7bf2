// The reflection target's gradient on an asked grid with the engine's own
// B0: coarse enough that the engine's B0 reaches its cap, where the grid's
// folding (not a deblurring of 1e10) is what is left, against central
// differences of the same target with the exact direct structure factors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "target/target_test_util.hpp"

namespace {

class AskedGridGradient : public EngineTest {};

}  // namespace

// 1yjp (data to 1.5 A) on XGRI FRAC 0.45 without XFFT B0: the engine's B0
// is its cap (4 ln 50 d^2, 35.2 A^2), where it was 95 A^2 without the cap
// and the gradient was off by 4e-2 (median of the atoms' vector relative
// errors) and 0.36 (worst). Every 6th atom's gradient (x, y, z, B or U,
// occupancy) against central differences of the direct target.
TEST_F(AskedGridGradient, FollowsCentralDifferencesOfTheExactTarget) {
  target_case c = kYjp;
  c.grid = "FRAC 0.45";
  load_target_model(c);
  captured(
      [&] { run_sections(target_script(c, "XFFT\nXEND\n", "XTAR\nTYPE LSF\nDATA FULL\nXEND\n")); });
  captured([] {
    prepare_evaluation(1, 1, 1);
    tq_init_tqexptab(3000000, 1e-5);
    evaluate(1, 1, 0);
  });
  const double s = tq_data_s_max();
  EXPECT_NEAR(tq_get_tqatomb()->B0, tq_largest_engine_b0(s), 1e-9);
  std::vector<double> rel;
  const int natom = tq_get_molsys()->natom;
  for (int a = 0; a < natom; a += 6) {
    const std::vector<double> g = atom_gradient(a);
    const std::vector<double*> p = atom_params(a);
    const std::vector<double> cd = direct_central_differences(p);
    rel.push_back(rel_diff(g, cd));
  }
  const double worst = *std::max_element(rel.begin(), rel.end());
  std::printf(
      "1yjp, FRAC 0.45, B0 %.2f: gradient vs central differences of the exact target: "
      "%zu atoms, median %.2e, worst %.2e\n",
      tq_get_tqatomb()->B0, rel.size(), median(rel), worst);
  EXPECT_LE(median(rel), 3e-3);
  EXPECT_LE(worst, 1e-2);
}
