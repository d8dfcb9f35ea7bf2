// PDB reading and writing, the atom order, matching, chirality and
// connectivity.
#include "tessant_test_util.hpp"
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Element.hpp"
#include "PDB.hpp"
#include "PSF.hpp"

namespace {

StructureRecord* ReadText(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  StructureRecord* s = PDBRead(f);
  std::fclose(f);
  return s;
}

StructureRecord* ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  StructureRecord* s = PDBRead(f);
  std::fclose(f);
  return s;
}

std::string Written(const StructureRecord* s) {
  std::FILE* f = std::tmpfile();
  PDBWriteAtoms(f, s);
  long n = std::ftell(f);
  std::rewind(f);
  std::string out(static_cast<size_t>(n), '\0');
  size_t got = std::fread(out.data(), 1, out.size(), f);
  out.resize(got);
  std::fclose(f);
  return out;
}

// An ATOM record in the standard columns.
std::string Atom(const char* name4, const char* resn, char chain, const char* resi4, double x,
                 double y, double z, double b = 10.0, const char* segi = "") {
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "ATOM      1 %-4s %3s %c%4s    %8.3f%8.3f%8.3f  1.00%6.2f      %-4s", name4, resn,
                chain, resi4, x, y, z, b, segi);
  return buf;
}

TEST(PdbRead, RecordsFieldsAndLineEnds) {
  struct Case {
    const char* what;
    std::string text;
    int atoms;
  } cases[] = {
      {"no atom records", "HEADER x\nREMARK y\nEND\n", 0},
      {"HETA but not HETATM, leading blank",
       "HETAM     1  CA  ALA A   1       1.000   2.000   3.000\n ATOM\n", 0},
      {"atom and hetatm",
       Atom(" CA ", "ALA", 'A', "   1", 1, 2, 3) +
           "\nHETATM    2 ZN    ZN B   2       0.000   0.000   0.000\n",
       2},
      {"CR LF with empty lines",
       "\r\n" + Atom(" CA ", "ALA", 'A', "   1", 1, 2, 3) + "\r\n\r\n\r\n" +
           Atom(" CB ", "ALA", 'A', "   1", 1, 2, 4) + "\r\n",
       2},
      {"bare CR line ends",
       Atom(" CA ", "ALA", 'A', "   1", 1, 2, 3) + "\r" + Atom(" CB ", "ALA", 'A', "   1", 1, 2, 4) +
           "\r\r" + Atom(" C  ", "ALA", 'A', "   1", 1, 2, 5) + "\r",
       3},
      {"LF, CR and CR LF in one file",
       Atom(" CA ", "ALA", 'A', "   1", 1, 2, 3) + "\n" + Atom(" CB ", "ALA", 'A', "   1", 1, 2, 4) +
           "\r" + Atom(" C  ", "ALA", 'A', "   1", 1, 2, 5) + "\r\n" +
           Atom(" O  ", "ALA", 'A', "   1", 1, 2, 6),
       4},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    StructureRecord* s = ReadText(c.text);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s->atom_count(), c.atoms) << c.what;
    EXPECT_NE(log.find(" PDBRead: atom count = " + std::to_string(c.atoms) + "\n"),
              std::string::npos)
        << c.what;
    delete s;
  }
}

TEST(PdbRead, ColumnsAndMends) {
  // Residue 0010 is decimal 10; an insertion code keeps the coordinates;
  // coordinates that run together still read as separate numbers.
  std::string seg76 = Atom(" CA ", "GLY", 'B', "0010", 1.5, -2.25, 3.125, 7.5, "SEGX");
  std::string seg72 = seg76.substr(0, 72);
  std::string ins = "ATOM      3  N   SER C 100A     11.000  12.000  13.000  1.00 20.00";
  std::string joined = "ATOM      4  O   SER   101    -12.345-67.890-11.000  1.00  0.00";
  StructureRecord* s = ReadText(seg76 + "\n" + ins + "\n" + joined + "\n" + seg72 + "\n");
  ASSERT_EQ(s->atom_count(), 4);
  // Sorted: segment "" first (three atoms), then SEGX.
  const AtomRecord* a = &s->atoms[0];
  EXPECT_STREQ(a[0].chain, "");
  EXPECT_EQ(a[0].resi, 101);
  EXPECT_STREQ(a[0].name, "O");
  EXPECT_FLOAT_EQ(a[0].x, -12.345f);
  EXPECT_FLOAT_EQ(a[0].y, -67.890f);
  EXPECT_FLOAT_EQ(a[0].z, -11.0f);
  EXPECT_STREQ(a[1].chain, "B");
  EXPECT_EQ(a[1].resi, 10);
  EXPECT_STREQ(a[1].segi, "");  // line of exactly 72 characters
  EXPECT_STREQ(a[2].chain, "C");
  EXPECT_EQ(a[2].resi, 100);
  EXPECT_FLOAT_EQ(a[2].x, 11.0f);
  EXPECT_FLOAT_EQ(a[2].z, 13.0f);
  EXPECT_FLOAT_EQ(a[2].b, 20.0f);
  EXPECT_STREQ(a[3].segi, "SEGX");
  EXPECT_EQ(a[3].resi, 10);
  EXPECT_FLOAT_EQ(a[3].x, 1.5f);
  EXPECT_FLOAT_EQ(a[3].b, 7.5f);
  EXPECT_STREQ(a[3].resn, "GLY");
  delete s;
}

// The record with its column 27 (1-based) set to code.
std::string WithColumn27(std::string record, char code) {
  record[26] = code;
  return record;
}

