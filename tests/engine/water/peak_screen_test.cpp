// Peak search, the symmetry and clash screens and the omit regions against
// independent references (numpy peaks, gemmi neighbour search) and the
// tables of box splits and atom selection.
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"
#include "water/water.hpp"
#include "water_test_util.hpp"

namespace {

std::string water_data(const std::string& name) {
  return std::string(TEST_DATA_DIR) + "/water/" + name;
}

using PeakScreens = EngineTest;

// One reference peak: its grid indices, its refined position in A and its refined height. The
// members stand in the order in which the data file lists them.
struct ref_peak {
  int i, j, k;
  double x, y, z, h;
};

TEST(PeakScan, EqualsNumpyStrictMaximaWithParabolicRefinement) {
  std::ifstream in(water_data("peak_map.txt"));
  ASSERT_TRUE(in) << "peak_map.txt";
  std::string line, key;
  double cell[3] = {0, 0, 0}, thr_rms = 0;
  int n[3] = {0, 0, 0};
  std::vector<double> values;
  std::vector<ref_peak> ref;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    w >> key;
    if (key == "cell") w >> cell[0] >> cell[1] >> cell[2];
    if (key == "grid") w >> n[0] >> n[1] >> n[2];
    if (key == "threshold_rms") w >> thr_rms;
    // The grid line must come before this one, since n sizes the vector. The numbers are read from
    // the file stream itself, not from the line, and the empty rest of the last row is then
    // skipped by the check at the top of the loop.
    if (key == "values") {
      values.resize(static_cast<std::size_t>(n[0]) * n[1] * n[2]);
      for (double& v : values) in >> v;
    }
    if (key == "peaks") {
      int np = 0;
      w >> np;
      ref.resize(np);
      for (ref_peak& p : ref) in >> p.i >> p.j >> p.k >> p.x >> p.y >> p.z >> p.h;
    }
  }
  // Keeps an unread or nearly empty reference from passing as a match of two short lists.
  ASSERT_GT(ref.size(), 10u);
  // This test has no fixture, so it starts the engine itself and shuts it down at the end.
  tq_renew_tolvek();
  // Dimensions go in as z, y, x and the map is indexed [k][j][i], so the file's values, copied as
  // one block, must have x running fastest.
  double*** map = tq_new_3d_double_array(n[2], n[1], n[0], "test_map");
  std::memcpy(map[0][0], values.data(), sizeof(double) * values.size());
  double ss = 0;
  for (double v : values) ss += v * v;
  // The threshold is a multiple of the root mean square about zero; the mean is not subtracted.
  const double thr = thr_rms * std::sqrt(ss / values.size());
  const int lo[3] = {0, 0, 0};
  const int hi[3] = {n[0] - 1, n[1] - 1, n[2] - 1};
  std::vector<tq_grid_peak> got;
  tq_scan_map_peaks(map, lo, hi, n, thr, false, [&](const tq_grid_peak& p) { got.push_back(p); });
  ASSERT_EQ(got.size(), ref.size());
  // Peaks are matched by their place in the list, so the scan must report them in the file's order
  // as well as find the same ones.
  for (std::size_t q = 0; q < ref.size(); ++q) {
    EXPECT_EQ(got[q].index[0], ref[q].i);
    EXPECT_EQ(got[q].index[1], ref[q].j);
    EXPECT_EQ(got[q].index[2], ref[q].k);
    // Multiplying a fraction by the cell edge gives A only because the test cell is described by
    // three lengths, with its axes taken as orthogonal.
    EXPECT_NEAR(got[q].frac[0] * cell[0], ref[q].x, 0.01);
    EXPECT_NEAR(got[q].frac[1] * cell[1], ref[q].y, 0.01);
    EXPECT_NEAR(got[q].frac[2] * cell[2], ref[q].z, 0.01);
    EXPECT_NEAR(got[q].height, ref[q].h, 1e-6 * std::fabs(ref[q].h));
    // A parabola through a strict maximum and its two lower neighbours cannot peak below the
    // middle point, so refinement may only raise the height.
    EXPECT_GE(got[q].height, map[got[q].index[2]][got[q].index[1]][got[q].index[0]]);
  }
  tq_free_3d_double_array(map);
  tq_shutdown_tolvek();
}

