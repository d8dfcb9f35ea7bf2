// The grid of the model's FFT structure factors against the density placed
// on it: a grid too coarse for the model's sharpest density at the data's
// resolution is said once, with the spacing, the limit and a sound FRAC, and
// the structure factors are still computed on it; the advice is checked
// against gemmi's exact direct sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/fc_test_util.hpp"
#include "model/model_test_util.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

// 1yjp (B 8.9 to 43.5) on the grid and with the B0 asked.
std::string yjp_script(const std::string& grid, const std::string& fft) {
  return one_yjp_sections("XGRI\n" + grid + "XEND\nXFFT\n" + fft + "XEND\n");
}

// R(|F|) against the direct sum over the tenth of the reflections nearest
// the resolution limit.
double last_shell_r(const std::map<hkl_key, std::complex<double>>& ref) {
  const tqrefdata* rd = tq_get_tqrefdata();
  const tqstructfact* sf = tq_get_tqstructfact();
  const double* m = tq_get_tqrecicell()->dspacing_coef;
  std::vector<std::pair<double, int>> by_s;
  for (int r = 0; r < rd->nrefl; ++r) {
    const double h = rd->h[r], k = rd->k[r], l = rd->l[r];
    by_s.push_back(
        {h * h * m[0] + k * k * m[1] + l * l * m[2] + h * k * m[3] + h * l * m[4] + k * l * m[5],
         r});
  }
  std::sort(by_s.begin(), by_s.end());
  double num = 0.0, den = 0.0;
  for (std::size_t i = by_s.size() - by_s.size() / 10; i < by_s.size(); ++i) {
    const int r = by_s[i].second;
    const auto it = ref.find({rd->h[r], rd->k[r], rd->l[r]});
    if (it == ref.end()) continue;
    const double mine = std::hypot(sf->a_raw.rows[0][r], sf->b_raw.rows[0][r]);
    num += std::fabs(mine - std::abs(it->second));
    den += std::abs(it->second);
  }
  return num / den;
}

class FcGrid : public EngineTest {
 protected:
  // Runs the sections, then `evaluate` (one or more evaluations), and
  // returns what the warning path said.
  template <class F>
  std::string warnings_of(const std::string& grid, const std::string& fft, F evaluate) {
    load_table(model_data("1yjp.table"));
    std::string seen;
    auto old = tq_set_warning_sink([&](const std::string& line) { seen += line; });
    captured([&] {
      run_sections(yjp_script(grid, fft));
      evaluate();
    });
    tq_set_warning_sink(std::move(old));
    return seen;
  }
  std::string warnings_of(const std::string& grid, const std::string& fft) {
    return warnings_of(grid, fft, calc_fc);
  }
};

// The measured error's warning: the figure and shell measured, the grid and
// B0 asked (with the test's ECUT 1e-5), the reflections summed (the sample and the
// shell looked at again, each once), the axis that folds and the FRAC
// that cures it.
std::string fc_warning(const char* share, const char* shell, const char* count, const char* grid,
                       const char* b0, const char* axis, const char* frac) {
  return std::string("Warning: the model's structure factors are off from an exact sum by about ") +
         share + " of |Fc| in the shell " + shell + " A (measured at " + count +
         " reflections, where 1% is allowed) with the grid of " + grid + ", XFFT B0 " + b0 +
         ", XCUT PARA ECUT 1e-05: the grid spacing along " + axis + " (B from 8.86 A^2, B0 " + b0 +
         " A^2) fold back onto the reflections nearest the grid's limit; the structure factors "
         "are sound with XGRI FRAC " +
         frac + "\n";
}

// The advice the warning ends with.
std::string advised_frac(const std::string& warning) {
  const std::string before = "are sound with XGRI FRAC ";
  const std::size_t start = warning.rfind(before);
  if (start == std::string::npos) return "";
  const std::size_t from = start + before.size();
  return warning.substr(from, warning.find_first_not_of("0123456789.", from) - from);
}

}  // namespace

