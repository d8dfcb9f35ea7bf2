// The comparison over bond pairs, the domain analysis on a hinge pair with a
// known split, and the analysis outputs (matrices, viewer file, colours).
#include "tessant_test_util.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <tuple>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "Diff.hpp"
#include "PDB.hpp"
#include "keep.hpp"
#include "PSF.hpp"

namespace fs = std::filesystem;

namespace {

// Builds one fixed-column ATOM record. The field widths put the chain in column 22, the residue
// number in 23-26 and x from column 31, so a name of up to three characters and a one-character
// chain keep the later fields in place.
std::string Atom(int serial, const char* name, int resi, double x, double y, double z,
                 const char* chain = "A") {
  // A record is 66 characters plus the newline, so 96 bytes leave room; snprintf cuts an oversized
  // field instead of writing past the end.
  char line[96];
  std::snprintf(line, sizeof line, "ATOM  %5d  %-3s GLY %s%4d    %8.3f%8.3f%8.3f  1.00 10.00\n",
                serial, name, chain, resi, x, y, z);
  return line;
}

// Reads back what a writer under test put into a temporary file. The rewind is needed twice over:
// the position stands at the end after writing, and C requires a repositioning between writing and
// reading the same stream.
std::string Capture(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

}  // namespace

// Checks the three averages kept for a pair of bonds. Distances run between bond midpoints, and
// with more than two structures each value is the mean over all pairs of structures.
TEST(Compare, PairValuesOverStructurePairs) {
  // Bond 0: N-CA along x; bond 1: C-O, moved and turned in the later models.
  auto model = [](double ox, double oy) {
    // Only atom 4 depends on the arguments, so bond 0 keeps its midpoint (0.5, 0, 0) while bond 1
    // always starts at (0, 5, 0).
    return Atom(1, "N", 1, 0, 0, 0) + Atom(2, "CA", 1, 1, 0, 0) + Atom(3, "C", 1, 0, 5, 0) +
           Atom(4, "O", 1, ox, oy, 0);
  };
  StructureRecord* s1 = ReadText(model(1, 5));  // bond 1 parallel: angle 0, distance 5
  StructureRecord* s2 = ReadText(model(0, 6));  // bond 1 along y: angle 90
  StructureRecord* s3 = ReadText(model(0, 5));  // bond 1 of zero length: angle 90 by rule
  ReferenceConnectivity rc;
  rc.bonds = {{0, 1}, {2, 3}};
  // Midpoint distances per model: bond 1 has its midpoint at (0.5, 5), (0, 5.5) and (0, 5), which
  // gives 5, about 5.523 and about 5.025.
  const double d1 = 5.0, d2 = std::sqrt(0.25 + 5.5 * 5.5), d3 = std::sqrt(0.25 + 25.0);
  // The three-structure case averages over the pairs 1-2, 1-3 and 2-3. The bond angles are 0, 90
  // and 90 degrees, so the changes 90, 90 and 0 average to 60; the distance changes 0.523, 0.025
  // and 0.498 average to about 0.348.
  struct {
    const char* what;
    std::vector<StructureRecord*> s;
    double mean_distance, distance_change, angle_change;
  } cases[] = {
      {"two structures", {s1, s2}, (d1 + d2) / 2, std::fabs(d1 - d2), 90.0},
      {"identical", {s1, s1}, d1, 0.0, 0.0},
      {"zero-length bond", {s1, s3}, (d1 + d3) / 2, std::fabs(d1 - d3), 90.0},
      {"three structures",
       {s1, s2, s3},
       ((d1 + d2) / 2 + (d1 + d3) / 2 + (d2 + d3) / 2) / 3,
       (std::fabs(d1 - d2) + std::fabs(d1 - d3) + std::fabs(d2 - d3)) / 3,
       (90.0 + 90.0 + 0.0) / 3},
  };
  for (const auto& c : cases) {
    ComparisonMatrix* cm = Keep(DiffCompare(static_cast<int>(c.s.size()), c.s.data(), &rc));
    ASSERT_EQ(cm->bond_count, 2);
    // The matrix stores one triangle with its diagonal, B(B+1)/2 records for B bonds: 2 x 3 / 2 =
    // 3 here. The record of bonds 1 and 0 is therefore addressed with the larger index first.
    ASSERT_EQ(cm->pair_count, 3u);  // rows of 1 and 2 records
    const PairComparison& p = cm->pairs[ComparisonMatrix::Offset(1, 0)];
    EXPECT_NEAR(p.mean_distance, c.mean_distance, 1e-4) << c.what;
    EXPECT_NEAR(p.mean_distance_change, c.distance_change, 1e-4) << c.what;
    EXPECT_NEAR(p.mean_angle_change, c.angle_change, 1e-3) << c.what;
    // Comparing addresses, not values, shows that both index orders reach the same record, so a
    // write through one is seen through the other.
    EXPECT_EQ(&cm->at(0, 1), &cm->at(1, 0));
  }
  // Sizes are 64-bit: 100,000 bonds need 60,000,600,000 bytes.
  EXPECT_EQ(DiffComparisonBytes(100000), 60000600000ull);
}

// Both refusals end the process, so each call runs in a death-test child whose exit code and error
// text are matched.
TEST(CompareDeath, TooLargeIsRefusedNamingTheSize) {
  StructureRecord* s = ReadText(Atom(1, "N", 1, 0, 0, 0) + Atom(2, "CA", 1, 1, 0, 0));
  ReferenceConnectivity rc;
  // 20,000,000 x 20,000,001 / 2 records of 12 bytes make the 2,400,000,120,000,000 bytes in the
  // message. The bond list repeats one valid pair, so the size is the only reason to refuse.
  rc.bonds.assign(20000000, AtomPair{0, 1});
  StructureRecord* t[2] = {s, s};
  EXPECT_EXIT(DiffCompare(2, t, &rc), testing::ExitedWithCode(1),
              "DiffCompare-ERR: comparison of 20000000 bonds needs 2400000120000000 bytes");
  ReferenceConnectivity bad;
  // The structure has two atoms, indices 0 and 1, so index 5 must be caught before it is used to
  // read a coordinate.
  bad.bonds = {{0, 5}};
  EXPECT_EXIT(DiffCompare(2, t, &bad), testing::ExitedWithCode(1),
              "DiffCompare-ERR: a reference bond names an atom");
}

// Runs connection, comparison and analysis on two conformations that differ by a hinge motion,
// then feeds the same results to each writer. The later sections depend on the domain count of 2
// asserted early on.
TEST(Analyze, HingePairSplitsAtTheHinge) {
  StructureRecord* a = ReadFile(DataPath("hinge_a.pdb"));
  StructureRecord* b = ReadFile(DataPath("hinge_b.pdb"));
  StructureRecord* t[2] = {a, b};
  testing::internal::CaptureStderr();
  ReferenceConnectivity* rc = Keep(PSFConnect(t, 0, 2, 0.4f, 3.2f));
  ComparisonMatrix* cm = Keep(DiffCompare(2, t, rc));
  DomainAnalysis* da =
      Keep(DiffAnalyze(cm, rc, a, 0.25f, 25.0f, 25.0f, 2.0f, 60.0f, 300.0f, 1.5f, 20, 500.0f));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" Analyze: found 2 consolidated domains...\n"), std::string::npos) << log;
  ASSERT_EQ(da->domain_count, 2);
  // The hinge is after residue 35: bonds away from it belong to one side.
  int side[2] = {-1, -1};
  for (int k = 0; k < rc->bond_count(); ++k) {
    int r1 = a->atoms[rc->bonds[k].first].resi, r2 = a->atoms[rc->bonds[k].second].resi;
    int lo = std::min(r1, r2), hi = std::max(r1, r2);
    // Bonds that touch residue 35 or 36 are skipped, because next to the hinge they may fall to
    // either side. A bond between residues 34 and 35, for example, has hi = 35 and is not checked.
    if (hi <= 34 || lo >= 37) {
      int s = hi <= 34 ? 0 : 1;
      if (side[s] < 0) side[s] = da->bond_domain[k];
      EXPECT_EQ(da->bond_domain[k], side[s]) << "bond " << k << " residues " << r1 << "-" << r2;
    }
  }
  EXPECT_NE(side[0], side[1]);
  // The two halves are joined by the chain, so the domains must be marked as touching in both
  // contact tables.
  EXPECT_EQ(da->bond_contact_at(0, 1), 1);
  EXPECT_EQ(da->neighbor_contact_at(0, 1), 1);
  // The sizes count bonds, not atoms; a bond left out of the domains or counted twice would upset
  // this sum.
  int sizes = 0;
  for (int d = 0; d < 2; ++d) sizes += da->domain_size[d];
  EXPECT_EQ(sizes, rc->bond_count());
  // Domains are numbered by falling size, with ties allowed.
  EXPECT_GE(da->domain_size[0], da->domain_size[1]);
  for (int w = 0; w < a->atom_count(); ++w) {
    int r = a->atoms[w].resi;
    // Junction atoms may lie only in residues 34 to 37. The whole-residue flag is demanded only
    // outside 33 to 38, which leaves a margin of one more residue on each side where either value
    // is accepted.
    if (da->junction_atom[w]) {
      EXPECT_TRUE(r >= 34 && r <= 37) << r;
    }
    if (r < 33 || r > 38) {
      EXPECT_EQ(da->whole_residue[w], 1) << r;
    }
  }

  // The viewer file: two selections with ranges that meet at the hinge.
  std::FILE* f = std::tmpfile();
  DiffWriteDomainCommands(da, rc, a, f, 0, 12345678);
  std::string text = Capture(f);
  std::fclose(f);
  // rfind with position 0 is a starts-with test. The output opens with domain 2, so the domains
  // are not written in ascending order.
  EXPECT_EQ(text.rfind("color 0\nselect dom0002,none\nselect dom0002,dom0002|", 0), 0u) << text;
  EXPECT_NE(text.find("select dom0001,none\nselect dom0001,dom0001|"), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  int colors = 0;
  while (std::getline(lines, line)) {
    // The letter o after "color " tells the line that colours a domain from the opening "color 0",
    // which ends in a digit.
    if (line.rfind("color o", 0) == 0) ++colors;
    EXPECT_TRUE(line == "color 0" || line.rfind("select dom000", 0) == 0 ||
                line.rfind(" select dom000", 0) == 0 || line.rfind("color o", 0) == 0)
        << line;
  }
  EXPECT_EQ(colors, 2);
  EXPECT_NE(da->domain_color[0], da->domain_color[1]);

  // Matrix files: B lines of B values, symmetric, zero diagonal; .angle holds
  // the distance changes.
  std::FILE* fa = std::tmpfile();
  std::FILE* fd = std::tmpfile();
  DiffWriteMatrices(fa, fd, cm);
  std::istringstream ma(Capture(fa)), md(Capture(fd));
  std::fclose(fa);
  std::fclose(fd);
  const int B = rc->bond_count();
  std::vector<std::vector<double>> ang;
  while (std::getline(ma, line)) {
    std::istringstream row(line);
    std::vector<double> v;
    double x;
    while (row >> x) v.push_back(x);
    // The row length is asserted before the matrix is indexed below, since a short row would
    // otherwise be read past its end.
    ASSERT_EQ(static_cast<int>(v.size()), B);
    ang.push_back(v);
  }
  ASSERT_EQ(static_cast<int>(ang.size()), B);
  // The steps 37 and 11 sample the matrix instead of testing all B x B values. The diagonal is met
  // where both steps coincide, at 0 and then at multiples of 407.
  for (int i = 0; i < B; i += 37)
    for (int j = 0; j < B; j += 11) {
      EXPECT_EQ(ang[i][j], ang[j][i]);
      if (i == j) {
        EXPECT_EQ(ang[i][j], 0.0);
      } else {
        EXPECT_NEAR(ang[i][j], cm->at(i, j).mean_distance_change, 5e-4);
      }
    }
  // For the distance file only the number of lines is checked, not the values.
  int dist_lines = 0;
  while (std::getline(md, line)) ++dist_lines;
  EXPECT_EQ(dist_lines, B);

  // dRMSD table: rigid halves have near-zero internal change, so the ratios
  // across the hinge are large.
  testing::internal::CaptureStderr();
  DiffWriteDrmsdTable(da, cm, 0, -1);
  std::string table = testing::internal::GetCapturedStderr();
  // Only the fixed start of the table is compared: the heading, a column for each domain and the
  // first row's dFit of 0.00, which a rigidly moving half gives. The figures after it are left
  // open.
  EXPECT_EQ(
      table.rfind("Internal dRMSD Pairwise Statistics and ratios of ( union / separated group) \n"
                  "                           1    2 \n"
                  "----------------------------------\n"
                  "Domain   1 dFit = 0.00 |      ",
                  0),
      0u)
      << table;
}

