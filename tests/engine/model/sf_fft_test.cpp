// Model density and structure factors by FFT, against gemmi (density with
// DensityCalculatorX, exact Fc by direct summation with
// StructureFactorCalculatorX; tools/gen_density_reference.py), and the
// properties of the route: sub-grids equal the whole grid, the fixed-atom
// cache reproduces itself, Friedel mates are conjugate, stale pre-factors and
// tables are remade, and missing arrays are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "assembly/host_api.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/fc_test_util.hpp"
#include "model/model_test_util.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "thread_watch.hpp"

namespace {

std::string one_yjp_script(const std::string& fft) {
  return one_yjp_sections("XGRI\nNGRI NX 48 NY 10 NZ 48\nXEND\n" + fft);
}

std::vector<std::complex<double>> fc_of(int part) {
  const tqstructfact* sf = tq_get_tqstructfact();
  const int n = tq_get_tqrefdata()->nrefl;
  std::vector<std::complex<double>> f(n);
  for (int r = 0; r < n; ++r) f[r] = {sf->a_raw.rows[part][r], sf->b_raw.rows[part][r]};
  return f;
}

std::vector<float> read_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= a.size();
  mb /= b.size();
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

// The whole-grid density of partition 0 (fixed and varying atoms together).
std::vector<double> partition_density(int nz, int ny, int nx) {
  double*** g = tq_new_3d_double_array(nz, ny, nx, "test_ed");
  double*** h = tq_new_3d_double_array(nz, ny, nx, "test_ed");
  tq_calc_elec_den_map(0, 0, -1, g);
  tq_calc_elec_den_map(-1, 0, -1, h);
  std::vector<double> v(static_cast<std::size_t>(nz) * ny * nx);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = g[0][0][i] + h[0][0][i];
  tq_free_3d_double_array(g);
  tq_free_3d_double_array(h);
  return v;
}

class SfFft : public EngineTest {
 protected:
  void setup_1yjp(const std::string& fft = "XFFT\nXEND\n") {
    load_table(model_data("1yjp.table"));
    captured([&] { run_sections(one_yjp_script(fft)); });
  }
};

// Absolute-scale Fc against gemmi's exact direct sum: R and the amplitude-
// weighted phase error. The scale is not fitted, so a wrong voxel volume
// (abc/V = 4.6% here, beta = 107 degrees) would show.
TEST_F(SfFft, OneYjpMatchesGemmiDirectSum) {
  setup_1yjp();
  captured(calc_fc);
  const auto ref = read_direct(model_data("1yjp_fc_direct.txt"));
  const tqrefdata* rd = tq_get_tqrefdata();
  const auto f = fc_of(0);
  double num = 0, den = 0, dphi = 0;
  int matched = 0;
  for (int r = 0; r < rd->nrefl; ++r) {
    auto it = ref.find({rd->h[r], rd->k[r], rd->l[r]});
    if (it == ref.end()) continue;
    ++matched;
    const double fe = std::abs(f[r]), fg = std::abs(it->second);
    num += std::fabs(fe - fg);
    den += fg;
    double d = std::fabs(std::arg(f[r]) - std::arg(it->second));
    if (d > M_PI) d = 2 * M_PI - d;
    dphi += fg * d * 180.0 / M_PI;
  }
  ASSERT_GT(matched, 850);
  std::printf("1yjp: R = %.5f, mean |dphi| = %.4f deg over %d reflections\n", num / den, dphi / den,
              matched);
  EXPECT_LE(num / den, 0.005) << "R = " << num / den;
  EXPECT_LE(dphi / den, 0.5) << "mean phase error (deg) = " << dphi / den;
}

TEST_F(SfFft, OneYjpDensityMatchesGemmi) {
  // The reference density is smeared by 20 A^2: B0 is asked, not the
  // engine's own choice for the grid.
  setup_1yjp("XFFT\nB0 20\nXEND\n");
  captured(calc_fc);
  const auto ref = read_f32(model_data("1yjp_density.f32"));
  const auto mine = partition_density(48, 10, 48);
  ASSERT_EQ(ref.size(), mine.size());
  const std::vector<double> g(ref.begin(), ref.end());
  const double cc = correlation(mine, g);
  std::printf("1yjp density: correlation with gemmi %.7f\n", cc);
  EXPECT_GE(cc, 0.9999);
  double sm = 0, sg = 0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    sm += mine[i];
    sg += g[i];
  }
  EXPECT_NEAR(sm / sg, 1.0, 2e-3);
}

