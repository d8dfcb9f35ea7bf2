// The asymmetric-unit box: integer limits, the cushioned box, the search for
// a grid point's copy inside the box for every space group, and the
// grid-marking diagnostics.
#include <unistd.h>

#include <cstring>

#include "spg_test_util.hpp"

namespace {

void set_grid(int nx, int ny, int nz) {
  tqgrid* g = tq_get_tqgrid();
  g->nx = nx;
  g->ny = ny;
  g->nz = nz;
}

// Integer operators of the current space group on the current grid, as the
// callers of tq_get_asubox_grid_point build them.
void grid_ops(std::vector<int>& rot, std::vector<int>& trans) {
  tqspg* spg = tq_get_tqspg();
  tqgrid* g = tq_get_tqgrid();
  const int n[3] = {g->nx, g->ny, g->nz};
  rot.assign(spg->n_symm_opers * 9, 0);
  trans.assign(spg->n_symm_opers * 3, 0);
  for (int k = 0; k < spg->n_symm_opers; ++k)
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j)
        rot[k * 9 + i * 3 + j] = std::lround(spg->symm_oper_matrix[k][i * 4 + j]);
      trans[k * 3 + i] = std::lround(spg->symm_oper_matrix[k][i * 4 + 3] * n[i]);
    }
}

TEST_F(CrystalTest, IntegerLimitsFollowTheGrid) {
  tqasu* a = tq_get_tqasu();
  set_grid(64, 48, 30);
  tq_run_tqasu_checker();
  // No database description: the whole cell.
  EXPECT_EQ(a->nxup, 64);
  EXPECT_EQ(a->nyup, 48);
  EXPECT_EQ(a->nzup, 30);
  tq_set_tqasu_limit(-0.25f, 0.5f + 1e-5f, 0, 0.25f - 1e-5f, 0, 1 - 1e-5f);
  EXPECT_EQ(a->asu_low_x, 0.0);
  tq_set_tqasu_intlimit();
  EXPECT_EQ(a->nxup, 33);  // inclusive 1/2 on 64
  EXPECT_EQ(a->nyup, 13);  // exclusive 1/4 on 48: 12 + 1
  EXPECT_EQ(a->nzup, 30);  // exclusive 1: the whole axis
  EXPECT_EQ(a->nxlow, 0);
  // A new grid recomputes the limits.
  set_grid(32, 48, 30);
  tq_run_tqasu_checker();
  EXPECT_EQ(a->nxup, 17);
  // New fractional limits are taken up by the next check; halves round to
  // even: 0.125 x 20 = 2.5 gives 2 + 1.
  tq_set_tqasu_limit(0, 0.125f, 0, 1, 0, 1);
  tq_run_tqasu_checker();
  EXPECT_EQ(a->nxup, 5);
  set_grid(20, 20, 20);
  tq_run_tqasu_checker();
  EXPECT_EQ(a->nxup, 3);
}

