// The spatial hash grid against brute force, per-atom adaptability on small
// hand-computed cases, and the property edits of selections.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Adapt.hpp"
#include "Map.hpp"
#include "PDB.hpp"
#include "Select.hpp"

namespace {

// Starts from a zeroed record and sets only what the tests read. The snprintf calls cut a name
// that is too long to fit its field. The B-factor of 7 is a marker: no expected result in these
// tests equals it, so an atom whose B-factor was never written stands out.
AtomRecord MakeAtom(const char* name, const char* resn, const char* chain, int resi, float x,
                    float y, float z) {
  AtomRecord a{};
  a.x = x;
  a.y = y;
  a.z = z;
  a.resi = resi;
  std::snprintf(a.name, sizeof a.name, "%s", name);
  std::snprintf(a.resn, sizeof a.resn, "%s", resn);
  std::snprintf(a.chain, sizeof a.chain, "%s", chain);
  a.b = 7.0f;
  return a;
}

// Atom i becomes residue i + 1, and its index is the position of its point, so expected values can
// be listed in the order of the points.
StructureRecord Points(const std::vector<std::array<float, 3>>& p, const char* chain = "A") {
  StructureRecord s;
  for (std::size_t i = 0; i < p.size(); ++i)
    s.atoms.push_back(
        MakeAtom("C", "GLY", chain, static_cast<int>(i) + 1, p[i][0], p[i][1], p[i][2]));
  return s;
}

// Atoms met by the 27-cell walk around atom i within radius (strict).
std::set<int> GridNeighbours(const SpatialMap* m, const StructureRecord& s, int i, float radius) {
  // Being a set, this hides an atom met twice; the count of `seen` in the test below is what
  // catches duplicates in the chains.
  std::set<int> out;
  int a, b, c;
  // Hands over the address of x as three floats, so x, y and z must stay adjacent and in this
  // order in AtomRecord. The cell indices then step by one either way with no bounds check, which
  // holds because atoms sit at least two cells from the edge of the grid.
  MapCellOf(m, &s.atoms[i].x, &a, &b, &c);
  for (int da = -1; da <= 1; ++da)
    for (int db = -1; db <= 1; ++db)
      for (int dc = -1; dc <= 1; ++dc)
        for (int k = m->cell_head[m->cell(a + da, b + db, c + dc)]; k >= 0;
             k = m->next_atom[k]) {
          // The subtraction is done in float and the squares in double, just as in the brute-force
          // loop, so a pair close to the cut is judged alike on both sides.
          double dx = s.atoms[k].x - s.atoms[i].x, dy = s.atoms[k].y - s.atoms[i].y,
                 dz = s.atoms[k].z - s.atoms[i].z;
          if (k != i && dx * dx + dy * dy + dz * dz < double(radius) * radius) out.insert(k);
        }
  return out;
}

// Builds a grid over random points, checks its structure cell by cell, then compares the
// neighbours of each atom with those of a plain double loop.
TEST(SpatialMap, NeighboursMatchBruteForce) {
  struct {
    int atoms;
    float spread;
    float radius;
  } cases[] = {
      {300, 20.0f, 0.5f},  {300, 20.0f, 2.0f},  {300, 20.0f, 5.0f}, {300, 20.0f, 15.0f},
      {400, 150.0f, 1.0f}, {400, 150.0f, 8.0f}, {50, 0.5f, 3.0f},  // capped at 50 cells; box
                                                                   // smaller than a cell
  };
  // The fixed seed gives the same points on every run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(20261213);
  for (const auto& c : cases) {
    std::uniform_real_distribution<float> u(-c.spread / 2, c.spread / 2);
    std::vector<std::array<float, 3>> p;
    // A braced list is evaluated left to right, so the draws go to x, y and z in that order.
    // Squeezing y to 0.3 of the spread makes the box uneven, which would show up axes that were
    // mixed up.
    for (int i = 0; i < c.atoms; ++i) p.push_back({u(rng), u(rng) * 0.3f, u(rng)});
    // Clusters of near-coincident atoms and exact duplicates test the strict
    // cut and the chains holding several atoms.
    const std::array<float, 3> first = p[0], second = p[1];
    p.push_back(first);
    // Lies just inside the cut from the second point: for radius 5 it is 4.995 away along x, so
    // the two must find each other.
    p.push_back({second[0] + c.radius * 0.999f, second[1], second[2]});
    StructureRecord s = Points(p);
    // MapSetup reports its cell size on standard error. Only one capture may be open at a time, so
    // each one is closed before the next begins.
    testing::internal::CaptureStderr();
    SpatialMap* m = MapSetup(&s, c.radius);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr);
    // A walk of one cell each way finds all neighbours only if a cell is no shorter than the
    // radius. The margin looked for is 0.01, tested as 0.0099 to leave room for float rounding.
    EXPECT_GE(m->MapDiv, c.radius + 0.0099f);
    // Every atom sits in exactly one inner cell, listed in descending index order.
    std::vector<int> seen(p.size(), 0);
    for (int a = 0; a < m->dims[0]; ++a)
      for (int b = 0; b < m->dims[1]; ++b)
        for (int cc = 0; cc < m->dims[2]; ++cc) {
          // Larger than any atom index here, so the first atom of a chain passes the descending
          // check.
          int prev = 1 << 30;
          for (int k = m->cell_head[m->cell(a, b, cc)]; k >= 0; k = m->next_atom[k]) {
            EXPECT_LT(k, prev);
            prev = k;
            ++seen[k];
            int ea, eb, ec;
            MapCellOf(m, &s.atoms[k].x, &ea, &eb, &ec);
            EXPECT_EQ(std::make_tuple(a, b, cc), std::make_tuple(ea, eb, ec));
            // Two border layers on each side stay empty. A walk from an inner cell therefore
            // reaches index 1 at the lowest and dims - 2 at the highest, inside the grid.
            EXPECT_TRUE(a >= 2 && a <= m->dims[0] - 3 && b >= 2 && b <= m->dims[1] - 3 && cc >= 2 &&
                        cc <= m->dims[2] - 3);
          }
        }
    // A 0 means the atom was lost from the chains, a 2 that it was linked twice.
    for (int v : seen) EXPECT_EQ(v, 1);
    for (int i = 0; i < s.atom_count(); ++i) {
      std::set<int> brute;
      for (int k = 0; k < s.atom_count(); ++k) {
        double dx = s.atoms[k].x - s.atoms[i].x, dy = s.atoms[k].y - s.atoms[i].y,
               dz = s.atoms[k].z - s.atoms[i].z;
        if (k != i && dx * dx + dy * dy + dz * dz < double(c.radius) * c.radius) brute.insert(k);
      }
      ASSERT_EQ(GridNeighbours(m, s, i, c.radius), brute) << "radius " << c.radius << " atom " << i;
    }
    MapRelease(m);
  }
  // Releasing a null map has to be harmless; the test passes by returning from the call.
  MapRelease(nullptr);
}

