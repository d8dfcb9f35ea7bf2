// The real-space target's parts on small cases: symmetry copies near a box
// (against the copies gemmi's NeighborSearch finds), the density of one atom
// (against gemmi's density), the largest blob (against scipy's labelling),
// smoothing layers, the claiming order of grid-point scaling and the R-factor.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "target/realspace_test_util.hpp"

namespace {

using RealSpaceParts = EngineTest;

// A cubic P1 cell of edge a on an n^3 grid.
void p1_cell(double a, int n) {
  char text[256];
  std::snprintf(text, sizeof text,
                "XCRY\nSPGN P 1\nCELL %g %g %g 90 90 90\nRESO 2.0 10.0\nXEND\n"
                "XGRID\nNGRI NX %d NY %d NZ %d\nXEND\n",
                a, a, a, n, n, n);
  captured([&] { run_sections(text); });
}

// Box arrays of the record over [lo, hi]^3: target_map = work_map = map(z, y,
// x) on local indices, grid_marker 1.
template <class Map>
void fill_box(int lo, int hi, Map map) {
  tqrealtarget* rt = tq_get_tqrealtarget();
  rt->box_xlo = rt->box_ylo = rt->box_zlo = lo;
  rt->box_xhi = rt->box_yhi = rt->box_zhi = hi;
  const int n = hi - lo + 1;
  rt->target_map = tq_new_3d_double_array(n, n, n, "t");
  rt->work_map = tq_new_3d_double_array(n, n, n, "t");
  rt->grid_marker = tq_new_3d_short_array(n, n, n, "t");
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        rt->target_map[z][y][x] = rt->work_map[z][y][x] = map(z, y, x);
        rt->grid_marker[z][y][x] = 1;
      }
}

// A model of single atoms (x y z B occ Z per atom) through a table file.
void load_atoms(const std::vector<std::vector<double>>& atoms) {
  const std::string path = ::testing::TempDir() + "/realspace_atoms.table";
  {
    std::ofstream out(path);
    out << "PIECE A\n";
    for (const auto& a : atoms)
      out << a[0] << ' ' << a[1] << ' ' << a[2] << ' ' << a[3] << ' ' << a[4] << " 0 " << a[5]
          << " 0 0 1.7\n";
  }
  load_table(path);
  captured([] {
    run_sections("XMOL\nHYDR NO\nXEND\n");
    tq_run_xrsm_checker();
    tq_calc_tqradcut();
  });
  refine_atoms(0, static_cast<int>(atoms.size()));
}

