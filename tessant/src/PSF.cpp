#include "PSF.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Util.hpp"
#include "Vector.hpp"

namespace {

// Refuse cutoffs that would give a cell size of zero or less, or a grid and a
// bond budget that cannot be sized: script values are not to be trusted.
void check_cutoff(float cutoff) {
  if (!std::isfinite(cutoff) || cutoff < -2.0f || cutoff > 50.0f) {
    char msg[128];
    std::snprintf(msg, sizeof msg, "cutoff %g outside the usable range -2 to 50 angstroms",
                  static_cast<double>(cutoff));
    FatalError("PSFConnect", msg);
  }
}

// Distance minus the mean bond radius, as both the search and the
// cross-check measure it.
float contact_gap(const AtomRecord& a, const AtomRecord& b) {
  float d = static_cast<float>(Distance3f(&a.x, &b.x));
  return d - (a.radius + b.radius) / 2.0f;
}

// Keeps the pairs that hold in structure s as well; removals move the last
// pair into the freed position, which is then tested next.
void cross_check(std::vector<AtomPair>& pairs, const StructureRecord* s, float cutoff) {
  std::size_t i = 0;
  const int n = s->atom_count();
  while (i < pairs.size()) {
    const AtomPair p = pairs[i];
    bool keep = p.first >= 0 && p.second >= 0 && p.first < n && p.second < n &&
                contact_gap(s->atoms[p.first], s->atoms[p.second]) <= cutoff;
    if (keep) {
      ++i;
    } else {
      pairs[i] = pairs.back();
      pairs.pop_back();
    }
  }
}

void report_unbonded(const StructureRecord* s, const std::vector<char>& marked, bool still) {
  for (int i = 0; i < s->atom_count(); ++i) {
    if (marked[i]) continue;
    const AtomRecord& a = s->atoms[i];
    if (still)
      std::fprintf(stderr, "  WARNING: %s/%s`%i/%s is still not bonded to any other atom.\n",
                   a.chain, a.resn, a.resi, a.name);
    else
      std::fprintf(stderr, "  %s/%s`%i/%s not bonded to any other atom...problem?\n", a.chain,
                   a.resn, a.resi, a.name);
  }
}

}  // namespace

void PSFMoleculeConnect(ReferenceConnectivity* rc, StructureRecord* s, float cutoff,
                        int use_input_bonds) {
  const int n = s->atom_count();
  std::vector<char> marked(static_cast<std::size_t>(n) + 1, 0);
  rc->bonds.clear();
  if (use_input_bonds && !s->input_bonds.empty()) {
    rc->bonds.swap(s->input_bonds);
    s->input_bonds.clear();
    std::fprintf(stderr,
                 " PSFMoleculeConnect: applying bond connectivity (%d bonds) from input file...\n",
                 rc->bond_count());
  } else {
    std::fprintf(stderr, " PSFMoleculeConnect: computing connectivity from geometry...\n");
    if (n > 0) {
      check_cutoff(cutoff);
      float mn[3], mx[3];
      PDBComputeExtent(s, mn, mx);
      const float cell = cutoff + 2.5f;
      int size[3];
      unsigned long long cells = 1;
      for (int k = 0; k < 3; ++k) {
        double cnt = static_cast<double>(mx[k] - mn[k]) / cell + 4.0;
        // Scattered or non-finite coordinates would ask for an absurd grid.
        if (!std::isfinite(cnt) || cnt > 1.0e6)
          FatalError("PSFConnect", "coordinates span too large a volume for the cell grid");
        size[k] = static_cast<int>(cnt);
        cells *= static_cast<unsigned long long>(size[k]);
      }
      if (cells > (1ULL << 27))
        FatalError("PSFConnect", "coordinates span too large a volume for the cell grid");
      std::vector<int> head(static_cast<std::size_t>(cells), -1);
      std::vector<int> link(static_cast<std::size_t>(n) + 1, -1);
      auto cell_index = [&](int i, int j, int k) {
        return (static_cast<std::size_t>(i) * size[1] + static_cast<std::size_t>(j)) * size[2] + k;
      };

      double t = (cutoff + 1.8) / 3.6;
      float u = static_cast<float>(6.0 * t * t * t);
      if (u < 28.0f) u = 28.0f;
      const long long budget = static_cast<long long>(u + 0.5f) * n;
      rc->bonds.reserve(static_cast<std::size_t>(budget < 1000000 ? budget : 1000000));

      for (int a = 0; a < n; ++a) {
        const float* p = &s->atoms[a].x;
        int c[3];
        for (int k = 0; k < 3; ++k) c[k] = static_cast<int>((p[k] - mn[k]) / cell + 1.0f);
        std::size_t ci = cell_index(c[0], c[1], c[2]);
        link[a] = head[ci];
        head[ci] = a;
      }
      for (int i = 1; i <= size[0] - 2; ++i)
        for (int j = 1; j <= size[1] - 2; ++j)
          for (int k = 1; k <= size[2] - 2; ++k)
            for (int di = -1; di <= 1; ++di)
              for (int dj = -1; dj <= 1; ++dj)
                for (int dk = -1; dk <= 1; ++dk) {
                  for (int a = head[cell_index(i, j, k)]; a >= 0; a = link[a]) {
                    for (int b = head[cell_index(i + di, j + dj, k + dk)]; b >= 0; b = link[b]) {
                      if (a >= b) continue;
                      const AtomRecord& A = s->atoms[a];
                      const AtomRecord& B = s->atoms[b];
                      float d = contact_gap(A, B);
                      if (A.name[0] == 'S' || B.name[0] == 'S') d -= 1.2f;
                      if (A.name[0] == 'H') d += 0.4f;
                      if (B.name[0] == 'H') d += 0.4f;
                      if (d <= cutoff) {
                        if (static_cast<long long>(rc->bonds.size()) >= budget)
                          FatalError("PSFConnect", "MaxBond Exceeded");
                        rc->bonds.push_back(AtomPair{a, b});
                      }
                    }
                  }
                }
      for (const AtomPair& p : rc->bonds) marked[p.first] = marked[p.second] = 1;
      report_unbonded(s, marked, false);
      rc->bonds.shrink_to_fit();
      // Every later analysis walks bonds; a structure without a single one
      // cannot be analysed, so say so here instead of failing later.
      if (rc->bonds.empty()) {
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      "no bonds found among %d atoms (cutoff %.3f); check the coordinates", n,
                      static_cast<double>(cutoff));
        FatalError("PSFConnect", msg);
      }
    }
  }
  std::fill(marked.begin(), marked.end(), 0);
  for (const AtomPair& p : rc->bonds) {
    for (int idx : {p.first, p.second}) {
      if (idx >= 0 && idx < n)
        marked[idx] = 1;
      else
        std::fprintf(stderr, "  WARNING: atom index out of bounds\n");
    }
  }
  report_unbonded(s, marked, true);
}

