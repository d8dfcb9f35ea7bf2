// The reflection target's gradient by FFT: against central differences of the
// direct and the FFT target, against the direct summation route, against cctbx's
// direct least-squares gradients (tools/gen_target_fixtures.py), and the
// properties of the route: z slabs equal the whole grid, the x-major build
// equals the live one, the slab sine/cosine lookup, the anisotropic kernels
// against central differences of sum G rho.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "target/target_test_util.hpp"

namespace {

const char* const kLsf = "XTAR\nTYPE LSF\nDATA FULL\nXEND\n";
const char* const kSim = "XTAR\nTYPE SIM\nDATA FULL\nXEND\n";

class TargetGradient : public EngineTest {
 protected:
  // B0 20 is asked: the gradients summed on the grid follow the direct sums
  // to 1e-3 with it, and to about 1e-2 with the smaller B0 the engine
  // chooses for the structure factors at 1.5-1.8 A.
  void setup(const target_case& c, const std::string& fft = "XFFT\nB0 20\nXEND\n",
             const char* xtar = kLsf) {
    load_target_model(c);
    captured([&] { run_sections(target_script(c, fft, xtar)); });
  }
  // Gradient of every parameter of every atom (all three switches on).
  void gradient() {
    captured([] {
      prepare_evaluation(1, 1, 1);
      // exp(-x) in steps of 1e-5: the target's staircase then lies below
      // what the central differences resolve.
      tq_init_tqexptab(3000000, 1e-5);
      evaluate(1, 1, 0);
    });
  }
};

// A value of the target with one parameter moved by h.
double moved(double* p, double h) {
  const double v0 = *p;
  *p = v0 + h;
  double t = 0.0;
  captured([&] { t = value_only(); });
  *p = v0;
  return t;
}

// Central differences of the FFT target, fourth order (its exp table and
// radius steps need wider steps than the direct target's).
std::vector<double> fft_central_differences(const std::vector<double*>& p, double scale) {
  std::vector<double> cd(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    const bool xyz_or_occ = k < 3 || k + 1 == p.size();
    const double h = scale * (xyz_or_occ ? 0.01 : p.size() == 5 ? 0.2 : 2e-3);
    const double d1 = (moved(p[k], h) - moved(p[k], -h)) / (2 * h);
    const double d2 = (moved(p[k], 2 * h) - moved(p[k], -2 * h)) / (4 * h);
    cd[k] = (4 * d1 - d2) / 3;
  }
  return cd;
}

// The FFT gradient against central differences of the target, on two roads.
// The direct target is smooth, so plain central differences with small steps
// resolve it: the FFT gradient is its derivative to about 1e-4 (and matches
// cctbx to 1e-4, below), the check that finds a wrong gradient. The FFT
// target is the one the gradient belongs to, but its exp table and radius
// cut-off put steps in it that small steps would meet: it takes steps of
// 0.01 A (0.2 A^2 in B, 2e-3 A^2 in U, 0.01 in occupancy; a tenth of those
// on 1cbs) with Richardson's extrapolation (steps h and 2h), which keeps the
// FFT road's value and gradient together to 1e-2. What limits that figure is
// the check, not the gradient: the least-squares target has a cone at
// |Fc| = 0 and the shifted models hold reflections with |Fc| near 0.1 (1yjp:
// 12 0 2 at 0.095, Fo 2.8), which a step of a few 1e-3 A crosses; steps of
// 1e-3 A meet the FFT target's own steps instead. Each road checks every
// 6th atom of 1yjp, and every 50th of 1cbs (the direct sums are slow) or
// every 20th (the FFT road's median is then taken over ten atoms).
TEST_F(TargetGradient, FftGradientMatchesCentralDifferences) {
  const struct {
    const char* road;
    bool fft;  // differences of the FFT target (else of the direct one)
    int large_step;  // every how many atoms of a model of more than 100
    double median, worst;
  } roads[] = {
      {"direct target", false, 50, 5e-4, 2e-3},
      {"FFT target", true, 20, 2e-3, 1e-2},
  };
  for (const target_case* c : {&kYjp, &kCbs}) {
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(c->name) + ", " + road.road);
      setup(*c);
      gradient();
      ASSERT_EQ(tq_get_tqsyspart()->npart, 1);
      const int natom = tq_get_molsys()->natom;
      const int step = natom > 100 ? road.large_step : 6;
      const double scale = c == &kYjp ? 1.0 : 0.1;
      std::vector<double> rel;
      for (int a = 0; a < natom; a += step) {
        const std::vector<double> g = atom_gradient(a);
        const std::vector<double*> p = atom_params(a);
        const std::vector<double> cd =
            road.fft ? fft_central_differences(p, scale) : direct_central_differences(p);
        rel.push_back(rel_diff(g, cd));
      }
      const double worst = *std::max_element(rel.begin(), rel.end());
      std::printf(
          "%s: FFT gradient vs central differences of the %s: %zu atoms, median %.2e, "
          "worst %.2e\n",
          c->name, road.road, rel.size(), median(rel), worst);
      EXPECT_LE(median(rel), road.median);
      EXPECT_LE(worst, road.worst);
      tq_shutdown_tolvek();
      tq_renew_tolvek();
    }
  }
}