TEST_F(CrystalTest, BoxWithCushion) {
  tq_set_tqcell_cell(30, 40, 50, 90, 100, 90);
  tq_run_tqcell_checker();
  tq_set_spg_by_name("spgbase.dat", "P 21");
  double b[6];
  tq_calc_box_with_asu(0.0, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
  EXPECT_EQ(b[0], 0.0);
  EXPECT_NEAR(b[1], 0.5 + 1e-5, 1e-7);
  EXPECT_NEAR(b[3], 1 - 1e-5, 1e-7);
  tq_calc_box_with_asu(3.0, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
  // The cushion is measured between lattice planes: d100 = a sin(beta) here.
  double d100 = 30.0 * std::sin(100.0 * M_PI / 180.0);
  EXPECT_NEAR(b[0], -3.0 / d100, 1e-6);
  EXPECT_NEAR(b[1], 0.5 + 1e-5 + 3.0 / d100, 1e-6);
  EXPECT_NEAR(b[2], -3.0 / 40.0, 1e-9);
}

TEST_F(CrystalTest, EveryGridPointHasACopyInTheBoxForEveryGroup) {
  // 24 points a side suit every translation and box denominator.
  set_grid(24, 24, 24);
  for (int n = 1; n <= 230; ++n) {
    tq_set_spg_by_number("spgbase.dat", n);
    tqasu* a = tq_get_tqasu();
    tq_run_tqasu_checker();
    std::vector<int> rot, trans;
    grid_ops(rot, trans);
    int nops = tq_get_tqspg()->n_symm_opers;
    for (int z = 0; z < 24; ++z)
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) {
          int o[3];
          tq_get_asubox_grid_point(nops, rot.data(), trans.data(), a->nxup, a->nyup, a->nzup, 24,
                                   24, 24, x, y, z, &o[0], &o[1], &o[2]);
          ASSERT_TRUE(o[0] < a->nxup && o[1] < a->nyup && o[2] < a->nzup) << n;
          if (x < a->nxup && y < a->nyup && z < a->nzup) {
            // Inside the box: the point itself.
            ASSERT_EQ(o[0], x);
            ASSERT_EQ(o[2], z);
          }
        }
  }
}

TEST_F(CrystalTest, CopySearchWrapsFarFromTheOrigin) {
  set_grid(20, 20, 20);
  tq_set_spg_by_name("spgbase.dat", "P 21 21 21");
  tqasu* a = tq_get_tqasu();
  tq_run_tqasu_checker();
  std::vector<int> rot, trans;
  grid_ops(rot, trans);
  for (int shift : {-20 * 1000, -20 * 11, 20 * 50}) {
    int o[3];
    tq_get_asubox_grid_point(4, rot.data(), trans.data(), a->nxup, a->nyup, a->nzup, 20, 20, 20,
                             15 + shift, 3 + shift, 7 + shift, &o[0], &o[1], &o[2]);
    int ref[3];
    tq_get_asubox_grid_point(4, rot.data(), trans.data(), a->nxup, a->nyup, a->nzup, 20, 20, 20, 15,
                             3, 7, &ref[0], &ref[1], &ref[2]);
    EXPECT_EQ(o[0], ref[0]) << shift;
    EXPECT_EQ(o[1], ref[1]) << shift;
    EXPECT_EQ(o[2], ref[2]) << shift;
  }
  // A box no copy can reach is fatal.
  EXPECT_FATAL(
      {
        int o[3];
        tq_get_asubox_grid_point(4, rot.data(), trans.data(), 1, 1, 1, 20, 20, 20, 15, 3, 7, &o[0],
                                 &o[1], &o[2]);
      },
      "\n tq_get_asubox_grid_point\\(\\): \nCan not find symmetry grid point inside the ASU box "
      "for \\(15 3 7\\)");
}

TEST_F(CrystalTest, GridMarkingDiagnostics) {
  // The diagnostics pick the image with the smallest z, then y, then x: a
  // box 0 <= z <= 1/4 over the whole x-y plane holds those of P 21 21 21.
  set_grid(8, 8, 8);
  tq_set_spg_by_name("spgbase.dat", "P 21 21 21");
  tq_set_tqasu_limit(0, 1 - 1e-5f, 0, 1 - 1e-5f, 0, 0.25f + 1e-5f);
  std::string out = captured([] { tq_check_asu_consistent(); });
  EXPECT_NE(out.find("number of ASU grid points: 128, number of grid points in cell: 512 \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("number of special points: 0 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("1/numbr-of-symmetry-operations = 0.250000 \n"), std::string::npos) << out;

  // A box that misses some representatives (the database box of this group
  // is cut along x, not z) stops instead of writing past the mark array.
  tqasu* a = tq_get_tqasu();
  EXPECT_FATAL(
      tq_sortout_ASU_grid_points(0, 2, 0, 2, 0, 2, a->asu_grid_mark),
      "tq_sortout_ASU_grid_points\\(\\):\nASU boundary \\(2 2 2\\) is not defined properly. \n");
  EXPECT_FATAL(tq_sortout_ASU_grid_points(0, 9, 0, 9, 0, 9, a->asu_grid_mark),
               "lie outside the grid");
}

TEST_F(CrystalTest, SpecialPointsAndCleaning) {
  // P -1 on 4 points a side: the eight points with coordinates 0 or 2 sit
  // on inversion centres.
  set_grid(4, 4, 4);
  tq_set_spg_by_name("spgbase.dat", "P -1");
  char*** mark = tq_new_3d_char_array(4, 4, 4, "t_mark");
  tq_mark_asu_grid_points_in_range(0, 4, 0, 4, 0, 4, mark);
  tqasu* a = tq_get_tqasu();
  EXPECT_EQ(a->n_special_points, 8);
  for (int i = 0; i < a->n_special_points; ++i) EXPECT_EQ(a->special_points[i][3], 2);
  int marked = 0;
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) marked += mark[z][y][x];
  EXPECT_EQ(marked, 8 + (64 - 8) / 2);
  tq_free_3d_char_array(mark);

  // Cleaning a map of ones leaves cell points / operators in total.
  for (const char* group : {"P -1", "P 21 21 21", "I 41/a m d", "F d -3 m"}) {
    SCOPED_TRACE(group);
    tq_set_spg_by_name("spgbase.dat", group);
    set_grid(8, 8, 8);
    double*** map = tq_new_3d_double_array(8, 8, 8, "t_map");
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 8; ++k) map[i][j][k] = 1.0;
    tq_clean_non_ASU_gridpoints(0, 8, 0, 8, 0, 8, map);
    double sum = 0;
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 8; ++k) sum += map[i][j][k];
    EXPECT_NEAR(sum, 512.0 / tq_get_tqspg()->n_symm_opers, 1e-9);
    tq_free_3d_double_array(map);
  }
}