TEST(PeakScan, PlateausFacesAndNegativeMagnitudes) {
  tq_renew_tolvek();
  const int n[3] = {8, 8, 8};
  const int lo[3] = {0, 0, 0};
  const int hi[3] = {7, 7, 7};
  double*** map = tq_new_3d_double_array(8, 8, 8, "test_map");
  // Only the returned number of peaks matters here, so the callback drops each peak. The map is
  // captured by reference, and every call sees the edits made just before it.
  auto count = [&](double thr, bool neg) {
    return tq_scan_map_peaks(map, lo, hi, n, thr, neg, [](const tq_grid_peak&) {});
  };
  std::memset(map[0][0], 0, sizeof(double) * 512);
  EXPECT_EQ(count(1e-10, false), 0);  // flat map: no strict maximum
  map[4][4][4] = map[4][4][5] = 2.0;  // two equal neighbours: neither
  EXPECT_EQ(count(0.1, false), 0);
  map[4][4][5] = 0.0;
  map[0][3][3] = 5.0;  // on the outer layer: never a peak
  // The one peak counted is the 2.0 at [4][4][4], strict again now that its equal neighbour is
  // gone; the 5.0 on the z = 0 layer adds nothing.
  EXPECT_EQ(count(0.1, false), 1);
  map[4][4][3] = -3.0;  // deeper neighbour by magnitude
  EXPECT_EQ(count(0.1, false), 1);
  // With the last argument true, neighbours compare by magnitude: 3 beats the 2.0 beside it, and
  // the -3.0 is not counted as a peak either.
  EXPECT_EQ(count(0.1, true), 0);
  tq_free_3d_double_array(map);
  tq_shutdown_tolvek();
}

TEST_F(PeakScreens, ClashScreenEqualsGemmiNeighbourSearchOn1cbs) {
  model_table t;
  std::string error;
  ASSERT_TRUE(read_model_table(std::string(TEST_DATA_DIR) + "/model/1cbs.table", t, error))
      << error;
  std::vector<double> ax, ay, az;
  std::vector<int> an;
  // The pieces are joined into one flat atom list, because the screen takes its atoms as plain
  // arrays; the engine itself is given only the crystal.
  for (const auto& p : t.pieces)
    for (int i = 0; i < p.natom(); ++i) {
      ax.push_back(p.x[i]);
      ay.push_back(p.y[i]);
      az.push_back(p.z[i]);
      an.push_back(p.atomic_number[i]);
    }
  run_sections("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nXEND\n");
  tqspg* spg = tq_get_tqspg();
  tqcell* cell = tq_get_tqcell();
  std::ifstream in(water_data("clash_1cbs.txt"));
  std::vector<double> x, y, z;
  std::vector<int> want;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    double a, b, c;
    int f;
    w >> a >> b >> c >> f;
    x.push_back(a);
    y.push_back(b);
    z.push_back(c);
    want.push_back(f);
  }
  // The arrays and loops below are fixed at 500, so any other length has to stop the test here.
  ASSERT_EQ(x.size(), 500u);
  // The caller sets the flags to 1 and the screen clears those of clashing points, so a point that
  // nothing touches survives.
  std::vector<int> flag(500, 1);
  tq_clash_screen(500, x.data(), y.data(), z.data(), flag.data(), static_cast<int>(ax.size()),
                  ax.data(), ay.data(), az.data(), an.data(), nullptr, spg->n_symm_opers,
                  spg->symm_oper_matrix, cell->orth2frac, cell->frac2orth, 2.6, 2.2);
  int mismatches = 0, clashes = 0;
  for (int i = 0; i < 500; ++i) {
    // flag 1 survives; gemmi's 1 marks a clash
    mismatches += (flag[i] == 0) != (want[i] == 1) ? 1 : 0;
    clashes += want[i];
  }
  EXPECT_EQ(mismatches, 0);
  // A reference almost without clashes would let a screen that clears nothing pass, so a fair
  // number is required.
  EXPECT_GT(clashes, 50);
}