// Insertion codes are kept, by the letter right after the residue number or
// in column 27; a residue without one sorts before those inserted after it,
// whatever order the file has (1TRN lists 184A before 184).
TEST(PdbRead, InsertionCodesAreKeptAndOrdered) {
  const std::string text = WithColumn27(Atom(" N  ", "GLY", 'A', " 184", 1, 0, 0), 'A') + "\n" +
                           WithColumn27(Atom(" CA ", "GLY", 'A', " 184", 2, 0, 0), 'A') + "\n" +
                           Atom(" N  ", "PHE", 'A', " 184", 3, 0, 0) + "\n" +
                           Atom(" CA ", "PHE", 'A', " 184", 4, 0, 0) + "\n" +
                           Atom(" CA ", "SER", 'A', " 185", 5, 0, 0) + "\n" +
                           Atom(" CA ", "ALA", 'A', " 183", 6, 0, 0) + "\n" +
                           // The number ends before column 27: the code is still column 27's.
                           WithColumn27(Atom(" CA ", "ALA", 'B', " 12 ", 7, 0, 0), 'C') + "\n" +
                           // Five digits fill column 27: no code.
                           WithColumn27(Atom(" CA ", "ALA", 'C', "1000", 8, 0, 0), '0') + "\n";
  testing::internal::CaptureStderr();
  StructureRecord* s = ReadText(text);
  testing::internal::GetCapturedStderr();
  std::vector<std::string> got;
  for (const AtomRecord& a : s->atoms) {
    char line[64];
    std::snprintf(line, sizeof line, "%s %d%s %s %s %.0f", a.chain, a.resi, a.icode, a.resn, a.name,
                  static_cast<double>(a.x));
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A 183 ALA CA 6", "A 184 PHE N 3", "A 184 PHE CA 4",
                                           "A 184A GLY N 1", "A 184A GLY CA 2", "A 185 SER CA 5",
                                           "B 12C ALA CA 7", "C 10000 ALA CA 8"}));
  // 184 and 184A are two residues.
  EXPECT_FALSE(PDBSameResidue(&s->atoms[1], &s->atoms[3]));
  AtomRecord renamed = s->atoms[3];
  std::memcpy(renamed.resn, "PHE", 4);
  EXPECT_FALSE(PDBSameAtom(&s->atoms[1], &renamed));
  EXPECT_FALSE(PDBSameAtomAnyResn(&s->atoms[1], &s->atoms[3]));
  delete s;
}

TEST(PdbReadDeath, CorruptFilesAreRefusedWithTheLineNumber) {
  // A record cut short, or without a number where one belongs, is refused with
  // its line number instead of reading the missing values as 0.
  const std::string full = Atom(" CA ", "ALA", 'A', "   1", 1.5, -2.25, -0.972);  // 54+ columns
  struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"cut after y", "HEADER x\nREMARK y\n" + full.substr(0, 46) + "\n",
       "line 3: atom record ends at column 46, too short to hold the z coordinate \\(columns "
       "47-54\\)"},
      {"cut inside z", full + "\n" + full.substr(0, 52) + "\n",
       "line 2: atom record ends at column 52, too short to hold the z coordinate"},
      {"cut after x, CR LF line ends, empty lines",
       "\r\n\r\n" + full + "\r\n" + full.substr(0, 38) + "\r\n",
       "line 4: atom record ends at column 38, too short to hold the y coordinate \\(columns "
       "39-46\\)"},
      {"cut after x, bare CR line ends, empty lines",
       "\r\r" + full + "\r" + full.substr(0, 38) + "\r",
       "line 4: atom record ends at column 38, too short to hold the y coordinate"},
      {"cut after the residue number", full.substr(0, 30),
       "line 1: atom record ends at column 30, too short to hold the x coordinate"},
      {"record cut after the tag", "ATOM",
       "line 1: atom record ends at column 4, too short to hold the residue number \\(columns "
       "23-26\\)"},
      {"name only", "ATOM      1  CA", "line 1: atom record ends at column 15"},
      {"NUL ends the text", std::string("HETATM\0\0ATOM garbage\n", 22),
       "line 1: atom record ends at column 6"},
      {"letters for numbers", "ATOM      1  CA  ALA A   x    abc def ghi      ghi  1.00 10.00\n",
       "line 1: atom record holds no residue number"},
      // The occupancy behind a blank field is not a coordinate.
      {"blank z field", full.substr(0, 46) + "        " + full.substr(54) + "\n",
       "line 1: atom record holds no z coordinate"},
      {"blank y field", full.substr(0, 38) + "        " + full.substr(46) + "\n",
       "line 1: atom record holds no y coordinate"},
      {"long line of blanks", std::string(5000, 'A') + "\nATOM  " + std::string(300, ' ') + "\n",
       "line 2: atom record holds no residue number"},
      // One letter is an insertion code; what follows it is no coordinate.
      {"two letters after the residue number", full.substr(0, 26) + "AB" + full.substr(28) + "\n",
       "line 1: atom record holds no x coordinate"},
      {"a mark in column 27", full.substr(0, 26) + "*" + full.substr(27) + "\n",
       "line 1: atom record holds no x coordinate"},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(ReadText(c.text), testing::ExitedWithCode(1),
                std::string(" PDBRead-ERR: ") + c.message)
        << c.what;
  // The whole record reads, CR LF or not.
  for (const std::string& text : {full + "\n", full + "\r\n", full}) {
    StructureRecord* s = ReadText(text);
    ASSERT_EQ(s->atom_count(), 1);
    EXPECT_FLOAT_EQ(s->atoms[0].z, -0.972f);
    delete s;
  }
}

TEST(PdbReadDeath, AbsurdNumbersAreRefused) {
  EXPECT_EXIT(ReadText("ATOM      1  CA  ALA A99999999999   1.000   2.000   3.000\n"),
              testing::ExitedWithCode(1), "PDBRead-ERR: residue number out of range");
  EXPECT_EXIT(ReadText("ATOM      1  CA  ALA A   1       1e999   2.000   3.000\n"),
              testing::ExitedWithCode(1), "PDBRead-ERR: number out of range");
}