TEST_F(RealSpaceParts, BoxAtomListsEqualTheCopiesGemmisNeighborSearchFinds) {
  load_table(model_data("1cbs.table"));
  captured([] {
    run_sections("XMOL\nHYDR NO\nXEND\n");
    run_sections(
        "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 2.0 40.0\nXEND\n"
        "XGRID\nNGRI NX 72 NY 80 NZ 128\nXEND\n");
    tq_run_xrsm_checker();
    tq_calc_tqradcut();
  });
  ASSERT_EQ(tq_get_tqgrid()->nx, 72);
  std::ifstream in(rs_data("box_lists.txt"));
  int ncase = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string tag;
    int atom, nx, ny, nz, b[6], count;
    double R;
    w >> tag >> atom >> R >> nx >> ny >> nz >> b[0] >> b[1] >> b[2] >> b[3] >> b[4] >> b[5] >>
        count;
    ASSERT_EQ(tag, "case");
    using copy = std::tuple<long, long, long>;
    // The engine's cell matrix is single precision: copies agree to 1e-7.
    auto key = [](double u, double v, double x) {
      return copy{std::lround(u * 1e5), std::lround(v * 1e5), std::lround(x * 1e5)};
    };
    std::set<copy> all, shifted;
    for (int i = 0; i < count; ++i) {
      std::getline(in, line);
      std::istringstream r(line);
      int op, sx, sy, sz;
      double u, v, x;
      r >> op >> sx >> sy >> sz >> u >> v >> x;
      all.insert(key(u, v, x));
      if (sx || sy || sz) shifted.insert(key(u, v, x));
    }
    tq_get_tqradcut()->radius[atom] = R;
    const int cap = 4000;
    for (bool noself : {false, true}) {
      std::vector<double> xs(cap, 7.0), ys(cap), zs(cap);
      int n = -1;
      if (noself)
        tq_popup_box_atomlist_noself(atom, b[4], b[5], b[2], b[3], b[0], b[1], &n, cap, xs.data(),
                                     ys.data(), zs.data());
      else
        tq_popup_box_atomlist(atom, b[4], b[5], b[2], b[3], b[0], b[1], &n, cap, xs.data(),
                              ys.data(), zs.data());
      std::set<copy> got;
      for (int i = 0; i < n; ++i) got.insert(key(xs[i], ys[i], zs[i]));
      EXPECT_EQ(static_cast<std::size_t>(n), got.size());
      EXPECT_EQ(got, noself ? shifted : all) << "atom " << atom << (noself ? " noself" : "");
      if (n == 0) {
        EXPECT_EQ(xs[0], 7.0);  // an empty list leaves the arrays alone
      }
    }
    int near = -1;
    tq_popup_box_atom_test(atom, b[4], b[5], b[2], b[3], b[0], b[1], &near);
    if (!all.empty()) {
      EXPECT_EQ(near, 1);
    }
    ++ncase;
  }
  EXPECT_EQ(ncase, 4);
  // A full list is refused, not overrun.
  const ChildRun r = run_in_child([] {
    std::vector<double> xs(1), ys(1), zs(1);
    int n = 0;
    tq_popup_box_atomlist(77, 0, 127, 0, 79, 0, 71, &n, 1, xs.data(), ys.data(), zs.data());
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\ntq_popup_box_atomlist():\nThere is no enough memory for xout/yout/zout.\n");
}

TEST_F(RealSpaceParts, IsolatedAtomDensityIntegratesToItsElectronsAndMatchesGemmi) {
  p1_cell(20.0, 40);
  load_atoms({{10.1, 9.8, 10.3, 20.0, 1.0, 6}});
  const int lo = 0, hi = 39, n = 40;
  double*** box = tq_new_3d_double_array(n, n, n, "t");
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) box[z][y][x] = 0.0;
  tq_calc_box_density_atom_iso(0, lo, hi, lo, hi, lo, hi, 10.1 / 20, 9.8 / 20, 10.3 / 20, box);
  double sum = 0.0;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) sum += box[z][y][x];
  const atfrmfactbase* fb = tq_get_atfrmfactbase();
  const molformfact* mf = tq_get_molformfact();
  double electrons = 0.0;
  for (int k = 0; k < mf->ngauss[0]; ++k) electrons += fb->coef_a[mf->aff_row[0]][k];
  const double integral = sum * 0.125;  // 0.5 A spacing
  std::printf("integral %.5f, sum of a_k %.5f\n", integral, electrons);
  EXPECT_NEAR(integral / electrons, 1.0, 0.01);
  // Correlation with gemmi's density on the points within 3 A.
  std::ifstream in(rs_data("isolated_atom.txt"));
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, m = 0;
  for (std::string line; std::getline(in, line);) {
    if (line[0] == '#') continue;
    std::istringstream w(line);
    int x, y, z;
    double rho;
    w >> x >> y >> z >> rho;
    const double a = box[z][y][x];
    sa += a;
    sb += rho;
    saa += a * a;
    sbb += rho * rho;
    sab += a * rho;
    m += 1;
  }
  const double corr = (m * sab - sa * sb) / std::sqrt((m * saa - sa * sa) * (m * sbb - sb * sb));
  std::printf("correlation with gemmi over %.0f points: %.6f\n", m, corr);
  EXPECT_GE(corr, 0.9999);
  tq_free_3d_double_array(box);
}

// Sum of Gaussians (centre in A, height; one sigma) on a P1 cube grid.
double gauss_sum(const std::vector<std::vector<double>>& g, double sigma, double step, int z, int y,
                 int x) {
  double v = 0.0;
  for (const auto& c : g) {
    const double dx = x * step - c[0], dy = y * step - c[1], dz = z * step - c[2];
    v += c[3] * std::exp(-(dx * dx + dy * dy + dz * dz) / (2 * sigma * sigma));
  }
  return v;
}