// A structure compared with itself has no change in any distance or angle. The merging stage must
// then not run, which leaves the clusters as the final domains.
TEST(Analyze, IdenticalStructuresMergeNothing) {
  StructureRecord* a = ReadFile(DataPath("1a1p.pdb"));
  StructureRecord* t[2] = {a, a};
  testing::internal::CaptureStderr();
  ReferenceConnectivity* rc = Keep(PSFConnect(t, 0, 2, 0.4f, 3.2f));
  ComparisonMatrix* cm = Keep(DiffCompare(2, t, rc));
  DomainAnalysis* da =
      Keep(DiffAnalyze(cm, rc, a, 0.25f, 25.0f, 25.0f, 2.0f, 60.0f, 300.0f, 1.5f, 20, 500.0f));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(" Analyze: merging...\n"), std::string::npos);
  char clusters[80];
  // Since no cluster is fused, the reported cluster count must equal the final domain count; the
  // expected log line is built from that result.
  std::snprintf(clusters, sizeof clusters, " Analyze: found %i consolidated clusters...\n",
                da->domain_count);
  EXPECT_NE(log.find(clusters), std::string::npos) << log;
  int total = 0;
  for (int d = 0; d < da->domain_count; ++d) {
    total += da->domain_size[d];
    if (d > 0) {
      EXPECT_LE(da->domain_size[d], da->domain_size[d - 1]);
    }
    // Each domain counts as in contact with itself, so the diagonal of the contact table is 1.
    EXPECT_EQ(da->bond_contact_at(d, d), 1);
  }
  EXPECT_EQ(total, rc->bond_count());
  // A size cutoff above every domain also merges nothing.
  testing::internal::CaptureStderr();
  // Compared with the call above, the last three cutoffs are raised from 1.5, 20 and 500 to values
  // no domain here can reach.
  DomainAnalysis* none =
      Keep(DiffAnalyze(cm, rc, a, 0.25f, 25.0f, 25.0f, 2.0f, 60.0f, 300.0f, 1e9f, 100000, 1e9f));
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(" Analyze: merging...\n"), std::string::npos);
  EXPECT_EQ(none->domain_count, da->domain_count);
}