TEST(SpatialMap, CellSizesAndPlacement) {
  struct {
    const char* what;
    std::vector<std::array<float, 3>> atoms;
    float radius;
    float div;
    int dims[3];
    std::vector<std::array<int, 3>> cells;
  } cases[] = {
      {"single atom", {{0, 0, 0}}, 5.0f, 5.01f, {7, 7, 7}, {{3, 3, 3}}},
      {"cap at 50 divisions",
       {{0, 0, 0}, {100, 0, 0}},
       1.0f,
       102.02f / 50,
       {55, 5, 5},
       {{2, 2, 2}, {51, 2, 2}}},
  };
  for (const auto& c : cases) {
    StructureRecord s = Points(c.atoms);
    testing::internal::CaptureStderr();
    SpatialMap* m = MapSetup(&s, c.radius);
    std::string err = testing::internal::GetCapturedStderr();
    char line[64];
    std::snprintf(line, sizeof line, " map->MapSetup: map->MapDiv: %8.3f\n", double(c.div));
    // Compares the whole of the captured output, so an extra line fails too. An edge of 2.0404 is
    // printed as 2.040, padded to eight characters.
    EXPECT_EQ(err, line) << c.what;
    EXPECT_NEAR(m->MapDiv, c.div, 1e-4) << c.what;
    // Copied into vectors so that the elements are compared, not the addresses of the arrays.
    EXPECT_EQ(std::vector<int>(m->dims, m->dims + 3), std::vector<int>(c.dims, c.dims + 3))
        << c.what;
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      int a, b, cc;
      MapCellOf(m, &s.atoms[i].x, &a, &b, &cc);
      EXPECT_EQ((std::array<int, 3>{a, b, cc}), c.cells[i]) << c.what << " atom " << i;
    }
    MapRelease(m);
  }
  // Points on the corners of the box, far outside it, or not numbers at all
  // map to the inner cells.
  StructureRecord s = Points({{0, 0, 0}, {10, 10, 10}, {3, 7, 10}});
  testing::internal::CaptureStderr();
  SpatialMap* m = MapSetup(&s, 0.3f);
  testing::internal::GetCapturedStderr();
  // Converting NaN or 1e30 to int is undefined in C++, so these probes need a lookup that bounds
  // the value before it converts it.
  const float nan = std::nanf("");
  const float probes[][3] = {
      {10, 10, 10}, {0, 0, 0}, {1e30f, -1e30f, 5}, {nan, nan, nan}, {3, 7, 10}};
  for (const auto& p : probes) {
    int cell[3];
    MapCellOf(m, p, &cell[0], &cell[1], &cell[2]);
    for (int k = 0; k < 3; ++k) {
      // The limits are those of the inner cells, so even a wild point can be used as the centre of
      // a neighbour walk without leaving the grid.
      EXPECT_GE(cell[k], 2);
      EXPECT_LE(cell[k], m->dims[k] - 3);
    }
  }
  MapRelease(m);
}