// The anisotropic atom 0 (six U terms) is among the atoms checked above; its
// U gradient must also hold on its own, the smallest signal of the vector.
TEST_F(TargetGradient, AnisotropicAtomUGradient) {
  setup(kYjp);
  gradient();
  ASSERT_LT(tq_get_tqatomb()->b_slot[0], 0);
  const std::vector<double> g = atom_gradient(0);
  const std::vector<double*> p = atom_params(0);
  std::vector<double> gu(g.begin() + 3, g.begin() + 9), cu(6);
  for (int k = 0; k < 6; ++k) {
    const double h = 2e-3;
    const double d1 = (moved(p[k + 3], h) - moved(p[k + 3], -h)) / (2 * h);
    const double d2 = (moved(p[k + 3], 2 * h) - moved(p[k + 3], -2 * h)) / (4 * h);
    cu[k] = (4 * d1 - d2) / 3;
  }
  std::printf("anisotropic atom: U gradient relative error %.2e\n", rel_diff(gu, cu));
  EXPECT_LE(rel_diff(gu, cu), 1e-2);
}

// Against cctbx's direct least-squares gradients of the same model and
// observations (T = sum (Fo - |Fc|)^2, scale 1). The fixture's target value
// is checked first: a different reflection set shows there, not as a vague
// gradient difference.
TEST_F(TargetGradient, MatchesCctbxDirectLeastSquares) {
  for (const target_case* c : {&kYjp, &kCbs}) {
    SCOPED_TRACE(c->name);
    setup(*c);
    gradient();
    const std::string path = target_data(std::string(c->name) + "_grad_cctbx.txt");
    // The FFT structure factors put the value 1.3e-5 (1yjp), 2.6e-5 (1cbs) off.
    const double t = read_cctbx_target(path);
    EXPECT_NEAR(tq_get_tqtargetfunc()->target_ref, t, 5e-5 * t);
    const auto ref = read_cctbx_gradients(path);
    const int natom = tq_get_molsys()->natom;
    ASSERT_EQ(static_cast<int>(ref.size()), natom);
    std::vector<double> rel;
    double worst = 0.0;
    for (int a = 0; a < natom; ++a) {
      const double r = rel_diff(atom_gradient(a), ref[a]);
      rel.push_back(r);
      worst = std::max(worst, r);
    }
    std::printf("%s vs cctbx: per-atom relative difference median %.2e, worst %.2e\n", c->name,
                median(rel), worst);
    // Both sum the reflections the reader keeps (amplitudes of at least 1).
    // What is left is the FFT route's own error: 1.2e-4 median, 4.5e-4 worst.
    EXPECT_LE(median(rel), 3e-4);
    EXPECT_LE(worst, 1e-3);
    tq_shutdown_tolvek();
    tq_renew_tolvek();
  }
}

