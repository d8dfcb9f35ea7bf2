// Unit and reciprocal cells against gemmi.UnitCell, the user
// orthogonalisation, and the cell checker's edge cases.
#include "spg_test_util.hpp"

namespace {

std::vector<double> numbers(const std::string& s) {
  std::vector<double> v;
  std::stringstream ss(s);
  double x;
  while (ss >> x) v.push_back(x);
  return v;
}

void set_cell(const double* c) {
  tq_set_tqcell_cell(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]),
                     static_cast<float>(c[3]), static_cast<float>(c[4]), static_cast<float>(c[5]));
}

// Cell edges pass through single precision: compare to 1e-6 relative.
void expect_close(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-6 * std::max(1.0, std::fabs(want))) << what;
}

TEST_F(CrystalTest, CellsAgreeWithGemmi) {
  auto lines = reference_lines("cell_reference.txt");
  ASSERT_EQ(lines.size(), 6u);
  const int hkl[7][3] = {{1, 0, 0},  {0, 1, 0},   {0, 0, 1}, {1, 2, 3},
                         {-2, 1, 4}, {3, -1, -2}, {5, 5, 0}};
  for (const std::string& line : lines) {
    auto f = split(line, '|');
    ASSERT_EQ(f.size(), 6u);
    auto cell = numbers(f[0]), orth = numbers(f[1]), frac = numbers(f[2]), vol = numbers(f[3]),
         rec = numbers(f[4]), d = numbers(f[5]);
    SCOPED_TRACE(f[0]);
    // Each cell starts from the default orthogonalisation.
    tq_delete_tqcell();
    tq_new_tqcell();
    set_cell(cell.data());
    tq_run_tqcell_checker();
    tqcell* c = tq_get_tqcell();
    tqrecicell* r = tq_get_tqrecicell();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        expect_close(c->frac2orth[i * 4 + j], orth[i * 3 + j], "frac2orth");
        expect_close(c->orth2frac[i * 4 + j], frac[i * 3 + j], "orth2frac");
        expect_close(c->user2std[i * 3 + j], i == j ? 1.0 : 0.0, "user2std");
      }
    expect_close(c->volume, vol[0], "volume");
    expect_close(c->volume_sq, vol[0] * vol[0], "volume squared");
    for (int i = 0; i < 6; ++i) expect_close(r->rcell[i], rec[i], "reciprocal cell");
    expect_close(r->rvolume, 1.0 / vol[0], "reciprocal volume");
    for (int n = 0; n < 7; ++n) {
      const double* k = r->dspacing_coef;
      double s2 = hkl[n][0] * hkl[n][0] * k[0] + hkl[n][1] * hkl[n][1] * k[1] +
                  hkl[n][2] * hkl[n][2] * k[2] + hkl[n][0] * hkl[n][1] * k[3] +
                  hkl[n][0] * hkl[n][2] * k[4] + hkl[n][1] * hkl[n][2] * k[5];
      expect_close(1.0 / std::sqrt(s2), d[n], "d spacing");
    }
    // The metric tensor gives the same lengths as the orthogonal frame.
    for (int i = 0; i < 3; ++i) expect_close(std::sqrt(c->gmetric[i * 4]), cell[i], "metric");
  }
}

TEST_F(CrystalTest, MonoclinicAndOrthorhombicMatrices) {
  tq_set_tqcell_cell(30, 40, 50, 90, 100, 90);
  tq_run_tqcell_checker();
  tqcell* c = tq_get_tqcell();
  double cosb = std::cos(100.0 * 3.14159265358979 / 180.0);
  EXPECT_DOUBLE_EQ(c->frac2orth[0], 30.0);
  EXPECT_NEAR(c->frac2orth[1], 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(c->frac2orth[2], 50.0 * cosb);
  EXPECT_DOUBLE_EQ(c->frac2orth[10], c->volume / (30.0 * 40.0));

  tq_delete_tqcell();
  tq_new_tqcell();
  tq_set_tqcell_cell(10, 20, 40, 90, 90, 90);
  tq_run_tqcell_checker();
  c = tq_get_tqcell();
  tqrecicell* r = tq_get_tqrecicell();
  const double edge[3] = {10, 20, 40};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(c->frac2orth[i * 5], edge[i], 1e-12);
    EXPECT_NEAR(c->orth2frac[i * 5], 1.0 / edge[i], 1e-15);
    EXPECT_NEAR(r->rcell[i], 1.0 / edge[i], 1e-15);
    EXPECT_NEAR(r->rcell[3 + i], 90.0, 1e-9);
  }
  EXPECT_NEAR(c->volume, 8000.0, 1e-9);
}