// One carbon and one oxygen in a P1 cell of 16 A; every coordinate and
// cut-off is a binary fraction, so the limits are met exactly.
TEST_F(PeakScreens, ClashLimitsAreInclusiveAndSeeNeighbouringCells) {
  run_sections("XCRY\nSPGN P 1\nCELL 16 16 16 90 90 90\nXEND\n");
  tqspg* spg = tq_get_tqspg();
  tqcell* cell = tq_get_tqcell();
  const double ax[] = {5.0, 13.0}, ay[] = {5.0, 5.0}, az[] = {5.0, 5.0};
  const int an[] = {6, 8};
  struct row {
    const char* what;
    double x, y, z;
    int survives;
  };
  // The limit depends on the element: 2.625 for carbon and 2.25 for oxygen, so 2.375 from the
  // oxygen survives though it would clash with a carbon. In the last two rows z = 19 is 3 after
  // one cell of 16, and y = -9 is 7, each 2.0 from an atom at 5.
  const row rows[] = {
      {"2.5 from carbon", 7.5, 5.0, 5.0, 0},
      {"2.625 from carbon (the limit, included)", 5.0, 7.625, 5.0, 0},
      {"2.75 from carbon", 5.0, 5.0, 7.75, 1},
      {"2.25 from oxygen (the limit, included)", 13.0, 7.25, 5.0, 0},
      {"2.375 from oxygen", 13.0, 5.0, 7.375, 1},
      {"2.0 from the carbon of the next cell", 5.0, 5.0, 19.0, 0},
      {"2.0 from the oxygen of the cell below", 13.0, -9.0, 5.0, 0},
  };
  for (const row& r : rows) {
    int flag = 1;
    tq_clash_screen(1, &r.x, &r.y, &r.z, &flag, 2, ax, ay, az, an, nullptr, spg->n_symm_opers,
                    spg->symm_oper_matrix, cell->orth2frac, cell->frac2orth, 2.625, 2.25);
    EXPECT_EQ(flag, r.survives) << r.what;
  }
}

// Two new waters closer than h_min: the one visited first (the higher peak)
// stays, the other goes, also through a lattice translation or a symmetry
// operator.
struct water_pair {
  const char* what;
  double a[3], b[3];  // a is the higher peak, b the lower
  double h_min;
  int a_kept, b_kept;
};

void check_pairs(const char* crystal, std::initializer_list<water_pair> rows) {
  run_sections(crystal);
  const tqspg* spg = tq_get_tqspg();
  const tqcell* cell = tq_get_tqcell();
  for (const water_pair& r : rows) {
    SCOPED_TRACE(r.what);
    // b is listed first: the visiting order, not the list order, ranks them.
    const double x[] = {r.b[0], r.a[0]}, y[] = {r.b[1], r.a[1]}, z[] = {r.b[2], r.a[2]};
    const int order[] = {1, 0};
    int flag[] = {1, 1};
    tq_water_pair_screen(2, x, y, z, order, flag, spg->n_symm_opers, spg->symm_oper_matrix,
                         cell->orth2frac, cell->frac2orth, r.h_min);
    // Index 1 holds a and index 0 holds b, following the swapped listing above.
    EXPECT_EQ(flag[1], r.a_kept);
    EXPECT_EQ(flag[0], r.b_kept);
  }
}

TEST_F(PeakScreens, NewWatersWithinHminKeepTheHigherPeak) {
  // Separations are reduced by whole cells, however many: 15 becomes -1, which is 2.0 from 1, and
  // 39 becomes 7 after two cells of 16, which is 2.0 from 5.
  check_pairs("XCRY\nSPGN P 1\nCELL 16 16 16 90 90 90\nXEND\n",
              {{"2.0 apart", {5, 5, 5}, {7, 5, 5}, 2.2, 1, 0},
               {"2.25 apart (the limit, included)", {5, 5, 5}, {5, 7.25, 5}, 2.25, 1, 0},
               {"2.5 apart", {5, 5, 5}, {5, 5, 7.5}, 2.2, 1, 1},
               {"2.0 apart across a cell face", {15, 5, 5}, {1, 5, 5}, 2.2, 1, 0},
               {"2.0 apart two cells away", {5, 5, 5}, {5, 5, 39}, 2.2, 1, 0}});
}

