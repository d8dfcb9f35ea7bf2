// The bulk-solvent model: the whole-cell mask against gemmi's SolventMasker
// on 1cbs, the sphere scan against a brute-force periodic distance test, the
// asymmetric-unit route against the whole-cell route (mask and structure
// factors), sub-grids against the whole grid, the solvent structure factors
// against a direct Fourier sum of the mask, the XBUL section and its refusals.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assembly/host_api.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/bulk_solvent_geom.hpp"
#include "model_test_util.hpp"
#include "reflections/reflections.hpp"
#include "target/target.hpp"
#include "thread_watch.hpp"

namespace {

using BulkSolvent = EngineTest;

const std::string kMtz = std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz";

// 1cbs with a bulk-solvent partition on the grid of 1cbs_map.mtz's
// reflections; `xfft` and `xbul` are extra lines of those sections.
void setup_1cbs(const std::string& xfft = "", const std::string& xbul = "",
                const std::string& xgri = "") {
  load_table(model_data("1cbs.table"));
  run_sections(
      "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n"
      "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 50\n"
      "READ refl mtz file \"" +
      kMtz + "\" coid FOBS=FP SIGF=SIGFP\nXEND\nXGRI\n" + xgri + "XEND\nXFFT\n" + xfft +
      "XEND\n" + (xbul.empty() ? "" : "XBUL\n" + xbul + "XEND\n"));
}

// The XGRI line that puts the FFT grid on the solvent mask's own grid, for
// the checks that hold the mask's transform against a mask made on the FFT
// grid (the test hooks' grid) or the asymmetric-unit route's.
std::string mask_grid_xgri() {
  int n[3];
  if (!tq_solvent_mask_grid_sizes(n)) return "";
  return "NGRID nx=" + std::to_string(n[0]) + " ny=" + std::to_string(n[1]) +
         " nz=" + std::to_string(n[2]) + "\n";
}

struct ref_mask {
  int n[3] = {0, 0, 0};
  double percent = 0.0;
  std::vector<char> solvent;  // z outermost, x fastest
};

ref_mask read_ref_mask(const std::string& path) {
  std::ifstream in(path);
  ref_mask m;
  std::string line, key;
  int first = 0;
  long nruns = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    w >> key;
    if (key == "grid") w >> m.n[0] >> m.n[1] >> m.n[2];
    if (key == "solvent_percent") w >> m.percent;
    if (key == "first") w >> first;
    if (key == "runs") {
      w >> nruns;
      break;
    }
  }
  char v = static_cast<char>(first);
  for (long run, i = 0; i < nruns && (in >> run); ++i, v = static_cast<char>(!v))
    m.solvent.insert(m.solvent.end(), static_cast<std::size_t>(run), v);
  return m;
}

struct grid_owner {
  char*** mask = nullptr;
  double*** d = nullptr;
  ~grid_owner() {
    if (!tq_tolvek_exists()) return;
    tq_free_3d_char_array(mask);
    tq_free_3d_double_array(d);
  }
};

double printed_percentage(const std::string& out) {
  const auto at = out.find("solvent volume percentage:");
  if (at == std::string::npos) return -1.0;
  return std::atof(out.c_str() + at + std::string("solvent volume percentage:").size());
}

TEST_F(BulkSolvent, CellMaskMatchesGemmiOn1cbs) {
  setup_1cbs();
  const ref_mask ref = read_ref_mask(model_data("1cbs_mask.txt"));
  tqgrid* g = tq_get_tqgrid();
  ASSERT_EQ(g->nx, ref.n[0]);
  ASSERT_EQ(g->ny, ref.n[1]);
  ASSERT_EQ(g->nz, ref.n[2]);
  const std::size_t npoint = static_cast<std::size_t>(g->nx) * g->ny * g->nz;
  ASSERT_EQ(ref.solvent.size(), npoint);
  grid_owner o;
  o.mask = tq_new_3d_char_array(g->nz, g->ny, g->nx, "test_mask");
  const std::string out = captured([&] { tq_calc_cell_mask(o.mask); });
  const double pct = printed_percentage(out);
  EXPECT_NEAR(pct, ref.percent, 0.5) << out;
  tqharvest* hv = tq_get_tqharvest();
  EXPECT_TRUE(hv->has_sol_vol_ratio);
  EXPECT_NEAR(hv->sol_vol_ratio, pct, 5e-4);
  long agree = 0, solvent = 0, returned = 0;
  const char* m = o.mask[0][0];
  for (std::size_t i = 0; i < npoint; ++i) {
    EXPECT_TRUE(m[i] == 48 || m[i] == 49 || m[i] == 50) << i;
    agree += (m[i] != 48) == (ref.solvent[i] != 0);
    solvent += m[i] != 48;
    returned += m[i] == 50;
  }
  const double frac = static_cast<double>(agree) / static_cast<double>(npoint);
  EXPECT_GE(frac, 0.99);
  EXPECT_NEAR(100.0 * static_cast<double>(solvent) / static_cast<double>(npoint), pct, 5e-4);
  EXPECT_GT(returned, 0);  // the shrink step gave points back
  std::printf("1cbs mask: engine %.3f%%, gemmi %.3f%%, %.4f%% of %zu points agree\n", pct,
              ref.percent, 100.0 * frac, npoint);
}