// 1yjp with the five-term form factors, whose constant term leaves the atom's
// own B (and B0) as the width of a Gaussian: B0 0 makes the density sharp
// enough that FRAC 0.4 folds, and the sizes of NGRI can make one axis alone
// too coarse. What is asked is measured against a direct sum and said only
// where a shell is off by more than 1%: FRAC 0.45 with B0 20 folds by about
// 1% at the limit by the prediction, but measures within 1%, and says
// nothing. The
// engine's own grid and FRAC 0.33 say nothing, nor does a coarser grid asked
// for without XFFT B0 (the engine's B0 follows it, up to its cap). Each
// warning comes once, however often the structure factors are computed.
TEST_F(FcGrid, CoarseGridsAreSaidOnce) {
  auto twice = [] {
    calc_fc();
    calc_fc();
  };
  // With COARSE the minimisers evaluate on the fine grid, then on the coarse
  // one (d/2.25 here, which at B0 0 folds), whose structure factors only
  // enter as the difference from the fine grid's: it is not checked.
  auto fine_and_coarse = [] {
    calc_fc();
    ASSERT_EQ(tq_get_tqgrid()->use_coarse, 1);
    int one = 1, zero = 0;
    tq_calc_target_ref_fgh_fine(&one, &zero, &zero);
  };
  struct Case {
    const char* grid;
    const char* fft;
    std::function<void()> evaluate;
    std::string warning;
  };
  const Case cases[] = {
      {"", "", twice, ""},
      {"FRAC 0.33\n", "", twice, ""},
      {"FRAC 0.4\n", "", twice, ""},
      // Without XFFT B0 the engine's B0 keeps any grid finer than d/2 sound.
      {"FRAC 0.45\n", "", twice, ""},
      {"NGRI NX 48 NY 10 NZ 32\n", "", twice, ""},
      {"FRAC 0.45\n", "B0 20\n", twice, ""},
      {"FRAC 0.33\n", "B0 0\n", twice, ""},
      {"FRAC 0.33\nCOARSE YES\n", "B0 0\n", fine_and_coarse, ""},
      {"FRAC 0.4\n", "B0 0\n", twice,
       fc_warning("3.6%", "1.56-1.50", "577", "36 x 8 x 40 points (0.609, 0.608, 0.587 A)", "0.00",
                  "a, 0.609 A (36 points), lets the density placed on it", "0.32")},
      {"NGRI NX 48 NY 10 NZ 32\n", "B0 20\n", twice,
       fc_warning("1.5%", "1.61-1.56", "560", "48 x 10 x 32 points (0.457, 0.487, 0.734 A)",
                  "20.00", "c, 0.734 A (32 points), lets the density placed on it", "0.41")},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(warnings_of(c.grid, c.fft, c.evaluate), c.warning) << c.grid << c.fft;
    TearDown();
  }
}

// Without XFFT B0 the engine's B0 on an asked grid too coarse for 1yjp's
// sharpest atoms at 1.5 A stops at its cap, 4 ln 50 d^2 (35.23 A^2 at the
// data's 1.4995 A), where the structure factors measure within 1% and
// nothing is said; a grid that needs less takes less. A cap 10 times looser
// (B0 56 A^2) fails the first two rows.
TEST_F(FcGrid, EngineB0StopsAtTheCap) {
  struct Case {
    const char* grid;
    double b0;
  };
  const Case cases[] = {
      {"FRAC 0.45\n", 35.23},
      {"NGRI NX 48 NY 10 NZ 32\n", 35.23},
      {"FRAC 0.4\n", 30.09},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(warnings_of(c.grid, ""), "") << c.grid;
    EXPECT_NEAR(tq_get_tqatomb()->B0, c.b0, 0.005) << c.grid;
    TearDown();
  }
}

// The measurement against gemmi's exact direct sum: where it warns, the last
// shell of |Fc| is off by more than 1%; on the grid it advises (folding
// within 0.25% at the B0 asked), within 0.5%, and nothing is said.
TEST_F(FcGrid, AdviceHoldsAgainstGemmiDirectSum) {
  const auto ref = read_direct(model_data("1yjp_fc_direct.txt"));
  const std::string warned = warnings_of("FRAC 0.4\n", "B0 0\n");
  const double r_warned = last_shell_r(ref);
  TearDown();
  SetUp();
  const std::string frac = advised_frac(warned);
  ASSERT_NE(frac, "") << warned;
  EXPECT_EQ(warnings_of("FRAC " + frac + "\n", "B0 0\n"), "");
  const double r_advised = last_shell_r(ref);
  std::printf("1yjp, B0 0: last shell R(|F|) %.4f on FRAC 0.4, %.4f on FRAC %s\n", r_warned,
              r_advised, frac.c_str());
  EXPECT_GT(r_warned, 0.01);
  EXPECT_LE(r_advised, 0.005);
}

// Atoms whose density would need a radius beyond the 20 A limit for their
// structure factors at the data's resolution (1yjp with every B = 800 at
// 1.5 A) are said once, by count and with the first few named by index and
// type.
TEST_F(FcGrid, RadiusLimitNamesTheFirstAtoms) {
  load_table(model_data("1yjp.table"));
  std::string seen;
  auto old = tq_set_warning_sink([&](const std::string& line) { seen += line; });
  captured([&] {
    run_sections(
        "XCRY\nSPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\nRESO 1.5 99\n"
        "read refl mtz file \"" +
        model_data("1yjp_hkl.mtz") +
        "\" coid FOBS=FP SIGF=SIGFP\nXEND\nXMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
        "XGRI\nXEND\nXFFT\nXEND\n");
    tq_run_atfrmfactbase_checker();
    tq_make_molformfact();
    tqatomb* ab = tq_get_tqatomb();
    for (int i = 0; i < ab->niso; ++i) ab->b_list[i] = 800.0;
    calc_fc();
  });
  tq_set_warning_sink(std::move(old));
  EXPECT_EQ(seen,
            "Warning: 66 atoms (atom 0 (N), atom 1 (C), atom 2 (C) and 63 more) would need a "
            "density radius beyond 20.0 A for their structure factors to 0.4% at 1.50 A; they "
            "are cut at 20.0 A\n");
}