// Anisotropic atoms (40 atoms of 6c83 with their U) against gemmi, over the
// box of grid points the atoms cover.
TEST_F(SfFft, AnisotropicDensityMatchesGemmi) {
  load_table(model_data("6c83a40.table"));
  captured([] {
    run_sections(
        "XCRY\nSPGN P 1\nCELL 63.047 69.916 173.718 90 90 90\nRESO 2.0 99\nXEND\n"
        "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
        "XFOR\nATMF H 5 C 5 N 5 O 5 S 5 P 5\nXEND\nXCUT\nPARA ECUT 1e-5\nXEND\n"
        "XGRI\nNGRI NX 64 NY 72 NZ 180\nXEND\nXFFT\nXEND\n");
    tq_run_atfrmfactbase_checker();
    tq_make_molformfact();
    tq_run_tqexptab_checker();
    tq_calc_tqradcut();
  });
  std::ifstream box(model_data("6c83a40_box.txt"));
  int x0, x1, y0, y1, z0, z1;
  box >> x0 >> x1 >> y0 >> y1 >> z0 >> z1;
  const auto ref = read_f32(model_data("6c83a40_density.f32"));
  const auto all = partition_density(180, 72, 64);
  std::vector<double> mine, g(ref.begin(), ref.end());
  for (int z = z0; z <= z1; ++z)
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        mine.push_back(all[(static_cast<std::size_t>(z) * 72 + y) * 64 + x]);
  ASSERT_EQ(mine.size(), g.size());
  const double cc = correlation(mine, g);
  std::printf("6c83 anisotropic density: correlation with gemmi %.7f\n", cc);
  EXPECT_GE(cc, 0.9999);
}

// Kernel refusals and the removal sphere: the isotropic kernels stop for an
// anisotropic atom; the removal clears exactly the grid points within
// tqelecden's radius (3 A) of the image, counted here with the cell's own
// fractional-to-orthogonal matrix.
TEST_F(SfFft, KernelRefusalsAndRemovalSphere) {
  load_table(model_data("6c83a40.table"));
  captured([] {
    run_sections(
        "XCRY\nSPGN P 1\nCELL 63.047 69.916 173.718 90 90 90\nXEND\n"
        "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
        "XGRI\nNGRI NX 64 NY 72 NZ 180\nXEND\nXFFT\nXEND\n");
    tq_run_atfrmfactbase_checker();
    tq_make_molformfact();
    tq_run_tqexptab_checker();
    tq_calc_tqradcut();
  });
  double*** g = tq_new_3d_double_array(180, 72, 64, "test_ed");
  EXPECT_FATAL(tq_calc_eden_atom_iso(3, 0.5, 0.5, 0.5, g),
               "tq_calc_eden_atom_iso\\(\\):\nThis is an anisotropic atom 3.");
  EXPECT_FATAL(tq_calc_eden_atom_iso_subg(3, 0, 2, 0.5, 0.5, 0.5, g),
               "tq_calc_eden_atom_iso\\(\\):\nThis is an anisotropic atom: 3");
  for (std::size_t i = 0; i < std::size_t(180) * 72 * 64; ++i) g[0][0][i] = 1.0;
  // An image near a corner: the sphere is cut at the cell edges, nothing wraps.
  const double f[3] = {0.02, 0.5, 0.995};
  tq_remove_eden_atom(0, f[0], f[1], f[2], g);
  const double* m = tq_get_tqcell()->frac2orth;
  int cleared = 0, expected = 0;
  for (int z = 0; z < 180; ++z)
    for (int y = 0; y < 72; ++y)
      for (int x = 0; x < 64; ++x) {
        const double d[3] = {x / 64.0 - f[0], y / 72.0 - f[1], z / 180.0 - f[2]};
        double r2 = 0;
        for (int i = 0; i < 3; ++i) {
          const double o = m[4 * i] * d[0] + m[4 * i + 1] * d[1] + m[4 * i + 2] * d[2];
          r2 += o * o;
        }
        if (r2 <= 9.0 - 1e-9) ++expected;
        if (g[z][y][x] == 0.0) {
          ++cleared;
          EXPECT_LE(r2, 9.0 + 1e-9) << x << " " << y << " " << z;
        }
      }
  EXPECT_GT(expected, 40);
  EXPECT_GE(cleared, expected);
  // A sub-grid receives only its own planes, at their sub-grid heights.
  double*** s = tq_new_3d_double_array(90, 72, 64, "test_sed");
  for (std::size_t i = 0; i < std::size_t(90) * 72 * 64; ++i) s[0][0][i] = 1.0;
  tq_remove_subg_eden_atom(0, 1, 2, f[0], f[1], f[2], s);
  for (int k = 0; k < 90; ++k)
    for (int y = 0; y < 72; ++y)
      for (int x = 0; x < 64; ++x) ASSERT_EQ(s[k][y][x] == 0.0, g[1 + 2 * k][y][x] == 0.0);
  tq_free_3d_double_array(s);
  tq_free_3d_double_array(g);
}