// The grid points the sphere scan marks are exactly those within r of some
// lattice translate of the centre, in an oblique cell and across cell faces.
TEST_F(BulkSolvent, SphereScanMatchesPeriodicDistance) {
  run_sections(
      "XCRY\nSPGN P 1\nCELL 17.3 15.1 16.7 78 101 112\nRESO 2.0\nXEND\n"
      "XGRI\nNGRID nx 36 ny 30 nz 32\nXEND\n");
  load_table(model_data("example_5atoms.table"));
  run_sections("XMOL\nXEND\n");
  tqgrid* g = tq_get_tqgrid();
  tqcell* cell = tq_get_tqcell();
  grid_owner o;
  o.mask = tq_new_3d_char_array(g->nz, g->ny, g->nx, "test_mask");
  const double* M = cell->frac2orth_std;
  struct Case {
    double r, f[3];
  };
  // Centres near faces and corners, radii small and large.
  const Case cases[] = {{2.9, {0.02, 0.5, 0.5}},
                        {3.4, {0.97, 0.99, 0.01}},
                        {1.1, {0.5, 0.013, 0.77}},
                        {4.2, {0.31, 0.64, 0.95}}};
  for (const Case& c : cases) {
    std::memset(o.mask[0][0], 49, static_cast<std::size_t>(g->nx) * g->ny * g->nz);
    tq_calc_solv_full_density_atom(c.r, c.f[0], c.f[1], c.f[2], o.mask);
    long marked = 0, wrong = 0;
    for (int z = 0; z < g->nz; ++z)
      for (int y = 0; y < g->ny; ++y)
        for (int x = 0; x < g->nx; ++x) {
          double best = 1e30;
          for (int tz = -1; tz <= 1; ++tz)
            for (int ty = -1; ty <= 1; ++ty)
              for (int tx = -1; tx <= 1; ++tx) {
                const double d[3] = {double(x) / g->nx - c.f[0] + tx,
                                     double(y) / g->ny - c.f[1] + ty,
                                     double(z) / g->nz - c.f[2] + tz};
                double s = 0.0;
                for (int i = 0; i < 3; ++i) {
                  const double v = M[i * 3] * d[0] + M[i * 3 + 1] * d[1] + M[i * 3 + 2] * d[2];
                  s += v * v;
                }
                best = std::min(best, s);
              }
          const double r2 = c.r * c.r;
          const bool in = o.mask[z][y][x] == 48;
          marked += in;
          // Points within rounding of the surface may go either way.
          if (std::fabs(best - r2) > 1e-9 && in != (best < r2)) ++wrong;
        }
    EXPECT_EQ(wrong, 0) << "r " << c.r;
    EXPECT_GT(marked, 0) << "r " << c.r;
  }
}

// The row-run scan gives the point scan's set exactly, in an oblique cell
// and in a cell 4.9 A long along its rows, where a sphere of 6 A covers
// whole rows more than once.
TEST_F(BulkSolvent, SphereRunsEqualPointScan) {
  struct Case {
    const char* cell;
    int n[3];
    double r, f[3];
  };
  const Case cases[] = {
      {"17.3 15.1 16.7 78 101 112", {36, 30, 32}, 3.4, {0.97, 0.99, 0.01}},
      {"17.3 15.1 16.7 78 101 112", {36, 30, 32}, 0.7, {0.5, 0.013, 0.77}},
      {"4.866 21.937 23.477 107.08 90 90", {10, 45, 48}, 6.0, {0.02, 0.5, 0.96}},
  };
  for (const Case& c : cases) {
    tq_renew_tolvek();
    run_sections(std::string("XCRY\nSPGN P 1\nCELL ") + c.cell + "\nRESO 2.0\nXEND\n" +
                 "XGRI\nNGRID nx " + std::to_string(c.n[0]) + " ny " + std::to_string(c.n[1]) +
                 " nz " + std::to_string(c.n[2]) + "\nXEND\n");
    const tq_solvent_geom g = tq_get_solvent_geom("t", tq_get_tqcell(), tq_get_tqgrid());
    const std::size_t npoint = static_cast<std::size_t>(g.nx) * g.ny * g.nz;
    std::vector<int> points(npoint, 0), runs(npoint, 0);
    int whole_rows = 0;
    auto at = [&](int x, int y, int z) {
      return (static_cast<std::size_t>(z) * g.ny + y) * g.nx + x;
    };
    tq_scan_solvent_sphere(g, c.r, c.f[0], c.f[1], c.f[2], 0, g.nx, 0, g.ny, 0, g.nz, true,
                           [&](int x, int y, int z) { points[at(x, y, z)] = 1; });
    tq_scan_solvent_sphere_runs(g, c.r, c.f[0], c.f[1], c.f[2], [&](int y, int z, int x, int n) {
      ASSERT_GE(x, 0);
      ASSERT_LT(x, g.nx);
      ASSERT_GT(n, 0);
      whole_rows += n >= g.nx;
      for (int k = 0; k < n; ++k) runs[at((x + k) % g.nx, y, z)] = 1;
    });
    long marked = 0;
    for (std::size_t i = 0; i < npoint; ++i) {
      ASSERT_EQ(runs[i], points[i]) << c.cell << " r " << c.r << " point " << i;
      marked += points[i];
    }
    EXPECT_GT(marked, 0);
    EXPECT_EQ(whole_rows > 0, 2 * c.r > g.a) << c.cell;
  }
}

// The shrink step a row at a time gives the point-by-point route's mask
// exactly: 1cbs on its own grid, an oblique cell, a cell 4.9 A long along its
// rows (the offsets' window wraps around the row) and a shrink radius wide
// enough to span several points each way.
TEST_F(BulkSolvent, ShrinkByRowsEqualsPointByPoint) {
  struct Case {
    const char* table;
    const char* cell;
    int n[3];
    const char* xbul;
  };
  const Case cases[] = {
      {"1cbs.table", "45.65 47.56 77.61 90 90 90", {72, 75, 120}, ""},
      {"example_5atoms.table", "17.3 15.1 16.7 78 101 112", {36, 30, 32}, ""},
      {"1yjp.table", "4.866 21.937 23.477 107.08 90 90", {10, 45, 48}, "PARA VDWP 0.2\n"},
      {"example_5atoms.table",
       "17.3 15.1 16.7 78 101 112",
       {36, 30, 32},
       "PARA VDWP 2.5 RSHR 2.6\n"},
  };
  for (const Case& c : cases) {
    tq_renew_tolvek();
    load_table(model_data(c.table));
    run_sections(std::string("XMOL\nHYDR NO\nXEND\nXCRY\nSPGN P 1\nCELL ") + c.cell +
                 "\nRESO 2.0\nXEND\nXGRI\nNGRID nx " + std::to_string(c.n[0]) + " ny " +
                 std::to_string(c.n[1]) + " nz " + std::to_string(c.n[2]) + "\nXEND\nXBUL\n" +
                 c.xbul + "XEND\n");
    const std::size_t npoint = static_cast<std::size_t>(c.n[0]) * c.n[1] * c.n[2];
    grid_owner rows, points;
    rows.mask = tq_new_3d_char_array(c.n[2], c.n[1], c.n[0], "test_mask");
    points.mask = tq_new_3d_char_array(c.n[2], c.n[1], c.n[0], "test_mask");
    const std::string by_rows = captured([&] { tq_calc_cell_mask(rows.mask); });
    tq_set_solvent_shrink_by_rows(false);
    const std::string by_points = captured([&] { tq_calc_cell_mask(points.mask); });
    tq_set_solvent_shrink_by_rows(true);
    EXPECT_EQ(by_rows, by_points) << c.cell;
    long differ = 0, returned = 0, molecule = 0;
    for (std::size_t i = 0; i < npoint; ++i) {
      differ += rows.mask[0][0][i] != points.mask[0][0][i];
      returned += points.mask[0][0][i] == 50;
      molecule += points.mask[0][0][i] == 48;
    }
    EXPECT_EQ(differ, 0) << c.table << " in " << c.cell;
    EXPECT_GT(returned, 0) << c.table << " in " << c.cell;
    EXPECT_GT(molecule, 0) << c.table << " in " << c.cell;
  }
}