// EXPECT_EXIT runs its statement in a child process, so the exit with status 1 does not end the
// test program. The message is matched as a pattern against the child's standard error.
TEST(SpatialMapDeath, EmptyStructureAndBadRadius) {
  StructureRecord empty;
  EXPECT_EXIT(MapSetup(&empty, 5.0f), testing::ExitedWithCode(1),
              "Attempted to compute extent of empty structure");
  StructureRecord one = Points({{1, 2, 3}});
  // 3.0e38 is itself a finite float, but twice that, as padding on both sides needs, is beyond the
  // float maximum of about 3.4e38.
  for (float r : {-5.0f, std::nanf(""), 3.0e38f})
    EXPECT_EXIT(MapSetup(&one, r), testing::ExitedWithCode(1), "MapSetup-ERR: ") << r;
}

// Runs the measure on copies of the given structures and returns the
// B-factors, checking that every structure got the same values.
std::vector<float> Measure(std::vector<StructureRecord> structs, float radius, float scale,
                           int interchain) {
  // The structures came in by value, so the caller's B-factors stay as they were. The pointers
  // stay valid because `structs` is not resized after this.
  std::vector<StructureRecord*> table;
  for (auto& s : structs) table.push_back(&s);
  testing::internal::CaptureStderr();
  AdaptMeasure(static_cast<int>(table.size()), table.data(), nullptr, radius, scale, interchain);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" map->MapSetup: map->MapDiv:"), std::string::npos);
  std::vector<float> out;
  for (const AtomRecord& a : structs[0].atoms) out.push_back(a.b);
  for (const auto& s : structs)
    for (int i = 0; i < s.atom_count(); ++i) EXPECT_EQ(s.atoms[i].b, out[i]);
  return out;
}