TEST_F(CrystalTest, UserOrthogonalisationIsHonoured) {
  // O = a rotation about z applied after the standard fractionalisation,
  // with a translation: F must undo it exactly, translation included.
  tq_set_tqcell_cell(30, 40, 50, 90, 100, 90);
  tq_run_tqcell_checker();
  tqcell* c = tq_get_tqcell();
  double o_std[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) o_std[i * 3 + j] = c->orth2frac[i * 4 + j];
  const double ang = 0.3;
  const double rot_t[9] = {
      std::cos(ang), std::sin(ang), 0, -std::sin(ang), std::cos(ang), 0, 0, 0, 1};
  double o_user[9];
  tq_mat3_multiply(o_user, o_std, rot_t);
  float rows[12];
  const double shift[3] = {0.125, -0.25, 0.5};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) rows[i * 4 + j] = static_cast<float>(o_user[i * 3 + j]);
    rows[i * 4 + 3] = static_cast<float>(shift[i]);
  }
  tq_delete_tqcell();
  tq_new_tqcell();
  tq_set_tqcell_cell(30, 40, 50, 90, 100, 90);
  tq_set_tqcell_orth2frac(rows);
  tq_run_tqcell_checker();
  c = tq_get_tqcell();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(c->orth2frac[i], static_cast<double>(rows[i]));
  const double p[3] = {3.5, -7.25, 11.0};
  double f[3], back[3];
  tq_cell_orth_to_frac(c, p[0], p[1], p[2], f);
  tq_cell_frac_to_orth(c, f[0], f[1], f[2], back);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], p[i], 1e-9);
  // The rotation part alone leaves the translation out.
  double d[3];
  tq_cell_orth_to_frac_rot(c, p[0], p[1], p[2], d);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(d[i], f[i] - shift[i], 1e-12);
  // user2std is the rotation (up to single precision of the input), and so
  // is the standard-frame rotation the real-space walk takes.
  double to_std[9];
  tq_cell_orth_to_std_rot(c, to_std);
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(c->user2std[i], rot_t[i], 1e-6);
    EXPECT_NEAR(to_std[i], rot_t[i], 1e-6);
  }
}

TEST_F(CrystalTest, StandardFrameOfGemmiCells) {
  // The standard frame's images of the unit fractional steps are the cell
  // edges: their lengths are a, b, c and their angles alpha, beta, gamma;
  // with the default orthogonalisation the frame is gemmi's orthogonal one.
  for (const std::string& line : reference_lines("cell_reference.txt")) {
    auto f = split(line, '|');
    ASSERT_EQ(f.size(), 6u);
    auto cell = numbers(f[0]), orth = numbers(f[1]);
    SCOPED_TRACE(f[0]);
    tq_delete_tqcell();
    tq_new_tqcell();
    set_cell(cell.data());
    tq_run_tqcell_checker();
    const tqcell* c = tq_get_tqcell();
    double e[3][3];
    tq_cell_std_frac_to_orth(c, 1, 0, 0, e[0]);
    tq_cell_std_frac_to_orth(c, 0, 1, 0, e[1]);
    tq_cell_std_frac_to_orth(c, 0, 0, 1, e[2]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) expect_close(e[j][i], orth[i * 3 + j], "standard frame");
    auto dot = [&](int i, int j) {
      return e[i][0] * e[j][0] + e[i][1] * e[j][1] + e[i][2] * e[j][2];
    };
    for (int i = 0; i < 3; ++i) expect_close(std::sqrt(dot(i, i)), cell[i], "edge length");
    const double kRad = 3.14159265358979323846 / 180.0;
    expect_close(dot(1, 2) / (cell[1] * cell[2]), std::cos(cell[3] * kRad), "cos alpha");
    expect_close(dot(0, 2) / (cell[0] * cell[2]), std::cos(cell[4] * kRad), "cos beta");
    expect_close(dot(0, 1) / (cell[0] * cell[1]), std::cos(cell[5] * kRad), "cos gamma");
    expect_close(tq_cell_std_cy(c) * cell[2], orth[5], "c along y");
    double to_std[9];
    tq_cell_orth_to_std_rot(c, to_std);
    for (int i = 0; i < 9; ++i) expect_close(to_std[i], i % 4 == 0 ? 1.0 : 0.0, "to standard");
    // A lattice step in y moves a point by b and nothing else.
    double p[3] = {1.5, -2.0, 3.25};
    const double q[3] = {p[0], p[1], p[2]};
    tq_shift_model_by_unit(p);
    double u[3], v[3];
    tq_cell_orth_to_frac(c, q[0], q[1], q[2], u);
    tq_cell_orth_to_frac(c, p[0], p[1], p[2], v);
    EXPECT_NEAR(v[0], u[0], 1e-12);
    EXPECT_NEAR(v[1], u[1] + 1.0, 1e-12);
    EXPECT_NEAR(v[2], u[2], 1e-12);
  }
}

