// The host entries of the map record: the map sampled at the host's points
// against gemmi's map of the same coefficients (tools/gen_host_map_refs.py),
// maps whose bounds do not start at 0, the grid box and transformation, and
// the excluded-atom list with its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assembly/assembly.hpp"
#include "model/model_test_util.hpp"

namespace {

struct gemmi_samples {
  int grid[3] = {0, 0, 0};
  std::vector<std::array<double, 4>> atoms;  // x y z value
  double box[4] = {0, 0, 0, 0};              // x0 y0 z0 step
  int box_n[3] = {0, 0, 0};
  std::vector<double> box_values;
};

gemmi_samples read_samples() {
  gemmi_samples s;
  std::ifstream in(std::string(TEST_DATA_DIR) + "/maps/generated/1cbs_fwt_samples.txt");
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string key;
    w >> key;
    if (key == "grid") {
      w >> s.grid[0] >> s.grid[1] >> s.grid[2];
    } else if (key == "atom") {
      std::array<double, 4> a;
      w >> a[0] >> a[1] >> a[2] >> a[3];
      s.atoms.push_back(a);
    } else if (key == "box") {
      w >> s.box[0] >> s.box[1] >> s.box[2] >> s.box[3] >> s.box_n[0] >> s.box_n[1] >> s.box_n[2];
    } else if (key == "value") {
      double v;
      w >> v;
      s.box_values.push_back(v);
    }
  }
  return s;
}

// The FWT/PHWT map of 1cbs on gemmi's grid, unscaled, over `extent`.
void make_1cbs_map(const gemmi_samples& s, const std::string& extent) {
  load_table(model_data("1cbs.table"));
  captured([&] {
    run_sections(
        "xcry\nspgname P 21 21 21\ncell 45.65 47.56 77.61 90 90 90\nreso 1.0 999\n"
        "read refl mtz file \"" +
        std::string(TEST_DATA_DIR) +
        "/mtz/1cbs_map.mtz\" coid MAP_COEFFA=FWT MAP_COEFFP=PHWT\nxend\n"
        "xmol\nhydrogen no\nxend\n"
        "xgrid\nngri nx " +
        std::to_string(s.grid[0]) + " ny " + std::to_string(s.grid[1]) + " nz " +
        std::to_string(s.grid[2]) +
        "\nxend\nxfft\nmemory 400\nxend\n"
        "xmap\nmapdef generated with amplitude input phase input\n"
        "param type unweighted u 1 v 0 scale no\n" +
        extent + "\ngenerate\nxend\n");
  });
}

double sample(double x, double y, double z) {
  const double step = 1.0;
  const int one = 1;
  double v = 0.0;
  tq_get_pdbgrid_map_density(&x, &y, &z, &step, &one, &one, &one, &v);
  return v;
}

using HostMap = EngineTest;

// Every atom of 1cbs (and periodic images of some), and an orthogonal box
// that starts outside the cell: the engine's values are gemmi's.
TEST_F(HostMap, SamplesAreGemmisNearestGridValues) {
  const gemmi_samples s = read_samples();
  ASSERT_GT(s.atoms.size(), 1200u);
  make_1cbs_map(s, "extent unit");
  double top = 0.0;
  for (const auto& a : s.atoms) top = std::max(top, std::fabs(a[3]));
  ASSERT_GT(top, 1.0);
  double worst = 0.0;
  for (const auto& a : s.atoms) worst = std::max(worst, std::fabs(sample(a[0], a[1], a[2]) - a[3]));
  EXPECT_LE(worst, 1e-5 * top) << "largest difference at the atoms";

  std::vector<double> box(s.box_values.size(), -99.0);
  ASSERT_EQ(box.size(), static_cast<size_t>(s.box_n[0]) * s.box_n[1] * s.box_n[2]);
  tq_get_pdbgrid_map_density(&s.box[0], &s.box[1], &s.box[2], &s.box[3], &s.box_n[0], &s.box_n[1],
                             &s.box_n[2], box.data());
  for (size_t i = 0; i < box.size(); ++i)
    EXPECT_NEAR(box[i], s.box_values[i], 1e-5 * top) << "box point " << i;
}