TEST_F(PeakScreens, NewWatersWithinHminOfAScrewCopyKeepTheHigherPeak) {
  // (x, y, z) -> (1/2 - x, -y, 1/2 + z) takes (5, 5, 5) to (5, -5, 15),
  // which is (5, 15, 15) one cell up.
  check_pairs("XCRY\nSPGN P 21 21 21\nCELL 20 20 20 90 90 90\nXEND\n",
              {{"2.0 from a screw copy", {5, 5, 5}, {5, 15, 17}, 2.2, 1, 0},
               {"2.5 from a screw copy", {5, 5, 5}, {5, 15, 17.5}, 2.2, 1, 1}});
}

TEST_F(PeakScreens, NewWaterScreenSkipsRejectedPeaksAndOwnCopies) {
  run_sections("XCRY\nSPGN P 1 2 1\nCELL 16 16 16 90 90 90\nXEND\n");
  const tqspg* spg = tq_get_tqspg();
  const tqcell* cell = tq_get_tqcell();
  // Peak 0 lies on the twofold axis (its copy is itself); peak 1, already
  // rejected, sits 2.0 from peak 2 and must not take it out; peak 3 is 1.5
  // from peak 2's twofold copy (-x, y, -z): (-8, 10, -6), that is (8, 10, 10).
  const double x[] = {0, 6, 8, 8}, y[] = {5, 10, 10, 10}, z[] = {0, 6, 6, 11.5};
  const int order[] = {0, 1, 2, 3};
  int flag[] = {1, 0, 1, 1};
  tq_water_pair_screen(4, x, y, z, order, flag, spg->n_symm_opers, spg->symm_oper_matrix,
                       cell->orth2frac, cell->frac2orth, 2.2);
  EXPECT_EQ(flag[0], 1);
  EXPECT_EQ(flag[1], 0);
  EXPECT_EQ(flag[2], 1);
  // Peaks 2 and 3 are 5.5 apart as listed, so this rejection can come only through the twofold
  // copy.
  EXPECT_EQ(flag[3], 0);
}

TEST(CompositeBoxes, DivisionCountsAndWidths) {
  // The counts fit the whole number just above the cube root of 100 / p, even where the root is
  // itself whole: 12.5 has root 2 and gives 3, and 1 has root 4.64 and gives 5. Zero is a case of
  // its own and gives 1.
  const struct {
    double p;
    int k;
  } counts[] = {{100, 2}, {50, 2}, {20, 2}, {12.5, 3}, {5, 3}, {1, 5}, {0, 1}};
  for (const auto& c : counts) EXPECT_EQ(tq_comp_division_count(c.p), c.k) << c.p;
  // The width is (hi - lo) / k rounded up, so that k boxes reach across the range: 19 / 3 is 6.33
  // and gives 7.
  const struct {
    int lo, hi, k, d;
  } widths[] = {{6, 24, 2, 9}, {0, 18, 3, 6}, {0, 19, 3, 7}, {-3, 2, 1, 5}};
  for (const auto& w : widths) EXPECT_EQ(tq_comp_box_width(w.lo, w.hi, w.k), w.d);
}

// Atoms given by orthogonal position and atomic number, all non-water.
void atoms(const std::vector<std::array<double, 4>>& a) {
  const int n = static_cast<int>(a.size());
  // B, occupancy and radius are the same for every atom, so the results of the tests can differ
  // only by position and element.
  std::vector<double> x(n), y(n), z(n), b(n, 20.0), occ(n, 1.0), vdw(n, 1.7);
  std::vector<int> q(n, 0), an(n), w(n, 0), ion(n, 0);
  for (int i = 0; i < n; ++i) {
    x[i] = a[i][0];
    y[i] = a[i][1];
    z[i] = a[i][2];
    an[i] = static_cast<int>(a[i][3]);
  }
  tq_add_xmodel_piece(n, x.data(), y.data(), z.data(), b.data(), occ.data(), q.data(), an.data(),
                      w.data(), ion.data(), vdw.data(), nullptr, nullptr);
  run_sections("XMOL\nXEND\n");
}

// Writes the engine's grid directly. The cell must have been set by an XCRY section first, since
// the spacings are cell edge over point count: 100 A over 200 points gives 0.5 A.
void set_grid(int nx, int ny, int nz) {
  tqgrid* g = tq_get_tqgrid();
  const tqcell* c = tq_get_tqcell();
  g->nx = nx;
  g->ny = ny;
  g->nz = nz;
  g->sx = c->cell[0] / nx;
  g->sy = c->cell[1] / ny;
  g->sz = c->cell[2] / nz;
}