// Against the direct route on the same derivatives (SIM: target scale 1, as
// the direct route assumes); the anisotropic atom is not covered there.
TEST_F(TargetGradient, MatchesDirectRoute) {
  for (const target_case* c : {&kYjp, &kCbs}) {
    SCOPED_TRACE(c->name);
    setup(*c, "XFFT\nB0 20\nXEND\n", kSim);
    gradient();
    const int natom = tq_get_molsys()->natom;
    std::vector<double> direct(5 * static_cast<std::size_t>(natom));
    tq_sum_target_gradient_direct("test", direct.data());
    const tqatomb* ab = tq_get_tqatomb();
    double worst = 0.0;
    for (int a = 0; a < natom; ++a) {
      const double* d = &direct[5 * static_cast<std::size_t>(a)];
      // The anisotropic atom is not covered by the direct route.
      EXPECT_EQ(std::isnan(d[0]), ab->b_slot[a] < 0) << a;
      if (ab->b_slot[a] < 0) continue;
      const std::vector<double> ref = {d[0], d[1], d[2], d[4], d[3]};
      worst = std::max(worst, rel_diff(atom_gradient(a), ref));
    }
    std::printf("%s vs direct: worst per-atom relative difference %.2e\n", c->name, worst);
    EXPECT_LE(worst, 1e-3);
    tq_shutdown_tolvek();
    tq_renew_tolvek();
  }
}

std::vector<double> all_gradients() {
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  const tqatomb* ab = tq_get_tqatomb();
  const int natom = tq_get_molsys()->natom;
  std::vector<double> v(tf->gxyz, tf->gxyz + 3 * natom);
  v.insert(v.end(), tf->gb, tf->gb + ab->niso);
  v.insert(v.end(), tf->gu, tf->gu + 6 * ab->naniso);
  v.insert(v.end(), tf->go, tf->go + natom);
  return v;
}

// On the same derivatives, z slabs (per-slab sine/cosine tables, or the
// 100000-entry lookup) give the whole grid's gradients, and the x-major build
// gives the live one's on both layouts.
TEST_F(TargetGradient, SlabsAndXmajorBuildEqualWholeGrid) {
  for (const char* sinc : {"SINC YES\n", "SINC NO\n"}) {
    SCOPED_TRACE(sinc);
    setup(kYjp, std::string("XFFT\nMEMORY 0.02\n") + sinc + "XEND\n");
    gradient();
    tqsubgrid* sg = tq_get_tqsubgrid();
    ASSERT_EQ(sg->whole_grid, 0);
    ASSERT_GT(sg->nsubz, 1);
    const std::vector<double> slabs = all_gradients();
    double scale = 0.0;
    for (double v : slabs) scale = std::max(scale, std::fabs(v));
    captured(tq_calc_target_gradient_xmajor);
    const std::vector<double> xs = all_gradients();
    sg->whole_grid = 1;
    captured(tq_calc_target_gradient);
    const std::vector<double> whole = all_gradients();
    captured(tq_calc_target_gradient_xmajor);
    const std::vector<double> xw = all_gradients();
    // The per-slab sine/cosine tables take 2 pi as the engine's single-
    // precision 6.28318548 (2.8e-8 off) in the shift 2 pi (j/nz) l', which
    // the transform's own exact twiddles do not share: the slabs reproduce
    // the whole map to 9.3e-7 of its largest entry (with 2 pi exact in the
    // tables: 8.9e-9). Without per-slab tables the 100000-entry lookup's
    // 1e-5 turn steps move each phase by up to 6e-5 rad: 1.2e-5, and the
    // x-major build, which evaluates its phases directly, differs by as much.
    const double tol = sinc[5] == 'Y' ? 2e-6 : 3e-5;
    double dslab = 0.0, dxm = 0.0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      dslab = std::max(dslab, std::fabs(slabs[i] - whole[i]) / scale);
      dxm =
          std::max({dxm, std::fabs(xw[i] - whole[i]) / scale, std::fabs(xs[i] - slabs[i]) / scale});
    }
    std::printf("%.8s: slabs vs whole grid %.2e, x-major vs live %.2e (of the largest entry)\n",
                sinc, dslab, dxm);
    EXPECT_LE(dslab, tol);
    EXPECT_LE(dxm, sinc[5] == 'Y' ? 1e-10 : 3e-5);
    tq_shutdown_tolvek();
    tq_renew_tolvek();
  }
}