TEST_F(RealSpaceParts, LargestBlobMatchesScipysLargestComponent) {
  p1_cell(16.0, 32);
  std::ifstream in(rs_data("blob_mask.txt"));
  std::vector<std::vector<double>> g;
  std::set<std::tuple<int, int, int>> scipy;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    if (line.rfind("# gauss", 0) == 0) {
      std::string h1, h2;
      double x, y, z, h;
      w >> h1 >> h2 >> x >> y >> z >> h;
      g.push_back({x, y, z, h});
    } else if (line[0] != '#') {
      int z, y, x;
      w >> z >> y >> x;
      scipy.insert({z, y, x});
    }
  }
  ASSERT_EQ(g.size(), 8u);
  fill_box(0, 31, [&](int z, int y, int x) { return gauss_sum(g, 0.6, 0.5, z, y, x); });
  tqrealtarget* rt = tq_get_tqrealtarget();
  rt->map_rms = 1.0;
  rt->threshold = 1.0;
  rt->edge = 0.5;
  rt->edenminval = -1.0;
  tq_sort_out_largest_blob();
  std::set<std::tuple<int, int, int>> kept;
  for (int z = 0; z < 32; ++z)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        if (rt->grid_marker[z][y][x] == 1)
          kept.insert({z, y, x});
        else
          ASSERT_EQ(rt->work_map[z][y][x], -1.0);
      }
  std::size_t common = 0;
  for (const auto& p : kept) common += scipy.count(p);
  std::printf("kept %zu, scipy %zu, common %zu; groups %d, patches %d\n", kept.size(), scipy.size(),
              common, rt->ngroup, rt->npatch);
  EXPECT_GE(common, 0.95 * std::max(kept.size(), scipy.size()));
  EXPECT_EQ(rt->npatch, 2);
  // Stored peak heights are the interpolated ones, near the Gaussians' tops.
  for (int i = 0; i < rt->group_start[rt->ngroup]; ++i) {
    EXPECT_GE(rt->peak_value[i], 2.4);
    EXPECT_LE(rt->peak_value[i], 3.6);
  }
}

TEST_F(RealSpaceParts, PeaksJoinByDistanceAndMidwayDensity) {
  // Sharp Gaussians (sigma 0.3 A) on a 0.25 A grid, the second one d A along
  // x from the first.
  const struct {
    double d, midecut;
    int groups;
  } cases[] = {{1.9, 1.0, 1}, {2.2, 1.0, 2}, {2.2, 0.0, 1}, {2.6, 0.0, 2}};
  for (const auto& c : cases) {
    tq_renew_tolvek();
    p1_cell(16.0, 64);
    const std::vector<std::vector<double>> g = {{6.0, 8.0, 8.0, 3.0}, {6.0 + c.d, 8.0, 8.0, 3.0}};
    fill_box(10, 53,
             [&](int z, int y, int x) { return gauss_sum(g, 0.3, 0.25, z + 10, y + 10, x + 10); });
    tqrealtarget* rt = tq_get_tqrealtarget();
    rt->map_rms = 1.0;
    tq_set_realspace_midecut(c.midecut);
    tq_sort_out_largest_blob();
    EXPECT_EQ(rt->ngroup, c.groups) << c.d << " midecut " << c.midecut;
    EXPECT_EQ(rt->group_start[rt->ngroup], 2);
  }
}

TEST_F(RealSpaceParts, PlateauOrLowMapLeavesTheBoxAlone) {
  p1_cell(16.0, 32);
  // Two equal neighbouring maxima: no point is strictly above all 26
  // neighbours.
  fill_box(0, 15, [](int z, int y, int x) {
    if (z == 8 && y == 8 && (x == 8 || x == 9)) return 5.0;
    return 1.0 / (1.0 + (z - 8) * (z - 8) + (y - 8) * (y - 8) + (x - 8.5) * (x - 8.5));
  });
  tqrealtarget* rt = tq_get_tqrealtarget();
  rt->map_rms = 0.1;
  tq_sort_out_largest_blob();
  EXPECT_EQ(rt->ngroup, 0);
  EXPECT_EQ(rt->npatch, 0);
  EXPECT_EQ(rt->group_start, nullptr);
  EXPECT_EQ(rt->work_map[8][8][8], 5.0);
  EXPECT_EQ(rt->grid_marker[0][0][0], 1);
}

TEST_F(RealSpaceParts, SmoothingLayers) {
  p1_cell(16.0, 32);
  // Target points: a 2^3 block in a 12^3 box; the rest marked out.
  const struct {
    int extendlevel;
    int layers;
    double values[5];  // expected work_map per layer; < 0: target_map there
  } cases[] = {
      {3, 3, {1.6, 1.2, 0.8}},
      {0, 0, {}},
      {7, 5, {1.6, 1.6 - 1.2 / 5, 1.6 - 2.4 / 5, 1.6 - 3.6 / 5, 1.6 - 4.8 / 5}},
      {-2, 2, {-1, -1}},
  };
  for (const auto& c : cases) {
    tq_renew_tolvek();
    p1_cell(16.0, 32);
    fill_box(0, 11, [](int z, int y, int x) { return 0.01 * (z + 2 * y + 3 * x); });
    tqrealtarget* rt = tq_get_tqrealtarget();
    for (int z = 0; z < 12; ++z)
      for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) {
          const bool in = z >= 5 && z <= 6 && y >= 5 && y <= 6 && x >= 5 && x <= 6;
          rt->grid_marker[z][y][x] = in ? 1 : 0;
          rt->work_map[z][y][x] = in ? 9.0 : 0.0;
        }
    rt->map_rms = 2.0;
    rt->edge = 1.0;
    tq_set_realspace_extendlevel(c.extendlevel);
    tq_smooth_map_neighbor();
    for (int z = 0; z < 12; ++z)
      for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) {
          // Chebyshev distance from the block gives the layer; faces never.
          auto dist = [](int v) { return v < 5 ? 5 - v : (v > 6 ? v - 6 : 0); };
          const int d = std::max(dist(z), std::max(dist(y), dist(x)));
          const bool face = z == 0 || y == 0 || x == 0 || z == 11 || y == 11 || x == 11;
          const int want = d == 0 ? 1 : (d <= c.layers && !face ? d + 1 : 0);
          ASSERT_EQ(rt->grid_marker[z][y][x], want) << c.extendlevel << " " << z << y << x;
          if (want >= 2) {
            const double v = c.values[want - 2];
            ASSERT_DOUBLE_EQ(rt->work_map[z][y][x], v < 0 ? rt->target_map[z][y][x] : v);
          }
        }
  }
}