TEST(AtomOrder, RanksRadiiAndComparisons) {
  struct {
    const char* name;
    int rank;
    float radius;
  } cases[] = {{"N", 1, 1.75f},   {"CA", 3, 1.8f},     {"CB", 4, 1.8f},   {"CG1", 5, 1.8f},
               {"CZ", 8, 1.8f},   {"C", 97, 1.8f},     {"O", 98, 1.5f},   {"S", 100, 1.9f},
               {"OXT", 26, 1.5f}, {"ND2", 6, 1.75f},   {"CN", 15, 1.8f},  {"C1'", 17, 1.8f},
               {"HA", 100, 1.1f}, {"1HG1", 100, 1.1f}, {"CU", 26, 1.35f}, {"FE", 100, 1.0f},
               {"F", 100, 1.35f}, {"I", 100, 2.15f},   {"P", 100, 1.9f},  {"SG", 5, 1.9f}};
  for (const auto& c : cases) {
    AtomRecord a{};
    std::strcpy(a.name, c.name);
    PDBAssignRankRadius(&a);
    EXPECT_EQ(a.name_rank, c.rank) << c.name;
    EXPECT_FLOAT_EQ(a.radius, c.radius) << c.name;
  }
  EXPECT_EQ(StringCompareNoCase("a", "A"), 0);
  EXPECT_EQ(StringCompareNoCase("A", "AB"), -1);
  EXPECT_EQ(StringCompareNoCase("AB", "a"), 1);
  AtomRecord two[2] = {};
  std::strcpy(two[0].name, "CA");
  std::strcpy(two[1].name, "CA");
  PDBAssignRankRadius(&two[0]);
  PDBAssignRankRadius(&two[1]);
  EXPECT_EQ(PDBCompareAtoms(two, 0, 1), kAtomSame);
  EXPECT_EQ(PDBCompareAtoms(two, 1, 0), kAtomSame);
  two[1].chain[0] = 'A';  // an empty chain comes first
  EXPECT_EQ(PDBCompareAtoms(two, 0, 1), kAtomBefore);
  EXPECT_EQ(PDBCompareAtoms(two, 1, 0), kAtomAfter);
}

TEST(PdbRead, ResidueAtomOrderAfterSort) {
  std::string text;
  const char* names[] = {" HA ", " O  ", " CB ", " C  ", " N  ", " CA ", " OG "};
  for (const char* n : names) text += Atom(n, "SER", 'A', "   5", 0, 0, 0) + "\n";
  StructureRecord* s = ReadText(text);
  std::vector<std::string> got;
  for (const auto& a : s->atoms) got.push_back(a.name);
  EXPECT_EQ(got, (std::vector<std::string>{"N", "CA", "CB", "OG", "C", "O", "HA"}));
  delete s;
}

TEST(PdbWrite, FormatAndRoundTrip) {
  StructureRecord* s = ReadFile(DataPath("1adz_m01.pdb"));
  ASSERT_EQ(s->atom_count(), 1111);
  s->atoms[0].variant = 3;
  std::string out = Written(s);
  std::istringstream lines(out);
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first,
            "ATOM      1  N   AS3 A   1       1.345   0.000   0.000  1.00  1.00           N");
  s->atoms[0].variant = 0;
  out = Written(s);
  // What we write reads back to the same atoms and writes the same text.
  StructureRecord* again = ReadText(out);
  ASSERT_EQ(again->atom_count(), s->atom_count());
  EXPECT_EQ(Written(again), out);
  delete again;
  delete s;
}

// Written names stand in columns 13-16 by the PDB rule (the element symbol
// ends in column 14), in the ATOM and the HETATM writer alike, and column 27
// holds the insertion code.
TEST(PdbWrite, NameColumnsAndInsertionCode) {
  const struct {
    const char* name4;  // as read
    const char* resn;
    const char* element;  // columns 77-78
    char code;
    const char* written;  // columns 13-16
  } cases[] = {
      {" CA ", "ALA", " C", ' ', " CA "}, {" N  ", "GLY", " N", 'A', " N  "},
      {" OXT", "ALA", " O", ' ', " OXT"}, {"CA  ", " CA", "CA", ' ', "CA  "},
      {"FE  ", "HEM", "FE", 'B', "FE  "}, {"CL1 ", "LIG", "CL", ' ', "CL1 "},
      {"1HB ", "LYS", " H", ' ', "1HB "}, {"HG21", "THR", " H", ' ', "HG21"},
      {"HG  ", " HG", "HG", ' ', "HG  "}, {" HG ", "SER", " H", ' ', " HG "},
  };
  for (const auto& c : cases) {
    const std::string record =
        WithColumn27(Atom(c.name4, c.resn, 'A', "  17", 1, 2, 3), c.code) + c.element + "\n";
    testing::internal::CaptureStderr();
    StructureRecord* s = ReadText(record);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(s->atom_count(), 1);
    std::FILE* f = std::tmpfile();
    PDBWriteHetatmConect(f, s, nullptr);
    std::rewind(f);
    char het[128] = {};
    ASSERT_NE(std::fgets(het, sizeof het, f), nullptr);
    std::fclose(f);
    for (const std::string& line : {Written(s), std::string(het)}) {
      ASSERT_GE(line.size(), 78u) << line;
      EXPECT_EQ(line.substr(12, 4), c.written) << line;
      EXPECT_EQ(line[26], c.code) << line;
      EXPECT_EQ(line.substr(22, 4), "  17") << line;
      EXPECT_EQ(line.substr(30, 8), "   1.000") << line;
    }
    delete s;
  }
}

TEST(PdbWrite, OutOfRangeBFactorsKeepTheColumns) {
  // Adaptability with a large scale can give B-factors that a six-character field
  // cannot hold; they are written at the column limit so later columns stay put.
  StructureRecord* s = ReadText(Atom(" N  ", "ALA", 'A', "   1", 1, 2, 3) + "\n" +
                                Atom(" CA ", "ALA", 'A', "   1", 1, 2, 4) + "\n" +
                                Atom(" C  ", "ALA", 'A', "   1", 1, 2, 5) + "\n");
  ASSERT_EQ(s->atom_count(), 3);
  const struct {
    float b;
    const char* column;
  } cases[] = {{1234.5f, "999.99"}, {-500.0f, "-99.99"}, {12.5f, " 12.50"}};
  for (int i = 0; i < 3; ++i) s->atoms[i].b = cases[i].b;
  std::istringstream lines(Written(s));
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.size(), 78u) << line;  // the writer's fixed width, element included
    EXPECT_EQ(line.substr(60, 6), c.column) << line;
  }
  delete s;
}