// Pins the colour sequence, so that a given seed keeps producing the same viewer files.
TEST(AnalysisOutput, ColoursFollowTheSeededGenerator) {
  // The generator's first values for seed 1 are 41, 18467, 6334: colour 2 is
  // taken, then the extra draw 564 replaces it because nothing uses 564.
  DomainAnalysis da;
  // The analysis is filled by hand with a count, sizes and contact tables for one domain that
  // touches only itself.
  da.domain_count = 1;
  da.domain_size = {5};
  da.neighbor_contact = {1};
  da.bond_contact = {1};
  // The numbers agree with scaling a draw from 0-32767 to 1-1000: 41 x 1000 / 32768 = 1.25 gives
  // colour 2, and 18467 x 1000 / 32768 = 563.6 gives colour 564.
  DiffAssignColors(&da, 0, 1000, 1);
  EXPECT_EQ(da.domain_color[0], 564);
  // Below the size limit: colour 0.
  DiffAssignColors(&da, 6, 1000, 1);
  // The size 5 is under the limit of 6. The new call also has to overwrite the 564 left by the
  // previous one.
  EXPECT_EQ(da.domain_color[0], 0);
  // Same seed, same colours; touching domains never share one.
  da.domain_count = 3;
  da.domain_size = {9, 5, 2};
  // Row by row, the 3 x 3 table says that domains 0 and 1 touch and 1 and 2 touch, but 0 and 2 do
  // not. Those two may therefore share a colour, and the pair is not checked.
  da.neighbor_contact = {1, 1, 0, 1, 1, 1, 0, 1, 1};
  da.bond_contact = da.neighbor_contact;
  DiffAssignColors(&da, 0, 1000, 12345678);
  // A copy is needed because the next call writes its colours into the same field.
  std::vector<int> first = da.domain_color;
  DiffAssignColors(&da, 0, 1000, 12345678);
  EXPECT_EQ(da.domain_color, first);
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(first[1], first[2]);
  for (int c : first) EXPECT_TRUE(c >= 1 && c <= 1000);
}