// The metric follows the present cell: a later cell gets its own frame (the
// reflections read with it are cut by it); a matrix given by ORTH is kept
// for the cell it came with, and a later cell without one gets the standard
// frame.
TEST_F(CrystalTest, OrthogonalisationFollowsTheCell) {
  tq_set_tqcell_cell(10, 20, 30, 90, 90, 90);
  tq_run_tqcell_checker();
  tq_set_tqcell_cell(20, 20, 30, 90, 90, 90);
  tq_run_tqcell_checker();
  tqcell* c = tq_get_tqcell();
  EXPECT_NEAR(c->orth2frac[0], 0.05, 1e-15);
  EXPECT_NEAR(c->frac2orth[0], 20.0, 1e-12);
  EXPECT_NEAR(c->volume, 12000.0, 1e-9);

  // A frame with a along y, as ORTH may give it: kept on checking again.
  const float given[12] = {0, 0.05f, 0, 0, -0.05f, 0, 0, 0, 0, 0, 1.0f / 30, 0};
  tq_set_tqcell_orth2frac(given);
  tq_run_tqcell_checker();
  tq_run_tqcell_checker();
  EXPECT_NEAR(c->orth2frac[1], 0.05, 1e-7);
  EXPECT_NEAR(c->orth2frac[0], 0.0, 1e-15);
  // Another cell without ORTH: the standard frame of that cell.
  tq_set_tqcell_cell(25, 20, 30, 90, 90, 90);
  tq_run_tqcell_checker();
  EXPECT_NEAR(c->orth2frac[0], 0.04, 1e-15);
  EXPECT_NEAR(c->orth2frac[1], 0.0, 1e-15);
}

TEST_F(CrystalTest, CheckerEdgeCases) {
  tq_set_tqcell_cell(10, 20, 30, 0, 0, 0);
  std::string out = warned([] { tq_run_tqcell_checker(); });
  EXPECT_EQ(out, "Warning: alpha, beta and gamma angles will be assigned 90 degree.\n");
  EXPECT_EQ(tq_get_tqcell()->cell[3], 90.0);
  EXPECT_EQ(tq_get_tqcell()->cell[5], 90.0);

  struct Case {
    float cell[6];
    const char* message;
  } cases[] = {
      {{0, 20, 30, 90, 90, 90}, "tq_run_tqcell_checker\\(\\):\n Failed to set up cell. \n"},
      {{10, -2, 30, 90, 90, 90}, "Failed to set up cell"},
      {{10, 20, NAN, 90, 90, 90}, "Failed to set up cell"},
      // A single zero angle is kept (no warning) and closes no cell.
      {{10, 20, 30, 0, 90, 90},
       "\ntq_set_tqcell_volume\\(\\):\n Cell angles 0.000000 90.000000 90.000000 give no real cell "
       "volume"},
      {{10, 10, 10, 30, 30, 120}, "give no real cell volume"},
  };
  for (const Case& c : cases) {
    EXPECT_FATAL(
        {
          tq_set_tqcell_cell(c.cell[0], c.cell[1], c.cell[2], c.cell[3], c.cell[4], c.cell[5]);
          tq_run_tqcell_checker();
        },
        c.message);
  }
}

