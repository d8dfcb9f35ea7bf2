// The viewer-side driver: the scripts it writes for each map type and
// reflection format, the names and formats it refuses, and whole runs on the
// 1cbs model with its data.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "assembly/assembly.hpp"
#include "model/model_test_util.hpp"

namespace {

// The tests check the driver at two levels: the script text that tq_build_veyla_scripts writes for
// a job, and calls of tolvek_veyla_driver in a child process, judged by exit code, output and the
// map file left behind. The job built here is the valid starting point that tests copy and then
// alter field by field. For whole runs the model table is flattened into per-atom arrays, handed
// to the driver with the job, and the map is read back in the parent. The reference map is made in
// the test's own process, so that fixture needs a live engine.
tq_veyla_job job_1cbs() {
  tq_veyla_job j;
  j.space_group = "P 21 21 21";
  const double cell[6] = {45.65, 47.56, 77.61, 90, 90, 90};
  std::copy(cell, cell + 6, j.cell);
  j.reso_high = 1.8;
  j.reso_low = 20.0;
  j.reflection_file = std::string(TEST_DATA_DIR) + "/maps/generated/1cbs_freer.mtz";
  j.reflection_format = 2;
  j.u = 2.0;
  j.v = 1.0;
  j.cushion = 3.0;
  j.map_type = 2;
  j.map_file = "/tmp/out.map";
  return j;
}

// The builder reports a refusal through its returned string, and empty means success. A refusal
// here is recorded as a failure but does not stop the caller, which still gets whatever the vector
// holds.
std::vector<std::vector<std::string>> scripts_of(const tq_veyla_job& j) {
  std::vector<std::vector<std::string>> s;
  const std::string err = tq_build_veyla_scripts(j, s);
  EXPECT_EQ(err, "");
  return s;
}

// The twelve sections in order; the crystal and map scripts follow the job.
TEST(VeylaScripts, SectionsReadAndWriteLines) {
  const auto all = scripts_of(job_1cbs());
  std::vector<std::string> words;
  for (const auto& s : all) words.push_back(s.front());
  EXPECT_EQ(words, (std::vector<std::string>{"xcry\n", "xmol\n", "xtarget\n", "xmlf\n",
                                             "xpartition\n", "xover\n", "xbulk\n", "xgrid\n",
                                             "xcross\n", "xfft\n", "xmap\n", "xter\n"}));
  for (const auto& s : all) EXPECT_EQ(s.back(), "xend\n");

  // Formats 1, 2 and 3 select cns, mtz and cif in the read line; map types 1 and 2 select the
  // write line, while 0 and 7 give none. The last row's map name holds a double quote and still
  // passes, because a name is not refused when no file will be written.
  struct Case {
    int format, map_type;
    double high, low;
    std::string file, map_file;
    std::string read_line, reso_line, write_line;  // write "" for none
  } cases[] = {
      {2, 2, 1.8, 20.0, "/d/a b.mtz", "/m/c d.map",
       "read refl mtz file \"/d/a b.mtz\" coid FOBS SIGF TEST\n", "reso 1.800000 20.000000\n",
       "write ccp4 file \"/m/c d.map\"\n"},
      {1, 1, 0.0, 0.0, "x.cv", "y.cns", "read refl cns file \"x.cv\" coid FOBS SIGF TEST\n",
       "reso 0.000000 0.000000\n", "write  cns form file \"y.cns\"\n"},
      {3, 0, 2.5, 30.0, "z.cif", "", "read refl cif file \"z.cif\" coid FOBS SIGF TEST\n",
       "reso 2.500000 30.000000\n", ""},
      {2, 7, 2.5, 30.0, "z.mtz", "ignored\"", "read refl mtz file \"z.mtz\" coid FOBS SIGF TEST\n",
       "reso 2.500000 30.000000\n", ""},
  };
  for (const auto& c : cases) {
    tq_veyla_job j = job_1cbs();
    j.reflection_format = c.format;
    j.map_type = c.map_type;
    j.reso_high = c.high;
    j.reso_low = c.low;
    j.reflection_file = c.file;
    j.map_file = c.map_file;
    // These differ from the starting job's 2.0, 1.0 and 3.0, so the expected param line can only
    // match if the values travel from the job: -0.25 must appear as -0.250000.
    j.u = 1.5;
    j.v = -0.25;
    j.cushion = 4.0;
    const auto s = scripts_of(j);
    // Fatal on a wrong count, because the checks below index scripts 0 and 10 directly.
    ASSERT_EQ(s.size(), 12u);
    EXPECT_EQ(s[0], (std::vector<std::string>{"xcry\n", "spgname P 21 21 21\n",
                                              "cell 45.650000 47.560000 77.610000 90.000000 "
                                              "90.000000 90.000000\n",
                                              c.reso_line, c.read_line, "xend\n"}));
    std::vector<std::string> xmap = {
        "xmap\n", "param type sigmaa u 1.500000 v -0.250000 scale yes cushion 4.000000\n",
        "extent model\n", "generate\n"};
    // The write command must come after generate, since it needs the finished map, and before the
    // closing xend.
    if (!c.write_line.empty()) xmap.push_back(c.write_line);
    xmap.push_back("xend\n");
    EXPECT_EQ(s[10], xmap) << "map type " << c.map_type;
  }
}

// Names that would break out of their quotes or lines are refused before the
// engine starts; an unknown reflection format ends the process at once.
TEST(VeylaScripts, RefusedJobs) {
  // Each case spoils one field of an otherwise valid job, so the message can only come from that
  // field.
  struct Case {
    const char* what;
    std::function<void(tq_veyla_job&)> change;
    std::string message;
  } cases[] = {
      {"quote in reflection file", [](tq_veyla_job& j) { j.reflection_file = "a\"b.mtz"; },
       "reflection file name \"a\"b.mtz\" holds a double quote"},
      {"newline in reflection file", [](tq_veyla_job& j) { j.reflection_file = "a\nxend"; },
       "reflection file name holds a newline or another control character"},
      {"quote in map file", [](tq_veyla_job& j) { j.map_file = "m\".map"; },
       "map file name \"m\".map\" holds a double quote"},
      {"newline in map file", [](tq_veyla_job& j) { j.map_file = "m\n.map"; },
       "map file name holds a newline or another control character"},
      {"empty map file", [](tq_veyla_job& j) { j.map_file = ""; }, "map file name is empty"},
      {"space group comment", [](tq_veyla_job& j) { j.space_group = "P 1 # x"; },
       "space group \"P 1 # x\" holds a double quote, '#' or '!'"},
  };
  // Cases that leave the map name alone keep this usable path, which lets the stat after the loop
  // show that no refused job got as far as writing a map.
  const std::string map = std::string(::testing::TempDir()) + "/veyla_refused.map";
  for (const auto& c : cases) {
    tq_veyla_job j = job_1cbs();
    j.map_file = map;
    c.change(j);
    std::vector<std::vector<std::string>> s;
    EXPECT_EQ(tq_build_veyla_scripts(j, s), c.message) << c.what;
    // A refusal must leave no partial scripts behind that a caller could run.
    EXPECT_TRUE(s.empty()) << c.what;
    // With an atom count of 1, the address of a scalar serves as a one-element array; x stands in
    // for all three coordinates and zero for charge, water and ion.
    const double x = 1, b = 20, occ = 1, vdw = 1.7;
    const int zero = 0, carbon = 6;
    const ChildRun r = run_in_child([&] {
      tolvek_veyla_driver(1, &x, &x, &x, &b, &occ, &zero, &carbon, &vdw, &zero, &zero,
                          j.space_group.c_str(), j.cell, j.reso_high, j.reso_low,
                          j.reflection_file.c_str(), j.reflection_format, j.u, j.v, j.cushion,
                          j.map_file.c_str(), j.map_type);
    });
    EXPECT_EQ(r.exit_code, 1) << c.what;
    // The whole output is compared, so a single line printed before the refusal would fail the
    // case.
    EXPECT_EQ(r.out, "\ntolvek_veyla_driver():\n" + c.message + "\n") << c.what;
  }
  struct stat st;
  EXPECT_NE(stat(map.c_str(), &st), 0);

  // One past the highest accepted format, 3, and two values below the lowest, 1.
  for (const int format : {4, 0, -1}) {
    const double x = 1, b = 20, occ = 1, vdw = 1.7;
    const int zero = 0, carbon = 6;
    const double cell[6] = {10, 10, 10, 90, 90, 90};
    const ChildRun r = run_in_child([&] {
      tolvek_veyla_driver(1, &x, &x, &x, &b, &occ, &zero, &carbon, &vdw, &zero, &zero, "P 1", cell,
                          2, 20, "a.mtz", format, 2, 1, 3, "b.map", 2);
    });
    EXPECT_EQ(r.exit_code, 1);
    // Unlike the refused names, this stop prints no routine-name line ahead of its message.
    EXPECT_EQ(r.out, "Unknow reflection format: " + std::to_string(format) + "\n");
  }
}

// The 1cbs model as the host's arrays.
struct host_molecule {
  // Parallel arrays: index i is the same atom in each one. run_driver takes the atom count from x
  // alone, so all of them must have equal length.
  std::vector<double> x, y, z, b, occ, vdw;
  std::vector<int> charge, atomic_number, water, ion;
};

host_molecule molecule_1cbs() {
  model_table t;
  std::string error;
  EXPECT_TRUE(read_model_table(model_data("1cbs.table"), t, error)) << error;
  host_molecule m;
  for (const auto& p : t.pieces) {
    // A generic lambda, because the same append serves the double and the int columns; appending
    // piece by piece keeps the columns aligned.
    auto add = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
    add(m.x, p.x);
    add(m.y, p.y);
    add(m.z, p.z);
    add(m.b, p.b);
    add(m.occ, p.occ);
    add(m.vdw, p.vdw);
    add(m.charge, p.charge);
    add(m.atomic_number, p.atomic_number);
    add(m.water, p.water);
    add(m.ion, p.ion);
  }
  return m;
}

ChildRun run_driver(const host_molecule& m, const tq_veyla_job& j) {
  return run_in_child([&] {
    tolvek_veyla_driver(static_cast<int>(m.x.size()), m.x.data(), m.y.data(), m.z.data(),
                        m.b.data(), m.occ.data(), m.charge.data(), m.atomic_number.data(),
                        m.vdw.data(), m.water.data(), m.ion.data(), j.space_group.c_str(), j.cell,
                        j.reso_high, j.reso_low, j.reflection_file.c_str(), j.reflection_format,
                        j.u, j.v, j.cushion, j.map_file.c_str(), j.map_type);
  });
}

// Any stat failure counts as absent, not just a missing file.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class VeylaRun : public EngineTest {
 protected:
  // Runs the driver on 1cbs for `map_type` into `map`; skips the test while
  // the engine has no maps from model structure factors.
  ChildRun run(int map_type, const std::string& map) {
    // Clears a map left by an earlier run, so a file found afterwards is this run's and a missing
    // one really means nothing was written.
    std::remove(map.c_str());
    tq_veyla_job j = job_1cbs();
    j.map_type = map_type;
    j.map_file = map;
    ChildRun r = run_driver(molecule_1cbs(), j);
    return r;
  }
  // Callers test this themselves, since GTEST_SKIP only returns from the function it is written in
  // and must therefore stand in the test body.
  static bool model_maps_missing(const ChildRun& r) {
    return r.out.find("Maps from model structure factors are not available") != std::string::npos;
  }
};