// Sub-grids (a small FFT budget cuts z into interleaved pieces) give the
// whole grid's structure factors: with the exact phase tables to 1e-6, with
// the 100000-entry table to its resolution.
TEST_F(SfFft, SubGridsEqualWholeGrid) {
  setup_1yjp();
  captured(calc_fc);
  const auto whole = fc_of(0);
  double fmax = 0;
  for (const auto& v : whole) fmax = std::max(fmax, std::abs(v));
  for (const char* sinc : {"SINC YES\n", "SINC NO\n"}) {
    tq_shutdown_tolvek();
    tq_renew_tolvek();
    setup_1yjp(std::string("XFFT\nMEMORY 0.02\n") + sinc + "XEND\n");
    ASSERT_EQ(tq_get_tqsubgrid()->whole_grid, 0);
    ASSERT_GT(tq_get_tqsubgrid()->nsubz, 1);
    captured(calc_fc);
    const auto sub = fc_of(0);
    const double tol = sinc[5] == 'Y' ? 1e-6 : 1e-4;
    for (std::size_t r = 0; r < whole.size(); ++r)
      ASSERT_LE(std::abs(sub[r] - whole[r]), tol * fmax) << sinc << " reflection " << r;
  }
}

// On threads the reflection-to-grid tables, the pick of each reflection from
// the transform (operators in their order), the partition density and the
// solvent mask are shared out: the model and solvent structure factors of
// 1cbs (P 21 21 21, 6,000 reflections) equal the one-thread ones bit for bit,
// on the whole grid and on sub-grids with and without the phase tables.
TEST_F(SfFft, StructureFactorsEqualOnThreads) {
  const std::string mtz = std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz";
  for (const char* fft : {"XFFT\nXEND\n", "XFFT\nMEMORY 0.05\nSINC YES\nXEND\n",
                          "XFFT\nMEMORY 0.05\nSINC NO\nXEND\n"}) {
    std::vector<std::complex<double>> one[2];
    thread_watch watch;
    for (int threads : watch.counts({1, 2, 3, 8})) {
      tq_shutdown_tolvek();
      tq_renew_tolvek();
      tq_set_thread_count(threads);
      load_table(model_data("1cbs.table"));
      captured([&] {
        run_sections(
            "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 2.3 50\n"
            "READ refl mtz file \"" +
            mtz +
            "\" coid FOBS=FP SIGF=SIGFP\nXEND\nXMOL\nHYDR NO\nXEND\n"
            "XPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\nXFOR\nATMF H 5 C 5 N 5 O 5 S 5 P 5\nXEND\n"
            "XCUT\nPARA ECUT 1e-5\nXEND\nXGRI\nXEND\n" +
            fft);
      });
      ASSERT_GT(tq_get_tqrefdata()->nrefl, 5000);
      ASSERT_EQ(tq_get_tqsubgrid()->whole_grid != 0, fft[5] == 'X') << fft;
      captured(calc_fc);
      for (int part = 0; part < 2; ++part) {
        const auto f = fc_of(part);
        if (threads == 1) {
          one[part] = f;
          continue;
        }
        ASSERT_EQ(f.size(), one[part].size());
        EXPECT_EQ(std::memcmp(f.data(), one[part].data(), f.size() * sizeof f[0]), 0)
            << fft << "partition " << part << ", " << threads << " threads";
      }
    }
    tq_set_thread_count(0);
  }
}