// Each expected value is scale times the mean change in distance, over all neighbours and all
// pairs of structures, or -1 for an atom without neighbours. With distances 3, 6 and 3.5 the pairs
// differ by 3, 0.5 and 2.5, and 6 / 3 = 2. A neighbour needs to be within the radius in one
// structure only.
TEST(Adaptability, HandComputedCases) {
  // Atom 0 is at the origin, atom 1 on the x axis at bx, atom 2 at (cx, cy). With cx = 20 atom 2
  // is out of reach of radius 5 and expects -1.
  auto line = [](float bx, float cx, float cy) {
    return Points({{0, 0, 0}, {bx, 0, 0}, {cx, cy, 0}});
  };
  // Atoms 0 and 2 are 4 and then 4.5 apart, a change of 0.5. Atoms 1 and 2 are exactly 5 and then
  // about 5.41 apart, so they never count at radius 5. Without interchain, atom 0 averages 0 from
  // atom 1 and 0.5 from atom 2, giving 0.25.
  StructureRecord two_chains_1 = Points({{0, 0, 0}, {3, 0, 0}, {0, 4, 0}});
  StructureRecord two_chains_2 = Points({{0, 0, 0}, {3, 0, 0}, {0, 4.5f, 0}});
  // Loops over pointers because a braced list of the structures themselves would hold copies, and
  // the edit would be lost. Size 2 is the letter and its terminator.
  for (StructureRecord* s : {&two_chains_1, &two_chains_2})
    std::snprintf(s->atoms[2].chain, 2, "B");
  struct {
    const char* what;
    std::vector<StructureRecord> structs;
    float radius, scale;
    int interchain;
    std::vector<float> expect;
  } cases[] = {
      {"identical structures, one isolated atom",
       {line(3, 20, 0), line(3, 20, 0)},
       5,
       10,
       0,
       {0, 0, -1}},
      {"plain mean change with scale 1", {line(3, 20, 0), line(4, 20, 0)}, 5, 1, 0, {1, 1, -1}},
      {"default scale multiplies by ten", {line(3, 20, 0), line(4, 20, 0)}, 5, 10, 0, {10, 10, -1}},
      {"neighbour in one structure only counts",
       {line(3, 20, 0), line(6, 20, 0)},
       5,
       1,
       0,
       {3, 3, -1}},
      {"three structures average the pairs",
       {line(3, 20, 0), line(6, 20, 0), line(3.5f, 20, 0)},
       5,
       1,
       0,
       {2, 2, -1}},
      {"radius is a strict bound", {line(5, 20, 0), line(5, 20, 0)}, 5, 1, 0, {-1, -1, -1}},
      {"a wider radius takes in the far atom",
       {line(3, 20, 0), line(4, 20, 0)},
       25,
       1,
       0,
       {0.5f, 1, 0.5f}},
      {"interchain on one chain", {line(3, 4, 0), line(4, 4, 0)}, 5, 10, 1, {-1, -1, -1}},
      {"interchain counts other chains only",
       {two_chains_1, two_chains_2},
       5,
       1,
       1,
       {0.5f, -1, 0.5f}},
      {"the same pair without interchain", {two_chains_1, two_chains_2}, 5, 1, 0, {0.25f, 0, 0.5f}},
  };
  for (const auto& c : cases) {
    std::vector<float> got = Measure(c.structs, c.radius, c.scale, c.interchain);
    ASSERT_EQ(got.size(), c.expect.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.expect[i], 1e-5) << c.what << " atom " << i;
  }
}

// Repeats the measure with a direct sum over all atom pairs, both with and without the interchain
// limit, on structures too irregular to work out by hand.
TEST(Adaptability, AgreesWithBruteForceOnRandomEnsembles) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> u(0.0f, 25.0f);
  std::normal_distribution<float> kick(0.0f, 0.7f);
  std::vector<StructureRecord> structs(3);
  for (int i = 0; i < 250; ++i) {
    float x = u(rng), y = u(rng), z = u(rng);
    // Every third atom, starting with atom 0, goes to chain B, so both chains are spread through
    // the whole box and have contacts with each other.
    const char* chain = i % 3 ? "A" : "B";
    // Each structure gets its own small shift of the same base point, so some pairs are within the
    // radius in one structure and outside it in another.
    for (auto& s : structs)
      s.atoms.push_back(
          MakeAtom("C", "GLY", chain, i, x + kick(rng), y + kick(rng), z + kick(rng)));
  }
  for (int interchain : {0, 1}) {
    const float radius = 4.0f, r2 = radius * radius;
    std::vector<float> got = Measure(structs, radius, 10.0f, interchain);
    const int n = structs[0].atom_count();
    for (int j = 0; j < n; ++j) {
      double sum = 0;
      int pairs = 0;
      for (int k = 0; k < n; ++k) {
        if (k == j || (interchain && structs[0].atoms[k].chain[0] == structs[0].atoms[j].chain[0]))
          continue;
        bool near = false;
        // Distances are kept for every structure, including those where the pair is beyond the
        // radius, because one close structure is enough to bring them all into the mean.
        std::vector<double> d;
        for (const auto& s : structs) {
          double dx = s.atoms[k].x - s.atoms[j].x, dy = s.atoms[k].y - s.atoms[j].y,
                 dz = s.atoms[k].z - s.atoms[j].z;
          d.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
          near = near || dx * dx + dy * dy + dz * dz < r2;
        }
        if (!near) continue;
        // `pairs` counts up with the inner loop, so three structures add 3 for each neighbour, and
        // an atom with two neighbours divides its sum by 6.
        for (std::size_t s = 0; s < d.size(); ++s)
          for (std::size_t t = s + 1; t < d.size(); ++t, ++pairs) sum += std::fabs(d[s] - d[t]);
      }
      float expect = pairs ? static_cast<float>(10.0 * sum / pairs) : -1.0f;
      EXPECT_NEAR(got[j], expect, 1e-4) << "atom " << j << " interchain " << interchain;
    }
  }
}