TEST(PdbExtentAndAverage, Basics) {
  StructureRecord* a = ReadText(Atom(" CA ", "ALA", 'A', "   1", 1, -5, 2, 10) + "\n" +
                                Atom(" CB ", "ALA", 'A', "   1", -3, 4, 9, 30) + "\n");
  StructureRecord* b = ReadText(Atom(" CA ", "ALA", 'A', "   1", 0, 0, 0, 20) + "\n" +
                                Atom(" CB ", "ALA", 'A', "   1", 0, 0, 0, 50) + "\n");
  float mn[3], mx[3];
  PDBComputeExtent(a, mn, mx);
  EXPECT_EQ(mn[0], -3.0f);
  EXPECT_EQ(mx[1], 4.0f);
  EXPECT_EQ(mx[2], 9.0f);
  StructureRecord* t[2] = {a, b};
  PDBAverageBFactors(t, 2);
  EXPECT_FLOAT_EQ(a->atoms[0].b, 15.0f);
  EXPECT_FLOAT_EQ(b->atoms[0].b, 15.0f);
  EXPECT_FLOAT_EQ(b->atoms[1].b, 40.0f);
  StructureRecord empty;
  EXPECT_EXIT(PDBComputeExtent(&empty, mn, mx), testing::ExitedWithCode(1),
              "PDBComputeExtent-ERR: Attempted to compute extent of empty structure");
  delete a;
  delete b;
}

// ------------------------------------------------------------- matching

std::vector<std::string> Labels(const StructureRecord* s) {
  std::vector<std::string> out;
  for (const auto& a : s->atoms)
    out.push_back(std::to_string(a.resi) + " " + a.name + " " + a.resn);
  return out;
}

TEST(Matching, ShuffledMissingAndSwappedLabelsComeOutConsistent) {
  for (int coarse : {0, 1}) {
    StructureRecord* a = ReadFile(DataPath("match_a.pdb"));
    StructureRecord* b = ReadFile(DataPath("match_b.pdb"));
    StructureRecord* t[2] = {a, b};
    testing::internal::CaptureStderr();
    PDBSortAll(t, 2);
    PDBCheckMatch(t, 2);
    PDBMatchChirality(t, 2, coarse);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Labels(a), Labels(b));
    std::set<std::string> want, got;
    std::ifstream in(DataPath("match_expected.txt"));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && line[0] != '#') want.insert(line);
    for (const auto& x : a->atoms) got.insert(std::to_string(x.resi) + " " + x.name);
    EXPECT_EQ(got, want);
    EXPECT_NE(
        log.find("Some mismatched atoms were deleted (" + std::to_string(want.size()) + " remain)"),
        std::string::npos);
    // b is a (0.05 A) perturbation of a: every label must sit where a has it,
    // except in the residues only coarse symmetry examines.
    for (int i = 0; i < a->atom_count(); ++i) {
      const AtomRecord& x = a->atoms[i];
      const AtomRecord& y = b->atoms[i];
      bool coarse_only = std::string(x.resn) == "GLN" || std::string(x.resn) == "HIS";
      double d = std::hypot(x.x - y.x, x.y - y.y, x.z - y.z);
      if (coarse || !coarse_only) {
        EXPECT_LT(d, 0.2) << x.resi << " " << x.name << " coarse=" << coarse;
      }
    }
    const char* swapped[] = {"VAL-3 ", "ASP-6 ", "ARG-11 ", "GLN-5 ", "HIS-9 "};
    for (int k = 0; k < 5; ++k) {
      bool expected = k < 3 || coarse;
      EXPECT_EQ(log.find(std::string("swapping some atoms in ") + swapped[k]) != std::string::npos,
                expected)
          << swapped[k] << " coarse=" << coarse;
    }
    // Matched structures match again without change.
    std::vector<std::string> before = Labels(b);
    testing::internal::CaptureStderr();
    PDBCheckMatch(t, 2);
    PDBMatchChirality(t, 2, coarse);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("swapping"), std::string::npos);
    EXPECT_EQ(Labels(b), before);
    delete a;
    delete b;
  }
}

TEST(Matching, PointMutationKeepsBackboneUnderOneName) {
  auto residue = [](const char* resn, std::vector<const char*> names) {
    std::string text;
    for (const char* n : names) {
      char field[8];
      std::snprintf(field, sizeof field, " %-3s", n);
      text += Atom(field, resn, 'A', "  10", 0, 0, 0) + "\n";
    }
    return text;
  };
  StructureRecord* a = ReadText(residue("LEU", {"N", "CA", "C", "O", "CB", "CG", "CD1", "CD2"}));
  StructureRecord* b = ReadText(residue("MET", {"N", "CA", "C", "O", "CB", "CG", "SD", "CE"}));
  StructureRecord* t[2] = {a, b};
  testing::internal::CaptureStderr();
  PDBCheckMatch(t, 2);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" PDBCheckMatch: mapping #2-MET-10A-CA to #1-LEU-10A-CA\n"),
            std::string::npos);
  EXPECT_EQ(Labels(a), Labels(b));
  EXPECT_EQ(Labels(a), (std::vector<std::string>{"10 N LEU", "10 CA LEU", "10 CB LEU", "10 C LEU",
                                                 "10 O LEU"}));
  delete a;
  delete b;
}

// Residues pair by number and insertion code, whichever order the files
// list them in: 184 with 184 and 184A with 184A, never across (a crossed
// pair's backbone would pair by the mutation rule). An inserted residue
// stays in its run of the comparison set.
TEST(Matching, InsertionCodesPairByNumberAndCode) {
  auto residue = [](const char* resn, const char* resi, char code, double x) {
    std::string text;
    for (const char* n : {" N  ", " CA ", " C  ", " O  "})
      text += WithColumn27(Atom(n, resn, 'A', resi, x, 0, 0), code) + "\n";
    return text;
  };
  StructureRecord* a = ReadText(residue("ALA", " 183", ' ', 0) + residue("PHE", " 184", ' ', 1) +
                                residue("GLY", " 184", 'A', 2) + residue("SER", " 185", ' ', 3));
  StructureRecord* b = ReadText(residue("ALA", " 183", ' ', 10) + residue("GLY", " 184", 'A', 12) +
                                residue("PHE", " 184", ' ', 11) + residue("SER", " 185", ' ', 13));
  StructureRecord* t[2] = {a, b};
  testing::internal::CaptureStderr();
  PDBSortAll(t, 2);
  PDBCheckMatch(t, 2);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("mapping"), std::string::npos) << log;
  ASSERT_EQ(a->atom_count(), 16);
  ASSERT_EQ(b->atom_count(), 16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_STREQ(a->atoms[i].icode, b->atoms[i].icode) << i;
    EXPECT_STREQ(a->atoms[i].resn, b->atoms[i].resn) << i;
    EXPECT_FLOAT_EQ(b->atoms[i].x - a->atoms[i].x, 10.0f) << i;
  }
  EXPECT_NE(log.find(" PDB: the comparison set consists of the following residues:\n"
                     "  183A-185A(16)\n"),
            std::string::npos)
      << log;
  delete a;
  delete b;
}

