// The measures behind covalent groups and clusters, on a small hand-made
// comparison whose pair values are known: shapes of bond sets, the sums over
// the bond pairs of two groups and the statistics of sets of groups.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "DiffGroups.hpp"

namespace {

// Pair values of bonds i != j: x = 1 + i + j, y = 0.1 (i + j), z = i * j.
ComparisonMatrix MakeComparison(int bonds) {
  ComparisonMatrix cm;
  cm.bond_count = bonds;
  cm.pair_count = ComparisonMatrix::Offset(bonds, 0);
  cm.pairs = std::make_unique<PairComparison[]>(cm.pair_count);
  for (int i = 0; i < bonds; ++i)
    for (int j = 0; j < i; ++j)
      cm.at(i, j) = {1.0f + i + j, 0.1f * (i + j), static_cast<float>(i * j)};
  return cm;
}

// m^6 / n over the listed bonds' pairs (each unordered pair once), 1 without a pair.
double Shape(const ComparisonMatrix& cm, const std::vector<int>& bonds) {
  double sum = 0;
  long long n = 0;
  for (std::size_t p = 0; p < bonds.size(); ++p)
    for (std::size_t q = p + 1; q < bonds.size(); ++q) {
      sum += cm.at(bonds[p], bonds[q]).mean_distance;
      ++n;
    }
  return n ? std::pow(sum / n, 6.0) / n : 1.0;
}

// Groups {0, 1} and {2, 3, 4}; bonds 5 and 6 free.
CovalentGroups MakeGroups(const ComparisonMatrix& cm) {
  CovalentGroups cg{&cm, 1, 1, 1, std::vector<int>(7, -1), {{0, 1}, {2, 3, 4}}, {}, {}};
  for (int g = 0; g < 2; ++g) {
    double s = 0;
    long long n = 0;
    for (std::size_t p = 0; p < cg.lists[g].size(); ++p) {
      cg.group[cg.lists[g][p]] = g;
      for (std::size_t q = p + 1; q < cg.lists[g].size(); ++q, ++n)
        s += cm.at(cg.lists[g][p], cg.lists[g][q]).mean_distance;
    }
    cg.sum_x.push_back(s);
    cg.npairs.push_back(n);
  }
  return cg;
}

TEST(BondSetShape, UnionOfBondsAndGroups) {
  ComparisonMatrix cm = MakeComparison(7);
  CovalentGroups cg = MakeGroups(cm);
  struct {
    int a, g, b, h;
    std::vector<int> bonds;
  } cases[] = {
      {-1, -1, -1, -1, {}},                 // nothing: no pair
      {5, -1, -1, -1, {5}},                 // one bond: no pair
      {5, -1, 6, -1, {5, 6}},               // two free bonds
      {6, 0, -1, -1, {6, 0, 1}},            // a bond joining a group
      {-1, 0, -1, 1, {0, 1, 2, 3, 4}},      // two groups
      {5, 0, 6, 1, {5, 0, 1, 6, 2, 3, 4}},  // all four parts
      {-1, -1, 5, 1, {5, 2, 3, 4}},         // only the second half
      {0, 0, -1, -1, {0, 1}},               // a bond of the group itself counts once
      {5, 1, 5, 1, {5, 2, 3, 4}},           // repeated bond and repeated group
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(DiffBondSetShape(cg, c.a, c.g, c.b, c.h),
                    static_cast<float>(Shape(cm, c.bonds)))
        << c.a << " " << c.g << " " << c.b << " " << c.h;
}

TEST(GroupPairStats, PairsInsideAndAcross) {
  ComparisonMatrix cm = MakeComparison(6);
  BondGroups groups{{0, 0, 1, 1, 1, 2}, {{0, 1}, {2, 3, 4}, {5}}};
  PairStats inside, across, single, lone;
  DiffGroupPairStats(&cm, groups, 1, 1, &inside);  // pairs 2-3, 2-4, 3-4
  EXPECT_EQ(inside.count, 3);
  EXPECT_DOUBLE_EQ(inside.sum_x, (1.0f + 5) + (1.0f + 6) + (1.0f + 7));
  EXPECT_NEAR(inside.sum_y, 0.5 + 0.6 + 0.7, 1e-6);
  EXPECT_FLOAT_EQ(inside.max_y, 0.7f);
  EXPECT_FLOAT_EQ(inside.max_z, 12.0f);
  DiffGroupPairStats(&cm, groups, 0, 1, &across);  // 2 x 3 pairs
  EXPECT_EQ(across.count, 6);
  EXPECT_DOUBLE_EQ(across.sum_x, 6 + (2 + 3 + 4) * 2 + 3 * (0 + 1));
  EXPECT_FLOAT_EQ(across.max_z, 4.0f);
  // A one-bond group has no pair inside: zeros, largest values 0.
  DiffGroupPairStats(&cm, groups, 2, 2, &single);
  EXPECT_EQ(single.count, 0);
  EXPECT_EQ(single.sum_x, 0.0);
  EXPECT_EQ(single.max_y, 0.0f);
  EXPECT_EQ(single.max_z, 0.0f);
  DiffGroupPairStats(&cm, groups, 2, 0, &lone);
  EXPECT_EQ(lone.count, 2);
  EXPECT_FLOAT_EQ(lone.max_y, 0.6f);
}

TEST(ClusterStats, SetsChecksAndExclusion) {
  // Groups 0..3 of one bond each (bonds 0..3); clusters: {0, 1} in cluster 0, {2} in 2, {3} in 3.
  ComparisonMatrix cm = MakeComparison(4);
  BondGroups groups{{0, 1, 2, 3}, {{0}, {1}, {2}, {3}}};
  Clustering cl{&cm,          groups, 4,  0.45f, 100.0f, 1e9f, {}, {{0, 1}, {}, {2}, {3}},
                {0, 0, 2, 3}, {},     {}, {}};
  cl.stats.resize(16);
  for (int g = 0; g < 4; ++g)
    for (int h = 0; h < 4; ++h) DiffGroupPairStats(&cm, groups, g, h, &cl.stats[g * 4 + h]);
  auto mean_y = [&](const std::vector<int>& b) {
    double s = 0;
    int n = 0;
    for (std::size_t p = 0; p < b.size(); ++p)
      for (std::size_t q = p + 1; q < b.size(); ++q, ++n)
        s += cm.at(b[p], b[q]).mean_distance_change;
    return s / n;
  };
  double mean = -1;
  float shape = -1;
  // Cluster 0 with cluster 2: bonds 0, 1, 2.
  EXPECT_EQ(DiffClusterStats(cl, -1, 0, -1, 2, &mean, &shape, -1, true), 1);
  EXPECT_NEAR(mean, mean_y({0, 1, 2}), 1e-7);
  EXPECT_FLOAT_EQ(shape, static_cast<float>(Shape(cm, {0, 1, 2})));
  // Group 3 into cluster 0: pair 1-3 has y 0.4, 0-3 y 0.3; checked, still within 0.45.
  EXPECT_EQ(DiffClusterStats(cl, 3, 0, -1, -1, &mean, &shape, -1, true), 1);
  EXPECT_NEAR(mean, mean_y({3, 0, 1}), 1e-7);
  // Adding cluster 2 brings pair 2-3 (y 0.5 > 0.45): rejected, nothing written.
  mean = -1;
  shape = -1;
  EXPECT_EQ(DiffClusterStats(cl, 3, 0, -1, 2, &mean, &shape, -1, true), 0);
  EXPECT_EQ(mean, -1);
  EXPECT_EQ(shape, -1);
  // Without the check the same set is measured.
  EXPECT_EQ(DiffClusterStats(cl, 3, 0, -1, 2, &mean, &shape, -1, false), 1);
  EXPECT_NEAR(mean, mean_y({0, 1, 2, 3}), 1e-7);
  // Cluster 0 without group 1 is group 0 alone: no pair, mean and shape 0.
  EXPECT_EQ(DiffClusterStats(cl, -1, 0, -1, -1, &mean, &shape, 1, true), 1);
  EXPECT_EQ(mean, 0.0);
  EXPECT_EQ(shape, 0.0f);
  // A shape over the cutoff gives 0 but the values are written.
  cl.Sc = 0.5f;
  EXPECT_EQ(DiffClusterStats(cl, -1, 0, -1, 2, &mean, &shape, -1, true), 0);
  EXPECT_FLOAT_EQ(shape, static_cast<float>(Shape(cm, {0, 1, 2})));
}

}  // namespace