// On threads each thread fills and marks its own slab of planes and shrinks
// its own rows: the mask, its printed line and the 0/1 density (whole grid
// and each interleaved sub-grid) equal the one-thread ones bit for bit. 1cbs
// in P 21 21 21 (four images of each sphere) and a cell 4.9 A long along its
// rows, whose spheres are wider than the cell.
TEST_F(BulkSolvent, MaskAndSolventDensityEqualOnThreads) {
  struct Case {
    const char* table;
    const char* xcry;
    const char* grid;
  };
  const Case cases[] = {
      {"1cbs.table", "SPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 50\n",
       "NGRID nx 72 ny 75 nz 120\n"},
      {"1yjp.table", "SPGN P 1 21 1\nCELL 4.866 21.937 23.477 90 107.08 90\nRESO 1.5 50\n",
       "NGRID nx 10 ny 45 nz 48\n"},
  };
  for (const Case& c : cases) {
    tq_renew_tolvek();
    load_table(model_data(c.table));
    run_sections(std::string("XMOL\nHYDR NO\nXEND\nXCRY\n") + c.xcry + "XEND\nXGRI\n" + c.grid +
                 "XEND\nXBUL\nPARA VDWP 0.6 RSHR 0.9\nXEND\n");
    const tqgrid* g = tq_get_tqgrid();
    const std::size_t npoint = static_cast<std::size_t>(g->nx) * g->ny * g->nz;
    tqsubgrid* sg = tq_get_tqsubgrid();
    const tqsubgrid keep = *sg;
    std::vector<char> mask1;
    std::string out1;
    std::vector<double> dens1;
    thread_watch watch;
    for (int threads : watch.counts({1, 2, 3, 8})) {
      tq_set_thread_count(threads);
      grid_owner o;
      o.mask = tq_new_3d_char_array(g->nz, g->ny, g->nx, "test_mask");
      std::memset(o.mask[0][0], 7, npoint);
      o.d = tq_new_3d_double_array(g->nz, g->ny, g->nx, "test_density");
      const std::string out = captured([&] { tq_calc_cell_mask(o.mask); });
      const std::vector<char> mask(o.mask[0][0], o.mask[0][0] + npoint);
      // The density of the whole grid, then of each of three sub-grids one
      // after another in the same array.
      std::vector<double> dens;
      tq_assign_solv_elec_den_mask(-1, o.mask, o.d);
      dens.assign(o.d[0][0], o.d[0][0] + npoint);
      sg->whole_grid = 0;
      sg->nsubz = 3;
      for (int j = 0; j < 3; ++j) {
        const int planes = (g->nz - j + 2) / 3;
        tq_assign_solv_elec_den_mask(j, o.mask, o.d);
        dens.insert(dens.end(), o.d[0][0],
                    o.d[0][0] + static_cast<std::size_t>(planes) * g->ny * g->nx);
      }
      *sg = keep;
      if (threads == 1) {
        mask1 = mask;
        out1 = out;
        dens1 = dens;
        long molecule = 0, returned = 0;
        for (char m : mask) {
          molecule += m == 48;
          returned += m == 50;
        }
        EXPECT_GT(molecule, 0) << c.table;
        EXPECT_GT(returned, 0) << c.table;
        continue;
      }
      EXPECT_EQ(mask, mask1) << c.table << ", " << threads << " threads";
      EXPECT_EQ(out, out1) << c.table << ", " << threads << " threads";
      ASSERT_EQ(dens.size(), dens1.size());
      EXPECT_EQ(std::memcmp(dens.data(), dens1.data(), dens.size() * sizeof(double)), 0)
          << c.table << ", " << threads << " threads";
    }
    tq_set_thread_count(0);
  }
}

// Ions take the ion radius, other atoms the probe radius; a model with no
// atom near the grid gives an all-solvent mask of 100 %.
TEST_F(BulkSolvent, IonRadiusAndShrinkOff) {
  const double x[2] = {5.0, 15.0}, y[2] = {5.0, 5.0}, z[2] = {5.0, 5.0}, b[2] = {20, 20},
               occ[2] = {1, 1}, vdw[2] = {1.5, 1.5};
  const int q[2] = {0, 2}, an[2] = {8, 12}, w[2] = {0, 0}, ion[2] = {0, 1};
  tq_add_xmodel_piece(2, x, y, z, b, occ, q, an, w, ion, vdw, nullptr, nullptr);
  run_sections(
      "XMOL\nXEND\nXCRY\nSPGN P 1\nCELL 20 20 20\nRESO 2.0\nXEND\n"
      "XGRI\nNGRID nx 40 ny 40 nz 40\nXEND\nXBUL\nPARA VDWP 1.0 IONP 0.5 RSHR 0\nXEND\n");
  tqgrid* g = tq_get_tqgrid();
  grid_owner o;
  o.mask = tq_new_3d_char_array(g->nz, g->ny, g->nx, "test_mask");
  captured([&] { tq_calc_cell_mask(o.mask); });
  // Each sphere counted on its own half of the cell.
  long left = 0, right = 0;
  for (int zz = 0; zz < 40; ++zz)
    for (int yy = 0; yy < 40; ++yy)
      for (int xx = 0; xx < 40; ++xx)
        if (o.mask[zz][yy][xx] == 48) (xx < 20 ? left : right) += 1;
  const double voxel = 0.125;
  auto volume = [](double r) { return 4.0 / 3.0 * M_PI * r * r * r; };
  EXPECT_NEAR(left * voxel, volume(2.5), 0.06 * volume(2.5));
  EXPECT_NEAR(right * voxel, volume(2.0), 0.06 * volume(2.0));
  EXPECT_LT(right, left);
}