// An angle enters only through its cosine (and sine), so an angle outside
// (0, 180) that still closes a volume would pass as another, wrong cell, and
// an infinite edge gives an infinite volume: each is refused naming it.
TEST_F(CrystalTest, CheckerRefusesAnglesOutsideTheOpenRangeAndInfiniteEdges) {
  struct Case {
    float cell[6];
    const char* message;
  } cases[] = {
      {{50, 60, 70, 190, 90, 90},
       "\ntq_set_tqcell_volume\\(\\):\n Cell angle alpha \\(190.000000\\) does not lie between 0 "
       "and 180 degrees \n"},
      {{50, 60, 70, 90, -90, 90}, "Cell angle beta \\(-90.000000\\) does not lie between"},
      {{50, 60, 70, 90, 90, 270}, "Cell angle gamma \\(270.000000\\) does not lie between"},
      {{50, 60, 70, 90, 90, 1e9f}, "1000000000.000000"},
      {{50, 60, 70, 90, 90, INFINITY}, "give no real cell volume"},
      {{50, 60, 70, 60, 60, 170}, "give no real cell volume \\(1 - cos\\^2 alpha"},
      {{50, INFINITY, 70, 90, 90, 90},
       "\ntq_run_tqcell_checker\\(\\):\n Failed to set up cell. \n The cell edges 50 inf 70 must "
       "be finite and at least 1e-10 A \n"},
  };
  for (const Case& c : cases) {
    EXPECT_FATAL(
        {
          tq_set_tqcell_cell(c.cell[0], c.cell[1], c.cell[2], c.cell[3], c.cell[4], c.cell[5]);
          tq_run_tqcell_checker();
        },
        c.message);
  }
  // Angles just inside the range close a small but real cell and pass.
  tq_set_tqcell_cell(50, 60, 70, 179.0f, 90, 90.5f);
  tq_run_tqcell_checker();
  EXPECT_GT(tq_get_tqcell()->volume, 0.0);
}

TEST_F(CrystalTest, OutsideProgramCellAccess) {
  tq_set_tqcell_cell(30, 40, 50, 90, 100, 90);
  tq_run_tqcell_checker();
  double cell[6], rows[12];
  tq_get_cell_data(cell);
  EXPECT_EQ(cell[4], 100.0);
  tq_get_pdb_fraction_trans(rows);
  EXPECT_EQ(rows[0], tq_get_tqcell()->orth2frac[0]);
  EXPECT_EQ(rows[11], 0.0);
  double p[3] = {1.0, 2.0, 3.0};
  tq_shift_model_by_unit(p);
  tqcell* c = tq_get_tqcell();
  EXPECT_NEAR(p[0], 1.0 + c->frac2orth[1], 1e-12);
  EXPECT_NEAR(p[1], 2.0 + c->frac2orth[5], 1e-12);
  EXPECT_NEAR(p[2], 3.0 + c->frac2orth[9], 1e-12);
}

TEST_F(CrystalTest, MissingCellRecordMessages) {
  tq_delete_tqcell();
  struct Case {
    void (*call)();
    const char* message;
  } cases[] = {
      {[] { tq_set_tqcell_cell(1, 1, 1, 90, 90, 90); },
       "tq_set_tqcell_cell\\(\\):\ntqcell object has not been created yet \n"},
      {[] {
         float r[12] = {};
         tq_set_tqcell_orth2frac(r);
       },
       "tq_set_tqcell_orth2frac\\(\\):\ntqcell object has not been created yet \n"},
      {[] { tq_run_tqcell_checker(); },
       "tq_run_tqcell_checker\\(\\):\ntqcell object has not been created yet \n"},
      {[] { tq_set_tqcell_others(); },
       "tq_set_tqcell_others\\(\\):\n tqcell object has not been created yet \n"},
      {[] {
         double c[6];
         tq_get_cell_data(c);
       },
       "tq_get_cell_data\\(\\):\ntqcell object has not been created yet.\n"},
      {[] {
         double r[12];
         tq_get_pdb_fraction_trans(r);
       },
       "tq_get_pdb_fraction_trans\\(\\):\ntqcell object has not been created yet.\n"},
      {[] {
         double p[3] = {};
         tq_shift_model_by_unit(p);
       },
       "tq_shift_model_by_unit\\(\\):\ntqcell object has not been created yet.\n"},
  };
  for (const Case& c : cases) EXPECT_FATAL(c.call(), c.message);
}

TEST_F(CrystalTest, MissingReciprocalCellIsReported) {
  tq_set_tqcell_cell(10, 20, 30, 90, 90, 90);
  tq_delete_tqrecicell();
  EXPECT_FATAL(tq_run_tqcell_checker(), "tqrecicell object has not been created yet \n");
}

}  // namespace
