// The FFT grid under symmetry, for every setting of the database: axes that
// the operators carry into one another get one size, every size meets
// gemmi's grid factors, every operator maps grid points onto grid points, and
// on the grid chosen the copy of a point found in the asymmetric-unit box is
// a true symmetry image of it.
#include <cmath>
#include <string>
#include <vector>

#include "spg_test_util.hpp"

namespace {

struct grid_ref {
  std::string name;
  int factor[3];
  int cls[3];
};

// tests/data/spg_grid_reference.txt (tools/gen_spgbase.py, from gemmi).
std::vector<grid_ref> load_grid_reference() {
  std::vector<grid_ref> out;
  for (const std::string& line : reference_lines("spg_grid_reference.txt")) {
    auto f = split(line, '|');
    if (f.size() != 3) continue;
    grid_ref r;
    r.name = f[0];
    std::stringstream fs(f[1]), cs(f[2]);
    for (int a = 0; a < 3; ++a) fs >> r.factor[a];
    for (int a = 0; a < 3; ++a) cs >> r.cls[a];
    out.push_back(r);
  }
  return out;
}

// A fresh engine with the group by name, a cell and a high-resolution limit
// as XCRY leaves them, then an XGRI section (grid requests persist from
// section to section, so each case starts from a new engine).
void grid_for(const std::string& group, const double edge[3], double high, const char* xgri) {
  tq_renew_tolvek();
  tq_set_verbsys_debug(0);
  tq_set_spg_by_name("spgbase.dat", group.c_str());
  tq_set_tqcell_cell(static_cast<float>(edge[0]), static_cast<float>(edge[1]),
                     static_cast<float>(edge[2]), 90, 90, 90);
  tq_run_tqcell_checker();
  tq_set_tqresol_resol(static_cast<float>(high), 50.0f);
  tq_run_section_job(xgri);
}

// For every operator x' = R x + t: grid point i/n on every axis goes to a
// grid point when n_i R_ij / n_j and n_i t_i are integers.
std::string operators_keep_the_grid(const int n[3]) {
  const tqspg* spg = tq_get_tqspg();
  for (int k = 0; k < spg->n_symm_opers; ++k) {
    const double* m = spg->symm_oper_matrix[k];
    for (int i = 0; i < 3; ++i) {
      const double t = m[4 * i + 3] * n[i];
      if (std::fabs(t - std::round(t)) > 1e-9)
        return "operator " + std::to_string(k) + " translation on axis " + std::to_string(i);
      for (int j = 0; j < 3; ++j) {
        const long r = std::lround(m[4 * i + j]);
        if ((r * n[i]) % n[j] != 0)
          return "operator " + std::to_string(k) + " rotation element " + std::to_string(i) +
                 std::to_string(j);
      }
    }
  }
  return "";
}

}  // namespace