TEST_F(BulkSolvent, EmptyModelIsAllSolvent) {
  const double x[1] = {5.0}, y[1] = {5.0}, z[1] = {5.0}, b[1] = {20}, occ[1] = {1}, vdw[1] = {1.4};
  const int q[1] = {0}, an[1] = {6}, w[1] = {0}, ion[1] = {0};
  tq_add_xmodel_piece(1, x, y, z, b, occ, q, an, w, ion, vdw, nullptr, nullptr);
  run_sections(
      "XMOL\nXEND\nXCRY\nSPGN P 1\nCELL 20 20 20\nRESO 2.0\nXEND\n"
      "XGRI\nNGRID nx 20 ny 20 nz 20\nXEND\nXBUL\nPARA VDWP 0.0\nXEND\n");
  // A radius of zero or below marks nothing: the cell is all solvent. The
  // model input refuses such a radius, so the atom system's is set here.
  tq_get_molsys()->atominfo->vdw_radius[0] = -1.4;
  grid_owner o;
  o.mask = tq_new_3d_char_array(20, 20, 20, "test_mask");
  const std::string out = captured([&] { tq_calc_cell_mask(o.mask); });
  EXPECT_NE(out.find("solvent volume percentage:  100.000% \n"), std::string::npos) << out;
  EXPECT_DOUBLE_EQ(tq_get_tqharvest()->sol_vol_ratio, 100.0);
}

// Copies of the solvent partition's A and B.
struct sf_copy {
  std::vector<double> a, b;
};

sf_copy solvent_sf() {
  tqstructfact* sf = tq_get_tqstructfact();
  const int p = tq_get_tqsyspart()->solvent_part;
  const int n = tq_get_tqrefdata()->nrefl;
  return {std::vector<double>(sf->a_raw.rows[p], sf->a_raw.rows[p] + n),
          std::vector<double>(sf->b_raw.rows[p], sf->b_raw.rows[p] + n)};
}

// Largest |F1 - F2| over the largest |F1|.
double rel_diff(const sf_copy& x, const sf_copy& y) {
  double big = 0.0, diff = 0.0;
  for (std::size_t i = 0; i < x.a.size(); ++i) {
    big = std::max(big, std::hypot(x.a[i], x.b[i]));
    diff = std::max(diff, std::hypot(x.a[i] - y.a[i], x.b[i] - y.b[i]));
  }
  return diff / big;
}

// The asymmetric-unit route with the shrink step off builds the same cell
// density as the whole-cell route, so the same structure factors; on 1cbs
// (P212121, a box as long as the cell along z) and 1yjp (P21, beta 107).
TEST_F(BulkSolvent, AsuRouteEqualsWholeCell) {
  struct Case {
    const char* table;
    const char* xcry;
    const char* xbul;
  };
  const Case cases[] = {
      {"1cbs.table",
       "SPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 50\nREAD refl mtz file ",
       "PARA RSHR 0\n"},
      // 1yjp is packed too tightly to leave solvent with the default probe.
      {"1yjp.table", "SPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\nRESO 1.5 50\n",
       "PARA RSHR 0 VDWP 0.2\n"},
  };
  for (const Case& c : cases) {
    tq_renew_tolvek();
    load_table(model_data(c.table));
    std::string xcry = c.xcry;
    if (xcry.find("READ") != std::string::npos)
      xcry += "\"" + kMtz + "\" coid FOBS=FP SIGF=SIGFP\n";
    auto setup = [&](const std::string& xgri) {
      run_sections("XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\nXCRY\n" +
                   xcry + "XEND\nXGRI\n" + xgri + "XEND\nXFFT\nXEND\nXBUL\n" + c.xbul +
                   "XEND\n");
    };
    // Once to learn the mask's grid, then on it.
    setup("");
    const std::string ngrid = mask_grid_xgri();
    tq_renew_tolvek();
    load_table(model_data(c.table));
    setup(ngrid);
    tqgrid* g = tq_get_tqgrid();
    const std::size_t npoint = static_cast<std::size_t>(g->nx) * g->ny * g->nz;
    grid_owner o;
    o.mask = tq_new_3d_char_array(g->nz, g->ny, g->nx, "test_mask");
    o.d = tq_new_3d_double_array(g->nz, g->ny, g->nx, "test_density");
    double*** d2 = tq_new_3d_double_array(g->nz, g->ny, g->nx, "test_density");
    captured([&] {
      tq_calc_cell_mask(o.mask);
      tq_assign_solv_elec_den_mask(-1, o.mask, o.d);
      tq_calc_solv_asu_mask();
      tq_assign_solv_elec_den_map(-1, d2);
    });
    long differ = 0, solvent = 0;
    for (std::size_t i = 0; i < npoint; ++i) {
      differ += o.d[0][0][i] != d2[0][0][i];
      solvent += d2[0][0][i] == 1.0;
    }
    EXPECT_EQ(differ, 0) << c.table;
    EXPECT_GT(solvent, 0) << c.table;
    EXPECT_LT(static_cast<std::size_t>(solvent), npoint) << c.table;
    tq_free_3d_double_array(d2);

    if (tq_get_tqrefdata()->nrefl > 0) {
      captured([] { tq_calc_solvent_structfact(); });
      const sf_copy whole = solvent_sf();
      const std::string out = captured([] { tq_calc_solvent_structfact_asu(); });
      EXPECT_NE(out.find("Outside Mask volme (=1.0) ="), std::string::npos);
      EXPECT_EQ(tq_get_tqsolvent()->asu_mask, nullptr);
      EXPECT_LE(rel_diff(whole, solvent_sf()), 1e-6) << c.table;
    }
  }
}

