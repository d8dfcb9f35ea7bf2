// The three index matchers, on small lists and on indices so far apart that
// the lookup cannot be a dense table.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "maps/maps.hpp"

namespace {

struct IndexMatch : ::testing::Test {
  void SetUp() override { tq_new_tolvek(); }
  void TearDown() override {
    if (tq_tolvek_exists()) tq_delete_tolvek();
  }
};

TEST_F(IndexMatch, MatchCopyAndReplaceByIndices) {
  for (int far : {0, 100000000}) {
    // List 1 holds (1,2,3) twice (the later entry wins) and (far,0,0); list 2
    // asks for (0,0,1), (1,2,3), (far,0,0) and the Friedel mate (-1,-2,-3),
    // which is not a match.
    const int h1[3] = {1, 1, far}, k1[3] = {2, 2, 0}, l1[3] = {3, 3, 0};
    const double v1[3] = {10, 11, 12};
    const int h2[4] = {0, 1, far, -1}, k2[4] = {0, 2, 0, -2}, l2[4] = {1, 3, 0, -3};
    const double v2[4] = {20, 21, 22, 23};
    int n = -1, ho[4], ko[4], lo[4];
    double o1[4], o2[4];
    tq_match_hkl_lists(3, h1, k1, l1, v1, 4, h2, k2, l2, v2, &n, ho, ko, lo, o1, o2);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(ho[0], 1);
    EXPECT_EQ(o1[0], 11);
    EXPECT_EQ(o2[0], 21);
    EXPECT_EQ(ho[1], far);
    EXPECT_EQ(o1[1], 12);
    EXPECT_EQ(o2[1], 22);

    // Copy: targets without a source get 0, 0.
    double d1[4] = {-1, -1, -1, -1}, d2[4] = {-1, -1, -1, -1};
    tq_copy_coef_by_hkl(4, h2, k2, l2, 3, h1, k1, l1, v1, v1, d1, d2);
    const double want[4] = {0, 11, 12, 0};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(d1[i], want[i]) << far << " " << i;
      EXPECT_EQ(d2[i], want[i]) << far << " " << i;
    }

    // Replace: the phase of (1,2,3) from list 2, the amplitude kept; a
    // reflection list 2 lacks gets weight 0 and keeps A, B.
    double A[2] = {3, 5}, B[2] = {4, 0};
    float w[2] = {1, 1};
    const int hr[2] = {1, 7}, kr[2] = {2, 0}, lr[2] = {3, far};
    const float amp2[3] = {99, 99, 99}, ph2[3] = {90, 180, 270};
    tq_replace_amp_phase_by_hkl(0, 1, 2, hr, kr, lr, A, B, w, 3, h1, k1, l1, amp2, ph2);
    EXPECT_NEAR(A[0], 5 * std::cos(180 * 6.28318548202515 / 360), 1e-12);
    EXPECT_NEAR(B[0], 5 * std::sin(180 * 6.28318548202515 / 360), 1e-12);
    EXPECT_EQ(w[0], 1.0f);
    EXPECT_EQ(A[1], 5);
    EXPECT_EQ(B[1], 0);
    EXPECT_EQ(w[1], 0.0f);
  }
}

// A copy onto the same list in the same order: with every index once, each
// entry gets its own values; with an index twice, both copies get the later
// entry's values, as through the lookup.
TEST_F(IndexMatch, CopyOntoTheSameList) {
  const int h[4] = {3, -1, 0, 2}, k[4] = {0, 2, 0, 2}, l[4] = {1, 1, 5, 0};
  const double a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  double d1[4], d2[4];
  tq_copy_coef_by_hkl(4, h, k, l, 4, h, k, l, a, b, d1, d2);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d1[i], a[i]) << i;
    EXPECT_EQ(d2[i], b[i]) << i;
  }
  const int hd[4] = {3, -1, 3, 2}, kd[4] = {0, 2, 0, 2}, ld[4] = {1, 1, 1, 0};
  tq_copy_coef_by_hkl(4, hd, kd, ld, 4, hd, kd, ld, a, b, d1, d2);
  const double want1[4] = {3, 2, 3, 4}, want2[4] = {7, 6, 7, 8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d1[i], want1[i]) << i;
    EXPECT_EQ(d2[i], want2[i]) << i;
  }
}

}  // namespace