TEST(Matching, ComparisonSetRuns) {
  std::string text;
  auto add = [&](char chain, int from, int to) {
    for (int r = from; r <= to; ++r) {
      char resi[8];
      std::snprintf(resi, sizeof resi, "%4d", r);
      text += Atom(" CA ", "ALA", chain, resi, 0, 0, 0) + "\n";
    }
  };
  add('A', 1, 10);
  add('A', 12, 20);
  add('B', 21, 30);
  add('C', -3, -3);
  StructureRecord* s = ReadText(text);
  testing::internal::CaptureStderr();
  PDBListComparisonSet(s);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      log,
      " PDB: the comparison set consists of the following residues:\n  1A-10A(10)\n  12A-20A(9)\n"
      "  21B-30B(10)\n  -3C(1)\n");
  delete s;
}

// The last residue number an int holds, followed by another: no overflow in
// the test for a following residue (caught by UBSan before).
TEST(Matching, ComparisonSetAtTheLargestResidueNumber) {
  StructureRecord* s = ReadText(Atom(" CA ", "ALA", 'A', "   1", 0, 0, 0) + "\n" +
                                Atom(" CA ", "ALA", 'A', "   2", 0, 0, 0) + "\n");
  s->atoms[0].resi = 2147483647;
  s->atoms[1].resi = -5;
  testing::internal::CaptureStderr();
  PDBListComparisonSet(s);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            " PDB: the comparison set consists of the following residues:\n  2147483647A(1)\n"
            "  -5A(1)\n");
  delete s;
}

// Structures renumbered, given another chain or another segment share no
// atom: the run ends with status -1 (scripts tell "nothing matched" by it),
// saying which structure shares nothing, with the chains and residue numbers
// of both, and the Do block that makes them agree; or, when only the segments
// differ (old files carry their ID code in columns 73-76), the segments of
// both and the edit of the files, since no command sets the segment.
TEST(MatchingDeath, NothingInCommonSaysWhy) {
  const std::string renumber =
      "Give the structures the same chains and residue numbers before "
      "the reference block \\(do chain X structure K end, do resi_adjust "
      "N structure K end\\)";
  const std::string edit =
      "No command changes the segment: give the files the same segment "
      "identifiers, or blank columns 73-76 of their ATOM and HETATM "
      "records, before loading them";
  struct {
    const char* what;
    char chain2;
    const char* resi2;
    const char* segi1;
    const char* segi2;
    std::string says;
  } cases[] = {
      {"other chain", 'B', "   1", "", "",
       "no atom of structure #2 \\(chain B, residues 1-1\\) has the chain, residue number and "
       "atom name of an atom of structure #1 \\(chain A, residues 1-1\\). " +
           renumber},
      {"renumbered", 'A', " 101", "", "",
       "no atom of structure #2 \\(chain A, residues 101-101\\) has the chain, residue number "
       "and atom name of an atom of structure #1 \\(chain A, residues 1-1\\). " +
           renumber},
      {"other segment", 'A', "   1", "1CRJ", "1YEB",
       "the segment identifiers \\(columns 73-76\\) differ: 1CRJ in structure #1, 1YEB in "
       "structure #2, and atoms pair only within one segment \\(structure #2 has 1 atom with "
       "the chain, residue number and atom name of an atom of structure #1\\). " +
           edit},
      {"segment only in one", 'A', "   1", "", "A1",
       "the segment identifiers \\(columns 73-76\\) differ: blank in structure #1, A1 in "
       "structure #2, .*" +
           edit},
      {"other segment and chain", 'B', "   1", "1CRJ", "1YEB",
       "no atom of structure #2 \\(chain B \\(segment 1YEB\\), residues 1-1\\) has .*" + renumber},
  };
  for (const auto& c : cases) {
    auto match = [&c] {
      auto pdb = [](char chain, const char* resi, const char* segi) {
        return ReadText(Atom(" CA ", "ALA", chain, resi, 0, 0, 0, 10.0, segi) + "\n");
      };
      StructureRecord* t[2] = {pdb('A', "   1", c.segi1), pdb(c.chain2, c.resi2, c.segi2)};
      PDBCheckMatch(t, 2);
    };
    EXPECT_EXIT(
        match(), testing::ExitedWithCode(255),
        " PDBCheckMatch-Error: no atoms left to morph!\n PDBCheckMatch: " + c.says + "\\.\n$")
        << c.what;
  }
}

// Backbone atoms pair across residue names for point mutations. A second
// structure numbered one higher pairs every residue with its neighbour: said
// with the count and the first pairs. One mutation in six residues is not.
TEST(Matching, ManyRenamedResiduesAreWarned) {
  const char* seq[] = {"TYR", "ASP", "GLY", "LYS", "SER", "TRP", "ALA"};
  auto chain = [&](int first_resi, int from, int count, int mutate) {
    std::string text;
    for (int r = 0; r < count; ++r) {
      char resi[8];
      std::snprintf(resi, sizeof resi, "%4d", first_resi + r);
      const char* resn = r == mutate ? "PRO" : seq[from + r];
      for (const char* n : {" N  ", " CA ", " C  ", " O  ", " CB "})
        text += Atom(n, resn, 'A', resi, r, 0, 0) + "\n";
    }
    return text;
  };
  struct {
    const char* what;
    std::string second;
    bool warned;
  } cases[] = {
      // Structure 1 holds TYR 1 ... TRP 6; structure 2 the same residues
      // numbered 2 to 7.
      {"numbered one higher", chain(2, 0, 6, -1), true},
      {"one point mutation", chain(1, 0, 6, 2), false},
      {"same residues", chain(1, 0, 6, -1), false},
  };
  for (const auto& c : cases) {
    StructureRecord* t[2] = {ReadText(chain(1, 0, 6, -1)), ReadText(c.second)};
    testing::internal::CaptureStderr();
    PDBCheckMatch(t, 2);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string warning =
        " PDBCheckMatch-Warning: 5 of the 5 paired residues have another residue name in "
        "another structure (ASP 2A of #1 with TYR 2A of #2, GLY 3A of #1 with ASP 3A of #2, LYS "
        "4A of #1 with GLY 4A of #2, ...): their N, CA, C, O and CB atoms were paired";
    EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << c.what << "\n" << log;
    EXPECT_EQ(log.find("-Warning:") != std::string::npos, c.warned) << c.what;
    delete t[0];
    delete t[1];
  }
}