// The solvent structure factors are the Fourier sum of the 0/1 density times
// the voxel volume (sign convention exp(+2 pi i h.x)); sub-grids give the
// whole grid's values.
TEST_F(BulkSolvent, StructureFactorsAreTheMaskTransform) {
  // On the mask's own grid, so the test hooks' mask on the FFT grid is the
  // same mask.
  setup_1cbs();
  const std::string ngrid = mask_grid_xgri();
  ASSERT_FALSE(ngrid.empty());
  tq_renew_tolvek();
  setup_1cbs("", "", ngrid);
  tqgrid* g = tq_get_tqgrid();
  sf_copy whole;
  {
    grid_owner o;
    o.mask = tq_new_3d_char_array(g->nz, g->ny, g->nx, "test_mask");
    o.d = tq_new_3d_double_array(g->nz, g->ny, g->nx, "test_density");
    captured([&] {
      tq_calc_cell_mask(o.mask);
      tq_assign_solv_elec_den_mask(-1, o.mask, o.d);
      tq_calc_solvent_structfact();
    });
    whole = solvent_sf();
    tqrefdata* rd = tq_get_tqrefdata();
    const double voxel = tq_get_tqcell()->volume / (double(g->nx) * g->ny * g->nz);
    double big = 0.0;
    for (int i = 0; i < rd->nrefl; ++i) big = std::max(big, std::hypot(whole.a[i], whole.b[i]));
    // A few reflections of all resolutions, with a direct sum over the grid.
    for (int i = 0; i < rd->nrefl; i += rd->nrefl / 7) {
      std::complex<double> f = 0.0;
      for (int z = 0; z < g->nz; ++z)
        for (int y = 0; y < g->ny; ++y)
          for (int x = 0; x < g->nx; ++x)
            if (o.d[z][y][x] != 0.0) {
              const double ph = 2.0 * M_PI *
                                (double(rd->h[i]) * x / g->nx + double(rd->k[i]) * y / g->ny +
                                 double(rd->l[i]) * z / g->nz);
              f += std::complex<double>(std::cos(ph), std::sin(ph));
            }
      f *= voxel;
      EXPECT_NEAR(whole.a[i], f.real(), 1e-7 * big) << i;
      EXPECT_NEAR(whole.b[i], f.imag(), 1e-7 * big) << i;
    }
    EXPECT_GT(big, 0.0);
  }

  tq_renew_tolvek();
  setup_1cbs("MEMORY 2\n", "", ngrid);
  ASSERT_EQ(tq_get_tqsubgrid()->whole_grid, 0);
  ASSERT_GT(tq_get_tqsubgrid()->nsubz, 1);
  captured([] { tq_calc_solvent_structfact(); });
  EXPECT_LE(rel_diff(whole, solvent_sf()), 1e-6);
  captured([] { tq_calc_solvent_structfact_asu(); });
  tq_renew_tolvek();
  setup_1cbs("", "PARA RSHR 0\n", ngrid);
  captured([] { tq_calc_solvent_structfact(); });
  const sf_copy whole_noshrink = solvent_sf();
  tq_renew_tolvek();
  setup_1cbs("MEMORY 2\n", "PARA RSHR 0\n", ngrid);
  captured([] { tq_calc_solvent_structfact_asu(); });
  // The asymmetric-unit route sums its pieces with their phase shifts in
  // another order: 1.06e-6 of the largest F on the mask's 96 x 96 x 160 grid.
  EXPECT_LE(rel_diff(whole_noshrink, solvent_sf()), 2e-6);
}

// A second evaluation over work grids left full of NaN makes no new blocks,
// leaves the structure factors' work grids where they were and repeats the
// first to the bit, on the whole grid and on sub-grids.
TEST_F(BulkSolvent, RepeatedEvaluationReusesTheWorkGrids) {
  for (const char* xfft : {"", "MEMORY 2\n"}) {
    tq_renew_tolvek();
    setup_1cbs(xfft);
    captured([] { tq_calc_solvent_structfact(); });
    const sf_copy first = solvent_sf();
    // The mask's grid (0.5 A) is not the structure factors' (0.6 A): the
    // build leaves their work grid as it found it, and holds nothing after.
    double*** const work = tq_get_tqfft()->work[TQ_FFT_WORK_DENSITY];
    poison_fft_work_grids();
    const auto blocks = tq_get_xmalloc_block_count();
    captured([] { tq_calc_solvent_structfact(); });
    EXPECT_EQ(tq_get_xmalloc_block_count(), blocks) << xfft;
    EXPECT_EQ(tq_get_tqfft()->work[TQ_FFT_WORK_DENSITY], work) << xfft;
    const sf_copy second = solvent_sf();
    EXPECT_EQ(first.a, second.a) << xfft;
    EXPECT_EQ(first.b, second.b) << xfft;
  }
}