// A map over a box of the cell (bounds not at 0, some below 0) gives the same
// values as the whole-cell map wherever it covers the point, in any cell of
// the lattice; a point it does not cover is refused.
TEST_F(HostMap, BoundedMapIsReadThroughItsLowerBounds) {
  const gemmi_samples s = read_samples();
  make_1cbs_map(s, "extent unit");
  struct Point {
    double x, y, z;
  };
  // Inside the box below (orthogonal -6..20, 4..30, 30..60), and an image
  // of one of them a cell further along each axis.
  const std::vector<Point> inside = {{-5.5, 4.5, 30.5},
                                     {0.0, 10.0, 40.0},
                                     {19.5, 29.5, 59.5},
                                     {3.3, 17.2, 44.4},
                                     {3.3 + 45.65, 17.2 - 47.56, 44.4 + 77.61}};
  std::vector<double> whole;
  for (const auto& p : inside) whole.push_back(sample(p.x, p.y, p.z));

  captured([] {
    run_sections(
        "xmap\nmapdef generated with amplitude input phase input\n"
        "param type unweighted u 1 v 0 scale no\n"
        "extent box xmin -6 xmax 20 ymin 4 ymax 30 zmin 30 zmax 60\ngenerate\nxend\n");
  });
  const tqmap* m = tq_get_tqmap();
  ASSERT_LT(m->nxbound[0], 0);
  ASSERT_GT(m->nzbound[0], 0);
  for (size_t i = 0; i < inside.size(); ++i)
    EXPECT_EQ(sample(inside[i].x, inside[i].y, inside[i].z), whole[i]) << "point " << i;

  EXPECT_FATAL(sample(22.0, 10.0, 40.0),
               "tq_get_pdbgrid_map_density\\(\\):\nPoint \\(22, 10, 40\\) at grid point \\(31, "
               "13, 49\\) lies outside the map: x -8..28, y 5..40, z 37..74");
}

// The box corners on the FFT grid and the transformation the host gets.
TEST_F(HostMap, GridBoxAndTransformation) {
  // One grid point per angstrom, and fractions exact in binary.
  captured([] {
    run_sections(
        "xcry\nspgname P 1\ncell 32 64 128 90 90 90\nreso 2 50\nxend\n"
        "xgrid\nngri nx 32 ny 64 nz 128\nxend\n");
  });
  struct Case {
    double lo[3], hi[3];
    double glo[3], ghi[3];
  } cases[] = {
      // Within the cell: no shift; hi goes to the grid point above it, lo to
      // the one at or below it.
      {{2.5, 10.5, 0.5},
       {20.2, 49.3, 59.5},
       {2 / 32., 10 / 64., 0.0},
       {21 / 32., 50 / 64., 60 / 128.}},
      // hi one cell above along x: both corners move down by one cell.
      {{34.5, 10.5, 0.5},
       {52.2, 49.3, 59.5},
       {2 / 32., 10 / 64., 0.0},
       {21 / 32., 50 / 64., 60 / 128.}},
      // hi below the cell along x: both move up.
      {{-20.4, 0.2, 0.2}, {-10.3, 5.3, 5.3}, {11 / 32., 0.0, 0.0}, {22 / 32., 6 / 64., 6 / 128.}},
      // hi two cells above along z, lo below the origin along x.
      {{-3.3, 10.5, 256.5},
       {20.2, 49.3, 315.5},
       {-4 / 32., 10 / 64., 0.0},
       {21 / 32., 50 / 64., 60 / 128.}},
  };
  for (const auto& c : cases) {
    double glo[3], ghi[3];
    tq_get_pdbgrid_map_params(c.lo, c.hi, glo, ghi);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(glo[a], c.glo[a], 1e-12) << "lo axis " << a << " of x " << c.lo[0];
      EXPECT_NEAR(ghi[a], c.ghi[a], 1e-12) << "hi axis " << a << " of x " << c.hi[0];
    }
  }

  int sizes[3];
  double matrix[16], cell[6];
  tq_get_pdbgrid_map_transf(sizes, matrix, cell);
  EXPECT_EQ(std::vector<int>(sizes, sizes + 3), (std::vector<int>{32, 64, 128}));
  EXPECT_EQ(std::vector<double>(cell, cell + 6), (std::vector<double>{32, 64, 128, 90, 90, 90}));
  // Column by column: (1, 1, 1) fractional goes to (32, 64, 128).
  for (int r = 0; r < 3; ++r)
    EXPECT_NEAR(matrix[r] + matrix[r + 4] + matrix[r + 8] + matrix[r + 12], cell[r], 1e-9);
  EXPECT_NEAR(matrix[0], 32.0, 1e-9);
  EXPECT_NEAR(matrix[4 * 1 + 1], 64.0, 1e-9);
  EXPECT_NEAR(matrix[4 * 2 + 2], 128.0, 1e-9);
  EXPECT_EQ(matrix[15], 1.0);
}