TEST_F(RealSpaceParts, HeavierAtomClaimsSharedPointsFirst) {
  p1_cell(20.0, 40);
  // An oxygen and a carbon 1.5 A apart, same B.
  load_atoms({{9.0, 10.0, 10.0, 20.0, 1.0, 8}, {10.5, 10.0, 10.0, 20.0, 1.0, 6}});
  int*** gm = tq_new_3d_int_array(40, 40, 40, "t");
  for (int z = 0; z < 40; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) gm[z][y][x] = 0;
  // Rank 1 (oxygen) claims first at each cut-off.
  for (double cut : {0.1, 0.01}) {
    tq_calc_grid_marker_atom_iso(0, 0, 39, 0, 39, 0, 39, 0.45, 0.5, 0.5, cut, 1, gm);
    tq_calc_grid_marker_atom_iso(1, 0, 39, 0, 39, 0, 39, 0.525, 0.5, 0.5, cut, 2, gm);
  }
  EXPECT_EQ(gm[20][20][18], 1);  // the oxygen's centre
  EXPECT_EQ(gm[20][20][20], 1);  // 1 A from O, 0.5 A from C: O was first
  EXPECT_EQ(gm[20][20][21], 2);  // the carbon's centre
  tq_free_3d_int_array(gm);
}

TEST_F(RealSpaceParts, RFactorCornerCases) {
  p1_cell(20.0, 40);
  // Just above grid point 20 on each axis (0.5 A spacing).
  load_atoms({{10.01, 10.01, 10.01, 20.0, 1.0, 6}});
  fill_box(14, 26, [](int, int, int) { return 0.0; });
  tqrealtarget* rt = tq_get_tqrealtarget();
  const int n = 13;
  double*** model = tq_new_3d_double_array(n, n, n, "t");
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) model[z][y][x] = 0.0;
  tq_calc_box_density(14, 26, 14, 26, 14, 26, model);
  // target_map = (model - k) / s: R 0 and correlation 1 with s, k.
  double s = 2.0, k = 0.0, R, corr, score;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) rt->target_map[z][y][x] = (model[z][y][x] - k) / s;
  tq_calculate_realspace_rfactor(&s, &k, &R, &corr, &score);
  EXPECT_NEAR(R, 0.0, 1e-28);
  EXPECT_NEAR(corr, 1.0, 1e-12);
  // Of the atom's eight corners (20 or 21 per axis) only (20, 20, 20) is a
  // target point.
  for (int z = 20; z <= 21; ++z)
    for (int y = 20; y <= 21; ++y)
      for (int x = 20; x <= 21; ++x) rt->grid_marker[z - 14][y - 14][x - 14] = 0;
  rt->grid_marker[6][6][6] = 1;
  tq_calculate_realspace_rfactor(&s, &k, &R, &corr, &score);
  EXPECT_DOUBLE_EQ(score, 0.1 * 0.875);
  // No target point: R and the correlation have no value.
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) rt->grid_marker[z][y][x] = 0;
  tq_calculate_realspace_rfactor(&s, &k, &R, &corr, &score);
  EXPECT_EQ(R, -1.0);
  EXPECT_EQ(corr, -1.0);
  EXPECT_DOUBLE_EQ(score, 0.1);
  // A model of zero against a map: R is 1.
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) rt->grid_marker[z][y][x] = 1;
  tq_get_tqatomocc()->occupancy[0] = 0.0;
  tq_calculate_realspace_rfactor(&s, &k, &R, &corr, &score);
  EXPECT_DOUBLE_EQ(R, 1.0);
  EXPECT_EQ(corr, -1.0);
  EXPECT_EQ(score, 0.0);
  tq_free_3d_double_array(model);
}

}  // namespace
