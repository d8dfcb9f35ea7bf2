// Tests of the pose RMSD core where C++ says it more plainly than Python:
// path lists, the multiset test, generalisation and the search itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <random>
#include <tuple>

#include "pose_rmsd.hpp"

using namespace varnosk;

namespace {

PoseMolecule make_molecule(std::vector<std::string> elements, std::vector<double> coords,
                           const std::vector<std::tuple<int, int, std::string>>& bonds) {
  PoseMolecule m;
  m.n = static_cast<int>(elements.size());
  m.elements = std::move(elements);
  m.coords = std::move(coords);
  m.ids.resize(m.elements.size());
  std::iota(m.ids.begin(), m.ids.end(), 1);
  m.bond_types.assign(m.elements.size(), {});
  for (auto& [a, b, t] : bonds) {
    m.bond_types[a].push_back({b, t});
    m.bond_types[b].push_back({a, t});
  }
  for (auto& row : m.bond_types)
    std::sort(row.begin(), row.end(), [](auto& x, auto& y) { return x.atom < y.atom; });
  return m;
}

std::string path(std::initializer_list<const char*> parts) {
  std::string s;
  for (const char* p : parts) {
    if (!s.empty()) s += '\x1f';
    s += p;
  }
  return s;
}

}  // namespace

TEST(BondPaths, WalksNeverStepStraightBack) {
  // O=C(-N)-C : atom 1 is the carbon in the middle.
  auto m = make_molecule({"O", "C", "N", "C"}, std::vector<double>(12, 0.0),
                         {{0, 1, "2"}, {1, 2, "am"}, {1, 3, "1"}});
  EXPECT_EQ(enumerate_bond_paths(1, 1, m, "C", -1),
            (std::vector<std::string>{path({"C", "2", "O"}), path({"C", "am", "N"}),
                                      path({"C", "1", "C"})}));
  // From the oxygen: two two-bond walks through the carbon, none back.
  EXPECT_EQ(enumerate_bond_paths(2, 0, m, "O", -1),
            (std::vector<std::string>{path({"O", "2", "C", "am", "N"}),
                                      path({"O", "2", "C", "1", "C"})}));
  // A neighbour with no other neighbour ends its walk early.
  auto chain = make_molecule({"C", "C"}, std::vector<double>(6, 0.0), {{0, 1, "1"}});
  EXPECT_EQ(enumerate_bond_paths(2, 0, chain, "C", -1),
            (std::vector<std::string>{path({"C", "1", "C"})}));
  // An atom without neighbours is its own element at every depth.
  auto lone = make_molecule({"Na"}, {0, 0, 0}, {});
  EXPECT_EQ(enumerate_bond_paths(2, 0, lone, "Na", -1), (std::vector<std::string>{"Na"}));
}

TEST(BondPaths, LongTextsCannotRunTogether) {
  // "C" + "1" + "Cl" and "C" + "1C" + "l" would read alike if concatenated.
  auto a = make_molecule({"C", "Cl"}, std::vector<double>(6, 0.0), {{0, 1, "1"}});
  auto b = make_molecule({"C", "l"}, std::vector<double>(6, 0.0), {{0, 1, "1C"}});
  EXPECT_NE(enumerate_bond_paths(1, 0, a, "C", -1), enumerate_bond_paths(1, 0, b, "C", -1));
}