// Without a bulk-solvent partition the call does nothing at all.
TEST_F(BulkSolvent, NoSolventPartitionDoesNothing) {
  load_table(model_data("1cbs.table"));
  run_sections(
      "XMOL\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXCRY\nSPGN P 21 21 21\n"
      "CELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 50\nREAD refl mtz file \"" +
      kMtz + "\" coid FOBS=FP SIGF=SIGFP\nXEND\nXGRI\nXEND\nXFFT\nXEND\n");
  const auto blocks = tq_get_xmalloc_block_count();
  const std::string out = captured([] {
    tq_calc_solvent_structfact();
    tq_calc_solvent_structfact_asu();
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
  EXPECT_EQ(tq_get_tqstructfact()->a_raw.rows, nullptr);
  EXPECT_FALSE(tq_get_tqharvest()->has_sol_vol_ratio);
}

// The box shrink gives back exactly the molecular points that have a solvent
// point of the original box mask (looked up through the symmetry) closer than
// the shrink radius and less than the half-range away on every axis; with a
// shrink radius below the grid spacing it changes nothing.
TEST_F(BulkSolvent, BoxShrink) {
  load_table(model_data("1yjp.table"));
  run_sections(
      "XMOL\nHYDR NO\nXEND\nXCRY\nSPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\n"
      "RESO 1.5 50\nXEND\nXGRI\nXEND\nXFFT\nXEND\n");
  tqgrid* g = tq_get_tqgrid();
  tqasu* asu = tq_get_tqasu();
  tqsolvent* sv = tq_get_tqsolvent();
  tqspg* spg = tq_get_tqspg();
  tq_set_tqsolvent_vdwr(0.2);  // 1yjp leaves no solvent with the default probe
  for (double rshrink : {0.3, 1.4}) {
    tq_set_tqsolvent_rshrink(rshrink);
    tq_calc_solv_asu_mask();
    const int bx = asu->nxup, by = asu->nyup, bz = asu->nzup;
    std::vector<int16_t> before(sv->asu_mask[0][0],
                                sv->asu_mask[0][0] + static_cast<std::size_t>(bx) * by * bz);
    tq_shrink_protein_vac();
    // The original value of any cell point, through the operators.
    auto orig = [&](int x, int y, int z) {
      for (int k = 0; k < spg->n_symm_opers; ++k) {
        const double* m = spg->symm_oper_matrix[k];
        const int p[3] = {x, y, z}, n[3] = {g->nx, g->ny, g->nz};
        int q[3];
        for (int i = 0; i < 3; ++i) {
          long v = std::lround(m[i * 4 + 3] * n[i]);
          for (int j = 0; j < 3; ++j) v += std::lround(m[i * 4 + j]) * p[j];
          q[i] = static_cast<int>(((v % n[i]) + n[i]) % n[i]);
        }
        if (q[0] < bx && q[1] < by && q[2] < bz)
          return before[(static_cast<std::size_t>(q[2]) * by + q[1]) * bx + q[0]];
      }
      ADD_FAILURE() << "no box image";
      return int16_t(-1);
    };
    const int e = static_cast<int>(rshrink / g->sx), f = static_cast<int>(rshrink / g->sy),
              h = static_cast<int>(rshrink / g->sz);
    const double* M = tq_get_tqcell()->frac2orth_std;
    long returned = 0, wrong = 0;
    for (int z = 0; z < bz; ++z)
      for (int y = 0; y < by; ++y)
        for (int x = 0; x < bx; ++x) {
          const int16_t was = before[(static_cast<std::size_t>(z) * by + y) * bx + x];
          const int16_t now = sv->asu_mask[z][y][x];
          if (was != 0) {
            wrong += now != was;
            continue;
          }
          bool expect = false;
          for (int dz = -(h - 1); dz <= h - 1 && !expect; ++dz)
            for (int dy = -(f - 1); dy <= f - 1 && !expect; ++dy)
              for (int dx = -(e - 1); dx <= e - 1 && !expect; ++dx) {
                const double d[3] = {double(dx) / g->nx, double(dy) / g->ny, double(dz) / g->nz};
                double s = 0.0;
                for (int i = 0; i < 3; ++i) {
                  const double v = M[i * 3] * d[0] + M[i * 3 + 1] * d[1] + M[i * 3 + 2] * d[2];
                  s += v * v;
                }
                if (s > rshrink * rshrink) continue;
                expect =
                    orig(((x + dx) % g->nx + g->nx) % g->nx, ((y + dy) % g->ny + g->ny) % g->ny,
                         ((z + dz) % g->nz + g->nz) % g->nz) == 2;
              }
          wrong += now != (expect ? 1 : 0);
          returned += now == 1;
        }
    EXPECT_EQ(wrong, 0) << rshrink;
    if (rshrink < g->sx) {
      EXPECT_EQ(returned, 0);
    } else {
      EXPECT_GT(returned, 0);
    }
  }
}

// The x-major builders in sub-grid mode (2 x 1 x 3 interleaved sub-grids)
// write one record per sub-grid to scratch unit 10, k fastest; each record
// holds the points of its sub-grid of the whole-grid result.
namespace {
void expect_xmajor_subgrids(void (*build)()) {
  const tqgrid* g = tq_get_tqgrid();
  const int nx = g->nx, ny = g->ny, nz = g->nz;
  captured(build);
  const tqelecden* ed = tq_get_tqelecden();
  std::vector<double> whole(static_cast<std::size_t>(nx) * ny * nz);
  for (int x = 0; x < nx; ++x)
    for (int y = 0; y < ny; ++y)
      for (int z = 0; z < nz; ++z)
        whole[(static_cast<std::size_t>(x) * ny + y) * nz + z] = ed->eden[x][y][z];
  tqsubgrid* sub = tq_get_tqsubgrid();
  const tqsubgrid keep = *sub;
  sub->whole_grid = 0;
  sub->nsubx = 2;
  sub->nsuby = 1;
  sub->nsubz = 3;
  sub->ngx = (nx + 1) / 2;
  sub->ngy = ny;
  sub->ngz = (nz + 2) / 3;
  captured(build);
  const int n = sub->ngx * sub->ngy * sub->ngz;
  std::vector<double> rec(n);
  int record = 0;
  long differ = 0;
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k) {
      tq_scratch10_read(++record, n, rec.data());
      for (int a = 0; a < sub->ngx; ++a)
        for (int y = 0; y < ny; ++y)
          for (int c = 0; c < sub->ngz; ++c) {
            const int x = i + 2 * a, z = k + 3 * c;
            const double want =
                x < nx && z < nz ? whole[(static_cast<std::size_t>(x) * ny + y) * nz + z] : 0.0;
            differ += rec[(static_cast<std::size_t>(a) * ny + y) * sub->ngz + c] != want;
          }
    }
  EXPECT_EQ(differ, 0);
  EXPECT_FATAL(tq_scratch10_read(record + 1, n, rec.data()), "has not been written in this run");
  *sub = keep;
}
}  // namespace

// The x-major builders: the cell density laid out [x][y][z], and the box
// points the asymmetric-unit classification marks.
TEST_F(BulkSolvent, XMajorBuilders) {
  load_table(model_data("1yjp.table"));
  run_sections(
      "XMOL\nHYDR NO\nXEND\nXCRY\nSPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\n"
      "RESO 1.5 50\nXEND\nXGRI\nXEND\nXFFT\nXEND\nXBUL\nPARA VDWP 0.2\nXEND\n");
  tqgrid* g = tq_get_tqgrid();
  grid_owner o;
  o.d = tq_new_3d_double_array(g->nz, g->ny, g->nx, "test_density");
  captured([&] {
    tq_calc_solv_asu_mask();
    tq_assign_solv_elec_den_map(-1, o.d);
    tq_assign_solv_elec_den_map_xmajor();
  });
  tqelecden* ed = tq_get_tqelecden();
  ASSERT_EQ(ed->nplane, g->nx);
  ASSERT_EQ(ed->ncol, g->nz);
  long differ = 0;
  for (int z = 0; z < g->nz; ++z)
    for (int y = 0; y < g->ny; ++y)
      for (int x = 0; x < g->nx; ++x) differ += ed->eden[x][y][z] != o.d[z][y][x];
  EXPECT_EQ(differ, 0);
  long ones = 0;
  for (int z = 0; z < g->nz; ++z) ones += o.d[z][0][0] == 1.0;
  tq_free_3d_double_array(o.d);
  o.d = nullptr;
  expect_xmajor_subgrids(tq_assign_solv_elec_den_map_xmajor);

  // Without the classification the box-only builder stops; with it, only
  // classified points carry the density (P1, where the classification fits
  // the box whatever the grid).
  EXPECT_FATAL(tq_assign_solv_elec_den_map_asu_xmajor(),
               "tq_assign_solv_elec_den_map\\(\\):\n ASU grid points have not been sorted out yet");
  tq_renew_tolvek();
  load_table(model_data("1yjp.table"));
  run_sections(
      "XMOL\nHYDR NO\nXEND\nXCRY\nSPGN P 1\nCELL 21.937 4.866 23.477 90 107.08 90\n"
      "RESO 1.5 50\nXEND\nXGRI\nXEND\nXFFT\nXEND\nXBUL\nPARA VDWP 0.2\nXEND\n");
  g = tq_get_tqgrid();
  ed = tq_get_tqelecden();
  captured([] {
    tq_calc_solv_asu_mask();
    tq_check_asu_consistent();
  });
  tqasu* asu = tq_get_tqasu();
  tq_assign_solv_elec_den_map_asu_xmajor();
  long marked = 0, outside = 0;
  for (int z = 0; z < g->nz; ++z)
    for (int y = 0; y < g->ny; ++y)
      for (int x = 0; x < g->nx; ++x) {
        const bool box = x < asu->nxup && y < asu->nyup && z < asu->nzup;
        const double want =
            box && asu->asu_grid_mark[z][y][x] && tq_get_tqsolvent()->asu_mask[z][y][x] ? 1.0 : 0.0;
        outside += ed->eden[x][y][z] != want;
        marked += want == 1.0;
      }
  EXPECT_EQ(outside, 0);
  EXPECT_GT(marked, 0);
  expect_xmajor_subgrids(tq_assign_solv_elec_den_map_asu_xmajor);
}

struct XbulCase {
  const char* lines;
  double vdwr, ionr, rshrink;
  int shrink;
  double solvden, solvtemp;
  bool extraneous;  // a second key of one setting stays on the line
};

TEST_F(BulkSolvent, XbulSettings) {
  const XbulCase cases[] = {
      {"", 1.4, 0.8, 1.4, 1, 0.0, 0.0, false},
      {"PARA VDWP 1.2 VDWR 1.6\n", 1.2, 0.8, 1.4, 1, 0.0, 0.0, true},
      {"PARA VDWR 1.6 IONR 0.6\n", 1.6, 0.6, 1.4, 1, 0.0, 0.0, false},
      {"para ionp 0.9 ionr 0.1 eden 0.35 temp 46.5\n", 1.4, 0.9, 1.4, 1, 0.35, 46.5, true},
      {"PARA RSHR 0\nPARA RSHR 1.0\n", 1.4, 0.8, 1.0, 0, 0.0, 0.0, false},
      {"PARA RSHR 5e-6\n", 1.4, 0.8, 0.0, 0, 0.0, 0.0, false},
  };
  for (const XbulCase& c : cases) {
    tq_renew_tolvek();
    const std::string out =
        warned([&] { run_sections(std::string("XBUL\n") + c.lines + "XEND\n"); });
    tqsolvent* sv = tq_get_tqsolvent();
    EXPECT_DOUBLE_EQ(sv->vdwr, c.vdwr) << c.lines;
    EXPECT_DOUBLE_EQ(sv->ionr, c.ionr) << c.lines;
    EXPECT_DOUBLE_EQ(sv->rshrink, c.rshrink) << c.lines;
    EXPECT_EQ(sv->shrink, c.shrink) << c.lines;
    EXPECT_DOUBLE_EQ(sv->solvden, c.solvden) << c.lines;
    EXPECT_DOUBLE_EQ(sv->solvtemp, c.solvtemp) << c.lines;
    EXPECT_EQ(out.find("did not read") != std::string::npos, c.extraneous) << out;
  }
}

TEST_F(BulkSolvent, XbulRefusals) {
  struct Bad {
    const char* lines;
    const char* expect;
  };
  const Bad cases[] = {
      {"SHRI 1.0\n", "tq_xbulk_ctrl\\(\\):\n\\*\\*\\* Unknow xbulk task: SHRI \\*\\*\\*"},
      {"PARA VDWP abc\n", "Failed to convert double value from string \"abc\" of key \"VDWP\""},
      {"PARA VDWP 1.0 RSHR x1\n", "Failed to convert double value from string \"x1\" of key"},
      {"PARA RSHR nan\n", "Failed to convert double value from string \"nan\" of key \"RSHR\""},
      {"PARA RSHR -1e999\n", "tq_xbulk_ctrl\\(\\):\nXBUL PARA RSHR value -inf is not a number"},
      {"PARA IONP 1e9\n", "XBUL PARA IONP value 1e\\+09 is not a number between 0 and 10"},
      {"PARA EDEN 1e999\n", "XBUL PARA EDEN value inf is not a number"},
      // Probe and shrink radii are lengths; a density or B may be negative.
      {"PARA VDWP -0.5\n", "XBUL PARA VDWP value -0.5 is not a number between 0 and 10 \n"},
      {"PARA IONR -1e-9\n", "XBUL PARA IONR value -1e-09 is not a number between 0 and 10 \n"},
      {"PARA RSHR -2\n", "XBUL PARA RSHR value -2 is not a number between 0 and 10 \n"},
      {"PARA EDEN -1e7\n", "XBUL PARA EDEN value -1e\\+07 is not a number between"},
  };
  for (const Bad& c : cases)
    EXPECT_FATAL(run_sections(std::string("XBUL\n") + c.lines + "XEND\n"), c.expect);
}

// The sphere scan takes its plane, row and column limits from the radius: a
// hugely negative one (a radius that no input gives any more) would take
// them past the int range, so it is refused like a huge one.
TEST_F(BulkSolvent, SphereScanRefusesRadiiFarOutOfRange) {
  run_sections("XCRY\nSPGN P 1\nCELL 20 20 20\nRESO 2.0\nXEND\nXGRI\nNGRID nx 20 ny 20 nz 20\nXEND\n");
  for (const double r : {-1e12, 1e12, -10.5}) {
    EXPECT_FATAL(
        {
          grid_owner o;
          o.mask = tq_new_3d_char_array(20, 20, 20, "test_mask");
          tq_calc_solv_full_density_atom(r, 0.5, 0.5, 0.5, o.mask);
        },
        "\ntq_calc_solv_full_density_atom\\(\\):\natom -1: solvent mask radius [-+0-9.e]+ is not a "
        "number of at most 10 A \n")
        << r;
  }
  // A radius of 0 or a little below marks nothing and passes.
  grid_owner o;
  o.mask = tq_new_3d_char_array(20, 20, 20, "test_mask");
  std::memset(o.mask[0][0], 49, 20 * 20 * 20);
  tq_calc_solv_full_density_atom(-0.5, 0.5, 0.5, 0.5, o.mask);
  long marked = 0;
  for (int i = 0; i < 20 * 20 * 20; ++i) marked += o.mask[0][0][i] == 48;
  EXPECT_EQ(marked, 0);
}

// Missing records and arrays stop with the routine's name line.
TEST_F(BulkSolvent, MissingRecords) {
  const MissingCase cases[] = {
      {"structfact", [] { tq_set_tqstructfact(nullptr); }, [] { tq_calc_solvent_structfact(); },
       "tq_calc_solvent_structfact():", " tqstructfact object has not been created yet \n"},
      {"cell mask", [] { tq_delete_tqsolvent(); }, [] { tq_calc_cell_mask(nullptr); },
       "tq_calc_cell_mask():", " tqsolvent object has not been created yet \n"},
      {"shrink", [] {}, [] { tq_shrink_protein_vac(); },
       " tq_shrink_protein_vac():", " the masks on grid points have not been set up yet. \n"},
      {"density", [] {}, [] { tq_assign_solv_elec_den_map(-1, nullptr); },
       "tq_assign_solv_elec_den_map():", " mask on grid points have not been set up yet. \n"},
      {"setter", [] { tq_delete_tqsolvent(); }, [] { tq_set_tqsolvent_rshrink(1.0); },
       " tq_set_tqsolvent_rshrink():", " tqsolvent object has not been created yet \n"},
  };
  for (const MissingCase& c : cases) expect_missing_record_stop(c);
}

}  // namespace