TEST(TargetSinCos, LookupIndexWrapsIntoTheTable) {
  const struct {
    double turns;
    int index;
  } cases[] = {{-0.25, 75000}, {1.25, 25000}, {0.0, 0},         {0.5, 50000},
               {-1e-17, 0},    {-1.0, 0},     {2.99999, 99999}, {-0.999995, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(tq_target_sincos_index(c.turns, 100000), c.index) << c.turns;
}

// Only the switched-on kinds are rebuilt: with need_go alone, gxyz, gb and
// gu keep what the previous evaluation left.
TEST_F(TargetGradient, OnlySwitchedOnKindsAreRebuilt) {
  setup(kYjp);
  gradient();
  const std::vector<double> before = all_gradients();
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  const int natom = tq_get_molsys()->natom;
  for (int i = 0; i < natom; ++i) tf->go[i] = 12345.0;
  captured([] {
    prepare_evaluation(0, 0, 1);
    evaluate(1, 1, 0);
  });
  EXPECT_EQ(tf->need_gxyz, 0);
  EXPECT_EQ(tf->need_go, 1);
  const std::vector<double> after = all_gradients();
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_NEAR(after[i], before[i], 1e-9) << i;
}

// ---------------------------------------------------------------------------
// Anisotropic density-derivative kernels
// ---------------------------------------------------------------------------

class AnisoKernel : public TargetGradient {
 protected:
  static constexpr int kAtom = 17;  // the anisotropic atom of the 1cbs piece
  // A smooth map: a few low-frequency cosines over the cell.
  double*** smooth_map(int nz, int ny, int nx) {
    double*** m = tq_new_3d_double_array(nz, ny, nx, "test_g");
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
          const double u = 2 * M_PI * x / nx, v = 2 * M_PI * y / ny, w = 2 * M_PI * z / nz;
          m[z][y][x] = 1.0 + 0.7 * std::cos(u + 0.3) + 0.5 * std::sin(v - w) +
                       0.4 * std::cos(2 * w + u + 1.1);
        }
    return m;
  }
  // sum G rho of atom 0 painted at fractional (x, y, z).
  double sum_g_rho(double*** G, int nz, int ny, int nx, double x, double y, double z) {
    const int atom = kAtom;
    double unk[30], det[5], inv[30], op[30];
    tq_calc_aniso_unk(atom, unk, det, inv);
    tq_transform_aniso_u_to_oper(atom, inv, op);
    double*** rho = tq_new_3d_double_array(nz, ny, nx, "test_rho");
    std::fill(rho[0][0], rho[0][0] + static_cast<std::size_t>(nz) * ny * nx, 0.0);
    tq_calc_eden_atom_aniso(atom, x, y, z, det, op, rho);
    double s = 0.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(nz) * ny * nx; ++i)
      s += G[0][0][i] * rho[0][0][i];
    tq_free_3d_double_array(rho);
    return s;
  }
};