// Half the atoms fixed: the cache is made once, a second evaluation reuses it
// and reproduces the first bit for bit, and both agree with the all-varying
// result.
TEST_F(SfFft, FixedAtomCacheRepeatsBitForBit) {
  setup_1yjp();
  captured(calc_fc);
  const auto varying = fc_of(0);
  molsys* ms = tq_get_molsys();
  for (int i = 0; i < ms->natom; i += 2) {
    ms->frzat->frozen[i] = 1;
    tq_get_tqatomb()->refine_b[i] = 0;
    tq_get_tqatomocc()->refine_occ[i] = 0;
  }
  for (int i = 1; i < ms->natom; i += 2) ms->frzat->frozen[i] = 0;
  captured(calc_fc);
  const auto first = fc_of(0);
  tqstructfact* sf = tq_get_tqstructfact();
  ASSERT_EQ(sf->recompute_fixed, 0);
  ASSERT_NE(sf->a_fixed.rows[0], nullptr);
  std::vector<double> cache(sf->a_fixed.rows[0], sf->a_fixed.rows[0] + varying.size());
  // Without the flag, the cache is reused as it is.
  int one = 1, zero = 0;
  captured([&] { tq_calc_target_ref_fgh(&one, &zero, &zero); });
  const auto second = fc_of(0);
  for (std::size_t r = 0; r < first.size(); ++r) {
    ASSERT_EQ(first[r], second[r]) << r;
    ASSERT_EQ(cache[r], sf->a_fixed.rows[0][r]) << r;
    ASSERT_LE(std::abs(first[r] - varying[r]), 1e-9 * (1 + std::abs(varying[r])));
  }
}

// Every even atom fixed (frozen, neither B nor occupancy refined), the odd
// ones varying.
void fix_even_atoms() {
  molsys* ms = tq_get_molsys();
  for (int i = 0; i < ms->natom; ++i) {
    const bool fixed = i % 2 == 0;
    ms->frzat->frozen[i] = fixed;
    tq_get_tqatomb()->refine_b[i] = !fixed;
    tq_get_tqatomocc()->refine_occ[i] = !fixed;
  }
}

// The fixed atoms' B moved through the host's setter between two
// evaluations: their cached part is made again for the B they hold, as a
// calculation made afresh gives it (the cache was kept before, stale).
TEST_F(SfFft, FixedAtomCacheFollowsBMovedInPlace) {
  setup_1yjp();
  fix_even_atoms();
  captured(calc_fc);
  const molsys* ms = tq_get_molsys();
  int moved = 0;
  for (int i = 0; i < ms->natom; i += 2) {
    if (tq_get_tqatomb()->b_slot[i] < 0) continue;
    int a = i + 1;
    double b = 0.0;
    tq_get_tolvek_bfactor(&a, &b);
    b += 30.0;
    tq_update_tolvek_bfactor(&a, &b);
    ++moved;
  }
  ASSERT_GT(moved, 10);
  int one = 1, zero = 0;
  captured([&] { tq_calc_target_ref_fgh(&one, &zero, &zero); });
  const auto after_move = fc_of(0);
  captured(calc_fc);
  const auto afresh = fc_of(0);
  for (std::size_t r = 0; r < afresh.size(); ++r)
    ASSERT_LE(std::abs(after_move[r] - afresh[r]), 1e-9 * (1 + std::abs(afresh[r]))) << r;
}

// The density and its transform live in the FFT record's work grids, kept
// between evaluations: over grids left full of NaN, a second evaluation makes
// no new blocks and repeats the first to the bit.
TEST_F(SfFft, RepeatedEvaluationReusesTheWorkGrids) {
  setup_1yjp();
  captured(calc_fc);
  const auto first = fc_of(0);
  ASSERT_NE(tq_get_tqfft()->work[TQ_FFT_WORK_DENSITY], nullptr);
  poison_fft_work_grids();
  const auto blocks = tq_get_xmalloc_block_count();
  captured(calc_fc);
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
  const auto second = fc_of(0);
  for (std::size_t r = 0; r < first.size(); ++r) ASSERT_EQ(first[r], second[r]) << r;
}

// With the analytic switch set, a partition's varying atoms are summed
// analytically (no pre-factor) and added to the fixed atoms' FFT part; the
// result follows the all-FFT route to 0.5%, with half the atoms fixed.
TEST_F(SfFft, AnalyticSwitchFollowsTheFftRoute) {
  setup_1yjp();
  fix_even_atoms();
  captured(calc_fc);
  const auto fft = fc_of(0);
  tq_get_tqtargetfunc()->use_analytic = 1;
  captured(calc_fc);
  const auto ana = fc_of(0);
  tq_get_tqtargetfunc()->use_analytic = 0;
  double num = 0, den = 0, same = 0;
  for (std::size_t r = 0; r < fft.size(); ++r) {
    num += std::abs(ana[r] - fft[r]);
    den += std::abs(fft[r]);
    same += ana[r] == fft[r];
  }
  ASSERT_GT(den, 0.0);
  std::printf("analytic against FFT: sum|dF|/sum|F| = %.5f\n", num / den);
  EXPECT_LT(num / den, 0.005);
  EXPECT_LT(same, 0.5 * fft.size());  // the analytic route really ran
}