// Checks how a list of atoms becomes selection terms: whole residues are joined into runs, while
// residues flagged as not whole are named atom by atom.
TEST(AnalysisOutput, SelectionTerms) {
  // Residues 0, 1, 2 of chain A, 3 of chain B (numbers continue, chain does
  // not), and residue 5 of chain A holding a junction atom.
  std::string text = Atom(1, "N", 0, 0, 0, 0) + Atom(2, "CA", 0, 1, 0, 0) +
                     Atom(3, "N", 1, 2, 0, 0) + Atom(4, "N", 2, 3, 0, 0) +
                     Atom(5, "N", 3, 4, 0, 0, "B") + Atom(6, "N", 5, 5, 0, 0) +
                     Atom(7, "CA", 5, 6, 0, 0);
  StructureRecord* s = ReadText(text);
  ASSERT_EQ(s->atom_count(), 7);
  // Atom indices in the order of the text above, whatever order the reader keeps.
  std::vector<int> at(7);
  // Chain, residue number and name together identify one atom of the text, so the search below
  // finds a single index for each key.
  const struct {
    const char* chain;
    int resi;
    const char* name;
  } keys[] = {{"A", 0, "N"}, {"A", 0, "CA"}, {"A", 1, "N"}, {"A", 2, "N"},
              {"B", 3, "N"}, {"A", 5, "N"},  {"A", 5, "CA"}};
  for (int k = 0; k < 7; ++k)
    for (int w = 0; w < 7; ++w)
      if (s->atoms[w].chain == std::string(keys[k].chain) && s->atoms[w].resi == keys[k].resi &&
          s->atoms[w].name == std::string(keys[k].name))
        at[k] = w;
  DomainAnalysis da;
  // The flag is stored per atom, so both atoms of residue 5 have to be cleared.
  da.whole_residue.assign(7, 1);
  da.whole_residue[at[5]] = da.whole_residue[at[6]] = 0;
  // The atom numbers are positions in the text and are mapped through at. A residue that extends a
  // run is written by itself and the whole run follows at its end: residues 0, 1, 2 give A/1/,
  // A/2/, then A/0-2/. A run of one residue gives just that residue, and each new run starts a
  // line with a space and the prefix.
  struct {
    const char* what;
    std::vector<int> atoms;
    const char* expected;
  } cases[] = {
      {"empty list writes nothing", {}, ""},
      {"one whole residue", {2}, "P|A/1/\n"},
      {"run of whole residues, residue 0 included", {0, 1, 2, 3}, "P|A/1/|A/2/|A/0-2/\n"},
      {"chain change ends a run", {3, 4}, "P|A/2/\n P|B/3/\n"},
      {"junction residue atom by atom", {5, 6}, "P|A/5/N|A/5/CA\n"},
      {"run then junction residue", {2, 3, 5}, "P|A/2/|A/1-2/\n P|A/5/N\n"},
  };
  for (const auto& c : cases) {
    std::FILE* f = std::tmpfile();
    std::vector<int> atoms;
    for (int k : c.atoms) atoms.push_back(at[k]);
    DiffWriteSelection(&da, s, f, atoms, "P");
    EXPECT_EQ(Capture(f), c.expected) << c.what;
    std::fclose(f);
  }
  EXPECT_STREQ(DiffChainLabel(""), "''");
  EXPECT_STREQ(DiffChainLabel("B"), "B");
}

