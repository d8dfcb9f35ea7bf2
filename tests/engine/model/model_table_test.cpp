// The model-table reader of the tests and of tolvek_script: a table long
// enough to be read in many stretches on several threads gives the same
// pieces, values and first error as on one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "model/model_table.hpp"
#include "thread_watch.hpp"

namespace {

std::string temp_table(const std::string& name, const std::string& text) {
  const char* dir = std::getenv("TMPDIR");
  const std::string path =
      std::string(dir ? dir : "/tmp") + "/table_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// 7,000 atoms in pieces of 1 to 900, some anisotropic, written with 17
// digits (every double comes back exactly); the first atoms before any
// PIECE line; comments, blank lines and tabs between. The atoms written go
// into `want` as a reader should give them back.
std::vector<std::string> table_lines(model_table& want) {
  std::mt19937 rng(7);
  auto real = [&] { return (static_cast<double>(rng()) / 4294967296.0 - 0.3) * 150.0; };
  std::vector<std::string> lines = {"# a test table", ""};
  want.pieces.assign(1, {});
  char buf[512];
  for (int a = 0; a < 7000; ++a) {
    if (a > 0 && rng() % 300 == 0) {
      if (rng() % 3 == 0) {  // a piece without atoms
        want.pieces.emplace_back();
        want.pieces.back().name = "empty";
        lines.push_back("PIECE empty");
      }
      want.pieces.emplace_back();
      want.pieces.back().name = "P" + std::to_string(a);
      lines.push_back("PIECE " + want.pieces.back().name);
    }
    model_table_piece& p = want.pieces.back();
    const double x = real(), y = real(), z = real(), b = real(), occ = real(), vdw = real();
    const int charge = static_cast<int>(rng() % 5) - 2, zz = static_cast<int>(rng() % 90) + 1;
    const bool aniso = rng() % 4 == 0;
    std::snprintf(buf, sizeof buf, "%.17g %.17g\t%.17g %.17g %.17g %d %d %d %d %.17g", x, y, z, b,
                  occ, charge, zz, a % 2, a % 3 == 0, vdw);
    std::string line = buf;
    double u[6] = {0, 0, 0, 0, 0, 0};
    if (aniso)
      for (double& v : u) {
        v = real() / 100.0;
        std::snprintf(buf, sizeof buf, " %.17g", v);
        line += buf;
      }
    lines.push_back(line);
    if (rng() % 50 == 0) lines.push_back("   # between atoms");
    p.x.push_back(x);
    p.y.push_back(y);
    p.z.push_back(z);
    p.b.push_back(b);
    p.occ.push_back(occ);
    p.vdw.push_back(vdw);
    p.charge.push_back(charge);
    p.atomic_number.push_back(zz);
    p.water.push_back(a % 2);
    p.ion.push_back(a % 3 == 0);
    p.aniso.push_back(aniso);
    p.u6.insert(p.u6.end(), u, u + 6);
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

TEST(ModelTable, SameTableOnAnyThreadCount) {
  model_table want;
  const std::string path = temp_table("threads.table", joined(table_lines(want)));
  thread_watch watch;
  for (int threads : watch.counts({1, 3, 8})) {
    tq_set_thread_count(threads);
    model_table got;
    std::string error;
    ASSERT_TRUE(read_model_table(path, got, error)) << error;
    ASSERT_EQ(got.pieces.size(), want.pieces.size()) << threads;
    for (std::size_t i = 0; i < got.pieces.size(); ++i) {
      const model_table_piece& g = got.pieces[i];
      const model_table_piece& w = want.pieces[i];
      EXPECT_EQ(g.name, w.name) << i;
      EXPECT_TRUE(g.x == w.x && g.y == w.y && g.z == w.z && g.b == w.b && g.occ == w.occ &&
                  g.vdw == w.vdw && g.u6 == w.u6)
          << threads << " threads, piece " << i;
      EXPECT_TRUE(g.charge == w.charge && g.atomic_number == w.atomic_number &&
                  g.water == w.water && g.ion == w.ion && g.aniso == w.aniso)
          << threads << " threads, piece " << i;
    }
  }
  tq_set_thread_count(0);
  std::remove(path.c_str());
}

// Two bad lines far apart: the error names the first, by its line number.
TEST(ModelTable, FirstBadLineOnAnyThreadCount) {
  model_table want;
  const std::vector<std::string> good = table_lines(want);
  const struct {
    std::size_t first, second;
    std::string bad_first, says;
  } cases[] = {
      {500, 6000, "1 2 3 4 5 0 6 0 0 x1.5", "field 10 is not a number: x1.5"},
      {5000, 6500, "1 2 3 4 5 0 6 0", "an atom line needs 10 or 16 fields, found 8"},
      {5100, 5200, "1 2 3 4 5 0 6.5 0 0 1.5", "field 7 is not an integer: 6.5"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = good;
    lines[c.first] = c.bad_first;
    lines[c.second] = "1 2 3 4 5 0 6 0 0 1.5 0.1 0.1 0.1 0 0 zero";
    const std::string path = temp_table("bad.table", joined(lines));
    thread_watch watch;
    for (int threads : watch.counts({1, 8})) {
      tq_set_thread_count(threads);
      model_table got;
      std::string error;
      EXPECT_FALSE(read_model_table(path, got, error));
      EXPECT_EQ(error, path + " line " + std::to_string(c.first + 1) + ": " + c.says)
          << threads << " threads";
    }
    std::remove(path.c_str());
  }
  tq_set_thread_count(0);
}

// What is not a table says so: a missing file, a folder, an empty file; a
// first word that only begins with PIECE (or with a tab before PIECE) is an
// atom line or a piece line as the words say.
TEST(ModelTable, FilesThatAreNoTable) {
  const std::string folder = temp_table("dir", "");
  std::remove(folder.c_str());
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string empty = temp_table("empty.table", "");
  const std::string pieceish = temp_table("pieceish.table", "PIECEX 1 2 3\n");
  const std::string tabbed = temp_table("tabbed.table", "\tPIECE A\n1 2 3 4 5 0 6 0 0 1.5\n");
  const struct {
    std::string path, says;
  } cases[] = {
      {folder + "/none.table", folder + "/none.table: cannot open or read model table"},
      {folder, folder + ": cannot open or read model table"},
      {empty, empty + ": no atoms in the model table"},
      {pieceish, pieceish + " line 1: an atom line needs 10 or 16 fields, found 4"},
  };
  for (const auto& c : cases) {
    model_table got;
    std::string error;
    EXPECT_FALSE(read_model_table(c.path, got, error)) << c.path;
    EXPECT_EQ(error, c.says);
  }
  model_table got;
  std::string error;
  ASSERT_TRUE(read_model_table(tabbed, got, error)) << error;
  ASSERT_EQ(got.pieces.size(), 1u);
  EXPECT_EQ(got.pieces[0].name, "A");
  EXPECT_EQ(got.pieces[0].natom(), 1);
  for (const std::string& p : {empty, pieceish, tabbed}) std::remove(p.c_str());
  rmdir(folder.c_str());
}

}  // namespace