// Friedel mates of a real density are conjugate; negating the index set is a
// new reflection set, so pre-factors and reflection-to-grid tables follow it.
TEST_F(SfFft, FriedelMatesAreConjugate) {
  setup_1yjp();
  captured(calc_fc);
  const auto f = fc_of(0);
  tqrefdata* rd = tq_get_tqrefdata();
  for (int r = 0; r < rd->nrefl; ++r) {
    rd->h[r] = -rd->h[r];
    rd->k[r] = -rd->k[r];
    rd->l[r] = -rd->l[r];
  }
  int one = 1, zero = 0;
  captured([&] { tq_calc_target_ref_fgh(&one, &zero, &zero); });
  const auto g = fc_of(0);
  double fmax = 0;
  for (const auto& v : f) fmax = std::max(fmax, std::abs(v));
  // Equal up to the rounding of the transform (about 1e-7 of the largest).
  for (std::size_t r = 0; r < f.size(); ++r)
    ASSERT_LE(std::abs(g[r] - std::conj(f[r])), 1e-6 * fmax)
        << r << " " << rd->h[r] << " " << rd->k[r] << " " << rd->l[r] << " " << f[r] << g[r];
}

// Pre-factors are the voxel volume times exp(B0 s^2/4), and are remade when
// B0 or the grid changes (and the fixed-atom cache with them).
TEST_F(SfFft, PreFactorsFollowB0AndGrid) {
  setup_1yjp("XFFT\nB0 20\nXEND\n");
  captured(calc_fc);
  tqstructfact* sf = tq_get_tqstructfact();
  const tqcell* cell = tq_get_tqcell();
  const tqrefdata* rd = tq_get_tqrefdata();
  const double* m = tq_get_tqrecicell()->dspacing_coef;
  auto expect = [&](double b0, int nx, int ny, int nz) {
    for (int r = 0; r < rd->nrefl; r += 37) {
      const double h = rd->h[r], k = rd->k[r], l = rd->l[r];
      const double s2 =
          h * h * m[0] + k * k * m[1] + l * l * m[2] + h * k * m[3] + h * l * m[4] + k * l * m[5];
      const double want = cell->volume / (double(nx) * ny * nz) * std::exp(0.25 * b0 * s2);
      ASSERT_NEAR(sf->prefactor[r], want, 1e-12 * want) << r;
    }
  };
  expect(20.0, 48, 10, 48);
  captured([] { run_sections("XFFT\nB0 35\nXEND\n"); });
  sf->recompute_fixed = 0;
  tq_set_pre_factor();
  expect(35.0, 48, 10, 48);
  EXPECT_EQ(sf->recompute_fixed, 1);
  // Fc do not depend on B0 (beyond the sampling): the route removes it again.
  const auto f20 = fc_of(0);
  captured(calc_fc);
  const auto f35 = fc_of(0);
  double num = 0, den = 0;
  for (std::size_t r = 0; r < f20.size(); ++r) {
    num += std::abs(f35[r] - f20[r]);
    den += std::abs(f20[r]);
  }
  EXPECT_LE(num / den, 0.01);
}

// The whole-cell transform of a density put on the grid reproduces the
// partition's structure factors in P1 with the pre-factors applied, on the
// whole grid and through sub-grids.
TEST_F(SfFft, FullCellDensityTransform) {
  for (const char* fft : {"XFFT\nXEND\n", "XFFT\nMEMORY 0.02\nSINC YES\nXEND\n"}) {
    load_table(model_data("1yjp.table"));
    captured([&] {
      std::string s = one_yjp_script(fft);
      s.replace(s.find("P 1 21 1"), 8, "P 1");
      run_sections(s);
    });
    captured(calc_fc);
    const auto f = fc_of(0);
    const int n = tq_get_tqrefdata()->nrefl;
    const auto rho = partition_density(48, 10, 48);
    double*** g = tq_new_3d_double_array(48, 10, 48, "test_ed");
    for (std::size_t i = 0; i < rho.size(); ++i) g[0][0][i] = rho[i];
    // The density map builder works per sub-grid; build the full cell here.
    std::vector<double> a(n), b(n);
    tqsubgrid* sg = tq_get_tqsubgrid();
    const int whole = sg->whole_grid;
    sg->whole_grid = 1;
    const auto full = partition_density(48, 10, 48);
    sg->whole_grid = whole;
    for (std::size_t i = 0; i < full.size(); ++i) g[0][0][i] = full[i];
    tq_calc_sf_of_density(g, a.data(), b.data());
    for (int r = 0; r < n; ++r)
      ASSERT_LE(std::abs(std::complex<double>(a[r], b[r]) - f[r]), 1e-6 * (1 + std::abs(f[r])))
          << fft << r;
    tq_free_3d_double_array(g);
    tq_shutdown_tolvek();
    tq_renew_tolvek();
  }
}