// Map type 2: the sigmaA map over the model, written as a CCP4 map, is the
// refinement's 2mFo-DFc map (FWT/PHWT of the same data) on the same points.
TEST_F(VeylaRun, SigmaaMapFollowsFwt) {
  const std::string map = std::string(::testing::TempDir()) + "/veyla_1cbs.ccp4";
  const ChildRun r = run(2, map);
  if (model_maps_missing(r)) GTEST_SKIP() << "maps from model structure factors not built";
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_TRUE(exists(map));
  int nx, ny, nz, xmin, xmax, ymin, ymax, zmin, zmax, spg;
  double cell[6], dmin, dmax, dmean, rms;
  double*** got = nullptr;
  // The reader allocates the array behind got; it is released below with tq_free_3d_double_array
  // once its values are copied.
  tq_rd_ccp4_map(map.c_str(), &nx, &ny, &nz, &xmin, &xmax, &ymin, &ymax, &zmin, &zmax, &spg, cell,
                 &dmin, &dmax, &dmean, &rms, &got);

  // FWT/PHWT synthesised by the engine on the same grid over the same model
  // box (the input-map road agrees with gemmi's sf2map elsewhere).
  load_table(model_data("1cbs.table"));
  const tq_veyla_job j = job_1cbs();
  captured([&] {
    // Cell, resolution, extent and cushion repeat the driver job's so that both maps cover the
    // same box. FWT already holds the combined 2mFo-DFc amplitude, hence unweighted with u 1 and v
    // 0 instead of the job's 2 and 1.
    run_sections(
        "xcry\nspgname P 21 21 21\ncell 45.65 47.56 77.61 90 90 90\nreso 1.8 20\n"
        "read refl mtz file \"" +
        std::string(TEST_DATA_DIR) +
        "/mtz/1cbs_map.mtz\" coid MAP_COEFFA=FWT MAP_COEFFP=PHWT\nxend\n"
        "xmol\nhydrogen no\nxend\nxgrid\nfrac 0.33\nxend\nxfft\nmemory 400\nxend\n"
        "xmap\nmapdef generated with amplitude input phase input\n"
        "param type unweighted u 1 v 0 scale yes cushion 3.0\nextent model\ngenerate\n"
        "xend\n");
  });
  const tqmap* m = tq_get_tqmap();
  const tqgrid* g = tq_get_tqgrid();
  EXPECT_EQ(nx, g->nx);
  EXPECT_EQ(ny, g->ny);
  EXPECT_EQ(nz, g->nz);
  // The bounds must agree before the loop, which indexes both arrays with one set of limits.
  ASSERT_EQ(xmin, m->nxbound[0]);
  ASSERT_EQ(xmax, m->nxbound[1]);
  ASSERT_EQ(ymin, m->nybound[0]);
  ASSERT_EQ(ymax, m->nybound[1]);
  ASSERT_EQ(zmin, m->nzbound[0]);
  ASSERT_EQ(zmax, m->nzbound[1]);
  std::vector<double> a, b;
  // Bounds are inclusive while both arrays count from zero: limits of -3 and 5 would give nine
  // points, indices 0 to 8.
  for (int z = 0; z <= zmax - zmin; ++z)
    for (int y = 0; y <= ymax - ymin; ++y)
      for (int x = 0; x <= xmax - xmin; ++x) {
        a.push_back(got[z][y][x]);
        b.push_back(m->map[z][y][x]);
      }
  tq_free_3d_double_array(got);
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= a.size();
  mb /= b.size();
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  // Correlation ignores offset and positive scale: a map equal to 2b + 1 would still score 1. Only
  // the shape of the density is compared.
  const double corr = sab / std::sqrt(saa * sbb);
  std::printf("sigmaA map against FWT over %zu points: correlation %.4f\n", a.size(), corr);
  EXPECT_GE(corr, 0.98);
}