// ------------------------------------------------------------- connectivity

using Bond = std::set<std::pair<int, std::string>>;

TEST(Connectivity, AgreesWithOpenBabel) {
  StructureRecord* a = ReadFile(DataPath("1adz_m01.pdb"));
  StructureRecord* b = ReadFile(DataPath("1adz_m01.pdb"));
  StructureRecord* t[2] = {a, b};
  testing::internal::CaptureStderr();
  ReferenceConnectivity* rc = PSFConnect(t, 0, 2, 0.4f, 3.2f);
  testing::internal::GetCapturedStderr();
  std::set<Bond> ours, theirs;
  for (const auto& p : rc->bonds) {
    const AtomRecord& x = a->atoms[p.first];
    const AtomRecord& y = a->atoms[p.second];
    ours.insert(Bond{{x.resi, x.name}, {y.resi, y.name}});
  }
  std::ifstream in(DataPath("1adz_m01_obabel_bonds.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    int r1, r2;
    std::string n1, n2;
    ss >> r1 >> n1 >> r2 >> n2;
    theirs.insert(Bond{{r1, n1}, {r2, n2}});
  }
  EXPECT_EQ(theirs.size(), 1127u);
  for (const Bond& x : ours) EXPECT_TRUE(theirs.count(x)) << "bond only we find";
  // openbabel's extra bonds are the two long disulfides of this NMR model
  // (2.4 A): the search bonds S pairs 1.2 A further than the cross-check of
  // the other structures keeps them, so they drop out even between copies.
  std::vector<Bond> only_theirs;
  for (const Bond& x : theirs)
    if (!ours.count(x)) only_theirs.push_back(x);
  ASSERT_EQ(only_theirs.size(), 2u);
  for (const Bond& x : only_theirs) {
    EXPECT_EQ(x.begin()->second, "SG");
    EXPECT_EQ(x.rbegin()->second, "SG");
  }
  // Invariants: ranks oriented, neighbour pairs ordered, bonds sorted.
  for (const auto& p : rc->bonds)
    EXPECT_LE(a->atoms[p.first].name_rank, a->atoms[p.second].name_rank);
  for (const auto& p : rc->neighbors) EXPECT_LT(p.first, p.second);
  for (size_t k = 1; k < rc->bonds.size(); ++k) {
    int f0 = rc->bonds[k - 1].first, f1 = rc->bonds[k].first;
    EXPECT_NE(PDBCompareAtoms(a->atoms.data(), f0, f1), kAtomAfter) << k;
    if (f0 == f1) {
      EXPECT_NE(PDBCompareAtoms(a->atoms.data(), rc->bonds[k - 1].second, rc->bonds[k].second),
                kAtomAfter);
    }
  }
  delete rc;
  delete a;
  delete b;
}

TEST(Connectivity, OldStyleHydrogenNamesAgreeWithOpenBabel) {
  // An NMR model whose hydrogens carry old-style names (1HB, 3HG2): read as
  // heavy atoms they would bond to each other and to the next carbon.
  const std::string path = DataPath("1s40_m01_a5_20.pdb");
  StructureRecord* t[2] = {ReadFile(path), ReadFile(path)};
  testing::internal::CaptureStderr();
  ReferenceConnectivity* rc = PSFConnect(t, 0, 2, 0.4f, 3.2f);
  testing::internal::GetCapturedStderr();
  std::set<Bond> ours, theirs;
  for (const auto& p : rc->bonds) {
    const AtomRecord& x = t[0]->atoms[p.first];
    const AtomRecord& y = t[0]->atoms[p.second];
    ours.insert(Bond{{x.resi, x.name}, {y.resi, y.name}});
  }
  std::ifstream in(DataPath("1s40_m01_a5_20_obabel_bonds.txt"));
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find(": 263 bonds"), std::string::npos) << line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    int r1, r2;
    std::string n1, n2;
    ss >> r1 >> n1 >> r2 >> n2;
    theirs.insert(Bond{{r1, n1}, {r2, n2}});
  }
  EXPECT_EQ(theirs.size(), 263u);
  EXPECT_EQ(rc->bond_count(), 263);
  EXPECT_EQ(ours, theirs);
  delete rc;
  for (auto* x : t) delete x;
}

TEST(AtomOrder, HydrogensByElementOrName) {
  struct {
    const char* name;
    const char* element;
    int hydrogen;
    float radius;
  } cases[] = {
      {"HB2", "", 1, 1.1f},  {"1HB", "", 1, 1.1f},  {"3HG2", "", 1, 1.1f}, {"2H", "", 1, 1.1f},
      {"1HB", "H", 1, 1.1f}, {"D1", "D", 1, 1.1f},  {"H", "h", 1, 1.1f},   {"CB", "", 0, 1.8f},
      {"1CB", "", 0, 1.8f},  {"HG", "HG", 0, 1.8f}, {"HG", "", 1, 1.1f},   {"CA", "C", 0, 1.8f},
      {"1HB", "C", 0, 1.8f}, {"OG1", "O", 0, 1.5f},
  };
  for (const auto& c : cases) {
    AtomRecord a{};
    std::snprintf(a.name, sizeof a.name, "%s", c.name);
    std::snprintf(a.element, sizeof a.element, "%s", c.element);
    PDBAssignRankRadius(&a);
    EXPECT_EQ(a.hydrogen, c.hydrogen) << c.name << " " << c.element;
    EXPECT_EQ(PDBIsHydrogen(&a), c.hydrogen) << c.name << " " << c.element;
    EXPECT_FLOAT_EQ(a.radius, c.radius) << c.name << " " << c.element;
  }
  // The element columns (77-78) are read when the record has them.
  StructureRecord* s = ReadText(
      "ATOM     12 1HB  LYS A   5      23.775 -12.545  -2.411  1.00  0.00           H  \n"
      "HETATM   13 HG    HG A   6       1.000   1.000   1.000  1.00  0.00          HG  \n"
      "ATOM     14 1HG  LYS A   5      25.604 -11.761  -1.075  1.00  0.00\n");
  ASSERT_EQ(s->atom_count(), 3);
  EXPECT_STREQ(s->atoms[0].element, "H");
  EXPECT_STREQ(s->atoms[1].element, "");
  EXPECT_EQ(s->atoms[1].hydrogen, 1);  // 1HG, no element columns
  EXPECT_STREQ(s->atoms[2].element, "HG");
  EXPECT_EQ(s->atoms[2].hydrogen, 0);
  delete s;
}