ReferenceConnectivity* PSFConnect(StructureRecord* const* table, int reference, int count,
                                  float bond_cutoff, float neighbor_cutoff) {
  if (reference < 0 || reference >= count || !table[reference])
    FatalError("PSFConnect", "reference structure is not loaded");
  check_cutoff(bond_cutoff);
  check_cutoff(neighbor_cutoff);
  for (int k = 0; k < count; ++k) {
    table[k]->input_bonds.clear();
    table[k]->input_bonds.shrink_to_fit();
  }
  StructureRecord* ref = table[reference];
  auto* rc = new ReferenceConnectivity();
  PSFMoleculeConnect(rc, ref, neighbor_cutoff, 0);
  rc->neighbors.swap(rc->bonds);
  rc->bonds.clear();

  for (int j = 0; j < count; ++j) {
    if (j == reference) continue;
    StructureRecord* sj = table[j];
    const int n = sj->atom_count() < ref->atom_count() ? sj->atom_count() : ref->atom_count();
    for (int i = 0; i < n; ++i)
      std::memcpy(sj->atoms[i].name, ref->atoms[i].name, sizeof sj->atoms[i].name);
  }
  for (int j = 0; j < count; ++j)
    if (j != reference) cross_check(rc->neighbors, table[j], neighbor_cutoff);

  PSFMoleculeConnect(rc, ref, bond_cutoff, 1);
  std::fprintf(stderr, " PSFConnect: cross-checking connectivity\n");
  for (int j = 0; j < count; ++j)
    if (j != reference) cross_check(rc->bonds, table[j], bond_cutoff);
  std::fprintf(stderr, " PSFConnect: %i bonds shared between all structures.\n", rc->bond_count());
  std::fprintf(stderr, " PSFConnect: %i neighbors shared between all structures.\n",
               rc->neighbor_count());
  std::fprintf(stderr, " PSFConnect: sorting...\n");

  const AtomRecord* atoms = ref->atoms.data();
  for (AtomPair& p : rc->bonds)
    if (atoms[p.first].name_rank > atoms[p.second].name_rank) std::swap(p.first, p.second);

  // Bubble sort on (first atom, second atom) in the atom order. The list is
  // nearly sorted already (the search walks cells), and the order among
  // equal keys must stay as found.
  auto after = [atoms](int x, int y) {
    // x strictly after y in the atom order.
    return PDBCompareAtoms(atoms, x, y) == 0;
  };
  auto equal = [atoms](int x, int y) { return PDBCompareAtoms(atoms, x, y) == 1; };
  auto out_of_order = [&](const AtomPair& p, const AtomPair& q) {
    if (after(p.first, q.first)) return true;
    return equal(p.first, q.first) && after(p.second, q.second);
  };
  std::stable_sort(rc->bonds.begin(), rc->bonds.end(),
                   [&](const AtomPair& q, const AtomPair& p) { return out_of_order(p, q); });
  return rc;
}

void PSFWriteConect(std::FILE* out, const ReferenceConnectivity* rc) {
  for (const AtomPair& p : rc->bonds)
    std::fprintf(out, "CONECT%5d%5d\n", p.first + 1, p.second + 1);
}

void PDBWriteHetatmConect(std::FILE* out, const StructureRecord* s,
                          const ReferenceConnectivity* rc) {
  char resn[5];
  long clamped = 0;
  for (int i = 0; i < s->atom_count(); ++i) {
    const AtomRecord& a = s->atoms[i];
    PDBOutputResn(&a, resn);
    std::fprintf(out, "HETATM%5i %4s %3s %1s%4i    %8.3f%8.3f%8.3f%6.2f%6.2f\n", i + 1, a.name,
                 resn, a.chain[0] ? a.chain : " ", a.resi, a.x, a.y, a.z, 1.0,
                 PDBBColumn(a.b, &clamped));
  }
  PDBReportClampedB(clamped);
  if (rc) PSFWriteConect(out, rc);
}
