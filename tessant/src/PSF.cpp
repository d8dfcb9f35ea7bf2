#include "PSF.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Element.hpp"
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

namespace {

// The atoms of one structure sorted into cubic cells. Only occupied cells are
// kept (in cell order), so memory and time follow the number of atoms, not
// the volume they span: one stray atom far away adds one cell, not a slab.
struct CellGrid {
  struct Cell {
    long long i, j, k;
    std::size_t first, count;  // atoms[first, first + count): decreasing atom index
  };
  std::vector<Cell> cells;
  std::vector<int> atoms;

  static bool before(const Cell& c, long long i, long long j, long long k) {
    if (c.i != i) return c.i < i;
    if (c.j != j) return c.j < j;
    return c.k < k;
  }

  const Cell* find(long long i, long long j, long long k) const {
    auto it = std::lower_bound(cells.begin(), cells.end(), 0,
                               [&](const Cell& c, int) { return before(c, i, j, k); });
    if (it == cells.end() || it->i != i || it->j != j || it->k != k) return nullptr;
    return &*it;
  }
};

// Cell (i, j, k) of every atom: (int)((coordinate - box minimum) / edge + 1)
// on each axis. Spans beyond a million cells a side are no molecule.
CellGrid BuildCellGrid(const StructureRecord* s, float edge) {
  const int n = s->atom_count();
  float mn[3], mx[3];
  PDBComputeExtent(s, mn, mx);
  for (int k = 0; k < 3; ++k) {
    double cnt = static_cast<double>(mx[k] - mn[k]) / edge + 4.0;
    if (!std::isfinite(cnt) || cnt > 1.0e6)
      FatalError("PSFConnect", "coordinates span too large a volume for the cell grid");
  }
  struct Placed {
    long long c[3];
    int atom;
  };
  std::vector<Placed> placed(static_cast<std::size_t>(n));
  for (int a = 0; a < n; ++a) {
    const float* p = &s->atoms[a].x;
    for (int k = 0; k < 3; ++k)
      placed[a].c[k] = static_cast<long long>((p[k] - mn[k]) / edge + 1.0f);
    placed[a].atom = a;
  }
  std::sort(placed.begin(), placed.end(), [](const Placed& x, const Placed& y) {
    if (x.c[0] != y.c[0]) return x.c[0] < y.c[0];
    if (x.c[1] != y.c[1]) return x.c[1] < y.c[1];
    if (x.c[2] != y.c[2]) return x.c[2] < y.c[2];
    return x.atom > y.atom;
  });
  CellGrid g;
  g.atoms.reserve(placed.size());
  for (std::size_t q = 0; q < placed.size(); ++q) {
    const Placed& p = placed[q];
    if (g.cells.empty() || g.cells.back().i != p.c[0] || g.cells.back().j != p.c[1] ||
        g.cells.back().k != p.c[2])
      g.cells.push_back({p.c[0], p.c[1], p.c[2], q, 0});
    ++g.cells.back().count;
    g.atoms.push_back(p.atom);
  }
  return g;
}

// The geometric bond test: the gap between two atoms less their mean bond
// radius, shorter for sulfur and longer for each hydrogen.
bool Bonded(const AtomRecord& A, const AtomRecord& B, float cutoff) {
  float d = contact_gap(A, B);
  if (A.name[0] == 'S' || B.name[0] == 'S') d -= 1.2f;
  if (A.hydrogen) d += 0.4f;
  if (B.hydrogen) d += 0.4f;
  return d <= cutoff;
}

// Bonds found from the coordinates: every pair of atoms in the same or in
// neighbouring cells, cells in order and each cell's 27 neighbours in order.
void GeometricBonds(ReferenceConnectivity* rc, const StructureRecord* s, float cutoff) {
  const int n = s->atom_count();
  check_cutoff(cutoff);
  CellGrid grid = BuildCellGrid(s, cutoff + 2.5f);

  double t = (cutoff + 1.8) / 3.6;
  float u = static_cast<float>(6.0 * t * t * t);
  if (u < 28.0f) u = 28.0f;
  const long long budget = static_cast<long long>(u + 0.5f) * n;
  rc->bonds.reserve(static_cast<std::size_t>(budget < 1000000 ? budget : 1000000));

  for (const CellGrid::Cell& c : grid.cells)
    for (int di = -1; di <= 1; ++di)
      for (int dj = -1; dj <= 1; ++dj)
        for (int dk = -1; dk <= 1; ++dk) {
          const CellGrid::Cell* nb = grid.find(c.i + di, c.j + dj, c.k + dk);
          if (!nb) continue;
          for (std::size_t p = c.first; p < c.first + c.count; ++p)
            for (std::size_t q = nb->first; q < nb->first + nb->count; ++q) {
              const int a = grid.atoms[p], b = grid.atoms[q];
              if (a >= b || !Bonded(s->atoms[a], s->atoms[b], cutoff)) continue;
              if (static_cast<long long>(rc->bonds.size()) >= budget)
                FatalError("PSFConnect", "MaxBond Exceeded");
              rc->bonds.push_back(AtomPair{a, b});
            }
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
      GeometricBonds(rc, s, cutoff);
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

  // Sorted on (first atom, second atom) in the atom order. The sort is stable,
  // so bonds whose atoms are the same keep the order the search found them in.
  auto after = [atoms](int x, int y) { return PDBCompareAtoms(atoms, x, y) == kAtomAfter; };
  auto same = [atoms](int x, int y) { return PDBCompareAtoms(atoms, x, y) == kAtomSame; };
  auto before = [&](const AtomPair& p, const AtomPair& q) {
    if (after(q.first, p.first)) return true;
    return same(p.first, q.first) && after(q.second, p.second);
  };
  std::stable_sort(rc->bonds.begin(), rc->bonds.end(), before);
  return rc;
}

void PSFWriteConect(std::FILE* out, const ReferenceConnectivity* rc) {
  for (const AtomPair& p : rc->bonds)
    std::fprintf(out, "CONECT%5d%5d\n", p.first + 1, p.second + 1);
}

// The atoms as PDBWriteAtoms writes them (each under its own record name,
// with its segment), then the reference's bonds: a ligand's HETATM records
// stay HETATM and a protein's ATOM records stay ATOM, so that other programs
// tell them apart, whether or not CONECT records follow.
void PDBWriteHetatmConect(std::FILE* out, const StructureRecord* s,
                          const ReferenceConnectivity* rc) {
  PDBWriteAtoms(out, s);
  if (rc) PSFWriteConect(out, rc);
}