TEST(Connectivity, CrossCheckAndNamesAcrossStructures) {
  // Atoms in a line: CB-CG bonded in the reference and in structure 2,
  // stretched in structure 3; OXT far from everything.
  auto make = [](double stretch, const char* last) {
    char n[8];
    std::snprintf(n, sizeof n, " %-3s", last);
    return ReadText(Atom(" CA ", "ALA", 'A', "   1", 0, 0, 0) + "\n" +
                    Atom(" CB ", "ALA", 'A', "   1", 1.5, 0, 0) + "\n" +
                    Atom(n, "ALA", 'A', "   1", 3.0 + stretch, 0, 0) + "\n" +
                    Atom(" OXT", "ALA", 'A', "   1", 20.0, 0, 0) + "\n");
  };
  StructureRecord* s1 = make(0.0, "CG");
  StructureRecord* s2 = make(0.0, "CG");
  StructureRecord* s3 = make(1.0, "CG");
  StructureRecord* t[3] = {s1, s2, s3};
  testing::internal::CaptureStderr();
  ReferenceConnectivity* rc = PSFConnect(t, 0, 3, 0.4f, 3.2f);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc->bond_count(), 1);
  EXPECT_EQ(rc->bonds[0].first, 0);
  EXPECT_EQ(rc->bonds[0].second, 1);
  EXPECT_NE(log.find("  A/ALA`1/OXT not bonded to any other atom...problem?\n"), std::string::npos);
  EXPECT_NE(log.find("  WARNING: A/ALA`1/OXT is still not bonded to any other atom.\n"),
            std::string::npos);
  EXPECT_NE(log.find(" PSFConnect: 1 bonds shared between all structures.\n"), std::string::npos);

  std::FILE* f = std::tmpfile();
  PDBWriteHetatmConect(f, s1, rc);
  std::rewind(f);
  char buf[256];
  std::vector<std::string> lines;
  while (std::fgets(buf, sizeof buf, f)) lines.push_back(buf);
  std::fclose(f);
  ASSERT_EQ(lines.size(), 5u);
  // The atoms keep their ATOM records; the bonds follow.
  EXPECT_EQ(lines[0],
            "ATOM      1  CA  ALA A   1       0.000   0.000   0.000  1.00 10.00           C\n");
  EXPECT_EQ(lines[4], "CONECT    1    2\n");
  delete rc;
  for (auto* s : t) delete s;
}

TEST(Connectivity, BondDistanceRules) {
  // The pair under test sits in residue 1; residue 2 holds a plain C-C bond
  // far away so every structure has bonds.
  struct {
    const char* a;
    const char* b;
    double d;
    bool bonded;
  } cases[] = {
      {" CA ", " CB ", 2.19, true},
      {" CA ", " CB ", 2.21, false},  // mean radius 1.8, cutoff 0.4
      {" HA ", " HB ", 0.69, true},
      {" HA ", " HB ", 0.71, false},  // 0.8 shorter than that
      {" CA ", " HA ", 1.44, true},
      {" CA ", " HA ", 1.46, false},
      // S pairs: bonded up to 3.45 in the reference, kept only up to 2.25 by
      // the cross-check of the other structure (here an identical copy).
      {" CB ", " SG ", 2.24, true},
      {" CB ", " SG ", 2.26, false},
  };
  for (const auto& c : cases) {
    std::string text = Atom(c.a, "CYS", 'A', "   1", 0, 0, 0) + "\n" +
                       Atom(c.b, "CYS", 'A', "   1", c.d, 0, 0) + "\n" +
                       Atom(" CA ", "GLY", 'A', "   2", 30, 0, 0) + "\n" +
                       Atom(" C  ", "GLY", 'A', "   2", 31.5, 0, 0) + "\n";
    StructureRecord* t[2] = {ReadText(text), ReadText(text)};
    testing::internal::CaptureStderr();
    ReferenceConnectivity* rc = PSFConnect(t, 0, 2, 0.4f, 3.2f);
    testing::internal::GetCapturedStderr();
    bool found = false;
    for (const auto& p : rc->bonds)
      if (t[0]->atoms[p.first].resi == 1 && t[0]->atoms[p.second].resi == 1) {
        found = true;
        EXPECT_LT(p.first, p.second);  // equal ranks keep the smaller index first
      }
    EXPECT_EQ(found, c.bonded) << c.a << "-" << c.b << " at " << c.d;
    delete rc;
    delete t[0];
    delete t[1];
  }
}

// Virtual memory of this process in bytes.
[[maybe_unused]] long long VirtualBytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  statm >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}