// Map type 0 makes the map and writes no file; type 1 writes a formatted CNS
// map of the same box.
TEST_F(VeylaRun, MapTypesZeroAndOne) {
  const std::string none = std::string(::testing::TempDir()) + "/veyla_none.map";
  const ChildRun r0 = run(0, none);
  if (model_maps_missing(r0)) GTEST_SKIP() << "maps from model structure factors not built";
  EXPECT_EQ(r0.exit_code, 0) << r0.out;
  // The log line shows that the map was made, so the missing file means it was not written rather
  // than not computed.
  EXPECT_NE(r0.out.find("end map generation."), std::string::npos);
  EXPECT_FALSE(exists(none));

  const std::string cns = std::string(::testing::TempDir()) + "/veyla_1cbs.cns";
  const ChildRun r1 = run(1, cns);
  ASSERT_EQ(r1.exit_code, 0) << r1.out;
  ASSERT_TRUE(exists(cns));
  int na, xlo, xhi, nb, ylo, yhi, nc, zlo, zhi;
  double cell[6];
  tq_read_xplor_header_formatted(cns, &na, &xlo, &xhi, &nb, &ylo, &yhi, &nc, &zlo, &zhi, cell);
  // Exact equality works only if the number in the file's text parses to the same double as the
  // literal.
  EXPECT_EQ(cell[0], 45.65);
  EXPECT_EQ(cell[2], 77.61);
  EXPECT_LT(xlo, xhi);
  // Limits are inclusive, so 0 to 9 needs 10 values per axis. Casting the first factor makes the
  // whole product size_t and avoids int overflow.
  std::vector<double> values(static_cast<size_t>(xhi - xlo + 1) * (yhi - ylo + 1) *
                             (zhi - zlo + 1));
  double average = 0, sigma = 0;
  tq_read_xplor_map_formatted(cns, xlo, xhi, ylo, yhi, zlo, zhi, values.data(), &average, &sigma);
  // A constant map, such as all zeros, would have a sigma of 0.
  EXPECT_GT(sigma, 0.0);
}

}  // namespace
