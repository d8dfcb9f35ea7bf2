// The waters file of --waters, from given waters (values no short run
// places): PDB's fixed-width fields at their limits and one past them, names
// PDB cannot hold or that XWAT cut inside a character. Files that are written
// are read back with gemmi (read_waters.py): count, names, coordinates, B,
// occupancy, residue numbers and cell.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "tolvek_run.hpp"
#include "waters.hpp"

namespace {

using tolvek::placed_water;
using tolvek::placed_waters;
using tolvek::waters_format;

placed_water water(double x, double y, double z, double b = 20.0, double occ = 1.0,
                   char chain = 'A', const std::string& residue = "HOH",
                   const std::string& atom = "O") {
  placed_water w{};
  w.x = x;
  w.y = y;
  w.z = z;
  w.b = b;
  w.occ = occ;
  w.atomic_number = 8;
  w.residue = residue;
  w.atom = atom;
  w.chain = chain;
  return w;
}

placed_waters two_waters() {
  placed_waters p;
  p.added = true;
  const double cell[6] = {45.65, 47.56, 77.61, 90, 90, 90};
  std::copy(cell, cell + 6, p.cell);
  p.space_group = "P 21 21 21";
  p.waters = {water(1.5, -2.25, 3.125), water(10, 20, 30, 31.5, 0.5, 'w', "WAT", "OW")};
  return p;
}

// What gemmi reads from a file: its lines as read_waters.py prints them.
// Empty when gemmi is not installed.
std::vector<std::string> gemmi_reads(const std::string& path, int* status) {
  const std::string cmd = "/usr/bin/python3 " READ_WATERS_PY " '" + path + "' 2>&1";
  std::vector<std::string> lines;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string f4(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.4f", v);
  return b;
}

// The lines gemmi must read back for `p` (PDB keeps three decimals of a
// coordinate and two of B and occupancy; mmCIF keeps six and four).
std::vector<std::string> expected_lines(const placed_waters& p, waters_format format) {
  auto r = [&](double v, int pdb_decimals) {
    if (format == waters_format::mmcif) return v;
    const double s = std::pow(10.0, pdb_decimals);
    return std::round(v * s) / s;
  };
  std::vector<std::string> want;
  std::string cell = "cell";
  for (int i = 0; i < 6; ++i) cell += " " + f4(r(p.cell[i], i < 3 ? 3 : 2));
  want.push_back(cell);
  want.push_back("spacegroup |" + p.space_group + "|");
  int seq = 0;
  for (const placed_water& w : p.waters) {
    ++seq;
    want.push_back("water |" + std::string(1, w.chain) + "| |" + w.residue + "| " +
                   std::to_string(seq) + " |" + w.atom + "| O " + f4(r(w.x, 3)) + " " +
                   f4(r(w.y, 3)) + " " + f4(r(w.z, 3)) + " " + f4(r(w.occ, 2)) + " " +
                   f4(r(w.b, 2)));
  }
  return want;
}

struct Written {
  const char* name;
  waters_format format;
  std::function<void(placed_waters&)> change;
};

// Every field at the widest value its columns hold is written, and gemmi
// reads back exactly what was given; mmCIF takes what PDB cannot.
TEST(WatersText, WrittenFilesReadBackWithGemmi) {
  const Written cases[] = {
      {"PDB, two waters", waters_format::pdb, [](placed_waters&) {}},
      {"mmCIF, two waters", waters_format::mmcif, [](placed_waters&) {}},
      {"PDB, every field at its limit", waters_format::pdb,
       [](placed_waters& p) {
         const double cell[6] = {99999.999, 88888.888, 77777.777, 90, 90, 90};
         std::copy(cell, cell + 6, p.cell);
         p.space_group = "P 1";
         p.waters = {water(-999.999, 9999.999, -999.999, 999.99, 999.99),
                     water(9999.999, -999.999, 0, -99.99, -99.99, 'z')};
       }},
      {"PDB, 9999 waters", waters_format::pdb,
       [](placed_waters& p) {
         p.waters.clear();
         for (int i = 0; i < 9999; ++i)
           p.waters.push_back(water(i * 0.25, -(i % 1000) * 0.5, i, 10 + i % 7));
       }},
      {"mmCIF, what PDB refuses", waters_format::mmcif,
       [](placed_waters& p) {
         const double cell[6] = {100000, 100000, 123456.5, 90, 90, 90};
         std::copy(cell, cell + 6, p.cell);
         p.space_group = "P 1";
         p.waters = {water(123456.789012, -54321.5, 10000, 1000.5, 0.25, 'B', "Hé", "Oé"),
                     water(-1000.000001, 1, 2, 5, 1, 'B', "WATR", "OW")};
       }},
  };
  ScratchDir dir;
  for (const Written& c : cases) {
    placed_waters p = two_waters();
    c.change(p);
    std::string text, error;
    ASSERT_TRUE(tolvek::waters_text(p, c.format, text, error)) << c.name << ": " << error;
    const std::string path = dir.path + (c.format == waters_format::pdb ? "/w.pdb" : "/w.cif");
    ASSERT_TRUE(tq_write_output_file(path, text, error)) << error;
    int status = -1;
    const std::vector<std::string> got = gemmi_reads(path, &status);
    if (status == 77) GTEST_SKIP() << "gemmi is not installed";
    ASSERT_EQ(status, 0) << c.name << ": " << (got.empty() ? "" : got[0]);
    const std::vector<std::string> want = expected_lines(p, c.format);
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << c.name;
  }
}

struct Refused {
  const char* name;
  waters_format format;
  std::function<void(placed_waters&)> change;
  const char* says;
};

// One past a field's columns, or a name the format cannot hold: no text, and
// the reason names the value and points to mmCIF where mmCIF would take it.
TEST(WatersText, ValuesAFormatCannotHoldAreRefused) {
  const Refused cases[] = {
      {"cell edge of 100000 A", waters_format::pdb, [](placed_waters& p) { p.cell[0] = 100000; },
       "the cell edge a = 100000.000 does not fit its CRYST1 columns; write mmCIF (.cif)"},
      {"cell edge rounding up to 100000 A", waters_format::pdb,
       [](placed_waters& p) { p.cell[2] = 99999.9996; }, "the cell edge c = 100000.000"},
      {"cell angle not a number", waters_format::pdb, [](placed_waters& p) { p.cell[5] = NAN; },
       "the cell angle gamma"},
      {"x of 10000", waters_format::pdb, [](placed_waters& p) { p.waters[1].x = 10000; },
       "water 2 has a coordinate, B or occupancy that does not fit PDB's columns; write mmCIF"},
      {"y of -1000", waters_format::pdb, [](placed_waters& p) { p.waters[0].y = -1000; },
       "water 1 has a coordinate"},
      {"z rounding up to 10000", waters_format::pdb,
       [](placed_waters& p) { p.waters[0].z = 9999.9996; }, "water 1 has a coordinate"},
      {"B of 1000", waters_format::pdb, [](placed_waters& p) { p.waters[0].b = 1000; },
       "water 1 has a coordinate, B or occupancy"},
      {"occupancy not a number", waters_format::pdb,
       [](placed_waters& p) { p.waters[0].occ = NAN; }, "water 1 has a coordinate, B or occupancy"},
      {"10000 waters", waters_format::pdb,
       [](placed_waters& p) { p.waters.resize(10000, water(1, 2, 3)); },
       "more than 9999 waters do not fit PDB residue numbers; write mmCIF (.cif)"},
      {"space group over 11 characters", waters_format::pdb,
       [](placed_waters& p) { p.space_group = "P 21 21 21 (x)"; },
       "does not fit the CRYST1 record"},
      // XWAT PARA CHID é keeps the first byte of the two.
      {"chain cut inside a character, PDB", waters_format::pdb,
       [](placed_waters& p) { p.waters[1].chain = '\xC3'; },
       "water 2: the chain \"\\xC3\" (XWAT CHID) ends inside a character"},
      {"chain cut inside a character, mmCIF", waters_format::mmcif,
       [](placed_waters& p) { p.waters[1].chain = '\xC3'; },
       "water 2: the chain \"\\xC3\" (XWAT CHID) ends inside a character"},
      {"residue cut inside a character, mmCIF", waters_format::mmcif,
       [](placed_waters& p) { p.waters[0].residue = "WA\xC3"; },
       "the residue name \"WA\\xC3\" (XWAT RESN) ends inside a character"},
      {"whole non-ASCII residue, PDB", waters_format::pdb,
       [](placed_waters& p) { p.waters[0].residue = "Hé"; },
       "the residue name \"Hé\" (XWAT RESN) is not ASCII, which PDB cannot hold; write mmCIF"},
      {"whole non-ASCII atom name, PDB", waters_format::pdb,
       [](placed_waters& p) { p.waters[0].atom = "Oé"; }, "the atom name \"Oé\" (XWAT ANAM)"},
      {"control character in an atom name, mmCIF", waters_format::mmcif,
       [](placed_waters& p) { p.waters[0].atom = "O\x01"; },
       "the atom name \"O\\x01\" (XWAT ANAM) holds a control character"},
  };
  for (const Refused& c : cases) {
    placed_waters p = two_waters();
    c.change(p);
    std::string text = "left over", error;
    EXPECT_FALSE(tolvek::waters_text(p, c.format, text, error)) << c.name;
    EXPECT_EQ(text, "") << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