TEST_F(CrystalTest, EverySettingGetsAGridItsOperatorsKeep) {
  const auto ref = load_grid_reference();
  ASSERT_GE(ref.size(), 559u);
  // Unequal edges and unequal size requests on related axes: the class takes
  // the largest.
  const double edge[3] = {37.3, 41.9, 53.1};
  const char* scripts[] = {"xgrid\nxend\n", "xgrid\nngrid nx 50 ny 61 nz 47\nxend\n",
                           "xgrid\nfrac 0.33\ncoarse yes\nxend\n"};
  for (const grid_ref& r : ref) {
    for (const char* script : scripts) {
      SCOPED_TRACE(r.name + " with " + script);
      grid_for(r.name, edge, 2.3, script);
      const tqgrid* g = tq_get_tqgrid();
      const int n[3] = {g->nx, g->ny, g->nz};
      const int coarse[3] = {g->nx_coarse, g->ny_coarse, g->nz_coarse};
      int cls[3];
      tq_get_grid_axis_classes(cls);
      for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(cls[a], r.cls[a]) << "axis " << a;
        EXPECT_EQ(n[a], n[r.cls[a]]) << "axis " << a;
        EXPECT_EQ(coarse[a], coarse[r.cls[a]]) << "coarse axis " << a;
        EXPECT_EQ(n[a] % r.factor[a], 0) << "axis " << a << " size " << n[a];
        EXPECT_EQ(coarse[a] % r.factor[a], 0) << "coarse axis " << a << " size " << coarse[a];
      }
      EXPECT_EQ(operators_keep_the_grid(n), "");
      EXPECT_EQ(operators_keep_the_grid(coarse), "");
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(CrystalTest, RelatedAxesTakeTheLargerSize) {
  // Worked by hand: FRAC 0.33 (single precision) at d gives the requests
  // trunc(edge / (0.33 d)); each class then takes the first 2,3,5-smooth size
  // at or above its largest request that all its axes' denominators divide.
  struct Case {
    const char* group;
    double edge[3];
    double high;
    int n[3];
  } cases[] = {
      // x {2} (box 1/2), y {}, z {3}: 45 -> 48 on x and y (45 alone before).
      {"P 31 2 1", {30, 30, 40}, 2.0, {48, 48, 60}},
      // x {2, 4}, y {2}, z {2}: 90 -> 96 on x and y (90 on y before).
      {"I 4/m", {60, 60, 80}, 2.0, {96, 96, 128}},
      {"I 4/m", {33, 33, 45}, 2.0, {60, 60, 72}},
      // x, y {2, 4}, z {2}: 90 -> 96 on all three (90 on z before).
      {"F 2 3", {90, 90, 90}, 3.0, {96, 96, 96}},
      // Unrelated axes keep their own sizes.
      {"P 21 21 21", {45.65, 47.56, 77.61}, 1.8, {80, 80, 144}},
      // Rhombohedral axes: one class of three.
      {"R 3 :R", {40, 43, 41}, 2.0, {72, 72, 72}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    grid_for(c.group, c.edge, c.high, "xgrid\nfrac 0.330000\nxend\n");
    const tqgrid* g = tq_get_tqgrid();
    EXPECT_EQ(g->nx, c.n[0]);
    EXPECT_EQ(g->ny, c.n[1]);
    EXPECT_EQ(g->nz, c.n[2]);
  }
}

TEST_F(CrystalTest, AsuCopiesAreSymmetryImagesOnTheChosenGrid) {
  // Small cells keep the grids small; the edges differ so that related axes
  // ask for different sizes.
  const double edge[3] = {13.1, 14.3, 15.7};
  for (int number = 1; number <= 230; ++number) {
    SCOPED_TRACE("space group " + std::to_string(number));
    tq_set_spg_by_number("spgbase.dat", number);
    const std::string name = tq_get_tqspg()->full_spg_name;
    grid_for(name, edge, 2.0, "xgrid\nxend\n");
    const tqgrid* g = tq_get_tqgrid();
    const tqspg* spg = tq_get_tqspg();
    const tqasu* a = tq_get_tqasu();
    const int n[3] = {g->nx, g->ny, g->nz};
    const int nops = spg->n_symm_opers;
    // The operators on the grid as the asymmetric-unit code takes them.
    std::vector<int> rot(nops * 9), trans(nops * 3);
    for (int k = 0; k < nops; ++k)
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
          rot[k * 9 + i * 3 + j] = std::lround(spg->symm_oper_matrix[k][i * 4 + j]);
        trans[k * 3 + i] = std::lround(spg->symm_oper_matrix[k][i * 4 + 3] * n[i]);
      }
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          int o[3];
          tq_get_asubox_grid_point(nops, rot.data(), trans.data(), a->nxup, a->nyup, a->nzup, n[0],
                                   n[1], n[2], x, y, z, &o[0], &o[1], &o[2]);
          // Some operator takes the fractional point exactly onto the copy.
          const double p[3] = {static_cast<double>(x) / n[0], static_cast<double>(y) / n[1],
                               static_cast<double>(z) / n[2]};
          bool image = false;
          for (int k = 0; k < nops && !image; ++k) {
            const double* m = spg->symm_oper_matrix[k];
            image = true;
            for (int i = 0; i < 3 && image; ++i) {
              double q = m[4 * i] * p[0] + m[4 * i + 1] * p[1] + m[4 * i + 2] * p[2] + m[4 * i + 3];
              double d = (q - static_cast<double>(o[i]) / n[i]) * n[i];
              d -= n[i] * std::round(d / n[i]);
              image = std::fabs(d) < 1e-6;
            }
          }
          ASSERT_TRUE(image) << name << " grid " << n[0] << " " << n[1] << " " << n[2] << ": point "
                             << x << " " << y << " " << z << " copy " << o[0] << " " << o[1] << " "
                             << o[2];
        }
  }
}