// The excluded atoms: set through the model-to-system map, replaced whole by
// a second list, and every dependent result marked for recomputation.
TEST_F(HostMap, ExcludedAtomListMarksResults) {
  load_table(model_data("1cbs.table"));
  captured([] {
    run_sections(
        "xcry\nspgname P 21 21 21\ncell 45.65 47.56 77.61 90 90 90\nxend\n"
        "xmol\nhydrogen no\nxend\n");
  });
  const molsys* ms = tq_get_molsys();
  const int nmodel = ms->origmolsys->natom;
  ASSERT_GT(ms->natom, 1000);
  auto clear_flags = [] {
    tq_get_tqstructfact()->recompute_fixed = 0;
    tq_get_tqstructfact()->prefactor_stale = 0;
    tq_get_tqradcut()->update_flag = 0;
    tq_get_tqtargetfunc()->update_bulksolvent = 0;
    tq_get_tqscale()->update_overallscale = 0;
    tq_get_tqml()->update = 0;
  };
  auto flags_raised = [] {
    return tq_get_tqstructfact()->recompute_fixed == 1 &&
           tq_get_tqstructfact()->prefactor_stale == 1 && tq_get_tqradcut()->update_flag == 1 &&
           tq_get_tqtargetfunc()->update_bulksolvent == 1 &&
           tq_get_tqscale()->update_overallscale == 1 && tq_get_tqml()->update == 1;
  };
  auto excluded = [&] {
    std::vector<int> out;
    const int* e = tq_get_tqmap()->excluded_atoms;
    for (int i = 0; e && i < ms->natom; ++i)
      if (e[i]) out.push_back(i);
    return out;
  };
  const std::vector<std::vector<int>> lists = {{0, 5, nmodel - 1}, {7}, {}};
  for (const auto& list : lists) {
    clear_flags();
    tq_create_exclude_atom_list(static_cast<int>(list.size()), list.data());
    std::vector<int> want;
    for (int m : list) want.push_back(ms->imapper[m]);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(excluded(), want);
    EXPECT_TRUE(flags_raised());
  }
  clear_flags();
  tq_delete_exclude_atom_list();
  EXPECT_EQ(tq_get_tqmap()->excluded_atoms, nullptr);
  tq_delete_exclude_atom_list();
  EXPECT_EQ(tq_get_tqstructfact()->recompute_fixed, 0);
}

// Bad input to the host entries: each a clear stop through the error path.
TEST_F(HostMap, RefusedInput) {
  load_table(model_data("1cbs.table"));
  captured([] {
    run_sections(
        "xcry\nspgname P 21 21 21\ncell 45.65 47.56 77.61 90 90 90\nxend\n"
        "xmol\nhydrogen no\nxend\n");
  });
  const int nmodel = tq_get_molsys()->origmolsys->natom;
  const std::string n1 = std::to_string(nmodel - 1);
  struct Case {
    std::vector<int> atoms;
    std::string message;
  } cases[] = {
      {{3, -1}, "Atom number -1 \\(entry 1\\) is outside the model: atoms 0 to " + n1},
      {{nmodel}, "Atom number " + std::to_string(nmodel) + " \\(entry 0\\) is outside the model"},
  };
  for (const auto& c : cases)
    EXPECT_FATAL(tq_create_exclude_atom_list(static_cast<int>(c.atoms.size()), c.atoms.data()),
                 "tq_create_exclude_atom_list\\(\\):\n" + c.message);
  EXPECT_FATAL(tq_create_exclude_atom_list(-2, nullptr), "Negative number of excluded atoms: -2");
  // No map generated yet.
  EXPECT_FATAL(sample(1, 2, 3), "tq_get_pdbgrid_map_density\\(\\):\nIs the map generated\\?");
}

}  // namespace