TEST_F(PeakScreens, SymmetryCopiesAcrossAFaceAreOneSite) {
  run_sections("XCRY\nSPGN P 1\nCELL 100 100 100 90 90 90\nXEND\n");
  atoms({{60.0, 50.0, 50.0, 6}});
  set_grid(200, 200, 200);  // d = 2 x 0.5 A
  struct row {
    const char* what;
    double x1, x2;
    int f1, f2;
  };
  // Sites closer than the 1 A limit count as one, and the one nearer the atom at x = 60 stays. In
  // the first row 99.9 is 39.9 from the atom, while 0.1, seen as 100.1, is 40.1 away and goes.
  const row rows[] = {
      {"0.999 and 0.001 across the face: the one farther from the atom goes", 99.9, 0.1, 1, 0},
      {"0.3 A apart: the farther one goes", 40.0, 40.3, 0, 1},
      {"equal distance: the later one goes", 59.8, 60.2, 1, 0},
      {"2 A apart: both stay", 30.0, 32.0, 1, 1},
  };
  for (const row& r : rows) {
    const double x[] = {r.x1, r.x2}, y[] = {50.0, 50.0}, z[] = {50.0, 50.0};
    int flag[] = {1, 1};
    tq_remove_symm_peaks(2, x, y, z, flag);
    EXPECT_EQ(flag[0], r.f1) << r.what;
    EXPECT_EQ(flag[1], r.f2) << r.what;
  }
}

TEST_F(PeakScreens, TwofoldCopyNearerTheModelSurvives) {
  run_sections("XCRY\nSPGN P 1 2 1\nCELL 40 40 40 90 90 90\nXEND\n");
  atoms({{10.0, 10.0, 12.0, 6}});
  set_grid(80, 80, 80);
  // (x, y, z) and (-x, y, -z): the second copy lies by the atom.
  const double x[] = {-10.3, 10.3}, y[] = {10.0, 10.0}, z[] = {-15.0, 15.0};
  int flag[] = {1, 1};
  tq_remove_symm_peaks(2, x, y, z, flag);
  EXPECT_EQ(flag[0], 0);
  EXPECT_EQ(flag[1], 1);
}

