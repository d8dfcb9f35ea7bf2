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

// Largest comparison kept as one record per pair (about 1,100 bonds).
constexpr std::uint64_t kKeptRecordsLimit = std::uint64_t{8} << 20;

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
  // Only a small comparison keeps its matrix, but the work of the analysis
  // still grows with the square of the bond count, and so does its table
  // over pairs of bond groups: a bond list whose full matrix would not fit
  // in half this machine's memory is refused up front, naming the size.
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
  cm->structure_count = S;
  // Bond vectors (second atom to first), their lengths and the midpoints,
  // per structure.
  const std::size_t n = static_cast<std::size_t>(S) * static_cast<std::size_t>(B);
  cm->vec.resize(n * 3);
  cm->mid.resize(n * 3);
  cm->length.resize(n);
  for (int b = 0; b < B; ++b)
    for (int s = 0; s < S; ++s) {
      const float* p0 = &structures[s]->atoms[rc->bonds[b].first].x;
      const float* p1 = &structures[s]->atoms[rc->bonds[b].second].x;
      const std::size_t o = static_cast<std::size_t>(b) * S + s;
      float* v = &cm->vec[o * 3];
      Subtract3f(p0, p1, v);
      Average3f(p0, p1, &cm->mid[o * 3]);
      cm->length[o] = std::sqrt(static_cast<double>(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    }
  // A small comparison keeps every record; a larger one measures the pairs
  // the analysis reads when it reads them.
  if (bytes > kKeptRecordsLimit) return cm;
  cm->pair_count = static_cast<std::size_t>(bytes / sizeof(PairComparison));
  cm->pairs.reset(new (std::nothrow) PairComparison[cm->pair_count]);
  if (!cm->pairs && cm->pair_count) NullPointerError("src\\Diff", 2);
  for (int b = 0; b < B; ++b) cm->pairs[ComparisonMatrix::Offset(b, b)] = PairComparison{0, 0, 0};
  for (int j = 1; j < B; ++j) {
    PairComparison* row = &cm->pairs[ComparisonMatrix::Offset(j, 0)];
    for (int i = 0; i < j; ++i) row[i] = cm->Measure(i, j, true);
  }
  return cm;
}