// A density over the cell on a grid that is not the FFT record's (the
// bulk-solvent mask's own grid): its transform, whole or in z-interleaved
// pieces, gives the partition's structure factors once the pre-factors are
// applied; a piece that does not exist is refused.
TEST_F(SfFft, CellGridTransformWholeAndInPieces) {
  load_table(model_data("1yjp.table"));
  captured([&] {
    std::string s = one_yjp_script("XFFT\nXEND\n");
    s.replace(s.find("P 1 21 1"), 8, "P 1");
    run_sections(s);
  });
  captured(calc_fc);
  const auto f = fc_of(0);
  const int n = tq_get_tqrefdata()->nrefl;
  const double* pre = tq_get_tqstructfact()->prefactor;
  const auto rho = partition_density(48, 10, 48);
  const std::size_t plane = 10 * 48;
  for (int nsub : {1, 2, 3, 48}) {
    std::vector<double> a(n, 0.0), b(n, 0.0);
    double*** g = tq_new_3d_double_array(48 / nsub, 10, 48, "test_ed");
    for (int j = 0; j < nsub; ++j) {
      for (int z = j; z < 48; z += nsub) std::copy_n(&rho[z * plane], plane, g[(z - j) / nsub][0]);
      tq_calc_sf_of_cell_grid(48, 10, 48, nsub, nsub == 1 ? -1 : j, g, a.data(), b.data());
    }
    // A piece's phase shift is taken with 2 pi in single precision, as on
    // the FFT grid's pieces: a few 1e-6 of |F| + 1 with 48 pieces.
    for (int r = 0; r < n; ++r)
      ASSERT_LE(std::abs(std::complex<double>(a[r] * pre[r], b[r] * pre[r]) - f[r]),
                1e-5 * (1 + std::abs(f[r])))
          << nsub << " pieces, reflection " << r;
    tq_free_3d_double_array(g);
  }
  double*** g = tq_new_3d_double_array(48, 10, 48, "test_ed");
  std::vector<double> a(n), b(n);
  EXPECT_FATAL(
      tq_calc_sf_of_cell_grid(48, 10, 48, 5, 0, g, a.data(), b.data()),
      "tq_calc_sf_of_cell_grid\\(\\):\npiece 0 of 5 of a 48 x 10 x 48 grid does not exist");
  EXPECT_FATAL(tq_calc_sf_of_cell_grid(48, 10, 48, 2, -1, g, a.data(), b.data()),
               "piece -1 of 2 of a 48 x 10 x 48 grid does not exist");
  tq_free_3d_double_array(g);
}

// Missing arrays are refused with a clear stop, never read.
TEST_F(SfFft, MissingArraysAreRefused) {
  setup_1yjp();
  double*** g = tq_new_3d_double_array(48, 10, 48, "test_ed");
  std::vector<double> a(2000), b(2000);
  EXPECT_FATAL(tq_calc_sf_of_density(g, a.data(), b.data()),
               "tq_calc_sf_of_density\\(\\):\nthe FFT pre-factors have not been set up");
  EXPECT_FATAL(tq_calc_sf_by_fft_full_eden(0, -1, g),
               "tq_calc_sf_by_fft_full_eden\\(\\):\nthe structure-factor arrays of partition 0");
  EXPECT_FATAL(tq_calc_sf_by_fft_eden(0, 0, -1, g),
               "tq_calc_sf_by_fft_eden\\(\\):\nthe structure-factor arrays of partition 0");
  EXPECT_FATAL(tq_calc_system_struct_factor(),
               "tq_calc_system_struct_factor\\(\\):\nthe FFT pre-factors have not been set up");
  tq_free_3d_double_array(g);
}