TEST_F(PeakScreens, ExcludedAtomsFollowHalfOpenBoxesUnderSymmetry) {
  run_sections("XCRY\nSPGN P 1 21 1\nCELL 100 100 100 90 90 90\nXEND\n");
  // x fractions 0.99, 0.102, 0.195 and 0.70 (whose 21 copy lies at 0.30, 0.52, 0.30)
  atoms(
      {{99.0, 50.0, 50.0, 6}, {10.2, 50.0, 50.0, 6}, {19.5, 50.0, 50.0, 6}, {70.0, 2.0, 70.0, 6}});
  set_grid(100, 100, 100);
  struct row {
    const char* what;
    int lim[6];
    int want[4];
  };
  // The limits are inclusive grid indices, but an atom may lie between points, so index hi covers
  // up to (hi + 1) / n: 19.5 belongs to 10..19. For the same reason 20..29 leaves out the last
  // atom, whose copy at 0.30 sits on the open end.
  const row rows[] = {
      {"x -3..2 holds 0.99 (moved to -0.01)", {-3, 2, 0, 99, 0, 99}, {1, 0, 0, 0}},
      {"x 10..19 holds 0.102 and 0.195 ([lo/n, (hi+1)/n))", {10, 19, 0, 99, 0, 99}, {0, 1, 1, 0}},
      {"x 20..29 holds neither", {20, 29, 0, 99, 0, 99}, {0, 0, 0, 0}},
      {"only the 21 copy (0.30, 0.52, 0.30) is inside", {25, 35, 50, 55, 25, 35}, {0, 0, 0, 1}},
  };
  for (const row& r : rows) {
    std::vector<int> flags(4, 0);
    set_excluded_atoms_from_vol(flags.data(), r.lim[0], r.lim[1], r.lim[2], r.lim[3], r.lim[4],
                                r.lim[5]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(flags[i], r.want[i]) << r.what << " atom " << i;
  }
  // Neighbouring boxes share no atom and leave none out.
  for (int i = 0; i < 4; ++i) {
    int sum = 0;
    for (int lo = 0; lo < 100; lo += 10) {
      std::vector<int> flags(4, 0);
      set_excluded_atoms_from_vol(flags.data(), lo, lo + 9, 0, 99, 0, 99);
      sum += flags[i];
    }
    // The sum may exceed 1, since an atom is flagged wherever one of its symmetry copies falls:
    // the last one has x fractions 0.70 and 0.30, in two different boxes.
    EXPECT_GE(sum, 1) << "atom " << i;
  }
}

TEST_F(PeakScreens, CompositeBoxesAndOmitVolumes) {
  run_sections("XCRY\nSPGN P 1\nCELL 60 60 60 90 90 90\nXEND\n");
  atoms({{6.0, 6.0, 6.0, 6}, {24.0, 24.0, 24.0, 6}});  // fractions 0.10 .. 0.40
  set_grid(60, 60, 60);
  tqomitmap* om = tq_set_omitmap_default();  // cushion 0
  tq_set_comp_phased_volume(100.0);
  // Two divisions along each of three axes give 8 boxes. The atoms span grid points 6 to 24, so
  // the width is 9 and the x ranges are 6..14 and 15..23.
  ASSERT_EQ(om->comp_count, 8);
  EXPECT_EQ(om->comp_phased_x[0][0], 6);
  EXPECT_EQ(om->comp_phased_x[0][1], 14);
  // With z innermost and y next, the second x range starts at box 2 x 2 = 4.
  EXPECT_EQ(om->comp_phased_x[4][0], 15);
  EXPECT_EQ(om->comp_phased_x[4][1], 23);
  EXPECT_EQ(om->comp_phased_z[1][0], 15);  // z innermost
  EXPECT_EQ(om->comp_volume_x[0], 6);
  EXPECT_EQ(om->comp_volume_x[1], 23);
  tq_set_comp_phased_volume(0.0);
  EXPECT_EQ(om->comp_count, 1);
  tq_set_comp_phased_volume(1.0);
  // Five divisions per axis, cubed. The box arrays have to hold more than 100 entries here, and
  // the check after it makes sure that box 0 keeps its limits.
  EXPECT_EQ(om->comp_count, 125);
  EXPECT_EQ(om->comp_capacity, 200);
  // 101st and later boxes: the first ones are unchanged
  EXPECT_EQ(om->comp_phased_x[0][0], 6);

  struct row {
    const char* what;
    int extent;
    double lim[6];
    int want[6];
  };
  // With 60 points on 60 A an index equals a length in A, so BOX limits come out unchanged and
  // FRAC 0.25 becomes 15. UNIT stops at 59, one point before the repeat, while FRAC 1.0 and the
  // asymmetric unit of P1 include 60.
  const row rows[] = {
      {"UNIT", 2, {}, {0, 59, 0, 59, 0, 59}},
      {"FRAC", 4, {0.1, 0.5, 0.25, 0.75, 0.0, 1.0}, {6, 30, 15, 45, 0, 60}},
      {"BOX", 3, {6.0, 12.0, 0.0, 30.0, 15.0, 45.0}, {6, 12, 0, 30, 15, 45}},
      {"ASYM of P1", 1, {}, {0, 60, 0, 60, 0, 60}},
  };
  for (const row& r : rows) {
    // The extent code and limits are written straight into the engine's state, without a script,
    // and must all be in place before the call that turns them into grid ranges.
    om->extent = r.extent;
    om->xmin = r.lim[0];
    om->xmax = r.lim[1];
    om->ymin = r.lim[2];
    om->ymax = r.lim[3];
    om->zmin = r.lim[4];
    om->zmax = r.lim[5];
    tq_set_omit_volume();
    const int got[6] = {om->omit_volume_x[0], om->omit_volume_x[1], om->omit_volume_y[0],
                        om->omit_volume_y[1], om->omit_volume_z[0], om->omit_volume_z[1]};
    for (int q = 0; q < 6; ++q) EXPECT_EQ(got[q], r.want[q]) << r.what << " " << q;
    EXPECT_EQ(om->omit_volume_set, 1);
  }
}

}  // namespace