// Atoms are matched between structures by index, so 2 atoms against 1 cannot be compared and the
// call has to exit.
TEST(AdaptabilityDeath, DifferentAtomCounts) {
  StructureRecord a = Points({{0, 0, 0}, {1, 0, 0}});
  StructureRecord b = Points({{0, 0, 0}});
  StructureRecord* t[] = {&a, &b};
  EXPECT_EXIT(AdaptMeasure(2, t, nullptr, 5, 10, 0), testing::ExitedWithCode(1),
              "AdaptMeasure-ERR: structures hold different atom counts");
}

// Two structures of residues 1..5 (N, CA, C each) in chains A and B.
std::vector<StructureRecord> Peptides() {
  // Each structure holds 15 atoms: residues 1 to 3 in chain A (9 atoms) and 4 to 5 in chain B (6),
  // with residue 3 the only LYS. The order is by residue, so atom 0 is N of residue 1 and atom 8
  // is C of residue 3.
  std::vector<StructureRecord> out(2);
  for (int s = 0; s < 2; ++s)
    for (int r = 1; r <= 5; ++r)
      for (const char* name : {"N", "CA", "C"})
        out[s].atoms.push_back(
            MakeAtom(name, r == 3 ? "LYS" : "ALA", r <= 3 ? "A" : "B", r, r, 0, 0));
  return out;
}