namespace {

// A structure made atom by atom: (chain, residue, name, segment) in list order.
StructureRecord MakeAtoms(
    std::initializer_list<std::tuple<const char*, int, const char*, const char*>> atoms) {
  StructureRecord s;
  for (const auto& [chain, resi, name, segi] : atoms) {
    // The braces zero the record, so the coordinates and other fields not set here have a defined
    // value.
    AtomRecord a{};
    std::snprintf(a.chain, sizeof a.chain, "%s", chain);
    std::snprintf(a.name, sizeof a.name, "%s", name);
    std::snprintf(a.segi, sizeof a.segi, "%s", segi);
    std::snprintf(a.resn, sizeof a.resn, "GLY");
    a.resi = resi;
    // The call receives nothing but the record, so it comes after the names and residue number are
    // filled in.
    PDBAssignRankRadius(&a);
    s.atoms.push_back(a);
  }
  return s;
}

}  // namespace

TEST(AnalysisOutput, ResidueRanges) {
  // The cases refer to these atoms by index. Neighbours are chosen to differ in one respect at a
  // time: 7 to 9 skips a number, 100 to 101 changes the chain, and the two atoms numbered 0 in
  // chain B differ in segment.
  StructureRecord s = MakeAtoms({{"A", 5, "N", ""},
                                 {"A", 5, "CA", ""},
                                 {"A", 6, "N", ""},
                                 {"A", 7, "N", ""},
                                 {"A", 9, "N", ""},
                                 {"A", 100, "N", ""},
                                 {"B", 101, "N", ""},
                                 {"B", 0, "N", "S1"},
                                 {"B", 0, "CA", "S2"},
                                 {"", -3, "N", ""}});
  struct {
    std::vector<int> atoms;
    const char* expected;
  } cases[] = {
      {{}, ""},
      {{0}, " 5A\n"},
      {{0, 1, 2, 3, 4}, " 5A-7A,9A\n"},  // atoms of one residue count once
      {{5, 6}, " 100A,101B\n"},          // a chain change ends a range
      {{7, 8}, " 0B,0B\n"},              // another segment is another residue
      {{4, 2, 3}, " 9A,6A-7A\n"},        // numbers that go down start a new range
      {{9}, " -3\n"},                    // empty chain
  };
  // The ranges are printed to stderr, so each case has its own capture.
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    DiffPrintResidueRanges(&s, c.atoms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.expected;
  }
}

