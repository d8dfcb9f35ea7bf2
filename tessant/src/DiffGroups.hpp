// Working state of the first stages of Analyze: covalent groups of bonds and
// the clusters of groups, with the routines that measure them.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Diff.hpp"

// Covalent groups while they grow: per bond its group (-1 while free), per
// group its bonds front to back and the midpoint distances summed over the
// pairs inside it.
struct CovalentGroups {
  const ComparisonMatrix* cm;
  float Dg, Ag, Sg;
  std::vector<int> group;
  std::vector<std::deque<int>> lists;
  std::vector<double> sum_x;
  std::vector<long long> npairs;
};

// Shape (m^6 / n, 1 without a pair) of bond a, the bonds of group g, bond b
// and the bonds of group h together; any of them may be -1 (absent). Each
// unordered pair of different bonds counts once: a bond inside one of the
// groups, a repeated bond or h = g adds nothing.
float DiffBondSetShape(const CovalentGroups& cg, int a, int g, int b, int h);

// The final groups, renumbered 0 .. G-1.
struct BondGroups {
  std::vector<int> bond_group;            // per bond
  std::vector<std::vector<int>> members;  // per group, in group order
};

// Sums over the bond pairs of two groups (the pairs u < v inside one group).
struct PairStats {
  int count;
  double sum_y;  // mean distance changes
  double sum_x;  // mean midpoint distances
  float max_y;   // largest distance change, 0 without a pair
  float max_z;   // largest angle change, 0 without a pair
};

// One record: over u in group g and v in group h (g = h: the pairs inside g).
void DiffGroupPairStats(const ComparisonMatrix* cm, const BondGroups& groups, int g, int h,
                        PairStats* record);

struct SetStats {
  double mean_change = 0;
  float shape = 0;
};

// Clusters of groups while the clustering runs.
struct Clustering {
  const ComparisonMatrix* cm;
  const BondGroups& groups;
  int G;
  float Dc, Ac, Sc;
  // From DiffGroupPairStats: G x G row-major, or only the pairs g <= h, row
  // after row (G (G + 1) / 2 records), as the analysis keeps them.
  std::vector<PairStats> stats;
  std::vector<std::deque<int>> cluster_groups;  // per cluster, in cluster order
  std::vector<int> cluster_of;                  // per group
  std::vector<SetStats> cluster_stats;
  std::vector<char> stale;
  // Set statistics of two clusters fused, by cluster pair. An entry holds
  // the versions its two clusters had when it was measured; a cluster's
  // version rises whenever it changes, which retires its entries at once.
  struct CacheEntry {
    unsigned version_a, version_b;
    char acceptable;
    SetStats s;
  };
  struct FusionCache {
    std::unordered_map<std::uint64_t, CacheEntry> entries;
    std::vector<unsigned> version;  // per cluster
  };
  FusionCache cache;

  const PairStats& ps(int g, int h) const {
    const std::size_t n = static_cast<std::size_t>(G);
    if (stats.size() == n * n) return stats[static_cast<std::size_t>(g) * n + h];
    return stats[UpperOffset(g, h)];
  }
  // Position of the pair (g, h), either order, in the g <= h layout.
  std::size_t UpperOffset(int g, int h) const {
    if (g > h) std::swap(g, h);
    const std::size_t r = static_cast<std::size_t>(g), n = static_cast<std::size_t>(G);
    return r * (2 * n - r + 1) / 2 + static_cast<std::size_t>(h - g);
  }
};

// Measures group a, the groups of cluster c1, group b and the groups of
// cluster c2 (each -1 when absent) without the group excluded: the mean
// distance change and the shape (m^6 / n, 0 without a pair or for m <= 0)
// over all their bond pairs. With check, a set holding a pair of groups over
// the cluster distance or angle cutoff gives 0 at once and writes nothing.
// Otherwise 1 when the shape is within the cluster shape cutoff, else 0.
int DiffClusterStats(const Clustering& cl, int a, int c1, int b, int c2, double* mean_change,
                     float* shape, int excluded, bool check);