TEST(Connectivity, AStrayAtomFarAwayCostsOneCell) {
  // One atom a million angstroms away: the cell grid holds the occupied
  // cells only, so the search needs no more memory than for the model itself
  // (a grid over the whole volume took hundreds of megabytes, or was refused).
  const std::string path = DataPath("1adz_m01.pdb");
  StructureRecord* plain[2] = {ReadFile(path), ReadFile(path)};
  testing::internal::CaptureStderr();
  ReferenceConnectivity* expected = PSFConnect(plain, 0, 2, 0.4f, 3.2f);
  testing::internal::GetCapturedStderr();
  const float far[][3] = {{1e6f, 0, 0}, {1e6f, 1e6f, 0}, {-1e6f, 1e6f, 1e6f}};
  for (const auto& where : far) {
    auto connect = [&] {
#if !defined(__SANITIZE_ADDRESS__)
      // The sanitizer build reserves its shadow memory up front; there the
      // check is the bond list alone.
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(VirtualBytes() + (64LL << 20));
      ::setrlimit(RLIMIT_AS, &rl);
#endif
      StructureRecord* t[2] = {ReadFile(path), ReadFile(path)};
      for (StructureRecord* s : t) std::memcpy(&s->atoms.back().x, where, sizeof where);
      ReferenceConnectivity* rc = PSFConnect(t, 0, 2, 0.4f, 3.2f);
      // Every bond but the stray atom's, in the same order.
      std::vector<std::pair<int, int>> got, want;
      const int stray = t[0]->atom_count() - 1;
      for (const AtomPair& p : rc->bonds) got.emplace_back(p.first, p.second);
      for (const AtomPair& p : expected->bonds)
        if (p.first != stray && p.second != stray) want.emplace_back(p.first, p.second);
      std::fprintf(stderr, "stray atom: %zu bonds\n", got.size());
      delete rc;
      for (StructureRecord* s : t) delete s;
      std::exit(got == want ? 0 : 2);
    };
    EXPECT_EXIT(connect(), testing::ExitedWithCode(0), "stray atom: [0-9]+ bonds")
        << where[0] << " " << where[1] << " " << where[2];
  }
  delete expected;
  for (auto* x : plain) delete x;
}

TEST(ConnectivityDeath, NoGeometricBondsOrAbsurdCutoffsAreClearErrors) {
  auto pair_at = [](double x2) {
    return ReadText(Atom(" CA ", "ALA", 'A', "   1", 0, 0, 0) + "\n" +
                    Atom(" CB ", "ALA", 'A', "   1", x2, 0, 0) + "\n");
  };
  auto connect = [&](double x2, float cutoff) {
    StructureRecord* t[2] = {pair_at(x2), pair_at(50)};
    PSFConnect(t, 0, 2, cutoff, 3.2f);
  };
  EXPECT_EXIT(connect(50, 0.4f), testing::ExitedWithCode(1),
              "PSFConnect-ERR: no bonds found among 2 atoms");
  EXPECT_EXIT(connect(50, 1e30f), testing::ExitedWithCode(1), "PSFConnect-ERR: cutoff");
  EXPECT_EXIT(connect(3e7, 0.4f), testing::ExitedWithCode(1), "too large a volume");
}

}  // namespace

TEST(Elements, FromNamesAndColumns) {
  // Columns 13-16 as the file has them: the PDB rule, with the hydrogen and
  // standard-residue cases that a two-letter reading would get wrong.
  const struct {
    const char* name4;
    const char* resn;
    const char* element;
  } padded[] = {
      {" CA ", "ALA", "C"},  {"CA  ", "CA", "CA"},  {"CA  ", "SER", "C"},  {"HG  ", "HG", "HG"},
      {"HG  ", "SER", "H"},  {"HG21", "THR", "H"},  {"HG1 ", "LIG", "H"},  {"1HB ", "LYS", "H"},
      {"C210", "LIG", "C"},  {"SE  ", "MSE", "SE"}, {"FE  ", "HEM", "FE"}, {" NA ", "HEM", "N"},
      {"NA  ", "NA", "NA"},  {"CL1 ", "LIG", "CL"}, {" D  ", "HOH", "D"},  {"XX  ", "LIG", ""},
      {"    ", "LIG", ""},   {"1   ", "LIG", ""},   {" 7 9", "LIG", ""},
  };
  for (const auto& c : padded) {
    char out[3] = "?";
    ElementFromPaddedName(c.name4, c.resn, out);
    EXPECT_STREQ(out, c.element) << '"' << c.name4 << "\" " << c.resn;
  }
  // Names without their columns (P2B rows).
  const struct {
    const char* name;
    const char* resn;
    const char* element;
  } bare[] = {
      {"CA", "ALA", "C"},   {"CA", "CA", "CA"},   {"CA", "LIG", "C"},    {"HG", "HG", "HG"},
      {"HG", "SER", "H"},   {"HG21", "THR", "H"}, {"1HB", "LYS", "H"},   {"SE", "MSE", "SE"},
      {"FE", "HEM", "FE"},  {"NA", "HEM", "N"},   {"NA", "NA", "NA"},    {"CL1", "LIG", "CL"},
      {"CL1", "ALA", "C"},  {"CLA", "LIG", "C"},  {"CM1", "LIG", "C"},   {"C210", "LIG", "C"},
      {"OXT", "ALA", "O"},  {"", "ALA", ""},      {"123", "LIG", ""},    {"ZN", "ZN", "ZN"},
  };
  for (const auto& c : bare) {
    char out[3] = "?";
    ElementFromName(c.name, c.resn, out);
    EXPECT_STREQ(out, c.element) << '"' << c.name << "\" " << c.resn;
  }
  // The writers: the input's element columns win over the name (any letter
  // case; a symbol that is no element is passed over), then the element the
  // name gave when read, then the present name.
  const struct {
    const char* element;
    const char* name_element;
    const char* name;
    const char* written;
  } choice[] = {
      {"Fe", "", "FE", "FE"}, {"c", "CA", "CA", "C"},  {"1+", "N", "N", "N"},
      {"", "O", "CG1", "O"},  {"", "", "CG1", "C"},    {"", "", "ZN", "ZN"},
  };
  for (const auto& c : choice) {
    AtomRecord a{};
    std::snprintf(a.element, sizeof a.element, "%s", c.element);
    std::snprintf(a.name_element, sizeof a.name_element, "%s", c.name_element);
    std::snprintf(a.name, sizeof a.name, "%s", c.name);
    std::snprintf(a.resn, sizeof a.resn, "%s", "ZN");
    char out[3];
    PDBElementSymbol(&a, out);
    EXPECT_STREQ(out, c.written) << c.element << "/" << c.name_element << "/" << c.name;
  }
}
