// The comparison over all pairs of reference bonds.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "Diff.hpp"
#include "Util.hpp"
#include "Vector.hpp"

std::uint64_t DiffComparisonBytes(int bond_count) {
  const std::uint64_t b = bond_count < 0 ? 0 : static_cast<std::uint64_t>(bond_count);
  return b * (b + 1) / 2 * sizeof(PairComparison);
}

namespace {

std::uint64_t PhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

}  // namespace

ComparisonMatrix* DiffCompare(int structure_count, StructureRecord* const* structures,
                              const ReferenceConnectivity* rc) {
  const int S = structure_count;
  const int B = rc->bond_count();
  for (int s = 0; s < S; ++s)
    for (const AtomPair& b : rc->bonds)
      if (b.first < 0 || b.second < 0 || b.first >= structures[s]->atom_count() ||
          b.second >= structures[s]->atom_count())
        FatalError("DiffCompare",
                   "a reference bond names an atom a structure does not hold; run reference again");
  // The matrix grows with the square of the bond count: refuse it up front,
  // naming the size, rather than die half-way through allocating it.
  const std::uint64_t bytes = DiffComparisonBytes(B);
  if (bytes > PhysicalMemory() / 2 || bytes > SIZE_MAX / 2) {
    char msg[200];
    std::snprintf(msg, sizeof msg,
                  "comparison of %d bonds needs %llu bytes, more than this machine can hold", B,
                  static_cast<unsigned long long>(bytes));
    FatalError("DiffCompare", msg);
  }
  auto* cm = new (std::nothrow) ComparisonMatrix;
  if (!cm) NullPointerError("src\\Diff", 1);
  cm->bond_count = B;
  cm->pair_count = static_cast<std::size_t>(bytes / sizeof(PairComparison));
  cm->pairs.reset(new (std::nothrow) PairComparison[cm->pair_count]);
  if (!cm->pairs && cm->pair_count) NullPointerError("src\\Diff", 2);
  for (int b = 0; b < B; ++b) cm->pairs[ComparisonMatrix::Offset(b, b)] = PairComparison{0, 0, 0};
  // Bond vectors (second atom to first) and midpoints per structure.
  std::vector<float> vec(static_cast<std::size_t>(S) * B * 3),
      mid(static_cast<std::size_t>(S) * B * 3);
  for (int s = 0; s < S; ++s)
    for (int b = 0; b < B; ++b) {
      const float* p0 = &structures[s]->atoms[rc->bonds[b].first].x;
      const float* p1 = &structures[s]->atoms[rc->bonds[b].second].x;
      std::size_t o = (static_cast<std::size_t>(s) * B + b) * 3;
      Subtract3f(p0, p1, &vec[o]);
      Average3f(p0, p1, &mid[o]);
    }
  const float P = static_cast<float>(S * (S - 1) / 2);
  std::vector<float> angle(S), dist(S);
  for (int i = 0; i + 1 < B; ++i)
    for (int j = i + 1; j < B; ++j) {
      for (int s = 0; s < S; ++s) {
        std::size_t oi = (static_cast<std::size_t>(s) * B + i) * 3;
        std::size_t oj = (static_cast<std::size_t>(s) * B + j) * 3;
        angle[s] = GetAngle3f(&vec[oi], &vec[oj]);
        float d[3];
        Subtract3f(&mid[oi], &mid[oj], d);
        dist[s] = Length3f(d);
      }
      float sd = 0.0f, sdc = 0.0f, sac = 0.0f;
      for (int s = 0; s + 1 < S; ++s)
        for (int t = s + 1; t < S; ++t) {
          sd = static_cast<float>(static_cast<double>(sd) + (dist[s] + dist[t]) / 2.0f);
          sdc = static_cast<float>(static_cast<double>(sdc) + std::fabs(dist[s] - dist[t]));
          sac = static_cast<float>(static_cast<double>(sac) + std::fabs(angle[s] - angle[t]));
        }
      PairComparison& pc = cm->pairs[ComparisonMatrix::Offset(j, i)];
      pc.mean_distance = sd / P;
      pc.mean_distance_change = sdc / P;
      pc.mean_angle_change = sac / P;
    }
  return cm;
}
