/*
 * Measures how much each atom's surroundings shift between structures and leaves the answer in the
 * B-factors. A spatial map per structure finds the neighbours of an atom, and the union over all
 * structures is then measured in every pair of structures. Results are collected in a separate
 * array and copied into every structure at the end. At least one structure is required, because
 * the first one supplies the atom count.
 */
#include "Adapt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "Map.hpp"
#include "Util.hpp"
#include "Vector.hpp"

void AdaptMeasure(int structure_count, StructureRecord* const* structures,
                  const ReferenceConnectivity* /*rc*/, float radius, float scale, int interchain) {
  const int S = structure_count;
  const int n = structures[0]->atom_count();
  for (int s = 1; s < S; ++s)
    if (structures[s]->atom_count() != n)
      FatalError("AdaptMeasure", "structures hold different atom counts; run reference first");
  // Each map is paired with MapRelease as its deleter, so all of them are released when the
  // function returns.
  std::vector<std::unique_ptr<SpatialMap, void (*)(SpatialMap*)>> maps;
  for (int s = 0; s < S; ++s) maps.emplace_back(MapSetup(structures[s], radius), MapRelease);
  const float R2 = radius * radius;
  std::vector<char> mark(n, 0);
  std::vector<int> marked;
  // The initial -1 survives for an atom without neighbours, and for every atom when there is only
  // one structure and so no pair to compare.
  std::vector<float> result(n, -1.0f);
  for (int j = 0; j < n; ++j) {
    // Only the atoms marked for the previous atom need clearing.
    for (int k : marked) mark[k] = 0;
    marked.clear();
    for (int s = 0; s < S; ++s) {
      const SpatialMap* m = maps[s].get();
      const AtomRecord* atoms = structures[s]->atoms.data();
      const float* pj = &atoms[j].x;
      int a, b, c;
      // The search goes one cell each way from the atom's own, so it relies on cells no narrower
      // than radius.
      MapCellOf(m, pj, &a, &b, &c);
      for (int i = -1; i <= 1; ++i)
        for (int q = -1; q <= 1; ++q)
          for (int r = -1; r <= 1; ++r)
            for (int k = m->cell_head[m->cell(a + i, b + q, c + r)]; k != -1; k = m->next_atom[k]) {
              // The mark keeps a neighbour found in several structures from being counted more
              // than once.
              if (k == j || mark[k]) continue;
              if (interchain && atoms[k].chain[0] == atoms[j].chain[0]) continue;
              float d[3];
              Subtract3f(&atoms[k].x, pj, d);
              if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < R2) {
                mark[k] = 1;
                marked.push_back(k);
              }
            }
    }
    // Sorting fixes the order of the floating-point sum, so it does not depend on which structure
    // or cell turned up a neighbour first.
    std::sort(marked.begin(), marked.end());
    double sum = 0.0;
    long long count = 0;
    for (int k : marked)
      for (int s = 0; s + 1 < S; ++s)
        for (int t = s + 1; t < S; ++t) {
          float ds = static_cast<float>(
              Distance3f(&structures[s]->atoms[j].x, &structures[s]->atoms[k].x));
          float dt = static_cast<float>(
              Distance3f(&structures[t]->atoms[j].x, &structures[t]->atoms[k].x));
          sum += std::fabs(ds - dt);
          ++count;
        }
    // With two structures, neighbour distances of 5.0 and 6.5, then 4.0 and 4.5, change by 1.5 and
    // 0.5; the mean is 1.0, and a scale of 10 stores 10.
    if (count > 0)
      result[j] = static_cast<float>(static_cast<double>(scale) * sum / static_cast<double>(count));
  }
  for (int s = 0; s < S; ++s)
    for (int j = 0; j < n; ++j) structures[s]->atoms[j].b = result[j];
}