TEST_F(AnisoKernel, DerivativesMatchCentralDifferencesOfSumGRho) {
  // The 1cbs piece: a cell wide enough for the whole sphere to lie inside the
  // grid, whose radius is widened so the density at its edge is negligible.
  setup(kCbs);
  captured([] {
    prepare_evaluation(1, 1, 1);
    tq_calc_tqradcut();
  });
  tq_get_tqradcut()->radius[kAtom] = 5.0;
  // A fine exp table: the central differences then see the Gaussian, not the
  // table's steps.
  tq_init_tqexptab(6000000, 1e-5);
  const tqgrid* g = tq_get_tqgrid();
  const tqcell* cell = tq_get_tqcell();
  const int nz = g->nz, ny = g->ny, nx = g->nx;
  double*** G = smooth_map(nz, ny, nx);
  tqatomb* ab = tq_get_tqatomb();
  ASSERT_LT(ab->b_slot[kAtom], 0);
  double* u = &ab->u_list[6 * (~ab->b_slot[kAtom])];
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  const double fx = 0.43, fy = 0.52, fz = 0.47;
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    // A random positive-definite U: L L' plus a floor.
    double L[6] = {0.25 + 0.1 * d(rng), 0.25 + 0.1 * d(rng), 0.25 + 0.1 * d(rng),
                   0.08 * d(rng),       0.08 * d(rng),       0.08 * d(rng)};
    u[0] = L[0] * L[0] + 0.05;
    u[1] = L[3] * L[3] + L[1] * L[1] + 0.05;
    u[2] = L[4] * L[4] + L[5] * L[5] + L[2] * L[2] + 0.05;
    u[3] = L[0] * L[3];
    u[4] = L[0] * L[4];
    u[5] = L[3] * L[4] + L[1] * L[5];
    double unk[30], det[5], inv[30], op[30];
    tq_calc_aniso_unk(kAtom, unk, det, inv);
    tq_transform_aniso_u_to_oper(kAtom, inv, op);
    double dxyz[3], du[6], docc;
    tq_calc_geden_atom_aniso(1, 1, kAtom, fx, fy, fz, G, unk, det, inv, op, dxyz, du, &docc);
    // Sub-grid kernel with one sub-grid: the same numbers.
    double sxyz[3], su[6], socc;
    tq_calc_subg_geden_atom_aniso(1, 1, kAtom, 0, 1, fx, fy, fz, G, unk, det, inv, op, sxyz, su,
                                  &socc);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(sxyz[k], dxyz[k]);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(su[k], du[k]);
    EXPECT_EQ(socc, docc);

    // The debug build on the same U and map: full 3x3 forms in the model
    // frame. The cell's model frame is the standard one, so it gives the live
    // numbers to rounding.
    {
      double bxyz[3], bu[6], bocc;
      tq_calc_geden_atom_aniso_debug(1, 1, kAtom, fx, fy, fz, G, unk, det, inv, bxyz, bu, &bocc);
      EXPECT_LE(rel_diff(std::vector<double>(bxyz, bxyz + 3), std::vector<double>(dxyz, dxyz + 3)),
                1e-12);
      EXPECT_LE(rel_diff(std::vector<double>(bu, bu + 6), std::vector<double>(du, du + 6)), 1e-12);
      EXPECT_NEAR(bocc, docc, 1e-12 * std::fabs(docc));
    }
    // The painted density takes its exponentials exactly, the gradient
    // kernel from the table, which rounds each argument down by up to a step
    // (1e-5 here): they agree to that.
    const double occ = tq_get_tqatomocc()->occupancy[kAtom];
    EXPECT_NEAR(docc * occ, sum_g_rho(G, nz, ny, nx, fx, fy, fz), 1e-5 * std::fabs(docc));
    // Central differences with Richardson's extrapolation (steps h and 2h):
    // steps wide enough that the table's 1e-5 steps in the exponent average
    // out. Compared as vectors: position, then the six U terms.
    const double* o2f = cell->orth2frac;
    auto richardson = [](const std::function<double(double)>& f, double h) {
      const double d1 = (f(h) - f(-h)) / (2 * h);
      const double d2 = (f(2 * h) - f(-2 * h)) / (4 * h);
      return (4 * d1 - d2) / 3;
    };
    std::vector<double> cx(3), cu(6);
    for (int c = 0; c < 3; ++c)
      cx[c] = richardson(
          [&](double h) {
            return sum_g_rho(G, nz, ny, nx, fx + o2f[c] * h, fy + o2f[4 + c] * h,
                             fz + o2f[8 + c] * h);
          },
          1e-2);
    for (int k = 0; k < 6; ++k) {
      const double v0 = u[k];
      cu[k] = richardson(
          [&](double h) {
            u[k] = v0 + h;
            const double t = sum_g_rho(G, nz, ny, nx, fx, fy, fz);
            u[k] = v0;
            return t;
          },
          4e-3);
    }
    const double ex = rel_diff(std::vector<double>(dxyz, dxyz + 3), cx);
    const double eu = rel_diff(std::vector<double>(du, du + 6), cu);
    std::printf("anisotropic kernel, trial %d: relative error position %.2e, U %.2e\n", trial, ex,
                eu);
    EXPECT_LE(ex, 1e-3);
    EXPECT_LE(eu, 1e-3);
  }
  tq_free_3d_double_array(G);
}

}  // namespace