// Lattice images: reduction with floor (-0.25 -> 0.75, millions of cells
// away in one step), one image inside the inner box, the images within the
// outer box otherwise, 27 at a corner of a wide outer box.
TEST_F(SfFft, LatticeImagesOfAnAtom) {
  setup_1yjp();
  captured(calc_fc);
  molsys* ms = tq_get_molsys();
  const tqcell* c = tq_get_tqcell();
  auto place = [&](double fx, double fy, double fz) {
    const double* f = c->frac2orth;
    const double p[3] = {fx, fy, fz};
    double* o[3] = {&ms->coord->x[0], &ms->coord->y[0], &ms->coord->z[0]};
    for (int i = 0; i < 3; ++i)
      *o[i] = f[4 * i] * p[0] + f[4 * i + 1] * p[1] + f[4 * i + 2] * p[2] + f[4 * i + 3];
  };
  double xs[27], ys[27], zs[27];
  int n = 0;
  tq_define_tqboundary(0.1, 0.1, 0.1, 0.1, 0.1, 0.1);
  const struct {
    double f[3];
    int count;
  } cases[] = {{{0.5, 0.5, 0.5}, 1},
               {{0.05, 0.5, 0.5}, 2},
               {{0.001, 0.5, 0.999}, 4},
               {{0.001, 0.001, 0.001}, 8},
               {{0.5, -0.25, 0.5 + 4e6}, 1}};
  for (const auto& t : cases) {
    place(t.f[0], t.f[1], t.f[2]);
    tq_popup_ualist_from_atom(0, &n, xs, ys, zs);
    EXPECT_EQ(n, t.count) << t.f[0] << " " << t.f[1] << " " << t.f[2];
    for (int m = 0; m < n; ++m) {
      EXPECT_GE(xs[m], -0.1);
      EXPECT_LE(xs[m], 1.1);
    }
    EXPECT_GE(xs[0], 0.0);
    EXPECT_LT(xs[0], 1.0);
  }
  EXPECT_NEAR(ys[0], 0.75, 1e-9);
  EXPECT_NEAR(zs[0], 0.5, 1e-6);
  tq_define_tqboundary(1.0, 1.0, 1.0, 0.1, 0.1, 0.1);
  place(0.001, 0.001, 0.001);
  tq_popup_ualist_from_atom(0, &n, xs, ys, zs);
  EXPECT_EQ(n, 27);
}

// The coarse-grid correction (worked examples): with the current values equal
// to the coarse reference, the corrected values are the fine ones; the bulk-
// solvent partition is left alone; an empty list stops.
TEST_F(SfFft, CoarseGridCorrection) {
  setup_1yjp();
  captured(calc_fc);
  tqstructfact* sf = tq_get_tqstructfact();
  const int n = tq_get_tqrefdata()->nrefl;
  EXPECT_FATAL(tq_calc_corrected_struct_factor(),
               "tq_calc_corrected_struct_factor\\(\\):\nHas not defined the reflection set for "
               "corse grid calculations.");
  tq_set_coarse_reflection();
  ASSERT_EQ(sf->ncoarse, n);
  tqsftable* sets[4] = {&sf->a_fine, &sf->b_fine, &sf->a_coarse, &sf->b_coarse};
  for (tqsftable* t : sets) {
    tq_new_sftable(t, 1, "test_t");
    t->nrefl = n;
    t->rows[0] = tq_alloc_array<double>(n, "test_r");
  }
  for (int r = 0; r < n; ++r) {
    sf->a_coarse.rows[0][r] = sf->a_raw.rows[0][r];
    sf->b_coarse.rows[0][r] = sf->b_raw.rows[0][r];
    sf->a_fine.rows[0][r] = 2.0 * r;
    sf->b_fine.rows[0][r] = -1.0 * r;
  }
  tq_calc_corrected_struct_factor();
  for (int r = 0; r < n; ++r) {
    EXPECT_NEAR(sf->a_raw.rows[0][r], 2.0 * r, 1e-9);
    EXPECT_NEAR(sf->b_raw.rows[0][r], -1.0 * r, 1e-9);
  }
}

// The value road of the driver: a zero reflection weight changes nothing; a
// gradient request with the derivative switch off (as the value road leaves
// it) stops clearly; an empty atom system or reflection set is
// refused before anything is computed.
TEST_F(SfFft, DriverRequests) {
  setup_1yjp();
  tq_get_tqtargetfunc()->sw = 0.0;
  captured(calc_fc);
  EXPECT_EQ(tq_get_tqstructfact()->a_raw.rows, nullptr);
  tq_get_tqtargetfunc()->sw = 1.0;
  tq_get_tqminimizer()->need_xyz_min = 1;
  int one = 1, zero = 0;
  EXPECT_FATAL(
      {
        calc_fc();
        tq_calc_target_ref_fgh(&zero, &one, &zero);
      },
      "tq_calc_target_gradient\\(\\):\nthe target derivatives are switched off");
  tq_get_tqtargetfunc()->dataset = 7;
  EXPECT_FATAL(calc_fc(), "no reflection defined for target function");
}

}  // namespace