// Builds a small analysis by hand and checks the summary table, the command file of the large
// domain and the absence of one for the small domain.
TEST(AnalysisOutput, MatchCommandFiles) {
  // Residues 1, 2 and 4 of chain A, atoms N and CA each; domain 1 holds the
  // three bonds of residues 1-2, domain 2 the one bond of residue 4.
  StructureRecord s = MakeAtoms({{"A", 1, "N", ""},
                                 {"A", 1, "CA", ""},
                                 {"A", 2, "N", ""},
                                 {"A", 2, "CA", ""},
                                 {"A", 4, "N", ""},
                                 {"A", 4, "CA", ""}});
  ReferenceConnectivity rc;
  rc.bonds = {{0, 1}, {1, 2}, {2, 3}, {4, 5}};
  // Midpoint distances 1 + i + j: domain 1 has pairs 2, 3, 4, mean 3, shape 3^6 / 3.
  ComparisonMatrix cm;
  cm.bond_count = 4;
  cm.pair_count = ComparisonMatrix::Offset(4, 0);
  // make_unique value-initialises the array, so the diagonal records, which the loop below skips,
  // start at zero.
  cm.pairs = std::make_unique<PairComparison[]>(cm.pair_count);
  // Bonds 0, 1 and 2 get the distances 2 for (1, 0), 3 for (2, 0) and 4 for (2, 1). Their mean is
  // 3, and 3^6 / 3 = 729 / 3 = 243, the shape ratio in the table.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < i; ++j) cm.at(i, j) = {1.0f + i + j, 0.1f, 1.0f};
  testing::internal::CaptureStderr();
  // The smaller list is passed first on purpose: the result must still put the three-bond domain
  // at index 0.
  DomainAnalysis* da = Keep(DiffDomainsFromLists(&rc, &s, {{3}, {0, 1, 2}}));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(da->domain_count, 2);
  ASSERT_EQ(da->domain_size[0], 3);
  // The process id keeps concurrent test runs apart, and remove_all clears what an earlier process
  // with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("tessant_match_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string prefix = (dir / "P").string();
  testing::internal::CaptureStderr();
  DiffWriteMatchCommands(da, &cm, &rc, &s, prefix.c_str(), 2);
  std::string log = testing::internal::GetCapturedStderr();
  // The Size column counts atoms, 4 and 2, while domain_size counts bonds, 3 and 1. The limit of 2
  // goes by bonds: domain 2 has two atoms but a single bond and falls below it.
  EXPECT_EQ(log, " Write-Analysis: writing midas match commands " + prefix +
                     ".xxx...\n"
                     "Domain  Size  Shape-Ratio  Residues\n"
                     "    1      4     243.0     1A-2A\n"
                     "    2      2       1.0     4A\n");
  EXPECT_EQ(Slurp(dir / "P.001"), "read " + prefix +
                                      ".colors\n"
                                      "color yellow|A/2/|A/1-2/\n"
                                      "match #1/color=yellow #0/color=yellow\n"
                                      "match #2/color=yellow #0/color=yellow\n");
  // Domain 2 is below the size limit: its line, but no file.
  EXPECT_FALSE(fs::exists(dir / "P.002"));
  fs::remove_all(dir);
  // An unwritable prefix ends the run through the file error.
  auto unwritable = [&] { DiffWriteMatchCommands(da, &cm, &rc, &s, "/nonexistent_dir/P", 0); };
  EXPECT_EXIT(unwritable(), testing::ExitedWithCode(1),
              "FILE-ERR: unable to open file /nonexistent_dir/P.001");
}
