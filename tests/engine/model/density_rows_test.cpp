// The live [z][y][x] density kernels paint whole rows of an atom image (four
// points at a time in vector registers where the processor has AVX2); the
// per-point route tests and paints each point on its own. Over a table of
// atoms and places the two must leave the same map bit for bit: isotropic and
// anisotropic atoms, images cut by the cell edges, spheres wider than the
// cell along a row or across rows, rows shorter than a vector, the whole grid
// and interleaved sub-grids. The partition map made on threads equals the
// one-thread map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "model/density_kernels.hpp"
#include "model/grid_scan.hpp"
#include "model/model_test_util.hpp"
#include "thread_watch.hpp"

namespace {

using DensityRows = EngineTest;

struct Layout {
  const char* name;
  const char* table;
  const char* cell;
  int n[3];
};

// 1yjp is isotropic, 6c83a40 anisotropic. The 4.866 A edges are shorter than
// an atom sphere: along a the sphere covers whole rows, along b it spans
// more rows than the cell has; 5 points along a leave rows shorter than a
// vector once the sphere is cut.
const Layout kLayouts[] = {
    {"1yjp", "1yjp.table", "21.937 4.866 23.477 90 107.08 90", {48, 10, 48}},
    {"1yjp narrow a", "1yjp.table", "4.866 21.937 23.477 107.08 90 90", {10, 45, 48}},
    {"6c83a40", "6c83a40.table", "63.047 69.916 173.718 90 90 90", {64, 72, 180}},
    {"6c83a40 narrow a", "6c83a40.table", "4.866 21.937 23.477 107.08 90 90", {5, 45, 48}},
};

void prepare(const Layout& s) {
  tq_renew_tolvek();
  load_table(model_data(s.table));
  captured([&] {
    run_sections(std::string("XCRY\nSPGN P 1\nCELL ") + s.cell +
                 "\nRESO 2.0 99\nXEND\nXMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
                 "XFOR\nATMF H 5 C 5 N 5 O 5 S 5 P 5\nXEND\nXCUT\nPARA ECUT 1e-5\nXEND\n"
                 "XGRI\nNGRI NX " +
                 std::to_string(s.n[0]) + " NY " + std::to_string(s.n[1]) + " NZ " +
                 std::to_string(s.n[2]) + "\nXEND\nXFFT\nXEND\n");
    tq_run_atfrmfactbase_checker();
    tq_make_molformfact();
    tq_run_tqexptab_checker();
    tq_calc_tqradcut();
  });
}

// A grid of nz planes filled with the same arbitrary values for both routes,
// so a point either route should not touch shows.
double*** filled_grid(int nz, int ny, int nx) {
  double*** g = tq_new_3d_double_array(nz, ny, nx, "test_ed");
  std::uint64_t state = 88172645463325252ULL;
  const std::size_t n = static_cast<std::size_t>(nz) * ny * nx;
  for (std::size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    g[0][0][i] = static_cast<double>(state % 1000003) * 1e-3 - 300.0;
  }
  return g;
}

TEST_F(DensityRows, RowsEqualThePerPointRoute) {
  // Places of the image (fractions; beyond 0..1 as lattice images are) and
  // the sub-grid it is painted on (stride 0: the whole grid).
  struct Place {
    double f[3];
    int offset, stride;
  };
  const Place places[] = {
      {{0.5, 0.5, 0.5}, 0, 0},      {{0.013, 0.98, 0.5}, 0, 0}, {{0.99, 0.02, 0.996}, 0, 0},
      {{-0.03, 1.01, 0.004}, 0, 0}, {{0.37, 0.61, 0.02}, 1, 3}, {{0.97, 0.5, 0.5}, 2, 2},
  };
  for (const Layout& s : kLayouts) {
    prepare(s);
    const tqatomb* ab = tq_get_tqatomb();
    const int nx = s.n[0], ny = s.n[1], nz = s.n[2];
    long painted = 0;
    for (int atom = 0; atom < 4; ++atom) {
      const bool aniso = ab->b_slot[atom] < 0;
      ASSERT_EQ(aniso, std::string(s.table) == "6c83a40.table") << s.name;
      double unk[30], det[5], inv[30], inv_oper[30];
      if (aniso) {
        tq_calc_aniso_unk(atom, unk, det, inv);
        tq_transform_aniso_u_to_oper(atom, inv, inv_oper);
      }
      for (const Place& p : places) {
        const int planes = p.stride > 0 ? (nz - p.offset + p.stride - 1) / p.stride : nz;
        double*** rows = filled_grid(planes, ny, nx);
        double*** points = filled_grid(planes, ny, nx);
        const std::size_t n = static_cast<std::size_t>(planes) * ny * nx;
        const std::vector<double> before(points[0][0], points[0][0] + n);
        const double* f = p.f;
        if (aniso) {
          if (p.stride > 0)
            tq_calc_subg_eden_atom_aniso(atom, p.offset, p.stride, f[0], f[1], f[2], det, inv_oper,
                                         rows);
          else
            tq_calc_eden_atom_aniso(atom, f[0], f[1], f[2], det, inv_oper, rows);
          tq_calc_eden_atom_aniso_per_point(atom, p.offset, p.stride, f[0], f[1], f[2], det,
                                            inv_oper, points);
        } else {
          if (p.stride > 0)
            tq_calc_eden_atom_iso_subg(atom, p.offset, p.stride, f[0], f[1], f[2], rows);
          else
            tq_calc_eden_atom_iso(atom, f[0], f[1], f[2], rows);
          tq_calc_eden_atom_iso_per_point(atom, p.offset, p.stride, f[0], f[1], f[2], points);
        }
        EXPECT_EQ(std::memcmp(rows[0][0], points[0][0], n * sizeof(double)), 0)
            << s.name << " atom " << atom << " at " << f[0] << " " << f[1] << " " << f[2]
            << " sub-grid " << p.offset << "/" << p.stride;
        for (std::size_t i = 0; i < n; ++i) painted += points[0][0][i] != before[i];
        tq_free_3d_double_array(rows);
        tq_free_3d_double_array(points);
      }
    }
    EXPECT_GT(painted, 1000) << s.name;
  }
}

// The painted values are the atom's Gaussians: every point of a zeroed grid
// within the radius holds sum_k amp_k exp(-Q_k) of its offset, worked out
// here point by point with std::exp, to 1e-12 of the peak, and every other
// point stays 0. Isotropic and anisotropic atoms, oblique and narrow cells,
// images across the cell edges.
TEST_F(DensityRows, RowsAreTheAtomsGaussians) {
  const double places[][3] = {{0.5, 0.5, 0.5}, {0.013, 0.98, 0.5}, {-0.03, 1.01, 0.004}};
  // The engine's fixed forms of 4 pi and 4 pi^2 (single precision) and of
  // 2 pi in the anisotropic normalisation.
  const double kFourPi = 12.56637096405029, kFourPiSq = 39.47842025756836;
  const double kTwoPi = 6.28318530717958;
  for (const Layout& s : kLayouts) {
    prepare(s);
    const tqatomb* ab = tq_get_tqatomb();
    const tqatomocc* ao = tq_get_tqatomocc();
    const molformfact* mf = tq_get_molformfact();
    const atfrmfactbase* fb = tq_get_atfrmfactbase();
    const tq_scan::cell_terms c = tq_scan::make_cell_terms(tq_get_tqgrid(), tq_get_tqcell());
    const int nx = s.n[0], ny = s.n[1], nz = s.n[2];
    for (int atom = 0; atom < 2; ++atom) {
      const bool aniso = ab->b_slot[atom] < 0;
      double unk[30], det[5], inv[30], op[30];
      if (aniso) {
        tq_calc_aniso_unk(atom, unk, det, inv);
        tq_transform_aniso_u_to_oper(atom, inv, op);
      }
      const int row = mf->aff_row[atom], ng = mf->ngauss[atom];
      const double occ = ao->occupancy[atom];
      const double own_radius = tq_get_tqradcut()->radius[atom];
      auto value = [&](double X, double Y, double Z) {
        double v = 0.0;
        for (int k = 0; k < ng; ++k) {
          const double a = fb->coef_a[row][k];
          if (aniso) {
            const double* P = op + 6 * k;
            const double q = P[0] * X * X + P[1] * Y * Y + P[2] * Z * Z + 2 * P[3] * X * Y +
                             2 * P[4] * X * Z + 2 * P[5] * Y * Z;
            v += occ * a / std::sqrt(kTwoPi * kTwoPi * kTwoPi * det[k]) * std::exp(-0.5 * q);
          } else {
            const double bt = fb->coef_b[row][k] + ab->b_list[ab->b_slot[atom]] + ab->B0;
            v += occ * a * std::pow(kFourPi / bt, 1.5) *
                 std::exp(-kFourPiSq / bt * (X * X + Y * Y + Z * Z));
          }
        }
        return v;
      };
      const double peak = value(0, 0, 0);
      // A sphere of 19 A holds factors beyond what the tables may hold for a
      // sharp atom: such an image goes point by point through the
      // exponential table, whose steps leave some 1e-4 (and nothing where
      // the exponent passes its end).
      for (const double R : {own_radius, 19.0})
        for (const auto& f : places) {
          tq_get_tqradcut()->radius[atom] = R;
          const double tol = R == own_radius ? 1e-12 : 5e-4;
          double*** g = tq_new_3d_double_array(nz, ny, nx, "test_ed");
          std::memset(g[0][0], 0, sizeof(double) * nz * ny * nx);
          if (aniso)
            tq_calc_eden_atom_aniso(atom, f[0], f[1], f[2], det, op, g);
          else
            tq_calc_eden_atom_iso(atom, f[0], f[1], f[2], g);
          long inside = 0, wrong = 0;
          double worst = 0.0;
          for (int i = 0; i < nz; ++i)
            for (int j = 0; j < ny; ++j)
              for (int k = 0; k < nx; ++k) {
                const double du = k * c.sx - f[0] * c.a, dv = j * c.sy - f[1] * c.b,
                             dw = i * c.sz - f[2] * c.c;
                const double X = du + c.cos_g * dv + c.cos_b * dw, Y = c.sin_g * dv + c.c23 * dw,
                             Z = c.tau * dw;
                const double r2 = X * X + Y * Y + Z * Z;
                // Points within a hair of the sphere may fall either way.
                if (std::fabs(r2 - R * R) < 1e-9 * R * R) continue;
                const double want = r2 < R * R ? value(X, Y, Z) : 0.0;
                inside += r2 < R * R;
                worst = std::max(worst, std::fabs(g[i][j][k] - want));
                wrong += (want == 0.0) != (g[i][j][k] == 0.0);
              }
          tq_free_3d_double_array(g);
          EXPECT_GT(inside, 100) << s.name;
          if (R == own_radius) {
            EXPECT_EQ(wrong, 0) << s.name << " atom " << atom << " at " << f[0] << " " << f[1];
          }
          EXPECT_LE(worst, tol * peak) << s.name << " atom " << atom << " at " << f[0] << " "
                                       << f[1] << " " << f[2] << ", radius " << R;
        }
      tq_get_tqradcut()->radius[atom] = own_radius;
    }
  }
}

// The partition map on threads: each thread clears and paints its own slab
// of planes, every atom and image in the one-thread order, so the map equals
// the one-thread map bit for bit, over a grid of stale values: the whole
// grid and interleaved sub-grids, isotropic and anisotropic atoms, images
// across the cell edges and spheres wider than the cell.
TEST_F(DensityRows, PartitionMapsEqualOnThreads) {
  // 6c83 mixes anisotropic atoms (the first) with isotropic ones.
  std::vector<Layout> layouts(std::begin(kLayouts), std::end(kLayouts));
  layouts.push_back({"6c83 mixed", "6c83.table", "63.047 69.916 173.718 90 90 90", {64, 72, 180}});
  for (const Layout& s : layouts) {
    prepare(s);
    const int nx = s.n[0], ny = s.n[1], nz = s.n[2];
    tqsubgrid* sg = tq_get_tqsubgrid();
    const tqsubgrid keep = *sg;
    for (int nsub : {0, 3}) {  // 0: the whole grid
      if (nsub > 0) {
        sg->whole_grid = 0;
        sg->nsubz = nsub;
        sg->ngx = nx;
        sg->ngy = ny;
        sg->ngz = nz / nsub;
        ASSERT_EQ(nz % nsub, 0);
      }
      const int planes = nsub > 0 ? sg->ngz : nz;
      const std::size_t n = static_cast<std::size_t>(planes) * ny * nx;
      // Fixed atoms (mode -1, all of them here) and varying ones (none).
      for (int sub = 0; sub < (nsub > 0 ? nsub : 1); ++sub)
        for (int mode : {-1, 0}) {
          SCOPED_TRACE(std::string(s.name) + " mode " + std::to_string(mode) + " sub-grid " +
                       std::to_string(sub) + "/" + std::to_string(nsub));
          std::vector<double> one;
          // The first pass paints over stale values, the second over its own
          // map; each gives the one-thread map.
          thread_watch watch;
          for (int threads : watch.counts({1, 2, 3, 8})) {
            tq_set_thread_count(threads);
            double*** g = filled_grid(planes, ny, nx);
            for (int pass = 0; pass < 2; ++pass) {
              tq_calc_elec_den_map(mode, 0, nsub > 0 ? sub : -1, g);
              if (threads == 1) {
                one.assign(g[0][0], g[0][0] + n);
                long nonzero = 0;
                for (double v : one) nonzero += v != 0.0;
                if (mode == -1)
                  EXPECT_GT(nonzero, 100);
                else
                  EXPECT_EQ(nonzero, 0);
                break;
              }
              EXPECT_EQ(std::memcmp(g[0][0], one.data(), n * sizeof(double)), 0)
                  << threads << " threads, pass " << pass;
            }
            tq_free_3d_double_array(g);
          }
        }
    }
    *sg = keep;
    tq_set_thread_count(0);
  }
}

}  // namespace
