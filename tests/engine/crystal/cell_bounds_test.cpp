// Cells and grids that the XCRY and XGRI sections refuse: cells flatter than
// any crystal's (an angle's sine or the volume factor below its bound), and a
// grid given by its sizes before any cell exists.
#include <cmath>

#include "spg_test_util.hpp"

namespace {

void run_script(const std::string& text) {
  tq_run_section_job(std::string_view(text));
}

std::string xcry_with_cell(const std::string& cell) {
  return "XCRY\nSPGN P 1\nCELL " + cell + "\nXEND\n";
}

// The rhombohedral primitive cell of a hexagonal lattice with c/a = r: the
// flattest kind of cell real lattices give.
void rhombohedral(double r, double* edge, double* alpha) {
  *edge = std::sqrt(3.0 + r * r) / 3.0;
  *alpha = std::acos((2.0 * r * r - 3.0) / (2.0 * r * r + 6.0)) * 180.0 / M_PI;
}

TEST_F(CrystalTest, ShearedCellsAreRefusedWithTheirBound) {
  struct Case {
    const char* cell;
    const char* stop;  // regex of the stop
  };
  const Case cases[] = {
      // The mask scan of this one ran for minutes.
      {"30 40 50 90 0.0001 90", "Cell angle beta \\(0\\.0001 degrees, sine [0-9.e-]+\\) is too close "
                                "to 0 or 180 degrees: a cell angle's sine must be at least 0\\.01 "
                                "\\(0\\.57 to 179\\.43 degrees\\)"},
      {"30 40 50 0.5 90 90", "Cell angle alpha \\(0\\.5 degrees"},
      {"30 40 50 90 90 179.5", "Cell angle gamma \\(179\\.5 degrees"},
      // Each sine (0.026) is above its bound, but the three axes all but
      // lie on a line: the volume factor is 0.0006.
      {"30 30 30 1.5 1.5 1.5", "Cell angles 1\\.5 1\\.5 1\\.5 give a volume factor of "
                               "0\\.000[0-9e-]+ \\(the cell volume over a\\*b\\*c\\), below 0\\.001"},
  };
  for (const Case& c : cases)
    EXPECT_FATAL(run_script(xcry_with_cell(c.cell)), std::string("tq_check_tqcell_shear\\(\\):\n ") +
                                                         c.stop)
        << c.cell;
}

TEST_F(CrystalTest, CellsOfRealLatticesPassTheShearBounds) {
  // A monoclinic cell of 10 degrees, and the rhombohedral setting of a
  // hexagonal lattice with c/a = 80, far longer than any crystal's: sin(alpha)
  // 0.037 and a volume factor of 0.0012, above both bounds.
  double edge = 0.0, alpha = 0.0;
  rhombohedral(80.0, &edge, &alpha);
  const double a = 40.0 * edge;
  char rhomb[128];
  std::snprintf(rhomb, sizeof rhomb, "%.4f %.4f %.4f %.5f %.5f %.5f", a, a, a, alpha, alpha, alpha);
  for (const std::string& cell : {std::string("30 40 50 90 10 90"), std::string(rhomb)}) {
    SetUp();
    run_script(xcry_with_cell(cell));
    const tqcell* c = tq_get_tqcell();
    ASSERT_NE(c, nullptr);
    const double factor = c->volume / (c->cell[0] * c->cell[1] * c->cell[2]);
    EXPECT_GE(factor, kTqCellMinVolumeFactor) << cell;
    for (int i = 0; i < 3; ++i) EXPECT_GE(c->sinang[i], kTqCellMinSine) << cell;
    TearDown();
  }
  EXPECT_NEAR(alpha, 2.148, 1e-3);
}

TEST_F(CrystalTest, GridSizesBeforeAnyCellAreRefused) {
  // Refused as the spacing is: the spacing from sizes would be 0 for good,
  // and the first density would divide by it.
  EXPECT_FATAL(run_script("XGRI\nNGRID nx 64 ny 64 nz 64\nXEND\n"),
               "tq_set_tqgrid_sxyz_by_nxyz\\(\\)\nCan not define grid through ngrid\\.\n"
               "Since the cell has not been defined yet: 0\\.000000 0\\.000000 0\\.000000");
  EXPECT_FATAL(run_script("XGRI\nSPACING sx 0.7 sy 0.7 sz 0.7\nXEND\n"),
               "tq_set_tqgrid_nxyz_by_sxyz\\(\\)\nCan not define grid through spacing\\.\n"
               "Since the cell has not been defined yet");
  // After XCRY the same section sets the spacing from the cell.
  run_script(xcry_with_cell("32 48 64"));
  run_script("XGRI\nNGRID nx 64 ny 64 nz 64\nXEND\n");
  const tqgrid* g = tq_get_tqgrid();
  ASSERT_NE(g, nullptr);
  EXPECT_DOUBLE_EQ(g->sx, 0.5);
  EXPECT_DOUBLE_EQ(g->sy, 0.75);
  EXPECT_DOUBLE_EQ(g->sz, 1.0);
}

}  // namespace