TEST(Multiset, OrderFreeBytewise) {
  struct Case {
    std::vector<std::string> a, b;
    bool same;
  };
  const Case cases[] = {
      {{"b", "a", "a"}, {"a", "b", "a"}, true},
      {{"a", "a", "b"}, {"a", "b", "b"}, false},
      {{"C"}, {"Cl"}, false},
      {{"CL"}, {"Cl"}, false},
      {{"\xff", "a"}, {"a", "\xff"}, true},
      {{}, {}, true},
      {{"a"}, {"a", "a"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_string_multiset(c.a, c.b), c.same);
}

TEST(Generalise, StopsAtFirstAnyBond) {
  auto m = make_molecule({"C", "C", "C"}, std::vector<double>(9, 0.0), {{0, 1, "2"}, {1, 2, "ar"}});
  generalize_bond_matrix(m);
  for (int i = 0; i < 3; ++i)
    for (auto& c : m.bond_types[i]) EXPECT_EQ(c.type, "b");
  // Row walk: [0][1] is rewritten, [1][0] already reads "b" and stops it.
  auto p = make_molecule({"C", "C", "C"}, std::vector<double>(9, 0.0), {{0, 1, "b"}, {1, 2, "1"}});
  p.bond_types[0][0].type = "2";
  generalize_bond_matrix(p);
  EXPECT_EQ(p.bond_types[0][0].type, "b");
  EXPECT_EQ(*p.bond(1, 2), "1");
  EXPECT_EQ(*p.bond(2, 1), "1");
}

// Brute force over all permutations: the oracle for the pruned search.
double brute_force(const PoseMolecule& q, const PoseMolecule& t) {
  std::vector<int> perm(static_cast<std::size_t>(q.n));
  std::iota(perm.begin(), perm.end(), 0);
  double best = DBL_MAX;
  do {
    bool ok = true;
    double sum = 0;
    for (int i = 0; i < q.n && ok; ++i) {
      ok = q.elements[i] == t.elements[perm[i]];
      for (auto& c : q.bond_types[i]) ok = ok && t.bond(perm[i], perm[c.atom]);
      for (int k = 0; k < 3; ++k)
        sum += std::pow(q.coords[3 * i + k] - t.coords[3 * perm[i] + k], 2);
    }
    if (ok) best = std::min(best, sum);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best == DBL_MAX ? DBL_MAX : std::sqrt(best / q.n);
}

TEST(Search, MatchesBruteForceOnRandomMolecules) {
  std::mt19937 rng(12345);
  std::normal_distribution<double> normal(0.0, 1.5);
  int without_mapping = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 2 + trial % 7;
    std::vector<std::string> el;
    std::vector<double> xyz;
    for (int i = 0; i < n; ++i) {
      el.push_back(rng() % 3 ? "C" : "N");
      for (int k = 0; k < 3; ++k) xyz.push_back(normal(rng));
    }
    std::vector<std::tuple<int, int, std::string>> bonds;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j)
        if (rng() % 3 == 0) bonds.emplace_back(i, j, "b");
    auto q = make_molecule(el, xyz, bonds);
    // The template: the same graph under a random relabelling, moved about;
    // every third trial also rewires one bond, which may leave no mapping.
    std::vector<int> relabel(static_cast<std::size_t>(n));
    std::iota(relabel.begin(), relabel.end(), 0);
    std::shuffle(relabel.begin(), relabel.end(), rng);
    std::vector<std::string> tel(n);
    std::vector<double> txyz(3 * n);
    for (int i = 0; i < n; ++i) {
      tel[relabel[i]] = el[i];
      for (int k = 0; k < 3; ++k) txyz[3 * relabel[i] + k] = xyz[3 * i + k] + 0.8 * normal(rng);
    }
    std::vector<std::tuple<int, int, std::string>> tbonds;
    for (auto& [a, b, ty] : bonds) tbonds.emplace_back(relabel[a], relabel[b], ty);
    if (trial % 3 == 0 && !tbonds.empty() && n > 2) {
      auto& [a, b, ty] = tbonds.front();
      int c = (b + 1) % n == a ? (b + 2) % n : (b + 1) % n;
      bool taken = false;
      for (auto& [x, y, z] : tbonds) taken |= (x == a && y == c) || (x == c && y == a);
      if (!taken && c != a) b = c;
    }
    auto t = make_molecule(tel, txyz, tbonds);
    // Candidates by element only: the search must enforce the bonds itself.
    std::vector<std::vector<int>> cand(n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (el[i] == tel[j]) cand[i].push_back(j);
    std::vector<int> best;
    const double got = search_optimal_assignment(cand, q, t, best);
    const double want = brute_force(q, t);
    if (want == DBL_MAX) {
      ++without_mapping;
      EXPECT_EQ(got, DBL_MAX) << "trial " << trial;
      EXPECT_TRUE(std::all_of(best.begin(), best.end(), [](int v) { return v == -1; }));
    } else {
      EXPECT_NEAR(got, want, 1e-12) << "trial " << trial;
    }
  }
  // Both outcomes must be exercised for the comparison to mean something.
  EXPECT_GT(without_mapping, 10);
  EXPECT_LT(without_mapping, 200);
}

TEST(Search, EqualSumsKeepTheFirstMappingFound) {
  // Two atoms on one spot, two template atoms at equal distance.
  auto q = make_molecule({"C", "C"}, {0, 0, 0, 0, 0, 0}, {});
  auto t = make_molecule({"C", "C"}, {1, 0, 0, -1, 0, 0}, {});
  std::vector<int> best;
  EXPECT_EQ(search_optimal_assignment({{0, 1}, {0, 1}}, q, t, best), 1.0);
  EXPECT_EQ(best, (std::vector<int>{0, 1}));
  // The atom with a single candidate is placed first and takes template 1.
  EXPECT_EQ(search_optimal_assignment({{0, 1}, {1}}, q, t, best), 1.0);
  EXPECT_EQ(best, (std::vector<int>{0, 1}));
}

TEST(Search, GivesUpOnItsWorkBudget) {
  // Eight unbonded carbons, every one a candidate for every other: a small
  // budget runs out before the search ends, and no mapping is claimed.
  std::vector<double> xyz;
  for (int i = 0; i < 8; ++i) xyz.insert(xyz.end(), {1.0 * i, 0.5 * (i % 3), 0.0});
  auto q = make_molecule(std::vector<std::string>(8, "C"), xyz, {});
  std::reverse(xyz.begin(), xyz.end());
  auto t = make_molecule(std::vector<std::string>(8, "C"), xyz, {});
  std::vector<std::vector<int>> cand(8, {0, 1, 2, 3, 4, 5, 6, 7});
  std::vector<int> best;
  bool stopped = false;
  EXPECT_EQ(search_optimal_assignment(cand, q, t, best, stopped, 20.0), DBL_MAX);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(best, std::vector<int>(8, -1));
  EXPECT_LT(search_optimal_assignment(cand, q, t, best, stopped), DBL_MAX);
  EXPECT_FALSE(stopped);
}

TEST(Compute, FilesAreClosedAndEmptyResultIsSane) {
  std::FILE* a = std::tmpfile();
  std::FILE* b = std::tmpfile();
  ASSERT_TRUE(a && b);
  RmsdResult r = compute_pose_rmsd(a, b);  // closes both; ASan reports a leak otherwise
  EXPECT_EQ(r.error,
            "Error: Query file is not a MOL2 file: it has no @<TRIPOS>MOLECULE or @<TRIPOS>ATOM "
            "record.");
  EXPECT_EQ(r.rmsd, 0.0);
  EXPECT_EQ(r.query_atom_count, 0);
}

// The count agrees with the reading pass (and with the atom count a whole
// computation reports), leaves the file at its start, and refuses what the
// reading pass refuses. Hydrogens are left out by element: H.spc too.
TEST(Count, AgreesWithTheReadingPass) {
  const char* text =
      "@<TRIPOS>MOLECULE\nw\n 5 2\n@<TRIPOS>ATOM\n"
      "1 O1 0 0 0 O.3\n2 H1 1 0 0 H\n3 H2 0 1 0 H.spc\n4 C1 2 0 0 C.ar\n5 Cl 3 0 0 Cl\n"
      "@<TRIPOS>BOND\n1 1 2 1\n2 1 4 1\n@<TRIPOS>MOLECULE\nsecond\n1 0\n@<TRIPOS>ATOM\n"
      "1 C 0 0 0 C.3\n";
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  std::fputs(text, f);
  std::rewind(f);
  EXPECT_EQ(count_heavy_atoms(f), 3);  // O, C and Cl of the first molecule
  EXPECT_EQ(std::ftell(f), 0L);
  PoseMolecule mol;
  std::string problem;
  ASSERT_TRUE(read_mol2_molecule(f, "Query", mol, problem)) << problem;
  EXPECT_EQ(mol.n, 3);
  std::rewind(f);
  std::FILE* g = std::tmpfile();
  ASSERT_TRUE(g);
  std::fputs(text, g);
  std::rewind(g);
  EXPECT_EQ(compute_pose_rmsd(f, g).query_atom_count, 3);  // closes both

  std::FILE* bad = std::tmpfile();
  ASSERT_TRUE(bad);
  std::fputs("@<TRIPOS>ATOM\n1 C1 0 0 zero C.3\n", bad);
  std::rewind(bad);
  EXPECT_EQ(count_heavy_atoms(bad), -1);
  EXPECT_EQ(std::ftell(bad), 0L);
  std::fclose(bad);
}

// A file with neither a MOLECULE nor an ATOM record is not MOL2, and a folder
// is no file: both are named, neither is read as a molecule of no atoms.
TEST(Read, FilesThatAreNotMol2AreNamed) {
  const struct {
    const char* text;
    bool mol2;
  } cases[] = {
      {"", false},
      {"ATOM      1  N   GLY A   1      -9.009   4.612   6.102  1.00 16.77           N\n", false},
      {"data_1YJP\n_cell.length_a 21.937\n@<TRIPOS>BOND\n1 1 2 1\n", false},
      {"@<TRIPOS>MOLECULE\nx\n", true},
      {"@<TRIPOS>ATOM  \n1 C1 0 0 0 C.3\n", true},
  };
  for (const auto& c : cases) {
    std::FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    std::fputs(c.text, f);
    std::rewind(f);
    PoseMolecule mol;
    std::string problem;
    EXPECT_EQ(read_mol2_molecule(f, "Template", mol, problem, "in/x.pdb"), c.mol2) << c.text;
    if (!c.mol2) {
      EXPECT_EQ(problem, "Error: Template file 'in/x.pdb' is not a MOL2 file: it has no "
                         "@<TRIPOS>MOLECULE or @<TRIPOS>ATOM record.");
    }
    std::fclose(f);
  }
  std::FILE* dir = std::fopen(".", "r");
  ASSERT_TRUE(dir);
  PoseMolecule mol;
  std::string problem;
  EXPECT_FALSE(read_mol2_molecule(dir, "Query", mol, problem, "."));
  EXPECT_EQ(problem, "Error: Query file '.' is a directory, not a MOL2 file.");
  std::fclose(dir);
}