// In the table an empty name, residue name or chain, and a -1 for the range or structure, place no
// limit; structures count from 1. The counts follow from the selection: residues 2 to 4 are 3
// residues x 3 atoms x 2 structures = 18, and chain B is 2 x 3 x 2 = 12.
TEST(SetProperty, SelectionsAndActions) {
  struct {
    const char* what;
    int action;
    float value;
    int ivalue;
    const char* new_chain;
    const char* name;
    int from, to;
    const char* resn;
    const char* chain;
    int structure;
    // Compared with the entire output. For chain changes and the unknown action that is the count
    // alone, with no text before it.
    const char* report;
    int changed;
  } cases[] = {
      {"b on every atom", 1, 0.4f, 0, "", "", -1, -1, "", "", -1,
       " PDBSetProperty: setting B-factors to 0.400 (30 atoms modified).\n", 30},
      {"second structure only", 1, 2, 0, "", "", -1, -1, "", "", 2,
       " PDBSetProperty: setting B-factors to 2.000 (15 atoms modified).\n", 15},
      {"residue range inclusive", 1, 2, 0, "", "", 2, 4, "", "", -1,
       " PDBSetProperty: setting B-factors to 2.000 (18 atoms modified).\n", 18},
      {"single residue", 4, 0, 42, "", "", 3, 3, "", "", -1,
       " PDBSetProperty: setting residue ids to 42 (6 atoms modified).\n", 6},
      {"adjust residues 1 to 3 by -5", 2, 0, -5, "", "", 1, 3, "", "", 1,
       " PDBSetProperty: adjusting residue ids by -5 (9 atoms modified).\n", 9},
      {"chain of a name, first letter only", 3, 0, 0, "XY", "CA", -1, -1, "", "", -1,
       "(10 atoms modified).\n", 10},
      {"empty chain", 3, 0, 0, "", "", -1, -1, "", "B", -1, "(12 atoms modified).\n", 12},
      {"residue name and chain", 1, 1, 0, "", "", -1, -1, "LYS", "A", -1,
       " PDBSetProperty: setting B-factors to 1.000 (6 atoms modified).\n", 6},
      {"names are case-sensitive", 1, 1, 0, "", "ca", -1, -1, "", "", -1,
       " PDBSetProperty: setting B-factors to 1.000 (0 atoms modified).\n", 0},
      {"unknown action changes nothing", 9, 1, 1, "Q", "", -1, -1, "", "", -1,
       "(0 atoms modified).\n", 0},
  };
  for (const auto& c : cases) {
    std::vector<StructureRecord> p = Peptides();
    // The call edits in place, so each case starts from fresh structures and keeps a copy to tell
    // which atoms changed.
    const std::vector<StructureRecord> before = p;
    StructureRecord* t[] = {&p[0], &p[1]};
    testing::internal::CaptureStderr();
    int n = PDBSetProperty(t, 2, c.action, c.value, c.ivalue, c.new_chain, c.name, c.from, c.to,
                           c.resn, c.chain, c.structure);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report) << c.what;
    EXPECT_EQ(n, c.changed) << c.what;
    int diff = 0;
    for (int s = 0; s < 2; ++s)
      for (int i = 0; i < p[s].atom_count(); ++i) {
        const AtomRecord &a = p[s].atoms[i], &o = before[s].atoms[i];
        // Looks at all three editable properties whatever the action, so an atom outside the
        // selection that was touched raises `diff` above the expected count.
        bool same = a.b == o.b && a.resi == o.resi && std::strcmp(a.chain, o.chain) == 0;
        if (same) continue;
        ++diff;
        switch (c.action) {
          case 1:
            EXPECT_EQ(a.b, c.value) << c.what;
            break;
          case 2:
            EXPECT_EQ(a.resi, o.resi + c.ivalue) << c.what;
            break;
          case 3:
            EXPECT_EQ(std::string(a.chain), std::string(c.new_chain).substr(0, 1)) << c.what;
            break;
          case 4:
            EXPECT_EQ(a.resi, c.ivalue) << c.what;
            break;
        }
      }
    // Setting a value an atom already had leaves it "unchanged" here but
    // still counts; none of these cases does that.
    EXPECT_EQ(diff, c.changed) << c.what;
  }
  std::vector<StructureRecord> p = Peptides();
  StructureRecord* t[] = {&p[0], &p[1]};
  testing::internal::CaptureStderr();
  // Structure -1 shifts both structures, where the table's shift was limited to the first. In the
  // second, residue 1 becomes 1 - 5 = -4 and residue 3 becomes -2.
  PDBSetProperty(t, 2, 2, 0, -5, "", "", 1, 3, "", "", -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(p[1].atoms[0].resi, -4);
  EXPECT_EQ(p[1].atoms[8].resi, -2);
  testing::internal::CaptureStderr();
  PDBAlign(&p[0], &p[1]);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PDBAlign: 5 and 5 alpha carbons\n");
}

// Residue numbers must fit the four columns a PDB file has for them, -999 to 9999. Each call runs
// in a child process, so `p` is unchanged here and can serve all three checks.
TEST(SetPropertyDeath, ResidueNumbersStayWritable) {
  std::vector<StructureRecord> p = Peptides();
  StructureRecord* t[] = {&p[0], &p[1]};
  EXPECT_EXIT(PDBSetProperty(t, 2, 4, 0, 10000, "", "", -1, -1, "", "", -1),
              testing::ExitedWithCode(1), "PDBSetProperty-ERR: residue number 10000 out of range");
  // Only residue 5 is selected, and 5 + 2147483647 = 2147483652 does not fit a 32-bit int. The
  // message must show the true sum, so it has to be formed in a wider type.
  EXPECT_EXIT(PDBSetProperty(t, 2, 2, 0, 2147483647, "", "", 5, 5, "", "", -1),
              testing::ExitedWithCode(1),
              "PDBSetProperty-ERR: residue number 2147483652 out of range");
  // 1 - 1001 = -1000 is one below the lowest number allowed, and the message names the first atom
  // that hits it. The parentheses are escaped because the text is a pattern.
  EXPECT_EXIT(PDBSetProperty(t, 2, 2, 0, -1001, "", "", -1, -1, "", "", 2),
              testing::ExitedWithCode(1), "out of range \\(-999 to 9999\\) for atom N ALA 1");
}

}  // namespace