// Anisotropic atoms at the FFT route's defaults (grid, B0, radius cut-off):
// the whole of 6c83 (4875 of 4937 atoms with U) against cctbx's exact sum
// (tools/gen_fc_reference.py), shell by shell in s^2 to 2.0 A. A B0 or U
// handled differently from the isotropic atoms shows as a fall-off: a ratio
// of <|F|^2> that drifts with resolution.
TEST_F(SfFft, AnisotropicFallOffMatchesCctbxPerShell) {
  load_table(model_data("6c83.table"));
  std::ifstream in(model_data("fc_6c83.txt"));
  std::map<hkl_key, std::complex<double>> ref;
  const std::string hkl_path =
      std::string(::testing::TempDir()) + "/fc_6c83_fft_" + std::to_string(getpid()) + ".hkl";
  FILE* out = std::fopen(hkl_path.c_str(), "w");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    int h, k, l;
    double ga, gb, ca, cb;
    w >> h >> k >> l >> ga >> gb >> ca >> cb;
    ref[{h, k, l}] = {ca, cb};
    std::fprintf(out, "HKL%4d%4d%4d%8.1f%8.1f%8.1f%8.4f\n", h, k, l, 100.0, 1.0, 0.0, 1.0);
  }
  std::fclose(out);
  captured([&] {
    run_sections(
        "XCRY\nSPGN P 21 21 21\nCELL 63.047 69.916 173.718 90 90 90\nRESO 1.999 100\n"
        "read refl hkl file \"" +
        hkl_path +
        "\" coid FOBS SIGF\nXEND\nXMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
        "XFOR\nATMF H 5 C 5 N 5 O 5 S 5 P 5\nXEND\nXGRI\nXEND\nXFFT\nXEND\n");
  });
  captured(calc_fc);
  std::remove(hkl_path.c_str());
  const tqrefdata* rd = tq_get_tqrefdata();
  const double* m = tq_get_tqrecicell()->dspacing_coef;
  const auto f = fc_of(0);
  constexpr int kShells = 6;
  const double s2max = 0.25;  // 2.0 A
  double num[kShells] = {}, den[kShells] = {}, sx[kShells] = {}, rn = 0, rd_ = 0;
  int cnt[kShells] = {}, matched = 0;
  for (int r = 0; r < rd->nrefl; ++r) {
    auto it = ref.find({rd->h[r], rd->k[r], rd->l[r]});
    if (it == ref.end()) continue;
    ++matched;
    const double h = rd->h[r], k = rd->k[r], l = rd->l[r];
    const double s2 =
        h * h * m[0] + k * k * m[1] + l * l * m[2] + h * k * m[3] + h * l * m[4] + k * l * m[5];
    const int sh = std::min(kShells - 1, static_cast<int>(s2 / s2max * kShells));
    num[sh] += std::norm(f[r]);
    den[sh] += std::norm(it->second);
    sx[sh] += s2;
    ++cnt[sh];
    rn += std::fabs(std::abs(f[r]) - std::abs(it->second));
    rd_ += std::abs(it->second);
  }
  ASSERT_GT(matched, 6000);
  // Least-squares slope of ln ratio against s^2: the B the engine's Fc carry
  // beyond cctbx's (ratio of |F|^2 = exp(-B s^2 / 2)).
  double sw = 0, ss = 0, sy = 0, sss = 0, ssy = 0;
  for (int i = 0; i < kShells; ++i) {
    const double ratio = num[i] / den[i], s2 = sx[i] / cnt[i];
    std::printf("6c83 FFT shell %d: <s^2> %.4f n %4d <|F|^2> ratio to cctbx %.4f\n", i, s2, cnt[i],
                ratio);
    EXPECT_NEAR(ratio, 1.0, 0.05) << "shell " << i;
    sw += 1;
    ss += s2;
    sy += std::log(ratio);
    sss += s2 * s2;
    ssy += s2 * std::log(ratio);
  }
  const double slope = (sw * ssy - ss * sy) / (sw * sss - ss * ss);
  std::printf("6c83 FFT: R(|F|) to cctbx %.5f, extra B %.3f A^2\n", rn / rd_, -2.0 * slope);
  EXPECT_LE(rn / rd_, 0.01);
  // The grid sampling at the defaults leaves -0.42 A^2 (0.6% R); B0 left in, or
  // a U read in B units, moves it by several A^2.
  EXPECT_NEAR(-2.0 * slope, 0.0, 1.0);
}
