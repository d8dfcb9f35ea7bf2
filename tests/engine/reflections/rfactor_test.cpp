// R and free R of a model whose structure factors are set by hand, so that
// the expected values are known exactly.
#include <cmath>
#include <cstring>
#include <vector>

#include "model/model.hpp"
#include "refl_test_util.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "thread_watch.hpp"

namespace {

// One partition whose structure factor is `scale` x Fo at a phase of i
// radians; its scale switches on, k 1, B 0; every overall switch off.
void set_model(double scale) {
  const tqrefdata* rd = tq_get_tqrefdata();
  set_one_partition_model([&](int i) { return scale * rd->FOBS[i]; },
                          [](int i) { return static_cast<double>(i); });
  tqscale* sc = tq_get_tqscale();
  sc->need_iso_b_overall_scale = sc->need_iso_b1_overall_scale = sc->need_aniso_u_overall_scale = 0;
  sc->overall_k = 1.0;
}

class RFactor : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file " +
                data_path("mtz/phaser_1.mtz") + " coid FOBS SIGF\nXEND\n");
    run_section("XCRO\nPARA percent=10 NBIN=5\nXEND\n");
    set_model(0.5);
  }
  void TearDown() override {
    if (tq_tolvek_exists()) tq_get_tqsyspart()->npart = 0;  // the partition tables were never made
    EngineTest::TearDown();
  }
};

TEST_F(RFactor, ScaleModelCases) {
  tqscale* sc = tq_get_tqscale();
  tqrfactor* rf = tq_get_tqrfactor();
  tqcross* c = tq_get_tqcross();
  EXPECT_EQ(rf->r, -1.0);
  EXPECT_EQ(rf->rfree, -1.0);

  sc->overall_k = 2.0;  // Fc = Fo
  tq_calc_rfactor();
  EXPECT_NEAR(rf->r, 0.0, 1e-12);
  EXPECT_NEAR(rf->rfree, 0.0, 1e-12);

  sc->overall_k = 1.0;  // Fc = Fo / 2
  tq_calc_rfactor();
  EXPECT_NEAR(rf->r, 0.5, 1e-12);
  EXPECT_NEAR(rf->rfree, 0.5, 1e-12);
  for (int b = 0; b < c->nbin; ++b) EXPECT_NEAR(c->bin_r[b], 0.5, 1e-12);
  const tqharvest* hv = tq_get_tqharvest();
  EXPECT_NEAR(hv->r, 0.5, 1e-12);
  EXPECT_NEAR(hv->rfree_error, std::sqrt(0.5 / c->nrefl), 1e-12);

  // An exponent above 50 gives a factor of 0: Fc 0 and R 1.
  sc->need_iso_b_overall_scale = 1;
  sc->overall_b = 1e6;
  tq_calc_rfactor();
  EXPECT_NEAR(rf->r, 1.0, 1e-12);
  sc->need_iso_b_overall_scale = 0;

  // A partition whose B switch is off drops out.
  sc->need_part_b_scale[0] = 0;
  tq_calc_rfactor();
  EXPECT_NEAR(rf->r, 1.0, 1e-12);
  sc->need_part_b_scale[0] = 1;

  // A weight of (nearly) zero leaves everything as it was.
  tq_get_tqtargetfunc()->sw = 0.0;
  sc->overall_k = 2.0;
  tq_calc_rfactor();
  EXPECT_NEAR(rf->r, 1.0, 1e-12);
}

TEST_F(RFactor, WeightZeroReflectionsCountNowhere) {
  tqrefdata* rd = tq_get_tqrefdata();
  tqcross* c = tq_get_tqcross();
  // Fc = Fo everywhere but at the first work reflection, whose WT is 0.
  set_model(1.0);
  const int i = c->work[0];
  tq_get_tqstructfact()->a_raw.rows[0][i] = 0.0;
  tq_get_tqstructfact()->b_raw.rows[0][i] = 0.0;
  rd->WT[i] = 0.0f;
  tq_calc_rfactor();
  EXPECT_NEAR(tq_get_tqrfactor()->r, 0.0, 1e-12);
  rd->WT[i] = 1.0f;
  tq_calc_rfactor();
  EXPECT_GT(tq_get_tqrfactor()->r, 0.0);
}