TEST_F(CrystalTest, ClassificationReportIsAppended) {
  char dir[] = "/tmp/crystal_asu_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  set_grid(8, 8, 8);
  tq_set_spg_by_name("spgbase.dat", "P 21 21 21");
  tq_build_ASU();
  std::ifstream in("spg.data");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("space group number: 19 \n"), std::string::npos);
  EXPECT_NE(text.str().find("ratio(ASU/cell grid points): 0.250000000 \n"), std::string::npos)
      << text.str();
  std::remove("spg.data");
  ASSERT_EQ(chdir(old), 0);
  rmdir(dir);
}

TEST_F(CrystalTest, MissingAsuRecordMessages) {
  tq_delete_tqasu();
  struct Case {
    void (*call)();
    const char* message;
  } cases[] = {
      {[] { tq_set_asu_check_flag_on(); },
       "tq_set_asu_check_flag_on\\(\\):\ntqasu object has not been created yet \n"},
      {[] { tq_set_tqasu_limit(0, 1, 0, 1, 0, 1); },
       "tq_set_tqasu_limit\\(\\):\ntqasu object has not been created yet \n"},
      {[] {
         double b[6];
         tq_calc_box_with_asu(0, b, b + 1, b + 2, b + 3, b + 4, b + 5);
       },
       "tq_calc_box_with_asu\\(\\):\ntqasu object has not been created yet \n"},
      {[] { tq_run_tqasu_checker(); },
       "tq_run_tqasu_checker\\(\\):\ntqasu object has not been created yet \n"},
  };
  for (const Case& c : cases) EXPECT_FATAL(c.call(), c.message);
  tq_new_tqasu();
  tq_set_asu_check_flag_on();
  EXPECT_EQ(tq_get_tqasu()->asu_check_flag, 1);
  tq_set_asu_check_flag_off();
  EXPECT_EQ(tq_get_tqasu()->asu_check_flag, 0);
  tq_delete_tqcell();
  EXPECT_FATAL(({
                 double b[6];
                 tq_calc_box_with_asu(0, b, b + 1, b + 2, b + 3, b + 4, b + 5);
               }),
               "tq_calc_box_with_asu\\(\\):\ntqcell object has not been created yet \n");
}

}  // namespace