namespace {

// The target driver brings the solvent partition up to date before the other
// partitions when asked, and clears the request.
TEST_F(BulkSolvent, TargetDriverUpdatesTheSolventPartition) {
  setup_1cbs();
  run_sections("XFOR\nXEND\n");
  captured([] { tq_calc_solvent_structfact(); });
  const sf_copy direct = solvent_sf();
  tqstructfact* sf = tq_get_tqstructfact();
  const int p = tq_get_tqsyspart()->solvent_part;
  for (int i = 0; i < tq_get_tqrefdata()->nrefl; ++i) sf->a_raw.rows[p][i] = 0.0;
  tq_set_update_bulksolvent_on();
  // What the model structure-factor commands prepare before the driver.
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  tq_run_tqexptab_checker();
  tq_get_tqtargetfunc()->calc_derivatives = 0;
  tq_get_tqscale()->update_overallscale = 0;
  int value = 1, gradient = 0, hessian = 0;
  const std::string out = captured([&] { tq_calc_target_ref_fgh(&value, &gradient, &hessian); });
  EXPECT_NE(out.find("solvent volume percentage:   46.730%"), std::string::npos) << out;
  EXPECT_EQ(tq_get_tqtargetfunc()->update_bulksolvent, 0);
  EXPECT_EQ(rel_diff(direct, solvent_sf()), 0.0);
  ASSERT_NE(sf->a_raw.rows[1 - p], nullptr);  // the atoms' partition too
}

// The mask follows what it is made from by every road but a host's
// coordinate moves, which leave it to the host's update request: moved
// atoms keep the mask until the host asks; then it is theirs, and a model
// read again (the same file) gets its own mask whatever the host did, and
// so does another probe radius.
TEST_F(BulkSolvent, MaskFollowsItsInputsAndHostMovesWaitForTheRequest) {
  const std::string atoms = "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n";
  setup_1cbs();
  run_sections("XFOR\nXEND\n");
  tq_get_tqtargetfunc()->calc_derivatives = 0;
  tq_get_tqscale()->update_overallscale = 0;
  // One evaluation as the host makes it; the solvent volume it printed
  // (-1: none, the mask was not made).
  auto evaluate = [] {
    tq_run_atfrmfactbase_checker();
    tq_make_molformfact();
    tq_run_tqexptab_checker();
    int value = 1, gradient = 0, hessian = 0;
    return printed_percentage(
        captured([&] { tq_calc_target_ref_fgh(&value, &gradient, &hessian); }));
  };
  EXPECT_NEAR(evaluate(), 46.730, 5e-4);
  EXPECT_EQ(evaluate(), -1.0);  // nothing changed: kept
  const sf_copy first = solvent_sf();

  // Every atom 0.6 A along x: the host's call.
  const int nmodel = tq_get_molsys()->origmolsys->natom;
  for (int h = 1; h <= nmodel; ++h) {
    double x, y, z;
    tq_get_atom_coord(&h, &x, &y, &z);
    x += 0.6;
    tq_set_atom_coord(&h, &x, &y, &z);
  }
  EXPECT_EQ(evaluate(), -1.0);
  EXPECT_EQ(rel_diff(first, solvent_sf()), 0.0);
  tq_set_update_bulksolvent_on();
  const double moved = evaluate();
  EXPECT_GT(moved, 0.0);
  EXPECT_GT(rel_diff(first, solvent_sf()), 1e-3);
  EXPECT_EQ(evaluate(), -1.0);  // the request is spent; the key is the moved mask's

  // The same model read again: its own mask, the first one's bits.
  run_sections(atoms);
  run_sections("XFOR\nXEND\n");
  EXPECT_NEAR(evaluate(), 46.730, 5e-4);
  EXPECT_EQ(rel_diff(first, solvent_sf()), 0.0);

  // Another probe radius, then the first again.
  run_sections("XBUL\nPARA VDWP 1.0\nXEND\n");
  const double probe = evaluate();
  EXPECT_GT(probe, 50.0);
  run_sections("XBUL\nPARA VDWP 1.4\nXEND\n");
  EXPECT_NEAR(evaluate(), 46.730, 5e-4);
  EXPECT_EQ(evaluate(), -1.0);
}

}  // namespace