TEST_F(RFactor, SimTargetFitsItsOwnScale) {
  set_model(3.0);  // |Fc| = 3 Fo: the fitted scale is 1/3 on each set
  tq_calc_rfactor_sim();
  EXPECT_NEAR(tq_get_tqrfactor()->r, 0.0, 1e-12);
  EXPECT_NEAR(tq_get_tqrfactor()->rfree, 0.0, 1e-12);
}

TEST_F(RFactor, WithoutFreeSetOnlyRIsSet) {
  // XCRO refuses a share of 0; a host may set it.
  tq_set_tqcross_percent(0.0);
  tq_set_work_free_reflection(0, 1);
  set_model(0.5);
  tq_calc_rfactor();
  EXPECT_NEAR(tq_get_tqrfactor()->r, 0.5, 1e-12);
  EXPECT_EQ(tq_get_tqrfactor()->rfree, -1.0);
  testing::internal::CaptureStdout();
  tq_print_bin_rfactor();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "bin #  nreflection  high_res   low_res       R\n");
  EXPECT_NE(out.find("    1          218"), std::string::npos);
}

// On threads every reflection's Fc is made side by side before the sums read
// them: R, free R and their bins equal the one-thread figures bit for bit
// (1cbs, every overall term on, the partition with a B, some weights zero).
class RFactorThreads : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    run_section("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nREAD refl mtz file " +
                data_path("mtz/1cbs_map.mtz") + " coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n");
  }
  void TearDown() override {
    tq_set_thread_count(0);
    if (tq_tolvek_exists()) tq_get_tqsyspart()->npart = 0;
    EngineTest::TearDown();
  }
};

TEST_F(RFactorThreads, FiguresEqualOnEveryThreadCount) {
  const tqrefdata* rd = tq_get_tqrefdata();
  set_one_partition_model([&](int i) { return 0.8 * rd->FOBS[i] + 3.0 * std::sin(0.37 * i); },
                          [](int i) { return 0.1 * i; });
  tqscale* sc = tq_get_tqscale();
  sc->need_iso_b_overall_scale = sc->need_iso_b1_overall_scale = sc->need_aniso_u_overall_scale = 1;
  sc->overall_k = 1.1;
  sc->overall_b = -2.5;
  sc->overall_k1 = 0.3;
  sc->overall_b1 = 90.0;
  const double u[6] = {0.02, -0.01, 0.015, 0.003, 0.0, -0.002};
  for (int c = 0; c < 6; ++c) sc->overall_u_aniso[c] = u[c];
  sc->part_b[0] = 4.0;
  for (int i = 0; i < rd->nrefl; i += 13) rd->WT[i] = 0.0f;
  const tqcross* c = tq_get_tqcross();
  const tqrfactor* rf = tq_get_tqrfactor();
  struct figures {
    double r, rfree;
    std::vector<double> bins, free_bins;
  };
  auto take = [&](int threads) {
    tq_set_thread_count(threads);
    tq_calc_rfactor();
    return figures{rf->r, rf->rfree, std::vector<double>(c->bin_r, c->bin_r + c->nbin),
                   std::vector<double>(c->bin_rfree, c->bin_rfree + c->nbin)};
  };
  auto same = [](const figures& f, const figures& one) {
    return std::memcmp(&f.r, &one.r, sizeof f.r) == 0 &&
           std::memcmp(&f.rfree, &one.rfree, sizeof f.rfree) == 0 &&
           f.bins.size() == one.bins.size() &&
           std::memcmp(f.bins.data(), one.bins.data(), sizeof(double) * f.bins.size()) == 0 &&
           f.free_bins.size() == one.free_bins.size() &&
           std::memcmp(f.free_bins.data(), one.free_bins.data(),
                       sizeof(double) * f.free_bins.size()) == 0;
  };
  const figures one = take(1);
  ASSERT_GT(one.r, 0.0);
  ASSERT_GT(one.rfree, 0.0);
  thread_watch watch;
  for (int threads : watch.counts({2, 3, 8})) {
    const figures f = take(threads);
    EXPECT_TRUE(same(f, one)) << threads << " threads: R " << f.r << " free " << f.rfree
                              << " against " << one.r << " " << one.rfree;
  }
}

}  // namespace
